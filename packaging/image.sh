#!/usr/bin/env bash
# Builds the container image from the static builds (make static and make
# static-arm64 first):
#
#   packaging/image.sh [PODMAN_GLOBAL_OPTION...]
#
# One image for linux/amd64 and one for linux/arm64, and the manifest list of
# the two under localhost/hello-server:VERSION and :latest, with podman, or
# buildah when podman is missing; installs podman with apt-get when neither
# is there (as root). The options go before podman's subcommand
# (tests/image/run.sh passes a private --root/--runroot). Environment:
#   HELLO_IMAGE_SOURCE  org.opencontainers.image.source (default: git remote
#                       "origin"); set only when it is a URL (source_url.sh)
#   HELLO_IMAGE_NAME    repository name (default: localhost/hello-server)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-build}
[[ $build == /* ]] || build=$root/$build
name=${HELLO_IMAGE_NAME:-localhost/hello-server}
# Debian architecture, and the static build that makes its binaries.
declare -A builds=([amd64]=static [arm64]=static-arm64)
files=(hello-server hello-check hello-server.spdx.json hello-check.spdx.json)

for arch in "${!builds[@]}"; do
  for f in "${files[@]}"; do
    [[ -f $build/${builds[$arch]}/$f ]] ||
      { echo "image: no $f for $arch in $build/${builds[$arch]} (make ${builds[$arch]})" >&2; exit 1; }
  done
done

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
global=("$@")
if have podman; then
  pm() { podman "${global[@]}" "$@"; }
  list_exists() { pm manifest exists "$1"; }
  image_id() { pm image inspect --format '{{.Id}}' "$1" 2>/dev/null; }
else
  pm() { buildah "${global[@]}" "$@"; }
  list_exists() { pm manifest inspect "$1" >/dev/null 2>&1; }
  image_id() { pm inspect --type image --format '{{.FromImageID}}' "$1" 2>/dev/null; }
fi

# shellcheck source-path=SCRIPTDIR source=source_url.sh
source "$root/packaging/source_url.sh"
version=$(sed -n 's/^project(hello-server VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
revision=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
git -C "$root" diff --quiet HEAD -- server main.cpp tools CMakeLists.txt 2>/dev/null || revision+=-modified
origin=${HELLO_IMAGE_SOURCE-$(git -C "$root" remote get-url origin 2>/dev/null || true)}
source_label=$(source_url "$origin")
# The commit's time, not the build's: the same commit gives the same image.
epoch=$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 0)
created=$(date -u -d "@$epoch" +%Y-%m-%dT%H:%M:%SZ)

# The context: a folder per architecture holding the four files, no more.
context=$build/image/context
rm -rf "$context"
for arch in "${!builds[@]}"; do
  mkdir -p "$context/$arch"
  for f in "${files[@]}"; do
    install -m "$([[ $f == *.json ]] && echo 0444 || echo 0555)" "$build/${builds[$arch]}/$f" "$context/$arch/$f"
  done
done

# The images the names held before, removed below once nothing names them.
instances() { # manifest list -> the image IDs in it
  pm manifest inspect "$1" 2>/dev/null | python3 -c '
import json, sys
for m in json.load(sys.stdin).get("manifests", []):
    print(m["digest"])' | while read -r digest; do
    pm images --digests --format '{{.Digest}} {{.ID}}' | awk -v d="$digest" '$1 == d { print $2 }'
  done
}
old=()
for tag in "$version" latest; do
  if list_exists "$name:$tag" 2>/dev/null; then
    mapfile -t -O "${#old[@]}" old < <(instances "$name:$tag")
    pm manifest rm "$name:$tag" >/dev/null
  elif id=$(image_id "$name:$tag"); then
    old+=("$id")
    pm rmi "$name:$tag" >/dev/null
  fi
done

# The Docker image format, for its HEALTHCHECK (see the Containerfile).
args=(-f "$root/Containerfile" --format docker --layers=false --timestamp "$epoch"
  --platform linux/amd64,linux/arm64 --manifest "$name:$version"
  --build-arg "VERSION=$version" --build-arg "REVISION=$revision" --build-arg "CREATED=$created")
[[ -z $source_label ]] || args+=(--label "org.opencontainers.image.source=$source_label")
pm build -q "${args[@]}" "$context" >/dev/null
pm tag "$name:$version" "$name:latest"

new=$(instances "$name:$version" | tr '\n' ' ')
for id in "${old[@]}"; do
  [[ " $new" == *" ${id:0:12}"* ]] || pm rmi "$id" >/dev/null 2>&1 || true
done

summary=()
for arch in amd64 arm64; do
  size=$(stat -c %s "$build/${builds[$arch]}/hello-server")
  summary+=("linux/$arch (hello-server $size bytes)")
done
echo "image: $name:$version and :latest, the manifest list of ${summary[0]}, ${summary[1]};" \
  "revision $revision, licence Apache-2.0, source ${source_label:-not a URL, so no label}"
