# The core splits of bench/run.sh (sourced), chosen from the script's own
# affinity mask (so taskset and cgroup cpusets count):
#   1core  the servers on the last CPU of the mask, the load generators on
#          the 4 before it; needs 6 CPUs, so one is left for the script and
#          the rest of the machine
#   half   the servers on the first half of the mask, the load on the rest
#   custom SERVER_CPUS and LOAD_CPUS as given (replaces SPLITS)
# A split that cannot run on this machine is named in the table with the
# reason; on 2 CPUs "half" is 1 + 1, on 1 CPU servers and load share it.

plan_splits() {
  local allowed s half n
  allowed=$(taskset -cp $$ | sed 's/.*: *//')
  read -ra CPU_LIST <<<"$(expand_cpus "$allowed")"
  n=${#CPU_LIST[@]}
  meta mask "$allowed ($n CPUs)"
  PLAN=()
  declare -gA SPLIT_SRV=() SPLIT_LOAD=()
  if [ -n "${SERVER_CPUS:-}" ]; then
    SPLIT_SRV[custom]=$SERVER_CPUS
    SPLIT_LOAD[custom]=${LOAD_CPUS:-$SERVER_CPUS}
    PLAN=(custom)
  else
    for s in $SPLITS; do
      case $s in
        1core)
          if [ "$n" -ge 6 ]; then
            # From the end of the mask: CPU 0 usually takes the most interrupts.
            SPLIT_SRV[1core]=${CPU_LIST[n - 1]}
            SPLIT_LOAD[1core]=$(join_by_comma "${CPU_LIST[@]:n-5:4}")
            PLAN+=(1core)
          else
            meta "skipped.1core" "needs 6 CPUs in the affinity mask (1 server, 4 load, 1 spare); this run had $n"
            log "split 1core skipped: only $n CPUs"
          fi ;;
        half)
          half=$((n / 2))
          [ "$half" -ge 1 ] || half=1
          SPLIT_SRV[half]=$(join_by_comma "${CPU_LIST[@]:0:half}")
          if [ "$n" -gt "$half" ]; then
            SPLIT_LOAD[half]=$(join_by_comma "${CPU_LIST[@]:half}")
          else
            SPLIT_LOAD[half]=${SPLIT_SRV[half]}
            meta "degenerate.half" "1 CPU: servers and load generators share it, so every figure includes the client's work"
          fi
          if [ "$n" -eq 2 ]; then
            meta "degenerate.half" "2 CPUs: 1 server core and 1 load core, so the load generator may be what limits req/s"
          fi
          PLAN+=(half) ;;
        *) fail "unknown split $s (SPLITS takes 1core and half)" ;;
      esac
    done
  fi
  for s in "${PLAN[@]}"; do
    meta "split.$s" "${SPLIT_SRV[$s]}|${SPLIT_LOAD[$s]}"
  done
  meta splits "${PLAN[*]}"
}

use_split() { # name: sets SPLIT_NAME, SERVER_CPUS, LOAD_CPUS, NLOAD
  SPLIT_NAME=$1
  SERVER_CPUS=${SPLIT_SRV[$1]}
  LOAD_CPUS=${SPLIT_LOAD[$1]}
  NLOAD=$(count_cpus "$LOAD_CPUS")
}
