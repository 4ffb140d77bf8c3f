// The host's bitwise comparison of two products of full-entropy operands.
#include <cstdint>
#include <cstring>

#include "soak/operands/entropy_product.h"

static uint64_t bitsAt(const double* values, uint64_t index) {
  uint64_t bits;
  std::memcpy(&bits, values + index, sizeof bits);
  return bits;
}

// Blocks of BLOCK elements are compared without an exit, so that the
// compiler vectorises them; the first block that differs is searched again.
bool findFirstDifference(const double* x, const double* y, uint64_t count, uint64_t* index) {
  constexpr uint64_t BLOCK = 256;  // elements
  for (uint64_t start = 0; start < count; start += BLOCK) {
    const uint64_t end = count - start < BLOCK ? count : start + BLOCK;
    uint64_t differs = 0;
    for (uint64_t i = start; i < end; ++i) differs |= bitsAt(x, i) ^ bitsAt(y, i);
    if (differs == 0) continue;
    for (uint64_t i = start; i < end; ++i) {
      if (bitsAt(x, i) != bitsAt(y, i)) {
        *index = i;
        return true;
      }
    }
  }
  return false;
}
