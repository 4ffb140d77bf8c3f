// A GPU's own repeats and first digests.
#include "digest_vote.h"

#include <map>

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
