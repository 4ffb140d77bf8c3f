// One GPU's soak: its thread, the device resources it holds, and the
// recomputation of a compared product when two products disagree.
#pragma once

#include <cublas_v2.h>
#include <cuda_runtime_api.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "digest_vote.h"
#include "gpu_record.h"
#include "product_schedule.h"

constexpr uint32_t PIPELINE_DEPTH = 2;    // products in flight: one computed while the host checks the other
constexpr uint32_t DEVICE_WORDS = 7;      // per product in flight: the digest, then the six operand-bit words
constexpr uint64_t WARM_UP_PRODUCTS = 8;  // products after which every kernel has run once, and the slots grow

// The settings every GPU's thread reads; written before any thread starts.
struct SoakSettings {
  uint64_t seed;
  uint64_t seconds;
  std::chrono::steady_clock::time_point started;
};

struct GpuWork {
  const SoakSettings* settings = nullptr;
  GpuRecord record;  // identity and plan filled in before the thread starts; findings by the thread
  uint64_t workspaceBytes = 0;
  uint32_t memoryPercent = 100;  // --memory: the share of the free memory at the start the slots may take
  ProductSchedule schedule;      // slots and the full-entropy share set before the thread starts
  // Device resources, kept after the run for the recomputation of products
  // that disagree, and released by releaseGpuWork.
  bool bound = false;
  cublasHandle_t cublas = nullptr;
  cudaStream_t compute = nullptr;  // fills, DGEMMs, digests
  cudaStream_t copy = nullptr;     // products to the host, while the next ones are computed
  void* workspace = nullptr;
  unsigned long long* deviceWords = nullptr;  // PIPELINE_DEPTH x DEVICE_WORDS
  std::vector<double*> slots;
  double* landing[PIPELINE_DEPTH] = {nullptr, nullptr};                  // pinned, one product each
  unsigned long long* landedWords[PIPELINE_DEPTH] = {nullptr, nullptr};  // pinned
  cudaEvent_t computed[PIPELINE_DEPTH] = {nullptr, nullptr};
  cudaEvent_t landed[PIPELINE_DEPTH] = {nullptr, nullptr};
  std::vector<cudaEvent_t> dgemmStart[PIPELINE_DEPTH];
  std::vector<cudaEvent_t> dgemmEnd[PIPELINE_DEPTH];
  // What the compared products gave, for the vote after the run.
  std::vector<ComparedEntry> compared;
  bool stoppedByFailure = false;
  // Progress, read by the main thread while the GPU runs: only counts, so
  // relaxed.
  std::atomic<uint64_t> productsDone{0};
  std::atomic<uint64_t> errorsFound{0};
  std::atomic<uint64_t> latestRateBits{0};  // the latest DGEMM's TFLOP/s, as the bits of a double
  // For the hang watch, in nanoseconds since the run started: when the
  // thread last finished a product (or began), and the longest it has taken
  // from one to the next. Only the GPU's thread writes them.
  std::atomic<int64_t> lastProgressNs{0};
  std::atomic<int64_t> slowestProductNs{0};
  // Set by the main thread when it gave the GPU up as hung: the thread, if
  // it ever returns, stops at its next product and touches nothing the main
  // thread reads.
  std::atomic<bool> abandoned{false};
};

// The thread's body: binds to the GPU, allocates, and computes and checks
// products until the time is up (after the minimum) or a stop is asked for.
// Findings go to work->record; a failed call ends the GPU's run.
void runGpuSoak(GpuWork* work);

// Recomputes the compared product entry on the GPU in its own slot and
// copies it to *product. False, with *why, when a call fails.
bool recomputeCompared(GpuWork* work, const ComparedEntry& entry, std::vector<double>* product, std::string* why);

// Releases every resource the GPU's run holds. Called on the main thread
// after the run; statuses are not examined, as nothing more is done.
void releaseGpuWork(GpuWork* work);
