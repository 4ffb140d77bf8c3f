// The soak's decisions as pure functions: sizing the slots from free memory
// (one order per model, the busy rule), the rates, a GPU's own repeats, and
// the pieces of the lines and the record. The rules across GPUs have their
// own test (judgement_test.cpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "soak/digest_vote.h"
#include "soak/gpu_record.h"
#include "soak/rate_summary.h"
#include "soak/run_judgement.h"
#include "soak/run_record.h"
#include "soak/run_report.h"
#include "soak/slot_plan.h"
#include "soak/soak_worker.h"

namespace {

constexpr uint64_t MIB = uint64_t{1} << 20;
constexpr uint64_t GIB = uint64_t{1} << 30;

TEST(SlotPlan, FillsNearlyAllFreeMemoryWithTheLargestOrderThatLeavesLittleUnused) {
  struct Row {
    uint64_t freeBytes;
    uint32_t percent;
    uint32_t order;
  };
  const Row rows[] = {
      {79 * GIB, 90, 8192}, {39 * GIB, 90, 8192},
      {23 * GIB, 90, 8192}, {18 * GIB, 90, 8192},
      {15 * GIB, 90, 4096}, {5 * GIB, 90, 4096},
      {4 * GIB, 90, 2048},  {1 * GIB, 90, 1024},
      {79 * GIB, 10, 4096}, {79 * GIB, 100, 8192},
      {4 * MIB, 90, 64},    {32 * MIB, 12, 64},
      {40 * MIB, 90, 256},  {uint64_t{200} * 1024, 90, 64},
  };
  for (const Row& row : rows) {
    const SlotPlan plan = planSlots(row.freeBytes, row.percent);
    EXPECT_EQ(plan.order, row.order) << row.freeBytes << " at " << row.percent << " %";
    const uint64_t filled = uint64_t{plan.slots} * plan.slotBytes;
    EXPECT_EQ(plan.slotBytes, uint64_t{plan.order} * plan.order * 8);
    EXPECT_GE(plan.slots, MIN_SLOTS);
    // Everything fits in the asked share, with the workspace, and leaves
    // the reserve free.
    const auto share = static_cast<uint64_t>(static_cast<unsigned __int128>(row.freeBytes) * row.percent / 100);
    EXPECT_LE(filled + plan.workspaceBytes, share) << row.freeBytes;
    EXPECT_LE(filled + plan.workspaceBytes + std::min(RUNTIME_RESERVE, row.freeBytes / 16), row.freeBytes);
    // With the default share a GPU of any size gets at least 85 % of its
    // free memory filled, every slot of which the run verifies.
    if (row.percent == 90 && row.freeBytes >= GIB) {
      EXPECT_GE(static_cast<double>(filled), 0.85 * static_cast<double>(row.freeBytes)) << row.freeBytes;
    }
  }
}

TEST(SlotPlan, NotOneSlotFitsInTooLittleMemory) {
  for (const uint64_t freeBytes : {uint64_t{0}, uint64_t{100000}, uint64_t{150} * 1024}) {
    EXPECT_EQ(planSlots(freeBytes, 90).order, 0u) << freeBytes;
  }
  EXPECT_EQ(planSlots(40 * GIB, 1).order, 1024u);
}

TEST(SlotPlan, TheGpusOfAModelShareOneOrderAndWorkspaceAndABusyOneIsLeftOut) {
  struct Row {
    const char* name;
    std::vector<uint64_t> freeBytes;
    uint32_t minFree;
    std::vector<bool> busy;
    uint32_t order;  // of every GPU not busy
  };
  const Row rows[] = {
      // The node of the fault table: a leftover process holds most of one GPU.
      {"two with 16 MiB, one with 4 MiB", {16 * MIB, 16 * MIB, 4 * MIB}, 90, {false, false, true}, 128},
      {"the same, busy rule off", {16 * MIB, 16 * MIB, 4 * MIB}, 0, {false, false, false}, 64},
      // 80 GB GPUs: one with 17 GiB free would run at 4096 alone.
      {"one at 17 GiB among 79 GiB, rule off", {79 * GIB, 17 * GIB, 79 * GIB}, 0, {false, false, false}, 4096},
      {"90 % of the most free is not busy", {80 * GIB, 72 * GIB, 80 * GIB}, 90, {false, false, false}, 8192},
      {"just below 90 % is", {100 * GIB, 90 * GIB - 1}, 90, {false, true}, 8192},
      {"a lone GPU is never busy", {4 * MIB}, 100, {false}, 64},
  };
  for (const Row& row : rows) {
    const ModelPlan model = planModel(row.freeBytes, 90, row.minFree);
    ASSERT_EQ(model.busy, row.busy) << row.name;
    uint64_t workspace = UINT64_MAX;
    for (size_t g = 0; g < row.freeBytes.size(); ++g) {
      const SlotPlan& plan = model.plans[g];
      if (row.busy[g]) {
        EXPECT_EQ(plan.order, 0u) << row.name;
        continue;
      }
      EXPECT_EQ(plan.order, row.order) << row.name << ": GPU " << g;
      EXPECT_GE(plan.slots, MIN_SLOTS) << row.name;
      if (workspace == UINT64_MAX) workspace = plan.workspaceBytes;
      EXPECT_EQ(plan.workspaceBytes, workspace) << row.name << ": GPU " << g;
      // Its slots and the shared workspace fit its own share.
      EXPECT_LE(uint64_t{plan.slots} * plan.slotBytes + plan.workspaceBytes,
                static_cast<uint64_t>(static_cast<unsigned __int128>(row.freeBytes[g]) * 90 / 100))
          << row.name;
      EXPECT_EQ(planSlotsAt(row.freeBytes[g], 90, plan.order, plan.workspaceBytes).slots, plan.slots) << row.name;
    }
  }
  EXPECT_TRUE(isBusy(89, 100, 90));
  EXPECT_FALSE(isBusy(90, 100, 90));
  EXPECT_FALSE(isBusy(0, UINT64_MAX, 0));
  EXPECT_TRUE(isBusy(UINT64_MAX - 1, UINT64_MAX, 100));
}

TEST(SlotPlan, TheMinimumWorkRepeatsEveryFullEntropySetInAnotherSlot) {
  for (const uint32_t slots : {4u, 5u, 10u, 32u, 100u, 144u}) {
    const uint64_t minimum = soakMinimum(slots);
    const uint64_t sets = entropyNumbersFor(slots);
    EXPECT_GE(minimum, slots) << slots;
    EXPECT_GE(minimum, 4 * sets) << slots;
    // Compared product 2c + 1 uses set c mod sets in slot (2c + 1) mod slots;
    // its repeat, sets products of that kind later, must use another slot.
    EXPECT_NE((2 * sets) % slots, 0u) << slots;
  }
}

TEST(Rates, MediansOfTheRunAndOfItsFirstAndLastMinute) {
  std::vector<RateSample> rates;
  for (int second = 0; second <= 300; ++second)
    rates.push_back({static_cast<double>(second), second < 60 ? 40.0 : 50.0});
  rates.push_back({150, 1.0});
  rates.push_back({290, 49.0});
  const RateSummary summary = summariseRates(rates);
  EXPECT_TRUE(summary.any);
  EXPECT_EQ(summary.median, 50.0);
  EXPECT_EQ(summary.minimum, 1.0);
  EXPECT_EQ(summary.firstMinuteMedian, 40.0);
  EXPECT_EQ(summary.lastMinuteMedian, 50.0);
  EXPECT_FALSE(summariseRates({}).any);
  EXPECT_EQ(medianOf({3, 1, 2, 10}), 2.5);
  EXPECT_EQ(medianOf({7}), 7.0);
}

// A GPU's compared products: for each entropy number in turn, its digest.
std::vector<ComparedEntry> products(const std::vector<unsigned long long>& digests, uint64_t sets = 2) {
  std::vector<ComparedEntry> entries;
  for (uint64_t i = 0; i < digests.size(); ++i) {
    entries.push_back({i % sets, digests[i], 2 * i + 1, static_cast<uint32_t>(i)});
  }
  return entries;
}

TEST(OwnRepeats, AGpusRepeatsAndItsFirstDigestOfEachSet) {
  EXPECT_EQ(ownRepeats(products({10, 11})), OwnRepeats::NoneCompared);
  EXPECT_EQ(ownRepeats(products({10, 11, 10, 11})), OwnRepeats::Reproduced);
  EXPECT_EQ(ownRepeats(products({10, 11, 10, 12})), OwnRepeats::Differed);
  const std::vector<EntropyDigest> first = firstDigests(products({10, 11, 13, 12}));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].entropyNumber, 0u);
  EXPECT_EQ(first[0].digest, 10u);
  EXPECT_EQ(first[1].digest, 11u);
}

// The speed rules on a finished run whose products all agree (nothing to
// recompute, so no GPU is touched): the kind's median, the floor and the
// slowing, reported or failing as asked.
TEST(RunJudgement, TheKindsMedianTheFloorAndTheSlowing) {
  struct Case {
    double minTflops;
    bool failSlowing;
    std::vector<std::string> reasonsOfGpu1;
    std::vector<std::string> reasonsOfGpu0;
  };
  const Case cases[] = {
      {0, false, {}, {}},
      {0,
       true,
       {"slowing: the last minute's median of 44.00 TFLOP/s is 12.0 % below the first minute's 50.00 TFLOP/s "
        "(limit 10 %)"},
       {}},
      {50, false, {}, {}},
      {50.5,
       false,
       {"slow: median 50.00 TFLOP/s is below the floor of 50.50 TFLOP/s (--min-tflops)"},
       {"slow: median 50.00 TFLOP/s is below the floor of 50.50 TFLOP/s (--min-tflops)"}},
  };
  for (const Case& c : cases) {
    GpuWork works[3];
    std::vector<GpuWork*> gpus;
    std::vector<RateSummary> rates;
    for (uint32_t g = 0; g < 3; ++g) {
      GpuRecord& gpu = works[g].record;
      gpu.index = g;
      gpu.pciBusId = "0000:1" + std::to_string(g) + ":00.0";
      gpu.name = "H";
      gpu.order = 64;
      gpu.slots = 8;
      gpu.slotBytes = uint64_t{64} * 64 * 8;
      gpu.workspaceBytes = 4096;
      gpu.slotVerified.assign(8, false);
      works[g].compared = products({10, 11, 10, 11});
      // GPU 1 runs at 50 TFLOP/s for two minutes, then at 44 for one.
      for (int second = 0; second <= 180; ++second) {
        gpu.rates.push_back({static_cast<double>(second), g == 1 && second > 120 ? 44.0 : 50.0});
      }
      gpus.push_back(&works[g]);
      rates.push_back(summariseRates(gpu.rates));
    }
    judgeRun(gpus, rates, {7, 10, c.minTflops, 10, c.failSlowing});
    for (uint32_t g = 0; g < 3; ++g) {
      const GpuRecord& gpu = works[g].record;
      EXPECT_TRUE(gpu.kindRated);
      EXPECT_EQ(gpu.kindTflopsMedian, 50.0);
      EXPECT_TRUE(gpu.slowingJudged);
      EXPECT_EQ(gpu.slowing, g == 1) << g;
      // The compared products agreed: their slots are verified.
      EXPECT_TRUE(gpu.slotVerified[1] && gpu.slotVerified[3]) << g;
      std::vector<std::string> reasons;
      for (const GpuReason& reason : gpu.reasons) reasons.push_back(reason.text);
      EXPECT_EQ(reasons, g == 1 ? c.reasonsOfGpu1 : c.reasonsOfGpu0) << c.minTflops << " GPU " << g;
    }
    EXPECT_EQ(works[1].record.slowingText,
              "slowing: the last minute's median of 44.00 TFLOP/s is 12.0 % below the first minute's 50.00 TFLOP/s "
              "(limit 10 %)");
  }
}

TEST(Lines, ValuesInDecimalAndHexadecimalAndSizes) {
  EXPECT_EQ(decimalValue(1.5), "1.5");
  EXPECT_EQ(hexBits(1.5), "0x3ff8000000000000");
  EXPECT_EQ(decimalValue(0.1), "0.10000000000000001");
  EXPECT_EQ(hexBits(-0.0), "0x8000000000000000");
  EXPECT_EQ(gibibytes(uint64_t{3} << 30), "3.0 GiB");
  EXPECT_EQ(gibibytes(3 * MIB + MIB / 10), "3.1 MiB");
  EXPECT_EQ(durationText(300), "5m");
  EXPECT_EQ(durationText(7200), "2h");
  EXPECT_EQ(durationText(90), "90s");
  EXPECT_EQ(durationText(0), "0s");
}

GpuRecord sampleGpu() {
  GpuRecord gpu;
  gpu.index = 3;
  gpu.pciBusId = "0000:5D:00.0";
  gpu.name = "NVIDIA H100 80GB HBM3";
  gpu.major = 9;
  gpu.minor = 0;
  gpu.smCount = 132;
  gpu.bytesFree = uint64_t{80} * GIB;
  gpu.order = 8192;
  gpu.slots = 140;
  gpu.slotBytes = uint64_t{512} * MIB;
  gpu.slotVerified.assign(140, true);
  gpu.slotVerified[0] = false;
  gpu.exactProducts = 4751;
  gpu.comparedProducts = 4750;
  return gpu;
}

TEST(Lines, EveryLineAboutAGpuStartsWithItsIndexAndBusId) {
  GpuRecord gpu = sampleGpu();
  EXPECT_EQ(headerLine(gpu),
            "GPU 3 (0000:5D:00.0) NVIDIA H100 80GB HBM3, compute capability 9.0, 132 SMs: filling 70.0 GiB of 80.0 "
            "GiB free with 140 slots of order 8192");
  EXPECT_EQ(progressLine(gpu, 120, 3804, 1, 51.234),
            "GPU 3 (0000:5D:00.0) progress: 120 s, 3804 products, 1 error, 51.2 TFLOP/s");
  const RateSummary rates{true, 49.5, 40, 49, 50};
  gpu.kindRated = true;
  gpu.kindTflopsMedian = 50.0;
  EXPECT_EQ(finalLine(gpu, rates, false),
            "GPU 3 (0000:5D:00.0) passed: 4751 exact and 4750 compared products, 69.5 GiB verified (86.9 % of free), "
            "median 49.50 TFLOP/s (99.0 % of its kind's median)");
  EXPECT_EQ(finalLine(gpu, rates, true).rfind("GPU 3 (0000:5D:00.0) stopped: 4751 exact", 0), 0u);
  gpu.firstError = {true, GpuResult::WrongProduct, 196, 96, 32, 0, 1.5, 1.5000000000000002, true};
  gpu.reasons.push_back({GpuResult::WrongProduct, wrongProductReason(gpu.firstError, 7)});
  gpu.reasons.push_back({GpuResult::Slow, "slow: median 7.00 TFLOP/s"});
  EXPECT_EQ(finalLine(gpu, rates, false),
            "GPU 3 (0000:5D:00.0) FAILED: wrong product: product 196, slot 96, element (32, 0): expected 1.5 "
            "(0x3ff8000000000000), found 1.5000000000000002 (0x3ff8000000000001), seed 7; slow: median 7.00 TFLOP/s");
  EXPECT_EQ(resultOf(gpu), GpuResult::WrongProduct);
  EXPECT_STREQ(gpuResultName(resultOf(gpu)), "wrong-product");
}

std::string contentOf(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(Record, IsWrittenWholeOverTheOldOneAndLeavesNoTemporaryFile) {
  char folder[] = "/tmp/soak-record-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/run.json";
  std::string why;
  ASSERT_TRUE(writeFileAtomically(path, "{\"old\": 1}\n", &why)) << why;
  ASSERT_TRUE(writeFileAtomically(path, "{\"new\": 2}\n", &why)) << why;
  EXPECT_EQ(contentOf(path), "{\"new\": 2}\n");
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);
  // A folder that does not exist: the reason names the file, and nothing is left.
  EXPECT_FALSE(writeFileAtomically(std::string(folder) + "/missing/run.json", "{}", &why));
  EXPECT_NE(why.find("missing/run.json"), std::string::npos) << why;
  // A path that is a folder: the rename fails and the temporary file goes.
  ASSERT_EQ(mkdir((std::string(folder) + "/taken").c_str(), 0755), 0);
  EXPECT_FALSE(writeFileAtomically(std::string(folder) + "/taken", "{}", &why));
  EXPECT_NE(why.find("rename"), std::string::npos) << why;
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(rmdir((std::string(folder) + "/taken").c_str()), 0);
  EXPECT_EQ(rmdir(folder), 0) << "a temporary file was left behind";
}

}  // namespace
