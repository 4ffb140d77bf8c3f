// The soak's judgement held to the table of cases it shares with the fleet's
// tools (judgement_cases.json), and its rules on a GPU's own repeats, the
// slowing and the hang limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "soak/judgement.h"

#ifndef JUDGEMENT_CASES
#error "JUDGEMENT_CASES must name tests/judgement_cases.json"
#endif

namespace {

// The results a member earns by the rules across GPUs, sorted, in the
// record's words.
std::vector<std::string> resultsOf(const KindJudgement& judgement, size_t member) {
  std::vector<std::string> results;
  if (judgement.digests[member].verdict == DigestVerdict::Disagrees) results.emplace_back("disagrees");
  if (judgement.digests[member].verdict == DigestVerdict::Unresolved) results.emplace_back("disagrees-unresolved");
  if (judgement.slow[member]) results.emplace_back("slow");
  std::sort(results.begin(), results.end());
  return results;
}

// A member from a case: each set's digest as a compared product of its own,
// numbered in the order the sets are listed.
KindMember memberOf(const nlohmann::json& gpu) {
  KindMember member;
  member.exactFailed = gpu.at("exact_failed").get<bool>();
  member.rated = !gpu.at("tflops_median").is_null();
  if (member.rated) member.tflopsMedian = gpu.at("tflops_median").get<double>();
  uint64_t product = 1;
  for (const auto& [set, digest] : gpu.at("digests").items()) {
    member.compared.push_back({std::stoull(set), std::stoull(digest.get<std::string>(), nullptr, 16), product,
                               static_cast<uint32_t>(product)});
    product += 2;
  }
  return member;
}

TEST(Judgement, EveryCaseOfTheSharedTable) {
  std::ifstream file(JUDGEMENT_CASES);
  ASSERT_TRUE(file.good()) << JUDGEMENT_CASES;
  const nlohmann::json table = nlohmann::json::parse(file, nullptr, false);
  ASSERT_FALSE(table.is_discarded()) << "not JSON: " << JUDGEMENT_CASES;
  ASSERT_FALSE(table.at("cases").empty());
  for (const nlohmann::json& row : table.at("cases")) {
    const std::string name = row.at("name").get<std::string>();
    std::vector<KindMember> members;
    std::vector<std::string> ids;
    for (const nlohmann::json& gpu : row.at("gpus")) {
      members.push_back(memberOf(gpu));
      ids.push_back(gpu.at("id").get<std::string>());
    }
    const KindJudgement judgement = judgeKind(members, row.at("slow_percent").get<unsigned>());
    ASSERT_EQ(row.at("expect").size(), ids.size()) << name;
    for (size_t g = 0; g < ids.size(); ++g) {
      const auto expected = row.at("expect").at(ids[g]).get<std::vector<std::string>>();
      EXPECT_EQ(resultsOf(judgement, g), expected) << name << ": GPU " << ids[g];
      // A finding names a GPU on the other side, never the GPU itself.
      if (judgement.digests[g].verdict != DigestVerdict::Agrees) {
        EXPECT_NE(judgement.digests[g].otherGpu, g) << name << ": GPU " << ids[g];
        EXPECT_NE(judgement.digests[g].other.digest, judgement.digests[g].entry.digest) << name;
      }
    }
  }
}

TEST(Judgement, TheMajorityCountsOnlyOtherGpusAndNamesTheFirstProductOfItsDigest) {
  // GPU 1's first product of set 1 differs; its own repeat of the set
  // agrees with the others but is not counted among them.
  std::vector<KindMember> members(3);
  members[0].compared = {{0, 10, 1, 1}, {1, 11, 3, 3}, {0, 10, 5, 5}, {1, 11, 7, 7}};
  members[1].compared = {{0, 10, 1, 1}, {1, 99, 3, 3}, {0, 10, 5, 5}, {1, 11, 7, 7}};
  members[2].compared = {{0, 10, 1, 1}, {1, 11, 3, 3}};
  const KindJudgement judgement = judgeKind(members, 10);
  const DigestFinding& found = judgement.digests[1];
  ASSERT_EQ(found.verdict, DigestVerdict::Disagrees);
  EXPECT_EQ(found.majority, 2u);
  EXPECT_FALSE(found.byExactCheck);
  EXPECT_EQ(found.entry.product, 3u);
  EXPECT_EQ(found.entry.digest, 99u);
  EXPECT_EQ(found.otherGpu, 0u);
  EXPECT_EQ(found.other.product, 3u);
  EXPECT_EQ(judgement.digests[0].verdict, DigestVerdict::Agrees);
  EXPECT_EQ(judgement.digests[2].verdict, DigestVerdict::Agrees);
}

TEST(Judgement, ARepeatIsHeldToTheMajorityButATieOnARepeatIsTheGpusOwnMatter) {
  // A bad cell under the slot of GPU 2's repeat of set 0.
  std::vector<KindMember> three(3);
  three[0].compared = {{0, 10, 1, 1}, {0, 10, 5, 5}};
  three[1].compared = {{0, 10, 1, 1}, {0, 10, 5, 5}};
  three[2].compared = {{0, 10, 1, 1}, {0, 66, 5, 5}};
  const KindJudgement judged = judgeKind(three, 10);
  ASSERT_EQ(judged.digests[2].verdict, DigestVerdict::Disagrees);
  EXPECT_EQ(judged.digests[2].entry.product, 5u);
  EXPECT_EQ(judged.digests[2].other.product, 1u);
  EXPECT_EQ(judged.digests[2].majority, 2u);
  // Two GPUs: the repeat that differs names no other side.
  std::vector<KindMember> two(three.begin() + 1, three.end());
  const KindJudgement tie = judgeKind(two, 10);
  EXPECT_EQ(tie.digests[0].verdict, DigestVerdict::Agrees);
  EXPECT_EQ(tie.digests[1].verdict, DigestVerdict::Agrees);
}

TEST(Judgement, AGpuWhoseOwnRepeatDiffersIsFoundWithBothProducts) {
  ComparedEntry repeat{};
  ComparedEntry first{};
  EXPECT_FALSE(firstDifferingRepeat({{0, 10, 1, 1}, {1, 11, 3, 3}, {0, 10, 5, 5}, {1, 11, 7, 7}}, &repeat, &first));
  EXPECT_FALSE(firstDifferingRepeat({{0, 10, 1, 1}, {1, 11, 3, 3}}, &repeat, &first));
  ASSERT_TRUE(firstDifferingRepeat({{0, 10, 1, 1}, {1, 11, 3, 3}, {0, 10, 5, 5}, {1, 12, 7, 7}, {0, 13, 9, 9}}, &repeat,
                                   &first));
  EXPECT_EQ(repeat.product, 7u);
  EXPECT_EQ(repeat.digest, 12u);
  EXPECT_EQ(first.product, 3u);
  EXPECT_EQ(first.digest, 11u);
}

TEST(Judgement, SlowingAndTheHangLimit) {
  struct Row {
    double first;
    double last;
    unsigned percent;
    bool slowing;
  };
  const Row rows[] = {{50, 50, 10, false}, {50, 45, 10, false}, {50, 44.9, 10, true},
                      {50, 60, 10, false}, {50, 49.9, 0, true}, {50, 1, 100, false}};
  for (const Row& row : rows) {
    EXPECT_EQ(isSlowing(row.first, row.last, row.percent), row.slowing) << row.first << " " << row.last;
  }
  EXPECT_EQ(hangLimitSeconds(60, 0), 60.0);
  EXPECT_EQ(hangLimitSeconds(60, 11.9), 60.0);
  EXPECT_EQ(hangLimitSeconds(60, 13), 65.0);
  EXPECT_EQ(hangLimitSeconds(0.5, 0.2), 1.0);
}

}  // namespace
