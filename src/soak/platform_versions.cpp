// Reading the platform's versions. None of these calls needs a GPU: without
// a driver the runtime reports the driver's version as 0.
#include "platform_versions.h"

#include <cublas_v2.h>
#include <cuda_runtime_api.h>
#include <library_types.h>

PlatformVersions readPlatformVersions() {
  PlatformVersions versions;
  int value = 0;
  if (cudaRuntimeGetVersion(&value) == cudaSuccess && value > 0) versions.cudaRuntime = value;
  value = 0;
  if (cudaDriverGetVersion(&value) == cudaSuccess && value > 0) versions.driver = value;
  int major = 0;
  int minor = 0;
  int patch = 0;
  if (cublasGetProperty(MAJOR_VERSION, &major) == CUBLAS_STATUS_SUCCESS &&
      cublasGetProperty(MINOR_VERSION, &minor) == CUBLAS_STATUS_SUCCESS &&
      cublasGetProperty(PATCH_LEVEL, &patch) == CUBLAS_STATUS_SUCCESS && major > 0) {
    versions.cublas = major * 10000 + minor * 100 + patch;
  }
  return versions;
}
