// A site can ask cuBLAS for FP64 emulation in every program through the
// environment. The library that reads these variables (cuBLASLt) reads them
// when a handle's context is created, and whether the handle's math mode then
// overrides them is not documented. The products checked here are small
// integers, which emulation computes exactly, so an emulated run would pass
// without the FP64 units. The request is therefore removed from the
// program's own environment before cuBLAS can read it; the math mode set on
// every handle and read back stays as the second guard.
#include "cublas_environment.h"

#include <cstdlib>

bool clearCublasEmulationRequest() {
  // Only the main thread runs at this point, so changing the environment
  // races with no reader.
  // NOLINTBEGIN(concurrency-mt-unsafe)
  return setenv("CUBLAS_EMULATE_DOUBLE_PRECISION", "0", 1) == 0 && unsetenv("CUBLAS_EMULATION_STRATEGY") == 0 &&
         unsetenv("CUBLAS_FIXEDPOINT_EMULATION_MANTISSA_BIT_COUNT") == 0;
  // NOLINTEND(concurrency-mt-unsafe)
}
