#!/usr/bin/python3
"""Holds COUNT idle TLS connections to HOST:PORT so the harness can read the
server's resident memory with them open.

h1: the TLS handshake with ALPN http/1.1, then nothing is sent.
h2: the handshake with ALPN h2, the client preface and SETTINGS, the server's
SETTINGS read and acknowledged: an established HTTP/2 session with no stream.

Prints "ready OPEN FAILED" once every connection is set up, answers "open N"
to each "check" line on standard input, and closes everything at end of
input. It gives up after --lifetime seconds in any case.
"""
import argparse
import asyncio
import ssl
import sys

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
EMPTY_SETTINGS = b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"
SETTINGS_ACK = b"\x00\x00\x00\x04\x01\x00\x00\x00\x00"
FRAME_SETTINGS = 4
FLAG_ACK = 1


async def read_server_settings(reader):
    """Reads frames until the server's own (non-ACK) SETTINGS frame."""
    while True:
        head = await reader.readexactly(9)
        length = int.from_bytes(head[0:3], "big")
        if length > 1 << 20:
            raise ValueError("oversized frame")
        await reader.readexactly(length)
        if head[3] == FRAME_SETTINGS and not head[4] & FLAG_ACK:
            return


class Holder:
    def __init__(self, args):
        self.args = args
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        self.ctx.check_hostname = False
        self.ctx.verify_mode = ssl.CERT_NONE
        self.ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        self.alpn = "h2" if args.proto == "h2" else "http/1.1"
        self.ctx.set_alpn_protocols([self.alpn])
        self.conns = []
        self.open = 0
        self.failed = 0
        self.errors = {}

    async def one(self, gate):
        async with gate:
            try:
                reader, writer = await asyncio.wait_for(
                    asyncio.open_connection(self.args.host, self.args.port, ssl=self.ctx,
                                            server_hostname=self.args.sni), 10)
                got = writer.get_extra_info("ssl_object").selected_alpn_protocol()
                if got != self.alpn:
                    raise ValueError(f"ALPN {got!r}")
                if self.alpn == "h2":
                    writer.write(PREFACE + EMPTY_SETTINGS)
                    await asyncio.wait_for(read_server_settings(reader), 10)
                    writer.write(SETTINGS_ACK)
                    await writer.drain()
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ValueError,
                    ssl.SSLError) as e:
                self.failed += 1
                key = type(e).__name__ + ": " + str(e)[:80]
                self.errors[key] = self.errors.get(key, 0) + 1
                return
        self.open += 1
        self.conns.append(writer)
        asyncio.get_running_loop().create_task(self.watch(reader))

    async def watch(self, reader):
        """Drains what the server sends; an end of stream counts the connection closed."""
        try:
            while await reader.read(4096):
                pass
        except (OSError, ssl.SSLError):
            pass
        self.open -= 1

    async def run(self):
        gate = asyncio.Semaphore(self.args.concurrency)
        await asyncio.gather(*(self.one(gate) for _ in range(self.args.count)))
        print(f"ready {self.open} {self.failed}", flush=True)
        for k, v in sorted(self.errors.items()):
            print(f"error {v} {k}", file=sys.stderr, flush=True)
        loop = asyncio.get_running_loop()
        stdin = asyncio.StreamReader()
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(stdin), sys.stdin)
        while True:
            line = await stdin.readline()
            if not line:
                break
            if line.strip() == b"check":
                print(f"open {self.open}", flush=True)
        for w in self.conns:
            w.transport.abort()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--sni", default="localhost")
    ap.add_argument("--proto", choices=["h1", "h2"], required=True)
    ap.add_argument("--count", type=int, default=5000)
    ap.add_argument("--concurrency", type=int, default=200)
    ap.add_argument("--lifetime", type=float, default=600)
    args = ap.parse_args()

    async def bounded():
        try:
            await asyncio.wait_for(Holder(args).run(), args.lifetime)
        except asyncio.TimeoutError:
            print("lifetime over", file=sys.stderr, flush=True)

    asyncio.run(bounded())


if __name__ == "__main__":
    main()
