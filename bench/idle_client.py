#!/usr/bin/python3
"""Holds COUNT idle TLS connections to HOST:PORT so the harness can read the
server's resident memory with them open.

h1: the TLS handshake with ALPN http/1.1, then nothing is sent.
h2: the handshake with ALPN h2, the client preface and SETTINGS, the server's
SETTINGS read and acknowledged: an established HTTP/2 session with no stream.
With --request, each connection first carries one GET / and its whole
answer, so every layer has been through its buffers once: an idle
keep-alive connection as a browser leaves it.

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
FRAME_DATA = 0
FRAME_HEADERS = 1
FRAME_SETTINGS = 4
FLAG_ACK = 1
FLAG_END_STREAM = 1
MAX_ANSWER = 1 << 20


def h2_get(authority):
    """HEADERS for GET https://authority/ on stream 1, ending the stream: the
    pseudo-headers from HPACK's static table, :authority as a literal."""
    block = b"\x82\x87\x84\x41" + bytes([len(authority)]) + authority.encode()
    return len(block).to_bytes(3, "big") + bytes([FRAME_HEADERS, 0x05]) + (1).to_bytes(
        4, "big") + block


async def read_h2_answer(reader):
    """Reads frames until stream 1 ends."""
    seen = 0
    while seen < MAX_ANSWER:
        head = await reader.readexactly(9)
        length = int.from_bytes(head[0:3], "big")
        seen += length
        await reader.readexactly(length)
        stream = int.from_bytes(head[5:9], "big") & 0x7FFFFFFF
        if (stream == 1 and head[3] in (FRAME_DATA, FRAME_HEADERS)
                and head[4] & FLAG_END_STREAM):
            return
    raise ValueError("answer too large")


async def read_h1_answer(reader):
    """Reads one answer framed by Content-Length or chunked encoding."""
    head = await reader.readuntil(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200"):
        raise ValueError(f"status line {head[:20]!r}")
    lower = head.lower()
    if b"transfer-encoding: chunked" in lower:
        await reader.readuntil(b"0\r\n\r\n")
        return
    at = lower.find(b"content-length:")
    if at < 0:
        raise ValueError("answer without length")
    length = int(lower[at + 15:lower.find(b"\r\n", at)])
    if length > MAX_ANSWER:
        raise ValueError("answer too large")
    await reader.readexactly(length)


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
                authority = f"{self.args.sni}:{self.args.port}"
                if self.alpn == "h2":
                    writer.write(PREFACE + EMPTY_SETTINGS)
                    await asyncio.wait_for(read_server_settings(reader), 10)
                    writer.write(SETTINGS_ACK)
                    if self.args.request:
                        writer.write(h2_get(authority))
                        await asyncio.wait_for(read_h2_answer(reader), 10)
                    await writer.drain()
                elif self.args.request:
                    writer.write(f"GET / HTTP/1.1\r\nHost: {authority}\r\n\r\n".encode())
                    await asyncio.wait_for(read_h1_answer(reader), 10)
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError,
                    asyncio.LimitOverrunError, ValueError, ssl.SSLError) as e:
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
    ap.add_argument("--request", action="store_true",
                    help="one GET / with its whole answer on each connection first")
    args = ap.parse_args()

    async def bounded():
        try:
            await asyncio.wait_for(Holder(args).run(), args.lifetime)
        except asyncio.TimeoutError:
            print("lifetime over", file=sys.stderr, flush=True)

    asyncio.run(bounded())


if __name__ == "__main__":
    main()
