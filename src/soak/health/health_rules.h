// The rules that judge a GPU on what NVML told about it, their settings and
// the command-line options that change them. Pure: no NVML, no clock, no
// process-wide state, so that a table of cases tests them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "soak/health/health_evidence.h"

// Settings of the rules an operator may change (defaults and their sources
// are in health_rules.cpp and docs/health-evidence.md).
struct HealthRules {
  bool correctedLimited = false;  // --max-corrected-ecc given
  uint64_t maxCorrected = 0;      // corrected errors during the run allowed
  bool temperatureLimited = false;
  uint32_t maxTemperature = 0;        // degrees C; --max-temperature
  uint32_t maxInactiveNvlinks = 0;    // --max-inactive-nvlinks
  std::vector<uint64_t> ignoredXids;  // --ignore-xid
  bool requireNvml = false;           // --require-nvml
};

// One finding: fails says whether it fails the GPU; result is the record's
// value for it ("ecc-uncorrectable", ...); line names the GPU and the evidence.
struct HealthFinding {
  bool fails;
  std::string result;
  std::string line;
};

// The findings on one GPU, failing ones first.
std::vector<HealthFinding> healthEvaluate(const HealthGpuEvidence& evidence, const HealthRules& rules);

// The evidence names NVML did not give for a GPU, as its JSON names them.
std::vector<std::string> healthMissingEvidence(const HealthGpuEvidence& evidence);

// A rule option of the command line, for the soak's getopt_long table.
struct HealthOption {
  const char* name;   // without the leading dashes
  bool takesValue;    // required_argument when true, no_argument otherwise
  const char* usage;  // the option's lines in --help, without the last newline
};
extern const HealthOption HEALTH_OPTIONS[];
extern const int HEALTH_OPTION_COUNT;

// Applies one rule option (name without dashes; value null for a flag).
// Returns an empty text when taken, else why not, e.g.
// "--max-corrected-ecc: 'x' is not a whole number".
std::string healthRuleOption(const std::string& name, const char* value, HealthRules* rules);

// NVML's form of a PCI bus id ("00000000:5D:00.0", NVML_DEVICE_PCI_BUS_ID_FMT)
// from CUDA's ("0000:5d:00.0") or any "domain:bus:device.function"; false
// when the text is not one.
bool healthNvmlBusId(const std::string& busId, std::string* nvmlForm);
