#!/usr/bin/env bash
# The audit must be able to fail: run against the built Veldrun with a claim
# the binary does not meet, it must refuse it and say which check failed.
#
# usage: audit_refuses.sh BINARY NVCC CUOBJDUMP ARCHITECTURES
set -euo pipefail

binary=$1 nvcc=$2 cuobjdump=$3 architectures=$4
audit=$(dirname "$0")/audit.sh

if [ -z "$cuobjdump" ] || [ ! -x "$cuobjdump" ]; then
  echo "SKIPPED: no cuobjdump found (configure with -DVELDRUN_CUOBJDUMP=PATH); the device code is not audited"
  exit 0
fi

failures=0
# claim (architectures and kernel) | the line the audit must print
while IFS='|' read -r claimed kernel expected; do
  status=0
  output=$(bash "$audit" "$binary" "$nvcc" "$cuobjdump" "$claimed" "$kernel" 2>&1) || status=$?
  if [ "$status" -ne 1 ] || ! grep -qF "$expected" <<<"$output"; then
    echo "FAIL: claiming '$claimed' and $kernel: status $status, without '$expected':"
    echo "$output"
    failures=$((failures + 1))
  else
    echo "ok: claiming '$claimed' and $kernel is refused: $expected"
  fi
done <<EOF_CASES
52-real|_Z12doubleMemsetPdjd|FAIL: machine code listed
$architectures,52-virtual|_Z12doubleMemsetPdjd|FAIL: PTX listed
$architectures|_Z12doubleMemsetPfjf|FAIL: machine code holding _Z12doubleMemsetPfjf
EOF_CASES
[ "$failures" -eq 0 ]
