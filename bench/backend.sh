#!/usr/bin/env bash
# The test backend against nginx answering the same 10 bytes: wrk with 64
# keep-alive connections for 10 s on plain HTTP to 127.0.0.1:3000, both
# servers pinned to the same two cores with taskset and wrk on other cores,
# three runs each alternating (ours, nginx, ours, nginx, ...). Prints every
# run, the median req/s of each and the ratio ours/nginx.
#
# Settings (environment): TLSGATE (default build/release/tlsgate),
# SERVER_CPUS (0,1), WRK_CPUS (the next up to eight cores), RUNS (3),
# DURATION (10), CONNS (64). Runs in a private network namespace when it
# can, so port 3000 is free and only loopback is reached.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [ "${BENCH_IN_NETNS:-}" != 1 ] && [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
  export BENCH_IN_NETNS=1
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh bash "$0" "$@"
fi

tlsgate=${TLSGATE:-$root/build/release/tlsgate}
runs=${RUNS:-3}
duration=${DURATION:-10}
conns=${CONNS:-64}
ncpu=$(nproc)
server_cpus=${SERVER_CPUS:-0,1}
if [ -z "${WRK_CPUS:-}" ]; then
  if [ "$ncpu" -ge 4 ]; then
    last=$((ncpu - 1 < 9 ? ncpu - 1 : 9))
    WRK_CPUS=2-$last
  else
    WRK_CPUS=$server_cpus
    echo "note: only $ncpu cores: wrk shares cores $server_cpus with the server" >&2
  fi
fi
wrk_cpus=$WRK_CPUS
wrk_threads=$(taskset -c "$wrk_cpus" nproc)
[ "$wrk_threads" -gt "$conns" ] && wrk_threads=$conns

for tool in wrk nginx taskset curl; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/bench installs it)" >&2; exit 1; }
done
[ -x "$tlsgate" ] || { echo "$tlsgate is missing: run scripts/build" >&2; exit 1; }

work=$(mktemp -d -t tlsgate-backend-bench.XXXXXX)
chmod 755 "$work"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/tlsgate" "$work/nginx/tmp"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 2;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp/cb; proxy_temp_path $work/nginx/tmp/p;
  fastcgi_temp_path $work/nginx/tmp/f; uwsgi_temp_path $work/nginx/tmp/u;
  scgi_temp_path $work/nginx/tmp/s;
  # wrk keeps its connections; nginx would otherwise close each after 1,000
  # requests, which measures reconnects rather than serving.
  keepalive_requests 1000000;
  default_type "text/plain; charset=utf-8";
  server {
    listen 3000 backlog=4096;
    location / { return 200 "HELLOWWWW\n"; }
  }
}
EOF

wait_port() {  # $1: 1 to wait until 3000 listens, 0 until it is free
  for _ in $(seq 200); do
    if (exec 3<>/dev/tcp/127.0.0.1/3000) 2>/dev/null; then
      [ "$1" = 1 ] && return 0
    else
      [ "$1" = 0 ] && return 0
    fi
    sleep 0.05
  done
  return 1
}

start() {  # $1: tlsgate or nginx
  wait_port 0 || { echo "port 3000 stays taken" >&2; exit 1; }
  case $1 in
    tlsgate) (cd "$work/tlsgate" && exec taskset -c "$server_cpus" "$tlsgate" 2>"$work/tlsgate.err") &
      ;;
    nginx) taskset -c "$server_cpus" nginx -e "$work/nginx/error.log" -p "$work/nginx" \
      -c "$work/nginx/nginx.conf" &
      ;;
  esac
  pid=$!
  wait_port 1 || { echo "$1 did not listen on 3000" >&2; exit 1; }
  body=$(curl -s --max-time 5 http://127.0.0.1:3000/)
  [ "$body" = HELLOWWWW ] || { echo "$1 answered '$body', not HELLOWWWW" >&2; exit 1; }
}

stop() {
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
}

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

echo "servers on cores $server_cpus, wrk -t$wrk_threads -c$conns -d${duration}s on cores $wrk_cpus, $runs runs each ($ncpu cores)"
: >"$work/tlsgate.rates"
: >"$work/nginx.rates"
for run in $(seq "$runs"); do
  for server in tlsgate nginx; do
    start "$server"
    out=$(taskset -c "$wrk_cpus" timeout $((duration + 30)) \
      wrk -t"$wrk_threads" -c"$conns" -d"${duration}s" --latency http://127.0.0.1:3000/)
    stop
    rate=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
    p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
    bad=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' <<<"$out")
    errors=$(awk '/Socket errors:/ {print}' <<<"$out")
    if [ -z "$rate" ] || [ -n "$bad" ]; then
      echo "run $run $server: not counted (rate '${rate:-none}', non-2xx '${bad:-0}')" >&2
      continue
    fi
    echo "run $run $server: $rate req/s, p99 $p99${errors:+, $errors}"
    echo "$rate" >>"$work/$server.rates"
  done
done

ours=$(median <"$work/tlsgate.rates")
theirs=$(median <"$work/nginx.rates")
echo "median req/s: tlsgate $ours, nginx $theirs"
awk -v a="$ours" -v b="$theirs" 'BEGIN { if (b > 0) printf "ratio tlsgate/nginx: %.2f\n", a / b }'
