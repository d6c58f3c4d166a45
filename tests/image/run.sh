#!/usr/bin/env bash
# The container image, tested for real (make test-image; make static and
# make static-arm64 first):
#
#   tests/image/run.sh
#
# Builds the image into a private podman store, as make image does: an
# image for linux/amd64 and one for linux/arm64 and the manifest list of the
# two. Checks each image's configuration, labels, health check and layer
# (the two binaries and their SPDX documents, nothing else), then runs each
# with the host network of a private network namespace this script makes
# (the arm64 one under qemu-user) and checks from outside the container:
# /hello over IPv4 and IPv6, the start-up line in `podman logs`, the user and
# the seccomp filter the process runs with, the image's health check healthy
# while it serves, unhealthy while the server hangs and against a stopped
# server, and that `podman stop` (SIGTERM) ends it with status 143; then once
# more with `--cpus 2`, where the server runs 2 event loops (fewer with fewer
# CPUs) and serves. The runs use what the Kubernetes manifests ask for:
# read-only root, no capabilities, no new privileges, the runtime's default
# seccomp profile.
#
# What qemu-user cannot show of the arm64 image is said in NOTE lines, with
# what is checked instead. When no container can be started here, it says so
# and why, then checks each image's own root filesystem instead: the layer
# unpacked from `podman save`, its binary run in this namespace as the
# image's user. Every other line is PASS or FAIL; nothing is skipped.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD:-build}
[[ $build == /* ]] || build=$root/$build
readonly GREETING='hello from GO!!!'
readonly STARTUP='listening on 0.0.0.0:8090'
readonly NAME=hello-server-image-test
readonly ARCHES=(amd64 arm64)
declare -A BUILDS=([amd64]=static [arm64]=static-arm64)
declare -A COMPILERS=([amd64]=c++ [arm64]=aarch64-linux-gnu-g++)

# shellcheck source-path=SCRIPTDIR source=podman_env.sh
source "$here/podman_env.sh"
# shellcheck source=../../packaging/source_url.sh
source "$root/packaging/source_url.sh"

if [[ -z ${HELLO_IMAGE_INSIDE:-} ]]; then
  for arch in "${ARCHES[@]}"; do
    [[ -x $build/${BUILDS[$arch]}/hello-server ]] ||
      { echo "FAIL no $arch static binary at $build/${BUILDS[$arch]}/hello-server (make ${BUILDS[$arch]})"; exit 1; }
  done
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
note() { echo "NOTE $1"; }
finish() {
  echo "$passed passed, $failed failed"
  ((failed == 0))
}

podman_setup "$build/image/test"
cleanup() {
  pm rm -f -t 0 "$NAME" "$NAME-check" >/dev/null 2>&1
  [[ -n ${fallback_pid:-} ]] && kill -KILL "$fallback_pid" 2>/dev/null
  pm manifest rm localhost/hello-server:latest localhost/hello-server:"$version" >/dev/null 2>&1
  pm rmi -af >/dev/null 2>&1
  rm -rf --one-file-system "$state"
}
trap cleanup EXIT
version=$(sed -n 's/^project(hello-server VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")

echo "versions: $(podman --version); $(crun --version 2>/dev/null | head -1); $(qemu-aarch64-static --version 2>/dev/null | head -1); kernel $(uname -r)"

# ---- the source label's rule ----
# Only a URL becomes the label, and never with its credentials.
rule_faults=()
while IFS='|' read -r given want; do
  got=$(source_url "$given")
  [[ $got == "$want" ]] || rule_faults+=("'$given' gave '$got', not '$want'")
done <<'EOF'
https://example.org/hello-server.git|https://example.org/hello-server.git
https://user:token@example.org/hello-server.git|https://example.org/hello-server.git
http://example.org:8080/r|http://example.org:8080/r
ssh://git:secret@example.org:22/hello-server.git|ssh://git@example.org:22/hello-server.git
git@example.org:team/hello-server.git|git@example.org:team/hello-server.git
/srv/git/hello-server.git|
../hello-server|
file:///srv/git/hello-server.git|
unknown|
|
EOF
if ((${#rule_faults[@]} == 0)); then
  pass "source label: set from https, http, ssh and git@host: URLs, credentials dropped; never from a local path or file:// (10 cases)"
else
  fail "source label rule" "${rule_faults[*]}"
fi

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

platforms=$(pm manifest inspect "$image" | python3 -c '
import json, sys
d = json.load(sys.stdin)
print(d["mediaType"], " ".join(sorted(m["platform"]["os"] + "/" + m["platform"]["architecture"] for m in d["manifests"])))')
want="application/vnd.docker.distribution.manifest.list.v2+json linux/amd64 linux/arm64"
same=$([[ $(pm image inspect --format '{{.Id}}' "$image") == $(pm image inspect --format '{{.Id}}' "localhost/hello-server:$version") ]] && echo yes)
if [[ $platforms == "$want" && $same == yes ]]; then
  pass "localhost/hello-server:$version and :latest: one manifest list (Docker format), of linux/amd64 and linux/arm64"
else
  fail "the manifest list" "got '$platforms' (the same list under both names: ${same:-no}), expected '$want'"
fi

declare -A ids
for arch in "${ARCHES[@]}"; do
  ids[$arch]=$(instance_id "$image" "$arch")
  [[ -n ${ids[$arch]} ]] || fail "$arch: the list's image" "no image ID for its $arch entry"
done

# ---- each image: configuration, labels, layer ----
want_source=$(source_url "${HELLO_IMAGE_SOURCE-$(git -C "$root" remote get-url origin 2>/dev/null || true)}")
unpack_rootfs() { # ARCH DIR -> the layer's files, unpacked into DIR
  local dir=$state/oci-$1 layer
  pm save -q --format oci-dir -o "$dir" "${ids[$1]}" >/dev/null || return 1
  layer=$(python3 - "$dir" <<'PY'
import json, sys
d = sys.argv[1]
index = json.load(open(f"{d}/index.json"))
digest = index["manifests"][0]["digest"].split(":")[1]
manifest = json.load(open(f"{d}/blobs/sha256/{digest}"))
print(f"{d}/blobs/sha256/" + manifest["layers"][0]["digest"].split(":")[1])
PY
  ) || return 1
  mkdir -p "$2"
  tar -tvf "$layer" >"$state/layer-$1.list" && tar -xf "$layer" -C "$2"
}
for arch in "${ARCHES[@]}"; do
  id=${ids[$arch]}
  [[ -n $id ]] || continue
  config=$(pm image inspect --format '{{.Architecture}}|{{.Config.User}}|{{range $p, $v := .Config.ExposedPorts}}{{$p}} {{end}}|{{json .Config.Entrypoint}}|{{len .RootFS.Layers}}|{{.Config.StopSignal}}' "$id")
  want="$arch|65532:65532|8090/tcp |[\"/hello-server\"]|1|SIGTERM"
  if [[ $config == "$want" ]]; then
    pass "$arch: image config: user 65532:65532, exposes 8090/tcp, entrypoint /hello-server, stop signal SIGTERM, one layer"
  else
    fail "$arch: image config" "got '$config', expected '$want'"
  fi
  hc=$(pm image inspect --format '{{json .Config.Healthcheck.Test}} {{.Config.Healthcheck.Interval}} {{.Config.Healthcheck.Timeout}} {{.Config.Healthcheck.StartPeriod}} {{.Config.Healthcheck.Retries}}' "$id")
  if [[ $hc == '["CMD","/hello-check"] 10s 3s 2s 3' ]]; then
    pass "$arch: health check /hello-check, no shell: every 10s, timeout 3s, start period 2s, 3 retries"
  else
    fail "$arch: health check in the image" "$hc"
  fi
  labels=$(pm image inspect --format '{{index .Labels "org.opencontainers.image.version"}}|{{index .Labels "org.opencontainers.image.licenses"}}|{{index .Labels "org.opencontainers.image.revision"}}|{{index .Labels "org.opencontainers.image.source"}}' "$id")
  IFS='|' read -r l_version l_licenses l_revision l_source <<<"$labels"
  if [[ $l_version == "$version" && $l_licenses == Apache-2.0 && -n $l_revision && $l_source == "$want_source" ]]; then
    pass "$arch: OCI labels: version $l_version, licenses Apache-2.0, revision $l_revision, source ${l_source:-left out, as the origin of this clone is no URL}"
  else
    fail "$arch: OCI labels" "got '$labels'; source expected '${want_source}'"
  fi

  rootfs=$state/rootfs-$arch
  if unpack_rootfs "$arch" "$rootfs"; then
    files=$(awk '$1 !~ /^d/ { sub(/^\.?\//, "", $6); print $1 " " $2 " " $6 }' "$state/layer-$arch.list" | LC_ALL=C sort | paste -sd,)
    want="-r--r--r-- 0/0 hello-check.spdx.json,-r--r--r-- 0/0 hello-server.spdx.json,-r-xr-xr-x 0/0 hello-check,-r-xr-xr-x 0/0 hello-server"
    same=yes
    for f in hello-server hello-check hello-server.spdx.json hello-check.spdx.json; do
      cmp -s "$rootfs/$f" "$build/${BUILDS[$arch]}/$f" || same="no: $f differs"
    done
    if [[ $files == "$want" && $same == yes ]]; then
      pass "$arch: the layer holds /hello-server ($(stat -c %s "$rootfs/hello-server") bytes), /hello-check ($(stat -c %s "$rootfs/hello-check") bytes) and their SPDX documents, as the $arch static build made them, owned by root, read-only"
    else
      fail "$arch: the layer's files" "$files (the build's: $same)"
    fi
    sbom_out=$("$root/tests/sbom/check_sbom.py" --cxx "${COMPILERS[$arch]}" --static libc.a,libstdc++.a,libgcc.a,libgcc_eh.a \
      "$rootfs/hello-server.spdx.json" "$rootfs/hello-server" 2>&1 &&
      "$root/tests/sbom/check_sbom.py" --cxx "${COMPILERS[$arch]}" --static none --dynamic none \
        "$rootfs/hello-check.spdx.json" "$rootfs/hello-check" 2>&1)
    if [[ $? == 0 ]]; then
      pass "$arch: the SPDX documents beside the binaries describe them: $(head -n 1 <<<"$sbom_out" | sed 's/^[^:]*: //')"
    else
      fail "$arch: the SPDX documents in the image" "$(tr '\n' ' ' <<<"$sbom_out")"
    fi
  else
    fail "$arch: image saved and its layer unpacked" "podman save or tar failed"
  fi
done

# ---- run ----
expect_greeting() { # where URL
  local got
  got=$(get "$2")
  if [[ $got == "$GREETING"$'\n|200' ]]; then pass "GET $2 from outside $1: 200, the greeting"; else fail "GET $2 from outside $1" "$got"; fi
}
# The amd64 image runs by the list's name, as a user on amd64 runs it; the
# arm64 one by its own ID, for the platform it was built for.
run_image() { # ARCH
  if [[ $1 == amd64 ]]; then echo "$image"; else echo "--platform linux/$1 ${ids[$1]}"; fi
}
start_container() { # ARCH [OPTION...]
  local arch=$1
  shift
  # shellcheck disable=SC2046 # run_image gives options and a name
  pm run -d --name "$NAME" --network host --read-only --cap-drop ALL \
    --security-opt no-new-privileges "$@" $(run_image "$arch") 2>&1 | grep -v 'systemd connection'
  return "${PIPESTATUS[0]}"
}
health() { # -> "STATUS|EXIT CODE|OUTPUT" of the last check podman ran
  pm inspect --format '{{json .State.Health}}' "$NAME" | python3 -c '
import json, sys
h = json.load(sys.stdin) or {}
last = (h.get("Log") or [{}])[-1]
print("%s|%s|%s" % (h.get("Status"), last.get("ExitCode"), (last.get("Output") or "").strip()))'
}
epoll_sets() {
  ls -l "/proc/$1/fd" 2>/dev/null | grep -c 'anon_inode:\[eventpoll\]'
}

# Runs the image of ARCH and checks it as a peer and a host see it.
run_checks() { # ARCH
  local arch=$1 on="the $1 container" pid server uid caps secc nnp engine start took code out
  # No --init: the server is the container's PID 1 and must end on SIGTERM by
  # itself, which the stop below checks.
  if ! run_err=$(start_container "$arch"); then
    return 1
  fi
  local ran
  ran=$(pm inspect --format '{{.Image}}' "$NAME")
  if [[ $ran == "${ids[$arch]}" ]]; then
    pass "$arch: container started from the $arch image ($(run_image "$arch" | sed 's/ [0-9a-f]\{64\}$/ its ID/'); --network host in a private namespace, the server as PID 1, --read-only, --cap-drop ALL, no-new-privileges)"
  else
    fail "$arch: the container's image" "${ran:0:12}, not the list's $arch image ${ids[$arch]:0:12}"
  fi
  expect_greeting "$on" "http://127.0.0.1:8090/hello"
  expect_greeting "$on" "http://[::1]:8090/hello"
  logs=$(pm logs "$NAME" 2>&1)
  if [[ $logs == "$STARTUP" ]]; then pass "$arch: podman logs: the start-up line, nothing else"; else fail "$arch: podman logs" "$(echo "$logs" | head -c 300)"; fi
  # The server's process as the host sees it: user, capabilities, seccomp.
  pid=$(pm inspect --format '{{.State.Pid}}' "$NAME")
  server=$(server_pid "$pid")
  uid=$(awk '/^Uid:/ { print $2 }' "/proc/$server/status")
  caps=$(awk '/^CapEff:/ { print $2 }' "/proc/$server/status")
  secc=$(awk '/^Seccomp:/ { print $2 }' "/proc/$server/status")
  nnp=$(awk '/^NoNewPrivs:/ { print $2 }' "/proc/$server/status")
  if [[ $uid == 65532 && $caps == 0000000000000000 && $secc == 2 && $nnp == 1 ]]; then
    pass "$arch: the server runs as uid 65532, no capabilities, under podman's default seccomp filter, no new privileges"
  else
    fail "$arch: the server's credentials" "uid $uid, CapEff $caps, Seccomp $secc, NoNewPrivs $nnp"
  fi
  # Every loop runs one engine: epoll, the default, which is also all that a
  # profile refusing io_uring leaves.
  engine=$(engine_of "$server")
  if [[ $engine == epoll ]]; then
    pass "$arch: engine: epoll (podman's default seccomp profile: io_uring $(uring_under_default_seccomp))"
  else
    fail "$arch: the engine under podman's default seccomp profile" "runs $engine, expected epoll"
  fi

  # The image's health check, as podman runs it: healthy while the server
  # serves; unhealthy within its 2 s while the server hangs (stopped by
  # SIGSTOP, its listening socket still taking connections); healthy again.
  out=$(pm healthcheck run "$NAME" 2>&1 | grep -v 'systemd connection')
  IFS='|' read -r status code output <<<"$(health)"
  if [[ $status == healthy && $code == 0 && -z $output ]]; then
    pass "$arch: podman healthcheck run: healthy (/hello-check exited 0)"
  else
    fail "$arch: podman healthcheck run while it serves" "status $status, exit $code, '$output' $out"
  fi
  kill -STOP "$server"
  start=$(date +%s%N)
  out=$(pm healthcheck run "$NAME" 2>&1 | grep -v 'systemd connection')
  took=$((($(date +%s%N) - start) / 1000000))
  kill -CONT "$server"
  IFS='|' read -r status code output <<<"$(health)"
  if [[ $out == unhealthy && $code == 1 && $output == "hello-check: no whole reply within 2 s" ]] && ((took < 3000)); then
    pass "$arch: podman healthcheck run with the server hung: unhealthy in ${took} ms ($output)"
  else
    fail "$arch: podman healthcheck run with the server hung" "'$out', exit $code, '$output', ${took} ms"
  fi
  out=$(pm healthcheck run "$NAME" 2>&1 | grep -v 'systemd connection')
  IFS='|' read -r status code output <<<"$(health)"
  if [[ $code == 0 && $status == healthy ]]; then
    pass "$arch: podman healthcheck run once it goes on: healthy"
  else
    fail "$arch: podman healthcheck run once the server goes on" "status $status, exit $code, '$output' $out"
  fi

  start=$(date +%s)
  pm stop -t 10 "$NAME" >/dev/null 2>"$state/stop.err"
  took=$(($(date +%s) - start))
  code=$(pm inspect --format '{{.State.ExitCode}}' "$NAME")
  if [[ $code == 143 ]] && ! grep -q SIGKILL "$state/stop.err"; then
    pass "$arch: podman stop: SIGTERM ended it at once, exit code 143 (${took}s)"
  else
    fail "$arch: podman stop" "exit code $code after ${took}s; $(head -c 200 "$state/stop.err")"
  fi
  pm rm -f "$NAME" >/dev/null 2>&1
  # The README's way to set the health check by hand, in its exec form, which
  # podman runs without a shell (the first container has gone: port 8090).
  if [[ $arch == amd64 ]]; then
    out=$(pm run -d --name "$NAME-check" --network host --read-only --cap-drop ALL \
      --health-cmd 'CMD /hello-check' --health-interval 10s --health-timeout 3s --health-retries 3 \
      --health-start-period 2s "$image" 2>&1 | grep -v 'systemd connection')
    get "http://127.0.0.1:8090/hello" >/dev/null  # once it listens
    out="$(pm inspect --format '{{json .Config.Healthcheck.Test}}' "$NAME-check" 2>&1)|$(pm healthcheck run "$NAME-check" 2>&1 | grep -v 'systemd connection'; echo "${PIPESTATUS[0]}")"
    if [[ $out == '["CMD","/hello-check"]|0' ]]; then
      pass "$arch: podman run --health-cmd 'CMD /hello-check' (as the README has it): the exec form, healthy"
    else
      fail "$arch: podman run --health-cmd 'CMD /hello-check'" "$out"
    fi
    pm rm -f -t 0 "$NAME-check" >/dev/null 2>&1
  fi

  # The image's health check command against the stopped server: a
  # container of its own in the same network, as a sidecar would run it.
  # shellcheck disable=SC2046
  out=$(pm run --rm --name "$NAME-check" --network host --read-only --cap-drop ALL \
    --security-opt no-new-privileges --entrypoint /hello-check $(run_image "$arch") 2>&1 | grep -v 'systemd connection')
  code=${PIPESTATUS[0]}
  if [[ $code == 1 && $out == "hello-check: connect 127.0.0.1:8090: connection refused" ]]; then
    pass "$arch: the health check against the stopped server: unhealthy, exit 1 ($out)"
  else
    fail "$arch: the health check against the stopped server" "exit $code: $out"
  fi

  # Once more under a CPU quota of 2 CPUs (what --cpus, docker's --cpus and a
  # pod's limits.cpu give): every host CPU stays in the affinity mask, and
  # the server sizes its loops by the quota. Each loop has an epoll set of
  # its own; the accept loop has none.
  if run_err=$(start_container "$arch" --cpus 2); then
    expect_greeting "$on under --cpus 2" "http://127.0.0.1:8090/hello"
    pid=$(pm inspect --format '{{.State.Pid}}' "$NAME")
    server=$(server_pid "$pid")
    bandwidth=$(cpu_bandwidth "$server")
    affinity=$(affinity_cpus "$server")
    loops=$(expected_loops 2 "$affinity")
    threads=$(thread_count "$server")
    sets=$(epoll_sets "$server")
    if [[ $bandwidth == 200000/100000 ]]; then
      pass "$arch: --cpus 2: the container's cgroup has a CPU quota of $bandwidth us per period"
    else
      fail "$arch: --cpus 2: CPU quota in the container's cgroup" "$bandwidth"
    fi
    if ((sets == loops)); then
      pass "$arch: --cpus 2: the server runs $loops event loops with $affinity CPUs in its affinity mask ($sets epoll sets)"
    else
      fail "$arch: --cpus 2: event loops" "$sets epoll sets; expected $loops (a quota of 2 CPUs, $affinity CPUs in the affinity mask)"
    fi
    if [[ $arch == amd64 ]]; then
      if ((threads == loops + 1)); then
        pass "$arch: --cpus 2: $threads threads: the main one and the loops"
      else
        fail "$arch: --cpus 2: threads" "$threads; expected $((loops + 1)), the main one and $loops loops"
      fi
    else
      note "$arch: the thread count under --cpus 2 is checked on amd64 only: qemu-user runs a thread of its own in the process ($threads threads here); the loops are counted by their epoll sets above"
    fi
    pm rm -f -t 10 "$NAME" >/dev/null 2>&1
  else
    fail "$arch: container started with --cpus 2" "$(echo "$run_err" | tail -n 1)"
  fi
}

# The image's root filesystem when no container can be started: its binaries
# run here as the image's user (the arm64 ones by qemu-user).
run_rootfs() { # ARCH
  local arch=$1 rootfs=$state/rootfs-$1 run=() code out
  [[ $arch == amd64 ]] || run=(qemu-aarch64-static)
  if [[ ! -x $rootfs/hello-server ]]; then
    fail "$arch: the image's root filesystem" "could not be unpacked, so nothing could be run"
    return
  fi
  setpriv --reuid 65532 --regid 65532 --clear-groups --inh-caps=-all --bounding-set=-all \
    --no-new-privs "${run[@]}" "$rootfs/hello-server" 2>"$state/fallback.log" &
  fallback_pid=$!
  expect_greeting "the unpacked $arch image" "http://127.0.0.1:8090/hello"
  expect_greeting "the unpacked $arch image" "http://[::1]:8090/hello"
  if [[ $(cat "$state/fallback.log") == "$STARTUP" ]]; then pass "$arch: its log: the start-up line"; else fail "$arch: its log" "$(head -c 300 "$state/fallback.log")"; fi
  if out=$("${run[@]}" "$rootfs/hello-check" 2>&1); then pass "$arch: its /hello-check: healthy"; else fail "$arch: its /hello-check while it serves" "$out"; fi
  kill -TERM "$fallback_pid"
  wait "$fallback_pid"
  code=$?
  fallback_pid=
  if ((code == 143)); then pass "$arch: SIGTERM ends it: status 143"; else fail "$arch: SIGTERM ends it" "status $code"; fi
  out=$("${run[@]}" "$rootfs/hello-check" 2>&1)
  code=$?
  if ((code == 1)); then pass "$arch: its /hello-check once it has stopped: unhealthy ($out)"; else fail "$arch: its /hello-check once it has stopped" "exit $code: $out"; fi
}

for arch in "${ARCHES[@]}"; do
  if [[ $arch == arm64 ]] && ! why=$(arm64_runs); then
    note "arm64: this kernel cannot run arm64 programs in a container: $why"
    note "arm64: checking the image's root filesystem instead, its binaries run here by qemu-aarch64-static"
    run_rootfs arm64
    continue
  fi
  if ! run_checks "$arch"; then
    note "no $arch container can be started on this machine: $(echo "$run_err" | tail -n 1)"
    note "checking the $arch image's root filesystem instead, its binaries run here as the image's user"
    run_rootfs "$arch"
  fi
done

finish
