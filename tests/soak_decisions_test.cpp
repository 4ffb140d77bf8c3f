// The soak's decisions as pure functions: sizing the slots from free memory,
// the rates and the slow rule, the vote over the compared products' digests,
// and the pieces of the lines and the record.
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
      uint64_t products = 0;
      while (!scheduleMinimumDone(schedule)) {
        const ScheduledProduct next = scheduleNextProduct(&schedule);
        ASSERT_EQ(next.slot, products % slots);
        if (products == 0) {
          EXPECT_TRUE(next.exact);
        }
        // Exact plans take 4, 2 or 1 DGEMMs in turn, as the kinds do.
        if (next.exact) {
          countExactDgemms(&schedule, 1u << (2 - next.planNumber % 3));
          heldExact[next.slot] = true;
        }
        if (!next.exact) slotsOfSet[next.entropyNumber].push_back(next.slot);
        ASSERT_LT(++products, 100000u) << slots << " slots, " << percent << " %";
      }
      EXPECT_GE(products, slots);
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

TEST(Rates, ASlowGpuIsMoreThanTheLimitBelowTheFastestOfItsKind) {
  struct Row {
    double median;
    double fastest;
    unsigned limit;
    bool slow;
  };
  const Row rows[] = {
      {50, 50, 10, false},  {45, 50, 10, false}, {44.99, 50, 10, true}, {35, 50, 10, true},
      {49.99, 50, 0, true}, {1, 50, 100, false}, {7, 10, 29, true},     {7, 10, 30, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(isSlow(row.median, row.fastest, row.limit), row.slow) << row.median << " " << row.limit;
  }
}

// A GPU's compared products: for each entropy number in turn, its digest.
std::vector<ComparedEntry> products(const std::vector<unsigned long long>& digests, uint64_t sets = 2) {
  std::vector<ComparedEntry> entries;
  for (uint64_t i = 0; i < digests.size(); ++i) {
    entries.push_back({i % sets, digests[i], 2 * i + 1, static_cast<uint32_t>(i)});
  }
  return entries;
}

TEST(DigestVote, AMajorityOfAgreeingGpusDecidesWhoDisagrees) {
  // Entropy number 0 gives 10 on a healthy GPU, number 1 gives 11.
  const auto healthy = products({10, 11, 10, 11});
  const DigestVote vote = voteOnDigests({healthy, products({10, 11, 10, 99}), healthy});
  ASSERT_TRUE(vote.reproducible);
  EXPECT_FALSE(vote.disagreements[0].found);
  EXPECT_FALSE(vote.disagreements[2].found);
  const Disagreement& found = vote.disagreements[1];
  ASSERT_TRUE(found.found);
  EXPECT_TRUE(found.majority);
  EXPECT_EQ(found.agreeing, 3u);  // its own earlier product of the number agreed too
  EXPECT_EQ(found.entry.digest, 99u);
  EXPECT_EQ(found.entry.product, 7u);
  EXPECT_EQ(found.referenceGpu, 0u);
  EXPECT_EQ(found.reference.digest, 11u);
  EXPECT_EQ(found.reference.product, 3u);  // the first product of the majority's digest
}

TEST(DigestVote, TwoGpusThatDisagreeWithoutAMajorityAreBothReported) {
  const DigestVote vote = voteOnDigests({products({10, 11, 10, 11}), products({10, 12, 10, 12})});
  ASSERT_TRUE(vote.reproducible);
  for (size_t gpu = 0; gpu < 2; ++gpu) {
    ASSERT_TRUE(vote.disagreements[gpu].found) << gpu;
    EXPECT_FALSE(vote.disagreements[gpu].majority) << gpu;
    EXPECT_EQ(vote.disagreements[gpu].referenceGpu, 1 - gpu);
    EXPECT_EQ(vote.disagreements[gpu].entry.entropyNumber, 1u);
  }
}

TEST(DigestVote, ALoneGpuComparesItsRepeats) {
  EXPECT_FALSE(voteOnDigests({products({10, 11, 10, 11, 10, 11})}).disagreements[0].found);
  const DigestVote vote = voteOnDigests({products({10, 11, 10, 11, 13, 11})});
  ASSERT_TRUE(vote.reproducible);
  const Disagreement& found = vote.disagreements[0];
  ASSERT_TRUE(found.found);
  EXPECT_EQ(found.entry.product, 9u);
  EXPECT_EQ(found.referenceGpu, 0u);
  EXPECT_EQ(found.reference.product, 1u);
}

TEST(DigestVote, APlatformThatDoesNotReproduceFailsNobody) {
  // Not one repeat equals its GPU's first product.
  const DigestVote selfish = voteOnDigests({products({1, 2, 3, 4}), products({5, 6, 7, 8})});
  EXPECT_FALSE(selfish.reproducible);
  for (const Disagreement& found : selfish.disagreements) EXPECT_FALSE(found.found);
  // Three GPUs, each true to itself, no two alike.
  const DigestVote apart = voteOnDigests({products({1, 2, 1, 2}), products({3, 4, 3, 4}), products({5, 6, 5, 6})});
  EXPECT_FALSE(apart.reproducible);
  // One repeat that reproduced is enough to hold the platform to its digests.
  EXPECT_TRUE(voteOnDigests({products({1, 2, 1, 4})}).reproducible);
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
  EXPECT_EQ(finalLine(gpu, rates, 50.0, false),
            "GPU 3 (0000:5D:00.0) passed: 4751 exact and 4750 compared products, 69.5 GiB verified (86.9 % of free), "
            "median 49.50 TFLOP/s (99.0 % of the fastest of its kind)");
  EXPECT_EQ(finalLine(gpu, rates, 50.0, true).rfind("GPU 3 (0000:5D:00.0) stopped: 4751 exact", 0), 0u);
  gpu.firstError = {true, GpuResult::WrongProduct, 196, 96, 32, 0, 1.5, 1.5000000000000002, true};
  gpu.reasons.push_back({GpuResult::WrongProduct, wrongProductReason(gpu.firstError, 7)});
  gpu.reasons.push_back({GpuResult::Slow, "slow: median 7.00 TFLOP/s"});
  EXPECT_EQ(finalLine(gpu, rates, 50.0, false),
            "GPU 3 (0000:5D:00.0) FAILED: wrong product: product 196, slot 96, element (32, 0): expected 1.5 "
            "(0x3ff8000000000000), found 1.5000000000000002 (0x3ff8000000000001), seed 7; slow: median 7.00 TFLOP/s");
  EXPECT_EQ(resultOf(gpu), GpuResult::WrongProduct);
  EXPECT_STREQ(gpuResultName(resultOf(gpu)), "wrong-product");
}

TEST(Record, StringsAreEscapedForJson) {
  EXPECT_EQ(jsonString("plain"), "\"plain\"");
  EXPECT_EQ(jsonString("a \"b\" \\ c"), "\"a \\\"b\\\" \\\\ c\"");
  EXPECT_EQ(jsonString(std::string("tab\there\nnul") + '\0' + "x"), "\"tab\\u0009here\\u000anul\\u0000x\"");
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
