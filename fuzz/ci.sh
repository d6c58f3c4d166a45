#!/bin/sh
# CI entry for fuzzing: each target for about a minute under ASan+UBSan.
# Installs clang and its libFuzzer runtime when missing (CI runs as root on a
# fresh machine). Exits non-zero when a target crashes or a check fails.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)

have_libfuzzer() {
  probe=$(mktemp -d)
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
    >"$probe/probe.cpp"
  ok=0
  clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" \
    >/dev/null 2>&1 || ok=1
  rm -rf "$probe"
  return $ok
}

if ! command -v clang++ >/dev/null 2>&1 || ! command -v cmake >/dev/null 2>&1 || ! have_libfuzzer; then
  apt-get update >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y clang libclang-rt-14-dev cmake make >/dev/null
fi

exec "$root/fuzz/run.sh" "${FUZZ_SECONDS:-60}" "$root/build/fuzz"
