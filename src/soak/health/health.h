// NVML health evidence for veldrun-soak: what each GPU says about itself
// before, during and after the run (ECC, memory repair, clock events,
// temperature, power, clocks, PCIe and NVLink links, critical Xid events),
// judged by the rules of health_rules.h.
//
// NVML is loaded at run time (libnvidia-ml.so.1, as the driver installs it),
// never linked: the soak starts without a driver, and where NVML or a query is
// missing the evidence is recorded as missing, never as healthy.
//
// Use, from the soak's main thread:
//   std::string why;
//   bool nvml = healthOpen(&why);              // false: say why, run on
//   healthAttach(gpu, cudaBusId);              // each GPU tested, by its index
//   healthStart();                             // before the GPUs are loaded
//   ... the run ...
//   healthStop();                              // after the GPUs stopped
//   healthFindings(gpu, rules), healthJson(gpu), healthUuid(gpu), ...
//   healthClose();                             // at the end
// Every call is safe whether or not healthOpen succeeded. The sampling runs on
// a thread of its own, about once a second, and never waits on a GPU thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "soak/health/health_rules.h"

// Loads libnvidia-ml.so.1 and initialises NVML. False, with the reason in
// *whyMissing, when there is no NVML to ask.
bool healthOpen(std::string* whyMissing);

// The same from a named library file (the tests' stand-in).
bool healthOpenLibrary(const char* path, std::string* whyMissing);

// Adds a GPU by its soak index and its PCI bus id as CUDA gives it
// ("0000:5D:00.0") and reads its identity. A GPU NVML does not know is kept,
// with its evidence missing. Ignored between healthStart and healthStop.
void healthAttach(int gpu, const std::string& pciBusId);

// Reads every GPU's counters and starts sampling.
void healthStart();

// Stops sampling (promptly: within one NVML reading) and reads every GPU's
// counters again.
void healthStop();

// Shuts NVML down and unloads it; forgets every GPU.
void healthClose();

// After healthStop: the findings on a GPU, failing ones first (empty for a GPU
// never attached).
std::vector<HealthFinding> healthFindings(int gpu, const HealthRules& rules);

// After healthStop: the GPU's "nvml" object of the JSON record, as text.
std::string healthJson(int gpu);

// Identity from NVML; empty where NVML does not have it.
std::string healthUuid(int gpu);
std::string healthSerial(int gpu);
std::string healthBoardPartNumber(int gpu);

// Sampling rounds taken so far (readable while sampling).
uint64_t healthSamplesTaken();

// The time between samples, in milliseconds (default 1000); before healthStart.
void healthSetSamplePeriod(uint32_t milliseconds);

// The evidence gathered on a GPU (a copy; after healthStop).
HealthGpuEvidence healthEvidence(int gpu);
