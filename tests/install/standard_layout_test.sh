#!/usr/bin/env bash
# The installed Veldrun on nodes laid out as NVIDIA's own packages lay out a
# CUDA toolkit: the libraries in /usr/local/cuda-X.Y/targets/<arch>/lib,
# reached by /usr/local/cuda-X.Y/lib64, with /usr/local/cuda-X and
# /usr/local/cuda linking to a chosen toolkit. In a private mount namespace,
# /usr/local is replaced by each layout in turn, built from this machine's
# CUDA libraries, and the binary must load them from there through its run
# path alone (no library path, no loader cache), with the folder the build
# found them in hidden. A layout without them is the control: the binary
# must then fail to load.
#
# usage: standard_layout_test.sh CMAKE BUILD_DIR CUDA_VERSION CUDA_LIBRARY_DIR
set -euo pipefail

if [ "${1:-}" != --in-namespace ]; then
  cmake=$1 build=$2 cuda_version=$3 library_dir=$4
  namespace=(unshare --mount --propagation private)
  [ "$(id -u)" -eq 0 ] || namespace+=(--map-root-user)
  if ! "${namespace[@]}" true 2>/dev/null; then
    echo "SKIPPED: cannot make a private mount namespace ($(id -un) needs root or user namespaces)"
    exit 0
  fi
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  if ! "$cmake" --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1; then
    cat "$work/install.log" >&2
    echo "FAIL: cmake --install failed" >&2
    exit 1
  fi
  "${namespace[@]}" bash "$0" --in-namespace "$work" "$cuda_version" "$(realpath "$library_dir")"
  exit
fi

work=$2 cuda_version=$3 library_dir=$4
major=${cuda_version%%.*}
binary=$work/prefix/bin/Veldrun
libraries=("libcudart.so.$major" "libcublas.so.$major" "libcublasLt.so.$major")
case $(uname -m) in
  x86_64) target=x86_64-linux ;;
  aarch64) target=sbsa-linux ;;
  *) target=$(uname -m)-linux ;;
esac

# This machine's libraries stay reachable here while the folder the build
# found them in (first in the run path) is hidden and /usr/local replaced.
mkdir -p "$work/real"
mount --bind "$library_dir" "$work/real"
mount -t tmpfs -o ro veldrun-hidden "$library_dir"
mount -t tmpfs veldrun-layout /usr/local

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# toolkit VERSION: a toolkit as NVIDIA's packages install it, holding the
# libraries this build needs when VERSION is of its CUDA major.
toolkit() {
  local lib=/usr/local/cuda-$1/targets/$target/lib
  mkdir -p "$lib"
  ln -s "targets/$target/lib" "/usr/local/cuda-$1/lib64"
  if [ "${1%%.*}" = "$major" ]; then
    local library
    for library in "${libraries[@]}"; do ln -s "$work/real/$library" "$lib/$library"; done
  else
    # Another major's runtime, which this build cannot use.
    : >"$lib/libcudart.so.${1%%.*}"
  fi
}

loader=$(readelf --program-headers "$binary" | sed -n 's/.*Requesting program interpreter: \(.*\)\]$/\1/p')
# The libraries as the loader finds them, without its cache or a library path.
found_libraries() { env -u LD_LIBRARY_PATH "$loader" --inhibit-cache --list "$binary" 2>&1; }

other_major=$((major == 12 ? 13 : 12)).4
next_minor=$major.$((${cuda_version#*.} + 1))
# name | set-up | the folder through which the binary must find the libraries
layouts=(
  "the default toolkit|toolkit $cuda_version; ln -s /usr/local/cuda-$cuda_version /usr/local/cuda|/usr/local/cuda-$cuda_version/lib64"
  "another toolkit of this major, the default of another major|toolkit $next_minor; toolkit $other_major; ln -s /usr/local/cuda-$next_minor /usr/local/cuda-$major; ln -s /usr/local/cuda-$other_major /usr/local/cuda|/usr/local/cuda-$major/lib64"
  "another toolkit of this major as the default|toolkit $next_minor; ln -s /usr/local/cuda-$next_minor /usr/local/cuda|/usr/local/cuda/lib64"
  "the toolkit alone, without links|toolkit $cuda_version|/usr/local/cuda-$cuda_version/lib64"
)

# The control: with no toolkit the binary must not load, or something else
# on this machine provides the libraries and the layouts prove nothing.
status=0
env -u LD_LIBRARY_PATH "$loader" --inhibit-cache "$binary" >/dev/null 2>"$work/err" || status=$?
if [ "$status" -ne 127 ] || ! grep -q "libcudart.so.$major" "$work/err"; then
  echo "SKIPPED: with /usr/local empty the binary still loads (status $status): the CUDA libraries come from elsewhere"
  exit 0
fi

for layout in "${layouts[@]}"; do
  IFS='|' read -r name setup folder <<<"$layout"
  find /usr/local -mindepth 1 -delete
  eval "$setup"
  listed=$(found_libraries)
  for library in "${libraries[@]:0:2}"; do
    grep -qE "^\s*$library => $folder/$library " <<<"$listed" ||
      fail "$name: $library not found in $folder: $(grep -F "$library" <<<"$listed")"
  done
  if grep -q 'not found' <<<"$listed"; then fail "$name: $(grep 'not found' <<<"$listed" | tr -s ' \t\n' ' ')"; fi
  # Started without arguments, it loads every library and prints its usage.
  status=0
  env -u LD_LIBRARY_PATH "$loader" --inhibit-cache "$binary" >/dev/null 2>"$work/err" || status=$?
  if [ "$status" -ne 1 ] || ! grep -q '^usage: ' "$work/err"; then
    fail "$name: the binary did not start (status $status): $(head -n 1 "$work/err")"
  else
    echo "$name: loads $(grep -oE "libcu[a-zA-Z]*\.so\.$major => [^ ]*" <<<"$listed" | paste -sd ';' - | sed 's/;/; /g')"
  fi
done

[ "$failures" -eq 0 ] || exit 1
echo "the installed Veldrun finds the CUDA $major libraries in each of ${#layouts[@]} standard layouts"
