# Shared helpers of bench/run.sh (sourced): logging, the processes the bench
# starts and their clean-up, loopback ports, CPU lists, and what /proc says of
# a server's processes.

log() { printf '[bench %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
fail() { log "FAIL: $*"; exit 1; }

# ---------------------------------------------------------------- processes
# Every process started in the background goes into PIDS; the EXIT trap stops
# them all (children too: nginx and lighttpd workers) however the script ends.
PIDS=()
descendants() { # pid: its children, grandchildren, ...
  local c
  for c in $(pgrep -P "$1" 2>/dev/null); do echo "$c"; descendants "$c"; done
}
cleanup() {
  local rc=$? pid kids
  set +e
  for pid in "${PIDS[@]}"; do
    kill -0 "$pid" 2>/dev/null || continue
    kids=$(descendants "$pid")
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" $kids 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  if [ "${KEEP_TMP:-0}" = 1 ]; then log "temp files kept in $TMP"; else rm -rf "$TMP"; fi
  exit $rc
}
forget_pid() { local p=$1 i; for i in "${!PIDS[@]}"; do [ "${PIDS[$i]}" = "$p" ] && unset 'PIDS[i]'; done; true; }
stop_pid() { # pid [signal]
  local pid=$1 kids
  [ -n "$pid" ] || return 0
  kids=$(descendants "$pid")
  kill "-${2:-TERM}" "$pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" $kids 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  forget_pid "$pid"
}

# ---------------------------------------------------------------- ports
HOST=127.0.0.1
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

# ---------------------------------------------------------------- CPU lists
expand_cpus() { # "0-3,8" -> "0 1 2 3 8"
  local part out=() parts
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then out+=($(seq "${part%-*}" "${part#*-}")); else out+=("$part"); fi
  done
  echo "${out[@]}"
}
join_by_comma() { local IFS=,; echo "$*"; }
count_cpus() { local a; read -ra a <<<"$(expand_cpus "$1")"; echo ${#a[@]}; }

# ---------------------------------------------------------------- /proc
tree_pids() { echo "$1"; descendants "$1"; } # a server's processes
cpu_ticks() { # pid: "utime stime" of it and its descendants (all their threads), in clock ticks
  local user=0 sys=0 p u t
  for p in $(tree_pids "$1"); do
    # fields 14 and 15, counted after the ")" that ends the command name
    read -r u t <<<"$(sed 's/.*) //' "/proc/$p/stat" 2>/dev/null | awk '{print $12, $13}')"
    user=$((user + ${u:-0}))
    sys=$((sys + ${t:-0}))
  done
  echo "$user $sys"
}
rss_kb() { # pid: VmRSS of it and its descendants, in kB
  local total=0 p v
  for p in $(tree_pids "$1"); do
    v=$(awk '/^VmRSS:/{print $2}' "/proc/$p/status" 2>/dev/null || echo 0)
    total=$((total + ${v:-0}))
  done
  echo $total
}
has_io_uring() { # pid: does any of its processes hold an io_uring instance?
  local p
  for p in $(tree_pids "$1"); do
    ls -l "/proc/$p/fd" 2>/dev/null | grep -q 'anon_inode:\[io_uring\]' && return 0
  done
  return 1
}

# ---------------------------------------------------------------- results
# One line per measurement: split, scenario, metric, server, run, value.
record() { local IFS=$'\t'; echo "$*" >>"$RESULTS"; }
meta() { record meta "$1" "$2"; } # key value: facts of the run for the report
