// The soak's decisions as pure functions: sizing the slots from free memory
// (one order per model, the busy rule), the rates, a GPU's own repeats, and
// the pieces of the lines and the record. The rules across GPUs have their
// own test (judgement_test.cpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "soak/digest_vote.h"
#include "soak/gpu_record.h"
#include "soak/product_schedule.h"
#include "soak/rate_summary.h"
#include "soak/run_judgement.h"
#include "soak/run_record.h"
#include "soak/run_report.h"
#include "soak/slot_plan.h"
#include "soak/soak_worker.h"

namespace {

constexpr uint64_t MIB = uint64_t{1} << 20;
constexpr uint64_t GIB = uint64_t{1} << 30;

TEST(SlotPlan, ChoosesTheLargestOrderThatLeavesLittleUnusedAndStartsWithRoomForTheRuntime) {
  struct Row {
    uint64_t freeBytes;
    uint32_t percent;
    uint32_t order;
  };
  const Row rows[] = {
      // 100 slots of order 8192 take 50 GiB, of 4096 12.5 GiB.
      {79 * GIB, 100, 8192},
      {79 * GIB, 90, 8192},
      {51 * GIB, 100, 8192},
      {49 * GIB, 100, 4096},
      {15 * GIB, 100, 4096},
      {12 * GIB, 100, 2048},
      {4 * GIB, 100, 2048},
      {1 * GIB, 100, 1024},
      {79 * GIB, 10, 2048},
      {4 * MIB, 100, 64},
      {32 * MIB, 12, 64},
      {40 * MIB, 100, 128},
      {uint64_t{200} * 1024, 100, 64},
  };
  for (const Row& row : rows) {
    const SlotPlan plan = planSlots(row.freeBytes, row.percent);
    EXPECT_EQ(plan.order, row.order) << row.freeBytes << " at " << row.percent << " %";
    EXPECT_EQ(plan.slotBytes, uint64_t{plan.order} * plan.order * 8);
    EXPECT_GE(plan.slots, MIN_SLOTS);
    const uint64_t filled = uint64_t{plan.slots} * plan.slotBytes;
    // At the start: within the asked share and START_PERCENT, leaving the
    // reserve free.
    EXPECT_LE(filled + plan.workspaceBytes, shareOf(row.freeBytes, std::min(row.percent, START_PERCENT)));
    EXPECT_LE(filled + plan.workspaceBytes + std::min(RUNTIME_RESERVE, row.freeBytes / 16), row.freeBytes);
    // The target leaves the margin and the workspace, and whole slots of the
    // order chosen fill it but for less than 1 %, from 1 GiB up.
    EXPECT_LE(plan.targetBytes + plan.workspaceBytes + runtimeMargin(row.freeBytes), row.freeBytes);
    if (row.freeBytes >= GIB) {
      EXPECT_LE(plan.targetBytes % plan.slotBytes, plan.targetBytes / 100) << row.freeBytes;
    }
  }
  // No larger order than asked, for GPUs of a kind kept at one order.
  EXPECT_EQ(planSlots(79 * GIB, 100, 2048).order, 2048u);
}

TEST(SlotPlan, NotOneSlotFitsInTooLittleMemory) {
  // Four slots of order 64 take 128 KiB, and 90 % of the free memory at
  // the start must hold them.
  for (const uint64_t freeBytes : {uint64_t{0}, uint64_t{100000}, uint64_t{142} * 1024}) {
    EXPECT_EQ(planSlots(freeBytes, 100).order, 0u) << freeBytes;
  }
  EXPECT_EQ(planSlots(uint64_t{143} * 1024, 100).order, 64u);
  EXPECT_EQ(planSlots(40 * GIB, 1).order, 512u);
}

// After the first products the slots grow into what the runtime left free,
// less the margin: at the default share at least 97 % of the free memory at
// the start is in slots wherever the runtime took less than 1 % of it.
TEST(SlotPlan, TheSlotsGrowToNearlyAllFreeMemoryOnceTheRuntimesShareIsKnown) {
  struct Row {
    uint64_t freeAtStart;
    uint64_t runtimeTook;  // by the handle and the kernels loaded with the first products
    uint32_t percent;
  };
  const Row rows[] = {
      {79 * GIB, 300 * MIB, 100}, {79 * GIB, 0, 100}, {15 * GIB, 150 * MIB, 100}, {1 * GIB, 0, 100},
      {16 * MIB, 0, 100},         {4 * MIB, 0, 100},  {79 * GIB, 300 * MIB, 50},  {79 * GIB, 4 * GIB, 100},
  };
  for (const Row& row : rows) {
    const SlotPlan plan = planSlots(row.freeAtStart, row.percent);
    const uint64_t held = uint64_t{plan.slots} * plan.slotBytes + plan.workspaceBytes;
    const uint64_t freeNow = row.freeAtStart - held - row.runtimeTook;
    const uint32_t more = slotsToGrow(row.freeAtStart, freeNow, row.percent, held, plan.slotBytes);
    const uint64_t slotBytes = uint64_t{plan.slots + more} * plan.slotBytes;
    // Never into the margin, never beyond the share.
    EXPECT_GE(freeNow - uint64_t{more} * plan.slotBytes, runtimeMargin(row.freeAtStart)) << row.freeAtStart;
    EXPECT_LE(slotBytes + plan.workspaceBytes, shareOf(row.freeAtStart, row.percent)) << row.freeAtStart;
    const double filled = static_cast<double>(slotBytes) / static_cast<double>(row.freeAtStart);
    if (row.percent == 100 && row.runtimeTook * 100 <= row.freeAtStart) {
      EXPECT_GE(filled, 0.97) << row.freeAtStart << " with " << row.runtimeTook << " taken";
    }
    if (row.percent == 50) {
      EXPECT_GE(filled, 0.49);
    }
  }
  // A runtime that took everything leaves nothing to grow into.
  EXPECT_EQ(slotsToGrow(79 * GIB, 100 * MIB, 100, 70 * GIB, 512 * MIB), 0u);
}

// The mix: at least the asked share of the DGEMMs on full-entropy operands,
// the first product exact, and the least work done only when every operand
// set ran twice in two slots, every slot was used and every exact kind ran.
TEST(ProductSchedule, KeepsTheFullEntropyShareAndRepeatsEverySetInAnotherSlot) {
  for (const uint32_t slots : {4u, 5u, 10u, 32u, 100u, 140u, 144u}) {
    for (const uint32_t percent : {10u, 50u, 90u}) {
      ProductSchedule schedule;
      schedule.slots = slots;
      schedule.entropyPercent = percent;
      std::vector<std::vector<uint32_t>> slotsOfSet(ENTROPY_SETS);
      std::vector<bool> heldExact(slots, false);
      uint64_t scheduled = 0;
      while (!scheduleMinimumDone(schedule)) {
        const ScheduledProduct next = scheduleNextProduct(&schedule);
        ASSERT_EQ(next.slot, scheduled % slots);
        if (scheduled == 0) {
          EXPECT_TRUE(next.exact);
        }
        // Exact plans take 4, 2 or 1 DGEMMs in turn, as the kinds do.
        if (next.exact) {
          countExactDgemms(&schedule, 1u << (2 - next.planNumber % 3));
          heldExact[next.slot] = true;
        }
        if (!next.exact) slotsOfSet[next.entropyNumber].push_back(next.slot);
        ASSERT_LT(++scheduled, 100000u) << slots << " slots, " << percent << " %";
      }
      EXPECT_GE(scheduled, slots);
      EXPECT_GE(schedule.exactProducts, MIN_EXACT_PRODUCTS);
      // Every slot held an exact product, wherever the mix's period falls.
      EXPECT_EQ(std::count(heldExact.begin(), heldExact.end(), false), 0) << slots << " slots, " << percent << " %";
      const double share = static_cast<double>(schedule.entropyDgemms) /
                           static_cast<double>(schedule.entropyDgemms + schedule.exactDgemms);
      EXPECT_GE(share, percent / 100.0) << slots << " slots";
      EXPECT_LE(share - 0.05, percent / 100.0) << slots << " slots";
      for (uint64_t set = 0; set < ENTROPY_SETS; ++set) {
        ASSERT_GE(slotsOfSet[set].size(), 2u) << set;
        // A repeat never lands in the slot of the set's previous product.
        for (size_t i = 1; i < slotsOfSet[set].size(); ++i) EXPECT_NE(slotsOfSet[set][i], slotsOfSet[set][i - 1]);
      }
      // ...and a long run keeps the share: the slots' turns do not crowd
      // out the full-entropy products.
      for (int more = 0; more < 20000; ++more) {
        const ScheduledProduct next = scheduleNextProduct(&schedule);
        if (next.exact) countExactDgemms(&schedule, 1u << (2 - next.planNumber % 3));
      }
      EXPECT_GE(static_cast<double>(schedule.entropyDgemms) / (schedule.entropyDgemms + schedule.exactDgemms),
                percent / 100.0 - 0.02)
          << slots << " slots, " << percent << " %";
    }
  }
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
  gpu.slotTargetBytes = uint64_t{79} * GIB;
  gpu.slotVerified.assign(140, true);
  gpu.slotVerified[0] = false;
  gpu.exactProducts = 4751;
  gpu.comparedProducts = 4750;
  return gpu;
}

TEST(Lines, EveryLineAboutAGpuStartsWithItsIndexAndBusId) {
  GpuRecord gpu = sampleGpu();
  EXPECT_EQ(headerLine(gpu),
            "GPU 3 (0000:5D:00.0) NVIDIA H100 80GB HBM3, compute capability 9.0, 132 SMs: filling up to 79.0 GiB of "
            "80.0 GiB free with slots of order 8192");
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
