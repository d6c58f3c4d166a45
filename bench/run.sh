#!/usr/bin/env bash
# Benchmark of hello-server (each engine) beside nginx, h2o and lighttpd and
# two reference servers that do no HTTP work. See bench/README.md.
#
# Environment overrides (defaults in brackets):
#   DURATION [2]  seconds per wrk run         RUNS [7]   runs per scenario, server and split
#   SCENARIOS [abcdefqmn]                     SPLITS ["1core half"]  core splits to run
#   ENGINES ["epoll io_uring"]  hello-server engines (HELLO_IO_ENGINE)
#   PEERS ["nginx h2o lighttpd"]  BARE ["epoll io_uring"]  reference servers (empty: none)
#   RATE [20000] RATE_CONNS [32] RATE_SECONDS [2] RATE_RUNS [5]  the fixed-rate figure (f)
#   IDLE_CONNS [10000] IDLE_RUNS [2]  (d)       CG_N [5000]  requests per callgrind step (e)
#   QUOTA_CPUS [2] QUOTA_LOAD [4] QUOTA_RUNS [5] QUOTA_DURATION [3]  (q) CPU quota against pinned
#   MEM_CONNS [1000] MEM_HEAD_BYTES [1048576] MEM_PIPE_BYTES [8388608] MEM_SECONDS [30] MEM_RUNS [1]
#   MEM_LIMITS ["none 64"]  (m) memory limits (MiB) of the server's cgroup, "none" for none
#   FLOODS ["head post mix pipe idle24 idlefd"] FLOOD_RUNS [1] FLOOD_NGINX_CONNS ["20000 768"]  (n)
#   FLOOD_CPUS [2] FLOOD_NOFILE [20000] FLOOD_OPEN_SECONDS [12] FLOOD_HOLD_SECONDS [4] FLOOD_LEAVE_SECONDS [15]
#   SERVER_CPUS / LOAD_CPUS  one custom split instead of SPLITS
#   OUT [bench/results/latest.md] ("" writes nothing)   KEEP_TMP=1 keeps the temp dir
#   TW_CAP [2048]  TIME_WAIT sockets kept in the bench's own network namespace
#
# Everything is on loopback; every run is bounded in time; all processes
# started here are stopped on exit.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(dirname "$HERE")
DURATION=${DURATION:-2}
RUNS=${RUNS:-7}
SCENARIOS=${SCENARIOS:-abcdefqmn}
SPLITS=${SPLITS:-1core half}
ENGINES=${ENGINES:-epoll io_uring}
PEERS=${PEERS-nginx h2o lighttpd}
BARE=${BARE-epoll io_uring}
RATE=${RATE:-20000}
RATE_CONNS=${RATE_CONNS:-32}
RATE_SECONDS=${RATE_SECONDS:-2}
RATE_RUNS=${RATE_RUNS:-5}
IDLE_CONNS=${IDLE_CONNS:-10000}
IDLE_RUNS=${IDLE_RUNS:-2}
CG_N=${CG_N:-5000}
WARMUP_REQUESTS=${WARMUP_REQUESTS:-2000}
QUOTA_CPUS=${QUOTA_CPUS:-2}
QUOTA_LOAD=${QUOTA_LOAD:-4}
QUOTA_RUNS=${QUOTA_RUNS:-5}
QUOTA_DURATION=${QUOTA_DURATION:-3}
MEM_CONNS=${MEM_CONNS:-1000}
MEM_HEAD_BYTES=${MEM_HEAD_BYTES:-1048576}
MEM_PIPE_BYTES=${MEM_PIPE_BYTES:-8388608}
MEM_SECONDS=${MEM_SECONDS:-30}
MEM_RUNS=${MEM_RUNS:-1}
MEM_LIMITS=${MEM_LIMITS:-none 64}
FLOODS=${FLOODS:-head post mix pipe idle24 idlefd}
FLOOD_RUNS=${FLOOD_RUNS:-1}
FLOOD_NGINX_CONNS=${FLOOD_NGINX_CONNS-20000 768}
FLOOD_CPUS=${FLOOD_CPUS:-2}
FLOOD_NOFILE=${FLOOD_NOFILE:-20000}
FLOOD_OPEN_SECONDS=${FLOOD_OPEN_SECONDS:-12}
FLOOD_HOLD_SECONDS=${FLOOD_HOLD_SECONDS:-4}
FLOOD_LEAVE_SECONDS=${FLOOD_LEAVE_SECONDS:-15}
OUT=${OUT-$HERE/results/latest.md}
BIN=$ROOT/build/release/hello-server
T0=$SECONDS

source "$HERE/lib/common.sh"
source "$HERE/lib/servers.sh"
source "$HERE/lib/scenarios.sh"
source "$HERE/lib/splits.sh"

# ---------------------------------------------------------------- tools
PATH=$PATH:/usr/sbin # nginx and lighttpd live there
need_install=()
command -v wrk >/dev/null || need_install+=(wrk)
command -v nginx >/dev/null || need_install+=(nginx-light)
command -v h2o >/dev/null || need_install+=(h2o)
command -v lighttpd >/dev/null || need_install+=(lighttpd)
[ -e /usr/include/liburing.h ] || need_install+=(liburing-dev)
command -v valgrind >/dev/null || need_install+=(valgrind)
command -v g++ >/dev/null || need_install+=(g++)
command -v python3 >/dev/null || need_install+=(python3)
{ command -v taskset && command -v prlimit; } >/dev/null || need_install+=(util-linux)
if [ ${#need_install[@]} -gt 0 ]; then
  log "installing: ${need_install[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need_install[@]}" >/dev/null
  # The Debian packages may start system servers; this bench uses none of them.
  if command -v service >/dev/null; then
    for s in nginx h2o lighttpd; do service $s stop >/dev/null 2>&1 || true; done
  fi
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

# ---------------------------------------------------------------- network
# (c) opens a connection per request and the server closes first, so every
# request leaves a socket in TIME_WAIT for a minute: after a few runs there are
# 100,000 of them, the kernel's work per new connection grows with them, and
# each run would measure less than the one before (seen: 47k down to 11k
# req/s over five runs, for every server alike). So the bench runs in a network
# namespace of its own, loopback only, whose TIME_WAIT table is capped: past
# the cap a closed connection leaves no TIME_WAIT socket, and every run starts
# alike. Where no namespace can be made, it runs as before and says so.
TW_CAP=${TW_CAP:-2048}
if [ -z "${HELLO_BENCH_NETNS:-}" ]; then
  if unshare -n true 2>/dev/null; then
    HELLO_BENCH_NETNS=1 exec unshare -n -- bash "$0" "$@"
  fi
  NETNS_NOTE="no network namespace of its own: TIME_WAIT sockets piled up over the (c) runs"
  log "$NETNS_NOTE"
else
  ip link set lo up
  sysctl -qw net.ipv4.tcp_max_tw_buckets="$TW_CAP"
  NETNS_NOTE="a network namespace of its own (loopback), its TIME_WAIT table capped at $TW_CAP sockets"
fi

# ---------------------------------------------------------------- build
log "building the release binary (make build)"
make -C "$ROOT" build JOBS="${BUILD_JOBS:-4}" >/dev/null
[ -x "$BIN" ] || fail "no binary at $BIN"
TMP=$(mktemp -d /tmp/hello-bench.XXXXXX)
chmod 755 "$TMP"
trap cleanup EXIT
trap 'exit 130' INT TERM
g++ -O2 -std=c++20 -o "$TMP/client" "$HERE/client.cpp"
g++ -O2 -std=c++20 -pthread -o "$TMP/bare_epoll" "$HERE/bare_epoll.cpp"
g++ -O2 -std=c++20 -pthread -o "$TMP/bare_uring" "$HERE/bare_uring.cpp" -luring
# Measure a private copy: a rebuild in the tree during the run must not swap it.
cp "$BIN" "$TMP/hello-server"
BIN=$TMP/hello-server
write_docroot
RESULTS=$TMP/results.tsv
: >"$RESULTS"
meta note.netns "$NETNS_NOTE"

# The idle scenario needs ~IDLE_CONNS descriptors in the client and in the server.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt $((IDLE_CONNS + 200)) ]; then
  log "RLIMIT_NOFILE $(ulimit -n) < IDLE_CONNS+200: lowering IDLE_CONNS"
  IDLE_CONNS=$(($(ulimit -n) - 200))
fi
NOFILE=$(ulimit -n)
[ "$NOFILE" = unlimited ] && NOFILE=1048576

# ---------------------------------------------------------------- plan
plan_splits # sets PLAN (split names to run) and, per split, its cores or why it was skipped
detect_engines
SERVERS=("${HS_IDS[@]}")
for b in $BARE; do SERVERS+=("bare-$b"); done
for p in $PEERS; do SERVERS+=("$p"); done
meta servers "${SERVERS[*]}"
meta started "$(date -u '+%Y-%m-%d %H:%M UTC')"
meta load_start "$(cut -d' ' -f1-3 /proc/loadavg)"
log "servers: ${SERVERS[*]}; splits: ${PLAN[*]:-none}"
# A rough forecast, from the per-run overheads seen on a 15-CPU machine.
awk -v sp=${#PLAN[@]} -v n=${#SERVERS[@]} -v e=${#HS_IDS[@]} -v sc="$SCENARIOS" -v runs="$RUNS" -v d="$DURATION" \
  -v rr="$RATE_RUNS" -v rs="$RATE_SECONDS" -v ir="$IDLE_RUNS" -v ic="$IDLE_CONNS" -v cg="$CG_N" \
  -v qr="$QUOTA_RUNS" -v qd="$QUOTA_DURATION" -v mr="$MEM_RUNS" -v ml="$(wc -w <<<"$MEM_LIMITS")" \
  -v fr="$FLOOD_RUNS" -v fn="$(wc -w <<<"$FLOODS")" -v fc="$(wc -w <<<"$FLOOD_NGINX_CONNS")" \
  -v fs=$((FLOOD_OPEN_SECONDS + FLOOD_HOLD_SECONDS)) 'BEGIN {
    t = 20
    for (i = 1; i <= 3; i++) if (index(sc, substr("abc", i, 1))) t += sp * n * runs * (d + 0.31)
    if (index(sc, "f")) t += sp * n * rr * (rs + 0.6)
    if (index(sc, "d")) t += ir * n * (1.5 + ic / 4000)
    if (index(sc, "e")) t += (e + 1) * 3 * (1.7 + cg / 5000)
    if (index(sc, "q")) t += qr * 2 * (e + 1) * (qd + 1.5)
    if (index(sc, "m")) t += mr * 2 * e * 8 * ml
    if (index(sc, "n")) t += fr * fn * (e + fc) * (fs + 4)
    printf "[bench] expected to take about %d min\n", t / 60 + 0.5
  }' >&2

# (d), (e) and (m) do not depend on the split: they run once, on the first one.
FIRST=${PLAN[0]:-}
for split in "${PLAN[@]}"; do
  use_split "$split"
  log "split $split: servers on $SERVER_CPUS, load on $LOAD_CPUS"
  if [[ $SCENARIOS == *[abcf]* ]]; then
    throughput_scenarios "$split"
    [[ $SCENARIOS != *f* ]] || rate_scenario "$split"
    stop_all_servers
  fi
  if [ "$split" = "$FIRST" ] && [[ $SCENARIOS == *d* ]]; then
    for run in $(seq "$IDLE_RUNS"); do
      for srv in "${SERVERS[@]}"; do idle_run "$split" "$srv" "$run"; done
    done
  fi
  if [ "$split" = "$FIRST" ] && [[ $SCENARIOS == *e* ]]; then
    CG_CPU=${SERVER_CPUS%%[,-]*}
    meta cg_cpu "$CG_CPU"
    callgrind_scenario "$split"
  fi
  if [ "$split" = "$FIRST" ] && [[ $SCENARIOS == *m* ]]; then
    memory_scenario "$split"
  fi
done
# (q) has cores of its own: a quota over most of the mask, or 2 pinned.
if [[ $SCENARIOS == *q* ]]; then
  quota_scenario
fi
# (n) takes 2 servers' cores of a split, whichever first has them.
if [[ $SCENARIOS == *n* ]]; then
  flood_scenario
fi

# ---------------------------------------------------------------- report
meta load_end "$(cut -d' ' -f1-3 /proc/loadavg)"
HS_REV="$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null)$(git -C "$ROOT" diff --quiet HEAD -- server main.cpp CMakeLists.txt 2>/dev/null || echo ' + uncommitted changes')"
meta machine "$(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')"
meta versions "hello-server $HS_REV; $("$NGINX" -v 2>&1 | sed 's/.*: //'); $(h2o --version | head -1 | sed 's/ version /\//'); $(lighttpd -v | sed 's/ .*//'); $({ wrk -v 2>&1 || true; } | head -1 | awk '{print $1, $2}')"
meta settings "wrk runs of ${DURATION} s, $RUNS per scenario, server and split, servers interleaved run by run; (f) $RATE req/s over $RATE_CONNS connections for ${RATE_SECONDS} s, $RATE_RUNS runs; (d) $IDLE_CONNS idle connections, $IDLE_RUNS runs; (e) callgrind steps of $CG_N requests; (q) wrk runs of ${QUOTA_DURATION} s, $QUOTA_RUNS per server and way; (m) $MEM_CONNS peers, $MEM_RUNS runs; (n) floods $FLOODS, $FLOOD_RUNS run(s)"
meta elapsed "$(((SECONDS - T0) / 60)) min $(((SECONDS - T0) % 60)) s"
python3 "$HERE/report.py" "$RESULTS" >"$TMP/table.md"
cat "$TMP/table.md"
CHART_OK=1
python3 "$HERE/chart.py" "$RESULTS" >"$TMP/chart.svg" || CHART_OK=0
if [ -n "$OUT" ]; then
  mkdir -p "$(dirname "$OUT")"
  cp "$TMP/table.md" "$OUT"
  if [[ $OUT == *.md ]]; then
    cp "$RESULTS" "${OUT%.md}.tsv"
    if [ "$CHART_OK" = 1 ]; then cp "$TMP/chart.svg" "${OUT%.md}.svg"; fi
  fi
  if [ -s "$TMP/callgrind-profile.md" ]; then cp "$TMP/callgrind-profile.md" "$(dirname "$OUT")/callgrind-profile.md"; fi
  # bench/README.md shows the report of a default run, between its markers.
  if [ "$OUT" = "$HERE/results/latest.md" ]; then
    python3 "$HERE/report.py" --splice "$TMP/table.md" "$HERE/README.md"
  fi
  log "table written to $OUT"
fi
log "done in $(((SECONDS - T0) / 60)) min $(((SECONDS - T0) % 60)) s"
