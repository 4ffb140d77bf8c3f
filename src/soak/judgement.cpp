// The rules that fail a GPU, across the GPUs of its kind and against its own
// repeats (judgement.h states them).
#include "judgement.h"

#include <algorithm>
#include <map>

#include "rate_summary.h"

namespace {

// Each member's first product of each set, by set.
std::vector<std::map<uint64_t, ComparedEntry>> firstProducts(const std::vector<KindMember>& members) {
  std::vector<std::map<uint64_t, ComparedEntry>> first(members.size());
  for (size_t g = 0; g < members.size(); ++g) {
    for (const ComparedEntry& entry : members[g].compared) first[g].emplace(entry.entropyNumber, entry);
  }
  return first;
}

// The judgement of member g on one set it computed.
DigestFinding judgeSet(const std::vector<KindMember>& members,
                       const std::vector<std::map<uint64_t, ComparedEntry>>& first, size_t g,
                       const ComparedEntry& mine) {
  DigestFinding finding;
  finding.entry = mine;
  // Witnesses by digest, in the kind's order; the first of each names it.
  std::map<unsigned long long, std::vector<size_t>> witnesses;
  size_t differing = members.size();
  for (size_t h = 0; h < members.size(); ++h) {
    if (h == g || members[h].exactFailed) continue;
    const auto found = first[h].find(mine.entropyNumber);
    if (found == first[h].end()) continue;
    witnesses[found->second.digest].push_back(h);
    if (found->second.digest != mine.digest && differing == members.size()) differing = h;
  }
  if (differing == members.size()) return finding;
  const size_t ownWeight = witnesses[mine.digest].size() + (members[g].exactFailed ? 0 : 1);
  // The majority: held by at least two witnesses, by more than any other
  // digest and by more than the GPU's own digest with the GPU itself.
  unsigned long long best = 0;
  size_t bestCount = 0;
  size_t runnerUp = 0;
  for (const auto& [digest, holders] : witnesses) {
    if (holders.size() > bestCount) {
      runnerUp = bestCount;
      bestCount = holders.size();
      best = digest;
    } else if (holders.size() > runnerUp) {
      runnerUp = holders.size();
    }
  }
  const auto sideOf = [&](unsigned long long digest) {
    const size_t h = witnesses.at(digest).front();
    finding.otherGpu = h;
    finding.other = first[h].at(mine.entropyNumber);
  };
  if (best != mine.digest && bestCount >= 2 && bestCount > runnerUp && bestCount > ownWeight) {
    finding.verdict = DigestVerdict::Disagrees;
    finding.majority = bestCount;
    sideOf(best);
    return finding;
  }
  finding.otherGpu = differing;
  finding.other = first[differing].at(mine.entropyNumber);
  if (members[g].exactFailed) {
    finding.verdict = DigestVerdict::Disagrees;
    finding.byExactCheck = true;
    return finding;
  }
  // Its own digest held by more of the kind's trusted GPUs than any other:
  // the others that differ are the ones the majority rule fails.
  bool ownLeads = true;
  for (const auto& [digest, holders] : witnesses) {
    if (digest != mine.digest && holders.size() >= ownWeight) ownLeads = false;
  }
  if (!ownLeads) finding.verdict = DigestVerdict::Unresolved;
  return finding;
}

}  // namespace

KindJudgement judgeKind(const std::vector<KindMember>& members, unsigned slowPercent) {
  KindJudgement judgement;
  const std::vector<std::map<uint64_t, ComparedEntry>> first = firstProducts(members);
  judgement.digests.resize(members.size());
  for (size_t g = 0; g < members.size(); ++g) {
    // Every product of the GPU, in the order computed, against the others'
    // first products of its set; a disagreement with a majority outranks
    // one without. A repeat that differs with no majority against it is the
    // GPU's own matter (firstDifferingRepeat), not the other side's.
    DigestFinding unresolved;
    for (const auto& entry : members[g].compared) {
      const bool repeat = first[g].at(entry.entropyNumber).product != entry.product;
      const DigestFinding finding = judgeSet(members, first, g, entry);
      if (finding.verdict == DigestVerdict::Disagrees) {
        judgement.digests[g] = finding;
        break;
      }
      if (!repeat && finding.verdict == DigestVerdict::Unresolved && unresolved.verdict == DigestVerdict::Agrees) {
        unresolved = finding;
      }
    }
    if (judgement.digests[g].verdict == DigestVerdict::Agrees) judgement.digests[g] = unresolved;
  }
  std::vector<double> medians;
  for (const KindMember& member : members) {
    if (member.rated) medians.push_back(member.tflopsMedian);
  }
  judgement.rated = !medians.empty();
  judgement.medianTflops = medianOf(medians);
  judgement.slow.resize(members.size(), false);
  for (size_t g = 0; g < members.size(); ++g) {
    judgement.slow[g] =
        members[g].rated && belowByMoreThan(members[g].tflopsMedian, judgement.medianTflops, slowPercent);
  }
  return judgement;
}

bool firstDifferingRepeat(const std::vector<ComparedEntry>& products, ComparedEntry* repeat, ComparedEntry* first) {
  std::map<uint64_t, ComparedEntry> firsts;
  for (const ComparedEntry& entry : products) {
    const auto [found, inserted] = firsts.emplace(entry.entropyNumber, entry);
    if (!inserted && found->second.digest != entry.digest) {
      *repeat = entry;
      *first = found->second;
      return true;
    }
  }
  return false;
}

bool belowByMoreThan(double median, double reference, unsigned slowPercent) {
  // median < reference * (1 - slowPercent / 100), without rounding the limit.
  return median * 100 < reference * (100 - static_cast<double>(slowPercent));
}

bool isSlowing(double firstMinuteMedian, double lastMinuteMedian, unsigned slowingPercent) {
  return belowByMoreThan(lastMinuteMedian, firstMinuteMedian, slowingPercent);
}

double hangLimitSeconds(double floorSeconds, double slowestProductSeconds) {
  return std::max(floorSeconds, HANG_FACTOR * slowestProductSeconds);
}
