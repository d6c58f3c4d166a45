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
  remove_cgroups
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
cpu_ns() { # pid: nanoseconds on a CPU of it and its descendants (all their threads), exact
  # where utime and stime are sampled at each tick: at a third of a core for
  # 2 s their count of a few hundred ticks moves by several per cent
  local total=0 f v p
  for p in $(tree_pids "$1"); do
    for f in /proc/"$p"/task/*/schedstat; do
      read -r v _ <"$f" 2>/dev/null || continue
      total=$((total + v))
    done
  done
  echo "$total"
}
status_kb() { # field pid: that /proc status field of it and its descendants, in kB
  local total=0 p v
  for p in $(tree_pids "$2"); do
    v=$(awk -v f="$1:" '$1 == f {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)
    total=$((total + ${v:-0}))
  done
  echo $total
}
rss_kb() { status_kb VmRSS "$1"; }  # pid: resident now
hwm_kb() { status_kb VmHWM "$1"; }  # pid: peak resident
has_io_uring() { # pid: does any of its processes hold an io_uring instance?
  local p
  for p in $(tree_pids "$1"); do
    ls -l "/proc/$p/fd" 2>/dev/null | grep -q 'anon_inode:\[io_uring\]' && return 0
  done
  return 1
}

# ---------------------------------------------------------------- cgroups
# Child cgroups the bench made (directories); they go when their processes
# have (cleanup calls this after stopping them, and so does the scenario that
# made them).
CGROUPS=()
remove_cgroups() {
  local cg
  for cg in "${CGROUPS[@]}"; do
    # nginx workers outlive a killed master for a moment: an emptied cgroup
    # can be removed only once they are reaped.
    for _ in $(seq 50); do rmdir "$cg" 2>/dev/null || true; [ -d "$cg" ] || break; sleep 0.1; done
    [ ! -d "$cg" ] || log "could not remove the cgroup $cg: $(tr '\n' ' ' <"$cg/cgroup.procs" 2>/dev/null)"
  done
  CGROUPS=()
}

cgroup_mount() { # fstype [controller]: mount point of that hierarchy, from /proc/self/mountinfo
  awk -v fs="$1" -v ctl="${2:-}" '{
    for (i = 7; i <= NF; i++) if ($i == "-") break
    if ($(i + 1) != fs) next
    if (ctl == "") { print $5; exit }
    n = split($(i + 3), opts, ",")
    for (j = 1; j <= n; j++) if (opts[j] == ctl) { print $5; exit }
  }' /proc/self/mountinfo
}
own_cgroup() { # v1 controller, or "" for v2: this process's cgroup path
  awk -F: -v ctl="$1" '{
    if (ctl == "" && $1 == "0") { print $3; exit }
    n = split($2, c, ",")
    for (j = 1; j <= n; j++) if (ctl != "" && c[j] == ctl) { print $3; exit }
  }' /proc/self/cgroup
}

# make_child_cgroup CONTROLLER: a child cgroup of this process's own in which
# CONTROLLER can be set, on cgroup v2 where the hierarchy hands it out, else
# on v1. Sets CG_DIR and CG_V (1 or 2); or CG_WHY and returns 1.
make_child_cgroup() {
  local ctl=$1 mnt parent name=hello-bench-$1.$$.$RANDOM
  CG_DIR= CG_V= CG_WHY=
  mnt=$(cgroup_mount cgroup2)
  if [ -n "$mnt" ]; then
    parent=$mnt$(own_cgroup "")
    parent=${parent%/}
    if grep -qw "$ctl" "$parent/cgroup.controllers" 2>/dev/null &&
      { grep -qw "$ctl" "$parent/cgroup.subtree_control" || echo "+$ctl" >"$parent/cgroup.subtree_control"; } 2>/dev/null &&
      mkdir "$parent/$name" 2>/dev/null; then
      CGROUPS+=("$parent/$name")
      CG_DIR=$parent/$name CG_V=2
      return 0
    fi
    CG_WHY="cgroup v2 at $mnt gives no $ctl controller to a child"
  else
    CG_WHY="no cgroup v2 mount"
  fi
  mnt=$(cgroup_mount cgroup "$ctl")
  if [ -z "$mnt" ]; then
    CG_WHY="$CG_WHY; no cgroup v1 $ctl hierarchy"
    return 1
  fi
  parent=$mnt$(own_cgroup "$ctl")
  parent=${parent%/}
  if ! mkdir "$parent/$name" 2>/dev/null; then
    CG_WHY="$CG_WHY; cannot make a child cgroup under $parent (read-only, or not allowed)"
    return 1
  fi
  CGROUPS+=("$parent/$name")
  CG_DIR=$parent/$name CG_V=1
}
remove_cgroup() { # dir: removes it (once its processes are gone) and forgets it
  local keep=() cg
  for cg in "${CGROUPS[@]}"; do [ "$cg" = "$1" ] || keep+=("$cg"); done
  CGROUPS=("$1")
  remove_cgroups
  CGROUPS=("${keep[@]}")
}

# make_cpu_quota_cgroup QUOTA_US PERIOD_US: a child cgroup with that CPU
# bandwidth limit. Sets QCG (its directory) and QCG_DESC; or QCG_WHY and
# returns 1.
make_cpu_quota_cgroup() {
  local quota=$1 period=$2
  QCG= QCG_DESC= QCG_WHY=
  if ! make_child_cgroup cpu; then
    QCG_WHY=$CG_WHY
    return 1
  fi
  if [ "$CG_V" = 2 ]; then
    if echo "$quota $period" >"$CG_DIR/cpu.max" 2>/dev/null && [ "$(cat "$CG_DIR/cpu.max")" = "$quota $period" ]; then
      QCG=$CG_DIR QCG_DESC="cgroup v2 $CG_DIR, cpu.max \"$quota $period\""
      return 0
    fi
  elif echo "$period" >"$CG_DIR/cpu.cfs_period_us" 2>/dev/null && echo "$quota" >"$CG_DIR/cpu.cfs_quota_us" 2>/dev/null &&
    [ "$(cat "$CG_DIR/cpu.cfs_quota_us")" = "$quota" ]; then
    QCG=$CG_DIR QCG_DESC="cgroup v1 $CG_DIR, cpu.cfs_quota_us=$quota, cpu.cfs_period_us=$period"
    return 0
  fi
  QCG_WHY="cannot set a CPU quota in $CG_DIR"
  remove_cgroup "$CG_DIR"
  return 1
}

# make_memory_cgroup BYTES [tcp]: a child cgroup with that memory limit. Sets
# MCG (its directory) and MCG_DESC; or MCG_WHY and returns 1. With "tcp", on
# cgroup v1 its TCP accounting is turned on too (v2 charges the sockets'
# buffers under the one limit anyway; v1 only once memory.kmem.tcp.* has been
# written, and then apart): MCG_TCP is 1 when it is.
make_memory_cgroup() {
  local bytes=$1 tcp=${2:-}
  MCG= MCG_DESC= MCG_WHY= MCG_TCP=0
  if ! make_child_cgroup memory; then
    MCG_WHY=$CG_WHY
    return 1
  fi
  if [ "$CG_V" = 2 ]; then
    echo "$bytes" >"$CG_DIR/memory.max" 2>/dev/null || true
    echo 0 >"$CG_DIR/memory.swap.max" 2>/dev/null || true # no swap: the limit is what it may hold
    if [ "$(cat "$CG_DIR/memory.max" 2>/dev/null)" = "$bytes" ]; then
      MCG=$CG_DIR MCG_DESC="cgroup v2 memory.max"
      return 0
    fi
  elif echo "$bytes" >"$CG_DIR/memory.limit_in_bytes" 2>/dev/null && [ "$(cat "$CG_DIR/memory.limit_in_bytes")" = "$bytes" ]; then
    MCG=$CG_DIR MCG_DESC="cgroup v1 memory.limit_in_bytes"
    if [ "$tcp" = tcp ]; then
      # No limit of its own (-1): only the accounting, so that usage plus TCP
      # usage is what v2 would charge.
      if echo -1 >"$CG_DIR/memory.kmem.tcp.limit_in_bytes" 2>/dev/null; then
        MCG_TCP=1 MCG_DESC="$MCG_DESC, TCP accounting on (memory.kmem.tcp.limit_in_bytes -1)"
      else
        MCG_DESC="$MCG_DESC, TCP accounting could not be turned on (sockets' buffers not counted)"
      fi
    fi
    return 0
  fi
  MCG_WHY="cannot set a memory limit in $CG_DIR"
  remove_cgroup "$CG_DIR"
  return 1
}
cgroup_oom_kills() { # dir: processes the kernel's OOM killer ended in it (v2 memory.events, v1 memory.oom_control)
  local f=$1/memory.events
  [ -e "$f" ] || f=$1/memory.oom_control
  awk '$1 == "oom_kill" {n = $2} END {print n + 0}' "$f" 2>/dev/null || echo nan
}
cgroup_mem_peak() { # dir: the most memory charged to it, bytes (v2 memory.peak, v1 memory.max_usage_in_bytes)
  cat "$1/memory.peak" 2>/dev/null || cat "$1/memory.max_usage_in_bytes" 2>/dev/null || echo nan
}
in_cgroup_helper() { # writes $TMP/in-cgroup: "in-cgroup DIR COMMAND...", the command run in that cgroup
  printf '#!/bin/sh\n# into the cgroup $1, then the command\necho $$ >"$1/cgroup.procs" || exit 1\nshift\nexec "$@"\n' >"$TMP/in-cgroup"
  chmod +x "$TMP/in-cgroup"
}
cgroup_throttle() { # dir: "periods throttled" so far, from cpu.stat (v1 and v2 name them alike)
  awk '$1 == "nr_periods" {p = $2} $1 == "nr_throttled" {t = $2} END {print p + 0, t + 0}' "$1/cpu.stat" 2>/dev/null || echo "0 0"
}

# ---------------------------------------------------------------- results
# One line per measurement: split, scenario, metric, server, run, value.
record() { local IFS=$'\t'; echo "$*" >>"$RESULTS"; }
meta() { record meta "$1" "$2"; } # key value: facts of the run for the report
