// Deciding, from the digests of the full-entropy products, which GPUs of one
// kind computed something other than their peers or than themselves. Pure:
// the digests in, the verdicts out.
//
// Every GPU of a kind multiplies the same operands for the same entropy
// number, in whatever memory slot its schedule puts it, and repeats each
// entropy number later in another slot. For each entropy number:
// - a digest that at least two GPUs produced and more GPUs produced than any
//   other is the majority; every product that differs from it is a
//   disagreement of its GPU;
// - with no majority among several GPUs (two that differ, say), every GPU
//   whose products differ from another's disagrees, without a majority;
// - a number only one GPU computed is compared with that GPU's first
//   product of it.
// A platform on which not one repeat ever reproduced its GPU's first product,
// or where no two of three or more GPUs ever agreed, does not reproduce
// bitwise at all: then nobody is failed on digests and the verdict says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct ComparedEntry {
  uint64_t entropyNumber;  // which operands: the same number means the same product on every GPU
  unsigned long long digest;
  uint64_t product;  // the product's number on its GPU
  uint32_t slot;     // the memory slot that held the product
};

struct Disagreement {
  bool found = false;
  bool majority = false;      // false: no majority decided between the GPUs
  size_t agreeing = 0;        // GPUs that produced the majority's digest
  ComparedEntry entry{};      // the product that differed
  size_t referenceGpu = 0;    // position (in the kind) of the GPU it differed from; itself for a repeat
  ComparedEntry reference{};  // the product it differed from
};

struct DigestVote {
  bool reproducible = true;
  std::vector<Disagreement> disagreements;  // per GPU of the kind, in order
};

// Whether one GPU's own repeats of its full-entropy products gave the same
// digest as its first product of the same entropy number.
enum class OwnRepeats {
  NoneCompared,  // no entropy number was computed twice
  Reproduced,    // every repeat matched
  Differed,      // some repeat did not
};
OwnRepeats ownRepeats(const std::vector<ComparedEntry>& products);

// The digest of one GPU's first product of each entropy number, by entropy
// number: what the record carries for comparisons across nodes.
struct EntropyDigest {
  uint64_t entropyNumber;
  unsigned long long digest;
};
std::vector<EntropyDigest> firstDigests(const std::vector<ComparedEntry>& products);

// gpus[i] holds the compared products of the kind's i-th GPU in the order
// they were computed.
DigestVote voteOnDigests(const std::vector<std::vector<ComparedEntry>>& gpus);
