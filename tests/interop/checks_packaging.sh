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

# The unit's SystemCallFilter lines, expanded through this systemd's sets:
# io_uring_setup, io_uring_enter and io_uring_register must stay allowed, so
# that the installed server can serve with its io_uring engine.
unit_allows_uring() {
  local unit=$root/packaging/hello-server.service
  python3 - "$unit" <<'PY'
import re, subprocess, sys
text = subprocess.run(["systemd-analyze", "syscall-filter"], capture_output=True, text=True).stdout
sets, cur = {}, None
for block in text.split("\n\n"):
    lines = [l.strip() for l in block.strip().splitlines() if l.strip() and not l.strip().startswith("#")]
    if lines and lines[0].startswith("@"):
        sets[lines[0]] = lines[1:]
def expand(name, seen=()):
    if not name.startswith("@"):
        return {name}
    out = set()
    for m in sets.get(name, []):
        if m not in seen:
            out |= expand(m, seen + (name,))
    return out
allowed = set()
for line in open(sys.argv[1]):
    m = re.match(r"SystemCallFilter=(~?)(.*)", line.strip())
    if not m:
        continue
    names = set().union(*(expand(n) for n in m.group(2).split()))
    allowed = allowed - names if m.group(1) else allowed | names
need = {"io_uring_setup", "io_uring_enter", "io_uring_register"}
print("io_uring calls allowed by the unit's filter:", " ".join(sorted(need & allowed)) or "none")
sys.exit(0 if need <= allowed else 1)
PY
}

if usable make && usable cmake; then
  check "make static: not a dynamic executable, serves /hello" 0 static_build
  note() { grep "$1" "$work/check.out" | sed 's/^/  note: /'; }
  note bytes
  if usable systemd-analyze && usable man; then
    check "make install PREFIX=...: binary, unit, man page; systemd-analyze verify" 0 unit_verify
    note exposure
    check "the unit's system-call filter lets io_uring through (systemd $(systemctl --version | awk 'NR == 1 { print $2 }'))" 0 unit_allows_uring
    note "io_uring calls"
  fi
  if usable dpkg; then
    check "make package: dpkg -i, installed binary serves /hello, dpkg -r" 0 "$here/package.sh"
    note depends
  fi
else
  report_missing "make and cmake"
fi
