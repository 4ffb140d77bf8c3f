// The expected value of an element of an exactly checked product, from the
// oracle's O(n) vectors, and the per-thread body of the GPU's verification
// of a product against it. One formula serves the host's check, the
// verification kernel and its simulation in the tests, so the three cannot
// disagree about what is right.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/host_device.h"
#include "soak/operands/exact_product.h"
#include "soak/operands/exact_scheme.h"

// The oracle's vectors in the flat upload, each n doubles, in this order
// (the bit vectors hold their words' bits, moved with memcpy).
enum ExactOracleVector : uint32_t {
  ORACLE_ROW_C0,
  ORACLE_ROW_FIRST,
  ORACLE_ROW_SECOND,
  ORACLE_ROW_PARTNER,
  ORACLE_ROW_BITS,
  ORACLE_COLUMN_C0,
  ORACLE_COLUMN_FIRST,
  ORACLE_COLUMN_SECOND,
  ORACLE_COLUMN_BITS,
  ORACLE_COLUMN_SCALE,
  ORACLE_VECTORS
};
static_assert(ORACLE_VECTORS == EXACT_ORACLE_VECTORS, "the flat upload holds every vector");

// The expected value of element (row, column) from its row's and its
// column's oracle values:
//   (rowC0 cC0 + rowFirst cFirst + rowSecond cSecond + rowPartner B) cScale
// with B the double whose bits are rowBits ^ cBits. Every kind makes at most
// one of these operations inexact, and only one rounding of it can happen
// (exact_scheme.h proves it per kind): the rest are exact, or exact zeros
// added to a nonzero sum. So contraction into fused multiply-adds, which
// nvcc does on the GPU and GCC on the host by default, cannot change the
// result: fma(x, y, s) with x y and s exact is the exact sum rounded once,
// and with s an exact zero it is RN(x y), as the split form is.
VELDRUN_HOST_DEVICE inline double expectedElement(double rowC0, double rowFirst, double rowSecond, double rowPartner,
                                                  uint64_t rowBits, double columnC0, double columnFirst,
                                                  double columnSecond, uint64_t columnBits, double columnScale) {
  return (rowC0 * columnC0 + rowFirst * columnFirst + rowSecond * columnSecond +
          rowPartner * valueOfBits(rowBits ^ columnBits)) *
         columnScale;
}

// The value at index of one vector of the flat upload.
VELDRUN_HOST_DEVICE inline double oracleValue(const double* flat, uint32_t n, ExactOracleVector vector,
                                              uint32_t index) {
  return flat[static_cast<uint64_t>(vector) * n + index];
}

VELDRUN_HOST_DEVICE inline uint64_t oracleBits(const double* flat, uint32_t n, ExactOracleVector vector,
                                               uint32_t index) {
  uint64_t bits;
  memcpy(&bits, flat + static_cast<uint64_t>(vector) * n + index, sizeof bits);
  return bits;
}

VELDRUN_HOST_DEVICE inline double expectedFromFlat(const double* flat, uint32_t n, uint32_t row, uint32_t column) {
  return expectedElement(
      oracleValue(flat, n, ORACLE_ROW_C0, row), oracleValue(flat, n, ORACLE_ROW_FIRST, row),
      oracleValue(flat, n, ORACLE_ROW_SECOND, row), oracleValue(flat, n, ORACLE_ROW_PARTNER, row),
      oracleBits(flat, n, ORACLE_ROW_BITS, row), oracleValue(flat, n, ORACLE_COLUMN_C0, column),
      oracleValue(flat, n, ORACLE_COLUMN_FIRST, column), oracleValue(flat, n, ORACLE_COLUMN_SECOND, column),
      oracleBits(flat, n, ORACLE_COLUMN_BITS, column), oracleValue(flat, n, ORACLE_COLUMN_SCALE, column));
}

// What one thread of the verification finds.
struct VerifyThreadResult {
  unsigned long long mismatches;  // wrong elements among the thread's
  unsigned long long first;       // ~(index of the first wrong one), 0 for none: the largest is the first
  unsigned long long exponents;   // the bands of the expected values
};

// One thread's share of the verification: every stride-th element of the
// n x n column-major product from firstIndex, compared bitwise with its
// expected value (a NaN, or -0 for +0, is wrong). Every element of the
// thread's share is compared: no exit at the first wrong one, so the count
// is whole.
VELDRUN_HOST_DEVICE inline VerifyThreadResult exactVerifyThread(uint32_t n, const double* flat, const double* product,
                                                                uint64_t firstIndex, uint64_t stride) {
  VerifyThreadResult result{0, 0, 0};
  const uint64_t count = static_cast<uint64_t>(n) * n;
  for (uint64_t index = firstIndex; index < count; index += stride) {
    const auto element = static_cast<uint32_t>(index);
    const double expected = expectedFromFlat(flat, n, element % n, element / n);
    result.exponents |= exponentBand(expected);
    if (bitsOf(product[index]) != bitsOf(expected)) {
      ++result.mismatches;
      if (result.first == 0) result.first = ~index;
    }
  }
  return result;
}

// After the verification: the found and expected bits of the first wrong
// element into their words, where there is one.
VELDRUN_HOST_DEVICE inline void exactVerifyRecordFirst(uint32_t n, const double* flat, const double* product,
                                                       unsigned long long words[EXACT_VERIFY_WORDS]) {
  if (words[VERIFY_FIRST] == 0) return;
  const uint64_t index = ~static_cast<uint64_t>(words[VERIFY_FIRST]);
  if (index >= static_cast<uint64_t>(n) * n) return;  // not a place of the product: the words say it
  const auto element = static_cast<uint32_t>(index);
  words[VERIFY_FOUND_BITS] = bitsOf(product[index]);
  words[VERIFY_EXPECTED_BITS] = bitsOf(expectedFromFlat(flat, n, element % n, element / n));
}
