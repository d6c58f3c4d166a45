#!/usr/bin/env bash
# Alternating A/B runs of hello-server binaries (and the bare epoll server) on
# one scenario, for a change's measured effect: each run starts every binary
# afresh in turn (forwards on odd runs, backwards on even ones), measures it
# with wrk, and reads its CPU time from /proc; the end gives the medians.
#
#   bash bench/ab.sh RUNS SECONDS SERVER_CPUS LOAD_CPUS NAME=BINARY...
#
#   WRK_HEADER ["Connection: close"]  (empty: keep-alive)   CONNS [32]
#   ENGINE [epoll] (HELLO_IO_ENGINE)
# A binary whose name contains "bare_epoll" is run as the bare server
# (port 8092, "close"; g++ -O2 -std=c++20 -pthread -o /tmp/bare_epoll
# bench/bare_epoll.cpp). An older binary: `git worktree add /tmp/old REV &&
# make -C /tmp/old build`, then /tmp/old/build/release/hello-server. Loopback only, port 8090: run it in a network
# namespace of its own, e.g.
#   unshare -n sh -c 'ip link set lo up && bash bench/ab.sh 9 2 9 5,6,7,8 old=/tmp/old new=build/release/hello-server'
# Prints one line per run (name, req/s, server CPU µs per request, wrk error
# lines), then per binary the median req/s with its spread and the median CPU.
set -u
[ $# -ge 5 ] || { sed -n '2,21p' "$0" >&2; exit 2; }
RUNS=$1 DUR=$2 SCPU=$3 LCPU=$4
shift 4
ENGINE=${ENGINE:-epoll} CONNS=${CONNS:-32}
WRK_HEADER=${WRK_HEADER-Connection: close}
NL=$(echo "$LCPU" | tr ',' '\n' | wc -l)
names=() bins=()
for a in "$@"; do names+=("${a%%=*}"); bins+=("${a#*=}"); done
ticks=$(getconf CLK_TCK)
out=$(mktemp)
pid=
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -f "$out"; }
trap cleanup EXIT
cpu_of() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hdr=()
[ -n "$WRK_HEADER" ] && hdr=(-H "$WRK_HEADER")
for r in $(seq "$RUNS"); do
  order=$(seq 0 $((${#names[@]} - 1)))
  [ $((r % 2)) = 0 ] && order=$(echo "$order" | tac)
  for i in $order; do
    b=${bins[$i]} port=8090
    if [[ $b == *bare_epoll* ]]; then
      port=8092
      taskset -c "$SCPU" "$b" 8092 close >/dev/null 2>&1 &
    else
      HELLO_IO_ENGINE=$ENGINE taskset -c "$SCPU" "$b" >/dev/null 2>&1 &
    fi
    pid=$!
    for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.05; done
    url=http://127.0.0.1:$port/hello
    timeout 30 taskset -c "$LCPU" wrk -t"$NL" -c"$CONNS" -d1 "${hdr[@]}" "$url" >/dev/null 2>&1  # warm-up
    c0=$(cpu_of "$pid")
    w=$(timeout $((DUR + 30)) taskset -c "$LCPU" wrk -t"$NL" -c"$CONNS" -d"$DUR" "${hdr[@]}" "$url" 2>&1)
    c1=$(cpu_of "$pid")
    kill "$pid"; wait "$pid" 2>/dev/null; pid=
    reqs=$(echo "$w" | awk '/requests in/{print $1}')
    rps=$(echo "$w" | awk '/Requests\/sec/{print $2}')
    errs=$(echo "$w" | grep -c "Socket errors\|Non-2xx")
    us=$(awk -v c=$((c1 - c0)) -v t="$ticks" -v n="${reqs:-0}" 'BEGIN{printf "%.2f", n ? c / t * 1e6 / n : 0}')
    echo "${names[$i]} ${rps:-0} $us $errs" | tee -a "$out"
  done
done
median() { sort -n | awk '{a[NR]=$1} END{m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2; printf "%s %s %s", m, a[1], a[NR]}'; }
echo "--- medians of $RUNS runs: req/s (min-max), server CPU per request"
for n in "${names[@]}"; do
  read -r m lo hi < <(awk -v n="$n" '$1==n{print $2}' "$out" | median)
  read -r cm _ _ < <(awk -v n="$n" '$1==n{print $3}' "$out" | median)
  printf '%-10s %8.0f req/s (%.0f-%.0f)  %6.2f us CPU/req\n' "$n" "$m" "$lo" "$hi" "$cm"
done
