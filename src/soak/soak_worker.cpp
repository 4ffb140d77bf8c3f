// One GPU's soak.
//
// Products are of two kinds, in the mix product_schedule.h sets: exactly
// checked ones (operands from an exact plan, r DGEMMs accumulating into C,
// every element compared on the host with the oracle) and compared ones (a
// full-entropy operand set, one DGEMM, a digest reduced on the GPU). Product
// p takes slot p mod s as C and the two after it as A and B, so each round
// of s products uses every slot as product and as both operands.
//
// After the first products every kernel has run once and cuBLAS has loaded
// what its DGEMMs need, so the memory they really take is known: the slots
// then grow into what is left, less a margin (slot_plan.h).
//
// Two streams keep the GPU busy: the compute stream runs product p while the
// copy stream lands product p - 1 in pinned memory and the host checks it.
// Product p never writes the slot of product p - 1 (it writes slots p to
// p + 2, and MIN_SLOTS keeps p - 1 apart), and the host waits for p - 1 to
// land before it queues p + 1, which reuses p - 1's landing buffer and events.
#include "soak_worker.h"

#include <cstring>

#include "platform/fp64_cublas.h"
#include "run_report.h"
#include "slot_plan.h"
#include "soak/operands/entropy_product.h"
#include "soak/operands/exact_product.h"
#include "stop_signal.h"

static_assert(DEVICE_WORDS == 1 + OPERAND_BITS_WORDS, "a product's words: the digest, then the operand bits");
static_assert(sizeof(GpuRecord::operandBits) == OPERAND_BITS_WORDS * sizeof(unsigned long long),
              "the record keeps every operand-bit word");

// What the host needs to finish a product it queued.
struct Queued {
  uint64_t product;
  bool exact;
  ExactPlan plan;
  uint64_t entropyNumber;
  uint32_t slot;
  uint32_t dgemms;
};

static double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Tells the hang watch that the GPU moved on.
static void markProgress(GpuWork* work) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - work->settings->started)
          .count();
  const int64_t took = now - work->lastProgressNs.load(std::memory_order_relaxed);
  if (took > work->slowestProductNs.load(std::memory_order_relaxed))
    work->slowestProductNs.store(took, std::memory_order_relaxed);
  work->lastProgressNs.store(now, std::memory_order_relaxed);
}

// Records a failed call as the GPU's reason and ends its run.
static bool failCall(GpuWork* work, const std::string& call, const std::string& what) {
  work->record.reasons.push_back({GpuResult::FailedCall, "failed call: " + call + ": " + what});
  work->stoppedByFailure = true;
  return false;
}

static bool checkCuda(GpuWork* work, cudaError_t status, const std::string& call) {
  return status == cudaSuccess || failCall(work, call, cudaGetErrorString(status));
}

static bool checkCublas(GpuWork* work, cublasStatus_t status, const std::string& call) {
  return status == CUBLAS_STATUS_SUCCESS || failCall(work, call, "cuBLAS status " + std::to_string(status));
}

static std::string atProduct(const char* call, uint64_t product) {
  return std::string(call) + " at product " + std::to_string(product);
}

static bool setUp(GpuWork* work) {
  GpuRecord& gpu = work->record;
  if (!checkCuda(work, cudaSetDevice(gpu.ordinal), "cudaSetDevice")) return false;
  work->bound = true;
  if (!createFp64CublasHandle(&work->cublas)) {
    return failCall(work, "cuBLAS set-up",
                    "no handle that multiplies on the FP64 units (cublasCreate, "
                    "cublasSetMathMode or cublasGetMathMode failed or kept emulation)");
  }
  if (!checkCuda(work, cudaStreamCreateWithFlags(&work->compute, cudaStreamNonBlocking), "cudaStreamCreateWithFlags") ||
      !checkCuda(work, cudaStreamCreateWithFlags(&work->copy, cudaStreamNonBlocking), "cudaStreamCreateWithFlags") ||
      !checkCuda(work, cudaMalloc(&work->workspace, work->workspaceBytes), "cudaMalloc of the cuBLAS workspace") ||
      !checkCuda(work,
                 cudaMalloc(reinterpret_cast<void**>(&work->deviceWords),
                            sizeof(unsigned long long) * PIPELINE_DEPTH * DEVICE_WORDS),
                 "cudaMalloc of the digest words")) {
    return false;
  }
  for (uint32_t i = 0; i < gpu.slots; ++i) {
    double* slot = nullptr;
    if (!checkCuda(work, cudaMalloc(reinterpret_cast<void**>(&slot), gpu.slotBytes),
                   "cudaMalloc of slot " + std::to_string(i))) {
      return false;
    }
    work->slots.push_back(slot);
  }
  // The host waits for a landed product asleep (cudaEventBlockingSync), so
  // that the threads of many GPUs leave the host's cores to the checks.
  for (uint32_t j = 0; j < PIPELINE_DEPTH; ++j) {
    if (!checkCuda(work, cudaMallocHost(reinterpret_cast<void**>(&work->landing[j]), gpu.slotBytes),
                   "cudaMallocHost of a landing buffer") ||
        !checkCuda(
            work,
            cudaMallocHost(reinterpret_cast<void**>(&work->landedWords[j]), DEVICE_WORDS * sizeof(unsigned long long)),
            "cudaMallocHost of the landed words") ||
        !checkCuda(work, cudaEventCreateWithFlags(&work->computed[j], cudaEventDisableTiming),
                   "cudaEventCreateWithFlags") ||
        !checkCuda(work, cudaEventCreateWithFlags(&work->landed[j], cudaEventDisableTiming | cudaEventBlockingSync),
                   "cudaEventCreateWithFlags")) {
      return false;
    }
  }
  // One stream and one workspace per handle: under these cuBLAS gives
  // bitwise the same products on GPUs of the same architecture and SM count.
  return checkCublas(work, cublasSetStream(work->cublas, work->compute), "cublasSetStream") &&
         checkCublas(work, cublasSetWorkspace(work->cublas, work->workspace, work->workspaceBytes),
                     "cublasSetWorkspace");
}

// Timing events for dgemms DGEMMs of the product in flight at entry j.
static bool haveTimingEvents(GpuWork* work, uint32_t j, uint32_t dgemms) {
  while (work->dgemmStart[j].size() < dgemms) {
    cudaEvent_t start = nullptr;
    cudaEvent_t end = nullptr;
    if (!checkCuda(work, cudaEventCreateWithFlags(&start, cudaEventDefault), "cudaEventCreateWithFlags")) return false;
    work->dgemmStart[j].push_back(start);
    if (!checkCuda(work, cudaEventCreateWithFlags(&end, cudaEventDefault), "cudaEventCreateWithFlags")) return false;
    work->dgemmEnd[j].push_back(end);
  }
  return true;
}

static uint32_t slotAfter(const GpuWork* work, uint32_t slot, uint32_t step) {
  return (slot + step) % work->record.slots;
}

// Queues the fill and the product of entry on the compute stream, in the
// slots its number gives (C at entry.slot, A and B after it).
static bool queueFillAndProduct(GpuWork* work, const Queued& entry, unsigned long long* words, uint32_t j, bool timed) {
  const uint32_t n = work->record.order;
  double* c = work->slots[entry.slot];
  double* a = work->slots[slotAfter(work, entry.slot, 1)];
  double* b = work->slots[slotAfter(work, entry.slot, 2)];
  const uint64_t product = entry.product;
  if (!checkCuda(work, cudaMemsetAsync(words, 0, DEVICE_WORDS * sizeof(unsigned long long), work->compute),
                 atProduct("cudaMemsetAsync", product))) {
    return false;
  }
  if (entry.exact) {
    launchExactFill(entry.plan, a, b, c, words + 1, work->compute);
  } else {
    launchEntropyFill(work->settings->seed, entry.entropyNumber, n, a, b, c, work->compute);
  }
  if (!checkCuda(work, cudaGetLastError(),
                 atProduct(entry.exact ? "the exact fill" : "the full-entropy fill", product))) {
    return false;
  }
  const double alpha = 1.0;
  const double beta = 1.0;
  const int order = static_cast<int>(n);
  for (uint32_t i = 0; i < entry.dgemms; ++i) {
    if (timed && !checkCuda(work, cudaEventRecord(work->dgemmStart[j][i], work->compute),
                            atProduct("cudaEventRecord", product))) {
      return false;
    }
    if (!checkCublas(work,
                     cublasDgemm(work->cublas, CUBLAS_OP_N, CUBLAS_OP_N, order, order, order, &alpha, a, order, b,
                                 order, &beta, c, order),
                     atProduct("cublasDgemm", product))) {
      return false;
    }
    if (timed &&
        !checkCuda(work, cudaEventRecord(work->dgemmEnd[j][i], work->compute), atProduct("cudaEventRecord", product))) {
      return false;
    }
  }
  if (!entry.exact) {
    launchProductDigest(c, n, words, work->compute);
    if (!checkCuda(work, cudaGetLastError(), atProduct("the digest", product))) return false;
  }
  return true;
}

static bool queueProduct(GpuWork* work, const Queued& entry) {
  const uint32_t j = static_cast<uint32_t>(entry.product % PIPELINE_DEPTH);
  // cppcheck takes the cudaMalloc of deviceWords in setUp, which this thread
  // ran before, for a write that follows this line.
  // cppcheck-suppress redundantInitialization
  unsigned long long* const words = &work->deviceWords[size_t{j} * DEVICE_WORDS];
  const uint64_t product = entry.product;
  if (!haveTimingEvents(work, j, entry.dgemms) || !queueFillAndProduct(work, entry, words, j, true)) return false;
  if (!checkCuda(work, cudaEventRecord(work->computed[j], work->compute), atProduct("cudaEventRecord", product)) ||
      !checkCuda(work, cudaStreamWaitEvent(work->copy, work->computed[j], 0),
                 atProduct("cudaStreamWaitEvent", product))) {
    return false;
  }
  if (entry.exact && !checkCuda(work,
                                cudaMemcpyAsync(work->landing[j], work->slots[entry.slot], work->record.slotBytes,
                                                cudaMemcpyDeviceToHost, work->copy),
                                atProduct("cudaMemcpyAsync of the product", product))) {
    return false;
  }
  return checkCuda(work,
                   cudaMemcpyAsync(work->landedWords[j], words, DEVICE_WORDS * sizeof(unsigned long long),
                                   cudaMemcpyDeviceToHost, work->copy),
                   atProduct("cudaMemcpyAsync of the digest words", product)) &&
         checkCuda(work, cudaEventRecord(work->landed[j], work->copy), atProduct("cudaEventRecord", product));
}

// Waits for the product to land, takes its DGEMMs' times and checks it.
static bool finishProduct(GpuWork* work, const Queued& entry) {
  GpuRecord& gpu = work->record;
  const uint32_t j = static_cast<uint32_t>(entry.product % PIPELINE_DEPTH);
  const uint64_t product = entry.product;
  if (!checkCuda(work, cudaEventSynchronize(work->landed[j]), atProduct("cudaEventSynchronize", product))) return false;
  const double now = secondsSince(work->settings->started);
  const double flops = 2.0 * gpu.order * gpu.order * gpu.order;
  for (uint32_t i = 0; i < entry.dgemms; ++i) {
    float milliseconds = 0;
    if (!checkCuda(work, cudaEventElapsedTime(&milliseconds, work->dgemmStart[j][i], work->dgemmEnd[j][i]),
                   atProduct("cudaEventElapsedTime", product))) {
      return false;
    }
    // A time of 0 comes from a timer too coarse for the product; such a
    // DGEMM gives no rate.
    if (milliseconds <= 0) continue;
    gpu.dgemmSeconds += static_cast<double>(milliseconds) * 1e-3;
    const double tflops = flops / (static_cast<double>(milliseconds) * 1e-3) / 1e12;
    gpu.rates.push_back({now, tflops});
    uint64_t bits = 0;
    std::memcpy(&bits, &tflops, sizeof bits);
    work->latestRateBits.store(bits, std::memory_order_relaxed);
  }
  const unsigned long long* words = work->landedWords[j];
  if (entry.exact) {
    mergeOperandBits(words + 1, gpu.operandBits);
    ExactOracle oracle;
    prepareExactOracle(entry.plan, &oracle);
    ElementMismatch mismatch{};
    ++gpu.exactProducts;
    if (findFirstWrongElement(work->landing[j], oracle, &mismatch)) {
      ++gpu.wrongProducts;
      work->errorsFound.fetch_add(1, std::memory_order_relaxed);
      if (!gpu.firstError.present) {
        gpu.firstError = {true,         GpuResult::WrongProduct, product,           entry.slot,
                          mismatch.row, mismatch.column,         mismatch.expected, mismatch.found,
                          true};
        gpu.reasons.push_back({GpuResult::WrongProduct, wrongProductReason(gpu.firstError, work->settings->seed)});
      }
    } else {
      gpu.slotVerified[entry.slot] = true;
    }
  } else {
    ++gpu.comparedProducts;
    work->compared.push_back({entry.entropyNumber, words[0], product, entry.slot});
  }
  work->productsDone.fetch_add(1, std::memory_order_relaxed);
  markProgress(work);
  return true;
}

static Queued plannedProduct(GpuWork* work, uint64_t product) {
  const ScheduledProduct next = scheduleNextProduct(&work->schedule);
  Queued entry{};
  entry.product = product;
  entry.exact = next.exact;
  entry.slot = next.slot;
  if (entry.exact) {
    // The exact plans are numbered on their own, so that consecutive plans
    // (which together cover every operand bit) are the ones computed.
    entry.plan = exactPlanFor(work->settings->seed, next.planNumber, work->record.order);
    entry.dgemms = entry.plan.repeats;
    countExactDgemms(&work->schedule, entry.dgemms);
  } else {
    entry.entropyNumber = next.entropyNumber;
    entry.dgemms = 1;
  }
  return entry;
}

static bool timeIsUp(const GpuWork* work) {
  if (stopSignal() != 0 || work->abandoned.load(std::memory_order_relaxed)) return true;
  if (!scheduleMinimumDone(work->schedule)) return false;
  return secondsSince(work->settings->started) >= static_cast<double>(work->settings->seconds);
}

// Grows the slots into the memory the first products left free (none is in
// flight). An allocation the runtime refuses ends the growth there, as a
// smaller share, not a fault of the GPU: its status is taken off the
// runtime's error state so that no later check reads it.
static bool growSlots(GpuWork* work, uint64_t freeAtStart) {
  GpuRecord& gpu = work->record;
  size_t freeNow = 0;
  size_t total = 0;
  if (!checkCuda(work, cudaMemGetInfo(&freeNow, &total), "cudaMemGetInfo after the first products")) return false;
  const uint64_t held = uint64_t{gpu.slots} * gpu.slotBytes + gpu.workspaceBytes;
  const uint32_t more = slotsToGrow(freeAtStart, freeNow, work->memoryPercent, held, gpu.slotBytes);
  for (uint32_t i = 0; i < more; ++i) {
    double* slot = nullptr;
    if (cudaMalloc(reinterpret_cast<void**>(&slot), gpu.slotBytes) != cudaSuccess) {
      cudaGetLastError();
      break;
    }
    work->slots.push_back(slot);
  }
  gpu.slots = static_cast<uint32_t>(work->slots.size());
  gpu.slotVerified.resize(gpu.slots, false);
  growSchedule(&work->schedule, gpu.slots);
  return true;
}

void runGpuSoak(GpuWork* work) {
  work->lastProgressNs.store(0, std::memory_order_relaxed);
  markProgress(work);
  work->slowestProductNs.store(0, std::memory_order_relaxed);
  work->record.slotVerified.assign(work->record.slots, false);
  work->schedule.slots = work->record.slots;
  if (!setUp(work)) return;
  Queued inFlight[PIPELINE_DEPTH] = {};
  uint64_t product = 0;
  for (; !timeIsUp(work); ++product) {
    if (product == WARM_UP_PRODUCTS) {
      if (!finishProduct(work, inFlight[(product - 1) % PIPELINE_DEPTH])) return;
      if (!growSlots(work, work->record.bytesFree)) return;
    }
    inFlight[product % PIPELINE_DEPTH] = plannedProduct(work, product);
    if (!queueProduct(work, inFlight[product % PIPELINE_DEPTH])) return;
    if (product >= 1 && product != WARM_UP_PRODUCTS && !finishProduct(work, inFlight[(product - 1) % PIPELINE_DEPTH])) {
      return;
    }
  }
  if (product >= 1 && !finishProduct(work, inFlight[(product - 1) % PIPELINE_DEPTH])) return;
  checkCuda(work, cudaStreamSynchronize(work->compute), "cudaStreamSynchronize");
}

bool recomputeCompared(GpuWork* work, const ComparedEntry& entry, std::vector<double>* product, std::string* why) {
  const size_t reasons = work->record.reasons.size();
  Queued queued{};
  queued.product = entry.product;
  queued.exact = false;
  queued.entropyNumber = entry.entropyNumber;
  queued.slot = entry.slot;
  queued.dgemms = 1;
  product->resize(work->record.slotBytes / sizeof(double));
  const bool done = checkCuda(work, cudaSetDevice(work->record.ordinal), "cudaSetDevice") &&
                    queueFillAndProduct(work, queued, work->deviceWords, 0, false) &&
                    checkCuda(work,
                              cudaMemcpyAsync(work->landing[0], work->slots[entry.slot], work->record.slotBytes,
                                              cudaMemcpyDeviceToHost, work->compute),
                              "cudaMemcpyAsync of the recomputed product") &&
                    checkCuda(work, cudaStreamSynchronize(work->compute), "cudaStreamSynchronize");
  if (!done) {
    // The failure is told in the disagreement's own line, not as a second reason.
    *why = work->record.reasons.back().text;
    work->record.reasons.resize(reasons);
    return false;
  }
  std::memcpy(product->data(), work->landing[0], work->record.slotBytes);
  return true;
}

void releaseGpuWork(GpuWork* work) {
  if (!work->bound || cudaSetDevice(work->record.ordinal) != cudaSuccess) return;
  if (work->compute != nullptr) cudaStreamSynchronize(work->compute);
  if (work->copy != nullptr) cudaStreamSynchronize(work->copy);
  for (uint32_t j = 0; j < PIPELINE_DEPTH; ++j) {
    for (cudaEvent_t event : work->dgemmStart[j]) cudaEventDestroy(event);
    for (cudaEvent_t event : work->dgemmEnd[j]) cudaEventDestroy(event);
    if (work->computed[j] != nullptr) cudaEventDestroy(work->computed[j]);
    if (work->landed[j] != nullptr) cudaEventDestroy(work->landed[j]);
    if (work->landing[j] != nullptr) cudaFreeHost(work->landing[j]);
    if (work->landedWords[j] != nullptr) cudaFreeHost(work->landedWords[j]);
  }
  for (double* slot : work->slots) cudaFree(slot);
  if (work->deviceWords != nullptr) cudaFree(work->deviceWords);
  if (work->workspace != nullptr) cudaFree(work->workspace);
  if (work->cublas != nullptr) cublasDestroy(work->cublas);
  if (work->compute != nullptr) cudaStreamDestroy(work->compute);
  if (work->copy != nullptr) cudaStreamDestroy(work->copy);
}
