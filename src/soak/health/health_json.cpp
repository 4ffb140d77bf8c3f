// Writing a GPU's NVML evidence as the "nvml" object of the JSON record. The
// names are a contract documented in docs/health-evidence.md; a value NVML did
// not give is null, never zero.
#include "soak/health/health_json.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "soak/health/health_rules.h"

using Json = nlohmann::ordered_json;

namespace {

Json textOrNull(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

Json numberOrNull(bool known, uint64_t value) { return known ? Json(value) : Json(nullptr); }

Json watts(bool known, uint64_t milliwatts) {
  return known ? Json(static_cast<double>(milliwatts) / 1000.0) : Json(nullptr);
}

Json remap(const HealthCounters& counters, bool taken) {
  if (!taken || !counters.remapKnown) return nullptr;
  return {{"corrected_rows", counters.remapCorrectedRows},
          {"uncorrected_rows", counters.remapUncorrectedRows},
          {"pending", counters.remapPending},
          {"failure", counters.remapFailure}};
}

Json retired(const HealthCounters& counters, bool taken) {
  if (!taken || !counters.retiredKnown) return nullptr;
  return {{"single_bit", counters.retiredSingleBit},
          {"double_bit", counters.retiredDoubleBit},
          {"pending", counters.retiredPending}};
}

Json reasons(const HealthRunStats& run) {
  if (!run.reasonsKnown) return nullptr;
  struct Name {
    uint32_t bit;
    const char* name;
  };
  const Name names[] = {{CLOCK_HW_SLOWDOWN, "hw_slowdown"},
                        {CLOCK_HW_THERMAL_SLOWDOWN, "hw_thermal_slowdown"},
                        {CLOCK_HW_POWER_BRAKE, "hw_power_brake"},
                        {CLOCK_SW_THERMAL_SLOWDOWN, "sw_thermal_slowdown"},
                        {CLOCK_SW_POWER_CAP, "sw_power_cap"}};
  Json list = Json::array();
  for (const Name& name : names) {
    if ((run.reasonsSeen & name.bit) != 0) list.push_back(name.name);
  }
  return list;
}

}  // namespace

std::string healthJsonObject(const HealthGpuEvidence& evidence) {
  const HealthGpuEvidence& e = evidence;
  const HealthRunStats& run = e.run;
  const bool ecc = e.nvmlAvailable && e.before.eccKnown;
  const bool eccAfter = e.afterTaken && e.after.eccKnown;
  Json j;
  j["available"] = e.nvmlAvailable;
  j["why_missing"] = e.nvmlAvailable ? Json(nullptr) : Json(e.whyMissing);
  j["uuid"] = textOrNull(e.uuid);
  j["serial"] = textOrNull(e.serial);
  j["board_part_number"] = textOrNull(e.boardPartNumber);
  j["samples"] = run.samples;
  j["ecc_mode"] = e.before.eccModeKnown ? Json(e.before.eccEnabled ? "enabled" : "disabled") : Json(nullptr);
  j["ecc_corrected"] = {{"before", numberOrNull(ecc, e.before.eccCorrected)},
                        {"after", numberOrNull(eccAfter, e.after.eccCorrected)}};
  j["ecc_uncorrected"] = {{"before", numberOrNull(ecc, e.before.eccUncorrected)},
                          {"after", numberOrNull(eccAfter, e.after.eccUncorrected)}};
  j["row_remap"] = {{"before", remap(e.before, e.nvmlAvailable)}, {"after", remap(e.after, e.afterTaken)}};
  j["retired_pages"] = {{"before", retired(e.before, e.nvmlAvailable)}, {"after", retired(e.after, e.afterTaken)}};
  j["clock_event_reasons"] = reasons(run);
  j["temperature_c"] = {{"max", numberOrNull(run.temperatureKnown, run.temperatureMax)},
                        {"slowdown", numberOrNull(run.slowdownKnown, run.slowdownThreshold)}};
  const bool power = run.powerKnown && run.powerSamples > 0;
  j["power_w"] = {{"mean", watts(power, power ? run.powerSum / run.powerSamples : 0)},
                  {"max", watts(power, run.powerMax)},
                  {"limit", watts(run.powerLimitKnown, run.powerLimit)}};
  Json median = nullptr;
  if (!run.smClocks.empty()) {
    std::vector<uint32_t> clocks = run.smClocks;
    std::nth_element(clocks.begin(), clocks.begin() + static_cast<std::ptrdiff_t>(clocks.size() / 2), clocks.end());
    median = clocks[clocks.size() / 2];
  }
  j["sm_clock_mhz"] = {{"median", median}};
  j["pcie"] = {{"gen", numberOrNull(run.pcieKnown, run.pcieGen)},
               {"width", numberOrNull(run.pcieKnown, run.pcieWidth)},
               {"max_gen", numberOrNull(run.pcieMaxKnown, run.pcieMaxGen)},
               {"max_width", numberOrNull(run.pcieMaxKnown, run.pcieMaxWidth)}};
  if (run.nvlinkKnown) {
    Json inactive = Json::array();
    for (uint32_t link = 0; link < run.nvlinkLinks && link < 64; ++link) {
      if ((run.nvlinkInactiveMask >> link & 1U) != 0) inactive.push_back(link);
    }
    j["nvlink"] = {{"links", run.nvlinkLinks}, {"inactive", inactive}};
  } else {
    j["nvlink"] = nullptr;
  }
  j["xid"] = run.xidKnown ? Json(run.xids) : Json(nullptr);
  j["gpu_lost"] = run.gpuLost;
  j["missing"] = healthMissingEvidence(e);
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}
