// What the soak knows about one GPU and what it found there: the data behind
// its lines and its entry in the record. Plain data, filled by the GPU's
// thread while it runs and read by the main thread after the join.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "digest_vote.h"
#include "soak/health/health_rules.h"

// A GPU's result, in the record's words. A GPU fails with the first reason
// found; later checks (the comparison across GPUs, the speed, the health
// evidence) append reasons of their own.
// Health stands for a failing finding of the NVML evidence, whose reason
// carries its own name ("ecc-uncorrectable", ...). judgement.h says what
// earns each.
enum class GpuResult {
  Passed,
  WrongProduct,
  Disagrees,
  FailedCall,
  Slow,
  Health,
  DisagreesUnresolved,
  Irreproducible,
  Busy,
  Hung,
  Slowing,
};

// The record's name of a result: "passed", "wrong-product", ...; "health"
// for Health, whose reasons name themselves.
const char* gpuResultName(GpuResult result);

// A reason; a Health reason is the GPU's next failing finding (its k-th
// Health reason the k-th of findings), which names its own result.
struct GpuReason {
  GpuResult result;
  std::string text;  // the reason as the GPU's final line gives it, e.g. "wrong product: ..."
};

// The first wrong element found on a GPU: of an exactly checked product
// against the host's oracle, or of a compared product against the product
// it should have equalled.
struct FirstError {
  bool present = false;
  GpuResult kind = GpuResult::Passed;
  uint64_t product = 0;  // the product's number on its GPU
  uint32_t slot = 0;     // the memory slot that held it
  uint32_t row = 0;
  uint32_t column = 0;
  double expected = 0;
  double found = 0;
  bool elementKnown = false;  // false: a compared product whose difference did not recur when recomputed
};

// One DGEMM's rate and when, in seconds since its GPU started, it was taken.
struct RateSample {
  double seconds;
  double tflops;
};

struct GpuRecord {
  // Identity.
  uint32_t index = 0;  // position in PCI bus order among the visible GPUs
  int ordinal = 0;     // the CUDA runtime's device number
  std::string name;
  std::string pciBusId;         // "0000:5D:00.0"
  std::string uuid;             // "GPU-xxxxxxxx-..."; NVML's where it has one, else CUDA's
  bool uuidFromNvml = false;    // uuid is NVML's
  std::string serial;           // from NVML; empty where it has none
  std::string boardPartNumber;  // from NVML; empty where it has none
  int major = 0;
  int minor = 0;
  int smCount = 0;
  // Memory.
  uint64_t bytesFree = 0;
  uint64_t bytesTotal = 0;  // the device's memory, as the runtime reports it
  uint32_t order = 0;       // n of every slot
  uint32_t slots = 0;
  uint64_t slotBytes = 0;
  uint64_t slotTargetBytes = 0;    // what the slots may fill once they have grown after the first products
  uint64_t workspaceBytes = 0;     // cuBLAS's workspace: part of what makes products comparable
  std::vector<bool> slotVerified;  // per slot: held a product that was verified
  // Work and findings.
  uint64_t exactProducts = 0;     // exactly checked products, every element compared
  uint64_t comparedProducts = 0;  // full-entropy products whose digest was compared
  uint64_t wrongProducts = 0;     // exactly checked products with a wrong element
  uint64_t exactDgemms = 0;       // DGEMMs of the exactly checked products...
  uint64_t comparedDgemms = 0;    // ...and of the full-entropy ones: the mix
  uint64_t deviceChecks = 0;      // exactly checked products the GPU's own check covered
  uint64_t hostChecks = 0;        // exactly checked products the host copied and checked itself
  int numaNode = -1;              // the NUMA node the GPU's thread was bound to; -1: left alone
  std::vector<RateSample> rates;
  double dgemmSeconds = 0;  // the GPU's time in its timed DGEMMs, from their events
  // Over the run: A ones, A zeros, B ones, B zeros, A's and B's exponent
  // bands (OperandBitsWord in soak/operands/exact_product.h).
  unsigned long long operandBits[6] = {0, 0, 0, 0, 0, 0};
  FirstError firstError;
  // The full-entropy products: the first digest of each entropy number, and
  // whether the GPU's own repeats reproduced them.
  std::vector<EntropyDigest> digests;
  OwnRepeats reproducible = OwnRepeats::NoneCompared;
  // The judgement's figures: the median rate of the GPU's kind, and whether
  // its last minute fell behind its first (both unknown without rates).
  bool kindRated = false;
  double kindTflopsMedian = 0;
  bool slowingJudged = false;
  bool slowing = false;
  std::string slowingText;         // the slowing finding, after the GPU's label; empty: none
  std::vector<GpuReason> reasons;  // empty: passed
  // NVML's evidence: every finding on it, failing ones first (the failing
  // ones are among the reasons too), and the record's "nvml" object as JSON
  // text (empty: none).
  std::vector<HealthFinding> findings;
  std::string nvmlJson;
};

// The GPU's result: that of its first reason, or Passed.
GpuResult resultOf(const GpuRecord& gpu);

// The record's name of the result of the GPU's reason at position reason:
// "wrong-product", ..., or a failing finding's own ("ecc-uncorrectable").
std::string reasonResultName(const GpuRecord& gpu, size_t reason);

// The record's name of the GPU's result: its first reason's, or "passed".
std::string resultNameOf(const GpuRecord& gpu);

// Bytes of device memory whose contents were verified: every slot that held
// a product found right.
uint64_t bytesVerified(const GpuRecord& gpu);
