#!/usr/bin/env bash
# Makes sure the commands a step needs are there, installing their Debian
# packages when missing (as root, with apt-get); otherwise says in one line
# which packages to install, and fails:
#
#   packaging/debian-tools.sh STEP PACKAGE:COMMAND...
#
# e.g. packaging/debian-tools.sh static-arm64 g++-aarch64-linux-gnu:aarch64-linux-gnu-g++
set -euo pipefail

step=$1
shift
have() { command -v "$1" >/dev/null 2>&1; }
missing() {
  local pair
  for pair in "$@"; do have "${pair#*:}" || echo "${pair%%:*}"; done
}

packages=$(missing "$@" | sort -u | tr '\n' ' ')
if [[ -n $packages && $(id -u) == 0 ]] && have apt-get; then
  echo "$step: installing ${packages% }" >&2
  export DEBIAN_FRONTEND=noninteractive
  # shellcheck disable=SC2086 # one word per package
  { apt-get update -qq && apt-get install -y -qq --no-install-recommends $packages; } >/dev/null 2>&1 || true
  packages=$(missing "$@" | sort -u | tr '\n' ' ')
fi
if [[ -n $packages ]]; then
  commands=()
  for pair in "$@"; do have "${pair#*:}" || commands+=("${pair#*:}"); done
  read -ra pkgs <<<"$packages"
  echo "$step: ${commands[*]} not found: install the Debian package${pkgs[1]:+s} ${pkgs[*]} (apt-get install ${pkgs[*]})" >&2
  exit 1
fi
