#!/usr/bin/env bash
# Profiles hello-server under one wrk scenario of bench/run.sh (default (b):
# 256 keep-alive connections, pipelining depth 16): a cpu-clock `perf record`
# of the server process (user and kernel symbols), and syscall counts per
# request from the syscalls:sys_enter_* tracepoints. Loopback only, bounded.
#
#   bash bench/profile.sh [a|b|c]      DURATION=5 (seconds), OUT_DIR=bench/results
#   SERVER=nginx bash bench/profile.sh c   the same for nginx (configured as in run.sh), for comparison
#
# Needs perf (apt-get install linux-perf); hardware counters are not needed
# (cpu-clock is a software event, so it works inside a VM).
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(dirname "$HERE")
SC=${1:-b}
SERVER=${SERVER:-hello-server}
DURATION=${DURATION:-5}
OUT_DIR=${OUT_DIR:-$HERE/results}
log() { printf '[profile %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }

command -v perf >/dev/null || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq linux-perf >/dev/null; }
command -v wrk >/dev/null || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq wrk >/dev/null; }
make -C "$ROOT" build >/dev/null

TMP=$(mktemp -d /tmp/hello-profile.XXXXXX)
cp "$ROOT/build/release/hello-server" "$TMP/hello-server"
PID=
cleanup() {
  set +e
  if [ -n "$PID" ]; then
    kids=$(pgrep -P "$PID")
    kill -TERM "$PID" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$PID" $kids 2>/dev/null
    wait "$PID" 2>/dev/null
  fi
  [ "${KEEP_TMP:-0}" = 1 ] || rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

read -ra CPUS <<<"$(taskset -cp $$ | sed 's/.*: *//' | tr ',' '\n' | while IFS=- read -r a b; do seq "$a" "${b:-$a}"; done | tr '\n' ' ')"
half=$((${#CPUS[@]} / 2)); [ "$half" -ge 1 ] || half=1
SRV=$(IFS=,; echo "${CPUS[*]:0:half}")
LOAD=$(IFS=,; echo "${CPUS[*]:half}"); [ -n "$LOAD" ] || LOAD=$SRV
NLOAD=$(($(echo "$LOAD" | tr ',' '\n' | wc -l)))

PORT=8090; [ "$SERVER" = nginx ] && PORT=${NGINX_PORT:-8091}
(exec 3<>/dev/tcp/127.0.0.1/$PORT) 2>/dev/null && { log "port $PORT is in use"; exit 1; }
if [ "$SERVER" = nginx ]; then
  mkdir -p "$TMP/nginx"
  cat >"$TMP/nginx.conf" <<EOF
worker_processes $half;
pid $TMP/nginx/nginx.pid;
error_log $TMP/nginx/error.log warn;
daemon off;
user root;
events { worker_connections 4096; }
http {
    access_log off; server_tokens off; charset utf-8;
    keepalive_timeout 3600s; keepalive_requests 1000000000;
    client_body_temp_path $TMP/nginx/body; proxy_temp_path $TMP/nginx/proxy;
    fastcgi_temp_path $TMP/nginx/fastcgi; uwsgi_temp_path $TMP/nginx/uwsgi; scgi_temp_path $TMP/nginx/scgi;
    server {
        listen 127.0.0.1:$PORT backlog=4096;
        location = /hello { default_type text/plain; return 200 "hello from GO!!!\n"; }
    }
}
EOF
  taskset -c "$SRV" "$(command -v nginx || echo /usr/sbin/nginx)" -p "$TMP/nginx" -c "$TMP/nginx.conf" >"$TMP/server.log" 2>&1 &
else
  taskset -c "$SRV" "$TMP/hello-server" >"$TMP/server.log" 2>&1 &
fi
PID=$!
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$PORT) 2>/dev/null && break; sleep 0.1; done
# perf attaches to these: hello-server's threads come with its pid; nginx's workers are children.
TARGETS=$PID
if [ "$SERVER" = nginx ]; then sleep 0.3; TARGETS=$(pgrep -P "$PID" | paste -sd,); fi

case $SC in
  a) ARGS=(-c 64) ;;
  b) ARGS=(-c 256 -s "$HERE/pipeline.lua") ;;
  c) ARGS=(-c 32 -H "Connection: close") ;;
  *) log "scenario must be a, b or c"; exit 1 ;;
esac
threads=$NLOAD; [ "$SC" != c ] || [ "$threads" -le 32 ] || threads=32
run_wrk() { timeout $((DURATION + 30)) taskset -c "$LOAD" wrk -t "$threads" "${ARGS[@]}" -d "${DURATION}s" "http://127.0.0.1:$PORT/hello"; }
reqs() { awk '/requests in/{print $1}' "$1"; }

log "$SERVER on $SRV, load on $LOAD; scenario ($SC), ${DURATION}s"
run_wrk >/dev/null # warm-up

# 1. where the time goes
run_wrk >"$TMP/wrk-record.txt" &
W=$!
sleep 0.5
perf record -q -e cpu-clock -F 1999 -p "$TARGETS" -o "$TMP/perf.data" -- sleep $((DURATION - 1)) 2>/dev/null
wait $W
perf report -i "$TMP/perf.data" --no-children --sort symbol --stdio >"$TMP/report-symbol.txt" 2>/dev/null || true
perf report -i "$TMP/perf.data" --no-children --sort dso --stdio >"$TMP/report-dso.txt" 2>/dev/null || true
tidy() { grep -v -e '^#' -e '^$' "$1" | sed -E 's/[[:space:]]+-[[:space:]]+-[[:space:]]*$//; s/[[:space:]]+$//' | cut -c1-150 | head -"$2"; }
tidy "$TMP/report-symbol.txt" 40 >"$TMP/symbols.txt" || true
tidy "$TMP/report-dso.txt" 10 >"$TMP/dso.txt" || true

# 2. syscalls per request (tracepoints count every call, no sampling)
run_wrk >"$TMP/wrk-stat.txt" &
W=$!
events=$(perf list 2>/dev/null | awk '/syscalls:sys_enter_/{print $1}' |
  grep -E 'sys_enter_(read|write|readv|writev|recvfrom|sendto|recvmsg|sendmsg|sendmmsg|recvmmsg|epoll_wait|epoll_pwait|epoll_pwait2|epoll_ctl|accept4|accept|close|shutdown|futex|eventfd2|setsockopt|getsockopt|clock_gettime|io_uring_enter)$' | paste -sd, || true)
perf stat -x, -e "$events" -p "$TARGETS" -o "$TMP/stat.csv" -- sleep "$DURATION" 2>/dev/null || true
wait $W
total=$(reqs "$TMP/wrk-stat.txt")

{
  echo "# $SERVER profile, scenario ($SC)"
  echo
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'); $SERVER on cores $SRV, wrk on $LOAD; $(git -C "$ROOT" rev-parse --short HEAD)"
  echo
  echo "## perf record -e cpu-clock (server process, all threads): top symbols"
  echo "wrk during the recording: $(grep -E 'Requests/sec' "$TMP/wrk-record.txt")"
  echo '```'
  cat "$TMP/symbols.txt"
  echo '```'
  echo "By object:"
  echo '```'
  cat "$TMP/dso.txt"
  echo '```'
  echo
  echo "## syscalls per request (perf stat on syscalls:sys_enter_*, $total requests during the count window)"
  echo '```'
  # The count window (sleep DURATION) matches the wrk run to within start-up
  # jitter; per-request figures are approximate to a few percent.
  awk -F, -v total="$total" '$1 ~ /^[0-9]+$/ && $1 > 0 {n=$3; sub("syscalls:sys_enter_","",n); printf "%-14s %12d   %.4f per request\n", n, $1, $1/total}' "$TMP/stat.csv" | sort -k2 -nr
  echo '```'
} >"$TMP/profile.md"
cat "$TMP/profile.md"
mkdir -p "$OUT_DIR"
name=profile-$SC; [ "$SERVER" = nginx ] && name=profile-nginx-$SC
cp "$TMP/profile.md" "$OUT_DIR/$name.md"
log "written to $OUT_DIR/$name.md"
