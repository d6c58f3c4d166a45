#!/usr/bin/env bash
# The container image, tested for real (make test-image; make static first):
#
#   tests/image/run.sh
#
# Builds the image into a private podman store, runs it with the host network
# of a private network namespace this script makes, and checks from outside
# the container: /hello over IPv4 and IPv6, the start-up line in `podman
# logs`, the user and the seccomp filter the process runs with, and that
# `podman stop` (SIGTERM) ends it with status 143; then once more with
# `--cpus 2`, where the server runs 2 event loops (fewer with fewer CPUs) and
# serves. The runs use what the Kubernetes manifests ask for: read-only root,
# no capabilities, no new privileges, the runtime's default seccomp profile.
#
# When no container can be started here, it says so and why, then checks the
# image's own root filesystem instead: the layer unpacked from `podman save`,
# its binary run in this namespace as the image's user. Every line is PASS or
# FAIL; nothing is skipped.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD:-build}
[[ $build == /* ]] || build=$root/$build
readonly GREETING='hello from GO!!!'
readonly STARTUP='listening on 0.0.0.0:8090'
readonly NAME=hello-server-image-test

# shellcheck source-path=SCRIPTDIR source=podman_env.sh
source "$here/podman_env.sh"

if [[ -z ${HELLO_IMAGE_INSIDE:-} ]]; then
  [[ -x $build/static/hello-server ]] || { echo "FAIL no static binary at $build/static/hello-server (make static)"; exit 1; }
  if [[ $(id -u) != 0 ]]; then
    echo "FAIL image test: needs root (rootful podman in private namespaces); no container was started"
    exit 1
  fi
  podman_install
  have podman || { echo "FAIL podman: not installed and apt-get could not install it"; exit 1; }
  podman_enter "$0" "$@"
fi

# ---- inside the private namespaces ----
passed=0 failed=0
pass() { echo "PASS $1"; passed=$((passed + 1)); }
fail() { echo "FAIL $1${2:+: $2}"; failed=$((failed + 1)); }
finish() {
  echo "$passed passed, $failed failed"
  ((failed == 0))
}

podman_setup "$build/image/test"
cleanup() {
  pm rm -f -t 0 "$NAME" >/dev/null 2>&1
  [[ -n ${fallback_pid:-} ]] && kill -KILL "$fallback_pid" 2>/dev/null
  pm rmi -af >/dev/null 2>&1
  rm -rf "$state"
}
trap cleanup EXIT

echo "versions: $(podman --version); $(crun --version 2>/dev/null | head -1); kernel $(uname -r)"

# ---- build ----
out=$(build_image 2>&1)
if [[ $? == 0 ]]; then
  pass "image built (${out#image: })"
else
  fail "image built" "$(echo "$out" | tail -n 3 | tr '\n' ' ')"
  finish
  exit 1
fi
image=localhost/hello-server:latest

config=$(pm image inspect --format '{{.Config.User}}|{{range $p, $v := .Config.ExposedPorts}}{{$p}} {{end}}|{{json .Config.Entrypoint}}|{{len .RootFS.Layers}}' "$image")
want='65532:65532|8090/tcp |["/hello-server"]|1'
if [[ $config == "$want" ]]; then
  pass "image config: user 65532:65532, exposes 8090/tcp, entrypoint /hello-server, one layer"
else
  fail "image config" "got '$config', expected '$want'"
fi
labels=$(pm image inspect --format '{{index .Labels "org.opencontainers.image.version"}}|{{index .Labels "org.opencontainers.image.licenses"}}|{{index .Labels "org.opencontainers.image.source"}}|{{index .Labels "org.opencontainers.image.revision"}}' "$image")
version=$(sed -n 's/^project(hello-server VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
if [[ ${labels%%|*} == "$version" && $labels != *'||'* ]]; then
  pass "OCI labels version, licenses, source, revision set ($labels)"
else
  fail "OCI labels" "got '$labels'"
fi

# The layer, from the saved image: it holds the binary and nothing else.
rootfs=$state/rootfs
mkdir -p "$rootfs"
unpack_rootfs() {
  local dir=$state/oci layer
  pm save -q --format oci-dir -o "$dir" "$image" >/dev/null || return 1
  layer=$(python3 - "$dir" <<'PY'
import json, sys
d = sys.argv[1]
index = json.load(open(f"{d}/index.json"))
digest = index["manifests"][0]["digest"].split(":")[1]
manifest = json.load(open(f"{d}/blobs/sha256/{digest}"))
print(f"{d}/blobs/sha256/" + manifest["layers"][0]["digest"].split(":")[1])
PY
  ) || return 1
  tar -tf "$layer" >"$state/layer.list" && tar -xf "$layer" -C "$rootfs"
}
if unpack_rootfs; then
  files=$(grep -v '/$' "$state/layer.list" | sed 's|^\./||' | sort | tr '\n' ' ')
  bin_size=$(stat -c %s "$rootfs/hello-server" 2>/dev/null)
  if [[ $files == "hello-server " ]] && cmp -s "$rootfs/hello-server" "$build/static/hello-server"; then
    pass "the layer holds only /hello-server, the static binary ($bin_size bytes)"
  else
    fail "the layer holds only the static binary" "files: $files"
  fi
else
  fail "image saved and its layer unpacked" "podman save or tar failed"
fi

# ---- run ----
expect_greeting() { # where URL
  local got
  got=$(get "$2")
  if [[ $got == "$GREETING"$'\n|200' ]]; then pass "GET $2 from outside $1: 200, the greeting"; else fail "GET $2 from outside $1" "$got"; fi
}

# No --init: the server is the container's PID 1 and must end on SIGTERM by
# itself, which the stop below checks.
run_err=$(pm run -d --name "$NAME" --network host --read-only --cap-drop ALL \
  --security-opt no-new-privileges "$image" 2>&1)
run_rc=$?
if ((run_rc == 0)); then
  pass "container started (--network host in a private namespace, the server as PID 1, --read-only, --cap-drop ALL, no-new-privileges)"
  expect_greeting "the container" "http://127.0.0.1:8090/hello"
  expect_greeting "the container" "http://[::1]:8090/hello"
  logs=$(pm logs "$NAME" 2>&1)
  if [[ $logs == "$STARTUP" ]]; then pass "podman logs: the start-up line, nothing else"; else fail "podman logs" "$(echo "$logs" | head -c 300)"; fi
  # The server's process as the host sees it: user, capabilities, seccomp.
  pid=$(pm inspect --format '{{.State.Pid}}' "$NAME")
  server=$(server_pid "$pid")
  uid=$(awk '/^Uid:/ { print $2 }' "/proc/$server/status")
  caps=$(awk '/^CapEff:/ { print $2 }' "/proc/$server/status")
  secc=$(awk '/^Seccomp:/ { print $2 }' "/proc/$server/status")
  nnp=$(awk '/^NoNewPrivs:/ { print $2 }' "/proc/$server/status")
  if [[ $uid == 65532 && $caps == 0000000000000000 && $secc == 2 && $nnp == 1 ]]; then
    pass "the server runs as uid 65532, no capabilities, under podman's default seccomp filter, no new privileges"
  else
    fail "the server's credentials" "uid $uid, CapEff $caps, Seccomp $secc, NoNewPrivs $nnp"
  fi
  # Every loop runs one engine: epoll, the default, which is also all that a
  # profile refusing io_uring leaves.
  engine=$(engine_of "$server")
  if [[ $engine == epoll ]]; then
    pass "engine: epoll (podman's default seccomp profile: io_uring $(uring_under_default_seccomp))"
  else
    fail "the engine under podman's default seccomp profile" "runs $engine, expected epoll"
  fi
  start=$(date +%s)
  pm stop -t 10 "$NAME" >/dev/null 2>"$state/stop.err"
  took=$(($(date +%s) - start))
  code=$(pm inspect --format '{{.State.ExitCode}}' "$NAME")
  if [[ $code == 143 ]] && ! grep -q SIGKILL "$state/stop.err"; then
    pass "podman stop: SIGTERM ended it at once, exit code 143 (${took}s)"
  else
    fail "podman stop" "exit code $code after ${took}s; $(head -c 200 "$state/stop.err")"
  fi
  pm rm -f "$NAME" >/dev/null 2>&1

  # Once more under a CPU quota of 2 CPUs (what --cpus, docker's --cpus and a
  # pod's limits.cpu give): every host CPU stays in the affinity mask, and
  # the server sizes its loops by the quota.
  if run_err=$(pm run -d --name "$NAME" --network host --read-only --cap-drop ALL \
    --security-opt no-new-privileges --cpus 2 "$image" 2>&1); then
    expect_greeting "the container under --cpus 2" "http://127.0.0.1:8090/hello"
    pid=$(pm inspect --format '{{.State.Pid}}' "$NAME")
    server=$(server_pid "$pid")
    bandwidth=$(cpu_bandwidth "$server")
    affinity=$(affinity_cpus "$server")
    loops=$(expected_loops 2 "$affinity")
    threads=$(thread_count "$server")
    if [[ $bandwidth == 200000/100000 ]]; then
      pass "--cpus 2: the container's cgroup has a CPU quota of $bandwidth us per period"
    else
      fail "--cpus 2: CPU quota in the container's cgroup" "$bandwidth"
    fi
    if ((threads == loops + 1)); then
      pass "--cpus 2: the server runs $loops event loops with $affinity CPUs in its affinity mask ($threads threads: the main one and the loops)"
    else
      fail "--cpus 2: event loops" "$threads threads; expected $((loops + 1)), the main one and $loops loops (a quota of 2 CPUs, $affinity CPUs in the affinity mask)"
    fi
    pm rm -f -t 10 "$NAME" >/dev/null 2>&1
  else
    fail "container started with --cpus 2" "$(echo "$run_err" | tail -n 1)"
  fi
else
  echo "NOTE no container can be started on this machine: $(echo "$run_err" | tail -n 1)"
  echo "NOTE checking the image's root filesystem instead, its binary run here as the image's user"
  if [[ -x $rootfs/hello-server ]]; then
    setpriv --reuid 65532 --regid 65532 --clear-groups --inh-caps=-all --bounding-set=-all \
      --no-new-privs "$rootfs/hello-server" 2>"$state/fallback.log" &
    fallback_pid=$!
    expect_greeting "the unpacked image" "http://127.0.0.1:8090/hello"
    expect_greeting "the unpacked image" "http://[::1]:8090/hello"
    if [[ $(cat "$state/fallback.log") == "$STARTUP" ]]; then pass "its log: the start-up line"; else fail "its log" "$(head -c 300 "$state/fallback.log")"; fi
    kill -TERM "$fallback_pid"
    wait "$fallback_pid"
    code=$?
    fallback_pid=
    if ((code == 143)); then pass "SIGTERM ends it: status 143"; else fail "SIGTERM ends it" "status $code"; fi
  else
    fail "the image's root filesystem" "could not be unpacked, so nothing could be run"
  fi
fi

finish
