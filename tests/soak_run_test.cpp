// Whole soak runs on simulated nodes: the lines, the statuses and the record
// for a healthy node, the choice of GPUs, nothing to test, a failed call, a
// stop by SIGTERM, a site that asks for FP64 emulation, and the comparison of
// full-entropy products where no majority, or no peer, can decide.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim_platform.h"
#include "soak/soak_main.h"
#include "soak_sim/soak_runs.h"

namespace {

constexpr uint64_t MIB = uint64_t{1} << 20;

SimNode nodeOf(int gpus, uint64_t freeMemory = SIM_NODE_FREE_MEMORY) {
  SimNode node;
  node.gpus = gpus;
  node.freeMemory = freeMemory;
  return node;
}

std::string readFile(const std::string& path) {
  std::ifstream file(path);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::string temporaryPath() {
  char path[] = "/tmp/soak-run-XXXXXX";
  const int fd = mkstemp(path);
  if (fd >= 0) close(fd);
  return path;
}

TEST(SoakRun, AHealthyNodePassesAfterTheMinimumWorkWithEverySlotVerified) {
  const Captured run = runSoakOn(nodeOf(3), {"--time", "0", "--seed", "11"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  // Progress lines come every 10 s, which a sanitized build on a loaded
  // machine can reach; they are left out here.
  std::vector<std::string> lines;
  for (const std::string& line : linesOf(run.out)) {
    if (line.find(") progress: ") == std::string::npos) lines.push_back(line);
  }
  // Each GPU's final line is followed by its NVML evidence: here that the
  // tests' stand-in NVML, told nothing, knows no GPU.
  ASSERT_EQ(lines.size(), 11u) << run.out;
  EXPECT_EQ(lines[0],
            "veldrun-soak 0.1.0: seed 11, 0s per GPU, filling 100 % of free memory less the runtime's, 50 % of DGEMMs "
            "on full-entropy operands, slow beyond 10 %");
  // In PCI bus order, which is the opposite of the CUDA ordinals here.
  EXPECT_EQ(lines[1],
            "GPU 0 (0000:10:00.0) Simulated H100, compute capability 9.0, 132 SMs: filling up to 3.9 MiB of 4.0 MiB "
            "free with slots of order 64");
  EXPECT_EQ(lines[3].rfind("GPU 2 (0000:20:00.0) Simulated H100", 0), 0u);
  // --time 0 still computes the minimum: 32 exact products (every kind),
  // every operand set twice, an exact product in every slot, and every one
  // of the slots (grown after the first products to all but the margin and
  // the GPU's own check's oracle) verified: 97.7 % of the free memory.
  for (int gpu = 0; gpu < 3; ++gpu) {
    const std::string& final = lines[4 + 2 * gpu];
    EXPECT_EQ(final.rfind("GPU " + std::to_string(gpu) + " (0000:", 0), 0u) << final;
    EXPECT_NE(final.find(") passed: 173 exact and 203 compared products, 3.9 MiB verified (97.7 % of free), "
                         "median 10.00 TFLOP/s (100.0 % of its kind's median)"),
              std::string::npos)
        << final;
    const std::string& evidence = lines[5 + 2 * gpu];
    EXPECT_EQ(evidence.rfind("GPU " + std::to_string(gpu) + " (0000:", 0), 0u) << evidence;
    EXPECT_NE(evidence.find("): no NVML evidence (NVML has no GPU at PCI bus id 0000:"), std::string::npos) << evidence;
  }
  // The seconds depend on how busy the machine is.
  EXPECT_EQ(lines[10].rfind("veldrun-soak PASSED: 3 GPUs, ", 0), 0u) << lines[10];
  EXPECT_EQ(lines[10].substr(lines[10].size() - 9), ", seed 11") << lines[10];
}

TEST(SoakRun, TestsOnlyTheGpusAskedForByPciOrderedIndex) {
  const Captured run = runSoakOn(nodeOf(3), {"--time", "0", "--gpus", "2", "--quiet"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // The header and final line, then the line saying that NVML (the tests'
  // stand-in, told nothing) has no evidence on it.
  EXPECT_EQ(linesStartingWith(run.out, "GPU ").size(), 3u) << run.out;
  EXPECT_EQ(linesStartingWith(run.out, "GPU 2 (0000:20:00.0) ").size(), 2u) << run.out;
  EXPECT_EQ(linesStartingWith(run.out, "GPU 2 (0000:20:00.0): no NVML evidence (").size(), 1u) << run.out;
  EXPECT_NE(run.out.find("veldrun-soak PASSED: 1 GPU, "), std::string::npos) << run.out;
}

TEST(SoakRun, AGpuThatIsNotThereIsBadUsage) {
  const Captured run = runSoakOn(nodeOf(3), {"--gpus", "1,5"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "veldrun-soak: --gpus: there is no GPU 5 to test (GPUs here: 0, 1, 2)\n"
            "Try 'veldrun-soak --help' for more information.\n");
}

TEST(SoakRun, NothingToTestEndsWithStatus3AndARecordThatSaysNotRun) {
  struct Case {
    SimNode node;
    std::string verdict;
    std::string gpuLine;
  };
  const Case cases[] = {
      {nodeOf(0), "veldrun-soak NOT RUN: no NVIDIA GPU found", ""},
      {nodeOf(1, 100000), "veldrun-soak NOT RUN: no GPU could be tested (the lines above say why)",
       "GPU 0 (0000:10:00.0) FAILED: not tested: 100 % of its 100000 free bytes hold fewer than 4 slots of order 64"},
  };
  for (const Case& c : cases) {
    const std::string record = temporaryPath();
    const Captured run = runSoakOn(c.node, {"--json", record});
    EXPECT_EQ(run.status, 3) << run.out << run.err;
    EXPECT_EQ(linesOf(run.out).back(), c.verdict) << run.out;
    if (!c.gpuLine.empty()) {
      EXPECT_EQ(linesStartingWith(run.out, "GPU ").at(0), c.gpuLine) << run.out;
    }
    const std::string json = readFile(record);
    unlink(record.c_str());
    EXPECT_NE(json.find("\"verdict\": \"NOT RUN\""), std::string::npos) << json;
  }
}

TEST(SoakRun, ARecordThatCannotBeWrittenIsRefusedBeforeTheRun) {
  const Captured run = runSoakOn(nodeOf(1), {"--json", "/nonexistent-folder/run.json"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "veldrun-soak: --json: cannot write the record in the folder '/nonexistent-folder'\n"
            "Try 'veldrun-soak --help' for more information.\n");
}

TEST(SoakRun, OnlyGpusOfTheSameKindAreComparedAndHeldToTheSameSpeed) {
  // GPU 1 has fewer SMs and half the rate: a kind of its own, so it is
  // neither slow against GPU 0 nor compared with its products.
  const SimNode node = nodeOf(2);
  const Captured run = runSoakOn(node, {"--time", "0", "--quiet"}, [&node]() {
    const int ordinal = simOrdinalOfIndex(node, 1);
    simSetDeviceIdentity(ordinal, 0, 0x18, 0, "GPU-5e1d0000-0000-4000-8000-000000000018", 114);
    simSetDgemmRate(ordinal, SIM_DEFAULT_DGEMM_RATE / 2);
  });
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("GPU 1 (0000:18:00.0) Simulated H100, compute capability 9.0, 114 SMs:"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("GPU 1 (0000:18:00.0) passed: 173 exact and 203 compared products, 3.9 MiB verified (97.7 % "
                         "of free), median 5.00 TFLOP/s (100.0 % of its kind's median)"),
            std::string::npos)
      << run.out;
}

TEST(SoakRun, AFailedCallFailsItsGpuAndNamesTheCall) {
  const SimNode node = nodeOf(2);
  const Captured run = runSoakOn(node, {"--time", "0", "--quiet"},
                                 [&node]() { simInjectFault(SimCall::MemcpyAsync, simOrdinalOfIndex(node, 1)); });
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  const std::vector<std::string> failed = linesStartingWith(run.out, "GPU 1 (0000:18:00.0) FAILED: ");
  ASSERT_EQ(failed.size(), 1u) << run.out;
  EXPECT_EQ(
      failed[0].rfind("GPU 1 (0000:18:00.0) FAILED: failed call: cudaMemcpyAsync of the oracle at product 0: ", 0), 0u)
      << failed[0];
  EXPECT_EQ(linesStartingWith(run.out, "GPU 0 (0000:10:00.0) passed: ").size(), 1u) << run.out;
  EXPECT_NE(run.out.find("veldrun-soak FAILED: GPU 1 (0000:18:00.0); seed "), std::string::npos) << run.out;
}

TEST(SoakRun, SigtermStopsEveryGpuAndTheRecordIsStillWritten) {
  const std::string record = temporaryPath();
  const Captured run = runSoakOn(nodeOf(2), {"--time", "10m", "--json", record, "--quiet"}, []() {
    std::thread([]() {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      kill(getpid(), SIGTERM);
    }).detach();
  });
  EXPECT_EQ(run.status, 143) << run.out << run.err;
  EXPECT_NE(run.out.find("veldrun-soak INTERRUPTED by SIGTERM after "), std::string::npos) << run.out;
  // What was tested is told, but a GPU stopped early is never called passed.
  EXPECT_EQ(linesStartingWith(run.out, "GPU 0 (0000:10:00.0) stopped: ").size(), 1u) << run.out;
  EXPECT_EQ(run.out.find(" passed: "), std::string::npos) << run.out;
  const std::string json = readFile(record);
  unlink(record.c_str());
  EXPECT_NE(json.find("\"verdict\": \"INTERRUPTED\""), std::string::npos) << json;
}

TEST(SoakRun, EveryDgemmRunsOnTheFp64UnitsWhenTheSiteAsksForEmulation) {
  constexpr int EMULATED = 99;
  const Captured run = runInChild([]() {
    simReset();
    SimNode node = nodeOf(2);
    setUpSimNode(node);
    setenv("CUBLAS_EMULATE_DOUBLE_PRECISION", "1", 1);  // NOLINT(concurrency-mt-unsafe): no thread yet
    std::string program = "veldrun-soak";
    std::string time = "--time";
    std::string zero = "0";
    char* argv[] = {program.data(), time.data(), zero.data(), nullptr};
    const int status = soakMain(3, argv);
    for (int device = 0; device < node.gpus; ++device) {
      const SimDeviceCounts counts = simCounts(device);
      if (counts.emulationAllowed.empty()) return EMULATED + 1;
      for (const bool allowed : counts.emulationAllowed) {
        if (allowed) return EMULATED;
      }
    }
    return status;
  });
  EXPECT_EQ(run.status, 0) << run.out << run.err;
}

// The node of the issue that made the kind include the order: a leftover
// process holds most of one GPU's memory. It is busy, never "disagrees";
// with the busy rule off, all three run at the order the smallest holds.
TEST(SoakRun, AHealthyNodeWithUnevenFreeMemoryNeverDisagrees) {
  SimNode node = nodeOf(3, 16 * MIB);
  node.freeMemoryByGpu = {16 * MIB, 16 * MIB, 4 * MIB};
  const Captured busy = runSoakOn(node, {"--time", "0", "--quiet", "--seed", "2"});
  EXPECT_EQ(busy.status, 1) << busy.out;
  EXPECT_EQ(linesStartingWith(busy.out, "GPU 2 (0000:20:00.0) FAILED: "),
            std::vector<std::string>{"GPU 2 (0000:20:00.0) FAILED: busy: 4.0 MiB free of 4.0 MiB, below 90 % of the "
                                     "16.0 MiB free on GPU 0 (0000:10:00.0) of the same model (--min-free); not "
                                     "tested"})
      << busy.out;
  EXPECT_EQ(linesStartingWith(busy.out, "GPU 0 (0000:10:00.0) passed: ").size(), 1u) << busy.out;
  EXPECT_EQ(linesStartingWith(busy.out, "GPU 1 (0000:18:00.0) passed: ").size(), 1u) << busy.out;
  EXPECT_EQ(busy.out.find("disagrees"), std::string::npos) << busy.out;
  EXPECT_NE(busy.out.find("filling up to 15.8 MiB of 16.0 MiB free with slots of order 128"), std::string::npos)
      << busy.out;

  const Captured together = runSoakOn(node, {"--time", "0", "--quiet", "--seed", "2", "--min-free", "0"});
  EXPECT_EQ(together.status, 0) << together.out;
  EXPECT_EQ(linesStartingWith(together.out,
                              "GPU 0 (0000:10:00.0) Simulated H100, compute capability 9.0, 132 SMs: "
                              "filling up to 15.8 MiB of 16.0 MiB free with slots of order 64"),
            std::vector<std::string>{"GPU 0 (0000:10:00.0) Simulated H100, compute capability 9.0, 132 SMs: filling "
                                     "up to 15.8 MiB of 16.0 MiB free with slots of order 64"})
      << together.out;
  EXPECT_EQ(linesStartingWith(together.out, "GPU 2 (0000:20:00.0) passed: ").size(), 1u) << together.out;
}

// A GPU whose DGEMM never returns: the others finish, the record is written
// and the program ends without waiting for it.
TEST(SoakRun, AHungGpuFailsAndTheRunEndsWithoutIt) {
  const std::string record = temporaryPath();
  const SimNode node = nodeOf(2);
  const auto started = std::chrono::steady_clock::now();
  const Captured run = runSoakOn(node, {"--time", "1s", "--quiet", "--seed", "9", "--json", record}, [&node]() {
    soakHangFloorMs = 3000;
    simHangDgemm(simOrdinalOfIndex(node, 1));
  });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_LT(seconds, 30.0);
  const std::vector<std::string> failed = linesStartingWith(run.out, "GPU 1 (0000:18:00.0) FAILED: ");
  ASSERT_EQ(failed.size(), 1u) << run.out;
  EXPECT_EQ(failed[0].rfind("GPU 1 (0000:18:00.0) FAILED: hung: product 0 not finished after ", 0), 0u) << failed[0];
  EXPECT_NE(failed[0].find(" s (limit 3.0 s), after 0 products with 0 errors; its thread was left running"),
            std::string::npos)
      << failed[0];
  EXPECT_EQ(linesStartingWith(run.out, "GPU 0 (0000:10:00.0) passed: ").size(), 1u) << run.out;
  EXPECT_EQ(linesOf(run.out).back(), "veldrun-soak FAILED: GPU 1 (0000:18:00.0); seed 9") << run.out;
  const std::string json = readFile(record);
  unlink(record.c_str());
  EXPECT_NE(json.find("\"result\": \"hung\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"verdict\": \"FAILED\""), std::string::npos) << json;
}

// A lone GPU whose rounded sums depend on the schedule: its own repeats
// differ, and it fails with the element.
TEST(SoakRun, ALoneGpuWhoseRepeatsDifferFailsAsIrreproducible) {
  SimNode node = nodeOf(1);
  node.faults.push_back({0, SimFaultModel::ScheduleDependentSums});
  const std::string record = temporaryPath();
  const Captured run = runSoakOn(node, {"--time", "0", "--quiet", "--seed", "4", "--json", record});
  EXPECT_EQ(run.status, 1) << run.out;
  const std::vector<std::string> failed = linesStartingWith(run.out, "GPU 0 (0000:10:00.0) FAILED: ");
  ASSERT_EQ(failed.size(), 1u) << run.out;
  EXPECT_EQ(failed[0].rfind("GPU 0 (0000:10:00.0) FAILED: irreproducible: compared product 9, slot 9, differs from "
                            "its own product 1 (slot 1) of the same operands, first at element (",
                            0),
            0u)
      << failed[0];
  EXPECT_EQ(failed[0].substr(failed[0].size() - 8), ", seed 4") << failed[0];
  const std::string json = readFile(record);
  unlink(record.c_str());
  EXPECT_NE(json.find("\"reproducible\": false"), std::string::npos) << json;
  EXPECT_NE(json.find("\"kind\": \"irreproducible\""), std::string::npos) << json;
}

// Without a majority the exact products decide: the GPU with a multiplier
// fault in its low bits fails its rounded exact products, and its
// disagreement blames no one else.
TEST(SoakRun, TwoGpusThatDisagreeWithoutAMajorityTheExactProductsDecide) {
  SimNode node = nodeOf(2);
  node.faults.push_back({1, SimFaultModel::WideOperandsMultiplier});
  const Captured run = runSoakOn(node, {"--time", "0", "--quiet", "--seed", "3"});
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_EQ(linesStartingWith(run.out, "GPU 0 (0000:10:00.0) passed: ").size(), 1u) << run.out;
  EXPECT_EQ(linesStartingWith(run.out, "GPU 1 (0000:18:00.0) FAILED: wrong product: product ").size(), 1u) << run.out;
}

// A fault in the multiplier's low bits, deterministic, on a GPU alone of its
// kind: no other GPU to compare with and its own repeats agree, but the
// rounded exact products (full significands in both operands) catch it.
TEST(SoakRun, ALoneGpuWithAFaultInTheMultipliersLowBitsFailsAsAWrongProduct) {
  SimNode node = nodeOf(1);
  node.faults.push_back({0, SimFaultModel::WideOperandsMultiplier});
  const Captured run = runSoakOn(node, {"--time", "0", "--quiet", "--seed", "11"});
  EXPECT_EQ(run.status, 1) << run.out;
  const std::vector<std::string> failed = linesStartingWith(run.out, "GPU 0 (0000:10:00.0) FAILED: ");
  ASSERT_EQ(failed.size(), 1u) << run.out;
  // Product 5 is the first rounded product, exact plan 2 (products 0 and 3
  // are plans 0 and 1, the others full-entropy).
  EXPECT_EQ(failed[0].rfind("GPU 0 (0000:10:00.0) FAILED: wrong product: product 5, slot 5, element (", 0), 0u)
      << failed[0];
  EXPECT_NE(run.out.find("veldrun-soak FAILED: GPU 0 (0000:10:00.0); seed 11\n"), std::string::npos) << run.out;
}

TEST(SoakRun, ALoneGpuWhoseRepeatDiffersOnceIsIrreproducibleAndSaysItDidNotRecur) {
  SimNode node = nodeOf(1);
  node.faults.push_back({0, SimFaultModel::TransientElement});
  // DGEMMs 1-4 are product 0 (exact, r = 4), then products 1 and 2 are
  // full-entropy ones (two DGEMMs each) until they have as many DGEMMs: the
  // 5th DGEMM is product 1's first, of operand set 0, which comes again in
  // product 9.
  const Captured run =
      runSoakOn(node, {"--time", "0", "--quiet", "--seed", "5"}, []() { simSetTransient(0, 5, UINT64_MAX); });
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_EQ(linesStartingWith(run.out, "GPU 0 (0000:10:00.0) FAILED: "),
            std::vector<std::string>{"GPU 0 (0000:10:00.0) FAILED: irreproducible: compared product 9, slot 9, "
                                     "differs from its own product 1 (slot 1) of the same operands; recomputed, the "
                                     "two products agree (a transient fault), seed 5"})
      << run.out;
}

}  // namespace
