#!/usr/bin/env bash
# Assembles a CUDA toolkit from registry packages into a cache folder outside
# the repository, so that Veldrun can be built with a toolkit this machine has
# not installed, and prints the toolkit's root on standard output. A toolkit
# assembled once is reused by every later run on the same machine.
#
# usage: toolkit-assemble.sh 12.4|13|cuobjdump
#   12.4       CUDA 12.4: the compiler (nvcc, cicc, ptxas, fatbinary, nvlink,
#              cuobjdump) from Debian's nvidia-cuda-toolkit, the three static
#              archives CMake's compiler check links from nvidia-cuda-dev, and
#              the headers and shared libraries from the cu12 wheels. No CUDA 12
#              wheel carries nvcc, so the Debian package is the genuine 12.4
#              compiler.
#   13         the newest CUDA 13.x, whole from its wheels.
#   cuobjdump  the newest 13.x cuobjdump alone (it reads 12.x binaries too).
#
# Debian's packages are fetched with apt-get download under a private apt
# configuration (its own sources list, lists and cache in the cache folder),
# which leaves the machine's own sources and installed packages alone; the
# wheels with pip download. Every download is tried twice.
#
# Environment:
#   VELDRUN_TOOLKIT_CACHE  the cache folder (default /var/cache/veldrun-toolkits);
#                          delete a toolkit's folder in it to assemble it anew
#   VELDRUN_DEBIAN_MIRROR  the Debian archive to fetch from (default: the one
#                          the machine's own apt sources name)
set -euo pipefail

cache=${VELDRUN_TOOLKIT_CACHE:-/var/cache/veldrun-toolkits}
complete_mark=.veldrun-toolkit-complete
# The folder an assembly is staged in, removed however the script ends; a
# toolkit only appears in the cache once it is whole.
stage=
trap 'if [ -n "$stage" ]; then rm -rf "$stage"; fi' EXIT

die() {
  echo "toolkit-assemble: $*" >&2
  exit 1
}
note() { echo "toolkit-assemble: $*" >&2; }

# Runs a download command, and once more after a pause when it fails.
retry() {
  "$@" && return 0
  note "retrying in 10 s: $*"
  sleep 10
  "$@"
}

pip_download() {
  local dest=$1
  shift
  retry python3 -m pip download --quiet --disable-pip-version-check --no-deps --only-binary=:all: \
    --dest "$dest" "$@" >&2 || die "could not download the wheels $* (twice); see pip's messages above"
}

unpack_wheels() {
  local into=$1 wheel
  shift
  for wheel in "$@"; do
    unzip -q -o "$wheel" -d "$into" || die "could not unpack $wheel"
  done
}

# The newest wheel in a folder whose name starts with PREFIX, by version.
newest_wheel() {
  local dir=$1 prefix=$2
  find "$dir" -maxdepth 1 -name "${prefix}-*.whl" -printf '%f\n' | sort -V | tail -n 1
}

wheel_version() {
  local name=${1#*-}
  echo "${name%%-*}"
}

# Turns a finished assembly in FOLDER into the toolkit ROOT, whole or not at all.
publish() {
  local folder=$1 root=$2
  chmod -R a+rX,u+w "$folder"
  touch "$folder/$complete_mark"
  rm -rf "$root"
  mv "$folder" "$root"
}

# No wheel carries the unversioned names that the linker looks for.
link_unversioned() {
  local libdir=$1 major=$2 library
  for library in libcudart libcublas libcublasLt; do
    [ -e "$libdir/$library.so.$major" ] || die "the assembled toolkit lacks $library.so.$major"
    ln -sf "$library.so.$major" "$libdir/$library.so"
  done
}

# --- the newest CUDA 13.x ----------------------------------------------------

# Asks PyPI for the newest 13.x compiler; prints its version. Without an answer
# the newest toolkit already assembled here is used, if there is one.
newest_13_version() {
  local listing version cached
  if listing=$(retry python3 -m pip index versions --disable-pip-version-check nvidia-cuda-nvcc 2>/dev/null); then
    version=$(sed -n 's/^Available versions: //p' <<<"$listing" | tr -s ', ' '\n' | grep -E '^13\.[0-9.]+$' |
      sort -V | tail -n 1)
    if [ -n "$version" ]; then
      echo "$version"
      return
    fi
  fi
  cached=$(find "$cache" -maxdepth 2 -path "$cache/cuda-13.*/$complete_mark" -printf '%h\n' | sort -V | tail -n 1)
  [ -n "$cached" ] || die "could not ask PyPI for the newest CUDA 13.x compiler, and none is cached in $cache"
  note "PyPI did not answer; using the newest toolkit cached: $cached"
  basename "$cached" | sed 's/^cuda-//'
}

assemble_13() {
  local version=$1 root=$cache/cuda-$1
  local minor=${version#13.}
  minor=${minor%%.*}
  local downloads=$cache/downloads/13
  mkdir -p "$downloads"
  note "assembling CUDA $version from PyPI's wheels into $root"
  # The runtime, the compiler's parts and cuobjdump come with the compiler's
  # own version; cuBLAS, CCCL and culibos are released with versions of
  # their own, so the newest of the release (or of the 13 series) is taken.
  pip_download "$downloads" "nvidia-cuda-nvcc==$version" "nvidia-nvvm==$version" "nvidia-cuda-crt==$version" \
    "nvidia-cuda-runtime==$version" "nvidia-cuda-cuobjdump==$version" "nvidia-cuda-culibos~=13.$minor.0" \
    'nvidia-cublas>=13,<14' 'nvidia-cuda-cccl>=13,<14'
  stage=$(mktemp -d "$cache/.stage-XXXXXX")
  local prefix wheels=()
  for prefix in nvidia_cuda_nvcc nvidia_nvvm nvidia_cuda_crt nvidia_cuda_runtime nvidia_cuda_cuobjdump; do
    wheels+=("$downloads/$prefix-$version-"*.whl)
  done
  for prefix in nvidia_cuda_culibos nvidia_cublas nvidia_cuda_cccl; do
    wheels+=("$downloads/$(newest_wheel "$downloads" "$prefix")")
  done
  unpack_wheels "$stage/wheels" "${wheels[@]}"
  # Their nvidia/cu13 folder is a toolkit root, with nvcc's own profile.
  [ -x "$stage/wheels/nvidia/cu13/bin/nvcc" ] || die "the 13.x wheels hold no nvidia/cu13/bin/nvcc"
  mv "$stage/wheels/nvidia/cu13" "$stage/root"
  link_unversioned "$stage/root/lib" 13
  publish "$stage/root" "$root"
  rm -rf "$stage" "$downloads"
}

# --- CUDA 12.4 ---------------------------------------------------------------

debian_mirror() {
  if [ -n "${VELDRUN_DEBIAN_MIRROR:-}" ]; then
    echo "$VELDRUN_DEBIAN_MIRROR"
    return
  fi
  local uri
  uri=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '$1 == "URIs:" {for (i = 2; i <= NF; i++) print $i}'
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | awk '$1 == "deb" {for (i = 2; i <= NF; i++) if ($i ~ /:\/\//) {print $i; break}}')
  uri=$(grep -E '/debian/?$' <<<"$uri" | head -n 1 || true)
  [ -n "$uri" ] || die "no Debian archive found in the machine's apt sources; set VELDRUN_DEBIAN_MIRROR"
  echo "$uri"
}

# apt-get with a configuration of its own: the trixie suite's non-free
# component, with lists and cache in the cache folder and no view of the
# machine's installed packages.
private_apt() {
  local apt=$cache/apt
  apt-get -o Dir::Etc::sourcelist="$apt/sources.list" -o Dir::Etc::sourceparts="$apt/sources.list.d" \
    -o Dir::Etc::preferencesparts="$apt/preferences.d" -o Dir::State::lists="$apt/lists" \
    -o Dir::Cache="$apt/cache" -o Dir::State::status=/dev/null -o APT::Architecture=amd64 \
    -o Debug::NoLocking=true -o APT::Sandbox::User=root "$@"
}

fetch_debian_12_4() {
  local into=$1 apt=$cache/apt keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  [ -f "$keyring" ] || die "$keyring is missing (Debian's package debian-archive-keyring)"
  mkdir -p "$apt/sources.list.d" "$apt/preferences.d" "$apt/lists/partial" "$apt/cache/archives/partial" "$into"
  echo "deb [signed-by=$keyring] $(debian_mirror) trixie non-free" >"$apt/sources.list"
  retry private_apt update --error-on=any >&2 || die "could not read Debian's trixie non-free index (twice)"
  (cd "$into" && retry private_apt download nvidia-cuda-toolkit nvidia-cuda-dev >&2) ||
    die "could not download nvidia-cuda-toolkit and nvidia-cuda-dev from Debian's trixie (twice)"
  local package
  for package in nvidia-cuda-toolkit nvidia-cuda-dev; do
    compgen -G "$into/${package}_12.4.*.deb" >/dev/null ||
      die "Debian's trixie no longer has $package 12.4: $(ls "$into")"
  done
}

assemble_12_4() {
  local root=$cache/cuda-12.4 downloads=$cache/downloads/12.4 x
  note "assembling CUDA 12.4 from Debian's packages and PyPI's wheels into $root"
  fetch_debian_12_4 "$downloads/debs"
  pip_download "$downloads/wheels" nvidia-cuda-runtime-cu12==12.4.127 nvidia-cublas-cu12==12.4.5.8 \
    nvidia-cuda-cccl-cu12==12.4.127.post1 nvidia-cuda-nvcc-cu12==12.4.131
  stage=$(mktemp -d "$cache/.stage-XXXXXX")
  x=$stage/unpacked
  local root_new=$stage/root
  mkdir -p "$x" "$root_new/bin/crt" "$root_new/nvvm/bin" "$root_new/nvvm/libdevice" "$root_new/include" \
    "$root_new/lib64"

  dpkg-deb -x "$downloads"/debs/nvidia-cuda-toolkit_12.4.*.deb "$x/toolkit" || die "could not unpack nvidia-cuda-toolkit"
  local tk=$x/toolkit/usr
  cp "$tk/lib/nvidia-cuda-toolkit/bin/nvcc" "$root_new/bin/"
  cp "$tk/lib/nvidia-cuda-toolkit/bin/crt/"*.stub "$root_new/bin/crt/"
  local tool
  for tool in cudafe++ fatbinary nvlink ptxas bin2c cuobjdump nvprune cu++filt; do
    cp "$tk/bin/$tool" "$root_new/bin/"
  done
  cp "$tk/lib/nvidia-cuda-toolkit/bin/cicc" "$root_new/nvvm/bin/"
  cp "$tk/lib/nvidia-cuda-toolkit/libdevice/libdevice.10.bc" "$root_new/nvvm/libdevice/"

  # Of the development package only the static archives that CMake's check of
  # the compiler links are kept.
  dpkg-deb --fsys-tarfile "$downloads"/debs/nvidia-cuda-dev_12.4.*.deb |
    tar -x -C "$x" --wildcards '*/libcudart_static.a' '*/libcudadevrt.a' '*/libculibos.a' ||
    die "could not take the static archives out of nvidia-cuda-dev"
  find "$x/usr" -name '*.a' -exec cp {} "$root_new/lib64/" \;

  unpack_wheels "$x/wheels" "$downloads"/wheels/*.whl
  local w=$x/wheels/nvidia
  cp -r "$w/cuda_runtime/include/." "$w/cublas/include/." "$w/cuda_cccl/include/." "$w/cuda_nvcc/include/." \
    "$root_new/include/"
  find "$root_new/include" -name __init__.py -delete
  cp "$w/cuda_runtime/lib/libcudart.so.12" "$w/cublas/lib/libcublas.so.12" "$w/cublas/lib/libcublasLt.so.12" \
    "$root_new/lib64/"
  link_unversioned "$root_new/lib64" 12

  # Debian's profile points at its own /usr paths; this one at the root.
  cat >"$root_new/bin/nvcc.profile" <<'EOF'
TOP              = $(_HERE_)/..

NVVMIR_LIBRARY_DIR = $(TOP)/nvvm/libdevice

LD_LIBRARY_PATH += $(TOP)/lib64:
PATH            += $(TOP)/nvvm/bin:$(_HERE_):

INCLUDES        +=  "-I$(TOP)/include" $(_SPACE_)

LIBRARIES        =+ $(_SPACE_) "-L$(TOP)/lib64"

CUDAFE_FLAGS    +=
PTXAS_FLAGS     +=
EOF
  local file
  for file in bin/nvcc bin/cudafe++ bin/fatbinary bin/nvlink bin/ptxas nvvm/bin/cicc lib64/libcudart_static.a \
    lib64/libcudadevrt.a lib64/libculibos.a include/cuda_runtime.h include/cublas_v2.h include/nv/target \
    include/crt/host_defines.h; do
    [ -e "$root_new/$file" ] || die "the assembled CUDA 12.4 lacks $file"
  done
  publish "$root_new" "$root"
  rm -rf "$stage" "$downloads"
}

# --- cuobjdump alone ---------------------------------------------------------

assemble_cuobjdump() {
  local downloads=$cache/downloads/cuobjdump wheel version root
  mkdir -p "$downloads"
  pip_download "$downloads" 'nvidia-cuda-cuobjdump>=13.2,<14'
  wheel=$(newest_wheel "$downloads" nvidia_cuda_cuobjdump)
  version=$(wheel_version "$wheel")
  root=$cache/cuobjdump-$version
  if [ ! -f "$root/$complete_mark" ]; then
    stage=$(mktemp -d "$cache/.stage-XXXXXX")
    unpack_wheels "$stage/wheel" "$downloads/$wheel"
    [ -x "$stage/wheel/nvidia/cu13/bin/cuobjdump" ] || die "$wheel holds no nvidia/cu13/bin/cuobjdump"
    mv "$stage/wheel/nvidia/cu13" "$stage/root"
    publish "$stage/root" "$root"
    rm -rf "$stage"
  fi
  rm -rf "$downloads"
  echo "$root"
}

[ $# -eq 1 ] || die "usage: toolkit-assemble.sh 12.4|13|cuobjdump"
command -v unzip >/dev/null || die "unzip is needed to unpack the wheels"
python3 -m pip --version >/dev/null 2>&1 || die "python3 with pip is needed to download the wheels"
mkdir -p "$cache" || die "cannot create the cache folder $cache (set VELDRUN_TOOLKIT_CACHE)"
[ -w "$cache" ] || die "cannot write the cache folder $cache (it belongs to $(stat -c %U "$cache")): set" \
  "VELDRUN_TOOLKIT_CACHE to a folder you can write"
# One assembly at a time per cache.
exec 9>"$cache/.lock"
flock 9

case $1 in
12.4)
  [ -f "$cache/cuda-12.4/$complete_mark" ] || assemble_12_4
  echo "$cache/cuda-12.4"
  ;;
13)
  version=$(newest_13_version)
  [ -f "$cache/cuda-$version/$complete_mark" ] || assemble_13 "$version"
  echo "$cache/cuda-$version"
  ;;
cuobjdump)
  # A 13.x toolkit assembled here has one already.
  found=$(find "$cache" -maxdepth 2 -path "$cache/cuda-13.*/$complete_mark" -printf '%h\n' | sort -V | tail -n 1)
  if [ -n "$found" ] && [ -x "$found/bin/cuobjdump" ]; then echo "$found"; else assemble_cuobjdump; fi
  ;;
*) die "unknown toolkit '$1': 12.4, 13 or cuobjdump" ;;
esac
