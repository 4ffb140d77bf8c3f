// cuBLAS handles that compute DGEMM on the FP64 units, shared by both
// programs: a fix to the guard reaches every product either one computes.
#pragma once

#include <cublas_v2.h>

// Sets the handle to the default math mode and reads the mode back. True only
// when the library confirms exactly the default, under which it never
// emulates double precision.
bool multipliesOnFp64Units(cublasHandle_t cublas);

// Creates a cuBLAS handle on the calling thread's device and makes it multiply
// on the FP64 units. Returns false when the creation or the guard fails; a
// handle created before the guard failed is left to the process's end, as
// the device is then not used any further.
bool createFp64CublasHandle(cublasHandle_t* cublas);
