#!/usr/bin/env bash
# User-space instructions per request when every head differs (the query
# counts up), DEPTH (16) pipelined per write on one connection: what the
# per-loop caches cost where they never hit (DEPTH=1: keep-alive, one at a
# time). Callgrind, two runs of N and 6N requests, the difference over 5N.
# Port 8090 on 127.0.0.1, so it runs in a network namespace of its own.
#
#   bash bench/varied_heads.sh [BINARY [N]]     default build/release/hello-server, N 2000
#   DEPTH=1 bash bench/varied_heads.sh
set -euo pipefail
if [ -z "${VARIED_INSIDE:-}" ]; then
  VARIED_INSIDE=1 exec unshare -n sh -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
HERE=$(cd "$(dirname "$0")" && pwd)
BIN=${1:-$HERE/../build/release/hello-server}
N=${2:-2000}
command -v valgrind >/dev/null || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq valgrind >/dev/null; }
OUT=$(mktemp -d /tmp/varied-heads.XXXXXX)
trap 'rm -rf "$OUT"' EXIT

DEPTH=${DEPTH:-16}

client() { # sends $1 requests, DEPTH at a time, and reads every reply
  python3 - "$1" "$DEPTH" <<'PY'
import socket, sys
n, depth = int(sys.argv[1]), int(sys.argv[2])
s = socket.create_connection(("127.0.0.1", 8090))
def req(i):
    return (f"GET /hello?n={i} HTTP/1.1\r\nHost: 127.0.0.1:8090\r\n"
            "User-Agent: hello-bench\r\nAccept: */*\r\n\r\n").encode()
buf, i = b"", 0
while i < n:
    k = min(n, i + depth) - i
    s.sendall(b"".join(req(j) for j in range(i, i + k)))
    i += k
    got = 0
    while got < k:
        d = s.recv(65536)
        if not d:
            sys.exit("the server closed the connection")
        buf += d
        while (e := buf.find(b"\r\n\r\n")) >= 0 and len(buf) >= e + 4 + 17:
            buf = buf[e + 4 + 17:]  # the greeting's 17-byte body
            got += 1
PY
}

run() { # requests -> total Ir
  local out=$OUT/cg.$1 pid
  HELLO_IO_ENGINE=epoll timeout 300 valgrind --tool=callgrind --callgrind-out-file="$out" "$BIN" >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 300); do (echo >/dev/tcp/127.0.0.1/8090) 2>/dev/null && break; sleep 0.1; done
  client "$1"
  kill -TERM "$(pgrep -P "$pid" | head -1)" 2>/dev/null || kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  awk '/^(summary|totals):/{print $2; exit}' "$out"
}
a=$(run "$N")
b=$(run $((6 * N)))
echo "$(( (b - a) / (5 * N) )) user-space instructions per request, $DEPTH in flight, every head different ($BIN)"
