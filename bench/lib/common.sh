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
rss_kb() { # pid: VmRSS of it and its descendants, in kB
  local total=0 p v
  for p in $(tree_pids "$1"); do
    v=$(awk '/^VmRSS:/{print $2}' "/proc/$p/status" 2>/dev/null || echo 0)
    total=$((total + ${v:-0}))
  done
  echo $total
}
hwm_kb() { # pid: VmHWM (peak RSS) of it and its descendants, in kB
  local total=0 p v
  for p in $(tree_pids "$1"); do
    v=$(awk '/^VmHWM:/{print $2}' "/proc/$p/status" 2>/dev/null || echo 0)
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

# make_cpu_quota_cgroup QUOTA_US PERIOD_US: a child cgroup of this process's
# own with that CPU bandwidth limit, on cgroup v2 where the hierarchy hands
# out the cpu controller, else on v1. Sets QCG (its directory) and QCG_DESC;
# or QCG_WHY and returns 1.
make_cpu_quota_cgroup() {
  local quota=$1 period=$2 mnt parent dir name=hello-bench-q.$$
  QCG= QCG_DESC= QCG_WHY=
  mnt=$(cgroup_mount cgroup2)
  if [ -n "$mnt" ]; then
    parent=$mnt$(own_cgroup "")
    parent=${parent%/}
    dir=$parent/$name
    if grep -qw cpu "$parent/cgroup.controllers" 2>/dev/null &&
      { grep -qw cpu "$parent/cgroup.subtree_control" || echo +cpu >"$parent/cgroup.subtree_control"; } 2>/dev/null &&
      mkdir "$dir" 2>/dev/null; then
      CGROUPS+=("$dir")
      if echo "$quota $period" >"$dir/cpu.max" 2>/dev/null && [ "$(cat "$dir/cpu.max")" = "$quota $period" ]; then
        QCG=$dir QCG_DESC="cgroup v2 $dir, cpu.max \"$quota $period\""
        return 0
      fi
      rmdir "$dir" 2>/dev/null || true
    fi
    QCG_WHY="cgroup v2 at $mnt has no cpu controller to give"
  else
    QCG_WHY="no cgroup v2 mount"
  fi
  mnt=$(cgroup_mount cgroup cpu)
  if [ -z "$mnt" ]; then
    QCG_WHY="$QCG_WHY; no cgroup v1 cpu hierarchy"
    return 1
  fi
  parent=$mnt$(own_cgroup cpu)
  parent=${parent%/}
  dir=$parent/$name
  if ! mkdir "$dir" 2>/dev/null; then
    QCG_WHY="$QCG_WHY; cannot make a child cgroup under $parent (read-only, or not allowed)"
    return 1
  fi
  CGROUPS+=("$dir")
  if echo "$period" >"$dir/cpu.cfs_period_us" 2>/dev/null && echo "$quota" >"$dir/cpu.cfs_quota_us" 2>/dev/null &&
    [ "$(cat "$dir/cpu.cfs_quota_us")" = "$quota" ]; then
    QCG=$dir QCG_DESC="cgroup v1 $dir, cpu.cfs_quota_us=$quota, cpu.cfs_period_us=$period"
    return 0
  fi
  QCG_WHY="$QCG_WHY; cannot set a CPU quota in $dir"
  remove_cgroups
  return 1
}
cgroup_throttle() { # dir: "periods throttled" so far, from cpu.stat (v1 and v2 name them alike)
  awk '$1 == "nr_periods" {p = $2} $1 == "nr_throttled" {t = $2} END {print p + 0, t + 0}' "$1/cpu.stat" 2>/dev/null || echo "0 0"
}

# ---------------------------------------------------------------- results
# One line per measurement: split, scenario, metric, server, run, value.
record() { local IFS=$'\t'; echo "$*" >>"$RESULTS"; }
meta() { record meta "$1" "$2"; } # key value: facts of the run for the report
