// Whole soak runs on simulated GPUs whose stand-in NVML reports a fault on
// one of them: each scenario must end with the right result and evidence on
// that GPU's lines and in the record, and leave the other GPUs passed.
// Missing and unsupported evidence is reported as missing, never as healthy.
//
// The evidence a GPU reports "during" the run is written once the sampler
// has taken its first reading, after the before-snapshot, as a driver's
// counters rise while the GPU is loaded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "sim/sim_platform.h"
#include "soak/health/health.h"
#include "soak/soak_main.h"
#include "soak_sim/sim_node.h"

namespace {

constexpr int GPUS = 3;
constexpr int FAULTY = 1;
constexpr uint32_t SAMPLE_PERIOD_MS = 20;  // a reading every 20 ms keeps the runs short

// The simulated node puts GPU i on bus 0x10 + 8 i; NVML names it with an
// 8-digit domain.
std::string nvmlBusId(int gpu) {
  char id[32];
  std::snprintf(id, sizeof id, "00000000:%02X:00.0", static_cast<unsigned>(0x10 + 8 * gpu));
  return id;
}

std::string label(int gpu) {
  char text[32];
  std::snprintf(text, sizeof text, "GPU %d (0000:%02X:00.0)", gpu, static_cast<unsigned>(0x10 + 8 * gpu));
  return text;
}

// The control file: every GPU known, with its identity; the faulty one with
// its own words as well.
std::string controlFile(const std::string& faulty) {
  std::string text;
  for (int gpu = 0; gpu < GPUS; ++gpu) {
    text += nvmlBusId(gpu) + " serial=SN" + std::to_string(gpu) + " part=699-2G520-0200-000" +
            " uuid=GPU-5e1d0000-0000-4000-8000-00000000000" + std::to_string(gpu);
    if (gpu == FAULTY) text += " " + faulty;
    text += "\n";
  }
  return text;
}

// Replaces the file whole, so that no NVML call reads half of it.
void writeWhole(const std::string& path, const std::string& text) {
  const std::string staging = path + ".new";
  {
    std::ofstream file(staging);
    file << text;
  }
  if (std::rename(staging.c_str(), path.c_str()) != 0) std::abort();
}

std::string readFile(const std::string& path) {
  std::ifstream file(path);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

struct HealthScenario {
  // cppcheck-suppress unusedStructMember ; the test's name, read by INSTANTIATE_TEST_SUITE_P
  const char* name;
  const char* before;  // the faulty GPU's words before the run
  const char* during;  // and from the first reading on
  const char* option;  // a rule option, or null
  const char* value;   // its value, or null for a flag
  int status;
  const char* result;    // the faulty GPU's result in the record
  const char* evidence;  // the faulty GPU's evidence, on one of its lines
};

// Runs the soak in a child on a node of GPUS simulated GPUs. library names
// the NVML the soak loads; the control file goes to controlPath.
Captured runWithNvml(const HealthScenario& scenario, const char* library, const std::string& controlPath,
                     const std::string& jsonPath) {
  return runInChild([&]() {
    simReset();
    SimNode node;
    node.gpus = GPUS;
    setUpSimNode(node);
    writeWhole(controlPath, controlFile(scenario.before));
    setenv("VELDRUN_SIM_NVML", controlPath.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): no other thread yet
    soakNvmlLibrary = library;
    soakNvmlSamplePeriodMs = SAMPLE_PERIOD_MS;
    std::vector<std::string> words{"veldrun-soak", "--time", "1", "--quiet", "--seed", "18", "--json", jsonPath};
    if (scenario.option != nullptr) words.emplace_back(scenario.option);
    if (scenario.value != nullptr) words.emplace_back(scenario.value);
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // The evidence rises once the sampler has read the GPUs the first time
    // (never, without NVML: then it waits for the run's end).
    std::atomic<bool> ended{false};
    std::thread during([&]() {
      while (healthSamplesTaken() == 0 && !ended.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      writeWhole(controlPath, controlFile(scenario.during));
    });
    const int status = soakMain(static_cast<int>(words.size()), argv.data());
    ended.store(true);
    during.join();
    return status;
  });
}

std::string temporaryPath(const char* stem) {
  std::string path = std::string("/tmp/") + stem + "-XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd >= 0) close(fd);
  return path;
}

// Reads one GPU's "result" and its nvml object's "missing" from the record
// with Python's JSON parser: "result|missing,names".
std::string recordFacts(const std::string& jsonPath, int gpu) {
  const std::string command = "python3 -c 'import json,sys; g=json.load(open(sys.argv[1]))[\"gpus\"][" +
                              std::to_string(gpu) +
                              "]; print(g[\"result\"] + \"|\" + \",\".join(g[\"nvml\"][\"missing\"]))' " + jsonPath;
  FILE* pipe = popen(command.c_str(), "r");  // NOLINT(cert-env33-c): the test's own command
  if (pipe == nullptr) return "popen failed";
  char line[512] = "";
  if (std::fgets(line, sizeof line, pipe) == nullptr) line[0] = '\0';
  pclose(pipe);
  std::string text = line;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

const HealthScenario SCENARIOS[] = {
    {"RisingUncorrectableEcc", "ecc_uncorrected=0", "ecc_uncorrected=2", nullptr, nullptr, 1, "ecc-uncorrectable",
     "2 uncorrectable ECC errors during the run (volatile count 0 → 2)"},
    {"PendingRemap", "remap_uncorrected=1 remap_pending=1", "remap_uncorrected=1 remap_pending=1", nullptr, nullptr, 1,
     "row-remap-pending", "a row remap is pending until the GPU is reset"},
    {"HardwareSlowdown", "", "reasons=hw_slowdown", nullptr, nullptr, 1, "clock-slowdown",
     "hardware slowdown seen during the run"},
    {"HardwarePowerBrake", "", "reasons=hw_power_brake", nullptr, nullptr, 1, "clock-slowdown",
     "hardware power brake seen during the run"},
    {"LinkAtX8", "pcie_width=8", "pcie_width=8", nullptr, nullptr, 1, "pcie-degraded",
     "PCIe link at Gen5 x8 under load, below the Gen5 x16"},
    {"LinkAtGen3", "pcie_gen=3", "pcie_gen=3", nullptr, nullptr, 1, "pcie-degraded",
     "PCIe link at Gen3 x16 under load, below the Gen5 x16"},
    {"NvlinkDown", "nvlinks=18 nvlink_down=3", "nvlinks=18 nvlink_down=3", nullptr, nullptr, 1, "nvlink-down",
     "1 of 18 NVLink links inactive (links 3; allowed 0)"},
    {"CriticalXid", "", "xid=79", nullptr, nullptr, 1, "xid", "critical Xid 79 during the run"},
    {"IgnoredXid", "", "xid=79", "--ignore-xid", "79", 0, "passed", ""},
    {"CorrectedEccReported", "", "ecc_corrected=5", nullptr, nullptr, 0, "passed",
     "5 corrected ECC errors during the run (volatile count 0 → 5, no limit set)"},
    {"CorrectedEccOverItsLimit", "", "ecc_corrected=5", "--max-corrected-ecc", "4", 1, "ecc-corrected",
     "5 corrected ECC errors during the run"},
    {"SoftwarePowerCapReported", "", "reasons=sw_power_cap", nullptr, nullptr, 0, "passed",
     "software power cap seen during the run"},
    {"UnsupportedQueryIsMissing", "unsupported=remap", "unsupported=remap", nullptr, nullptr, 0, "passed",
     "NVML evidence missing (not supported or not answered), not checked: row_remap, retired_pages"},
    // --require-nvml fails a GPU NVML gives no evidence on; a query the GPU
    // does not support stays reported.
    {"UnsupportedQueryWithRequireNvml", "unsupported=remap", "unsupported=remap", "--require-nvml", nullptr, 0,
     "passed", "not checked: row_remap, retired_pages"},
};

// A failing row is named by its scenario, not by its bytes.
void PrintTo(const HealthScenario& scenario, std::ostream* out) { *out << scenario.name; }

class SoakHealth : public testing::TestWithParam<HealthScenario> {};

TEST_P(SoakHealth, EndsWithTheRightResultAndEvidenceOnTheRightGpu) {
  const HealthScenario& scenario = GetParam();
  const std::string control = temporaryPath("soak-nvml");
  const std::string json = temporaryPath("soak-nvml-record");
  const Captured run = runWithNvml(scenario, SIM_NVML_LIBRARY, control, json);
  EXPECT_EQ(run.status, scenario.status) << run.out << run.err;
  EXPECT_EQ(run.out.find("NVML: not available"), std::string::npos) << run.out;
  // The identity NVML gives is in the header.
  EXPECT_NE(run.out.find(label(FAULTY) + " Simulated H100"), std::string::npos) << run.out;
  EXPECT_NE(
      run.out.find(", GPU-5e1d0000-0000-4000-8000-000000000001, serial SN1, board part number 699-2G520-0200-000"),
      std::string::npos)
      << run.out;
  // The faulty GPU's final line, or the line after it, names the evidence.
  const std::vector<std::string> faultyLines = linesStartingWith(run.out, label(FAULTY));
  std::string evidenceLine;
  for (const std::string& line : faultyLines) {
    if (scenario.evidence[0] != '\0' && line.find(scenario.evidence) != std::string::npos) evidenceLine = line;
  }
  if (scenario.evidence[0] != '\0') {
    EXPECT_NE(evidenceLine, "") << run.out;
  }
  if (scenario.status == 1) {
    EXPECT_EQ(evidenceLine.rfind(label(FAULTY) + " FAILED: ", 0), 0u) << evidenceLine;
    EXPECT_NE(run.out.find("veldrun-soak FAILED: " + label(FAULTY) + "; seed 18"), std::string::npos) << run.out;
  } else {
    EXPECT_NE(run.out.find(label(FAULTY) + " passed: "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("veldrun-soak PASSED: 3 GPUs"), std::string::npos) << run.out;
  }
  for (int gpu = 0; gpu < GPUS; ++gpu) {
    if (gpu == FAULTY) continue;
    EXPECT_NE(run.out.find(label(gpu) + " passed: "), std::string::npos) << run.out;
    // A healthy GPU's evidence is complete and summarised.
    EXPECT_NE(run.out.find(label(gpu) + ": NVML: temperature max 60 C"), std::string::npos) << run.out;
    EXPECT_EQ(recordFacts(json, gpu), "passed|") << readFile(json);
  }
  const std::string facts = recordFacts(json, FAULTY);
  EXPECT_EQ(facts.substr(0, facts.find('|')), scenario.result) << readFile(json);
  const bool unsupported = std::string(scenario.before).find("unsupported=remap") != std::string::npos;
  EXPECT_EQ(facts.substr(facts.find('|') + 1), unsupported ? "row_remap,retired_pages" : "") << readFile(json);
  std::remove(control.c_str());
  std::remove(json.c_str());
}

INSTANTIATE_TEST_SUITE_P(Nvml, SoakHealth, testing::ValuesIn(SCENARIOS),
                         [](const testing::TestParamInfo<HealthScenario>& info) { return info.param.name; });

// Without NVML the soak still runs, says so at the start and on every GPU,
// and passes on the arithmetic alone; --require-nvml fails every GPU.
TEST(SoakHealthMissing, WithoutNvmlTheRunGoesOnAndSaysTheEvidenceIsMissing) {
  for (const bool require : {false, true}) {
    const HealthScenario scenario{"NoLibrary", "", "", require ? "--require-nvml" : nullptr, nullptr, 0, "", ""};
    const std::string control = temporaryPath("soak-nvml");
    const std::string json = temporaryPath("soak-nvml-record");
    const Captured run = runWithNvml(scenario, "/nonexistent/libnvidia-ml.so.1", control, json);
    EXPECT_EQ(run.status, require ? 1 : 0) << run.out << run.err;
    EXPECT_NE(run.out.find("\nNVML: not available (NVML could not be loaded: /nonexistent/libnvidia-ml.so.1: "),
              std::string::npos)
        << run.out;
    for (int gpu = 0; gpu < GPUS; ++gpu) {
      bool said = false;
      for (const std::string& line : linesStartingWith(run.out, label(gpu)))
        said = said || line.find("no NVML evidence (NVML could not be loaded") != std::string::npos;
      EXPECT_TRUE(said) << run.out;
      const std::string facts = recordFacts(json, gpu);
      EXPECT_EQ(facts.substr(0, facts.find('|')), require ? "nvml-missing" : "passed") << readFile(json);
    }
    std::remove(control.c_str());
    std::remove(json.c_str());
  }
}

}  // namespace
