#!/bin/bash
# Short alternating runs of several server binaries in one invocation, for an
# A/B of two builds: each run starts every server afresh, in turn (the order
# reversed on even runs), and prints one line; the medians come last.
#
#   SERVERS="old=/path/hello-server:io_uring new=/path/hello-server:io_uring ref=-:bare-uring" \
#     SC=c RUNS=7 bash bench/ab.sh
#
# A server is LABEL=BINARY:ENGINE, ENGINE epoll or io_uring (HELLO_IO_ENGINE),
# or bare-epoll / bare-uring (the reference servers; BINARY is ignored).
# SC: a keep-alive (wrk, 64 connections), b 16 requests pipelined per write
# (wrk, 256 connections), c a new connection per request (wrk, 32), f server CPU per request at RATE requests/s over 32 keep-alive
# connections, g server CPU per connection at CRATE new connections/s
# (conn_rate). a, b and c also print the server's CPU share and CPU per request.
# COUNTS=1 adds, for a, b and c, what the server's core did per request
# (perf stat on SCPU, tracepoints, so it works inside a VM; whatever else runs
# there is counted too): interrupts sent to other CPUs, mostly wake-ups of the
# load's threads (ipi), system calls (sys), and operations submitted to a ring
# (sqe).
# Port 8090 on 127.0.0.1: run it in a network namespace of its own, e.g.
#   unshare -n sh -c 'ip link set lo up && SERVERS=... bash bench/ab.sh'
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
SC=${SC:-c} RUNS=${RUNS:-7} DUR=${DUR:-2} SCPU=${SCPU:-4} LCPU=${LCPU:-0,1,2,3}
RATE=${RATE:-20000} CRATE=${CRATE:-10000} TOOLS=${TOOLS:-/tmp/hello-ab}
TCK=$(getconf CLK_TCK)
mkdir -p "$TOOLS"
[ -x "$TOOLS/client" ] || g++ -O2 -std=c++20 -o "$TOOLS/client" "$HERE/client.cpp"
[ -x "$TOOLS/conn_rate" ] || g++ -O2 -std=c++20 -o "$TOOLS/conn_rate" "$HERE/conn_rate.cpp"
[ -x "$TOOLS/bare_epoll" ] || g++ -O2 -std=c++20 -pthread -o "$TOOLS/bare_epoll" "$HERE/bare_epoll.cpp"
if [ "${COUNTS:-0}" = 1 ] && ! command -v perf >/dev/null; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq linux-perf >/dev/null
fi
[ -x "$TOOLS/bare_uring" ] || g++ -O2 -std=c++20 -pthread -o "$TOOLS/bare_uring" "$HERE/bare_uring.cpp" -luring
declare -A R
start() { # LABEL=BINARY:ENGINE
  local spec=${1#*=} mode=
  local bin=${spec%%:*} eng=${spec#*:}
  [ "$SC" = c ] || [ "$SC" = g ] && mode=close
  # a ring's listener may outlive its process for a moment
  for _ in $(seq 100); do ss -Hltn "sport = :8090" | grep -q . || break; sleep 0.05; done
  case $eng in
    bare-epoll) setsid taskset -c "$SCPU" "$TOOLS/bare_epoll" 8090 $mode >/dev/null 2>&1 & ;;
    bare-uring) setsid taskset -c "$SCPU" "$TOOLS/bare_uring" 8090 $mode >/dev/null 2>&1 & ;;
    *) HELLO_IO_ENGINE=$eng setsid taskset -c "$SCPU" "$bin" >/dev/null 2>&1 & ;;
  esac
  PID=$!
  for _ in $(seq 100); do (echo >/dev/tcp/127.0.0.1/8090) 2>/dev/null && break; sleep 0.05; done
  taskset -c "$LCPU" "$TOOLS/client" stream 127.0.0.1 8090 2000 2000 16 >/dev/null 2>&1
}
ticks() { # user + system clock ticks of all the process's threads
  local s=0 a b
  for t in /proc/$1/task/*; do
    read -r a b < <(sed 's/.*) //' "$t/stat" | awk '{print $12, $13}')
    s=$((s + a + b))
  done
  echo $s
}
for run in $(seq "$RUNS"); do
  list=($SERVERS)
  [ $((run % 2)) = 0 ] && list=($(printf '%s\n' "${list[@]}" | tac))
  for spec in "${list[@]}"; do
    label=${spec%%=*}
    start "$spec"
    sleep 0.2
    t0=$(ticks $PID)
    SPID=
    if [ "${COUNTS:-0}" = 1 ]; then
      rm -f "$TOOLS/counts"
      taskset -c "$LCPU" perf stat -x, -e ipi:ipi_send_cpu,raw_syscalls:sys_enter,io_uring:io_uring_submit_req \
        -C "$SCPU" -o "$TOOLS/counts" -- sleep $((DUR + 30)) >/dev/null 2>&1 &
      SPID=$!
    fi
    case $SC in
      a) v=$(timeout $((DUR + 30)) taskset -c "$LCPU" wrk -t4 -c64 -d"${DUR}s" --latency http://127.0.0.1:8090/hello |
        awk '/^Requests\/sec/{r=$2} $1=="99%"{p=$2} END{print r, "p99=" p}') ;;
      b) v=$(timeout $((DUR + 30)) taskset -c "$LCPU" wrk -t4 -c256 -d"${DUR}s" -s "$HERE/pipeline.lua" http://127.0.0.1:8090/hello |
        awk '/^Requests\/sec/{r=$2} END{print r}') ;;
      c) v=$(timeout $((DUR + 30)) taskset -c "$LCPU" wrk -t4 -c32 -d"${DUR}s" --latency -H "Connection: close" http://127.0.0.1:8090/hello |
        awk '/^Requests\/sec/{r=$2} $1=="99%"{p=$2} END{print r, "p99=" p}') ;;
      f) read -r _ _ n late secs < <(timeout $((DUR + 30)) taskset -c "$LCPU" "$TOOLS/client" rate 127.0.0.1 8090 32 "$RATE" "$DUR") ;;
      g) read -r _ _ n bad secs < <(timeout $((DUR * 2 + 30)) taskset -c "$LCPU" "$TOOLS/conn_rate" 127.0.0.1 8090 "$CRATE" "$DUR") ;;
    esac
    t1=$(ticks $PID)
    counts=
    if [ -n "$SPID" ]; then  # no counts when perf could not count
      # perf stat writes its counts when its command is ended by a signal
      pkill -INT -P "$SPID" sleep 2>/dev/null
      wait "$SPID" 2>/dev/null
      [ -s "$TOOLS/counts" ] && counts=$(awk -F, -v r="${v%% *}" -v d="$DUR" '
        $3 ~ /ipi_send_cpu/ {i=$1} $3 ~ /sys_enter/ {s=$1} $3 ~ /submit_req/ {q=$1}
        END {if (r > 0) printf " ipi/req=%.3f sys/req=%.3f sqe/req=%.3f", i/(r*d), s/(r*d), q/(r*d)}' "$TOOLS/counts")
    fi
    case $SC in
      f) v="$(awk -v c=$((t1 - t0)) -v n="${n:-0}" -v t="$TCK" 'BEGIN{printf "%.1f", n ? c/t/n*1e6 : -1}') us/req (n=$n late=$late)" ;;
      g) v="$(awk -v c=$((t1 - t0)) -v n="${n:-0}" -v t="$TCK" 'BEGIN{printf "%.1f", n ? c/t/n*1e6 : -1}') us/conn (n=$n failed=$bad)" ;;
      *) v="$v $(awk -v c=$((t1 - t0)) -v r="${v%% *}" -v t="$TCK" -v d="$DUR" 'BEGIN{printf "cpu=%.0f%% us/req=%.1f", c/t/d*100, c/t/(r*d)*1e6}')$counts" ;;
    esac
    kill "$PID"
    wait "$PID" 2>/dev/null
    echo "$SC $label run $run: $v"
    R[$label]+="${v%% *} "
  done
done
for spec in $SERVERS; do
  l=${spec%%=*}
  echo "$SC $l median: $(echo ${R[$l]} | tr ' ' '\n' | sort -g |
    awk '{a[NR]=$1} END{print a[int((NR+1)/2)], "(min", a[1], "max", a[NR] ")"}')"
done
