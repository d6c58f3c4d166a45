#!/usr/bin/env bash
# Profiles hello-server under one wrk scenario of bench/run.sh (default (b):
# 256 keep-alive connections, pipelining depth 16): a cpu-clock `perf record`
# of the server process (user and kernel symbols), and syscall counts per
# request from the syscalls:sys_enter_* tracepoints. Loopback only, bounded.
#
#   bash bench/profile.sh [a|b|c]      DURATION=5 (seconds), OUT_DIR=bench/results
#
# Needs perf (apt-get install linux-perf); hardware counters are not needed
# (cpu-clock is a software event, so it works inside a VM).
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(dirname "$HERE")
SC=${1:-b}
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
  [ -n "$PID" ] && kill -TERM "$PID" 2>/dev/null && wait "$PID" 2>/dev/null
  [ "${KEEP_TMP:-0}" = 1 ] || rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

read -ra CPUS <<<"$(taskset -cp $$ | sed 's/.*: *//' | tr ',' '\n' | while IFS=- read -r a b; do seq "$a" "${b:-$a}"; done | tr '\n' ' ')"
half=$((${#CPUS[@]} / 2)); [ "$half" -ge 1 ] || half=1
SRV=$(IFS=,; echo "${CPUS[*]:0:half}")
LOAD=$(IFS=,; echo "${CPUS[*]:half}"); [ -n "$LOAD" ] || LOAD=$SRV
NLOAD=$(($(echo "$LOAD" | tr ',' '\n' | wc -l)))

(exec 3<>/dev/tcp/127.0.0.1/8090) 2>/dev/null && { log "port 8090 is in use"; exit 1; }
taskset -c "$SRV" "$TMP/hello-server" >"$TMP/server.log" 2>&1 &
PID=$!
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/8090) 2>/dev/null && break; sleep 0.1; done

case $SC in
  a) ARGS=(-c 64) ;;
  b) ARGS=(-c 256 -s "$HERE/pipeline.lua") ;;
  c) ARGS=(-c 32 -H "Connection: close") ;;
  *) log "scenario must be a, b or c"; exit 1 ;;
esac
threads=$NLOAD; [ "$SC" != c ] || [ "$threads" -le 32 ] || threads=32
run_wrk() { timeout $((DURATION + 30)) taskset -c "$LOAD" wrk -t "$threads" "${ARGS[@]}" -d "${DURATION}s" http://127.0.0.1:8090/hello; }
reqs() { awk '/requests in/{print $1}' "$1"; }

log "servers on $SRV, load on $LOAD; scenario ($SC), ${DURATION}s"
run_wrk >/dev/null # warm-up

# 1. where the time goes
run_wrk >"$TMP/wrk-record.txt" &
W=$!
sleep 0.5
perf record -q -e cpu-clock -F 1999 -p "$PID" -o "$TMP/perf.data" -- sleep $((DURATION - 1)) 2>/dev/null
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
perf stat -x, -e "$events" -p "$PID" -o "$TMP/stat.csv" -- sleep "$DURATION" 2>/dev/null || true
wait $W
total=$(reqs "$TMP/wrk-stat.txt")

{
  echo "# hello-server profile, scenario ($SC)"
  echo
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'); server on cores $SRV, wrk on $LOAD; $(git -C "$ROOT" rev-parse --short HEAD)"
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
cp "$TMP/profile.md" "$OUT_DIR/profile-$SC.md"
log "written to $OUT_DIR/profile-$SC.md"
