// A GPU's full-entropy products as digests: whether its own repeats
// reproduced its first products, and the first digest of each operand set,
// which the record carries and the judgement across GPUs compares
// (judgement.h). Pure: the digests in, the answers out.
//
// Every GPU of a kind multiplies the same operands for the same entropy
// number, in whatever memory slot its schedule puts it, and repeats each
// entropy number later in another slot.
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
