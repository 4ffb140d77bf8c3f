// Writing a GPU's NVML evidence as the "nvml" object of the JSON record. The
// names are a contract documented in docs/health-evidence.md; a value NVML did
// not give is null, never zero.
#include "soak/health/health_json.h"

#include <algorithm>
#include <cstdio>

#include "soak/health/health_rules.h"
#include "soak/json_text.h"

namespace {

std::string textOrNull(const std::string& text) { return text.empty() ? "null" : jsonString(text); }

std::string numberOrNull(bool known, uint64_t value) { return known ? std::to_string(value) : "null"; }

std::string boolean(bool value) { return value ? "true" : "false"; }

std::string watts(bool known, uint64_t milliwatts) {
  if (!known) {
    return "null";
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(milliwatts) / 1000.0);
  return text;
}

std::string remap(const HealthCounters& counters, bool taken) {
  if (!taken || !counters.remapKnown) {
    return "null";
  }
  return "{\"corrected_rows\": " + std::to_string(counters.remapCorrectedRows) +
         ", \"uncorrected_rows\": " + std::to_string(counters.remapUncorrectedRows) +
         ", \"pending\": " + boolean(counters.remapPending) + ", \"failure\": " + boolean(counters.remapFailure) + "}";
}

std::string retired(const HealthCounters& counters, bool taken) {
  if (!taken || !counters.retiredKnown) {
    return "null";
  }
  return "{\"single_bit\": " + std::to_string(counters.retiredSingleBit) +
         ", \"double_bit\": " + std::to_string(counters.retiredDoubleBit) +
         ", \"pending\": " + boolean(counters.retiredPending) + "}";
}

std::string reasons(const HealthRunStats& run) {
  if (!run.reasonsKnown) {
    return "null";
  }
  struct Name {
    uint32_t bit;
    const char* name;
  };
  const Name names[] = {{CLOCK_HW_SLOWDOWN, "hw_slowdown"},
                        {CLOCK_HW_THERMAL_SLOWDOWN, "hw_thermal_slowdown"},
                        {CLOCK_HW_POWER_BRAKE, "hw_power_brake"},
                        {CLOCK_SW_THERMAL_SLOWDOWN, "sw_thermal_slowdown"},
                        {CLOCK_SW_POWER_CAP, "sw_power_cap"}};
  std::string list;
  for (const Name& name : names) {
    if ((run.reasonsSeen & name.bit) != 0) {
      list += (list.empty() ? "\"" : ", \"") + std::string(name.name) + "\"";
    }
  }
  return "[" + list + "]";
}

std::string numberList(const std::vector<uint64_t>& numbers) {
  std::string list;
  for (uint64_t number : numbers) {
    list += (list.empty() ? "" : ", ") + std::to_string(number);
  }
  return "[" + list + "]";
}

}  // namespace

std::string healthJsonObject(const HealthGpuEvidence& evidence) {
  const HealthGpuEvidence& e = evidence;
  const HealthRunStats& run = e.run;
  bool ecc = e.nvmlAvailable && e.before.eccKnown;
  bool eccAfter = e.afterTaken && e.after.eccKnown;
  std::string j = "{";
  j += "\"available\": " + boolean(e.nvmlAvailable);
  j += ", \"why_missing\": " + (e.nvmlAvailable ? std::string("null") : jsonString(e.whyMissing));
  j += ", \"uuid\": " + textOrNull(e.uuid);
  j += ", \"serial\": " + textOrNull(e.serial);
  j += ", \"board_part_number\": " + textOrNull(e.boardPartNumber);
  j += ", \"samples\": " + std::to_string(run.samples);
  j += ", \"ecc_mode\": " +
       std::string(e.before.eccModeKnown ? (e.before.eccEnabled ? "\"enabled\"" : "\"disabled\"") : "null");
  j += ", \"ecc_corrected\": {\"before\": " + numberOrNull(ecc, e.before.eccCorrected) +
       ", \"after\": " + numberOrNull(eccAfter, e.after.eccCorrected) + "}";
  j += ", \"ecc_uncorrected\": {\"before\": " + numberOrNull(ecc, e.before.eccUncorrected) +
       ", \"after\": " + numberOrNull(eccAfter, e.after.eccUncorrected) + "}";
  j += ", \"row_remap\": {\"before\": " + remap(e.before, e.nvmlAvailable) +
       ", \"after\": " + remap(e.after, e.afterTaken) + "}";
  j += ", \"retired_pages\": {\"before\": " + retired(e.before, e.nvmlAvailable) +
       ", \"after\": " + retired(e.after, e.afterTaken) + "}";
  j += ", \"clock_event_reasons\": " + reasons(run);
  j += ", \"temperature_c\": {\"max\": " + numberOrNull(run.temperatureKnown, run.temperatureMax) +
       ", \"slowdown\": " + numberOrNull(run.slowdownKnown, run.slowdownThreshold) + "}";
  bool power = run.powerKnown && run.powerSamples > 0;
  j += ", \"power_w\": {\"mean\": " + watts(power, power ? run.powerSum / run.powerSamples : 0) +
       ", \"max\": " + watts(power, run.powerMax) + ", \"limit\": " + watts(run.powerLimitKnown, run.powerLimit) + "}";
  std::string median = "null";
  if (!run.smClocks.empty()) {
    std::vector<uint32_t> clocks = run.smClocks;
    std::nth_element(clocks.begin(), clocks.begin() + static_cast<std::ptrdiff_t>(clocks.size() / 2), clocks.end());
    median = std::to_string(clocks[clocks.size() / 2]);
  }
  j += ", \"sm_clock_mhz\": {\"median\": " + median + "}";
  j += ", \"pcie\": {\"gen\": " + numberOrNull(run.pcieKnown, run.pcieGen) +
       ", \"width\": " + numberOrNull(run.pcieKnown, run.pcieWidth) +
       ", \"max_gen\": " + numberOrNull(run.pcieMaxKnown, run.pcieMaxGen) +
       ", \"max_width\": " + numberOrNull(run.pcieMaxKnown, run.pcieMaxWidth) + "}";
  if (run.nvlinkKnown) {
    std::vector<uint64_t> inactive;
    for (uint32_t link = 0; link < run.nvlinkLinks && link < 64; ++link) {
      if ((run.nvlinkInactiveMask >> link & 1U) != 0) {
        inactive.push_back(link);
      }
    }
    j += ", \"nvlink\": {\"links\": " + std::to_string(run.nvlinkLinks) + ", \"inactive\": " + numberList(inactive) +
         "}";
  } else {
    j += ", \"nvlink\": null";
  }
  j += ", \"xid\": " + (run.xidKnown ? numberList(run.xids) : std::string("null"));
  j += ", \"gpu_lost\": " + boolean(run.gpuLost);
  std::string missing;
  for (const std::string& name : healthMissingEvidence(e)) {
    missing += (missing.empty() ? "" : ", ") + jsonString(name);
  }
  j += ", \"missing\": [" + missing + "]";
  return j + "}";
}
