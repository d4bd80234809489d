"""The proxies under test and the shared upstream, each written as a config in
its own directory. Every proxy terminates TLS 1.2/1.3 on 127.0.0.1:PORT with
ALPN h2 and http/1.1 and the same certificate, keeps the client's Host, adds
X-Forwarded-For and forwards over HTTP/1.1 keep-alive to 127.0.0.1:3000.
Client-side idle time-outs are 120 s and per-connection request caps are
lifted everywhere, so no peer drops connections in the middle of a run.
Connection limits follow NOFILE, the descriptor limit the harness obtained."""
from pathlib import Path

UPSTREAM_PORT = 3000
BIG_PATH = "/1m"
BIG_SIZE = 1 << 20
ECHO_PATH = "/echo"
STATUS_PATH = "/upstream-status"
NOFILE = 20000  # set by run.py to the limit in force


def _maxconn():
    """Client connections a proxy may hold: each may also use an upstream socket."""
    return NOFILE // 2 - 100


def upstream_nginx(d, workers):
    """The shared upstream: 10-byte answer on every path, 1 MiB at BIG_PATH,
    at ECHO_PATH the Host and X-Forwarded-For it received, and at STATUS_PATH
    its connection and request counters, which show how often a proxy opens
    a new upstream connection."""
    d = Path(d)
    (d / "tmp").mkdir(parents=True, exist_ok=True)
    (d / "www").mkdir(exist_ok=True)
    big = d / "www" / BIG_PATH.lstrip("/")
    with open(big, "wb") as f:
        f.write(bytes(range(256)) * (BIG_SIZE // 256))
    conf = d / "nginx.conf"
    conf.write_text(f"""
worker_processes {workers};
worker_rlimit_nofile {NOFILE};
daemon off;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 16384; }}
http {{
  access_log off;
  {_nginx_temp_paths(d)}
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  default_type "text/plain; charset=utf-8";
  sendfile on;
  tcp_nopush on;
  server {{
    listen 127.0.0.1:{UPSTREAM_PORT} backlog=4096;
    location = {BIG_PATH} {{ root {d}/www; default_type application/octet-stream; }}
    location = {ECHO_PATH} {{ return 200 "$http_host $http_x_forwarded_for\\n"; }}
    location = {STATUS_PATH} {{ stub_status; }}
    location / {{ return 200 "HELLOWWWW\\n"; }}
  }}
}}
""")
    return ["nginx", "-e", str(d / "error.log"), "-p", str(d), "-c", str(conf)]


def _nginx_temp_paths(d):
    return " ".join(f"{k}_temp_path {d}/tmp/{k};"
                    for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))


def nginx(d, workers, port, cert, key):
    d = Path(d)
    (d / "tmp").mkdir(parents=True, exist_ok=True)
    conf = d / "nginx.conf"
    conf.write_text(f"""
worker_processes {workers};
worker_rlimit_nofile {NOFILE};
daemon off;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections {NOFILE}; }}
http {{
  access_log off;
  {_nginx_temp_paths(d)}
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  client_header_timeout 120s;
  upstream up {{
    server 127.0.0.1:{UPSTREAM_PORT};
    keepalive 1024;
    keepalive_requests 1000000;
    keepalive_timeout 90s;
  }}
  server {{
    listen 127.0.0.1:{port} ssl http2 backlog=4096;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    ssl_protocols TLSv1.2 TLSv1.3;
    location / {{
      proxy_pass http://up;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host $http_host;
      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
      proxy_max_temp_file_size 0;
    }}
  }}
}}
""")
    return ["nginx", "-e", str(d / "error.log"), "-p", str(d), "-c", str(conf)]


def h2o(d, workers, port, cert, key):
    d = Path(d)
    d.mkdir(parents=True, exist_ok=True)
    conf = d / "h2o.conf"
    conf.write_text(f"""
num-threads: {workers}
max-connections: {_maxconn()}
http1-request-timeout: 120
http2-idle-timeout: 120
error-log: {d}/error.log
listen:
  host: 127.0.0.1
  port: {port}
  ssl:
    certificate-file: {cert}
    key-file: {key}
    minimum-version: TLSv1.2
    ocsp-update-interval: 0
proxy.preserve-host: ON
proxy.timeout.keepalive: 90000
hosts:
  "localhost:{port}":
    paths:
      /:
        proxy.reverse.url: http://127.0.0.1:{UPSTREAM_PORT}/
""")
    return ["h2o", "-c", str(conf)]


def haproxy(d, workers, port, cert, key):
    d = Path(d)
    d.mkdir(parents=True, exist_ok=True)
    pem = d / "combined.pem"
    pem.write_bytes(Path(cert).read_bytes() + Path(key).read_bytes())
    conf = d / "haproxy.cfg"
    conf.write_text(f"""
global
  nbthread {workers}
  maxconn {_maxconn()}
defaults
  mode http
  maxconn {_maxconn()}
  timeout connect 5s
  timeout client 120s
  timeout server 120s
  timeout http-request 120s
  timeout http-keep-alive 120s
  option forwardfor
  http-reuse always
frontend gate
  bind 127.0.0.1:{port} ssl crt {pem} alpn h2,http/1.1 ssl-min-ver TLSv1.2 ssl-max-ver TLSv1.3
  default_backend upstream
backend upstream
  server up 127.0.0.1:{UPSTREAM_PORT}
""")
    return ["haproxy", "-db", "-f", str(conf)]


def nghttpx(d, workers, port, cert, key):
    d = Path(d)
    d.mkdir(parents=True, exist_ok=True)
    conf = d / "nghttpx.conf"
    conf.write_text(f"""
frontend=127.0.0.1,{port}
backend=127.0.0.1,{UPSTREAM_PORT};;proto=http/1.1
workers={workers}
private-key-file={key}
certificate-file={cert}
add-x-forwarded-for=yes
tls-min-proto-version=TLSv1.2
tls-max-proto-version=TLSv1.3
no-ocsp=yes
frontend-read-timeout=120s
frontend-http2-read-timeout=120s
frontend-keep-alive-timeout=120s
backend-keep-alive-timeout=90s
rlimit-nofile={NOFILE}
errorlog-file={d}/error.log
""")
    return ["nghttpx", "--conf", str(conf)]


def tlsgate(d, exe, port, cert, key):
    """Our executable in a working directory of its own: one gate on port,
    certs/ssl.crt and certs/ssl.key. Its thread pool follows the affinity
    mask that taskset gives it, so it has no worker setting."""
    d = Path(d)
    (d / "config").mkdir(parents=True, exist_ok=True)
    (d / "certs").mkdir(exist_ok=True)
    (d / "config" / "config.yaml").write_text(f"main:\n  gates:\n    bench:\n      port: {port}\n")
    (d / "certs" / "ssl.crt").write_bytes(Path(cert).read_bytes())
    (d / "certs" / "ssl.key").write_bytes(Path(key).read_bytes())
    return [str(exe)]


def tlsgate_backend(d, exe):
    """Our executable with no configuration: only its built-in backend on 3000."""
    Path(d).mkdir(parents=True, exist_ok=True)
    return [str(exe)]


PEERS = {"nginx": nginx, "h2o": h2o, "haproxy": haproxy, "nghttpx": nghttpx}
OURS = "tlsgate"
