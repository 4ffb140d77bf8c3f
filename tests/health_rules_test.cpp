// The health rules by a table: evidence as NVML would give it, the rules'
// settings, and the findings each must give; the options that set the rules;
// the conversion of CUDA's PCI bus id to NVML's.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "soak/health/health_rules.h"

namespace {

// A GPU whose every piece of evidence NVML gave, all of it healthy.
HealthGpuEvidence healthyGpu() {
  HealthGpuEvidence e;
  e.gpu = 3;
  e.pciBusId = "0000:5D:00.0";
  e.nvmlAvailable = true;
  e.uuid = "GPU-11111111-2222-3333-4444-555555555555";
  HealthCounters counters;
  counters.eccModeKnown = true;
  counters.eccEnabled = true;
  counters.eccKnown = true;
  counters.remapKnown = true;
  e.before = counters;
  e.after = counters;
  e.afterTaken = true;
  HealthRunStats& run = e.run;
  run.samples = 60;
  run.reasonsKnown = true;
  run.temperatureKnown = true;
  run.temperatureMax = 71;
  run.slowdownKnown = true;
  run.slowdownThreshold = 87;
  run.powerKnown = true;
  run.powerSum = 60ULL * 650000;
  run.powerSamples = 60;
  run.powerMax = 699000;
  run.powerLimitKnown = true;
  run.powerLimit = 700000;
  run.smClocks = {1980, 1755, 1980};
  run.pcieKnown = true;
  run.pcieGen = 5;
  run.pcieWidth = 16;
  run.pcieMaxKnown = true;
  run.pcieMaxGen = 5;
  run.pcieMaxWidth = 16;
  run.nvlinkKnown = true;
  run.nvlinkLinks = 18;
  run.xidKnown = true;
  return e;
}

struct RuleCase {
  // cppcheck-suppress unusedStructMember
  const char* name;
  std::function<void(HealthGpuEvidence*)> evidence;
  std::function<void(HealthRules*)> rules;
  std::vector<std::string> failing;  // results of the failing findings, in order
  std::string reported;              // a result reported without failing, or empty
  std::string line;                  // the first finding's line, or empty to skip
};

void none(HealthRules* /*rules*/) {}

std::vector<RuleCase> ruleCases() {
  return {
      {"healthy",
       [](HealthGpuEvidence*) {},
       none,
       {},
       "nvml-summary",
       "GPU 3 (0000:5D:00.0): NVML: temperature max 71 C (slowdown at 87 C), power mean 650 W, max 699 W (limit 700 "
       "W), "
       "SM clock median 1980 MHz, PCIe Gen5 x16"},
      {"uncorrectable ECC errors during the run",
       [](HealthGpuEvidence* e) { e->after.eccUncorrected = 2; },
       none,
       {"ecc-uncorrectable"},
       "",
       "GPU 3 (0000:5D:00.0): 2 uncorrectable ECC errors during the run (volatile count 0 → 2)"},
      {"uncorrectable ECC errors from before the run only",
       [](HealthGpuEvidence* e) { e->before.eccUncorrected = e->after.eccUncorrected = 4; },
       none,
       {},
       "",
       ""},
      {"corrected ECC errors without a limit are reported",
       [](HealthGpuEvidence* e) {
         e->before.eccCorrected = 5;
         e->after.eccCorrected = 12;
       },
       none,
       {},
       "ecc-corrected",
       "GPU 3 (0000:5D:00.0): 7 corrected ECC errors during the run (volatile count 5 → 12, no limit set)"},
      {"corrected ECC errors within the limit",
       [](HealthGpuEvidence* e) { e->after.eccCorrected = 7; },
       [](HealthRules* r) { EXPECT_EQ(healthRuleOption("max-corrected-ecc", "7", r), ""); },
       {},
       "ecc-corrected",
       ""},
      {"corrected ECC errors over the limit",
       [](HealthGpuEvidence* e) { e->after.eccCorrected = 8; },
       [](HealthRules* r) { EXPECT_EQ(healthRuleOption("max-corrected-ecc", "7", r), ""); },
       {"ecc-corrected"},
       "",
       "GPU 3 (0000:5D:00.0): 8 corrected ECC errors during the run (volatile count 0 → 8, limit 7)"},
      {"corrected ECC errors with a limit of zero",
       [](HealthGpuEvidence* e) { e->after.eccCorrected = 1; },
       [](HealthRules* r) { EXPECT_EQ(healthRuleOption("max-corrected-ecc", "0", r), ""); },
       {"ecc-corrected"},
       "",
       ""},
      {"pending row remap",
       [](HealthGpuEvidence* e) {
         e->after.remapPending = true;
         e->after.remapUncorrectedRows = 1;
       },
       none,
       {"row-remap-pending"},
       "",
       "GPU 3 (0000:5D:00.0): a row remap is pending until the GPU is reset (1 rows remapped for uncorrectable and 0 "
       "for "
       "correctable errors)"},
      {"row remap failure with an uncorrectable error",
       [](HealthGpuEvidence* e) {
         e->after.remapFailure = true;
         e->after.eccUncorrected = 1;
       },
       none,
       {"ecc-uncorrectable", "row-remap-failure"},
       "",
       ""},
      {"pending page retirement on an older GPU",
       [](HealthGpuEvidence* e) {
         e->before.remapKnown = e->after.remapKnown = false;
         e->before.retiredKnown = e->after.retiredKnown = true;
         e->after.retiredDoubleBit = 1;
         e->after.retiredPending = true;
       },
       none,
       {"page-retirement-pending"},
       "",
       ""},
      {"critical Xid",
       [](HealthGpuEvidence* e) {
         e->run.xids = {79, 48};
       },
       none,
       {"xid"},
       "",
       "GPU 3 (0000:5D:00.0): critical Xid 79, 48 during the run"},
      {"ignored Xid",
       [](HealthGpuEvidence* e) { e->run.xids = {43}; },
       [](HealthRules* r) { EXPECT_EQ(healthRuleOption("ignore-xid", "45,43", r), ""); },
       {},
       "",
       ""},
      {"hardware slowdown",
       [](HealthGpuEvidence* e) { e->run.reasonsSeen = CLOCK_HW_SLOWDOWN; },
       none,
       {"clock-slowdown"},
       "",
       "GPU 3 (0000:5D:00.0): hardware slowdown seen during the run (clock event reasons)"},
      {"hardware thermal slowdown",
       [](HealthGpuEvidence* e) { e->run.reasonsSeen = CLOCK_HW_THERMAL_SLOWDOWN; },
       none,
       {"clock-slowdown"},
       "",
       ""},
      {"hardware power brake with the software power cap",
       [](HealthGpuEvidence* e) { e->run.reasonsSeen = CLOCK_HW_POWER_BRAKE | CLOCK_SW_POWER_CAP; },
       none,
       {"clock-slowdown"},
       "clock-events",
       "GPU 3 (0000:5D:00.0): hardware power brake seen during the run (clock event reasons)"},
      {"software power cap and thermal slowdown are reported only",
       [](HealthGpuEvidence* e) { e->run.reasonsSeen = CLOCK_SW_POWER_CAP | CLOCK_SW_THERMAL_SLOWDOWN; },
       none,
       {},
       "clock-events",
       "GPU 3 (0000:5D:00.0): software thermal slowdown, software power cap seen during the run (reported only)"},
      {"PCIe trained at x8",
       [](HealthGpuEvidence* e) { e->run.pcieWidth = 8; },
       none,
       {"pcie-degraded"},
       "",
       "GPU 3 (0000:5D:00.0): PCIe link at Gen5 x8 under load, below the Gen5 x16 the GPU and its slot allow"},
      {"PCIe trained at Gen3", [](HealthGpuEvidence* e) { e->run.pcieGen = 3; }, none, {"pcie-degraded"}, "", ""},
      {"PCIe slot of a lower generation than the GPU",
       [](HealthGpuEvidence* e) { e->run.pcieGen = e->run.pcieMaxGen = 4; },
       none,
       {},
       "",
       ""},
      {"an NVLink link down",
       [](HealthGpuEvidence* e) { e->run.nvlinkInactiveMask = 1U << 3; },
       none,
       {"nvlink-down"},
       "",
       "GPU 3 (0000:5D:00.0): 1 of 18 NVLink links inactive (links 3; allowed 0)"},
      {"an NVLink link down within the allowance",
       [](HealthGpuEvidence* e) { e->run.nvlinkInactiveMask = 1U << 17; },
       [](HealthRules* r) { EXPECT_EQ(healthRuleOption("max-inactive-nvlinks", "1", r), ""); },
       {},
       "",
       ""},
      {"a GPU without NVLink", [](HealthGpuEvidence* e) { e->run.nvlinkLinks = 0; }, none, {}, "", ""},
      {"temperature over the operator's limit",
       [](HealthGpuEvidence* e) { e->run.temperatureMax = 91; },
       [](HealthRules* r) { EXPECT_EQ(healthRuleOption("max-temperature", "85", r), ""); },
       {"temperature"},
       "",
       "GPU 3 (0000:5D:00.0): maximum temperature 91 C during the run, over the limit of 85 C"},
      {"temperature at the slowdown threshold is reported",
       [](HealthGpuEvidence* e) { e->run.temperatureMax = 87; },
       none,
       {},
       "temperature",
       "GPU 3 (0000:5D:00.0): maximum temperature 87 C during the run reached the GPU's slowdown threshold of 87 C "
       "(reported only)"},
      {"temperature without a limit is reported",
       [](HealthGpuEvidence* e) { e->run.temperatureMax = 91; },
       none,
       {},
       "nvml-summary",
       ""},
      {"GPU lost", [](HealthGpuEvidence* e) { e->run.gpuLost = true; }, none, {"gpu-lost"}, "", ""},
      {"no NVML is missing evidence, not a failure",
       [](HealthGpuEvidence* e) {
         *e = HealthGpuEvidence{};
         e->gpu = 3;
         e->pciBusId = "0000:5D:00.0";
         e->whyMissing = "NVML could not be loaded: libnvidia-ml.so.1: cannot open shared object file";
       },
       none,
       {},
       "nvml-missing",
       "GPU 3 (0000:5D:00.0): no NVML evidence (NVML could not be loaded: libnvidia-ml.so.1: cannot open shared object "
       "file): ECC, memory repair, clocks, temperature, power and links were not checked"},
      {"no NVML fails where NVML is required",
       [](HealthGpuEvidence* e) { e->nvmlAvailable = false; },
       [](HealthRules* r) { EXPECT_EQ(healthRuleOption("require-nvml", nullptr, r), ""); },
       {"nvml-missing"},
       "",
       ""},
      {"unsupported queries are missing evidence",
       [](HealthGpuEvidence* e) {
         e->before.remapKnown = e->after.remapKnown = false;
         e->after.eccKnown = false;
         e->after.eccUncorrected = 9;  // not read: must not count
         e->run.pcieKnown = false;
         e->run.pcieWidth = 1;
       },
       none,
       {},
       "nvml-missing",
       ""},
  };
}

class RuleTable : public testing::TestWithParam<RuleCase> {};

TEST_P(RuleTable, GivesTheFindings) {
  const RuleCase& c = GetParam();
  HealthGpuEvidence evidence = healthyGpu();
  c.evidence(&evidence);
  HealthRules rules;
  c.rules(&rules);
  std::vector<HealthFinding> findings = healthEvaluate(evidence, rules);
  std::vector<std::string> failing;
  bool reported = c.reported.empty();
  for (const HealthFinding& finding : findings) {
    if (finding.fails) {
      failing.push_back(finding.result);
    } else if (finding.result == c.reported) {
      reported = true;
    }
    EXPECT_EQ(finding.line.rfind("GPU 3 (0000:5D:00.0): ", 0), 0U) << finding.line;
  }
  EXPECT_EQ(failing, c.failing);
  EXPECT_TRUE(reported) << "no finding " << c.reported;
  if (!c.line.empty()) {
    ASSERT_FALSE(findings.empty());
    EXPECT_EQ(findings.front().line, c.line);
  }
}

INSTANTIATE_TEST_SUITE_P(Health, RuleTable, testing::ValuesIn(ruleCases()),
                         [](const testing::TestParamInfo<RuleCase>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c != '\0'; ++c) {
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           }
                           return name;
                         });

TEST(HealthMissing, NamesExactlyTheEvidenceNotGiven) {
  HealthGpuEvidence evidence = healthyGpu();
  EXPECT_TRUE(healthMissingEvidence(evidence).empty());
  evidence.before.remapKnown = evidence.after.remapKnown = false;
  evidence.run.xidKnown = false;
  evidence.run.smClocks.clear();
  EXPECT_EQ(healthMissingEvidence(evidence),
            (std::vector<std::string>{"row_remap", "retired_pages", "sm_clock_mhz", "xid"}));
  // A GPU that retires pages instead of remapping rows misses neither.
  evidence.after.retiredKnown = true;
  EXPECT_EQ(healthMissingEvidence(evidence), (std::vector<std::string>{"sm_clock_mhz", "xid"}));
  evidence.nvmlAvailable = false;
  EXPECT_EQ(healthMissingEvidence(evidence).size(), 12U);
}

struct OptionCase {
  const char* name;
  const char* value;
  const char* error;  // empty when taken
};

const OptionCase OPTION_CASES[] = {
    {"max-corrected-ecc", "0", ""},
    {"max-corrected-ecc", "18446744073709551615", ""},
    {"max-corrected-ecc", "18446744073709551616",
     "--max-corrected-ecc: '18446744073709551616' is not a whole number of errors"},
    {"max-corrected-ecc", "-1", "--max-corrected-ecc: '-1' is not a whole number of errors"},
    {"max-corrected-ecc", " 5", "--max-corrected-ecc: ' 5' is not a whole number of errors"},
    {"max-corrected-ecc", "5x", "--max-corrected-ecc: '5x' is not a whole number of errors"},
    {"max-corrected-ecc", "", "--max-corrected-ecc: '' is not a whole number of errors"},
    {"max-temperature", "85", ""},
    {"max-temperature", "0", "--max-temperature: '0' is not a temperature from 1 to 200 degrees C"},
    {"max-temperature", "201", "--max-temperature: '201' is not a temperature from 1 to 200 degrees C"},
    {"max-inactive-nvlinks", "64", ""},
    {"max-inactive-nvlinks", "65", "--max-inactive-nvlinks: '65' is not a number of links from 0 to 64"},
    {"ignore-xid", "43", ""},
    {"ignore-xid", "43,45", ""},
    {"ignore-xid", "43,", "--ignore-xid: '43,' is not a comma-separated list of Xid numbers"},
    {"ignore-xid", ",43", "--ignore-xid: ',43' is not a comma-separated list of Xid numbers"},
    {"ignore-xid", "43,,45", "--ignore-xid: '43,,45' is not a comma-separated list of Xid numbers"},
    {"ignore-xid", "xid", "--ignore-xid: 'xid' is not a comma-separated list of Xid numbers"},
    {"require-nvml", nullptr, ""},
    {"require-nvml", "yes", "--require-nvml: takes no value"},
    {"max-nothing", "1", "--max-nothing: not a health rule option"},
};

TEST(HealthOptions, TakeGoodValuesAndNameBadOnes) {
  for (const OptionCase& c : OPTION_CASES) {
    HealthRules rules;
    EXPECT_EQ(healthRuleOption(c.name, c.value, &rules), c.error)
        << c.name << " " << (c.value != nullptr ? c.value : "(none)");
  }
}

TEST(HealthOptions, SetTheRules) {
  HealthRules rules;
  ASSERT_EQ(healthRuleOption("max-corrected-ecc", "12", &rules), "");
  ASSERT_EQ(healthRuleOption("max-temperature", "90", &rules), "");
  ASSERT_EQ(healthRuleOption("max-inactive-nvlinks", "2", &rules), "");
  ASSERT_EQ(healthRuleOption("ignore-xid", "43,45", &rules), "");
  ASSERT_EQ(healthRuleOption("ignore-xid", "13", &rules), "");
  ASSERT_EQ(healthRuleOption("require-nvml", nullptr, &rules), "");
  EXPECT_TRUE(rules.correctedLimited);
  EXPECT_EQ(rules.maxCorrected, 12U);
  EXPECT_TRUE(rules.temperatureLimited);
  EXPECT_EQ(rules.maxTemperature, 90U);
  EXPECT_EQ(rules.maxInactiveNvlinks, 2U);
  EXPECT_EQ(rules.ignoredXids, (std::vector<uint64_t>{43, 45, 13}));
  EXPECT_TRUE(rules.requireNvml);
  // Every option in the table is one the parser knows, with a usage line.
  for (int i = 0; i < HEALTH_OPTION_COUNT; ++i) {
    HealthRules scratch;
    std::string error =
        healthRuleOption(HEALTH_OPTIONS[i].name, HEALTH_OPTIONS[i].takesValue ? "1" : nullptr, &scratch);
    EXPECT_EQ(error, "") << HEALTH_OPTIONS[i].name;
    EXPECT_NE(std::string(HEALTH_OPTIONS[i].usage).find(std::string("--") + HEALTH_OPTIONS[i].name), std::string::npos);
  }
}

TEST(HealthBusId, ConvertsCudaFormToNvmlForm) {
  const struct {
    const char* given;
    const char* nvml;  // null when refused
  } cases[] = {
      {"0000:5D:00.0", "00000000:5D:00.0"},
      {"0000:5d:00.0", "00000000:5D:00.0"},
      {"00000000:5D:00.0", "00000000:5D:00.0"},
      {"0001:03:1f.7", "00000001:03:1F.7"},
      {"", nullptr},
      {"5D:00.0", nullptr},
      {" 0000:5D:00.0", nullptr},
      {"0000:5D:00.0x", nullptr},
      {"0000:100:00.0", nullptr},
      {"-1:5D:00.0", nullptr},
      {"0000:5D:20.0", nullptr},
      {"0000:5D:00.8", nullptr},
  };
  for (const auto& c : cases) {
    std::string nvml = "unchanged";
    bool taken = healthNvmlBusId(c.given, &nvml);
    EXPECT_EQ(taken, c.nvml != nullptr) << c.given;
    EXPECT_EQ(nvml, c.nvml != nullptr ? c.nvml : "unchanged") << c.given;
  }
}

}  // namespace
