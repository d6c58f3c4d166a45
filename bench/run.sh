#!/usr/bin/env bash
# Side-by-side benchmark of hello-server and nginx (issue 4). See bench/README.md.
#
# Environment overrides:
#   DURATION=5        seconds per wrk run            RUNS=3     runs per scenario and server
#   SCENARIOS=abcde   which scenarios to run         IDLE_CONNS=10000 connections held in (d)
#   CG_N=5000         requests per callgrind step    NGINX_PORT=8091
#   SERVER_CPUS=..    / LOAD_CPUS=.. to choose the core split (default: first half / rest)
#   OUT=bench/results/latest.md   where the table is written ("" for nowhere)
#   KEEP_TMP=1        keep the temp dir (nginx config, wrk outputs, callgrind files)
#
# Everything is on loopback; every run is bounded in time; all processes started
# here are stopped on exit.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(dirname "$HERE")
DURATION=${DURATION:-5}
RUNS=${RUNS:-3}
SCENARIOS=${SCENARIOS:-abcde}
IDLE_CONNS=${IDLE_CONNS:-10000}
CG_N=${CG_N:-5000}
HS_PORT=8090
NG_PORT=${NGINX_PORT:-8091}
HOST=127.0.0.1
OUT=${OUT-$HERE/results/latest.md}
BIN=$ROOT/build/release/hello-server

log() { printf '[bench %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
fail() { log "FAIL: $*"; exit 1; }

# ---------------------------------------------------------------- tools
need_install=()
command -v wrk >/dev/null || need_install+=(wrk)
command -v h2load >/dev/null || need_install+=(nghttp2-client)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need_install+=(nginx-light)
command -v valgrind >/dev/null || need_install+=(valgrind)
command -v g++ >/dev/null || need_install+=(g++)
command -v python3 >/dev/null || need_install+=(python3)
command -v taskset >/dev/null || need_install+=(util-linux)
command -v ss >/dev/null || need_install+=(iproute2)
if [ ${#need_install[@]} -gt 0 ]; then
  log "installing: ${need_install[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need_install[@]}" >/dev/null
  # The Debian package may start a system nginx; this bench does not use it.
  if command -v service >/dev/null; then service nginx stop >/dev/null 2>&1 || true; fi
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

# ---------------------------------------------------------------- build
log "building the release binary (make build)"
make -C "$ROOT" build >/dev/null
[ -x "$BIN" ] || fail "no binary at $BIN"

TMP=$(mktemp -d /tmp/hello-bench.XXXXXX)
chmod 755 "$TMP"
g++ -O2 -std=c++20 -o "$TMP/client" "$HERE/client.cpp"
# Measure a private copy: a rebuild in the tree during the run must not swap it.
cp "$BIN" "$TMP/hello-server"
BIN=$TMP/hello-server

# ---------------------------------------------------------------- processes
PIDS=()
cleanup() {
  local rc=$?
  set +e
  for pid in "${PIDS[@]}"; do
    kill -0 "$pid" 2>/dev/null || continue
    local kids
    kids=$(pgrep -P "$pid" 2>/dev/null)
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" $kids 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  if [ "${KEEP_TMP:-0}" = 1 ]; then log "temp files kept in $TMP"; else rm -rf "$TMP"; fi
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

forget_pid() { local p=$1 i; for i in "${!PIDS[@]}"; do [ "${PIDS[$i]}" = "$p" ] && unset 'PIDS[i]'; done; true; }

port_open() { (exec 3<>"/dev/tcp/$HOST/$1") 2>/dev/null; }
wait_port() { # port seconds
  local i
  for i in $(seq $(($2 * 10))); do port_open "$1" && return 0; sleep 0.1; done
  return 1
}
port_free_or_fail() {
  local i
  for i in $(seq 30); do port_open "$1" || return 0; sleep 1; done
  fail "port $1 is in use by another process"
}

# ---------------------------------------------------------------- core split
expand_cpus() { # "0-3,8" -> "0 1 2 3 8"
  local part out=()
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then out+=($(seq "${part%-*}" "${part#*-}")); else out+=("$part"); fi
  done
  echo "${out[@]}"
}
join_by_comma() { local IFS=,; echo "$*"; }
ALLOWED=$(taskset -cp $$ | sed 's/.*: *//')
read -ra CPU_LIST <<<"$(expand_cpus "$ALLOWED")"
NCPU=${#CPU_LIST[@]}
if [ -z "${SERVER_CPUS:-}" ]; then
  half=$((NCPU / 2)); [ "$half" -ge 1 ] || half=1
  SERVER_CPUS=$(join_by_comma "${CPU_LIST[@]:0:half}")
  if [ "$NCPU" -gt "$half" ]; then LOAD_CPUS=$(join_by_comma "${CPU_LIST[@]:half}"); else LOAD_CPUS=$SERVER_CPUS; fi
fi
LOAD_CPUS=${LOAD_CPUS:-$SERVER_CPUS}
read -ra SRV_ARR <<<"$(expand_cpus "$SERVER_CPUS")"
read -ra LOAD_ARR <<<"$(expand_cpus "$LOAD_CPUS")"
NSRV=${#SRV_ARR[@]}
NLOAD=${#LOAD_ARR[@]}
CG_CPU=${SRV_ARR[0]}
LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
log "cores: servers $SERVER_CPUS ($NSRV), load $LOAD_CPUS ($NLOAD) of $NCPU allowed"

# The idle scenario needs ~IDLE_CONNS descriptors in the client and in the server.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt $((IDLE_CONNS + 200)) ]; then
  log "RLIMIT_NOFILE $(ulimit -n) < IDLE_CONNS+200: lowering IDLE_CONNS"
  IDLE_CONNS=$(($(ulimit -n) - 200))
fi
NOFILE=$(ulimit -n); [ "$NOFILE" = unlimited ] && NOFILE=1048576

# ---------------------------------------------------------------- nginx config
write_nginx_conf() { # file workers single(0|1)
  local single=$3
  mkdir -p "$TMP/nginx"
  cat >"$1" <<EOF
worker_processes $2;
worker_rlimit_nofile $NOFILE;
pid $TMP/nginx/nginx$single.pid;
error_log $TMP/nginx/error.log warn;
daemon off;
master_process $([ "$single" = 1 ] && echo off || echo on);
user root;
events {
    worker_connections $((IDLE_CONNS + 1024));
}
http {
    access_log off;
    server_tokens off;
    # keep-alive with no idle timeout worth the name and no request cap
    keepalive_timeout 3600s;
    keepalive_requests 1000000000;
    client_body_temp_path $TMP/nginx/body;
    proxy_temp_path $TMP/nginx/proxy;
    fastcgi_temp_path $TMP/nginx/fastcgi;
    uwsgi_temp_path $TMP/nginx/uwsgi;
    scgi_temp_path $TMP/nginx/scgi;
    # hello-server says "text/plain; charset=utf-8": say the same
    charset utf-8;
    server {
        listen $HOST:$NG_PORT backlog=4096;
        location = /hello {
            default_type text/plain;
            return 200 "hello from GO!!!\n";
        }
        location / { return 404; }
    }
}
EOF
}
write_nginx_conf "$TMP/nginx.conf" "$NSRV" 0
write_nginx_conf "$TMP/nginx-single.conf" 1 1

HS_PID=
NG_PID=
start_hs() {
  port_free_or_fail $HS_PORT
  taskset -c "$SERVER_CPUS" "$BIN" >>"$TMP/hello-server.log" 2>&1 &
  HS_PID=$!; PIDS+=("$HS_PID")
  wait_port $HS_PORT 10 || fail "hello-server did not listen on $HS_PORT"
  HS_THREADS=$(awk '/^Threads:/{print $2}' "/proc/$HS_PID/status")
}
start_ng() {
  port_free_or_fail "$NG_PORT"
  taskset -c "$SERVER_CPUS" "$NGINX" -p "$TMP/nginx" -c "$TMP/nginx.conf" >>"$TMP/nginx.log" 2>&1 &
  NG_PID=$!; PIDS+=("$NG_PID")
  wait_port "$NG_PORT" 10 || fail "nginx did not listen on $NG_PORT (see $TMP/nginx/error.log)"
  sleep 0.2
  NG_WORKERS=$(pgrep -P "$NG_PID" | wc -l)
}
stop_pid() { # pid [signal]
  local pid=$1 kids
  [ -n "$pid" ] || return 0
  kids=$(pgrep -P "$pid" || true)
  kill "-${2:-TERM}" "$pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" $kids 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  forget_pid "$pid"
}
stop_servers() { stop_pid "$HS_PID"; HS_PID=; stop_pid "$NG_PID"; NG_PID=; }

# Same bytes on the wire for the body, both servers up.
sanity_check() {
  "$TMP/client" stream $HOST $HS_PORT 1 0 1 >/dev/null || fail "hello-server does not answer /hello correctly"
  "$TMP/client" stream $HOST "$NG_PORT" 1 0 1 >/dev/null || fail "nginx does not answer /hello correctly"
}

RESULTS=$TMP/results.tsv
: >"$RESULTS"
record() { printf '%s\n' "$(join_tab "$@")" >>"$RESULTS"; }
join_tab() { local IFS=$'\t'; echo "$*"; }

port_of() { [ "$1" = hello-server ] && echo $HS_PORT || echo "$NG_PORT"; }

# ---------------------------------------------------------------- wrk scenarios
wrk_run() { # scenario server run conns extra-args...
  local sc=$1 srv=$2 run=$3 conns=$4; shift 4
  local threads=$NLOAD; [ "$threads" -le "$conns" ] || threads=$conns
  local out="$TMP/wrk-$sc-$srv-$run.txt"
  timeout $((DURATION + 30)) taskset -c "$LOAD_CPUS" \
    wrk -t "$threads" -c "$conns" -d "${DURATION}s" --latency "$@" "http://$HOST:$(port_of "$srv")/hello" >"$out" 2>&1 ||
    fail "wrk failed: $(tail -3 "$out")"
  python3 - "$out" "$sc" "$srv" "$run" >>"$RESULTS" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
m = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\b", text, re.M)
p99 = float(m.group(1)) * {"us": 1e-3, "ms": 1.0, "s": 1e3}[m.group(2)] if m else float("nan")
err = 0
m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
if m: err += sum(int(x) for x in m.groups())
m = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
if m: err += int(m.group(1))
sc, srv, run = sys.argv[2:5]
print(f"{sc}\trps\t{srv}\t{run}\t{rps:.0f}")
print(f"{sc}\tp99_ms\t{srv}\t{run}\t{p99:.3f}")
print(f"{sc}\terrors\t{srv}\t{run}\t{err}")
PY
  log "($sc) $srv run $run: $(grep -E 'Requests/sec' "$out" | awk '{print $2}') req/s, p99 $(awk '$1=="99%"{print $2}' "$out")"
}

scenario_args() { # sets ARGS
  case $1 in
    a) ARGS=(64) ;;
    b) ARGS=(256 -s "$HERE/pipeline.lua") ;;
    # a fresh connection per request: both servers close after answering
    c) ARGS=(32 -H "Connection: close") ;;
  esac
}

if [[ $SCENARIOS == *[abc]* ]]; then
  start_hs; start_ng; sanity_check
  log "warm-up"
  for srv in hello-server nginx; do
    timeout 30 taskset -c "$LOAD_CPUS" wrk -t "$NLOAD" -c 64 -d 1s "http://$HOST:$(port_of $srv)/hello" >/dev/null
  done
  for sc in a b c; do
    [[ $SCENARIOS == *$sc* ]] || continue
    scenario_args $sc
    for run in $(seq "$RUNS"); do
      for srv in hello-server nginx; do
        wrk_run $sc $srv "$run" "${ARGS[@]}"
      done
    done
  done
  stop_servers
fi

# ---------------------------------------------------------------- (d) idle connections
rss_kb() { # pid: VmRSS of it and its children, in kB
  local total=0 p v
  for p in "$1" $(pgrep -P "$1" || true); do
    v=$(awk '/^VmRSS:/{print $2}' "/proc/$p/status" 2>/dev/null || echo 0)
    total=$((total + ${v:-0}))
  done
  echo $total
}

idle_run() { # server run
  local srv=$1 run=$2 pid port
  if [ "$srv" = hello-server ]; then start_hs; pid=$HS_PID; else start_ng; pid=$NG_PID; fi
  port=$(port_of "$srv")
  sleep 0.5
  local before after fifo=$TMP/idle-in out=$TMP/idle-$srv-$run.txt
  before=$(rss_kb "$pid")
  rm -f "$fifo"; mkfifo "$fifo"
  timeout 180 taskset -c "$LOAD_CPUS" "$TMP/client" idle $HOST "$port" "$IDLE_CONNS" 50 <"$fifo" >"$out" 2>&1 &
  local cpid=$!; PIDS+=("$cpid")
  exec 4>"$fifo"
  for _ in $(seq 1200); do grep -q '^ready' "$out" && break; kill -0 $cpid 2>/dev/null || break; sleep 0.1; done
  grep -q '^ready' "$out" || fail "idle client: $(cat "$out")"
  sleep 1 # let the server settle (buffers of idle connections released)
  after=$(rss_kb "$pid")
  echo go >&4
  exec 4>&-
  wait $cpid || fail "idle client: $(cat "$out")"
  forget_pid $cpid
  grep -q '^held_ok' "$out" || fail "idle client: held connection no longer answers"
  local fresh
  fresh=$(awk '/^fresh_ms/{print $2, $3, $4}' "$out")
  read -r f50 f99 fmax <<<"$fresh"
  local per=$(python3 -c "print(f'{($after - $before) * 1024 / $IDLE_CONNS:.0f}')")
  record d rss_per_conn_B "$srv" "$run" "$per"
  record d fresh_p50_ms "$srv" "$run" "$f50"
  record d fresh_max_ms "$srv" "$run" "$fmax"
  record d rss_before_kB "$srv" "$run" "$before"
  record d rss_after_kB "$srv" "$run" "$after"
  log "(d) $srv run $run: RSS $before -> $after kB = $per B/conn; fresh request p50 ${f50} ms, max ${fmax} ms"
  stop_servers
}

if [[ $SCENARIOS == *d* ]]; then
  for run in $(seq "$RUNS"); do
    for srv in hello-server nginx; do idle_run "$srv" "$run"; done
  done
fi

# ---------------------------------------------------------------- (e) callgrind
cg_total() { awk '/^(summary|totals):/{print $2; exit}' "$1"; }
cg_run() { # server tag ka pl -> sets CG_RESULT to the total Ir
  local srv=$1 tag=$2 ka=$3 pl=$4 out=$TMP/cg-$1-$2.out pid port sig
  if [ "$srv" = hello-server ]; then
    port=$HS_PORT; port_free_or_fail $port; sig=TERM
    taskset -c "$CG_CPU" timeout 600 valgrind --tool=callgrind --callgrind-out-file="$out" "$BIN" >"$TMP/cg-$srv-$tag.log" 2>&1 &
  else
    port=$NG_PORT; port_free_or_fail "$port"; sig=QUIT
    taskset -c "$CG_CPU" timeout 600 valgrind --tool=callgrind --callgrind-out-file="$out" \
      "$NGINX" -p "$TMP/nginx" -c "$TMP/nginx-single.conf" >"$TMP/cg-$srv-$tag.log" 2>&1 &
  fi
  pid=$!; PIDS+=("$pid")
  wait_port "$port" 60 || fail "$srv under valgrind did not listen"
  timeout 300 taskset -c "$LOAD_CPUS" "$TMP/client" stream $HOST "$port" "$ka" "$pl" 16 >/dev/null ||
    fail "stream client against $srv failed"
  # timeout's child is valgrind: signal it, not timeout
  local vg; vg=$(pgrep -P "$pid" | head -1)
  kill "-$sig" "${vg:-$pid}" 2>/dev/null || true
  for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  stop_pid "$pid"
  [ -s "$out" ] || fail "no callgrind output for $srv"
  CG_RESULT=$(cg_total "$out")
}

if [[ $SCENARIOS == *e* ]]; then
  N=$CG_N
  for srv in hello-server nginx; do
    cg_run "$srv" base "$N" "$N"; base=$CG_RESULT
    cg_run "$srv" ka2 $((2 * N)) "$N"; ka2=$CG_RESULT
    cg_run "$srv" pl2 "$N" $((2 * N)); pl2=$CG_RESULT
    ka=$(((ka2 - base) / N)); pl=$(((pl2 - base) / N))
    record e ir_keepalive "$srv" 1 "$ka"
    record e ir_pipelined "$srv" 1 "$pl"
    log "(e) $srv: $ka Ir/request keep-alive, $pl Ir/request pipelined (base run $base Ir)"
  done
  # Per-request profile: per-function differences between the runs.
  {
    echo "# Per-request callgrind profile (user space)"
    echo
    echo "Per function: (Ir of the run with $CG_N more requests − Ir of the base run) / $CG_N,"
    echo "so start-up and shut-down cancel out. Exclusive cost (self), not inclusive."
    echo
    for srv in hello-server nginx; do
      top=12; [ $srv = hello-server ] && top=30
      python3 "$HERE/cgdiff.py" "$TMP/cg-$srv-base.out" "$TMP/cg-$srv-ka2.out" "$CG_N" "$srv, keep-alive (one in flight)" $top
      python3 "$HERE/cgdiff.py" "$TMP/cg-$srv-base.out" "$TMP/cg-$srv-pl2.out" "$CG_N" "$srv, pipelined 16" $top
    done
  } >"$TMP/callgrind-profile.md" 2>"$TMP/cgdiff.err" || log "per-function profile failed: $(tail -2 "$TMP/cgdiff.err")"
fi

# ---------------------------------------------------------------- table
LOAD_END=$(cut -d' ' -f1-3 /proc/loadavg)
HS_REV="$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null)$(git -C "$ROOT" diff --quiet HEAD -- server main.cpp CMakeLists.txt 2>/dev/null || echo ' + uncommitted changes')"
meta="- date: $(date -u '+%Y-%m-%d %H:%M UTC'); machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')
- core split: servers on cores $SERVER_CPUS ($NSRV cores; hello-server had ${HS_THREADS:-?} threads, nginx ${NG_WORKERS:-?} workers), load generator on cores $LOAD_CPUS ($NLOAD cores)
- runs: ${DURATION} s per wrk run, $RUNS runs per scenario and server, interleaved; (d) $IDLE_CONNS idle connections; (e) callgrind steps of $CG_N requests, server on core $CG_CPU
- versions: hello-server $HS_REV; $("$NGINX" -v 2>&1 | sed 's/.*: //'); $({ wrk -v 2>&1 || true; } | head -1 | awk '{print $1, $2}')
- load average (1/5/15 min): $LOAD_START at the start, $LOAD_END at the end (other work on the machine shows here)"
python3 "$HERE/report.py" "$RESULTS" "$meta" >"$TMP/table.md"
cat "$TMP/table.md"
# The req/s rows as a chart (SVG); the raw runs go beside the table so the
# chart can be drawn again from them.
CHART_OK=1
python3 "$HERE/chart.py" "$RESULTS" "; run of $(date -u '+%Y-%m-%d %H:%M UTC')" >"$TMP/chart.svg" || CHART_OK=0
if [ -n "$OUT" ]; then
  mkdir -p "$(dirname "$OUT")"
  cp "$TMP/table.md" "$OUT"
  if [ "$CHART_OK" = 1 ] && [[ $OUT == *.md ]]; then
    cp "$TMP/chart.svg" "${OUT%.md}.svg"
    cp "$RESULTS" "${OUT%.md}.tsv"
    log "chart written to ${OUT%.md}.svg"
  fi
  if [ -s "$TMP/callgrind-profile.md" ]; then cp "$TMP/callgrind-profile.md" "$(dirname "$OUT")/callgrind-profile.md"; fi
  # The README shows the latest table of a default run.
  if [ "$OUT" = "$HERE/results/latest.md" ]; then
    python3 - "$HERE/README.md" "$TMP/table.md" <<'PY'
import re, sys
readme, table = sys.argv[1], open(sys.argv[2]).read().strip()
table = table.replace("# hello-server vs nginx\n", "", 1).strip()
text = open(readme).read()
text = re.sub(r"<!-- latest -->.*?<!-- /latest -->", lambda m: "<!-- latest -->\n" + table + "\n<!-- /latest -->", text, flags=re.S)
open(readme, "w").write(text)
PY
  fi
  log "table written to $OUT"
fi
