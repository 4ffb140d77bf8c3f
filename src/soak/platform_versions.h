// The versions of the CUDA runtime, the NVIDIA driver and cuBLAS the run
// used, for the record: products are compared across nodes only between
// GPUs that ran the same cuBLAS.
#pragma once

// Each as the library gives it (CUDA's 1000 * major + 10 * minor; cuBLAS's
// 10000 * major + 100 * minor + patch), or -1 where it could not be read or
// (the driver's, without one) is 0.
struct PlatformVersions {
  int cudaRuntime = -1;
  int driver = -1;
  int cublas = -1;
};

PlatformVersions readPlatformVersions();
