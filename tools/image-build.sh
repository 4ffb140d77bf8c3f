#!/usr/bin/env bash
# Builds Veldrun's container image for one CUDA major from registry packages
# alone: a Debian root file system made by mmdebstrap from Debian's archive,
# the project's own .deb (made by cpack from BUILD_DIR, the same package and
# install rules as every node gets), and the CUDA runtime and cuBLAS of the
# build's CUDA major from NVIDIA's wheels on PyPI, as tools/toolkit-assemble.sh
# fetches and caches them. No base image from any registry. The image holds no
# driver library: it follows the conventions of NVIDIA's container runtime
# (NVIDIA_VISIBLE_DEVICES, NVIDIA_DRIVER_CAPABILITIES=compute,utility,
# NVIDIA_REQUIRE_CUDA), which mounts the host's driver (libcuda.so.1,
# libnvidia-ml.so.1, nvidia-smi) into the container. Its entry point is
# veldrun-node-check (the node check, or either program directly).
#
# usage: image-build.sh BUILD_DIR [OUTPUT_DIR]
#   BUILD_DIR   a configured and built tree (its CUDA major picks the image's)
#   OUTPUT_DIR  where the OCI archive goes (default BUILD_DIR/image)
#
# The image is tagged veldrun:VERSION-cudaMAJOR in podman's storage and saved
# as OUTPUT_DIR/veldrun-VERSION-cudaMAJOR.oci.tar (load it with podman load,
# or copy it to a registry with skopeo copy oci-archive:FILE docker://...).
# It prints the tag, the archive and the image's size on standard output.
#
# Needs root (mmdebstrap's chroot mode), mmdebstrap, podman, cpack,
# dpkg-deb, and what tools/toolkit-assemble.sh needs.
#
# Environment:
#   VELDRUN_IMAGE_SUITE    Debian's suite for the root file system (default trixie)
#   VELDRUN_DEBIAN_MIRROR  the Debian archive (default: mmdebstrap's choice)
#   VELDRUN_IMAGE_CACHE    where Debian's packages are kept between builds
#                          (default /var/cache/veldrun-image)
#   VELDRUN_TOOLKIT_CACHE  the toolkit cache of tools/toolkit-assemble.sh
#   SOURCE_DATE_EPOCH      the time stamp of the root file system's files
#                          (default: the last commit's)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
suite=${VELDRUN_IMAGE_SUITE:-trixie}
debs=${VELDRUN_IMAGE_CACHE:-/var/cache/veldrun-image}/debs-$suite

die() {
  echo "image-build: $*" >&2
  exit 1
}
note() { echo "image-build: $*" >&2; }

if [ $# -lt 1 ] || [ $# -gt 2 ]; then die "usage: image-build.sh BUILD_DIR [OUTPUT_DIR]"; fi
build=$(realpath "$1")
output=${2:-$build/image}
[ -f "$build/CPackConfig.cmake" ] || die "$build is not a configured build of Veldrun (no CPackConfig.cmake)"
[ "$(id -u)" -eq 0 ] || die "must run as root (mmdebstrap builds the root file system in a chroot)"
for tool in mmdebstrap podman cpack dpkg-deb; do
  command -v "$tool" >/dev/null || die "$tool is needed (Debian's packages mmdebstrap, podman, cmake, dpkg)"
done

work=$(mktemp -d /tmp/veldrun-image.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"

# The project's .deb, by its own packaging rules.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 ||
  die "cpack could not make the .deb: $(tail -n 5 "$work/cpack.log")"
mapfile -t packages < <(find "$work/package" -maxdepth 1 -name '*.deb')
[ ${#packages[@]} -eq 1 ] || die "cpack made ${#packages[@]} .deb files, not one"
deb=${packages[0]}
chmod 0644 "$deb"
package=$(dpkg-deb --field "$deb" Package)
version=$(dpkg-deb --field "$deb" Version)
major=${package#veldrun-cuda}
[[ $major =~ ^[0-9]+$ ]] || die "the package is $package, not veldrun-cudaMAJOR"
tag=veldrun:$version-cuda$major

# The CUDA runtime and cuBLAS of that major, from the toolkit that
# toolkit-assemble.sh fetches from NVIDIA's wheels (and caches); only the
# three shared libraries go into the image, where the binary's run path looks
# in NVIDIA's standard layout.
case $major in
  12) toolkit=12.4 ;;
  13) toolkit=13 ;;
  *) die "no toolkit to take CUDA $major's runtime from (toolkit-assemble.sh knows 12.4 and 13)" ;;
esac
toolkitRoot=$("$repo/tools/toolkit-assemble.sh" "$toolkit") || die "could not assemble CUDA $toolkit (see above)"
cudart=$(find "$toolkitRoot" -maxdepth 2 -name "libcudart.so.$major" -print -quit)
[ -n "$cudart" ] || die "$toolkitRoot holds no libcudart.so.$major"
libraries=$(dirname "$cudart")
cudaVersion=$(basename "$toolkitRoot")
cudaVersion=${cudaVersion#cuda-}
runtime=$work/runtime/usr/local/cuda-$major/lib64
mkdir -p "$runtime"
for library in libcudart libcublas libcublasLt; do
  cp -L "$libraries/$library.so.$major" "$runtime/" || die "$libraries lacks $library.so.$major"
done
# NVIDIA's licence for the libraries travels with them, where the wheels had one.
find "$toolkitRoot" -maxdepth 1 -iname '*licen[cs]e*' -exec cp {} "$runtime/" \;
chmod -R a+rX "$runtime"

: "${SOURCE_DATE_EPOCH:=$(git -C "$repo" log -1 --format=%ct 2>/dev/null || date +%s)}"
export SOURCE_DATE_EPOCH

# The root file system: Debian's essential packages, python3 (the recipe's
# record tool and the Kubernetes runner) and the .deb with its dependencies;
# no documentation but the copyright files. Debian's packages are kept in the
# cache for the next build.
mkdir -p "$debs"
mirror=()
[ -z "${VELDRUN_DEBIAN_MIRROR:-}" ] || mirror=("$VELDRUN_DEBIAN_MIRROR")
note "making the root file system (Debian $suite) with $package $version and CUDA $cudaVersion's runtime and cuBLAS"
mmdebstrap --mode=root --variant=essential --include=python3 --include="$deb" \
  --hook-dir=/usr/share/mmdebstrap/hooks/file-mirror-automount \
  --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-include=/usr/share/doc/*/copyright' \
  --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/locale/*' \
  --dpkgopt='path-exclude=/usr/share/info/*' \
  --setup-hook="mkdir -p \"\$1/var/cache/apt/archives\"" \
  --setup-hook="sync-in '$debs' /var/cache/apt/archives/" \
  --customize-hook="sync-out /var/cache/apt/archives '$debs'" \
  --customize-hook="mkdir -p \"\$1/usr/local/cuda-$major\" \"\$1/var/lib/veldrun\"" \
  --customize-hook="copy-in '$runtime' /usr/local/cuda-$major/" \
  --customize-hook="rm -rf \"\$1\"/var/lib/apt/lists/* \"\$1\"/var/cache/* \"\$1\"/var/log/*" \
  "$suite" "$work/rootfs.tar" "${mirror[@]}" >"$work/mmdebstrap.log" 2>&1 ||
  die "mmdebstrap failed: $(tail -n 15 "$work/mmdebstrap.log")"

# The image: one layer, the runtime's conventions, the entry point.
podman import --quiet \
  --change 'ENV PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin' \
  --change 'ENV NVIDIA_VISIBLE_DEVICES=all' \
  --change 'ENV NVIDIA_DRIVER_CAPABILITIES=compute,utility' \
  --change "ENV NVIDIA_REQUIRE_CUDA=cuda>=$major.0" \
  --change 'ENV VELDRUN_RESULTS_DIR=/var/lib/veldrun' \
  --change 'ENTRYPOINT ["/usr/libexec/veldrun/veldrun-node-check"]' \
  --change 'CMD ["check"]' \
  --change 'STOPSIGNAL SIGTERM' \
  --change "LABEL org.opencontainers.image.title=veldrun org.opencontainers.image.version=$version-cuda$major org.opencontainers.image.licenses=BSD-3-Clause dev.veldrun.cuda-runtime=$cudaVersion dev.veldrun.debian-suite=$suite" \
  "$work/rootfs.tar" "$tag" >/dev/null || die "podman could not import the root file system"

mkdir -p "$output"
archive=$output/veldrun-$version-cuda$major.oci.tar
rm -f "$archive"
podman save --quiet --format oci-archive -o "$archive" "$tag" >/dev/null || die "podman could not save $tag to $archive"
size=$(podman image inspect --format '{{.Size}}' "$tag")
echo "image $tag"
echo "archive $archive ($(du -m "$archive" | cut -f1) MB)"
echo "size $((size / 1000000)) MB (CUDA $cudaVersion runtime and cuBLAS, Debian $suite)"
