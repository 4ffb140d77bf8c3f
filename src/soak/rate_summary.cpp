// Medians of the rates.
#include "rate_summary.h"

#include <algorithm>

// Takes the values by copy because nth_element reorders them. After it, values[middle] is the
// upper middle and nothing before it is larger, so the greatest of the first half is the lower
// middle: {4, 1, 3, 2} gives middle 2, upper 3, lower 2, median 2.5. Halving each before adding
// keeps two huge values from overflowing to infinity.
double medianOf(std::vector<double> values) {
  if (values.empty()) return 0;
  const size_t middle = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle), values.end());
  const double upper = values[middle];
  if (values.size() % 2 == 1) return upper;
  const double lower = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle));
  return lower / 2 + upper / 2;
}

// The windows are measured from the latest sample's seconds: with an end of 300, the last minute
// takes samples from 240 on. A GPU timed for under a minute puts every sample in both windows.
RateSummary summariseRates(const std::vector<RateSample>& rates) {
  RateSummary summary{false, 0, 0, 0, 0};
  if (rates.empty()) return summary;
  std::vector<double> all;
  std::vector<double> first;
  std::vector<double> last;
  double end = 0;
  for (const RateSample& sample : rates) end = std::max(end, sample.seconds);
  for (const RateSample& sample : rates) {
    all.push_back(sample.tflops);
    if (sample.seconds <= RATE_WINDOW_SECONDS) first.push_back(sample.tflops);
    if (sample.seconds >= end - RATE_WINDOW_SECONDS) last.push_back(sample.tflops);
  }
  summary.any = true;
  summary.median = medianOf(all);
  summary.minimum = *std::min_element(all.begin(), all.end());
  summary.firstMinuteMedian = medianOf(first);
  summary.lastMinuteMedian = medianOf(last);
  return summary;
}
