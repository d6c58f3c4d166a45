# The measurements of bench/run.sh (sourced). Each writes result lines with
# `record SPLIT SCENARIO METRIC SERVER RUN VALUE`.

# wrk_run SPLIT SCENARIO SERVER RUN CONNS [wrk args...]
wrk_run() {
  local split=$1 sc=$2 srv=$3 run=$4 conns=$5
  shift 5
  local threads=$NLOAD
  [ "$threads" -le "$conns" ] || threads=$conns
  local out="$TMP/wrk-$split-$sc-$srv-$run.txt"
  timeout $((DURATION + 30)) taskset -c "$LOAD_CPUS" \
    wrk -t "$threads" -c "$conns" -d "${DURATION}s" --latency "$@" "http://$HOST:$(port_of "$srv")/hello" >"$out" 2>&1 ||
    fail "wrk failed: $(tail -3 "$out")"
  # req/s, p99 in ms, and socket errors + non-2xx responses, from wrk's report
  awk -v pre="$split	$sc" -v post="$srv	$run" '
    /^Requests\/sec:/ { rps = $2 }
    $1 == "99%" { v = $2; u = v; sub(/[0-9.]+/, "", u); v += 0
                  p99 = u == "us" ? v / 1000 : u == "s" ? v * 1000 : v }
    /Socket errors:/ { gsub(",", ""); err += $4 + $6 + $8 + $10 }
    /Non-2xx or 3xx responses:/ { err += $5 }
    END {
      if (rps == "") exit 1
      printf "%s\trps\t%s\t%.0f\n", pre, post, rps
      # wrk 4.1 sometimes prints a 99% of 0 (seen with pipelining): no sample
      printf "%s\tp99_ms\t%s\t%s\n", pre, post, p99 == "" || p99 == 0 ? "nan" : sprintf("%.3f", p99)
      printf "%s\terrors\t%s\t%d\n", pre, post, err
    }' "$out" >>"$RESULTS" || fail "no req/s in wrk's output: $(tail -3 "$out")"
  log "$split ($sc) $srv run $run: $(awk '/Requests\/sec/{print $2}' "$out") req/s, p99 $(awk '$1=="99%"{print $2}' "$out")"
}

scenario_args() { # sets ARGS: connections, then wrk options
  case $1 in
    a) ARGS=(64) ;;
    b) ARGS=(256 -s "$HERE/pipeline.lua") ;;
    # a fresh connection per request: every server answers and closes
    c) ARGS=(32 -H "Connection: close") ;;
  esac
}

# The servers in the order of one run: forwards on odd runs, backwards on
# even ones, so no server always follows the same one, and the hello-server
# engines, which share a port, restart once per run rather than twice.
turn_order() { # run -> sets ORDER
  local i
  ORDER=()
  if (($1 % 2)); then
    ORDER=("${SERVERS[@]}")
  else
    for ((i = ${#SERVERS[@]} - 1; i >= 0; i--)); do ORDER+=("${SERVERS[i]}"); done
  fi
}

# (a)-(c) on one split: the servers take turns run by run, so a slow patch
# of the machine hits them all alike.
throughput_scenarios() { # split
  local split=$1 sc run srv mode
  for sc in a b c; do
    [[ $SCENARIOS == *$sc* ]] || continue
    scenario_args $sc
    mode=
    [ $sc = c ] && mode=close
    for run in $(seq "$RUNS"); do
      turn_order "$run"
      for srv in "${ORDER[@]}"; do
        ensure_server "$srv" "$SERVER_CPUS" "$([[ $srv == bare-* ]] && echo "$mode")"
        wrk_run "$split" $sc "$srv" "$run" "${ARGS[@]}"
      done
    done
  done
}

# (f) server CPU time per request at a fixed offered rate, far below every
# server's capacity: the time on a CPU of the server's threads before and
# after, over the requests answered; utime and stime give the user share.
rate_scenario() { # split
  local split=$1 run srv pid out u0 s0 u1 s1 n0 n1
  for run in $(seq "$RATE_RUNS"); do
    turn_order "$run"
    for srv in "${ORDER[@]}"; do
      ensure_server "$srv" "$SERVER_CPUS"
      pid=${SRV_PID[$srv]}
      out=$TMP/rate-$split-$srv-$run.txt
      sleep 0.2 # whatever busy-polling the warm-up set off is over
      read -r u0 s0 <<<"$(cpu_ticks "$pid")"
      n0=$(cpu_ns "$pid")
      timeout $((RATE_SECONDS + 30)) taskset -c "$LOAD_CPUS" \
        "$TMP/client" rate $HOST "$(port_of "$srv")" "$RATE_CONNS" "$RATE" "$RATE_SECONDS" >"$out" 2>&1 ||
        fail "fixed-rate client against $srv: $(cat "$out")"
      n1=$(cpu_ns "$pid")
      read -r u1 s1 <<<"$(cpu_ticks "$pid")"
      read -r _ _ answered late secs <"$out"
      awk -v pre="$split	f" -v post="$srv	$run" -v user=$((u1 - u0)) -v sys=$((s1 - s0)) -v ns=$((n1 - n0)) \
        -v n="$answered" -v late="$late" -v secs="$secs" 'BEGIN {
          cpu = ns / 1e9
          printf "%s\tcpu_us_per_req\t%s\t%.2f\n", pre, post, cpu / n * 1e6
          printf "%s\tcpu_pct\t%s\t%.1f\n", pre, post, cpu / secs * 100
          share = user + sys ? user / (user + sys) * 100 : 0
          printf "%s\tuser_share_pct\t%s\t%.1f\n", pre, post, share
          printf "%s\tlate_pct\t%s\t%.2f\n", pre, post, late / n * 100
        }' >>"$RESULTS"
      log "$split (f) $srv run $run: $(((n1 - n0) / 1000000)) ms on a CPU ($((u1 - u0)) user + $((s1 - s0)) system ticks) for $answered requests in ${secs}s ($late late)"
    done
  done
}

# (d) RSS per idle keep-alive connection, each run on a fresh server.
idle_run() { # split server run
  local split=$1 srv=$2 run=$3 pid port
  stop_all_servers
  start_server "$srv" "$SERVER_CPUS"
  pid=${SRV_PID[$srv]}
  port=$(port_of "$srv")
  sleep 0.5
  local before after fifo=$TMP/idle-in out=$TMP/idle-$srv-$run.txt cpid n=$IDLE_CONNS
  # lighttpd keeps half its descriptors for files and backends, so under the
  # hard descriptor limit it holds fewer connections; the figure is per
  # connection all the same, and the report gives the count.
  if [ "$srv" = lighttpd ] && [ "$n" -gt $((NOFILE / 2 - 200)) ]; then
    n=$((NOFILE / 2 - 200))
    meta "note.d.$srv" "held $n idle connections, not $IDLE_CONNS: it keeps half of its descriptors (limit $NOFILE) for files"
  fi
  before=$(rss_kb "$pid")
  rm -f "$fifo"
  mkfifo "$fifo"
  timeout 180 taskset -c "$LOAD_CPUS" "$TMP/client" idle $HOST "$port" "$n" 50 <"$fifo" >"$out" 2>&1 &
  cpid=$!
  PIDS+=("$cpid")
  exec 4>"$fifo"
  for _ in $(seq 1200); do grep -q '^ready' "$out" && break; kill -0 $cpid 2>/dev/null || break; sleep 0.1; done
  grep -q '^ready' "$out" || fail "idle client against $srv: $(cat "$out")"
  sleep 1 # let the server settle (buffers of idle connections released)
  after=$(rss_kb "$pid")
  echo go >&4
  exec 4>&-
  wait $cpid || fail "idle client against $srv: $(cat "$out")"
  forget_pid $cpid
  grep -q '^held_ok' "$out" || fail "idle client: a held connection to $srv no longer answers"
  local f50 fmax per
  read -r f50 _ fmax <<<"$(awk '/^fresh_ms/{print $2, $3, $4}' "$out")"
  per=$(((after - before) * 1024 / n))
  record "$split" d held "$srv" "$run" "$n"
  record "$split" d rss_per_conn_B "$srv" "$run" "$per"
  record "$split" d fresh_p50_ms "$srv" "$run" "$f50"
  record "$split" d fresh_max_ms "$srv" "$run" "$fmax"
  log "$split (d) $srv run $run: RSS $before -> $after kB = $per B/conn; fresh request p50 ${f50} ms, max ${fmax} ms"
  stop_server "$srv"
}

# (e) callgrind: user-space instructions per request, one core.
cg_total() { awk '/^(summary|totals):/{print $2; exit}' "$1"; }
cg_run() { # server tag ka pl -> sets CG_RESULT to the total Ir
  local srv=$1 tag=$2 ka=$3 pl=$4 out=$TMP/cg-$1-$2.out pid port sig=TERM
  port=$(port_of "$srv")
  port_free_or_fail "$port"
  case $srv in
    hs-*)
      HELLO_IO_ENGINE=${srv#hs-} taskset -c "$CG_CPU" timeout 600 valgrind --tool=callgrind --callgrind-out-file="$out" \
        "$BIN" >"$TMP/cg-$srv-$tag.log" 2>&1 & ;;
    nginx)
      sig=QUIT
      taskset -c "$CG_CPU" timeout 600 valgrind --tool=callgrind --callgrind-out-file="$out" \
        "$NGINX" -p "$TMP/nginx" -c "$TMP/nginx-single.conf" >"$TMP/cg-$srv-$tag.log" 2>&1 & ;;
  esac
  pid=$!
  PIDS+=("$pid")
  wait_port "$port" 60 || fail "$srv under valgrind did not listen"
  local vg
  vg=$(pgrep -P "$pid" | head -1) # timeout's child is valgrind: signal it, not timeout
  if [[ $srv == hs-io_uring ]] && ! has_io_uring "${vg:-$pid}"; then
    meta "note.e.$srv" "under valgrind the server held no io_uring instance: (e) counted its fallback engine"
  fi
  timeout 300 taskset -c "$LOAD_CPUS" "$TMP/client" stream $HOST "$port" "$ka" "$pl" 16 >/dev/null ||
    fail "stream client against $srv failed"
  kill "-$sig" "${vg:-$pid}" 2>/dev/null || true
  for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  stop_pid "$pid"
  [ -s "$out" ] || fail "no callgrind output for $srv"
  CG_RESULT=$(cg_total "$out")
}

callgrind_scenario() { # split
  local split=$1 srv base ka2 pl2 ka pl top N=$CG_N
  write_nginx_conf "$TMP/nginx-single.conf" 1 1
  for srv in "${HS_IDS[@]}" nginx; do
    [[ $srv != nginx ]] || [[ " $PEERS " == *" nginx "* ]] || continue
    cg_run "$srv" base "$N" "$N"; base=$CG_RESULT
    cg_run "$srv" ka2 $((2 * N)) "$N"; ka2=$CG_RESULT
    cg_run "$srv" pl2 "$N" $((2 * N)); pl2=$CG_RESULT
    ka=$(((ka2 - base) / N))
    pl=$(((pl2 - base) / N))
    record "$split" e ir_keepalive "$srv" 1 "$ka"
    record "$split" e ir_pipelined "$srv" 1 "$pl"
    log "(e) $srv: $ka Ir/request keep-alive, $pl Ir/request pipelined (base run $base Ir)"
  done
  # Per-request profile: per-function differences between the runs.
  {
    echo "# Per-request callgrind profile (user space)"
    echo
    echo "Per function: (Ir of the run with $CG_N more requests − Ir of the base run) / $CG_N,"
    echo "so start-up and shut-down cancel out. Exclusive cost (self), not inclusive."
    echo
    for srv in "${HS_IDS[@]}" nginx; do
      [ -s "$TMP/cg-$srv-base.out" ] || continue
      top=12
      [[ $srv == hs-* ]] && top=30
      python3 "$HERE/cgdiff.py" "$TMP/cg-$srv-base.out" "$TMP/cg-$srv-ka2.out" "$CG_N" "$srv, keep-alive (one in flight)" $top
      python3 "$HERE/cgdiff.py" "$TMP/cg-$srv-base.out" "$TMP/cg-$srv-pl2.out" "$CG_N" "$srv, pipelined 16" $top
    done
  } >"$TMP/callgrind-profile.md" 2>"$TMP/cgdiff.err" || log "per-function profile failed: $(tail -2 "$TMP/cgdiff.err")"
}

# (q) the deployment's case: a container given a CPU quota still sees every
# CPU of the host in its affinity mask. Each server runs in a cgroup of its
# own with a quota of QUOTA_CPUS CPUs and every CPU but the load's in its mask,
# and, against that, pinned to QUOTA_CPUS CPUs with no quota; one wrk load
# (-t QUOTA_LOAD -c 256, keep-alive) on QUOTA_LOAD other cores. nginx runs
# `worker_processes auto` in both. The servers and both ways take turns run
# by run.
quota_scenario() {
  local n=${#CPU_LIST[@]} need=$((QUOTA_CPUS + QUOTA_LOAD + 1)) run srv way p0 p1 t0 t1 key
  if [ "$n" -lt "$need" ]; then
    meta skipped.quota "needs more CPUs than the quota and the load generators take ($QUOTA_CPUS + $QUOTA_LOAD + 1 = $need), so that the quota is not the whole mask; this run had $n"
    log "quota scenario skipped: only $n CPUs"
    return 0
  fi
  if ! make_cpu_quota_cgroup $((QUOTA_CPUS * 100000)) 100000; then
    meta skipped.quota "no cgroup with a CPU quota could be made ($QCG_WHY)"
    log "quota scenario skipped: $QCG_WHY"
    return 0
  fi
  local wide pinned
  wide=$(join_by_comma "${CPU_LIST[@]:0:n-QUOTA_LOAD}")
  pinned=$(join_by_comma "${CPU_LIST[@]:0:QUOTA_CPUS}")
  LOAD_CPUS=$(join_by_comma "${CPU_LIST[@]:n-QUOTA_LOAD}")
  NLOAD=$QUOTA_LOAD
  SPLIT_NAME=quota
  meta quota.cgroup "$QCG_DESC"
  meta quota.n "$QUOTA_CPUS"
  meta quota.load "$QUOTA_LOAD"
  meta quota.cpus "$wide|$pinned|$LOAD_CPUS"
  log "(q) quota of $QUOTA_CPUS CPUs over cores $wide, against pinned to $pinned; load on $LOAD_CPUS ($QCG_DESC)"
  in_cgroup_helper
  local servers=("${HS_IDS[@]}") pairs=() order i
  [[ " $PEERS " != *" nginx "* ]] || servers+=(nginx)
  for srv in "${servers[@]}"; do pairs+=("$srv quota" "$srv pinned"); done
  local dur=$DURATION
  DURATION=$QUOTA_DURATION
  NGINX_WORKERS=auto
  stop_all_servers
  for run in $(seq "$QUOTA_RUNS"); do
    order=()
    if ((run % 2)); then order=("${pairs[@]}"); else for ((i = ${#pairs[@]} - 1; i >= 0; i--)); do order+=("${pairs[i]}"); done; fi
    for key in "${order[@]}"; do
      read -r srv way <<<"$key"
      if [ "$way" = quota ]; then
        SRV_WRAP=("$TMP/in-cgroup" "$QCG")
        ensure_server "$srv" "$wide" quota
      else
        SRV_WRAP=()
        ensure_server "$srv" "$pinned" pinned
      fi
      meta "workers.quota.$srv.$way" "$(describe_server "$srv")"
      read -r p0 t0 <<<"$(cgroup_throttle "$QCG")"
      wrk_run quota "q-$way" "$srv" "$run" 256
      read -r p1 t1 <<<"$(cgroup_throttle "$QCG")"
      if [ "$way" = quota ] && [ $((p1 - p0)) -gt 0 ]; then
        record quota "q-$way" throttled_pct "$srv" "$run" "$(((t1 - t0) * 100 / (p1 - p0)))"
      fi
      # Restarted at the next turn anyway (the other way, same port).
      stop_server "$srv"
    done
  done
  SRV_WRAP=()
  NGINX_WORKERS=
  DURATION=$dur
  remove_cgroups
}

# The head memory the server's start-up rule gives under a memory limit, in
# bytes: half of what the limit leaves beside the server's resident memory
# at start (head_memory_for in server/process/server.cpp, kHeadShareDivisor). The
# server says it nowhere (no start-up line, by design), so the bench applies
# the same rule to the same figures; empty without a limit or for a peer.
server_budget() { # limit_MiB rss_before_kB
  [ "$1" != none ] || return 0
  awk -v l="$1" -v r="$2" 'BEGIN { b = (l * 1048576 - r * 1024) / 2; if (b < 0) b = 0; printf "%d", b }'
}

# (m) memory held for peers, each run on a fresh server (with no memory
# limit, and in a cgroup of its own with each limit of MEM_LIMITS): MEM_CONNS
# connections that each hold a head of MEM_HEAD_BYTES in progress (its last
# header line never ends), and MEM_CONNS peers that pipeline requests (up to
# MEM_PIPE_BYTES each) and never read their replies. Figures: the RSS with
# them held, the peak (VmHWM), the RSS one second after they left, and the
# time of fresh /hello requests meanwhile.
bytes_text() { awk -v b="$1" 'BEGIN { if (b % 1048576 == 0) printf "%d MiB", b / 1048576; else printf "%d bytes", b }'; }
kb_mib() { [ "$1" = nan ] && echo nan || awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
memory_run() { # split server kind(head|pipe) run limit(MiB, or none)
  local split=$1 srv=$2 kind=$3 run=$4 lim=$5 pid port bytes sc=m-$3-$5 mcg=
  stop_all_servers
  if [ "$lim" != none ]; then
    if ! make_memory_cgroup $((lim * 1048576)); then
      meta "skipped.m-$lim" "no cgroup with a memory limit could be made ($MCG_WHY)"
      log "(m) under $lim MiB skipped: $MCG_WHY"
      return 0
    fi
    mcg=$MCG
    meta "mem.limit.$lim" "$MCG_DESC"
    SRV_WRAP=("$TMP/in-cgroup" "$mcg")
  fi
  start_server "$srv" "$SERVER_CPUS"
  SRV_WRAP=()
  pid=${SRV_PID[$srv]}
  port=$(port_of "$srv")
  bytes=$MEM_HEAD_BYTES
  [ "$kind" = head ] || bytes=$MEM_PIPE_BYTES
  sleep 0.5
  local before held after peak fifo=$TMP/mem-in out=$TMP/mem-$srv-$kind-$run.txt cpid budget
  before=$(rss_kb "$pid")
  rm -f "$fifo"
  mkfifo "$fifo"
  timeout $((MEM_SECONDS + 60)) taskset -c "$LOAD_CPUS" \
    "$TMP/client" hold $HOST "$port" "$MEM_CONNS" "$kind" "$bytes" "$MEM_SECONDS" 20 <"$fifo" >"$out" 2>&1 &
  cpid=$!
  PIDS+=("$cpid")
  exec 4>"$fifo"
  for _ in $(seq $(((MEM_SECONDS + 30) * 10))); do grep -q '^ready' "$out" && break; kill -0 $cpid 2>/dev/null || break; sleep 0.1; done
  if ! grep -q '^ready' "$out"; then
    exec 4>&-
    stop_pid "$cpid"
    fail "memory client ($kind) against $srv: $(cat "$out")"
  fi
  sleep 1 # what the server was given, it has read
  held=nan
  if kill -0 "$pid" 2>/dev/null; then held=$(rss_kb "$pid"); fi
  echo go >&4
  exec 4>&-
  wait $cpid || log "memory client ($kind) against $srv: $(tail -2 "$out")"
  forget_pid $cpid
  sleep 1 # the connections have gone; what the server gives back, it has
  local alive=1
  if kill -0 "$pid" 2>/dev/null; then
    after=$(rss_kb "$pid")
    peak=$(hwm_kb "$pid")
  else
    alive=0 after=nan peak=nan
    local st=0
    wait "$pid" 2>/dev/null || st=$?
    forget_pid "$pid"
    unset 'SRV_PID[$srv]' 'SRV_MODE[$srv]'
    meta "note.m.$kind.$lim.$run.$srv" "the server ended during the $kind run $run ($([ "$lim" = none ] && echo "no memory limit" || echo "$lim MiB limit")), exit status $st$([ "$st" = 137 ] && echo " (SIGKILL)")"
  fi
  budget=
  case $srv in hs-*) budget=$(server_budget "$lim" "$before") ;; esac
  local sent all stalled f50 fmax ended
  read -r _ sent all stalled <<<"$(grep -m1 '^ready' "$out")"
  read -r f50 _ fmax <<<"$(awk '/^fresh_ms/{print $2, $3, $4}' "$out")"
  grep -q '^fresh_failed' "$out" && f50=inf fmax=inf
  ended=$(awk '/^server_ended/{print $2}' "$out")
  record "$split" "$sc" rss_before_MiB "$srv" "$run" "$(kb_mib "$before")"
  record "$split" "$sc" rss_held_MiB "$srv" "$run" "$(kb_mib "$held")"
  record "$split" "$sc" rss_peak_MiB "$srv" "$run" "$(kb_mib "$peak")"
  record "$split" "$sc" rss_after_MiB "$srv" "$run" "$(kb_mib "$after")"
  record "$split" "$sc" sent_MiB "$srv" "$run" "$sent"
  record "$split" "$sc" stalled "$srv" "$run" "$stalled"
  record "$split" "$sc" fresh_p50_ms "$srv" "$run" "${f50:-nan}"
  record "$split" "$sc" fresh_max_ms "$srv" "$run" "${fmax:-nan}"
  record "$split" "$sc" server_ended "$srv" "$run" "${ended:-nan}"
  [ -z "$budget" ] || record "$split" "$sc" budget_MiB "$srv" "$run" "$(awk -v b="$budget" 'BEGIN {printf "%.1f", b / 1048576}')"
  record "$split" "$sc" alive "$srv" "$run" "$alive"
  if [ -n "$mcg" ]; then
    local cpeak
    cpeak=$(cgroup_mem_peak "$mcg")
    [ "$cpeak" = nan ] || record "$split" "$sc" cgroup_peak_MiB "$srv" "$run" "$(awk -v b="$cpeak" 'BEGIN {printf "%.1f", b / 1048576}')"
    record "$split" "$sc" oom_kills "$srv" "$run" "$(cgroup_oom_kills "$mcg")"
  fi
  log "$split ($sc) $srv run $run: sent $sent MiB ($stalled of $MEM_CONNS held back); RSS $before -> $held kB held, peak $peak, $after after; fresh /hello p50 ${f50:-?} max ${fmax:-?} ms${budget:+; budget $budget B}"
  stop_server "$srv"
  [ -z "$mcg" ] || remove_cgroup "$mcg"
}

memory_scenario() { # split
  local run srv kind lim
  in_cgroup_helper
  meta mem.conns "$MEM_CONNS"
  meta mem.limits "$MEM_LIMITS"
  meta mem.settings "$MEM_CONNS connections; heads of $(bytes_text "$MEM_HEAD_BYTES") in progress; never-reading peers pipelining up to $(bytes_text "$MEM_PIPE_BYTES") each; $MEM_RUNS run(s) per engine"
  for run in $(seq "$MEM_RUNS"); do
    for kind in head pipe; do
      for lim in $MEM_LIMITS; do
        for srv in "${HS_IDS[@]}"; do memory_run "$1" "$srv" "$kind" "$run" "$lim"; done
      done
    done
  done
}

# (n) floods of legal connections (tests/load/flood.py, run by
# bench/flood_run.py), each on a fresh server in a fresh memory cgroup of its
# own: hello-server on each engine and nginx with each worker_connections of
# FLOOD_NGINX_CONNS. The server gets FLOOD_CPUS cores and a descriptor limit
# of FLOOD_NOFILE, as the load suite gives it.
flood_spec() { # name -> sets FL_KIND FL_COUNT FL_MIB; returns 1 for an unknown name
  case $1 in
    head) FL_KIND=head FL_COUNT=15000 FL_MIB=64 ;;
    post) FL_KIND=post FL_COUNT=15000 FL_MIB=64 ;;
    mix) FL_KIND=mix FL_COUNT=18000 FL_MIB=64 ;;
    pipe) FL_KIND=pipe FL_COUNT=18000 FL_MIB=64 ;;
    idle24) FL_KIND=idle FL_COUNT=18000 FL_MIB=24 ;;
    # up to the descriptor limit, less room for the listener and the rest
    idlefd) FL_KIND=idle FL_COUNT=$((FLOOD_NOFILE - 200)) FL_MIB=64 ;;
    *) return 1 ;;
  esac
}

flood_run() { # column (hs-ENGINE or nginx-CONNS) flood run
  local col=$1 name=$2 run=$3 srv=$1 reply=exact pid port out=$TMP/flood-$2-$1-$3.txt srvlog lines0=0 lines1
  flood_spec "$name"
  stop_all_servers
  if ! make_memory_cgroup $((FL_MIB * 1048576)) tcp; then
    meta "skipped.n" "no cgroup with a memory limit could be made ($MCG_WHY)"
    log "(n) skipped: $MCG_WHY"
    FLOOD_SKIP=1
    return 0
  fi
  meta flood.cgroup "$MCG_DESC"
  if [[ $col == nginx-* ]]; then
    srv=nginx reply=peer
    NGINX_CONNS=${col#nginx-} NGINX_NOFILE=$FLOOD_NOFILE
    srvlog=$TMP/nginx/error.log
  else
    srvlog=$TMP/$col.log
  fi
  # The pattern of the line each server writes when it stops taking connections.
  local pattern='Accept held back'
  [ "$srv" != nginx ] || pattern='worker_connections are not enough'
  [ ! -e "$srvlog" ] || lines0=$(grep -c "$pattern" "$srvlog" || true)
  SRV_WRAP=("$TMP/in-cgroup" "$MCG" prlimit "--nofile=$FLOOD_NOFILE:$FLOOD_NOFILE" --)
  start_server "$srv" "$FLOOD_SRV_CPUS"
  SRV_WRAP=()
  NGINX_CONNS= NGINX_NOFILE=
  pid=${SRV_PID[$srv]}
  port=$(port_of "$srv")
  meta "workers.flood.$col" "$(describe_server "$srv")"
  local tcp=()
  [ "$MCG_TCP" = 0 ] || tcp=(--tcp)
  if ! timeout $((FLOOD_OPEN_SECONDS + FLOOD_HOLD_SECONDS + FLOOD_LEAVE_SECONDS + 60)) taskset -c "$FLOOD_LOAD_CPUS" \
    python3 "$HERE/flood_run.py" --pid "$pid" --port "$port" --cgroup "$MCG" "${tcp[@]}" --reply "$reply" \
    --kind "$FL_KIND" --count "$FL_COUNT" --open "$FLOOD_OPEN_SECONDS" --hold "$FLOOD_HOLD_SECONDS" \
    --leave "$FLOOD_LEAVE_SECONDS" >"$out" 2>"$out.err"; then
    stop_server "$srv"
    remove_cgroup "$MCG"
    fail "flood $name against $col: $(tail -3 "$out.err")"
  fi
  local key value
  while read -r key value; do record flood "n-$name" "$key" "$col" "$run" "$value"; done <"$out"
  lines1=$(grep -c "$pattern" "$srvlog" 2>/dev/null || true)
  record flood "n-$name" log_lines "$col" "$run" $((${lines1:-0} - lines0))
  if ! kill -0 "$pid" 2>/dev/null || [ "$(awk '$1 == "alive" {print $2}' "$out")" = 0 ]; then
    local st=0
    wait "$pid" 2>/dev/null || st=$?
    forget_pid "$pid"
    unset 'SRV_PID[$srv]' 'SRV_MODE[$srv]'
    record flood "n-$name" exit_status "$col" "$run" "$st"
  fi
  log "(n) $name ($FL_KIND x $FL_COUNT, $FL_MIB MiB) $col run $run: $(awk '{printf "%s %s, ", $1, $2}' "$out")$pattern x$((${lines1:-0} - lines0))"
  stop_server "$srv"
  remove_cgroup "$MCG"
}

flood_scenario() {
  local s from= run name col cols=() cores
  # 2 of the servers' cores of a split where the bench has them (the load
  # suite's floods run on 2 CPUs), else those of the first split.
  for s in "${PLAN[@]}"; do
    if [ "$(count_cpus "${SPLIT_SRV[$s]}")" -ge "$FLOOD_CPUS" ]; then from=$s; break; fi
  done
  if [ -n "$from" ]; then
    read -ra cores <<<"$(expand_cpus "${SPLIT_SRV[$from]}")"
    FLOOD_SRV_CPUS=$(join_by_comma "${cores[@]:0:FLOOD_CPUS}")
  else
    from=${PLAN[0]:-}
    [ -n "$from" ] || { meta skipped.n "no split to take cores from"; return 0; }
    FLOOD_SRV_CPUS=${SPLIT_SRV[$from]}
  fi
  FLOOD_LOAD_CPUS=${SPLIT_LOAD[$from]}
  if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt "$FLOOD_NOFILE" ]; then
    log "(n): this shell's descriptor limit $(ulimit -n) < FLOOD_NOFILE; the flood client raises its own as root"
  fi
  for name in $FLOODS; do
    flood_spec "$name" || fail "unknown flood $name (FLOODS takes head post mix pipe idle24 idlefd)"
    meta "flood.spec.$name" "$FL_KIND $FL_COUNT $FL_MIB"
  done
  cols=("${HS_IDS[@]}")
  if [[ " $PEERS " == *" nginx "* ]]; then for s in $FLOOD_NGINX_CONNS; do cols+=("nginx-$s"); done; fi
  meta flood.columns "${cols[*]}"
  meta flood.floods "$FLOODS"
  meta flood.cpus "$FLOOD_SRV_CPUS|$FLOOD_LOAD_CPUS|$from"
  meta flood.settings "a descriptor limit of $FLOOD_NOFILE; opening for at most ${FLOOD_OPEN_SECONDS} s, held ${FLOOD_HOLD_SECONDS} s, after the flood left at most ${FLOOD_LEAVE_SECONDS} s; $FLOOD_RUNS run(s) per flood and server"
  log "(n) floods on cores $FLOOD_SRV_CPUS (servers' cores of the $from split), the flood client on $FLOOD_LOAD_CPUS: ${cols[*]}"
  in_cgroup_helper
  FLOOD_SKIP=0
  stop_all_servers
  for run in $(seq "$FLOOD_RUNS"); do
    for name in $FLOODS; do
      for col in "${cols[@]}"; do
        flood_run "$col" "$name" "$run"
        [ "$FLOOD_SKIP" = 0 ] || return 0
      done
    done
  done
}
