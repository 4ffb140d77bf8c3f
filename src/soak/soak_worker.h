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
#include "soak/operands/exact_product.h"

// How deep the compute stream's queue is kept. The host's longest step
// between two looks at the queue is one exact check of a product: about 90
// ms for 512 MiB on one core here (host_path_bench), eight times that where
// eight GPUs share one core's memory bandwidth. The queue beyond the product
// the host waits for holds at least QUEUED_SECONDS of DGEMMs, twice that, so
// the GPU does not run dry while the host checks. Products in flight cost no
// memory of their own beyond their words and their oracle vectors' pinned
// staging (O(n): 0.6 MiB at order 8192): they use the slots, and one oracle
// buffer on the GPU serves all, the compute stream ordering its uses.
constexpr uint32_t MIN_PIPELINE_DEPTH = 3;   // products queued on the compute stream, at least...
constexpr uint32_t MAX_PIPELINE_DEPTH = 48;  // ...and at most
constexpr double QUEUED_SECONDS = 1.0;       // DGEMM time kept queued beyond the product waited for
// The host's own check copies whole exactly checked products to pinned
// landing buffers: two per GPU whatever the depth (one checked while the
// next lands), so pinned memory stays at two slots' bytes per GPU.
constexpr uint32_t HOST_LANDINGS = 2;
constexpr uint32_t DIGEST_WORDS = 7;  // per product: the digest, then the six operand-bit words...
constexpr uint32_t DEVICE_WORDS = DIGEST_WORDS + EXACT_VERIFY_WORDS;  // ...then the GPU's own check's
constexpr uint64_t WARM_UP_PRODUCTS = 8;  // products queued, every kernel launched once, when the slots grow

// The settings every GPU's thread reads; written before any thread starts.
struct SoakSettings {
  uint64_t seed;
  uint64_t seconds;
  std::chrono::steady_clock::time_point started;
};

// What one product in flight holds on the GPU and in pinned memory: its
// words (copied back when the product is done), its oracle vectors for the
// GPU's own check (packed into pinned memory, then uploaded on the compute
// stream), the event that marks it done and its DGEMMs' timing
// events. Entry j serves the products whose number is j modulo
// MAX_PIPELINE_DEPTH.
struct PipelineEntry {
  unsigned long long* deviceWords = nullptr;  // DEVICE_WORDS
  unsigned long long* landedWords = nullptr;  // pinned, DEVICE_WORDS
  double* oracleStaging = nullptr;            // pinned, exactOracleDoubles(order): the upload's source
  cudaEvent_t done = nullptr;                 // after the words' copy back
  std::vector<cudaEvent_t> dgemmStart;
  std::vector<cudaEvent_t> dgemmEnd;
};

// A pinned buffer the host's check reads a whole product from.
struct HostLanding {
  double* product = nullptr;  // pinned, one slot's bytes
  cudaEvent_t landed = nullptr;
};

struct GpuWork {
  const SoakSettings* settings = nullptr;
  GpuRecord record;  // identity and plan filled in before the thread starts; findings by the thread
  uint64_t workspaceBytes = 0;
  uint32_t memoryPercent = 100;  // --memory: the share of the free memory at the start the slots may take
  ProductSchedule schedule;      // slots and the full-entropy share set before the thread starts
  bool grown = false;            // the slots have grown into what the first products left free
  // Device resources, kept after the run for the recomputation of products
  // that disagree, and released by releaseGpuWork.
  bool bound = false;
  cublasHandle_t cublas = nullptr;
  cudaStream_t compute = nullptr;  // fills, DGEMMs, the GPU's checks and digests, their words back
  cudaStream_t copy = nullptr;     // whole products to the host, while the next ones are computed
  void* workspace = nullptr;
  double* oracleOnDevice = nullptr;  // exactOracleDoubles(order): the oracle of the exact product being checked
  std::vector<double*> slots;
  PipelineEntry entries[MAX_PIPELINE_DEPTH];
  HostLanding landings[HOST_LANDINGS];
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
// products until the time is up (after the least work the schedule asks
// for) or a stop is asked for.
// Findings go to work->record; a failed call ends the GPU's run. The thread
// first moves to the GPU's NUMA node where the host has several
// (numa_placement.h), so that its pinned buffers are allocated there.
void runGpuSoak(GpuWork* work);

// The products kept queued on the compute stream for a GPU whose latest
// DGEMM took dgemmSeconds (0: none timed yet) and that has slots slots:
// enough that the queue beyond one product holds QUEUED_SECONDS of DGEMMs,
// within MIN_PIPELINE_DEPTH and MAX_PIPELINE_DEPTH, and at most slots - 2, so
// that a product just done is not overwritten before its copy to the host
// could be queued.
uint32_t pipelineDepth(double dgemmSeconds, uint32_t slots);

// Recomputes the compared product entry on the GPU in its own slot and
// copies it to *product. False, with *why, when a call fails.
bool recomputeCompared(GpuWork* work, const ComparedEntry& entry, std::vector<double>* product, std::string* why);

// Releases every resource the GPU's run holds. Called on the main thread
// after the run; statuses are not examined, as nothing more is done.
void releaseGpuWork(GpuWork* work);
