#!/usr/bin/env bash
# The Kubernetes manifests of deploy/, run for real by podman (make
# test-deploy; make static and make static-arm64 first):
#
#   tests/deploy/run.sh
#
# Renders the stable track (deploy/overlays/stable) with kubectl kustomize,
# builds the image as `make image` does into a private podman store, and
# gives the Deployment and the Service to `podman kube play` in private
# mount and network namespaces (the podman setup of tests/image/run.sh).
# Then checks from outside the pod: it runs, GET /hello answers at the pod's
# address and on the port podman publishes, the probes, the user,
# capabilities and read-only root, the CPU quota and memory limit of the
# manifest in the container's cgroup, the event loops the server runs under
# that quota, and that a stop ends it by SIGTERM. Then plays the canary
# track (deploy/overlays/canary): its one replica runs with its own labels,
# serves, answers its probe and stops by SIGTERM.
#
# Two changes from the manifests as a cluster gets them, made by a kustomize
# overlay: one stable replica, since podman publishes each pod's container
# port 8090 on the same host port, so a second pod in this one namespace
# cannot start (a cluster gives each pod its own address; for the same
# reason the canary plays once the stable pod has gone); and nothing but the
# Deployments and the Service, the kinds podman plays (the NetworkPolicy,
# the PodDisruptionBudget and the HorizontalPodAutoscaler are the cluster's
# own business). The pod gets podman's bridge network, made inside the
# private network namespace: with --network host podman refuses the
# container port ("PortMappings can only be used with Bridge or slirp4netns
# networking").
#
# What podman cannot do the way a kubelet does is said in NOTE lines, each
# with what is checked instead. Every other line is PASS or FAIL.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD:-build}
[[ $build == /* ]] || build=$root/$build
readonly GREETING='hello from GO!!!'
readonly POD=hello-server-pod-0
readonly CTR=$POD-hello-server
# shellcheck source-path=SCRIPTDIR source=../image/podman_env.sh
source "$root/tests/image/podman_env.sh"

if [[ -z ${HELLO_IMAGE_INSIDE:-} ]]; then
  [[ -x $build/static/hello-server ]] || { echo "FAIL no static binary at $build/static/hello-server (make static)"; exit 1; }
  if [[ $(id -u) != 0 ]]; then
    echo "FAIL deploy test: needs root (rootful podman in private namespaces); no pod was started"
    exit 1
  fi
  extra=()
  [[ -x /usr/bin/kubectl ]] || have kubectl || extra+=(kubernetes-client)
  have nsenter || extra+=(util-linux)
  podman_install "${extra[@]}"
  have podman || { echo "FAIL podman: not installed and apt-get could not install it"; exit 1; }
  have kubectl || { echo "FAIL kubectl: not installed and apt-get could not install kubernetes-client"; exit 1; }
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

podman_setup "$build/deploy/test"
cleanup() {
  pm kube down "$state/play.yaml" >/dev/null 2>&1
  pm pod rm -af -t 0 >/dev/null 2>&1
  pm rm -af -t 0 >/dev/null 2>&1
  pm network prune -f >/dev/null 2>&1
  pm rmi -af >/dev/null 2>&1
  rm -rf --one-file-system "$state"
}
trap cleanup EXIT
echo "versions: $(podman --version); $(crun --version 2>/dev/null | head -1); $(kubectl version --client 2>/dev/null | head -1); kernel $(uname -r)"

# ---- render ----
# An overlay on the stable track (kustomize takes a base by a relative path only).
mkdir -p "$state/overlay"
cat >"$state/overlay/kustomization.yaml" <<EOF
apiVersion: kustomize.config.k8s.io/v1beta1
kind: Kustomization
resources:
  - $(realpath --relative-to="$state/overlay" "$root/deploy/overlays/stable")
replicas:
  - name: hello-server
    count: 1
EOF
if ! kubectl kustomize "$state/overlay" >"$state/rendered.yaml" 2>"$state/kustomize.err"; then
  fail "kubectl kustomize deploy/overlays/stable (one replica)" "$(tail -n 2 "$state/kustomize.err" | tr '\n' ' ')"
  finish
  exit 1
fi
# The Deployment and the Service, as separate documents.
plays() { awk -v RS='\n---\n' -v ORS='\n---\n' '/(^|\n)kind: (Deployment|Service)\n/' "$1"; }
plays "$state/rendered.yaml" >"$state/play.yaml"
kinds=$(grep '^kind:' "$state/play.yaml" | sort | tr '\n' ' ')
if [[ $kinds == "kind: Deployment kind: Service " ]] && grep -q '^  replicas: 1$' "$state/play.yaml"; then
  pass "kubectl kustomize deploy/overlays/stable: the Deployment (one replica) and the Service to play"
else
  fail "kubectl kustomize deploy/overlays/stable" "kinds: $kinds"
fi
# The canary as it is: one replica and no Service of its own.
if kubectl kustomize "$root/deploy/overlays/canary" >"$state/canary-rendered.yaml" 2>"$state/kustomize.err"; then
  plays "$state/canary-rendered.yaml" >"$state/canary.yaml"
  kinds=$(grep '^kind:' "$state/canary.yaml" | sort | tr '\n' ' ')
  if [[ $kinds == "kind: Deployment " ]] && grep -q '^  replicas: 1$' "$state/canary.yaml"; then
    pass "kubectl kustomize deploy/overlays/canary: its Deployment (one replica) to play, and no Service of its own"
  else
    fail "kubectl kustomize deploy/overlays/canary" "kinds: $kinds"
  fi
else
  fail "kubectl kustomize deploy/overlays/canary" "$(tail -n 2 "$state/kustomize.err" | tr '\n' ' ')"
fi

# What the manifest asks for, read from the rendered Deployment: the image,
# the probes and the container's limits.
manifest() { # KEY -> value
  python3 - "$state/play.yaml" "$1" <<'PY'
import re, sys
text, key = open(sys.argv[1]).read(), sys.argv[2]
def block(name):
    # The lines under "name:", by indentation.
    m = re.search(r"^( *)" + name + r":\n((?:\1 .*\n)+)", text, re.M)
    return m.group(2) if m else ""
def field(src, name):
    m = re.search(r"^[ -]*" + name + r": *\"?([^\"\n]*)\"?$", src, re.M)
    return m.group(1) if m else ""
if key == "image":
    print(field(text, "image"))
elif key == "limits":
    lim = block("limits")
    cpu, mem = field(lim, "cpu"), field(lim, "memory")
    cpu = float(cpu[:-1]) / 1000 if cpu.endswith("m") else float(cpu)
    units = {"Ki": 1 << 10, "Mi": 1 << 20, "Gi": 1 << 30, "k": 10**3, "M": 10**6, "G": 10**9}
    u = re.match(r"(\d+)([A-Za-z]*)$", mem)
    print(f"{int(cpu * 100000)}/100000 {int(u.group(1)) * units.get(u.group(2), 1)}")
elif key in ("livenessProbe", "readinessProbe"):
    p = block(key)
    print("|".join(field(p, k) for k in ("path", "port", "initialDelaySeconds", "periodSeconds",
                                         "timeoutSeconds", "failureThreshold")))
elif key == "grace":
    print(field(text, "terminationGracePeriodSeconds"))
PY
}
image=$(manifest image)
read -r want_cpu want_mem <<<"$(manifest limits)"
liveness=$(manifest livenessProbe)
readiness=$(manifest readinessProbe)
grace=$(manifest grace)
echo "manifest: image $image; limits cpu $want_cpu, memory $want_mem; liveness $liveness; readiness $readiness; grace ${grace}s"

# ---- image ----
out=$(build_image 2>&1)
if [[ $? == 0 ]] && pm image exists "$image"; then
  pass "image built as make image builds it, and it is the manifest's $image (${out#image: })"
else
  fail "image $image built" "$(echo "$out" | tail -n 3 | tr '\n' ' ')"
  finish
  exit 1
fi

# ---- play ----
expect_greeting() { # what URL
  local got
  got=$(get "$2")
  if [[ $got == "$GREETING"$'\n|200' ]]; then pass "$1: GET $2: 200, the greeting"; else fail "$1: GET $2" "$got"; fi
}

play() {
  pm kube play "$state/play.yaml" >"$state/play.out" 2>"$state/play.err"
}
# What podman made of the manifest, read from the container it created: for
# when the pod cannot run, so that what it was given is still checked.
check_created() {
  local got want
  got=$(pm inspect --format '{{.Config.User}} {{.HostConfig.ReadonlyRootfs}} {{.HostConfig.CpuQuota}}/{{.HostConfig.CpuPeriod}} {{.HostConfig.Memory}} {{len .EffectiveCaps}} {{.Config.Healthcheck.Interval}}' "$CTR" 2>&1)
  want="65532:65532 true $want_cpu $want_mem 0 ${liveness_period}s"
  if [[ $got == "$want" ]]; then
    pass "the container podman created: user, read-only root, CPU quota, memory limit, no capabilities, liveness health check as the manifest has them ($got)"
  else
    fail "the container podman created" "got '$got', expected '$want'"
  fi
}
liveness_period=$(cut -d'|' -f4 <<<"$liveness")
if ! play || [[ $(pm pod inspect --format '{{.State}}' "$POD" 2>&1) != Running ||
                $(pm inspect --format '{{.State.Status}}' "$CTR" 2>&1) != running ]]; then
  echo "NOTE podman kube play could not start the pod: $(grep -v '^$' "$state/play.err" | tail -n 2 | tr '\n' ' ')"
  fail "podman kube play: pod $POD running" "pod $(pm pod inspect --format '{{.State}}' "$POD" 2>&1), container $(pm inspect --format '{{.State.Status}}' "$CTR" 2>&1)"
  if pm container exists "$CTR"; then
    check_created
  else
    echo "NOTE podman created no container, so there is nothing more to check"
  fi
  finish
  exit 1
fi
pass "podman kube play: pod $POD running, container $CTR running"
# Periodic health checks are systemd timers; without systemd podman says so
# and runs them only when asked (below).
if grep -q 'unable to get systemd connection' "$state/play.err"; then
  note "no systemd here: podman runs no health check on a timer, only on 'podman healthcheck run'"
fi

cid=$(pm inspect --format '{{.Id}}' "$CTR")
pid=$(pm inspect --format '{{.State.Pid}}' "$CTR")
server=$(server_pid "$pid")
pod_ip=$(pm inspect --format '{{range .NetworkSettings.Networks}}{{.IPAddress}}{{end}}' "$CTR")
expect_greeting "the pod at its bridge address (as the Service and the kubelet reach it)" "http://$pod_ip:8090/hello"
expect_greeting "the port podman publishes" "http://127.0.0.1:8090/hello"

# ---- probes ----
IFS='|' read -r l_path l_port l_delay l_period l_timeout l_failures <<<"$liveness"
hc=$(pm inspect --format '{{.Config.Healthcheck.StartPeriod}} {{.Config.Healthcheck.Interval}} {{.Config.Healthcheck.Timeout}} {{.Config.Healthcheck.Retries}} {{json .Config.Healthcheck.Test}}' "$CTR" 2>&1)
read -r hc_start hc_interval hc_timeout hc_retries hc_test <<<"$hc"
if [[ $hc_test == *"$l_path"* && $hc_start == "${l_delay}s" && $hc_interval == "${l_period}s" &&
      $hc_timeout == "${l_timeout}s" && $hc_retries == "$l_failures" ]]; then
  pass "liveness probe in force as podman's health check: $hc_test, start period $hc_start, every $hc_interval, timeout $hc_timeout, $hc_retries retries"
else
  fail "liveness probe as a health check" "got $hc; the manifest's $liveness"
fi
hc_out=$(pm healthcheck run "$CTR" 2>&1)
hc_rc=$?
if ((hc_rc == 0)); then
  pass "podman healthcheck run: $hc_out"
else
  # Podman runs an httpGet probe as "curl -f URL" through /bin/sh inside the
  # container, and 4.3 gives a named port ("$l_port") the number 0.
  why=()
  image_root=$(pm image mount "$image" 2>/dev/null)
  [[ $hc_test == *CMD-SHELL* && -n $image_root && ! -e $image_root/bin/sh ]] &&
    why+=("it runs the probe as a shell command in the container, and the image has no /bin/sh (nor curl): $(cd "$image_root" && find . -type f | sed 's|^\.||' | tr '\n' ' ')")
  pm image unmount "$image" >/dev/null 2>&1
  [[ $hc_test == *":0/"* ]] && why+=("it made the probe's named port '$l_port' port 0")
  if ((${#why[@]})); then
    note "podman healthcheck run: '$hc_out' (status $hc_rc): ${why[0]}${why[1]:+; ${why[1]}}"
    # The probe's own request, from the host's curl in the pod's network
    # namespace, as the health check would make it with the port resolved.
    probe=$(nsenter -n -t "$server" curl -sS -f -m "$l_timeout" -o /dev/null -w '%{http_code}' "http://localhost:8090$l_path" 2>&1)
    if [[ $probe == 200 ]]; then
      pass "the liveness probe's request in the pod's network namespace: curl -f http://localhost:8090$l_path: 200"
    else
      fail "the liveness probe's request in the pod's network namespace" "$probe"
    fi
  else
    fail "podman healthcheck run" "status $hc_rc: $hc_out"
  fi
fi
IFS='|' read -r r_path _ _ _ r_timeout _ <<<"$readiness"
if pm inspect "$CTR" | grep -qi readiness; then
  pass "readiness probe: podman keeps it"
else
  # The kubelet's readiness probe is an HTTP GET to the pod's address; the
  # Service sends traffic only while it answers 200-399.
  note "readiness probe: podman $(podman --version | awk '{print $3}') has no readiness checks; its request is made from outside instead"
  probe=$(curl -sS -m "$r_timeout" -o /dev/null -w '%{http_code}' "http://$pod_ip:8090$r_path" 2>&1)
  if [[ $probe == 200 ]]; then
    pass "the readiness probe's request, as the kubelet makes it: GET http://$pod_ip:8090$r_path within ${r_timeout}s: 200"
  else
    fail "the readiness probe's request" "$probe"
  fi
fi

# ---- the server's process, as the host sees it ----
uid=$(awk '/^Uid:/ { print $2 ":" $3 ":" $4 ":" $5 }' "/proc/$server/status")
gid=$(awk '/^Gid:/ { print $2 }' "/proc/$server/status")
caps=$(awk '/^Cap(Prm|Eff|Bnd|Amb):/ { printf "%s ", $2 }' "/proc/$server/status")
nnp=$(awk '/^NoNewPrivs:/ { print $2 }' "/proc/$server/status")
secc=$(awk '/^Seccomp:/ { print $2 }' "/proc/$server/status")
if [[ $uid == 65532:65532:65532:65532 && $gid == 65532 && $caps == "0000000000000000 0000000000000000 0000000000000000 0000000000000000 " &&
      $nnp == 1 && $secc == 2 ]]; then
  pass "the server runs as uid 65532 gid 65532, no capabilities (permitted, effective, bounding, ambient), no new privileges, under a seccomp filter"
else
  fail "the server's credentials" "uid $uid gid $gid, caps $caps, NoNewPrivs $nnp, Seccomp $secc"
fi
root_opts=$(awk '$5 == "/" { print $6 }' "/proc/$server/mountinfo" | tail -n 1)
if [[ $root_opts == ro* ]]; then
  pass "its root filesystem is mounted read-only ($root_opts)"
else
  fail "read-only root" "mount options of / are '$root_opts'"
fi
bandwidth=$(cpu_bandwidth "$server")
memory=$(memory_limit "$server")
if [[ $bandwidth == "$want_cpu" ]]; then
  pass "CPU quota in the container's cgroup: $bandwidth us per period, the manifest's limit"
else
  fail "CPU quota" "cgroup has $bandwidth, the manifest asks $want_cpu"
fi
if [[ $memory == "$want_mem" ]]; then
  pass "memory limit in the container's cgroup: $memory bytes, the manifest's"
else
  fail "memory limit" "cgroup has $memory, the manifest asks $want_mem"
fi
quota=${want_cpu%/*} period=${want_cpu#*/}
limit=$(((quota + period - 1) / period))
affinity=$(affinity_cpus "$server")
loops=$(expected_loops "$limit" "$affinity")
threads=$(thread_count "$server")
if ((threads == loops + 1)); then
  pass "the server runs $loops event loops under the quota of $limit CPUs with $affinity CPUs in its affinity mask ($threads threads: the main one and the loops)"
else
  fail "event loops under the quota" "$threads threads; expected $((loops + 1)), the main one and $loops loops (a quota of $limit CPUs, $affinity CPUs in the affinity mask)"
fi

# ---- stop ----
# A kubelet sends SIGTERM and waits the grace period before SIGKILL.
died() { # container -> exit code podman recorded when it died
  pm events --stream=false --filter "container=$1" --filter event=died --format '{{.ContainerExitCode}}' 2>/dev/null | tail -n 1
}
start=$(date +%s)
pm --log-level=debug kube down "$state/play.yaml" >"$state/down.out" 2>"$state/down.err"
down_rc=$?
took=$(($(date +%s) - start))
code=$(died "$CTR")
left=$(pm ps -aq | wc -l)
if ((down_rc == 0 && left == 0)); then
  pass "podman kube down: pod and containers removed (${took}s)"
else
  fail "podman kube down" "status $down_rc, $left containers left; $(grep -v level=debug "$state/down.err" | tail -n 2 | tr '\n' ' ')"
fi
if [[ $code == 143 ]] && ! grep -q "Sending signal 9 to container $cid" "$state/down.err"; then
  pass "podman kube down: SIGTERM ended the server, exit code 143, no SIGKILL"
elif grep -q "Sending signal 9 to container $cid" "$state/down.err"; then
  wait_for=$(grep -o "Stopping ctr $cid (timeout [0-9]*)" "$state/down.err" | grep -o '[0-9]*)' | tr -d ')')
  note "podman kube down stopped the container with a timeout of ${wait_for:-?}s and sent SIGKILL (exit code $code); a stop with the manifest's grace period of ${grace}s is checked instead"
  if play && [[ $(pm inspect --format '{{.State.Status}}' "$CTR" 2>&1) == running ]]; then
    cid=$(pm inspect --format '{{.Id}}' "$CTR")
    expect_greeting "the pod played again" "http://127.0.0.1:8090/hello"
    start=$(date +%s)
    pm --log-level=debug pod stop -t "$grace" "$POD" >/dev/null 2>"$state/stop.err"
    took=$(($(date +%s) - start))
    code=$(pm inspect --format '{{.State.ExitCode}}' "$CTR")
    if [[ $code == 143 ]] && ((took < grace)) && ! grep -q "Sending signal 9 to container $cid" "$state/stop.err" &&
       ! grep -qi 'resorting to SIGKILL\|timed out' "$state/stop.err"; then
      pass "podman pod stop -t $grace (SIGTERM, then the grace period): exit code 143 by SIGTERM in ${took}s, no SIGKILL"
    else
      fail "podman pod stop -t $grace" "exit code $code after ${took}s; $(grep -i 'signal\|kill' "$state/stop.err" | tail -n 3 | tr '\n' ' ')"
    fi
    pm kube down "$state/play.yaml" >/dev/null 2>&1
  else
    fail "podman kube play, a second time" "$(tail -n 1 "$state/play.err")"
  fi
else
  fail "podman kube down ended the server by SIGTERM" "exit code '$code'"
fi

# ---- the canary ----
# Played once the stable pod has gone: its pod would publish the same host
# port. In a cluster it runs beside the stable pods and the stable Service
# sends it its share of the connections, at its own address.
readonly CANARY_POD=hello-server-canary-pod-0
readonly CANARY_CTR=$CANARY_POD-hello-server
pm kube play "$state/canary.yaml" >"$state/canary-play.out" 2>"$state/canary-play.err"
if [[ $(pm inspect --format '{{.State.Status}}' "$CANARY_CTR" 2>&1) == running ]]; then
  pass "podman kube play deploy/overlays/canary: pod $CANARY_POD running, container $CANARY_CTR running"
  labels=$(pm pod inspect --format '{{index .Labels "track"}}|{{index .Labels "app.kubernetes.io/instance"}}|{{index .Labels "app.kubernetes.io/name"}}|{{index .Labels "app.kubernetes.io/version"}}' "$CANARY_POD" 2>&1)
  if [[ $labels == "canary|hello-server-canary|hello-server|$(cut -d: -f2 <<<"$image")" ]]; then
    pass "the canary's pod: track canary, instance hello-server-canary, name hello-server (what the stable Service selects), version of its image"
  else
    fail "the canary's pod labels" "track|instance|name|version: $labels"
  fi
  canary=$(server_pid "$(pm inspect --format '{{.State.Pid}}' "$CANARY_CTR")")
  canary_ip=$(pm inspect --format '{{range .NetworkSettings.Networks}}{{.IPAddress}}{{end}}' "$CANARY_CTR")
  expect_greeting "the canary pod at its bridge address" "http://$canary_ip:8090/hello"
  probe=$(curl -sS -m "$r_timeout" -o /dev/null -w '%{http_code}' "http://$canary_ip:8090$r_path" 2>&1)
  if [[ $probe == 200 ]]; then
    pass "the canary's readiness probe request: GET http://$canary_ip:8090$r_path within ${r_timeout}s: 200"
  else
    fail "the canary's readiness probe request" "$probe"
  fi
  uid=$(awk '/^Uid:/ { print $2 }' "/proc/$canary/status")
  bandwidth=$(cpu_bandwidth "$canary")
  if [[ $uid == 65532 && $bandwidth == "$want_cpu" ]]; then
    pass "the canary's server runs as uid 65532 under the manifest's CPU quota ($bandwidth)"
  else
    fail "the canary's server" "uid $uid, CPU quota $bandwidth (the manifest asks $want_cpu)"
  fi
  # The stop as the manifest's grace period has it (what kube down does in
  # podman 4.3 is noted for the stable pod above).
  cid=$(pm inspect --format '{{.Id}}' "$CANARY_CTR")
  start=$(date +%s)
  pm --log-level=debug pod stop -t "$grace" "$CANARY_POD" >/dev/null 2>"$state/stop.err"
  took=$(($(date +%s) - start))
  code=$(pm inspect --format '{{.State.ExitCode}}' "$CANARY_CTR")
  if [[ $code == 143 ]] && ((took < grace)) && ! grep -q "Sending signal 9 to container $cid" "$state/stop.err"; then
    pass "the canary: podman pod stop -t $grace: exit code 143 by SIGTERM in ${took}s, no SIGKILL"
  else
    fail "the canary: podman pod stop -t $grace" "exit code $code after ${took}s"
  fi
  pm kube down "$state/canary.yaml" >/dev/null 2>&1
else
  fail "podman kube play deploy/overlays/canary" "container $(pm inspect --format '{{.State.Status}}' "$CANARY_CTR" 2>&1); $(grep -v '^$' "$state/canary-play.err" | tail -n 2 | tr '\n' ' ')"
fi

finish
