// The soak's decisions as pure functions: sizing the slots from free memory,
// the rates and the slow rule, the vote over the compared products' digests,
// and the pieces of the lines and the record.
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
