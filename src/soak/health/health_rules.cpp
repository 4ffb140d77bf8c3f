// The rules that judge a GPU on NVML's evidence, and their options.
//
// Where each default comes from (docs/health-evidence.md says the same for
// operators):
// - New uncorrectable ECC errors fail: NVIDIA's GPU memory error management
//   guide treats every uncorrectable error as needing a recovery action.
// - A pending row remap or a remap failure fails: the same guide (a pending
//   remap waits for a GPU reset; a failure is an RMA criterion), and public
//   node health checks fail on both.
// - Pending page retirement fails: NVIDIA's dynamic page retirement guide (a
//   retired page takes effect only after the driver reloads) and DCGM's
//   diagnostics, which check pending page retirements.
// - Corrected ECC errors are reported, not failed, by default: NVML's
//   reference says they were corrected, and on GPUs with row remapping the
//   driver repairs the rows itself; --max-corrected-ecc sets a limit for
//   operators whose fleet policy has one.
// - Hardware slowdown, hardware thermal slowdown and hardware power brake
//   fail: NVML's reference describes each as cutting the core clocks by a
//   factor of two or more, which a healthy GPU under a sustained load never
//   needs. The software power cap and software thermal slowdown are the
//   driver's normal regulation and are reported only.
// - A PCIe link below the generation or width that the GPU and its slot allow
//   (NVML's maximum for the device and system), read under load, fails.
// - Inactive NVLink links fail beyond --max-inactive-nvlinks, default 0, as
//   NVIDIA's health validation check nvlink_active has it.
// - Every critical Xid event NVML reports during the run fails, as NVIDIA's
//   Xid catalogue classes them as errors; --ignore-xid lets a site exempt
//   numbers it knows to be benign on its systems.
// - The maximum temperature is reported against the GPU's own slowdown
//   threshold; --max-temperature makes it a failure.
#include "soak/health/health_rules.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace {

std::string gpuPrefix(const HealthGpuEvidence& evidence) {
  return "GPU " + std::to_string(evidence.gpu) + " (" + evidence.pciBusId + "): ";
}

HealthFinding finding(const HealthGpuEvidence& evidence, bool fails, const char* result, const std::string& what) {
  return HealthFinding{fails, result, gpuPrefix(evidence) + what};
}

const HealthCounters& lastCounters(const HealthGpuEvidence& evidence) {
  return evidence.afterTaken ? evidence.after : evidence.before;
}

struct ClockEventName {
  uint32_t bit;
  const char* words;
};

const ClockEventName CLOCK_EVENT_NAMES[] = {
    {CLOCK_HW_SLOWDOWN, "hardware slowdown"},       {CLOCK_HW_THERMAL_SLOWDOWN, "hardware thermal slowdown"},
    {CLOCK_HW_POWER_BRAKE, "hardware power brake"}, {CLOCK_SW_THERMAL_SLOWDOWN, "software thermal slowdown"},
    {CLOCK_SW_POWER_CAP, "software power cap"},
};

std::string clockEventWords(uint32_t bits) {
  std::string words;
  for (const ClockEventName& name : CLOCK_EVENT_NAMES) {
    if ((bits & name.bit) != 0) {
      words += (words.empty() ? "" : ", ") + std::string(name.words);
    }
  }
  return words;
}

std::string joinNumbers(const std::vector<uint64_t>& numbers) {
  std::string text;
  for (uint64_t number : numbers) {
    text += (text.empty() ? "" : ", ") + std::to_string(number);
  }
  return text;
}

std::string watts(uint64_t milliwatts) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f W", static_cast<double>(milliwatts) / 1000.0);
  return text;
}

uint32_t median(std::vector<uint32_t> values) {
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

void evaluateMemory(const HealthGpuEvidence& e, const HealthRules& rules, std::vector<HealthFinding>* out) {
  if (e.before.eccKnown && e.afterTaken && e.after.eccKnown) {
    if (e.after.eccUncorrected > e.before.eccUncorrected) {
      out->push_back(finding(e, true, "ecc-uncorrectable",
                             std::to_string(e.after.eccUncorrected - e.before.eccUncorrected) +
                                 " uncorrectable ECC errors during the run (volatile count " +
                                 std::to_string(e.before.eccUncorrected) + " → " +
                                 std::to_string(e.after.eccUncorrected) + ")"));
    }
    if (e.after.eccCorrected > e.before.eccCorrected) {
      uint64_t added = e.after.eccCorrected - e.before.eccCorrected;
      bool fails = rules.correctedLimited && added > rules.maxCorrected;
      std::string limit = rules.correctedLimited ? "limit " + std::to_string(rules.maxCorrected) : "no limit set";
      out->push_back(finding(e, fails, "ecc-corrected",
                             std::to_string(added) + " corrected ECC errors during the run (volatile count " +
                                 std::to_string(e.before.eccCorrected) + " → " + std::to_string(e.after.eccCorrected) +
                                 ", " + limit + ")"));
    }
  }
  const HealthCounters& last = lastCounters(e);
  std::string rows = std::to_string(last.remapUncorrectedRows) + " rows remapped for uncorrectable and " +
                     std::to_string(last.remapCorrectedRows) + " for correctable errors";
  if (last.remapKnown && last.remapFailure) {
    out->push_back(finding(e, true, "row-remap-failure", "row remapping has failed (" + rows + ")"));
  }
  if (last.remapKnown && last.remapPending) {
    out->push_back(
        finding(e, true, "row-remap-pending", "a row remap is pending until the GPU is reset (" + rows + ")"));
  }
  if (last.retiredKnown && last.retiredPending) {
    out->push_back(finding(e, true, "page-retirement-pending",
                           "a page is pending retirement until the driver reloads (" +
                               std::to_string(last.retiredDoubleBit) + " pages retired for double-bit and " +
                               std::to_string(last.retiredSingleBit) + " for single-bit errors)"));
  }
}

void evaluateRun(const HealthGpuEvidence& e, const HealthRules& rules, std::vector<HealthFinding>* out) {
  const HealthRunStats& run = e.run;
  if (run.gpuLost) {
    out->push_back(finding(e, true, "gpu-lost", "NVML reports the GPU lost (fallen off the bus) during the run"));
  }
  if (run.xidKnown) {
    std::vector<uint64_t> counted;
    for (uint64_t xid : run.xids) {
      if (std::find(rules.ignoredXids.begin(), rules.ignoredXids.end(), xid) == rules.ignoredXids.end()) {
        counted.push_back(xid);
      }
    }
    if (!counted.empty()) {
      out->push_back(finding(e, true, "xid", "critical Xid " + joinNumbers(counted) + " during the run"));
    }
  }
  const uint32_t hardware = CLOCK_HW_SLOWDOWN | CLOCK_HW_THERMAL_SLOWDOWN | CLOCK_HW_POWER_BRAKE;
  if (run.reasonsKnown && (run.reasonsSeen & hardware) != 0) {
    out->push_back(finding(e, true, "clock-slowdown",
                           clockEventWords(run.reasonsSeen & hardware) + " seen during the run (clock event reasons)"));
  }
  if (run.pcieKnown && run.pcieMaxKnown && (run.pcieGen < run.pcieMaxGen || run.pcieWidth < run.pcieMaxWidth)) {
    out->push_back(finding(e, true, "pcie-degraded",
                           "PCIe link at Gen" + std::to_string(run.pcieGen) + " x" + std::to_string(run.pcieWidth) +
                               " under load, below the Gen" + std::to_string(run.pcieMaxGen) + " x" +
                               std::to_string(run.pcieMaxWidth) + " the GPU and its slot allow"));
  }
  if (run.nvlinkKnown) {
    std::vector<uint64_t> inactive;
    for (uint32_t link = 0; link < run.nvlinkLinks && link < 64; ++link) {
      if ((run.nvlinkInactiveMask >> link & 1U) != 0) {
        inactive.push_back(link);
      }
    }
    if (inactive.size() > rules.maxInactiveNvlinks) {
      out->push_back(finding(e, true, "nvlink-down",
                             std::to_string(inactive.size()) + " of " + std::to_string(run.nvlinkLinks) +
                                 " NVLink links inactive (links " + joinNumbers(inactive) + "; allowed " +
                                 std::to_string(rules.maxInactiveNvlinks) + ")"));
    }
  }
  if (run.temperatureKnown && rules.temperatureLimited && run.temperatureMax > rules.maxTemperature) {
    out->push_back(finding(e, true, "temperature",
                           "maximum temperature " + std::to_string(run.temperatureMax) + " C during the run, over " +
                               "the limit of " + std::to_string(rules.maxTemperature) + " C"));
  } else if (run.temperatureKnown && run.slowdownKnown && run.temperatureMax >= run.slowdownThreshold) {
    out->push_back(finding(e, false, "temperature",
                           "maximum temperature " + std::to_string(run.temperatureMax) +
                               " C during the run reached the GPU's slowdown threshold of " +
                               std::to_string(run.slowdownThreshold) + " C (reported only)"));
  }
  const uint32_t software = CLOCK_SW_THERMAL_SLOWDOWN | CLOCK_SW_POWER_CAP;
  if (run.reasonsKnown && (run.reasonsSeen & software) != 0) {
    out->push_back(finding(e, false, "clock-events",
                           clockEventWords(run.reasonsSeen & software) + " seen during the run (reported only)"));
  }
}

// The report line of what was measured, whatever the rules said.
void summarise(const HealthGpuEvidence& e, std::vector<HealthFinding>* out) {
  const HealthRunStats& run = e.run;
  std::vector<std::string> parts;
  if (run.temperatureKnown) {
    std::string part = "temperature max " + std::to_string(run.temperatureMax) + " C";
    if (run.slowdownKnown) {
      part += " (slowdown at " + std::to_string(run.slowdownThreshold) + " C)";
    }
    parts.push_back(part);
  }
  if (run.powerKnown && run.powerSamples > 0) {
    std::string part = "power mean " + watts(run.powerSum / run.powerSamples) + ", max " + watts(run.powerMax);
    if (run.powerLimitKnown) {
      part += " (limit " + watts(run.powerLimit) + ")";
    }
    parts.push_back(part);
  }
  if (!run.smClocks.empty()) {
    parts.push_back("SM clock median " + std::to_string(median(run.smClocks)) + " MHz");
  }
  if (run.pcieKnown) {
    parts.push_back("PCIe Gen" + std::to_string(run.pcieGen) + " x" + std::to_string(run.pcieWidth));
  }
  if (!parts.empty()) {
    std::string line = "NVML: ";
    for (size_t i = 0; i < parts.size(); ++i) {
      line += (i == 0 ? "" : ", ") + parts[i];
    }
    out->push_back(finding(e, false, "nvml-summary", line));
  }
}

bool parseWhole(const char* text, uint64_t limit, uint64_t* value) {
  if (text == nullptr || *text < '0' || *text > '9') {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  unsigned long long parsed = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || parsed > limit) {
    return false;
  }
  *value = parsed;
  return true;
}

// A field of one to maxDigits hexadecimal digits.
bool parseHex(const std::string& field, size_t maxDigits, uint64_t* value) {
  if (field.empty() || field.size() > maxDigits ||
      field.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return false;
  }
  *value = std::strtoull(field.c_str(), nullptr, 16);
  return true;
}

}  // namespace

std::vector<std::string> healthMissingEvidence(const HealthGpuEvidence& evidence) {
  const HealthGpuEvidence& e = evidence;
  if (!e.nvmlAvailable) {
    return {"ecc_mode",      "ecc_corrected", "ecc_uncorrected", "row_remap", "retired_pages", "clock_event_reasons",
            "temperature_c", "power_w",       "sm_clock_mhz",    "pcie",      "nvlink",        "xid"};
  }
  std::vector<std::string> missing;
  const HealthCounters& last = lastCounters(e);
  if (!e.before.eccModeKnown) {
    missing.push_back("ecc_mode");
  }
  if (!e.before.eccKnown || !e.afterTaken || !e.after.eccKnown) {
    missing.push_back("ecc_corrected");
    missing.push_back("ecc_uncorrected");
  }
  // A GPU has one of the two memory repair schemes: only when neither
  // answered is either missing.
  if (!last.remapKnown && !last.retiredKnown) {
    missing.push_back("row_remap");
    missing.push_back("retired_pages");
  }
  if (!e.run.reasonsKnown) {
    missing.push_back("clock_event_reasons");
  }
  if (!e.run.temperatureKnown || !e.run.slowdownKnown) {
    missing.push_back("temperature_c");
  }
  if (!e.run.powerKnown || !e.run.powerLimitKnown) {
    missing.push_back("power_w");
  }
  if (e.run.smClocks.empty()) {
    missing.push_back("sm_clock_mhz");
  }
  if (!e.run.pcieKnown || !e.run.pcieMaxKnown) {
    missing.push_back("pcie");
  }
  if (!e.run.nvlinkKnown) {
    missing.push_back("nvlink");
  }
  if (!e.run.xidKnown) {
    missing.push_back("xid");
  }
  return missing;
}

std::vector<HealthFinding> healthEvaluate(const HealthGpuEvidence& evidence, const HealthRules& rules) {
  std::vector<HealthFinding> findings;
  if (!evidence.nvmlAvailable) {
    findings.push_back(finding(evidence, rules.requireNvml, "nvml-missing",
                               "no NVML evidence (" + evidence.whyMissing + "): ECC, memory repair, clocks, " +
                                   "temperature, power and links were not checked"));
    return findings;
  }
  evaluateMemory(evidence, rules, &findings);
  evaluateRun(evidence, rules, &findings);
  std::vector<std::string> missing = healthMissingEvidence(evidence);
  if (!missing.empty()) {
    std::string names;
    for (const std::string& name : missing) {
      names += (names.empty() ? "" : ", ") + name;
    }
    findings.push_back(finding(evidence, false, "nvml-missing",
                               "NVML evidence missing (not supported or not answered), not checked: " + names));
  }
  summarise(evidence, &findings);
  std::stable_partition(findings.begin(), findings.end(), [](const HealthFinding& f) { return f.fails; });
  return findings;
}

// Usage lines in the soak's --help layout: within 80 columns, the text from
// column 24.
const HealthOption HEALTH_OPTIONS[] = {
    {"max-corrected-ecc", true,
     "      --max-corrected-ecc N\n"
     "                        fail a GPU with more than N corrected ECC errors during\n"
     "                        the run (default: reported, no limit)"},
    {"max-temperature", true,
     "      --max-temperature C\n"
     "                        fail a GPU whose temperature exceeded C degrees during\n"
     "                        the run (default: no limit)"},
    {"max-inactive-nvlinks", true,
     "      --max-inactive-nvlinks N\n"
     "                        allow N inactive NVLink links per GPU (default 0)"},
    {"ignore-xid", true,
     "      --ignore-xid LIST do not fail on these critical Xid numbers, such as 43,45\n"
     "                        (may be repeated)"},
    {"require-nvml", false, "      --require-nvml    fail a GPU for which NVML gives no evidence"},
};
const int HEALTH_OPTION_COUNT = static_cast<int>(sizeof HEALTH_OPTIONS / sizeof HEALTH_OPTIONS[0]);

std::string healthRuleOption(const std::string& name, const char* value, HealthRules* rules) {
  std::string shown = value == nullptr ? "" : value;
  uint64_t number = 0;
  if (name == "max-corrected-ecc") {
    if (!parseWhole(value, UINT64_MAX, &number)) {
      return "--max-corrected-ecc: '" + shown + "' is not a whole number of errors";
    }
    rules->correctedLimited = true;
    rules->maxCorrected = number;
    return "";
  }
  if (name == "max-temperature") {
    if (!parseWhole(value, 200, &number) || number == 0) {
      return "--max-temperature: '" + shown + "' is not a temperature from 1 to 200 degrees C";
    }
    rules->temperatureLimited = true;
    rules->maxTemperature = static_cast<uint32_t>(number);
    return "";
  }
  if (name == "max-inactive-nvlinks") {
    if (!parseWhole(value, 64, &number)) {
      return "--max-inactive-nvlinks: '" + shown + "' is not a number of links from 0 to 64";
    }
    rules->maxInactiveNvlinks = static_cast<uint32_t>(number);
    return "";
  }
  if (name == "ignore-xid") {
    std::vector<uint64_t> xids;
    std::stringstream list(shown);
    std::string item;
    while (std::getline(list, item, ',')) {
      if (!parseWhole(item.c_str(), 100000, &number)) {
        return "--ignore-xid: '" + shown + "' is not a comma-separated list of Xid numbers";
      }
      xids.push_back(number);
    }
    if (xids.empty() || shown.back() == ',') {
      return "--ignore-xid: '" + shown + "' is not a comma-separated list of Xid numbers";
    }
    rules->ignoredXids.insert(rules->ignoredXids.end(), xids.begin(), xids.end());
    return "";
  }
  if (name == "require-nvml") {
    if (value != nullptr) {
      return "--require-nvml: takes no value";
    }
    rules->requireNvml = true;
    return "";
  }
  return "--" + name + ": not a health rule option";
}

bool healthNvmlBusId(const std::string& busId, std::string* nvmlForm) {
  // domain:bus:device.function, each in hexadecimal digits only.
  size_t firstColon = busId.find(':');
  size_t secondColon = firstColon == std::string::npos ? std::string::npos : busId.find(':', firstColon + 1);
  size_t dot = secondColon == std::string::npos ? std::string::npos : busId.find('.', secondColon + 1);
  if (dot == std::string::npos) {
    return false;
  }
  uint64_t domain = 0;
  uint64_t bus = 0;
  uint64_t device = 0;
  uint64_t function = 0;
  if (!parseHex(busId.substr(0, firstColon), 8, &domain) ||
      !parseHex(busId.substr(firstColon + 1, secondColon - firstColon - 1), 2, &bus) ||
      !parseHex(busId.substr(secondColon + 1, dot - secondColon - 1), 2, &device) ||
      !parseHex(busId.substr(dot + 1), 1, &function) || device > 0x1F || function > 7) {
    return false;
  }
  char text[32];
  // NVML_DEVICE_PCI_BUS_ID_FMT, with the function kept.
  std::snprintf(text, sizeof text, "%08X:%02X:%02X.%X", static_cast<unsigned int>(domain),
                static_cast<unsigned int>(bus), static_cast<unsigned int>(device), static_cast<unsigned int>(function));
  *nvmlForm = text;
  return true;
}
