// cuBLAS's own DGEMM rate on each GPU, the figure the soak's rate is judged
// against on real GPUs: plain back-to-back DGEMMs of one order on the FP64
// units, each timed on the GPU with events after a warm-up, nothing else
// running. It prints each GPU's best and median rate; it is a benchmark, not
// a test, and needs a GPU.
//
// usage: dgemm_rate_bench [ORDER [REPEATS]]   (default 8192 and 20)
#include <cublas_v2.h>
#include <cuda_runtime_api.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/fp64_cublas.h"

constexpr uint32_t DEFAULT_ORDER = 8192;  // the soak's order on a large GPU
constexpr uint32_t MAX_ORDER = 32768;     // keeps n*n*8 bytes and the int arguments in range
constexpr uint32_t DEFAULT_REPEATS = 20;  // timed DGEMMs per GPU
constexpr uint32_t WARM_UP = 3;           // untimed DGEMMs first
constexpr int NOT_MEASURED = 3;           // exit status when no GPU could be measured

// One failing CUDA call: its line, naming the GPU and the call.
static bool cudaOk(cudaError_t status, int device, const char* call) {
  if (status == cudaSuccess) return true;
  std::fprintf(stderr, "dgemm_rate_bench: GPU %d: %s: %s\n", device, call, cudaGetErrorString(status));
  return false;
}

static bool parseCount(const char* text, uint32_t lowest, uint32_t highest, uint32_t* value) {
  char* end = nullptr;
  const unsigned long parsed = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || parsed < lowest || parsed > highest) return false;
  *value = static_cast<uint32_t>(parsed);
  return true;
}

// Times repeats DGEMMs of order n on the bound device into *rates (TFLOP/s).
static bool measure(int device, uint32_t n, uint32_t repeats, std::vector<double>* rates) {
  cublasHandle_t cublas = nullptr;
  if (!createFp64CublasHandle(&cublas)) {
    std::fprintf(stderr, "dgemm_rate_bench: GPU %d: cuBLAS could not be set to the FP64 units\n", device);
    return false;
  }
  const size_t bytes = size_t{n} * n * sizeof(double);
  double* matrices[3] = {nullptr, nullptr, nullptr};
  cudaEvent_t start = nullptr;
  cudaEvent_t end = nullptr;
  bool ok = true;
  for (double*& matrix : matrices) {
    ok = ok && cudaOk(cudaMalloc(reinterpret_cast<void**>(&matrix), bytes), device, "cudaMalloc");
    // Finite, non-zero operands (every byte 0x3F), so that the multiplier
    // does real work.
    ok = ok && cudaOk(cudaMemset(matrix, 0x3F, bytes), device, "cudaMemset");
  }
  ok = ok && cudaOk(cudaEventCreate(&start), device, "cudaEventCreate") &&
       cudaOk(cudaEventCreate(&end), device, "cudaEventCreate");
  const double alpha = 1.0;
  const double beta = 0.0;
  const int order = static_cast<int>(n);
  for (uint32_t i = 0; ok && i < WARM_UP + repeats; ++i) {
    ok = cudaOk(cudaEventRecord(start), device, "cudaEventRecord");
    if (ok && cublasDgemm(cublas, CUBLAS_OP_N, CUBLAS_OP_N, order, order, order, &alpha, matrices[0], order,
                          matrices[1], order, &beta, matrices[2], order) != CUBLAS_STATUS_SUCCESS) {
      std::fprintf(stderr, "dgemm_rate_bench: GPU %d: cublasDgemm failed\n", device);
      ok = false;
    }
    float milliseconds = 0;
    ok = ok && cudaOk(cudaEventRecord(end), device, "cudaEventRecord") &&
         cudaOk(cudaEventSynchronize(end), device, "cudaEventSynchronize") &&
         cudaOk(cudaEventElapsedTime(&milliseconds, start, end), device, "cudaEventElapsedTime");
    if (ok && i >= WARM_UP && milliseconds > 0) {
      rates->push_back(2.0 * n * n * static_cast<double>(n) / (static_cast<double>(milliseconds) * 1e-3) / 1e12);
    }
  }
  // Released whatever happened; a failure here changes no figure already taken.
  for (double* matrix : matrices) cudaFree(matrix);
  if (start != nullptr) cudaEventDestroy(start);
  if (end != nullptr) cudaEventDestroy(end);
  cublasDestroy(cublas);
  return ok && !rates->empty();
}

int main(int argc, char** argv) {
  uint32_t n = DEFAULT_ORDER;
  uint32_t repeats = DEFAULT_REPEATS;
  if (argc > 3 || (argc > 1 && !parseCount(argv[1], 64, MAX_ORDER, &n)) ||
      (argc > 2 && !parseCount(argv[2], 1, 100000, &repeats))) {
    std::fprintf(stderr, "usage: dgemm_rate_bench [ORDER (64 to %u) [REPEATS (1 to 100000)]]\n", MAX_ORDER);
    return 2;
  }
  // GPUs numbered as nvidia-smi and the soak number them. The runtime reads
  // this at its first call, which comes after this.
  setenv("CUDA_DEVICE_ORDER", "PCI_BUS_ID", 1);  // NOLINT(concurrency-mt-unsafe): no other thread yet
  int devices = 0;
  const cudaError_t counted = cudaGetDeviceCount(&devices);
  if (counted != cudaSuccess || devices == 0) {
    std::fprintf(stderr, "dgemm_rate_bench: no GPU to measure (%s)\n",
                 counted != cudaSuccess ? cudaGetErrorString(counted) : "none found");
    return NOT_MEASURED;
  }
  int measured = 0;
  for (int device = 0; device < devices; ++device) {
    cudaDeviceProp properties{};
    char busId[32] = "unknown";
    if (!cudaOk(cudaSetDevice(device), device, "cudaSetDevice") ||
        !cudaOk(cudaGetDeviceProperties(&properties, device), device, "cudaGetDeviceProperties") ||
        !cudaOk(cudaDeviceGetPCIBusId(busId, sizeof busId, device), device, "cudaDeviceGetPCIBusId")) {
      continue;
    }
    std::vector<double> rates;
    if (!measure(device, n, repeats, &rates)) continue;
    std::sort(rates.begin(), rates.end());
    const size_t middle = rates.size() / 2;
    const double median = rates.size() % 2 == 1 ? rates[middle] : (rates[middle - 1] + rates[middle]) / 2;
    std::printf("GPU %d (%s) %s: cuBLAS DGEMM at order %u: best %.2f TFLOP/s, median %.2f TFLOP/s over %zu\n", device,
                busId, properties.name, n, rates.back(), median, rates.size());
    ++measured;
  }
  return measured == devices ? 0 : 1;
}
