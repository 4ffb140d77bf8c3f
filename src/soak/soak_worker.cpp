// One GPU's soak.
//
// Products are of two kinds, in the mix product_schedule.h sets: exactly
// checked ones (operands from an exact plan, r DGEMMs accumulating into C,
// every element compared with the oracle's expected value) and compared ones
// (a full-entropy operand set, ENTROPY_DGEMMS DGEMMs, a digest reduced on
// the GPU).
// Product p takes slot p mod s as C and the two after it as A and B, so each
// round of s products uses every slot as product and as both operands.
//
// Once the first products are queued every kernel has been launched, and so
// loaded, and cuBLAS has taken what its DGEMMs need, so the memory they
// really take is known: the slots then grow into what is left, less a
// margin (slot_plan.h).
//
// The GPU never waits for the host: the compute stream is kept pipelineDepth
// products deep, and the host blocks only on the oldest of them, whose words
// (digest, operand bits, the GPU's own check) come back on the compute
// stream. Every exactly checked product is checked on the GPU. The host
// checks whole products as well, as many as it can: when a landing buffer is
// free it takes the newest exactly checked product already done, which is
// chosen only after that product was computed, and copies it on the copy
// stream. A product overwrites the slot of one being copied only after the
// copy: the compute stream waits for the copy's event, never for the host.
#include "soak_worker.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>

#include "numa_placement.h"
#include "platform/fp64_cublas.h"
#include "run_report.h"
#include "slot_plan.h"
#include "soak/operands/entropy_product.h"
#include "soak/operands/exact_product.h"
#include "soak/operands/exact_scheme.h"
#include "stop_signal.h"

static_assert(DIGEST_WORDS == 1 + OPERAND_BITS_WORDS, "a product's words: the digest, then the operand bits");
static_assert(sizeof(GpuRecord::operandBits) == OPERAND_BITS_WORDS * sizeof(unsigned long long),
              "the record keeps every operand-bit word");

uint32_t pipelineDepth(double dgemmSeconds, uint32_t slots) {
  uint32_t depth = MAX_PIPELINE_DEPTH;
  if (dgemmSeconds > 0) {
    // The queue beyond the product waited for holds depth - 1 products of
    // at least one DGEMM each.
    const double beyond = std::ceil(QUEUED_SECONDS / dgemmSeconds);
    depth = beyond >= MAX_PIPELINE_DEPTH ? MAX_PIPELINE_DEPTH : static_cast<uint32_t>(beyond) + 1;
    depth = std::max(depth, MIN_PIPELINE_DEPTH);
  }
  return slots < 2 + 2 ? 2 : std::min(depth, slots - 2);
}

// What the host needs to finish a product it queued, and to check it.
struct Queued {
  uint64_t product;
  bool exact;
  ExactPlan plan;
  ExactOracle oracle;  // exact products: the expected value of every element
  uint64_t entropyNumber;
  uint32_t slot;
  uint32_t dgemms;
  // The GPU's own check of an exact product, once done.
  bool deviceWrong;
  uint64_t deviceMismatches;
  ElementMismatch deviceFirst;
};

// The host's own check of one product: the landing it is copied to and what
// it needs to compare.
struct HostCheck {
  bool busy = false;
  Queued entry{};
};

// The state of one GPU's pipeline, on its host thread.
struct Pipeline {
  std::deque<Queued> inFlight;  // queued on the compute stream, oldest first
  uint64_t next = 0;            // the number of the next product to queue
  double latestDgemmSeconds = 0;
  bool candidate = false;  // newest is an exact product done, not host-checked, its slot intact
  Queued newest{};
  HostCheck checks[HOST_LANDINGS];
  bool checksDisagreed = false;  // a reason says so already
  bool draining = false;         // the time is up: no more products are queued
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

// Moves the calling thread to the GPU's NUMA node, before anything is
// allocated, so that the pinned buffers it touches first lie there. Where
// the node or its CPUs are unknown, or the system refuses, the thread stays
// where it was: placement speeds the host up, the checks do not rest on it.
static void placeNearGpu(GpuWork* work) {
  const NumaPlacement placement = numaPlacementFor(soakSysfsRoot, work->record.pciBusId);
  std::string why;
  if (!placement.cpus.empty() && bindThreadToCpus(placement.cpus, &why)) work->record.numaNode = placement.node;
}

static bool setUpEntry(GpuWork* work, PipelineEntry* entry) {
  // The host waits for a product done asleep (cudaEventBlockingSync), so
  // that the threads of many GPUs leave the host's cores to the checks.
  return checkCuda(work,
                   cudaMalloc(reinterpret_cast<void**>(&entry->deviceWords), sizeof(unsigned long long) * DEVICE_WORDS),
                   "cudaMalloc of the product's words") &&
         checkCuda(
             work,
             cudaMallocHost(reinterpret_cast<void**>(&entry->landedWords), sizeof(unsigned long long) * DEVICE_WORDS),
             "cudaMallocHost of the product's words") &&
         checkCuda(work, cudaEventCreateWithFlags(&entry->done, cudaEventDisableTiming | cudaEventBlockingSync),
                   "cudaEventCreateWithFlags") &&
         checkCuda(work,
                   cudaMallocHost(reinterpret_cast<void**>(&entry->oracleStaging),
                                  exactOracleDoubles(work->record.order) * sizeof(double)),
                   "cudaMallocHost of the oracle's staging");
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
      !checkCuda(work, cudaMalloc(&work->workspace, work->workspaceBytes), "cudaMalloc of the cuBLAS workspace")) {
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
  // The small buffers after the slots, which lie where they always did.
  if (!checkCuda(
          work,
          cudaMalloc(reinterpret_cast<void**>(&work->oracleOnDevice), exactOracleDoubles(gpu.order) * sizeof(double)),
          "cudaMalloc of the oracle")) {
    return false;
  }
  for (PipelineEntry& entry : work->entries) {
    if (!setUpEntry(work, &entry)) return false;
  }
  for (HostLanding& landing : work->landings) {
    if (!checkCuda(work, cudaMallocHost(reinterpret_cast<void**>(&landing.product), gpu.slotBytes),
                   "cudaMallocHost of a landing buffer") ||
        !checkCuda(work, cudaEventCreateWithFlags(&landing.landed, cudaEventDisableTiming | cudaEventBlockingSync),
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

// Timing events for dgemms DGEMMs of a product in flight at entry.
static bool haveTimingEvents(GpuWork* work, PipelineEntry* entry, uint32_t dgemms) {
  while (entry->dgemmStart.size() < dgemms) {
    cudaEvent_t start = nullptr;
    cudaEvent_t end = nullptr;
    if (!checkCuda(work, cudaEventCreateWithFlags(&start, cudaEventDefault), "cudaEventCreateWithFlags")) return false;
    entry->dgemmStart.push_back(start);
    if (!checkCuda(work, cudaEventCreateWithFlags(&end, cudaEventDefault), "cudaEventCreateWithFlags")) return false;
    entry->dgemmEnd.push_back(end);
  }
  return true;
}

static uint32_t slotAfter(const GpuWork* work, uint32_t slot, uint32_t step) {
  return (slot + step) % work->record.slots;
}

static PipelineEntry& entryOf(GpuWork* work, uint64_t product) { return work->entries[product % MAX_PIPELINE_DEPTH]; }

// Queues the fill and the product of entry on the compute stream, in the
// slots its number gives (C at entry.slot, A and B after it), and its check
// on the GPU or its digest; timing events around each DGEMM where timing (the
// product's pipeline entry, which an exact product needs) is given.
static bool queueFillAndProduct(GpuWork* work, const Queued& entry, unsigned long long* words, PipelineEntry* timing) {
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
    // The oracle goes up with the plan, from pinned memory that the product
    // before it in this entry no longer needs (the host waited for it), to
    // the one device copy: on this stream the previous product's check has
    // read it before the upload overwrites it.
    const uint64_t oracleBytes = exactOracleDoubles(n) * sizeof(double);
    packExactOracle(entry.oracle, timing->oracleStaging);
    if (!checkCuda(work,
                   cudaMemcpyAsync(work->oracleOnDevice, timing->oracleStaging, oracleBytes, cudaMemcpyHostToDevice,
                                   work->compute),
                   atProduct("cudaMemcpyAsync of the oracle", product))) {
      return false;
    }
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
    if (timing != nullptr && !checkCuda(work, cudaEventRecord(timing->dgemmStart[i], work->compute),
                                        atProduct("cudaEventRecord", product))) {
      return false;
    }
    if (!checkCublas(work,
                     cublasDgemm(work->cublas, CUBLAS_OP_N, CUBLAS_OP_N, order, order, order, &alpha, a, order, b,
                                 order, &beta, c, order),
                     atProduct("cublasDgemm", product))) {
      return false;
    }
    if (timing != nullptr &&
        !checkCuda(work, cudaEventRecord(timing->dgemmEnd[i], work->compute), atProduct("cudaEventRecord", product))) {
      return false;
    }
  }
  if (entry.exact) {
    launchExactVerify(entry.plan, work->oracleOnDevice, c, words + DIGEST_WORDS, work->compute);
    if (!checkCuda(work, cudaGetLastError(), atProduct("the GPU's own check", product))) return false;
  } else {
    launchProductDigest(c, n, words, work->compute);
    if (!checkCuda(work, cudaGetLastError(), atProduct("the digest", product))) return false;
  }
  return true;
}

// Whether product writes slot (as C, A or B).
static bool writesSlot(const GpuWork* work, const Queued& product, uint32_t slot) {
  for (uint32_t step = 0; step < 3; ++step) {
    if (slotAfter(work, product.slot, step) == slot) return true;
  }
  return false;
}

// Queues one product and its words' copy back on the compute stream. Where
// it writes the slot of a product still being copied to the host, the
// compute stream first waits for that copy (a wait on the GPU, not the host).
static bool queueProduct(GpuWork* work, Pipeline* pipe, const Queued& entry) {
  PipelineEntry& slot = entryOf(work, entry.product);
  const uint64_t product = entry.product;
  for (uint32_t l = 0; l < HOST_LANDINGS; ++l) {
    if (pipe->checks[l].busy && writesSlot(work, entry, pipe->checks[l].entry.slot) &&
        !checkCuda(work, cudaStreamWaitEvent(work->compute, work->landings[l].landed, 0),
                   atProduct("cudaStreamWaitEvent", product))) {
      return false;
    }
  }
  if (pipe->candidate && writesSlot(work, entry, pipe->newest.slot)) pipe->candidate = false;
  if (!haveTimingEvents(work, &slot, entry.dgemms) || !queueFillAndProduct(work, entry, slot.deviceWords, &slot)) {
    return false;
  }
  return checkCuda(work,
                   cudaMemcpyAsync(slot.landedWords, slot.deviceWords, DEVICE_WORDS * sizeof(unsigned long long),
                                   cudaMemcpyDeviceToHost, work->compute),
                   atProduct("cudaMemcpyAsync of the product's words", product)) &&
         checkCuda(work, cudaEventRecord(slot.done, work->compute), atProduct("cudaEventRecord", product));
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
    prepareExactOracle(entry.plan, &entry.oracle);
  } else {
    entry.entropyNumber = next.entropyNumber;
    entry.dgemms = ENTROPY_DGEMMS;
  }
  return entry;
}

static bool timeIsUp(const GpuWork* work) {
  if (stopSignal() != 0 || work->abandoned.load(std::memory_order_relaxed)) return true;
  if (!scheduleMinimumDone(work->schedule)) return false;
  return secondsSince(work->settings->started) >= static_cast<double>(work->settings->seconds);
}

// Grows the slots into the memory the first products left free. An
// allocation the runtime refuses ends the growth there, as a smaller share,
// not a fault of the GPU: its status is taken off the runtime's error state
// so that no later check reads it.
static bool growSlots(GpuWork* work) {
  GpuRecord& gpu = work->record;
  size_t freeNow = 0;
  size_t total = 0;
  if (!checkCuda(work, cudaMemGetInfo(&freeNow, &total), "cudaMemGetInfo after the first products")) return false;
  const uint64_t held = uint64_t{gpu.slots} * gpu.slotBytes + gpu.workspaceBytes;
  const uint32_t more = slotsToGrow(gpu.bytesFree, freeNow, work->memoryPercent, held, gpu.slotBytes);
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
  work->grown = true;
  return true;
}

// Queues products until the pipeline is as deep as the GPU's pace asks, or
// the time is up. Once the first products are queued, every kernel has been
// launched, and so loaded, and the slots grow. New slots come after the old
// ones, so products in flight keep theirs and the guard of a slot being
// copied (by its number) holds: nothing needs to drain first.
static bool topUp(GpuWork* work, Pipeline* pipe) {
  if (!work->grown && pipe->next >= WARM_UP_PRODUCTS && !growSlots(work)) return false;
  while (!pipe->draining && pipe->inFlight.size() < pipelineDepth(pipe->latestDgemmSeconds, work->record.slots)) {
    if (timeIsUp(work)) {
      pipe->draining = true;
      break;
    }
    pipe->inFlight.push_back(plannedProduct(work, pipe->next));
    ++pipe->next;
    if (!queueProduct(work, pipe, pipe->inFlight.back())) return false;
  }
  return true;
}

// Records a wrong exactly checked product: the first one gives the GPU's
// reason.
static void recordWrongProduct(GpuWork* work, const Queued& entry, const ElementMismatch& mismatch,
                               const std::string& reason) {
  GpuRecord& gpu = work->record;
  ++gpu.wrongProducts;
  work->errorsFound.fetch_add(1, std::memory_order_relaxed);
  if (gpu.firstError.present) return;
  gpu.firstError = {true,         GpuResult::WrongProduct, entry.product,     entry.slot,
                    mismatch.row, mismatch.column,         mismatch.expected, mismatch.found,
                    true};
  gpu.reasons.push_back(
      {GpuResult::WrongProduct, reason.empty() ? wrongProductReason(gpu.firstError, work->settings->seed) : reason});
}

// Waits for the oldest product in flight, takes its DGEMMs' times and its
// words.
static bool finishOldest(GpuWork* work, Pipeline* pipe) {
  GpuRecord& gpu = work->record;
  Queued entry = std::move(pipe->inFlight.front());
  pipe->inFlight.pop_front();
  PipelineEntry& slot = entryOf(work, entry.product);
  const uint64_t product = entry.product;
  if (!checkCuda(work, cudaEventSynchronize(slot.done), atProduct("cudaEventSynchronize", product))) return false;
  const double now = secondsSince(work->settings->started);
  const double flops = 2.0 * gpu.order * gpu.order * gpu.order;
  for (uint32_t i = 0; i < entry.dgemms; ++i) {
    float milliseconds = 0;
    if (!checkCuda(work, cudaEventElapsedTime(&milliseconds, slot.dgemmStart[i], slot.dgemmEnd[i]),
                   atProduct("cudaEventElapsedTime", product))) {
      return false;
    }
    // A time of 0 comes from a timer too coarse for the product; such a
    // DGEMM gives no rate.
    if (milliseconds <= 0) continue;
    const double seconds = static_cast<double>(milliseconds) * 1e-3;
    gpu.dgemmSeconds += seconds;
    pipe->latestDgemmSeconds = seconds;
    const double tflops = flops / seconds / 1e12;
    gpu.rates.push_back({now, tflops});
    uint64_t bits = 0;
    std::memcpy(&bits, &tflops, sizeof bits);
    work->latestRateBits.store(bits, std::memory_order_relaxed);
  }
  const unsigned long long* words = slot.landedWords;
  if (entry.exact) {
    mergeOperandBits(words + 1, gpu.operandBits);
    ++gpu.exactProducts;
    ++gpu.deviceChecks;
    entry.deviceWrong =
        exactVerifyFoundWrong(words + DIGEST_WORDS, gpu.order, &entry.deviceFirst, &entry.deviceMismatches);
    if (entry.deviceWrong) {
      recordWrongProduct(work, entry, entry.deviceFirst, "");
    } else {
      gpu.slotVerified[entry.slot] = true;
    }
    pipe->newest = std::move(entry);
    pipe->candidate = true;
  } else {
    ++gpu.comparedProducts;
    work->compared.push_back({entry.entropyNumber, words[0], product, entry.slot});
  }
  work->productsDone.fetch_add(1, std::memory_order_relaxed);
  markProgress(work);
  return true;
}

// Queues the copy of the newest exact product done to each free landing;
// none once the time is up and the GPU has computed its last product, so
// that the end of the run waits for no check begun after the GPU's work.
static bool startHostCopies(GpuWork* work, Pipeline* pipe) {
  bool gpuBusy = !pipe->draining;
  if (!gpuBusy && !pipe->inFlight.empty()) {
    const uint64_t last = pipe->inFlight.back().product;
    const cudaError_t status = cudaEventQuery(entryOf(work, last).done);
    if (status != cudaErrorNotReady && !checkCuda(work, status, atProduct("cudaEventQuery", last))) return false;
    gpuBusy = status == cudaErrorNotReady;
  }
  for (uint32_t l = 0; l < HOST_LANDINGS && pipe->candidate && gpuBusy; ++l) {
    HostCheck& check = pipe->checks[l];
    if (check.busy) continue;
    const uint64_t product = pipe->newest.product;
    if (!checkCuda(work,
                   cudaMemcpyAsync(work->landings[l].product, work->slots[pipe->newest.slot], work->record.slotBytes,
                                   cudaMemcpyDeviceToHost, work->copy),
                   atProduct("cudaMemcpyAsync of the product", product)) ||
        !checkCuda(work, cudaEventRecord(work->landings[l].landed, work->copy),
                   atProduct("cudaEventRecord", product))) {
      return false;
    }
    check.entry = std::move(pipe->newest);
    check.busy = true;
    pipe->candidate = false;
  }
  return true;
}

// The host's own check of the product landed at l, every element against
// the oracle, and its comparison with the GPU's own check of it.
static void checkOnHost(GpuWork* work, Pipeline* pipe, uint32_t l) {
  GpuRecord& gpu = work->record;
  HostCheck& check = pipe->checks[l];
  check.busy = false;
  const Queued& entry = check.entry;
  ElementMismatch mismatch{};
  const bool hostWrong = findFirstWrongElement(work->landings[l].product, entry.oracle, &mismatch);
  ++gpu.hostChecks;
  const ElementMismatch& device = entry.deviceFirst;
  const bool sameFirst =
      device.row == mismatch.row && device.column == mismatch.column && bitsOf(device.found) == bitsOf(mismatch.found);
  if (hostWrong == entry.deviceWrong && (!hostWrong || sameFirst)) return;
  // The two checks of one product disagree: the product, its copy or one
  // of the checks is wrong, and the GPU fails whichever it is.
  if (hostWrong && !entry.deviceWrong) {
    recordWrongProduct(work, entry, mismatch, "");
    gpu.slotVerified[entry.slot] = false;
  }
  if (pipe->checksDisagreed) return;
  pipe->checksDisagreed = true;
  const auto element = [](const ElementMismatch& wrong) {
    return "element (" + std::to_string(wrong.row) + ", " + std::to_string(wrong.column) + ") wrong, expected " +
           decimalValue(wrong.expected) + " (" + hexBits(wrong.expected) + "), found " + decimalValue(wrong.found) +
           " (" + hexBits(wrong.found) + ")";
  };
  const std::string gpuSaid = entry.deviceWrong
                                  ? "the GPU's own check found " + std::to_string(entry.deviceMismatches) +
                                        " wrong elements, the first " + element(device)
                                  : "the GPU's own check found every element right";
  const std::string hostSaid = hostWrong ? "the host's check of its copy found the first " + element(mismatch)
                                         : "the host's check of its copy found every element right";
  gpu.reasons.push_back({GpuResult::WrongProduct, "checks disagree: product " + std::to_string(entry.product) +
                                                      ", slot " + std::to_string(entry.slot) + ": " + gpuSaid + "; " +
                                                      hostSaid + ", seed " + std::to_string(work->settings->seed)});
}

// Checks every product landed; waits for the landings under way where
// wait is set. *checked tells whether any was checked.
static bool checkLanded(GpuWork* work, Pipeline* pipe, bool wait, bool* checked) {
  *checked = false;
  for (uint32_t l = 0; l < HOST_LANDINGS; ++l) {
    if (!pipe->checks[l].busy) continue;
    const uint64_t product = pipe->checks[l].entry.product;
    const cudaError_t status =
        wait ? cudaEventSynchronize(work->landings[l].landed) : cudaEventQuery(work->landings[l].landed);
    if (status == cudaErrorNotReady) continue;
    if (!checkCuda(work, status,
                   atProduct(wait ? "cudaEventSynchronize of the copy" : "cudaEventQuery of the copy", product))) {
      return false;
    }
    checkOnHost(work, pipe, l);
    *checked = true;
    // One check at a time while the GPU works: the queue is topped up
    // between two, so it need only outlast one.
    if (!wait) return true;
  }
  return true;
}

// Whether the oldest product in flight is done, without waiting for it.
static bool oldestIsDone(GpuWork* work, Pipeline* pipe, bool* done) {
  const uint64_t product = pipe->inFlight.front().product;
  const cudaError_t status = cudaEventQuery(entryOf(work, product).done);
  *done = status == cudaSuccess;
  return status == cudaErrorNotReady || checkCuda(work, status, atProduct("cudaEventQuery", product));
}

void runGpuSoak(GpuWork* work) {
  work->lastProgressNs.store(0, std::memory_order_relaxed);
  markProgress(work);
  work->slowestProductNs.store(0, std::memory_order_relaxed);
  work->record.slotVerified.assign(work->record.slots, false);
  work->schedule.slots = work->record.slots;
  placeNearGpu(work);
  if (!setUp(work)) return;
  Pipeline pipe;
  for (;;) {
    if (!topUp(work, &pipe)) return;
    if (pipe.inFlight.empty()) break;
    // Products already done are taken first and replaced, so that the
    // queue is full before the host spends time on a check.
    bool ready = false;
    if (!oldestIsDone(work, &pipe, &ready)) return;
    if (ready) {
      if (!finishOldest(work, &pipe) || !startHostCopies(work, &pipe)) return;
      continue;
    }
    // A landed product is checked while the GPU works through its queue;
    // otherwise the host waits for the oldest product.
    bool checked = false;
    if (!checkLanded(work, &pipe, false, &checked)) return;
    if (checked) continue;
    if (!finishOldest(work, &pipe) || !startHostCopies(work, &pipe)) return;
  }
  bool checked = false;
  if (!checkLanded(work, &pipe, true, &checked)) return;
  checkCuda(work, cudaStreamSynchronize(work->compute), "cudaStreamSynchronize");
}

bool recomputeCompared(GpuWork* work, const ComparedEntry& entry, std::vector<double>* product, std::string* why) {
  const size_t reasons = work->record.reasons.size();
  Queued queued{};
  queued.product = entry.product;
  queued.exact = false;
  queued.entropyNumber = entry.entropyNumber;
  queued.slot = entry.slot;
  queued.dgemms = ENTROPY_DGEMMS;
  product->resize(work->record.slotBytes / sizeof(double));
  double* const landing = work->landings[0].product;
  const bool done = checkCuda(work, cudaSetDevice(work->record.ordinal), "cudaSetDevice") &&
                    queueFillAndProduct(work, queued, work->entries[0].deviceWords, nullptr) &&
                    checkCuda(work,
                              cudaMemcpyAsync(landing, work->slots[entry.slot], work->record.slotBytes,
                                              cudaMemcpyDeviceToHost, work->compute),
                              "cudaMemcpyAsync of the recomputed product") &&
                    checkCuda(work, cudaStreamSynchronize(work->compute), "cudaStreamSynchronize");
  if (!done) {
    // The failure is told in the disagreement's own line, not as a second reason.
    *why = work->record.reasons.back().text;
    work->record.reasons.resize(reasons);
    return false;
  }
  std::memcpy(product->data(), landing, work->record.slotBytes);
  return true;
}

void releaseGpuWork(GpuWork* work) {
  if (!work->bound || cudaSetDevice(work->record.ordinal) != cudaSuccess) return;
  if (work->compute != nullptr) cudaStreamSynchronize(work->compute);
  if (work->copy != nullptr) cudaStreamSynchronize(work->copy);
  for (PipelineEntry& entry : work->entries) {
    for (cudaEvent_t event : entry.dgemmStart) cudaEventDestroy(event);
    for (cudaEvent_t event : entry.dgemmEnd) cudaEventDestroy(event);
    if (entry.done != nullptr) cudaEventDestroy(entry.done);
    if (entry.landedWords != nullptr) cudaFreeHost(entry.landedWords);
    if (entry.oracleStaging != nullptr) cudaFreeHost(entry.oracleStaging);
    if (entry.deviceWords != nullptr) cudaFree(entry.deviceWords);
  }
  for (HostLanding& landing : work->landings) {
    if (landing.landed != nullptr) cudaEventDestroy(landing.landed);
    if (landing.product != nullptr) cudaFreeHost(landing.product);
  }
  for (double* slot : work->slots) cudaFree(slot);
  if (work->workspace != nullptr) cudaFree(work->workspace);
  if (work->oracleOnDevice != nullptr) cudaFree(work->oracleOnDevice);
  if (work->cublas != nullptr) cublasDestroy(work->cublas);
  if (work->compute != nullptr) cudaStreamDestroy(work->compute);
  if (work->copy != nullptr) cudaStreamDestroy(work->copy);
}
