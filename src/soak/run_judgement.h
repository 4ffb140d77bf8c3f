// The judgement applied to a finished run: each GPU's own repeats, the rules
// across the GPUs of each kind (judgement.h), the speed floor and the
// slowing, written into each GPU's record as reasons and figures. Products
// found different are recomputed on their GPUs to name the first differing
// element.
#pragma once

#include <cstdint>
#include <vector>

#include "rate_summary.h"
#include "soak_worker.h"

struct JudgementSettings {
  uint64_t seed;
  unsigned slowPercent;     // --slow
  double minTflops;         // --min-tflops; 0: none
  unsigned slowingPercent;  // --slowing
  bool failSlowing;         // --fail-slowing
};

// gpus are the GPUs whose threads ended (never a hung one's, which may still
// be running); rates[i] summarises gpus[i]'s DGEMMs.
void judgeRun(const std::vector<GpuWork*>& gpus, const std::vector<RateSummary>& rates,
              const JudgementSettings& settings);
