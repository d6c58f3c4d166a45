# Installation and packaging: static binary, systemd unit, Debian package.
# Each serves /hello in a network namespace of its own, so our count stays 0.

static_build() { make -C "$root" static BUILD="${BUILD:-build}" JOBS="${JOBS:-4}" 2>&1 | grep -v '^make\|^gmake\|^\[' ; }

# Install into a temporary prefix, so the unit's ExecStart exists on this host.
unit_verify() {
  local prefix=$work/prefix unit
  make -C "$root" install BUILD="${BUILD:-build}" JOBS="${JOBS:-4}" PREFIX="$prefix" >/dev/null 2>&1 || { echo "make install failed"; return 1; }
  unit=$prefix/lib/systemd/system/hello-server.service
  for f in "$prefix/bin/hello-server" "$unit" "$prefix/share/man/man1/hello-server.1"; do
    [[ -e $f ]] || { echo "not installed: $f"; return 1; }
  done
  MANPATH=$prefix/share/man systemd-analyze verify "$unit" || return 1
  systemd-analyze security --offline=true "$unit" | grep 'Overall exposure level'
}

if usable make && usable cmake; then
  check "make static: not a dynamic executable, serves /hello" 0 static_build
  note() { grep "$1" "$work/check.out" | sed 's/^/  note: /'; }
  note bytes
  if usable systemd-analyze && usable man; then
    check "make install PREFIX=...: binary, unit, man page; systemd-analyze verify" 0 unit_verify
    note exposure
  fi
  if usable dpkg; then
    check "make package: dpkg -i, installed binary serves /hello, dpkg -r" 0 "$here/package.sh"
    note depends
  fi
else
  report_missing "make and cmake"
fi
