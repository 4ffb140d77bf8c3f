// The speed figures of a GPU's DGEMMs (judgement.h judges them).
#pragma once

#include <vector>

#include "gpu_record.h"

constexpr double RATE_WINDOW_SECONDS = 60;  // the first and the last minute

struct RateSummary {
  bool any;  // false: no DGEMM was timed, every figure is 0
  double median;
  double minimum;
  double firstMinuteMedian;  // of the DGEMMs timed in the GPU's first minute
  double lastMinuteMedian;   // of those in the minute before its last DGEMM
};

// The median of values (the mean of the middle two for an even count); 0 for none.
double medianOf(std::vector<double> values);

RateSummary summariseRates(const std::vector<RateSample>& rates);
