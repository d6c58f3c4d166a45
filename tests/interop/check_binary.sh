#!/usr/bin/env bash
# check_binary.sh [--static] [--max-bytes N] BINARY: BINARY serves the
# greeting on /hello in a private network namespace of its own; with
# --static, ldd must also find it not dynamic; with --max-bytes, it must be
# no larger than N bytes. Prints its size. Exits non-zero on any fault.
set -uo pipefail
static=0 max_bytes=
args=("$@")
while (($#)); do
  case $1 in
    --static) static=1 ;;
    --max-bytes) max_bytes=${2:-none}; shift ;;
    *) break ;;
  esac
  shift
done
bin=${1:-}
[[ $# == 1 && -n $bin && $max_bytes =~ ^[0-9]*$ ]] || { echo "usage: check_binary.sh [--static] [--max-bytes N] BINARY"; exit 2; }
[[ -x $bin ]] || { echo "$bin: not an executable file"; exit 1; }
if [[ -z ${HELLO_CHECK_INSIDE:-} ]]; then
  HELLO_CHECK_INSIDE=1 exec unshare $( [[ $(id -u) == 0 ]] || echo -r) -n "$0" "${args[@]}"
fi
size=$(stat -c %s "$bin")
echo "$bin: $size bytes ($((size / 1024)) KiB)"
if [[ -n $max_bytes ]] && ((size > max_bytes)); then
  echo "$bin: $size bytes, over the limit of $max_bytes by $((size - max_bytes)); see what takes the space with nm --size-sort"
  exit 1
fi
if ((static)); then
  out=$(ldd "$bin" 2>&1)
  [[ $out == *"not a dynamic executable"* ]] || { echo "ldd: $out"; exit 1; }
  echo "ldd: not a dynamic executable"
fi
ip link set lo up
log=$(mktemp)
"$bin" 2>"$log" &
pid=$!
trap 'kill -TERM $pid 2>/dev/null; wait $pid 2>/dev/null; rm -f "$log"' EXIT
# Bounded wait for the listening socket: curl retries refused connections.
body=$(curl -sS --retry 50 --retry-delay 0 --retry-connrefused --retry-max-time 30 -m 30 \
  -w '|%{http_code}' http://127.0.0.1:8090/hello) || exit 1
[[ $body == $'hello from GO!!!\n|200' ]] || { echo "reply: $body"; exit 1; }
echo "GET /hello: 200, the greeting"
[[ $(head -n 1 "$log") == "listening on 0.0.0.0:8090" ]] || { echo "start-up line: $(head -c 200 "$log")"; exit 1; }
