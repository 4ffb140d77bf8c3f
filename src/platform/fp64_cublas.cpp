// The cuBLAS handle and its FP64 guard.
#include "fp64_cublas.h"

// Newer cuBLAS can compute a DGEMM by fixed-point emulation on the integer
// tensor cores, and a site can switch that on for every handle through the
// environment. Products of small integers, or of operands built to be exact,
// come out exactly right under emulation too, so an emulated run would pass
// without the FP64 units having computed anything. The handle is therefore
// set to the default math mode and the mode read back: anything but exactly
// the default is refused, which needs no name for the emulation mode (CUDA
// 12's headers have none) and also refuses whatever a later library might add
// to the default.
bool multipliesOnFp64Units(cublasHandle_t cublas) {
  if (cublasSetMathMode(cublas, CUBLAS_DEFAULT_MATH) != CUBLAS_STATUS_SUCCESS) return false;
  cublasMath_t mode = CUBLAS_PEDANTIC_MATH;  // refused, unless the library stores the default
  return cublasGetMathMode(cublas, &mode) == CUBLAS_STATUS_SUCCESS && mode == CUBLAS_DEFAULT_MATH;
}

bool createFp64CublasHandle(cublasHandle_t* cublas) {
  return cublasCreate(cublas) == CUBLAS_STATUS_SUCCESS && multipliesOnFp64Units(*cublas);
}
