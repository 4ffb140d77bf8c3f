#!/usr/bin/env bash
# A plain configure on a machine without GoogleTest, as a newcomer runs it
# (cmake -S . -B build): it must succeed, say that the tests are off and why,
# and still build Veldrun and veldrun-soak; asked for the tests with
# -DVELDRUN_BUILD_TESTS=ON it must stop and say what is missing. GoogleTest
# is hidden from CMake's search.
#
# usage: configure_without_gtest_test.sh CMAKE REPO WORK CUDA_COMPILER NVML_INCLUDE_DIR
set -euo pipefail
cmake=$1 repo=$2 work=$3 cuda=$4 nvml=$5

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

rm -rf "$work"
common=(-S "$repo" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_CUDA_COMPILER="$cuda"
  -DVELDRUN_NVML_INCLUDE_DIR="$nvml" -DCMAKE_CUDA_ARCHITECTURES=90)
status=0
"$cmake" "${common[@]}" -B "$work/plain" >"$work.plain.out" 2>&1 || status=$?
out=$(cat "$work.plain.out")
[ "$status" -eq 0 ] || fail "configure without GoogleTest ended with status $status: $(tail -n 20 <<<"$out")"
flat=$(tr -s ' \n' '  ' <<<"$out")
grep -qF "The tests are off: GoogleTest was not found (Debian's libgtest-dev)." <<<"$flat" ||
  fail "configure does not say the tests are off and why: $out"
grep -qF -- "-DVELDRUN_BUILD_TESTS=ON" <<<"$flat" || fail "configure does not say how to turn the tests on: $out"
targets=$("$cmake" --build "$work/plain" --target help)
for target in Veldrun veldrun-soak; do
  grep -qE "^\.\.\. $target( |\$)" <<<"$targets" || fail "the build without GoogleTest has no target $target"
done
! grep -qE '^\.\.\. (veldrun_tests|soak_tests|fault_inject_tests)( |$)' <<<"$targets" ||
  fail "the build without GoogleTest still has test targets"

status=0
"$cmake" "${common[@]}" -B "$work/asked" -DVELDRUN_BUILD_TESTS=ON >"$work.asked.out" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "configure with -DVELDRUN_BUILD_TESTS=ON and no GoogleTest succeeded"
grep -qF "VELDRUN_BUILD_TESTS is ON but GoogleTest was not found" <<<"$(tr -s ' \n' '  ' <"$work.asked.out")" ||
  fail "configure with the tests asked for does not say GoogleTest is missing: $(tail -n 20 "$work.asked.out")"
rm -rf "$work" "$work.plain.out" "$work.asked.out"
echo "without GoogleTest: the programs configure, the tests are off and it says why; asked for, it stops"
