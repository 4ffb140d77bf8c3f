#!/usr/bin/env bash
# The real veldrun-soak on a machine without the NVIDIA driver: it must start,
# say that it found no usable driver, write a record that says NOT RUN, and
# end with status 3. Where a driver is installed the test is skipped.
#
# usage: soak_without_driver_test.sh VELDRUN_SOAK
set -euo pipefail
binary=$1
if ldconfig -p | grep -q 'libcuda\.so\.1 '; then
  echo "SKIPPED: the NVIDIA driver is installed here"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
"$binary" --seed 42 --json "$work/run.json" >"$work/out" 2>"$work/err" || status=$?
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
[ "$status" -eq 3 ] || fail "status $status, not 3"
expected="veldrun-soak 0.1.0: seed 42, 5m per GPU, filling 100 % of free memory less the runtime's, 50 % of DGEMMs on full-entropy operands, slow beyond 10 %
veldrun-soak NOT RUN: no usable NVIDIA driver (cudaGetDeviceCount: CUDA driver version is insufficient for CUDA runtime version)"
[ "$(cat "$work/out")" = "$expected" ] || fail "standard output is: $(cat "$work/out")"
[ ! -s "$work/err" ] || fail "standard error is not empty: $(cat "$work/err")"
grep -q '"verdict": "NOT RUN"' "$work/run.json" || fail "the record does not say NOT RUN: $(cat "$work/run.json")"
[ "$failures" -eq 0 ] || exit 1
echo "veldrun-soak without the driver: status 3, reason and record as expected"
