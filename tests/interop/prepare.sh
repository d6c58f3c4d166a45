# Phase 1 of run.sh, with the normal network: get the clients and the builds.
# Sourced; sets the array `missing` to the clients that could not be had.

# command -> Debian package that provides it
declare -A client_package=(
  [curl]=curl [wget]=wget [ab]=apache2-utils [h2load]=nghttp2-client
  [wrk]=wrk [chromium]=chromium [node]=nodejs [python3]=python3
  [unshare]=util-linux [ip]=iproute2 [ldd]=libc-bin [dpkg]=dpkg [cpack]=cmake
  [systemd-analyze]=systemd [man]=man-db [kubectl]=kubernetes-client [yamllint]=yamllint
)
missing=()

have() { command -v "$1" >/dev/null 2>&1; }

prepare_clients() {
  local wanted=() cmd
  for cmd in "${!client_package[@]}"; do have "$cmd" || wanted+=("$cmd"); done
  have /usr/bin/python3 || wanted+=(python3)
  if ((${#wanted[@]})); then
    local pkgs=() c
    for c in "${wanted[@]}"; do pkgs+=("${client_package[$c]}"); done
    echo "installing missing clients: ${pkgs[*]}" >&2
    if [[ $(id -u) == 0 ]] && have apt-get; then
      # Install one by one: one package that cannot be had must not stop the rest.
      DEBIAN_FRONTEND=noninteractive apt-get update -qq >/dev/null 2>&1
      for c in "${pkgs[@]}"; do
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$c" \
          >/dev/null 2>&1 || echo "apt-get could not install $c" >&2
      done
    else
      echo "not root or no apt-get: cannot install ${pkgs[*]}" >&2
    fi
  fi
  for cmd in "${!client_package[@]}"; do have "$cmd" || missing+=("$cmd"); done
}

prepare_builds() {
  local jobs=${JOBS:-4}
  if [[ ! -x $HELLO_BIN ]]; then
    echo "building $HELLO_BIN" >&2
    make -C "$root" build JOBS="$jobs" >/dev/null || echo "release build failed" >&2
  fi
}

# The schema check of deploy/ (checks_deploy.sh): kubernetes-models and
# js-yaml from the npm registry, pinned, into the build tree.
prepare_deploy_check() {
  local dir=$root/${BUILD:-build}/deploy-check
  [[ -f $dir/node_modules/kubernetes-models/package.json && -f $dir/node_modules/js-yaml/package.json ]] && return 0
  if ! have npm; then
    echo "no npm: the manifest schema check cannot be installed" >&2
    return 0
  fi
  mkdir -p "$dir"
  [[ -f $dir/package.json ]] || echo '{"private": true}' >"$dir/package.json"
  echo "installing kubernetes-models and js-yaml for the manifest check" >&2
  (cd "$dir" && npm install --no-audit --no-fund --loglevel=error kubernetes-models@5.1.0 js-yaml@4.1.0 \
    >/dev/null 2>&1) || echo "npm could not install kubernetes-models" >&2
}
