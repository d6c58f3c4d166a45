#!/usr/bin/env bash
# Interoperability checks: real HTTP clients against the release binary.
#
#   tests/interop/run.sh [--allow-missing] [--no-packaging]
#
# Phase 1 (normal network): install missing clients, build what is missing.
# Phase 2 (private network namespace, so port 8090 never clashes): start the
# server and run every client against 127.0.0.1:8090 and [::1]:8090.
# A client that cannot be had is a failure unless --allow-missing is given.
# Connections are counted with the namespace's own TCP counter PassiveOpens,
# which only this server's listening socket can raise.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
allow_missing=0
packaging=1
for arg in "$@"; do
  case $arg in
    --allow-missing) allow_missing=1 ;;
    --no-packaging) packaging=0 ;;
    *) echo "usage: $0 [--allow-missing] [--no-packaging]" >&2; exit 2 ;;
  esac
done
export HELLO_BIN=${HELLO_BIN:-$root/${BUILD:-build}/release/hello-server}

if [[ -z ${HELLO_INTEROP_INSIDE:-} ]]; then
  # shellcheck source=prepare.sh
  source "$here/prepare.sh"
  prepare_clients
  prepare_builds
  prepare_deploy_check
  export HELLO_INTEROP_INSIDE=1 HELLO_INTEROP_MISSING="${missing[*]}"
  # As non-root, a user namespace of its own grants the network namespace.
  exec unshare $( [[ $(id -u) == 0 ]] || echo -r) -n "$0" "$@"
fi

# ---- inside the private namespace ----
# shellcheck source=lib.sh
source "$here/lib.sh"
ip link set lo up
work=$(mktemp -d)
trap 'stop_server; rm -rf "$work"' EXIT
start_server "$HELLO_BIN" "$work/server.log" || { echo "FAIL server start"; echo "0 passed, 1 failed"; exit 1; }

for client in $HELLO_INTEROP_MISSING; do report_missing "$client"; done

# shellcheck source=checks_curl.sh
source "$here/checks_curl.sh"
# shellcheck source=checks_other.sh
source "$here/checks_other.sh"
if (( packaging )); then
  # shellcheck source=checks_packaging.sh
  source "$here/checks_packaging.sh"
else
  skip "static build and Debian package" "--no-packaging given"
fi

# shellcheck source=checks_deploy.sh
source "$here/checks_deploy.sh"

check_server_survived "$work/server.log"
finish
