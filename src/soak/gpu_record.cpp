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
    case GpuResult::Health:
      return "health";
    case GpuResult::DisagreesUnresolved:
      return "disagrees-unresolved";
    case GpuResult::Irreproducible:
      return "irreproducible";
    case GpuResult::Busy:
      return "busy";
    case GpuResult::Hung:
      return "hung";
    case GpuResult::Slowing:
      return "slowing";
  }
  return "failed-call";
}

std::string reasonResultName(const GpuRecord& gpu, size_t reason) {
  if (gpu.reasons[reason].result != GpuResult::Health) return gpuResultName(gpu.reasons[reason].result);
  size_t earlier = 0;
  for (size_t r = 0; r < reason; ++r)
    if (gpu.reasons[r].result == GpuResult::Health) ++earlier;
  // Failing findings come first among the findings.
  if (earlier < gpu.findings.size() && gpu.findings[earlier].fails) return gpu.findings[earlier].result;
  return gpuResultName(GpuResult::Health);
}

GpuResult resultOf(const GpuRecord& gpu) { return gpu.reasons.empty() ? GpuResult::Passed : gpu.reasons[0].result; }

std::string resultNameOf(const GpuRecord& gpu) {
  return gpu.reasons.empty() ? gpuResultName(GpuResult::Passed) : reasonResultName(gpu, 0);
}

uint64_t bytesVerified(const GpuRecord& gpu) {
  uint64_t verified = 0;
  for (const bool slot : gpu.slotVerified) verified += slot ? gpu.slotBytes : 0;
  return verified;
}
