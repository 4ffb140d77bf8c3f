#!/usr/bin/env bash
# Builds Veldrun alone for one architecture chosen on the command line, as an
# operator would for one kind of GPU, and audits its device code: the choice
# must be kept (not replaced by the default of every major architecture), and
# the binary must hold the fill kernel as machine code for that architecture
# only, without PTX.
#
# usage: single_architecture.sh CMAKE SOURCE_DIR BUILD_DIR NVCC CXX CUOBJDUMP
set -euo pipefail

cmake=$1 source=$2 build=$3 nvcc=$4 cxx=$5 cuobjdump=$6
architecture=90-real

if [ -z "$cuobjdump" ] || [ ! -x "$cuobjdump" ]; then
  echo "SKIPPED: no cuobjdump found (configure with -DVELDRUN_CUOBJDUMP=PATH); the device code is not audited"
  exit 0
fi

log=$build.log
if ! { "$cmake" -S "$source" -B "$build" -DCMAKE_CUDA_COMPILER="$nvcc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CUDA_ARCHITECTURES="$architecture" -DCMAKE_BUILD_TYPE=Release -DVELDRUN_BUILD_TESTS=OFF \
  -DVELDRUN_BUILD_TOOLS=OFF -DVELDRUN_BUILD_BENCHMARKS=OFF &&
  "$cmake" --build "$build" --target Veldrun; } >"$log" 2>&1; then
  cat "$log"
  echo "FAIL: Veldrun could not be built for $architecture alone (log above, also in $log)"
  exit 1
fi
exec bash "$(dirname "$0")/audit.sh" "$build/Veldrun" "$nvcc" "$cuobjdump" "$architecture" _Z12doubleMemsetPdjd
