#!/usr/bin/env bash
# Builds and tests Veldrun with one CUDA toolkit and proves what the build
# holds: the test suite passes, the binary behaves without a driver as it
# must, links that toolkit's runtime and cuBLAS, and carries the device code
# that toolkit gives.
#
# usage: tools/toolkit-check.sh VERSION BUILD_DIR
#   VERSION    12.4, 13.0 (this machine's own toolkit, /usr/local/cuda-13.0),
#              or 13 (the newest 13.x)
#   BUILD_DIR  the build folder; one already configured with another toolkit
#              is refused
#
# A toolkit other than the machine's own is assembled from registry packages
# into a cache folder outside the repository on first use
# (tools/toolkit-assemble.sh; VELDRUN_TOOLKIT_CACHE, default
# /var/cache/veldrun-toolkits), and its build runs in a private mount
# namespace in which the machine's own toolkit (/usr/local/cuda*, and the
# /usr/local/include, /usr/local/lib, /usr/local/lib64 and /usr/local/bin
# entries that point into it, which the host compiler and linker search by
# default) is hidden behind empty folders: nothing missing from the
# assembled toolkit can be taken from it silently. The CMake cache and the
# compiler's dependency files are checked for its paths all the same.
#
# Prints one line per check and a verdict; exits 0 only when every check
# passed, 1 when one failed, 2 when it could not start. The output of every
# step is kept in BUILD_DIR/toolkit-check-logs/.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
system_root=/usr/local/cuda-13.0
jobs=2

usage() {
  echo "usage: tools/toolkit-check.sh 12.4|13.0|13 BUILD_DIR" >&2
  exit 2
}

start=$SECONDS
checks=0
failures=0
report() {
  local verdict=$1 name=$2 detail=$3
  checks=$((checks + 1))
  [ "$verdict" = PASS ] || failures=$((failures + 1))
  printf 'toolkit-check %s: %-4s %-14s %s\n' "$version" "$verdict" "$name" "$detail"
}

finish() {
  local elapsed=$((SECONDS - start))
  if [ "$failures" -eq 0 ]; then
    echo "toolkit-check $version: PASSED: all $checks checks in ${elapsed} s (logs in $logs)"
    exit 0
  fi
  echo "toolkit-check $version: FAILED: $failures of $checks checks failed in ${elapsed} s (logs in $logs)"
  exit 1
}

# Runs a step with its output in a log of its own; prints its seconds.
logged() {
  local name=$1
  shift
  local step_start=$SECONDS
  "$@" >"$logs/$name.log" 2>&1 || return 1
  echo "$((SECONDS - step_start)) s"
}

# --- the private mount namespace --------------------------------------------

# Paths of the machine's own toolkit that a compiler, linker or CMake could
# reach: the toolkit folders and the links into them that /usr/local holds.
system_toolkit_pattern='/usr/local/(cuda[^/:;" ]*|include|lib|lib64|bin/(\.\.|nvcc|ptxas|fatbinary|nvlink|cudafe\+\+|bin2c|cuobjdump|__nvcc_device_query))([/:;" ]|$)'

hide_system_toolkit() {
  local empty_file dir hidden=()
  empty_file=$(mktemp)
  # Folders first; a folder inside one already hidden is gone with it.
  local folders=()
  for dir in /usr/local/cuda /usr/local/cuda-* /usr/local/include /usr/local/lib /usr/local/lib64; do
    [ -d "$dir" ] && folders+=("$(realpath "$dir")")
  done
  if [ ${#folders[@]} -gt 0 ]; then
    while read -r dir; do
      [ -d "$dir" ] || continue
      mount -t tmpfs -o ro,mode=0755,size=4k veldrun-hidden "$dir" || return 1
      hidden+=("$dir")
    done < <(printf '%s\n' "${folders[@]}" | sort -u)
  fi
  local tool
  for tool in nvcc ptxas fatbinary nvlink cudafe++ bin2c cuobjdump __nvcc_device_query; do
    if [ -e "/usr/local/bin/$tool" ]; then
      mount --bind "$empty_file" "/usr/local/bin/$tool" || return 1
      hidden+=("/usr/local/bin/$tool")
    fi
  done
  echo "${hidden[*]:-nothing to hide}"
}

# Proof that the hiding holds: no CUDA header, library or compiler of the
# machine's own toolkit is reachable where the host tools look by default.
system_toolkit_reachable() {
  local path
  for path in /usr/local/cuda/bin/nvcc "$system_root/bin/nvcc" /usr/local/include/cuda_runtime.h \
    /usr/local/include/nv/target /usr/local/lib/libcudart.so /usr/local/lib/libcudart_static.a \
    /usr/local/lib64/libcublas.so; do
    if [ -e "$path" ]; then
      echo "$path"
      return 0
    fi
  done
  if [ -x /usr/local/bin/nvcc ]; then
    echo /usr/local/bin/nvcc
    return 0
  fi
  # The host compiler and linker, searching where they do by default, find
  # no CUDA header and no CUDA runtime at all.
  local probe
  probe=$(mktemp -d)
  if echo '#include <cuda_runtime_api.h>' | c++ -x c++ -fsyntax-only - 2>/dev/null; then
    echo "<cuda_runtime_api.h> on the host compiler's default search path"
  elif echo 'int main() { return 0; }' | c++ -x c++ - -o "$probe/a.out" -lcudart 2>/dev/null; then
    echo "libcudart on the linker's default search path"
  else
    rm -rf "$probe"
    return 1
  fi
  rm -rf "$probe"
  return 0
}

# --- the checks ------------------------------------------------------------

configure_and_build() {
  local compiler=$root/bin/nvcc cached cached_root
  if [ -f "$build/CMakeCache.txt" ]; then
    cached=$(sed -n 's/^CMAKE_CUDA_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
    cached_root=$(sed -n 's/^set(CMAKE_CUDA_COMPILER_TOOLKIT_ROOT "\(.*\)")$/\1/p' \
      "$build"/CMakeFiles/*/CMakeCUDACompiler.cmake 2>/dev/null | head -n 1)
    if [ -n "$cached" ]; then
      # The README's build of the same toolkit may name its compiler through
      # a link or a wrapper; naming it anew would make CMake throw the cache
      # away and build everything again.
      if [ -n "$cached_root" ] && [ "$(realpath "$cached_root")" = "$(realpath "$root")" ]; then
        compiler=$cached
      else
        report FAIL configure "$build was configured with $cached (toolkit ${cached_root:-unknown}), not $root: use another build folder"
        finish
      fi
    fi
  fi
  local took
  if took=$(logged configure cmake -S "$repo" -B "$build" -DCMAKE_CUDA_COMPILER="$compiler" \
    -DVELDRUN_CUOBJDUMP="$cuobjdump" -DVELDRUN_WERROR=ON); then
    report PASS configure "$took, CUDA compiler $compiler"
  else
    report FAIL configure "see $logs/configure.log"
    finish
  fi
  if took=$(logged build cmake --build "$build" -j "$jobs"); then
    report PASS build "$took, Veldrun, its tools and its tests"
  else
    report FAIL build "see $logs/build.log"
    finish
  fi
}

check_isolation_after_build() {
  local fill_deps named
  # A positive control first: the fill kernel's dependency files name the
  # toolkit's own runtime header, so the files searched below are the ones
  # the compiler wrote.
  # nvcc names its own headers as the profile gives them (bin/../include).
  local header deps_file
  header=$(realpath "$root/include/cuda_runtime.h")
  fill_deps=$(find "$build" -name double_memset.cu.o.d -type f)
  for deps_file in ${fill_deps:-none}; do
    if [ ! -f "$deps_file" ] || ! grep -oE '[^ :]*/cuda_runtime\.h' "$deps_file" | xargs -r realpath -m |
      grep -qxF "$header"; then
      report FAIL isolation "the fill kernel's dependency file ($deps_file) does not name $header"
      return
    fi
  done
  # The installed binary's run path names NVIDIA's standard folders on
  # purpose, for the nodes it is installed on; no build step reads it.
  local found
  found=$(find "$build" \( -name '*.d' -o -name CMakeCache.txt \) -type f -print0 |
    xargs -0 grep -HE "$system_toolkit_pattern" | grep -vE '/CMakeCache\.txt:VELDRUN_INSTALL_RPATH:' || true)
  named=$(cut -d: -f1 <<<"$found" | sort -u)
  if [ -n "$named" ]; then
    report FAIL isolation "the machine's own toolkit is named in: $(echo "$named" | tr '\n' ' ')"
    grep -oE "$system_toolkit_pattern" <<<"$found" | sort -u >"$logs/isolation.log" || true
  else
    report PASS isolation "no path of the machine's own toolkit in the CMake cache or the $(find "$build" -name '*.d' | wc -l) dependency files"
  fi
}

check_tests() {
  local took
  if took=$(logged ctest ctest --test-dir "$build" --output-on-failure -j "$jobs"); then
    local skipped
    skipped=$(grep -cE '\*\*\*Skipped' "$logs/ctest.log" || true)
    report PASS tests "$took, $(grep -E 'tests passed' "$logs/ctest.log" | tail -n 1), $skipped skipped"
  else
    report FAIL tests "$(grep -E 'tests passed|tests failed' "$logs/ctest.log" | tail -n 1); see $logs/ctest.log"
  fi
}

check_driverless_run() {
  local binary=$build/Veldrun status out=$logs/run.out err=$logs/run.err
  if ldconfig -p | grep -q 'libcuda\.so\.1 '; then
    report PASS run "not checked: the NVIDIA driver is installed here"
    return
  fi
  status=0
  "$binary" >"$out" 2>"$err" || status=$?
  local usage="usage: $binary <speed setting> <iterations>
Speed settings:
0 = iterate by 32 (default)
1 = iterate by 64
2 = iterate by 128 (fastest)"
  if [ "$status" -eq 1 ] && [ ! -s "$out" ] && [ "$(cat "$err")" = "$usage" ]; then
    report PASS usage "no argument: the usage on standard error, status 1"
  else
    report FAIL usage "no argument: status $status, stdout '$(head -c 200 "$out")', stderr '$(head -c 200 "$err")'"
  fi
  status=0
  "$binary" 1 >"$out" 2>"$err" || status=$?
  local expected="sizeof(double) is 8
deviceCount = 0
No suitable NVIDIA GPUs found. Aborting..."
  if [ "$status" -eq 1 ] && [ "$(cat "$out")" = "$expected" ] && [ ! -s "$err" ]; then
    report PASS run "Veldrun 1 without a driver: no GPU found, status 1"
  else
    report FAIL run "Veldrun 1: status $status, stdout '$(head -c 300 "$out")', stderr '$(head -c 300 "$err")'"
  fi
}

check_linked_libraries() {
  local major=$1 library line file bad=()
  ldd "$build/Veldrun" >"$logs/ldd.log" 2>&1 || true
  for library in libcudart libcublas; do
    line=$(grep -E "^\s*$library\.so\.$major => " "$logs/ldd.log" || true)
    file=$(sed -n 's/.*=> \(\S*\) .*/\1/p' <<<"$line")
    if [ -z "$file" ] || [ ! -e "$file" ] || [[ $(realpath "$file") != "$(realpath "$root")"/* ]]; then
      bad+=("$library.so.$major: ${line:-not linked}")
    fi
  done
  if grep -q 'not found' "$logs/ldd.log"; then
    bad+=("unresolved: $(grep 'not found' "$logs/ldd.log" | awk '{print $1}' | paste -sd ' ')")
  fi
  if [ ${#bad[@]} -eq 0 ]; then
    report PASS libraries "libcudart.so.$major and libcublas.so.$major from $root"
  else
    report FAIL libraries "${bad[*]}; see $logs/ldd.log"
  fi
}

# The device-code tests of the suite, which must all have run, not been
# skipped.
check_device_code() {
  ctest --test-dir "$build" -R '^device_code' -V >"$logs/device-code.log" 2>&1 || true
  local passed total
  total=$(grep -cE 'Test +#[0-9]+: device_code[a-z_]* \.+' "$logs/device-code.log" || true)
  passed=$(grep -cE 'Test +#[0-9]+: device_code[a-z_]* \.+ +Passed' "$logs/device-code.log" || true)
  if [ "$total" -ge 2 ] && [ "$passed" -eq "$total" ]; then
    local holding
    holding=$(sed -n 's/.*ok: machine code holding [^:]*: //p' "$logs/device-code.log")
    report PASS device-code "$(head -n 1 <<<"$holding") + PTX $(sed -n 's/.*ok: PTX holding [^:]*: //p' \
      "$logs/device-code.log" | head -n 1); one architecture alone: $(tail -n 1 <<<"$holding")"
  else
    report FAIL device-code "$passed of the $total device-code tests passed (the others skipped or failed); see $logs/device-code.log"
  fi
}

run_checks() {
  mkdir -p "$build"
  build=$(cd "$build" && pwd)
  logs=$build/toolkit-check-logs
  mkdir -p "$logs"
  local release major
  release=$("$root/bin/nvcc" --version | sed -n 's/.*release \([0-9.]*\),.*/\1/p')
  major=${release%%.*}
  report PASS toolkit "CUDA $release at $root${toolkit_note:+ ($toolkit_note)}; cuobjdump $cuobjdump"
  if [ -n "${hidden:-}" ]; then
    local reachable
    if reachable=$(system_toolkit_reachable); then
      report FAIL hidden "the machine's own toolkit is still reachable: $reachable"
      finish
    fi
    report PASS hidden "no CUDA header or library on the host compiler's default paths; hidden: $hidden"
  fi
  configure_and_build
  [ -z "${hidden:-}" ] || check_isolation_after_build
  check_tests
  check_driverless_run
  check_linked_libraries "$major"
  check_device_code
  finish
}

# --- entry -----------------------------------------------------------------

if [ "${1:-}" = --in-namespace ]; then
  # Second stage, in the private mount namespace.
  [ $# -eq 6 ] || usage
  version=$2 build=$3 root=$4 cuobjdump=$5 toolkit_note=$6
  logs=$build/toolkit-check-logs
  hidden=$(hide_system_toolkit) || {
    echo "toolkit-check: could not hide the machine's own toolkit in the private mount namespace" >&2
    exit 2
  }
  run_checks
fi

[ $# -eq 2 ] || usage
version=$1 build=$2
logs=$build/toolkit-check-logs
hidden=
toolkit_note=
mkdir -p "$build/toolkit-check-logs"
assemble() { "$repo/tools/toolkit-assemble.sh" "$@" 2>>"$build/toolkit-check-logs/assemble.log"; }
case $version in
13.0)
  root=$system_root
  [ -x "$root/bin/nvcc" ] || {
    echo "toolkit-check: this machine's CUDA 13.0 toolkit is not in $root" >&2
    exit 2
  }
  ;;
12.4 | 13)
  assemble_start=$SECONDS
  root=$(assemble "$version") || {
    echo "toolkit-check: could not assemble CUDA $version; see $build/toolkit-check-logs/assemble.log:" >&2
    tail -n 5 "$build/toolkit-check-logs/assemble.log" >&2
    exit 2
  }
  toolkit_note="ready in $((SECONDS - assemble_start)) s"
  ;;
*) usage ;;
esac

# The toolkit's own cuobjdump, or the newest 13.x one (the 13.0 toolkit
# here has none).
if [ -x "$root/bin/cuobjdump" ]; then
  cuobjdump=$root/bin/cuobjdump
else
  cuobjdump=$(assemble cuobjdump)/bin/cuobjdump || {
    echo "toolkit-check: could not fetch cuobjdump; see $build/toolkit-check-logs/assemble.log" >&2
    exit 2
  }
fi

if [ "$version" = 13.0 ]; then
  run_checks
fi

namespace=(unshare --mount --propagation private)
[ "$(id -u)" -eq 0 ] || namespace+=(--map-root-user)
"${namespace[@]}" true 2>/dev/null || {
  echo "toolkit-check: cannot make a private mount namespace ($(id -un) needs root or user namespaces);" \
    "without one the build could take pieces of the machine's own toolkit" >&2
  exit 2
}
exec "${namespace[@]}" bash "$0" --in-namespace "$version" "$(cd "$build" && pwd)" "$root" "$cuobjdump" "$toolkit_note"
