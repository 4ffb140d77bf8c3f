// The vote over the full-entropy products' digests.
#include "digest_vote.h"

#include <map>
#include <set>

namespace {

// For one entropy number: which GPUs produced each digest, and where each
// GPU's first product of it was.
struct NumberTally {
  std::map<unsigned long long, std::set<size_t>> gpusByDigest;
  std::map<size_t, ComparedEntry> firstOf;
  std::map<std::pair<size_t, unsigned long long>, ComparedEntry> firstWithDigest;
};

// The digest of the majority, if at least two GPUs produced it and more GPUs
// did than any other digest.
bool majorityOf(const NumberTally& tally, unsigned long long* digest, size_t* agreeing) {
  size_t best = 0;
  size_t runnerUp = 0;
  for (const auto& [value, gpus] : tally.gpusByDigest) {
    if (gpus.size() > best) {
      runnerUp = best;
      best = gpus.size();
      *digest = value;
    } else if (gpus.size() > runnerUp) {
      runnerUp = gpus.size();
    }
  }
  *agreeing = best;
  return best >= 2 && best > runnerUp;
}

}  // namespace

DigestVote voteOnDigests(const std::vector<std::vector<ComparedEntry>>& gpus) {
  std::map<uint64_t, NumberTally> tallies;
  uint64_t repeats = 0;
  uint64_t reproducedRepeats = 0;
  for (size_t gpu = 0; gpu < gpus.size(); ++gpu) {
    for (const ComparedEntry& entry : gpus[gpu]) {
      NumberTally& tally = tallies[entry.entropyNumber];
      const auto first = tally.firstOf.find(gpu);
      if (first == tally.firstOf.end()) {
        tally.firstOf[gpu] = entry;
      } else {
        ++repeats;
        if (first->second.digest == entry.digest) ++reproducedRepeats;
      }
      tally.gpusByDigest[entry.digest].insert(gpu);
      tally.firstWithDigest.emplace(std::make_pair(gpu, entry.digest), entry);
    }
  }

  DigestVote vote;
  vote.disagreements.resize(gpus.size());
  bool anyTwoAgreed = false;
  bool comparedAcross = false;
  for (const auto& [number, tally] : tallies) {
    if (tally.firstOf.size() < 2) continue;
    comparedAcross = true;
    for (const auto& [value, holders] : tally.gpusByDigest) anyTwoAgreed = anyTwoAgreed || holders.size() >= 2;
  }
  if ((repeats > 0 && reproducedRepeats == 0) || (gpus.size() >= 3 && comparedAcross && !anyTwoAgreed)) {
    vote.reproducible = false;
    return vote;
  }

  for (size_t gpu = 0; gpu < gpus.size(); ++gpu) {
    Disagreement& found = vote.disagreements[gpu];
    for (const ComparedEntry& entry : gpus[gpu]) {
      if (found.found) break;
      const NumberTally& tally = tallies.at(entry.entropyNumber);
      unsigned long long majority = 0;
      size_t agreeing = 0;
      if (majorityOf(tally, &majority, &agreeing)) {
        if (entry.digest == majority) continue;
        const size_t reference = *tally.gpusByDigest.at(majority).begin();
        found = {true, true, agreeing, entry, reference, tally.firstWithDigest.at({reference, majority})};
      } else if (tally.firstOf.size() >= 2) {
        // No majority: differing from any other GPU's product of the number.
        for (const auto& [value, holders] : tally.gpusByDigest) {
          if (value == entry.digest || found.found) continue;
          size_t reference = *holders.begin();
          for (const size_t holder : holders) reference = holder != gpu ? holder : reference;
          found = {true, false, 0, entry, reference, tally.firstWithDigest.at({reference, value})};
        }
      } else {
        const ComparedEntry& first = tally.firstOf.at(gpu);
        if (entry.digest != first.digest) found = {true, false, 0, entry, gpu, first};
      }
    }
  }
  return vote;
}

OwnRepeats ownRepeats(const std::vector<ComparedEntry>& products) {
  std::map<uint64_t, unsigned long long> first;
  OwnRepeats outcome = OwnRepeats::NoneCompared;
  for (const ComparedEntry& entry : products) {
    const auto [found, inserted] = first.emplace(entry.entropyNumber, entry.digest);
    if (inserted) continue;
    if (found->second != entry.digest) return OwnRepeats::Differed;
    outcome = OwnRepeats::Reproduced;
  }
  return outcome;
}

std::vector<EntropyDigest> firstDigests(const std::vector<ComparedEntry>& products) {
  std::map<uint64_t, unsigned long long> first;
  for (const ComparedEntry& entry : products) first.emplace(entry.entropyNumber, entry.digest);
  std::vector<EntropyDigest> digests;
  digests.reserve(first.size());
  for (const auto& [number, digest] : first) digests.push_back({number, digest});
  return digests;
}
