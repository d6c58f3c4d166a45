# Podman in private namespaces, shared by tests/image/run.sh and
# tests/deploy/run.sh. Sourced; needs root.
#
#   podman_install [PACKAGE...]  installs podman's parts (and PACKAGE...) when missing
#   podman_enter SCRIPT ARG...   re-runs SCRIPT in private mount and network namespaces
#   podman_setup STATE           inside them: cgroup view, containers.conf, store
#   pm ARG...                    podman on the store under STATE
#   arm64_runs                   whether this kernel runs arm64 programs (qemu-user)

have() { command -v "$1" >/dev/null 2>&1; }

podman_install() {
  local wanted=("$@")
  have podman || wanted+=(podman)
  have crun || wanted+=(crun)
  have catatonit || [[ -x /usr/libexec/podman/catatonit ]] || wanted+=(catatonit)
  have curl || wanted+=(curl)
  have ip || wanted+=(iproute2)
  # The arm64 image runs under qemu-user; its binfmt handler is registered below.
  [[ -e /usr/lib/binfmt.d/qemu-aarch64.conf ]] || wanted+=(qemu-user-static)
  if ((${#wanted[@]})); then
    echo "installing: ${wanted[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >/dev/null 2>&1
    apt-get install -y -qq --no-install-recommends "${wanted[@]}" buildah uidmap slirp4netns \
      fuse-overlayfs >/dev/null 2>&1 || echo "apt-get could not install ${wanted[*]}" >&2
  fi
}

# A private mount namespace (for the cgroup view below, and so every mount
# podman makes goes with it) and a private network namespace (port 8090, the
# host network a container joins and any bridge podman makes are the test's
# own).
podman_enter() {
  HELLO_IMAGE_INSIDE=1 exec unshare -m -n --propagation private "$@"
}

podman_setup() {
  state=$1
  ip link set lo up
  rm -rf --one-file-system "$state"
  mkdir -p "$state/store" "$state/run" "$state/tmp" "$state/networks"
  # Rootful podman keeps some state at fixed places whatever its options say:
  # under /run the bridge networks' address database, network namespaces,
  # crun's container state, libpod's events and exit files; under
  # /var/lib/containers the image builder's blob cache, under /var/lib/cni the
  # addresses the bridge plugin hands out. In this mount
  # namespace they go to tmpfs mounts that end with it (nothing else the tests
  # run reads there). Nothing of the host is mounted under $state, which the
  # tests remove at the end.
  mount -t tmpfs -o mode=755 tmpfs /run
  local dir
  for dir in /var/lib/containers /var/lib/cni; do
    mkdir -p "$dir"
    mount -t tmpfs -o mode=700 tmpfs "$dir"
  done
  # crun cannot set up a container on a host with the cgroup v1/v2 hybrid
  # layout when the v2 part has controllers ("cgroups in hybrid mode not
  # supported"): in this mount namespace only, hide the v2 part, so crun sees
  # plain cgroup v1.
  if [[ $(stat -fc %T /sys/fs/cgroup 2>/dev/null) == tmpfs &&
        $(stat -fc %T /sys/fs/cgroup/unified 2>/dev/null) == cgroup2fs &&
        -n $(cat /sys/fs/cgroup/unified/cgroup.controllers 2>/dev/null) ]]; then
    umount /sys/fs/cgroup/unified && echo "note: cgroup v1/v2 hybrid host; the v2 part is hidden from crun in this namespace"
  fi
  # Rootful podman asks crun for RLIMIT_NOFILE 1048576 and a large RLIMIT_NPROC
  # by default; without CAP_SYS_RESOURCE (a sandboxed host, a container in a
  # container) setrlimit fails with EPERM and no container starts. Ask for what
  # this process may have instead: its own hard limits, and for processes no
  # more than kernel.pid_max (more means nothing, and podman runs conmon with
  # that; crun cannot raise it back).
  local nofile nproc pid_max
  nofile=$(ulimit -Hn)
  nproc=$(ulimit -Hu)
  pid_max=$(cat /proc/sys/kernel/pid_max 2>/dev/null || echo 32768)
  [[ $nofile == unlimited ]] && nofile=1048576
  [[ $nproc == unlimited || $nproc -gt $pid_max ]] && nproc=$pid_max
  export CONTAINERS_CONF=$state/containers.conf
  cat >"$CONTAINERS_CONF" <<EOF
# Written by tests/image/podman_env.sh for this test's private podman store.
[containers]
default_ulimits = ["nofile=$nofile:$nofile", "nproc=$nproc:$nproc"]
[network]
network_config_dir = "$state/networks"
[engine]
cgroup_manager = "cgroupfs"
events_logger = "file"
runtime = "crun"
EOF
  echo "note: containers.conf default_ulimits nofile=$nofile nproc=$nproc"
}

# A store of the test's own: the user's images are left alone, and vfs needs
# no overlay support from the kernel (the image is one small layer).
# URL -> "body|status", retried while the server starts; curl's exit status
# when it got no reply.
get() {
  local out rc
  out=$(curl -s --retry 50 --retry-delay 0 --retry-connrefused --retry-max-time 20 -m 20 \
    -w '|%{http_code}' "$1")
  rc=$?
  if ((rc == 0)); then echo "$out"; else echo "${out}curl: exit status $rc"; fi
}

pm() { TMPDIR=$state/tmp podman --root "$state/store" --runroot "$state/run" --storage-driver vfs "$@"; }

# The image from packaging/image.sh (what `make image` runs), built into the store.
build_image() {
  "$root/packaging/image.sh" --root "$state/store" --runroot "$state/run" --storage-driver vfs
}

# The server's process as the host sees it, given the container's PID: the
# container's init is the server itself (no --init), or its child.
server_pid() {
  pgrep -P "$1" -x hello-server || echo "$1"
}

# Threads the server runs: the main thread, which accepts, and one per event
# loop (server/process/server.cpp starts them all before the first accept).
thread_count() {
  local tasks=(/proc/"$1"/task/*)
  echo "${#tasks[@]}"
}

# CPUs the process may run on, from its affinity mask.
affinity_cpus() {
  local list n=0 part
  list=$(awk '/^Cpus_allowed_list:/ { print $2 }' "/proc/$1/status")
  IFS=, read -ra parts <<<"$list"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then n=$((n + ${part#*-} - ${part%-*} + 1)); else n=$((n + 1)); fi
  done
  echo "$n"
}

# The loops a server under a CPU limit of LIMIT CPUs (a whole number) runs
# with AFFINITY CPUs: one per CPU, no more than the limit.
expected_loops() {
  local limit=$1 affinity=$2
  ((affinity < limit)) && echo "$affinity" || echo "$limit"
}

# The engine a server process runs, read off its descriptors: "io_uring"
# (rings only), "epoll" (epoll sets only) or "mixed".
engine_of() {
  local links rings epolls
  links=$(ls -l "/proc/$1/fd" 2>/dev/null)
  rings=$(grep -c 'anon_inode:\[io_uring\]' <<<"$links")
  epolls=$(grep -c 'anon_inode:\[eventpoll\]' <<<"$links")
  if ((rings > 0 && epolls == 0)); then echo io_uring; elif ((epolls > 0 && rings == 0)); then echo epoll; else echo "mixed ($rings rings, $epolls epoll sets)"; fi
}

# Whether podman's default seccomp profile lets io_uring_setup through:
# "allowed" or "refused".
uring_under_default_seccomp() {
  python3 - /usr/share/containers/seccomp.json <<'PY' 2>/dev/null || echo unknown
import json, sys
d = json.load(open(sys.argv[1]))
allowed = any("io_uring_setup" in s.get("names", []) and s.get("action") == "SCMP_ACT_ALLOW"
              for s in d["syscalls"])
print("allowed" if allowed or d.get("defaultAction") == "SCMP_ACT_ALLOW" else "refused")
PY
}

# The cgroup v1 CPU bandwidth of a process, "QUOTA/PERIOD" (QUOTA -1 for none).
cpu_bandwidth() {
  local path dir
  path=$(awk -F: '$2 ~ /(^|,)cpu(,|$)/ { print $3 }' "/proc/$1/cgroup")
  for dir in /sys/fs/cgroup/cpu,cpuacct /sys/fs/cgroup/cpu; do
    [[ -r $dir$path/cpu.cfs_quota_us ]] || continue
    echo "$(cat "$dir$path/cpu.cfs_quota_us")/$(cat "$dir$path/cpu.cfs_period_us")"
    return 0
  done
  echo "unknown"
}

# The cgroup v1 memory limit of a process in bytes.
memory_limit() {
  local path
  path=$(awk -F: '$2 ~ /(^|,)memory(,|$)/ { print $3 }' "/proc/$1/cgroup")
  cat "/sys/fs/cgroup/memory$path/memory.limit_in_bytes" 2>/dev/null || echo "unknown"
}

# Whether the kernel runs arm64 programs here, by qemu-user's binfmt handler,
# as the arm64 image's processes in a container need. Registers the handler
# that qemu-user-static ships when none is (as systemd-binfmt does at boot;
# a machine without systemd has done no such thing): the handler is the
# kernel's, for every process, and opens its interpreter at once ("F"), so
# it also works in a container, where qemu is not in the root filesystem.
# Prints why not when it cannot.
arm64_runs() {
  local dir=/proc/sys/fs/binfmt_misc conf=/usr/lib/binfmt.d/qemu-aarch64.conf
  [[ -e $dir/register ]] || mount -t binfmt_misc binfmt_misc "$dir" 2>/dev/null ||
    { echo "binfmt_misc cannot be mounted"; return 1; }
  if [[ ! -e $dir/qemu-aarch64 ]]; then
    [[ -r $conf ]] || { echo "no $conf (qemu-user-static)"; return 1; }
    cat "$conf" >"$dir/register" 2>/dev/null || { echo "the kernel refused the handler in $conf"; return 1; }
  fi
  [[ $(head -n 1 "$dir/qemu-aarch64") == enabled ]] || { echo "the qemu-aarch64 handler is disabled"; return 1; }
  grep -q '^flags:.*F' "$dir/qemu-aarch64" ||
    { echo "the qemu-aarch64 handler lacks the F flag, so it cannot work in a container"; return 1; }
}

# The image ID of the manifest list's instance for ARCH.
instance_id() { # LIST ARCH
  local digest
  digest=$(pm manifest inspect "$1" | python3 -c '
import json, sys
for m in json.load(sys.stdin)["manifests"]:
    if m["platform"]["architecture"] == sys.argv[1]:
        print(m["digest"])' "$2") || return 1
  pm images --digests --no-trunc --format '{{.Digest}} {{.ID}}' | awk -v d="$digest" '$1 == d { sub(/^sha256:/, "", $2); print $2; exit }'
}
