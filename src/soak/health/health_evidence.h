// What NVML told about one GPU: a reading before the run, what the sampling
// saw during it, and a reading after it. Plain data, filled by the sampler
// (health_sampling.cpp) and judged by the pure rules (health_rules.cpp), so
// that the rules can be tested by a table without NVML.
//
// Every piece of evidence carries whether NVML gave it: a query that failed or
// is not supported leaves it unknown, and unknown is reported as missing,
// never read as healthy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Memory health counters, read before and after the run.
struct HealthCounters {
  bool eccModeKnown = false;
  bool eccEnabled = false;
  bool eccKnown = false;  // volatile counts (since the driver last loaded)
  uint64_t eccCorrected = 0;
  uint64_t eccUncorrected = 0;
  bool remapKnown = false;  // row remapping (Ampere and newer)
  uint32_t remapCorrectedRows = 0;
  uint32_t remapUncorrectedRows = 0;
  bool remapPending = false;
  bool remapFailure = false;
  bool retiredKnown = false;  // page retirement (older GPUs)
  uint32_t retiredSingleBit = 0;
  uint32_t retiredDoubleBit = 0;
  bool retiredPending = false;
};

// Clock event reasons the rules look at, as bits of their own so that the
// pure rules do not depend on NVML's header.
enum HealthClockEvent : uint32_t {
  CLOCK_HW_SLOWDOWN = 1U << 0,
  CLOCK_HW_THERMAL_SLOWDOWN = 1U << 1,
  CLOCK_HW_POWER_BRAKE = 1U << 2,
  CLOCK_SW_THERMAL_SLOWDOWN = 1U << 3,
  CLOCK_SW_POWER_CAP = 1U << 4,
};

// What the samples taken while the GPUs were loaded show.
struct HealthRunStats {
  uint64_t samples = 0;  // sampling rounds during the run
  bool reasonsKnown = false;
  uint32_t reasonsSeen = 0;  // HealthClockEvent bits seen in any reading
  bool temperatureKnown = false;
  uint32_t temperatureMax = 0;  // degrees C
  bool slowdownKnown = false;
  uint32_t slowdownThreshold = 0;  // degrees C, the GPU's own
  bool powerKnown = false;
  uint64_t powerSum = 0;  // milliwatts, over powerSamples readings
  uint64_t powerSamples = 0;
  uint32_t powerMax = 0;  // milliwatts
  bool powerLimitKnown = false;
  uint32_t powerLimit = 0;         // milliwatts, enforced
  std::vector<uint32_t> smClocks;  // MHz, one per reading
  // The current link read under load: power management lowers the
  // generation when the link is little used, so the highest counts; it does
  // not narrow the width of these GPUs' links, so the narrowest counts, and a
  // link that loses lanes during the run shows.
  bool pcieKnown = false;
  uint32_t pcieGen = 0;    // the highest seen under load
  uint32_t pcieWidth = 0;  // the narrowest seen under load
  bool pcieMaxKnown = false;
  uint32_t pcieMaxGen = 0;  // the most the GPU and its slot allow
  uint32_t pcieMaxWidth = 0;
  bool nvlinkKnown = false;
  uint32_t nvlinkLinks = 0;         // links the GPU has
  uint64_t nvlinkInactiveMask = 0;  // links found inactive in any reading
  bool xidKnown = false;            // critical Xid events could be watched
  std::vector<uint64_t> xids;       // critical Xid events during the run
  bool gpuLost = false;             // NVML said the GPU fell off the bus
};

// Everything known about one GPU, with its identity.
struct HealthGpuEvidence {
  int gpu = -1;
  std::string pciBusId;  // as CUDA gives it, for the lines
  bool nvmlAvailable = false;
  std::string whyMissing;  // why NVML or this GPU's handle is missing
  std::string uuid;
  std::string serial;
  std::string boardPartNumber;
  HealthCounters before;
  HealthCounters after;
  bool afterTaken = false;
  HealthRunStats run;
};
