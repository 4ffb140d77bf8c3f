#!/usr/bin/env bash
# Installs Veldrun and veldrun-soak into a temporary directory, with `cmake --install` (mode
# install) or from the .deb that cpack makes (mode deb), and checks what was
# installed: the files, the licence, each binary's run path (exactly as
# configured, with no empty or relative entry), that each binary runs from
# there without any library path or the loader's cache, and that the man
# pages render without warnings, within 80 columns.
#
# usage: installed_veldrun_test.sh install|deb CMAKE CPACK BUILD_DIR RUNPATH PACKAGE CUDA_MAJOR
set -euo pipefail

mode=$1 cmake=$2 cpack=$3 build=$4 runpath=$5 package=$6 cuda_major=$7
license=$(dirname "$0")/../../LICENSE

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

case $mode in
install)
  if ! "$cmake" --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1; then
    cat "$work/install.log" >&2
    echo "FAIL: cmake --install failed" >&2
    exit 1
  fi
  prefix=$work/prefix
  ;;
deb)
  if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    echo "FAIL: cpack -G DEB failed" >&2
    exit 1
  fi
  debs=("$work"/package/*.deb)
  if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    echo "FAIL: cpack made ${#debs[@]} .deb files: ${debs[*]}" >&2
    exit 1
  fi
  deb=${debs[0]}
  field() { dpkg-deb --field "$deb" "$1"; }
  # One package per CUDA major, each standing in for the other.
  [ "$(field Package)" = "veldrun-cuda$cuda_major" ] || fail "Package is '$(field Package)', not veldrun-cuda$cuda_major"
  # The copyright file goes in the folder named after the package.
  [ "$(field Package)" = "$package" ] || fail "Package is '$(field Package)', not '$package'"
  [ "$(field Provides)" = veldrun ] || fail "Provides is '$(field Provides)', not veldrun"
  [ "$(field Conflicts)" = veldrun ] || fail "Conflicts is '$(field Conflicts)', not veldrun"
  [ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture is '$(field Architecture)'"
  [ -n "$(field Version)" ] || fail "no Version"
  # A name and a mail address of a real domain: no root@localhost.
  maintainer_pattern='^[^<>]+ <[^<>@ ]+@[a-z0-9-]+(\.[a-z0-9-]+)*\.[a-z]{2,}>$'
  if ! [[ $(field Maintainer) =~ $maintainer_pattern ]] || [[ $(field Maintainer) == *@localhost* ]]; then
    fail "Maintainer is '$(field Maintainer)', not a name and an address of the project"
  fi
  description=$(field Description)
  # The texts looked for may be wrapped across lines.
  flat_description=$(tr -s ' \n' '  ' <<<"$description")
  declare -A minimum_driver=([12]=R525 [13]=R580)
  for text in "CUDA $cuda_major" "${minimum_driver[$cuda_major]:-unknown} or newer" \
    "machine code for compute capability" "libcudart.so.$cuda_major," "libcublas.so.$cuda_major"; do
    grep -qF -- "$text" <<<"$flat_description" || fail "Description lacks '$text': $description"
  done
  if awk 'length($0) > 80 { found = 1 } END { exit !found }' <<<"$description"; then
    fail "Description has lines longer than 80 columns"
  fi
  # Depends names the Debian package of every library the binary needs,
  # as dpkg knows the owner of the file the loader finds, and no CUDA
  # package: those libraries only come from NVIDIA.
  depends=$(field Depends)
  # The package names alone, one a line: no versions, alternatives apart.
  depends_packages=$(sed -e 's/ *([^)]*)//g' -e 's/ *[|,] */\n/g' <<<"$depends")
  owner_of() {
    local path owner
    for path in "$1" "$(realpath "$1")"; do
      owner=$(dpkg-query -S "$path" 2>/dev/null | head -n 1 | cut -d: -f1) || true
      if [ -n "$owner" ]; then
        echo "$owner"
        return
      fi
    done
  }
  for program in Veldrun veldrun-soak; do
  needed=$(objdump -p "$build/$program" | awk '$1 == "NEEDED" { print $2 }')
  [ -n "$needed" ] || fail "objdump finds no library that $build/$program needs"
  while read -r library path; do
    grep -qxF "$library" <<<"$needed" || continue
    case $library in
    libcudart.so.* | libcublas.so.* | libcublasLt.so.*) continue ;;
    esac
    owner=$(owner_of "$path")
    if [ -z "$owner" ]; then
      fail "the binary needs $library ($path), which no Debian package installed here owns"
    elif ! grep -qxF "$owner" <<<"$depends_packages"; then
      fail "the binary needs $library from $owner, but Depends lacks it: '$depends'"
    fi
  done < <(ldd "$build/$program" | awk '$2 == "=>" { print $1, $3 }')
  done
  if grep -qiE 'cuda|cublas|nvidia' <<<"$depends"; then fail "Depends names a CUDA package: '$depends'"; fi
  # The Slurm recipe's record tool runs with python3.
  grep -qxF python3 <<<"$depends_packages" || fail "Depends lacks python3: '$depends'"
  dpkg-deb --extract "$deb" "$work/root"
  prefix=$work/root/usr
  ;;
*)
  echo "usage: $0 install|deb CMAKE CPACK BUILD_DIR RUNPATH PACKAGE CUDA_MAJOR" >&2
  exit 2
  ;;
esac

# Exactly these files, and nothing else.
expected="bin/Veldrun
bin/veldrun-fleet
bin/veldrun-soak
libexec/veldrun/veldrun-common.sh
libexec/veldrun/veldrun-drain.sh
libexec/veldrun/veldrun-fleet-drain.sh
libexec/veldrun/veldrun-health.sh
libexec/veldrun/veldrun-kube.py
libexec/veldrun/veldrun-node-check
libexec/veldrun/veldrun-record.py
share/doc/$package/copyright
share/man/man1/Veldrun.1.gz
share/man/man1/veldrun-fleet.1.gz
share/man/man1/veldrun-soak.1.gz
share/veldrun/slurm/veldrun-check.sbatch
share/veldrun/veldrun.conf.example"
actual=$(cd "$prefix" && find . -type f -printf '%P\n' | LC_ALL=C sort)
[ "$actual" = "$expected" ] || fail "installed files differ:
$(diff <(echo "$expected") <(echo "$actual"))"
for script in bin/Veldrun bin/veldrun-soak bin/veldrun-fleet libexec/veldrun/veldrun-drain.sh \
  libexec/veldrun/veldrun-health.sh libexec/veldrun/veldrun-record.py libexec/veldrun/veldrun-fleet-drain.sh; do
  [ -x "$prefix/$script" ] || fail "$script is not executable"
done

# The installed Slurm scripts find the functions they share beside them.
VELDRUN_CONFIG='' "$prefix/libexec/veldrun/veldrun-drain.sh" --check-settings ||
  fail "the installed veldrun-drain.sh does not accept its default settings"
status=0
VELDRUN_CONFIG='' VELDRUN_MAX_AGE=0 "$prefix/libexec/veldrun/veldrun-health.sh" 2>"$work/err" || status=$?
if [ "$status" -ne 2 ] || ! grep -q 'VELDRUN_MAX_AGE must be' "$work/err"; then
  fail "the installed veldrun-health.sh did not refuse VELDRUN_MAX_AGE=0 (status $status): $(cat "$work/err")"
fi

# The installed fleet view runs from where it was installed.
"$prefix/bin/veldrun-fleet" --version | grep -qx 'veldrun-fleet [0-9.]*' ||
  fail "the installed veldrun-fleet does not give its version"
status=0
mkdir -p "$work/no-records"
"$prefix/bin/veldrun-fleet" "$work/no-records" >"$work/out" 2>&1 || status=$?
if [ "$status" -ne 3 ] || ! grep -q 'NOTHING TO ANALYSE' "$work/out"; then
  fail "the installed veldrun-fleet on a folder without records: status $status: $(cat "$work/out")"
fi

# The licence travels with the binary, as the machine-readable copyright file
# Debian's policy asks for, and its terms are those of LICENSE.
copyright=$prefix/share/doc/$package/copyright
if [ -f "$copyright" ]; then
  format='Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/'
  [ "$(head -n 1 "$copyright")" = "$format" ] || fail "the copyright file does not start with '$format'"
  grep -qx 'License: BSD-3-clause' "$copyright" || fail "the copyright file names no BSD-3-clause licence"
  holders=$(sed -n 's/^Copyright (c) //p' "$license")
  grep -qxF "Copyright: $holders" "$copyright" || fail "the copyright file lacks 'Copyright: $holders'"
  text=$(sed -n '/^License: /,$p' "$copyright" | tail -n +2)
  # Every line of the text starts with a space; an empty one is a lone '.'.
  if grep -qvE '^ (\.|.*[^ ].*)$' <<<"$text"; then fail "the copyright file's licence text is not in the format"; fi
  terms=$(sed 's/^ //; s/^\.$//' <<<"$text")
  [ "$terms" = "$(sed -n '/^Redistribution and use/,$p' "$license")" ] ||
    fail "the licence terms in the copyright file differ from LICENSE"
fi

for binary in "$prefix/bin/Veldrun" "$prefix/bin/veldrun-soak"; do
  found_runpath=$(readelf --dynamic "$binary" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]$/\1/p')
  [ "$found_runpath" = "$runpath" ] || fail "RUNPATH of the installed $binary is '$found_runpath', not '$runpath'"
  # No entry may send the loader to the current directory.
  "$cmake" "-DBINARIES=$binary" -P "$(dirname "$0")/../check_runpath.cmake" >"$work/runpath.log" 2>&1 ||
    fail "the installed $binary's run path: $(cat "$work/runpath.log")"
done
binary=$prefix/bin/Veldrun

# Run through the loader with its cache off and no library path, so that the
# CUDA libraries can only be found through the run path.
loader=$(readelf --program-headers "$binary" | sed -n 's/.*Requesting program interpreter: \(.*\)\]$/\1/p')
[ -x "$loader" ] || fail "no program interpreter found in $binary"
run() { env -u LD_LIBRARY_PATH "$loader" --inhibit-cache "$binary" "$@" >"$work/out" 2>"$work/err"; }

status=0
run || status=$?
usage="usage: $binary <speed setting> <iterations>
Speed settings:
0 = iterate by 32 (default)
1 = iterate by 64
2 = iterate by 128 (fastest)"
[ "$status" -eq 1 ] || fail "without arguments: status $status, not 1; stderr: $(cat "$work/err")"
[ ! -s "$work/out" ] || fail "without arguments: standard output is not empty: $(cat "$work/out")"
[ "$(cat "$work/err")" = "$usage" ] || fail "without arguments: standard error is not the usage: $(cat "$work/err")"

if ldconfig -p | grep -q 'libcuda\.so\.1 '; then
  echo "the NVIDIA driver is installed here: the run without a GPU is not checked"
else
  status=0
  run 1 || status=$?
  [ "$status" -eq 1 ] || fail "without the driver: status $status, not 1"
  [ "$(cat "$work/out")" = "sizeof(double) is 8
deviceCount = 0
No suitable NVIDIA GPUs found. Aborting..." ] || fail "without the driver: standard output is: $(cat "$work/out")"
  [ ! -s "$work/err" ] || fail "without the driver: standard error is not empty: $(cat "$work/err")"
fi

# The installed veldrun-soak: its usage on standard output with status 0,
# and without the driver the reason and status 3.
soak=$prefix/bin/veldrun-soak
status=0
env -u LD_LIBRARY_PATH "$loader" --inhibit-cache "$soak" --help >"$work/out" 2>"$work/err" || status=$?
[ "$status" -eq 0 ] || fail "veldrun-soak --help: status $status; stderr: $(cat "$work/err")"
[ "$(head -n 1 "$work/out")" = "usage: veldrun-soak [--time DURATION] [--gpus LIST] [--memory PERCENT]" ] ||
  fail "veldrun-soak --help does not start with its usage: $(cat "$work/out")"
if ! ldconfig -p | grep -q 'libcuda\.so\.1 '; then
  status=0
  env -u LD_LIBRARY_PATH "$loader" --inhibit-cache "$soak" --seed 1 >"$work/out" 2>"$work/err" || status=$?
  [ "$status" -eq 3 ] || fail "veldrun-soak without the driver: status $status, not 3"
  [ "$(tail -n 1 "$work/out")" = "veldrun-soak NOT RUN: no usable NVIDIA driver (cudaGetDeviceCount: CUDA driver \
version is insufficient for CUDA runtime version)" ] || fail "veldrun-soak without the driver: $(cat "$work/out")"
fi

# The man pages render without a warning and within 80 columns, with their
# messages and commands as they are typed: plain ASCII hyphens, nothing
# hyphenated.
soak_page=$prefix/share/man/man1/veldrun-soak.1.gz
if LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings --local-file "$soak_page" >"$work/man.txt" 2>"$work/man.err"; then
  [ ! -s "$work/man.err" ] || fail "man warns about veldrun-soak(1): $(cat "$work/man.err")"
  long=$(LC_ALL=C.UTF-8 grep -nE '^.{81,}' "$work/man.txt" || true)
  [ -z "$long" ] || fail "the rendered veldrun-soak(1) has lines over 80 columns:
$long"
  for text in 'veldrun-soak PASSED: 8 GPUs, 300 s, seed 7' "Try 'veldrun-soak --help' for more information." \
    'GPU 3 (0000:5D:00.0) FAILED: wrong product: product 196, slot 96,' 'EXIT STATUS' 'RECORD' \
    'first_error' 'operand_bits' 'bytes_verified' 'tflops_median'; do
    grep -qF -- "$text" "$work/man.txt" || fail "the rendered veldrun-soak(1) lacks '$text'"
  done
else
  fail "man could not render $soak_page: $(cat "$work/man.err")"
fi

page=$prefix/share/man/man1/Veldrun.1.gz
if LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings --local-file "$page" >"$work/man.txt" 2>"$work/man.err"; then
  [ ! -s "$work/man.err" ] || fail "man warns: $(cat "$work/man.err")"
  # man fills text to the width but cannot break a command or a message set
  # as it is typed: those must fit in 80 columns themselves.
  long=$(LC_ALL=C.UTF-8 grep -nE '^.{81,}' "$work/man.txt" || true)
  [ -z "$long" ] || fail "the rendered man page has lines over 80 columns:
$long"
  for text in 'No suitable NVIDIA GPUs found. Aborting...' 'ERROR: Failed with device d. Veldrun FAILED.' \
    'timeout --kill-after=30s 30m Veldrun 2 1' 'Veldrun PASSED.' 'HOW LONG A PASS TAKES' 'EXIT STATUS'; do
    grep -qF -- "$text" "$work/man.txt" || fail "the rendered man page lacks '$text'"
  done
else
  fail "man could not render $page: $(cat "$work/man.err")"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "installed Veldrun and veldrun-soak ($mode) checked"
