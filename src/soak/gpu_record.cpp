// Names and sums over a GPU's record.
#include "gpu_record.h"

const char* gpuResultName(GpuResult result) {
  switch (result) {
    case GpuResult::Passed:
      return "passed";
    case GpuResult::WrongProduct:
      return "wrong-product";
    case GpuResult::Disagrees:
      return "disagrees";
    case GpuResult::FailedCall:
      return "failed-call";
    case GpuResult::Slow:
      return "slow";
  }
  return "failed-call";
}

GpuResult resultOf(const GpuRecord& gpu) { return gpu.reasons.empty() ? GpuResult::Passed : gpu.reasons[0].result; }

uint64_t bytesVerified(const GpuRecord& gpu) {
  uint64_t verified = 0;
  for (const bool slot : gpu.slotVerified) verified += slot ? gpu.slotBytes : 0;
  return verified;
}
