// The exact check of one order's product. It tests whole blocks without a
// branch per element, which the compiler turns into vector compares, and
// looks for the exact element only in a block that has a mismatch.
#include "product_check.h"

#include <cstdint>
#include <cstring>

// Two doubles per vector: the width every 64-bit target has, and enough for
// a loop that is bound by memory bandwidth.
typedef double Lanes __attribute__((vector_size(16)));
using LaneMask = decltype(Lanes{} != Lanes{});  // a lane is all ones where the compare holds
constexpr uint64_t LANES = sizeof(Lanes) / sizeof(double);
// cppcheck cannot size the vector type, and takes LANES for 1.
// cppcheck-suppress moduloofone
static_assert(CHECK_BLOCK % LANES == 0, "a block is whole vectors");

// True when any of the CHECK_BLOCK elements at values differs from expected.
// != is true when either side is a NaN.
static bool blockHasMismatch(const double* values, Lanes expected) {
  LaneMask differ = {};
  for (uint64_t i = 0; i < CHECK_BLOCK; i += LANES) {
    Lanes lanes;
    std::memcpy(&lanes, values + i, sizeof lanes);  // an unaligned load; the buffer needs no alignment
    differ |= lanes != expected;
  }
  auto any = differ[0];
  for (uint64_t lane = 1; lane < LANES; ++lane) any |= differ[lane];
  return any != 0;
}

bool findFirstMismatch(const double* c_h, uint32_t n, double expected, uint32_t* j, uint32_t* k) {
  // Row j, column k is element j*n + k, so scanning the elements in memory
  // order visits them in the order the first mismatch is defined by.
  const uint64_t count = static_cast<uint64_t>(n) * n;
  const Lanes broadcast = {expected, expected};
  uint64_t index = 0;
  while (index + CHECK_BLOCK <= count && !blockHasMismatch(c_h + index, broadcast)) index += CHECK_BLOCK;
  // From the start of the block that has a mismatch, or of the elements
  // after the last whole block.
  for (; index < count; ++index) {
    if (c_h[index] != expected) {
      *j = static_cast<uint32_t>(index / n);
      *k = static_cast<uint32_t>(index % n);
      return true;
    }
  }
  return false;
}
