#!/usr/bin/env bash
# Fetches NVIDIA's NVML header (nvml.h) from its development package on PyPI
# (nvidia-nvml-dev) into a cache folder outside the repository and prints the
# folder that holds it, for CMake's VELDRUN_NVML_INCLUDE_DIR. veldrun-soak
# loads the NVML library itself at run time; only the header's declarations
# are used at build time. A header fetched once is reused by later runs.
#
# usage: nvml-header.sh
#
# Environment:
#   VELDRUN_TOOLKIT_CACHE  the cache folder (default /var/cache/veldrun-toolkits);
#                          the header lands in its nvml-VERSION/include
#   VELDRUN_NVML_DEV       the package version (default below)
set -euo pipefail

cache=${VELDRUN_TOOLKIT_CACHE:-/var/cache/veldrun-toolkits}
version=${VELDRUN_NVML_DEV:-13.5.37}
root=$cache/nvml-$version
complete_mark=.veldrun-nvml-complete
stage=
trap 'if [ -n "$stage" ]; then rm -rf "$stage"; fi' EXIT

die() {
  echo "nvml-header: $*" >&2
  exit 1
}

command -v unzip >/dev/null || die "unzip is needed to unpack the wheel"
python3 -m pip --version >/dev/null 2>&1 || die "python3 with pip is needed to download the wheel"
# A header fetched before (by root, say) serves every user who can read it.
if [ -f "$root/$complete_mark" ] && [ -r "$root/include/nvml.h" ]; then
  echo "$root/include"
  exit 0
fi
mkdir -p "$cache" 2>/dev/null || die "cannot create the cache folder $cache: set VELDRUN_TOOLKIT_CACHE to a folder you" \
  "can write, such as VELDRUN_TOOLKIT_CACHE=\$HOME/.cache/veldrun-toolkits"
[ -w "$cache" ] || die "cannot write the cache folder $cache (it belongs to $(stat -c %U "$cache")): set" \
  "VELDRUN_TOOLKIT_CACHE to a folder you can write, such as VELDRUN_TOOLKIT_CACHE=\$HOME/.cache/veldrun-toolkits"
exec 9>"$cache/.lock"
flock 9

if [ ! -f "$root/$complete_mark" ]; then
  stage=$(mktemp -d "$cache/.stage-XXXXXX")
  download() {
    python3 -m pip download --quiet --disable-pip-version-check --no-deps --only-binary=:all: \
      --dest "$stage/wheel" "nvidia-nvml-dev==$version" >&2
  }
  download || {
    echo "nvml-header: retrying in 10 s" >&2
    sleep 10
    download
  } || die "could not download nvidia-nvml-dev $version from PyPI (twice); see pip's messages above"
  unzip -q -o "$stage"/wheel/*.whl -d "$stage/unpacked" || die "could not unpack the nvidia-nvml-dev wheel"
  header=$(find "$stage/unpacked" -name nvml.h -print -quit)
  [ -n "$header" ] || die "the nvidia-nvml-dev $version wheel holds no nvml.h"
  mkdir -p "$stage/root/include"
  cp "$header" "$stage/root/include/nvml.h"
  chmod -R a+rX "$stage/root"
  touch "$stage/root/$complete_mark"
  rm -rf "$root"
  mv "$stage/root" "$root"
fi
echo "$root/include"
