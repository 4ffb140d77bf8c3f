// The health evidence against the stand-in NVML (tests/sim_nvml): four
// simulated GPUs, one of them told to report a fault before, during or after
// the run; each scenario must end with the right result and evidence on that
// GPU and leave the others passed. Missing NVML, a GPU NVML does not know and
// unsupported queries must come out as missing evidence, never as healthy.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "soak/health/health.h"

namespace {

// Runs command through the shell; its output's lines, without their ends,
// and in *status what pclose gave (-1 when it could not be started).
std::vector<std::string> commandLines(const std::string& command, int* status) {
  std::vector<std::string> lines;
  FILE* pipe = popen(command.c_str(), "r");  // NOLINT(cert-env33-c)
  if (pipe == nullptr) {
    ADD_FAILURE() << "could not run " << command;
    *status = -1;
    return lines;
  }
  char buffer[8192];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    std::string line = buffer;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(line);
  }
  *status = pclose(pipe);
  return lines;
}

const int GPUS = 4;
const char* const CUDA_BUS_IDS[GPUS] = {"0000:10:00.0", "0000:18:00.0", "0000:5d:00.0", "0000:9A:00.0"};
const char* const NVML_BUS_IDS[GPUS] = {"00000000:10:00.0", "00000000:18:00.0", "00000000:5D:00.0", "00000000:9A:00.0"};
const int FAULTY = 2;  // the GPU the scenarios change

std::string controlPath() { return testing::TempDir() + "veldrun_sim_nvml_" + std::to_string(getpid()); }

// Replaces the control file whole, so that the sampler never reads half of it.
void writeControl(const std::string& global, const std::string& faulty, const std::vector<int>& absent = {}) {
  std::string path = controlPath();
  std::string staging = path + ".new";
  {
    std::ofstream file(staging);
    if (!global.empty()) {
      file << global << "\n";
    }
    for (int gpu = 0; gpu < GPUS; ++gpu) {
      bool skip = false;
      for (int a : absent) {
        skip = skip || a == gpu;
      }
      if (skip) {
        continue;
      }
      file << NVML_BUS_IDS[gpu] << " uuid=GPU-sim-" << gpu << " serial=13200000000" << gpu << " part=699-2G530-0200-00"
           << gpu << " nvlinks=4 " << (gpu == FAULTY ? faulty : "") << "\n";
    }
  }
  ASSERT_EQ(std::rename(staging.c_str(), path.c_str()), 0);
}

// Waits until the sampler has taken `more` further rounds, so that at least
// one whole round read the current control file.
void waitForSamples(uint64_t more) {
  uint64_t target = healthSamplesTaken() + more;
  for (int i = 0; i < 5000 && healthSamplesTaken() < target; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(healthSamplesTaken(), target) << "the sampler took no samples";
}

class HealthSim : public testing::Test {
 protected:
  // Set before NVML is opened, while no other thread runs.
  void SetUp() override { setenv("VELDRUN_SIM_NVML", controlPath().c_str(), 1); }  // NOLINT(concurrency-mt-unsafe)
  void TearDown() override {
    healthClose();
    std::remove(controlPath().c_str());
  }

  // A whole run: the faulty GPU's settings before, during and after.
  static void run(const std::string& before, const std::string& during, const std::string& after) {
    writeControl("", before);
    std::string why;
    ASSERT_TRUE(healthOpenLibrary(SIM_NVML_LIBRARY, &why)) << why;
    for (int gpu = 0; gpu < GPUS; ++gpu) {
      healthAttach(gpu, CUDA_BUS_IDS[gpu]);
    }
    healthSetSamplePeriod(2);
    healthStart();
    writeControl("", during);
    waitForSamples(3);
    writeControl("", after);
    healthStop();
  }
};

std::vector<std::string> failingResults(int gpu) {
  std::vector<std::string> results;
  for (const HealthFinding& finding : healthFindings(gpu, HealthRules{})) {
    if (finding.fails) {
      results.push_back(finding.result);
    }
  }
  return results;
}

void expectOthersPassed() {
  for (int gpu = 0; gpu < GPUS; ++gpu) {
    if (gpu == FAULTY) {
      continue;
    }
    EXPECT_TRUE(failingResults(gpu).empty()) << "GPU " << gpu;
    HealthGpuEvidence evidence = healthEvidence(gpu);
    EXPECT_TRUE(evidence.nvmlAvailable) << "GPU " << gpu;
    EXPECT_TRUE(healthMissingEvidence(evidence).empty()) << "GPU " << gpu;
    EXPECT_EQ(healthUuid(gpu), "GPU-sim-" + std::to_string(gpu));
  }
}

struct Scenario {
  // cppcheck-suppress unusedStructMember
  const char* name;
  const char* before;
  const char* during;
  const char* after;
  const char* result;          // the faulty GPU's failing result, or empty for none
  const char* line;            // the finding's line (failing, or the reported one)
  const char* reportedResult;  // with no failing result: the result reported
};

const Scenario SCENARIOS[] = {
    {"uncorrectable ECC errors rise", "ecc_uncorrected=0", "ecc_uncorrected=1", "ecc_uncorrected=2",
     "ecc-uncorrectable", "GPU 2 (0000:5d:00.0): 2 uncorrectable ECC errors during the run (volatile count 0 → 2)", ""},
    {"corrected ECC errors rise", "ecc_corrected=3", "ecc_corrected=9", "ecc_corrected=40", "",
     "GPU 2 (0000:5d:00.0): 37 corrected ECC errors during the run (volatile count 3 → 40, no limit set)",
     "ecc-corrected"},
    {"a row remap becomes pending", "", "remap_uncorrected=1 remap_pending=1", "remap_uncorrected=1 remap_pending=1",
     "row-remap-pending",
     "GPU 2 (0000:5d:00.0): a row remap is pending until the GPU is reset (1 rows remapped for uncorrectable and 0 for "
     "correctable errors)",
     ""},
    {"a row remap failed", "remap_failure=1", "remap_failure=1", "remap_failure=1", "row-remap-failure",
     "GPU 2 (0000:5d:00.0): row remapping has failed (0 rows remapped for uncorrectable and 0 for correctable errors)",
     ""},
    {"a page pending retirement", "repair=pages retired_sbe=2", "repair=pages retired_sbe=2",
     "repair=pages retired_sbe=2 retired_dbe=1 retired_pending=1", "page-retirement-pending",
     "GPU 2 (0000:5d:00.0): a page is pending retirement until the driver reloads (1 pages retired for double-bit and "
     "2 for single-bit errors)",
     ""},
    {"hardware slowdown", "", "reasons=hw_slowdown", "", "clock-slowdown",
     "GPU 2 (0000:5d:00.0): hardware slowdown seen during the run (clock event reasons)", ""},
    {"hardware thermal slowdown", "", "reasons=hw_thermal_slowdown", "", "clock-slowdown",
     "GPU 2 (0000:5d:00.0): hardware thermal slowdown seen during the run (clock event reasons)", ""},
    {"hardware power brake", "", "reasons=hw_power_brake,sw_power_cap", "", "clock-slowdown",
     "GPU 2 (0000:5d:00.0): hardware power brake seen during the run (clock event reasons)", ""},
    {"software power cap", "", "reasons=sw_power_cap", "", "",
     "GPU 2 (0000:5d:00.0): software power cap seen during the run (reported only)", "clock-events"},
    {"software thermal slowdown", "", "reasons=sw_thermal_slowdown", "", "",
     "GPU 2 (0000:5d:00.0): software thermal slowdown seen during the run (reported only)", "clock-events"},
    {"a link trained at x8", "pcie_width=8", "pcie_width=8", "pcie_width=8", "pcie-degraded",
     "GPU 2 (0000:5d:00.0): PCIe link at Gen5 x8 under load, below the Gen5 x16 the GPU and its slot allow", ""},
    {"a link trained at Gen3", "pcie_gen=1", "pcie_gen=3", "pcie_gen=1", "pcie-degraded",
     "GPU 2 (0000:5d:00.0): PCIe link at Gen3 x16 under load, below the Gen5 x16 the GPU and its slot allow", ""},
    {"a link loses lanes during the run", "", "pcie_width=4", "", "pcie-degraded",
     "GPU 2 (0000:5d:00.0): PCIe link at Gen5 x4 under load, below the Gen5 x16 the GPU and its slot allow", ""},
    {"a link idle at Gen1 but at Gen5 under load", "pcie_gen=1", "pcie_gen=5", "pcie_gen=1", "", "", ""},
    {"an NVLink link goes down", "", "nvlink_down=2", "nvlink_down=2", "nvlink-down",
     "GPU 2 (0000:5d:00.0): 1 of 4 NVLink links inactive (links 2; allowed 0)", ""},
    {"a critical Xid", "", "xid=79", "xid=79", "xid", "GPU 2 (0000:5d:00.0): critical Xid 79 during the run", ""},
    {"the GPU falls off the bus", "", "lost=1", "lost=1", "gpu-lost",
     "GPU 2 (0000:5d:00.0): NVML reports the GPU lost (fallen off the bus) during the run", ""},
    {"unsupported memory repair and ECC", "unsupported=remap,retired,ecc", "unsupported=remap,retired,ecc",
     "unsupported=remap,retired,ecc ecc_uncorrected=5", "",
     "GPU 2 (0000:5d:00.0): NVML evidence missing (not supported or not answered), not checked: ecc_corrected, "
     "ecc_uncorrected, row_remap, retired_pages",
     "nvml-missing"},
    {"unsupported clocks, temperature, power, PCIe and events", "unsupported=reasons,temperature,power,clock,pcie,xid",
     "unsupported=reasons,temperature,power,clock,pcie,xid "
     "reasons=hw_slowdown pcie_width=1 xid=79",
     "unsupported=reasons,temperature,power,clock,pcie,xid", "",
     "GPU 2 (0000:5d:00.0): NVML evidence missing (not supported or not answered), not checked: clock_event_reasons, "
     "temperature_c, power_w, sm_clock_mhz, pcie, xid",
     "nvml-missing"},
};

class ScenarioTable : public HealthSim, public testing::WithParamInterface<Scenario> {};

TEST_P(ScenarioTable, EndsWithTheRightResultOnTheRightGpu) {
  const Scenario& s = GetParam();
  run(s.before, s.during, s.after);
  std::vector<std::string> expected;
  if (*s.result != '\0') {
    expected.push_back(s.result);
  }
  EXPECT_EQ(failingResults(FAULTY), expected);
  if (*s.line != '\0') {
    std::string wanted = *s.result != '\0' ? s.result : s.reportedResult;
    bool found = false;
    for (const HealthFinding& finding : healthFindings(FAULTY, HealthRules{})) {
      if (finding.result == wanted) {
        EXPECT_EQ(finding.line, s.line);
        found = true;
      }
    }
    EXPECT_TRUE(found) << "no finding " << wanted;
  }
  expectOthersPassed();
}

INSTANTIATE_TEST_SUITE_P(Health, ScenarioTable, testing::ValuesIn(SCENARIOS),
                         [](const testing::TestParamInfo<Scenario>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c != '\0'; ++c) {
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           }
                           return name;
                         });

// Reads the record's object with Python's JSON parser: path=value lines.
std::vector<std::string> readJson(const std::string& json, const std::vector<std::string>& paths) {
  std::string file = controlPath() + ".json";
  {
    std::ofstream out(file);
    out << json;
  }
  std::string command = std::string("python3 ") + NVML_JSON_READER + " " + file;
  for (const std::string& path : paths) {
    command += " " + path;
  }
  int status = 0;
  // The shell runs python3 on a path and names this test chose.
  std::vector<std::string> lines = commandLines(command, &status);
  EXPECT_EQ(status, 0) << "the record does not parse: " << json;
  std::remove(file.c_str());
  return lines;
}

TEST_F(HealthSim, RecordHoldsTheCountsReasonsAndLinks) {
  run("ecc_uncorrected=0 ecc_corrected=1 temp=50",
      "ecc_uncorrected=1 temp=83 power=650000 reasons=sw_power_cap "
      "pcie_width=8 nvlink_down=1 xid=48,79",
      "ecc_uncorrected=2 ecc_corrected=4 temp=45");
  EXPECT_EQ(readJson(healthJson(FAULTY), {"available",
                                          "why_missing",
                                          "uuid",
                                          "serial",
                                          "board_part_number",
                                          "ecc_mode",
                                          "ecc_uncorrected.before",
                                          "ecc_uncorrected.after",
                                          "ecc_corrected.after",
                                          "row_remap.after.pending",
                                          "retired_pages.after",
                                          "clock_event_reasons",
                                          "temperature_c.max",
                                          "temperature_c.slowdown",
                                          "power_w.max",
                                          "power_w.limit",
                                          "sm_clock_mhz.median",
                                          "pcie.width",
                                          "pcie.max_width",
                                          "nvlink.links",
                                          "nvlink.inactive",
                                          "xid",
                                          "gpu_lost",
                                          "missing"}),
            (std::vector<std::string>{"available=true",
                                      "why_missing=null",
                                      "uuid=\"GPU-sim-2\"",
                                      "serial=\"132000000002\"",
                                      "board_part_number=\"699-2G530-0200-002\"",
                                      "ecc_mode=\"enabled\"",
                                      "ecc_uncorrected.before=0",
                                      "ecc_uncorrected.after=2",
                                      "ecc_corrected.after=4",
                                      "row_remap.after.pending=false",
                                      "retired_pages.after=null",
                                      "clock_event_reasons=[\"sw_power_cap\"]",
                                      "temperature_c.max=83",
                                      "temperature_c.slowdown=87",
                                      "power_w.max=650.0",
                                      "power_w.limit=700.0",
                                      "sm_clock_mhz.median=1980",
                                      "pcie.width=8",
                                      "pcie.max_width=16",
                                      "nvlink.links=4",
                                      "nvlink.inactive=[1]",
                                      "xid=[48, 79]",
                                      "gpu_lost=false",
                                      "missing=[]"}));
  EXPECT_GE(healthEvidence(FAULTY).run.samples, 3U);
  EXPECT_EQ(healthSerial(FAULTY), "132000000002");
  EXPECT_EQ(healthBoardPartNumber(FAULTY), "699-2G530-0200-002");
}

TEST_F(HealthSim, UnsupportedEvidenceIsNullAndNamedMissing) {
  run("unsupported=remap,retired,pcie", "unsupported=remap,retired,pcie", "unsupported=remap,retired,pcie");
  EXPECT_EQ(readJson(healthJson(FAULTY), {"available", "row_remap.after", "pcie.gen", "pcie.max_gen", "missing"}),
            (std::vector<std::string>{"available=true", "row_remap.after=null", "pcie.gen=null", "pcie.max_gen=null",
                                      "missing=[\"row_remap\", \"retired_pages\", \"pcie\"]"}));
}

// Every GPU gets the same missing finding, never a pass on evidence.
void expectAllMissing(const std::string& why) {
  for (int gpu = 0; gpu < GPUS; ++gpu) {
    std::vector<HealthFinding> findings = healthFindings(gpu, HealthRules{});
    ASSERT_EQ(findings.size(), 1U) << "GPU " << gpu;
    EXPECT_FALSE(findings[0].fails);
    EXPECT_EQ(findings[0].result, "nvml-missing");
    EXPECT_EQ(findings[0].line, "GPU " + std::to_string(gpu) + " (" + CUDA_BUS_IDS[gpu] + "): no NVML evidence (" +
                                    why +
                                    "): ECC, memory repair, clocks, temperature, power and links were not checked");
    HealthRules required;
    required.requireNvml = true;
    EXPECT_TRUE(healthFindings(gpu, required).at(0).fails);
    std::vector<std::string> json = readJson(healthJson(gpu), {"available", "why_missing", "samples", "missing.11"});
    EXPECT_EQ(json, (std::vector<std::string>{"available=false", "why_missing=\"" + why + "\"", "samples=0",
                                              "missing.11=\"xid\""}));
  }
}

TEST_F(HealthSim, NoLibraryIsMissingEvidenceOnEveryGpu) {
  std::string why;
  EXPECT_FALSE(healthOpenLibrary("/nonexistent/libnvidia-ml.so.1", &why));
  EXPECT_NE(why.find("NVML could not be loaded: /nonexistent/libnvidia-ml.so.1"), std::string::npos) << why;
  for (int gpu = 0; gpu < GPUS; ++gpu) {
    healthAttach(gpu, CUDA_BUS_IDS[gpu]);
  }
  healthStart();
  healthStop();
  expectAllMissing(why);
}

TEST_F(HealthSim, NoDriverIsMissingEvidenceOnEveryGpu) {
  writeControl("init=driver-not-loaded", "");
  std::string why;
  EXPECT_FALSE(healthOpenLibrary(SIM_NVML_LIBRARY, &why));
  EXPECT_EQ(why, "NVML did not start: nvmlInit_v2 returned Driver Not Loaded (9)");
  for (int gpu = 0; gpu < GPUS; ++gpu) {
    healthAttach(gpu, CUDA_BUS_IDS[gpu]);
  }
  healthStart();
  healthStop();
  expectAllMissing(why);
}

TEST_F(HealthSim, GpuUnknownToNvmlIsMissingAndTheOthersPass) {
  writeControl("", "", {FAULTY});
  std::string why;
  ASSERT_TRUE(healthOpenLibrary(SIM_NVML_LIBRARY, &why)) << why;
  for (int gpu = 0; gpu < GPUS; ++gpu) {
    healthAttach(gpu, CUDA_BUS_IDS[gpu]);
  }
  healthSetSamplePeriod(2);
  healthStart();
  waitForSamples(2);
  healthStop();
  std::vector<HealthFinding> findings = healthFindings(FAULTY, HealthRules{});
  ASSERT_EQ(findings.size(), 1U);
  EXPECT_FALSE(findings[0].fails);
  EXPECT_EQ(findings[0].result, "nvml-missing");
  EXPECT_EQ(findings[0].line,
            "GPU 2 (0000:5d:00.0): no NVML evidence (NVML has no GPU at PCI bus id 0000:5d:00.0: Not Found (6)): ECC, "
            "memory repair, clocks, temperature, power and links were not checked");
  EXPECT_EQ(healthUuid(FAULTY), "");
  expectOthersPassed();
}

// The sampler must stop at once, not at the end of its period: with a period
// of ten minutes a sampler that waits would hold this test until ctest's
// timeout.
TEST_F(HealthSim, StopDoesNotWaitForTheNextSample) {
  writeControl("", "");
  std::string why;
  ASSERT_TRUE(healthOpenLibrary(SIM_NVML_LIBRARY, &why)) << why;
  healthAttach(0, CUDA_BUS_IDS[0]);
  healthSetSamplePeriod(600000);
  healthStart();
  healthStop();
  EXPECT_EQ(healthSamplesTaken(), 0U);
  // Nothing was read under load: clock events, power, clocks and PCIe are
  // missing, not fine.
  std::vector<std::string> missing = healthMissingEvidence(healthEvidence(0));
  EXPECT_EQ(missing, (std::vector<std::string>{"clock_event_reasons", "power_w", "sm_clock_mhz", "pcie"}));
}

}  // namespace

namespace {

// Runs the probe program with the environment given before it; its lines.
std::vector<std::string> runProbe(const std::string& environment, const std::string& arguments) {
  std::string command = environment + " " + HEALTH_PROBE + " " + arguments;
  int status = 0;
  // The shell runs the probe this test built, on bus ids it chose.
  std::vector<std::string> lines = commandLines(command, &status);
  EXPECT_EQ(status, 0) << command;
  return lines;
}

std::string simFolder() {
  std::string library = SIM_NVML_LIBRARY;
  return library.substr(0, library.rfind('/'));
}

TEST_F(HealthSim, ProgramFindsTheLibraryOnTheLoaderPath) {
  writeControl("", "reasons=hw_thermal_slowdown");
  std::vector<std::string> lines =
      runProbe("LD_LIBRARY_PATH=" + simFolder() + " VELDRUN_SIM_NVML=" + controlPath(), "0000:5d:00.0 0000:9A:00.0");
  std::vector<std::string> failing;
  std::string json;
  for (const std::string& line : lines) {
    if (line.rfind("FAIL ", 0) == 0) {
      failing.push_back(line);
    }
    if (line.rfind("JSON 0 ", 0) == 0) {
      json = line.substr(7);
    }
  }
  EXPECT_EQ(failing, (std::vector<std::string>{"FAIL clock-slowdown GPU 0 (0000:5d:00.0): hardware thermal slowdown "
                                               "seen during the run (clock event reasons)"}));
  EXPECT_EQ(readJson(json, {"available", "uuid", "clock_event_reasons", "missing"}),
            (std::vector<std::string>{"available=true", "uuid=\"GPU-sim-2\"",
                                      "clock_event_reasons=[\"hw_thermal_slowdown\"]", "missing=[]"}));
}

TEST_F(HealthSim, ProgramWithoutTheLibraryReportsItMissing) {
  // An empty search path: the machine running the tests has no driver, and a
  // folder without the library stands for it where one has.
  std::vector<std::string> lines =
      runProbe("LD_LIBRARY_PATH=" + testing::TempDir() + " VELDRUN_SIM_NVML=" + controlPath(), "0000:5d:00.0");
  ASSERT_FALSE(lines.empty());
  if (lines[0].find("NVML missing") == std::string::npos) {
    GTEST_SKIP() << "this machine has its own libnvidia-ml.so.1: " << lines[0];
  }
  EXPECT_EQ(lines[0].rfind("NVML missing: NVML could not be loaded: libnvidia-ml.so.1: ", 0), 0U) << lines[0];
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_EQ(lines[1].rfind("NOTE nvml-missing GPU 0 (0000:5d:00.0): no NVML evidence (NVML could not be loaded: ", 0),
            0U)
      << lines[1];
}

}  // namespace

// The thread creation of the sampler, refused once when a test arms it (the
// test program links with --wrap=pthread_create).
std::atomic<bool> refuseNextThread{false};

// The linker's --wrap fixes the names __wrap_NAME and __real_NAME, reserved
// as they are.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" int __real_pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                                     void* argument);

extern "C" int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                                     void* argument) {
  if (refuseNextThread.exchange(false)) {
    return EAGAIN;
  }
  return __real_pthread_create(thread, attributes, start, argument);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace {

TEST_F(HealthSim, SamplerThatCannotStartLeavesTheSampledEvidenceMissing) {
  writeControl("", "reasons=hw_slowdown pcie_width=8 ecc_uncorrected=1");
  std::string why;
  ASSERT_TRUE(healthOpenLibrary(SIM_NVML_LIBRARY, &why)) << why;
  for (int gpu = 0; gpu < GPUS; ++gpu) {
    healthAttach(gpu, CUDA_BUS_IDS[gpu]);
  }
  refuseNextThread = true;
  healthStart();
  EXPECT_FALSE(refuseNextThread);
  writeControl("", "reasons=hw_slowdown pcie_width=8 ecc_uncorrected=3 xid=79");
  healthStop();
  // The readings before and after the run still count; what only the samples
  // show is missing, not healthy.
  EXPECT_EQ(failingResults(FAULTY), (std::vector<std::string>{"ecc-uncorrectable", "xid"}));
  EXPECT_EQ(healthMissingEvidence(healthEvidence(FAULTY)),
            (std::vector<std::string>{"clock_event_reasons", "power_w", "sm_clock_mhz", "pcie"}));
}

}  // namespace
