#!/usr/bin/env bash
# package.sh: build the Debian package, install it with dpkg -i, check that the
# installed binary, unit and man page are there and that it serves /hello,
# then remove the package again. Refuses to touch an already installed one.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-build}
if dpkg -s hello-server >/dev/null 2>&1; then
  echo "a hello-server package is installed already; not replacing it"; exit 1
fi
make -C "$root" package BUILD="$build" JOBS="${JOBS:-4}" >/dev/null || { echo "make package failed"; exit 1; }
deb=$(ls "$root/$build"/package/hello-server_*.deb 2>/dev/null | head -n 1)
[[ -n $deb ]] || { echo "no .deb under $build/package"; exit 1; }
echo "$(basename "$deb"): $(stat -c %s "$deb") bytes; depends: $(dpkg-deb -f "$deb" Depends)"
dpkg -i "$deb" >/dev/null || { echo "dpkg -i failed"; exit 1; }
trap 'dpkg -r hello-server >/dev/null || echo "dpkg -r failed"' EXIT
status=0
sbom=/usr/share/hello-server/hello-server.spdx.json
copyright=/usr/share/doc/hello-server/copyright
for f in /usr/bin/hello-server /usr/lib/systemd/system/hello-server.service /usr/share/man/man1/hello-server.1 \
  "$copyright" "$sbom"; do
  [[ -e $f ]] || { echo "not installed: $f"; status=1; }
done
grep -qx 'License: Apache-2.0' "$copyright" || { echo "$copyright: no License: Apache-2.0"; status=1; }
# The SPDX document describes the installed binary, each library it needs and
# the start-up objects linked into it, as installed.
"$root/tests/sbom/check_sbom.py" --static crti.o,crtn.o --dynamic needed "$sbom" /usr/bin/hello-server || status=1
grep -qx 'ExecStart=/usr/bin/hello-server' /usr/lib/systemd/system/hello-server.service || { echo "unit ExecStart wrong"; status=1; }
"$root/tests/interop/check_binary.sh" /usr/bin/hello-server || status=1
exit $status
