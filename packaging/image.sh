#!/usr/bin/env bash
# Builds the container image from the static binary (make static first):
#
#   packaging/image.sh [PODMAN_GLOBAL_OPTION...]
#
# Tags localhost/hello-server:VERSION and :latest, with podman, or buildah
# when podman is missing; installs podman with apt-get when neither is there
# (as root). The options go before podman's subcommand (tests/image/run.sh
# passes a private --root/--runroot). Environment overrides for the labels:
#   HELLO_IMAGE_SOURCE    org.opencontainers.image.source  (default: git remote "origin", else "unknown")
#   HELLO_IMAGE_LICENSES  org.opencontainers.image.licenses (default: NOASSERTION, see below)
#   HELLO_IMAGE_NAME      repository name (default: localhost/hello-server)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-build}
[[ $build == /* ]] || build=$root/$build
bin=$build/static/hello-server
name=${HELLO_IMAGE_NAME:-localhost/hello-server}

[[ -x $bin ]] || { echo "image: no static binary at $bin (make static)" >&2; exit 1; }

have() { command -v "$1" >/dev/null 2>&1; }
if ! have podman && ! have buildah; then
  if [[ $(id -u) == 0 ]] && have apt-get; then
    echo "image: installing podman" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >/dev/null
    apt-get install -y -qq --no-install-recommends podman buildah crun uidmap slirp4netns \
      fuse-overlayfs catatonit >/dev/null
  else
    echo "image: neither podman nor buildah is installed, and not root to install them" >&2
    exit 1
  fi
fi

version=$(sed -n 's/^project(hello-server VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
revision=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
git -C "$root" diff --quiet HEAD -- server main.cpp CMakeLists.txt 2>/dev/null || revision+=-modified
source_url=${HELLO_IMAGE_SOURCE:-$(git -C "$root" remote get-url origin 2>/dev/null || echo unknown)}
# The project states no licence (no LICENSE file, none in the Debian package
# metadata or the man page): SPDX's NOASSERTION says exactly that.
licenses=${HELLO_IMAGE_LICENSES:-NOASSERTION}
# The commit's time, not the build's: the same commit gives the same image.
epoch=$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 0)
created=$(date -u -d "@$epoch" +%Y-%m-%dT%H:%M:%SZ)

# The context holds the binary only: nothing else of the tree reaches the builder.
context=$build/image/context
rm -rf "$context"
mkdir -p "$context"
cp "$bin" "$context/hello-server"

args=(-f "$root/Containerfile" --layers=false --timestamp "$epoch"
  --build-arg "VERSION=$version" --build-arg "REVISION=$revision"
  --build-arg "SOURCE=$source_url" --build-arg "LICENSES=$licenses"
  --build-arg "CREATED=$created" -t "$name:$version" -t "$name:latest")
# The image the tag named before, removed below once nothing names it.
if have podman; then
  old=$(podman "$@" image inspect --format '{{.Id}}' "$name:latest" 2>/dev/null || true)
  id=$(podman "$@" build -q "${args[@]}" "$context")
  size=$(podman "$@" image inspect --format '{{.Size}}' "$id")
  if [[ -n $old && $id != "$old"* && -z $(podman "$@" image inspect --format '{{.RepoTags}}' "$old" | tr -d '[]') ]]; then
    podman "$@" rmi "$old" >/dev/null 2>&1 || true
  fi
else
  id=$(buildah "$@" bud -q "${args[@]}" "$context")
  size=$(stat -c %s "$bin")
fi
echo "image: $name:$version (${id:0:12}), $size bytes; revision $revision, licences $licenses"
