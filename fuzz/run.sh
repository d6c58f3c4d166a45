#!/bin/sh
# Builds the fuzz targets with clang under ASan+UBSan and runs each for the
# given number of seconds, starting from the committed corpus and dictionary.
# New inputs and any crash go to a temporary directory, never into the tree.
# Usage: fuzz/run.sh SECONDS [BUILD_DIR]; exits non-zero when a target fails.
set -eu

seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$root/build/fuzz}
jobs=${JOBS:-4}

cmake -S "$root" --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_head fuzz_conn fuzz_chunked

work=$(mktemp -d /tmp/hello-fuzz.XXXXXX)
status=0
for target in head conn chunked; do
  mkdir -p "$work/$target"
  echo "fuzz_$target: ${seconds}s, findings in $work/$target"
  if ! "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -max_len=8192 -timeout=30 \
      -rss_limit_mb=2048 -print_final_stats=1 -dict="$root/fuzz/http.dict" \
      -artifact_prefix="$work/$target/" "$work/$target" "$root/fuzz/corpus/$target" \
      >"$work/$target.log" 2>&1; then
    status=1
    echo "fuzz_$target FAILED; log: $work/$target.log"
    grep -E 'check failed|ERROR|runtime error|SUMMARY|Test unit written' "$work/$target.log" || true
  fi
  grep -E '^stat::number_of_executed_units|^Done' "$work/$target.log" || true
done
exit $status
