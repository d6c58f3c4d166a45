#!/usr/bin/env bash
# check_binary.sh [--static] [--max-bytes N] [--health-check CHECK] BINARY:
# BINARY serves the greeting on /hello in a private network namespace of its
# own; with --static, it must also have no interpreter and no dynamic
# section; with --max-bytes, be no larger than N bytes; with --health-check,
# CHECK (hello-check) must pass while it serves and fail once it has stopped.
# A binary for another machine runs under qemu-user (qemu-user-static).
# Prints its size. Exits non-zero on any fault.
set -uo pipefail
static=0 max_bytes= health_check=
args=("$@")
while (($#)); do
  case $1 in
    --static) static=1 ;;
    --max-bytes) max_bytes=${2:-none}; shift ;;
    --health-check) health_check=${2:-}; shift ;;
    *) break ;;
  esac
  shift
done
bin=${1:-}
[[ $# == 1 && -n $bin && $max_bytes =~ ^[0-9]*$ ]] ||
  { echo "usage: check_binary.sh [--static] [--max-bytes N] [--health-check CHECK] BINARY"; exit 2; }
[[ -x $bin ]] || { echo "$bin: not an executable file"; exit 1; }
[[ -z $health_check || -x $health_check ]] || { echo "$health_check: not an executable file"; exit 1; }
if [[ -z ${HELLO_CHECK_INSIDE:-} ]]; then
  HELLO_CHECK_INSIDE=1 exec unshare $( [[ $(id -u) == 0 ]] || echo -r) -n "$0" "${args[@]}"
fi
size=$(stat -c %s "$bin")
echo "$bin: $size bytes ($((size / 1024)) KiB)"
if [[ -n $max_bytes ]] && ((size > max_bytes)); then
  echo "$bin: $size bytes, over the limit of $max_bytes by $((size - max_bytes)); see what takes the space with nm --size-sort"
  exit 1
fi
# The machine it is for, as qemu names it, and what runs it here.
case $(readelf -h "$bin" 2>/dev/null | sed -n 's/^ *Machine: *//p') in
  AArch64) machine=aarch64 ;;
  *X86-64) machine=x86_64 ;;
  *) echo "$bin: readelf finds no machine it knows"; exit 1 ;;
esac
run=()
if [[ $machine != $(uname -m) ]]; then
  run=("qemu-$machine-static")
  command -v "${run[0]}" >/dev/null || { echo "$bin is for $machine: ${run[0]} not found: install the Debian package qemu-user-static"; exit 1; }
fi
if ((static)); then
  segments=$(readelf -lW "$bin" | awk '$1 == "INTERP" || $1 == "DYNAMIC" { print $1 }' | tr '\n' ' ')
  [[ -z $segments ]] || { echo "readelf: $segments segments: not static"; exit 1; }
  if ((${#run[@]} == 0)); then
    out=$(ldd "$bin" 2>&1)
    [[ $out == *"not a dynamic executable"* ]] || { echo "ldd: $out"; exit 1; }
    echo "ldd: not a dynamic executable"
  else
    echo "readelf: static $machine executable, no interpreter, no dynamic section; run by ${run[0]}"
  fi
fi
ip link set lo up
log=$(mktemp)
"${run[@]}" "$bin" 2>"$log" &
pid=$!
trap 'kill -TERM $pid 2>/dev/null; wait $pid 2>/dev/null; rm -f "$log"' EXIT
# Bounded wait for the listening socket: curl retries refused connections.
body=$(curl -sS --retry 50 --retry-delay 0 --retry-connrefused --retry-max-time 30 -m 30 \
  -w '|%{http_code}' http://127.0.0.1:8090/hello) || exit 1
[[ $body == $'hello from GO!!!\n|200' ]] || { echo "reply: $body"; exit 1; }
echo "GET /hello: 200, the greeting"
[[ $(head -n 1 "$log") == "listening on 0.0.0.0:8090" ]] || { echo "start-up line: $(head -c 200 "$log")"; exit 1; }
if [[ -n $health_check ]]; then
  out=$("${run[@]}" "$health_check" 2>&1) || { echo "$(basename "$health_check") while it serves: $out"; exit 1; }
  kill -TERM $pid
  wait $pid
  out=$("${run[@]}" "$health_check" 2>&1) && { echo "$(basename "$health_check") passed with the server stopped"; exit 1; }
  echo "$(basename "$health_check"): healthy while it serves; once stopped: $out"
fi
