// The per-thread bodies of the full-entropy fill and of the product digest,
// shared by the kernels and their simulation in the tests.
#pragma once

#include <cstdint>
#include <cstring>

#include "soak/operands/exact_scheme.h"

// Exponents of full-entropy operands lie in [-8, 8): a term is below 2^16
// and a sum of 2^16 terms below 2^32, far from overflow, and a partial sum
// that does not cancel exactly stays above 2^-68, far from subnormal.
constexpr int ENTROPY_EXPONENT_SPREAD = 8;
constexpr uint32_t ENTROPY_EXPONENT_BITS = 4;  // of the draw: 16 exponents

// Keeps full-entropy keys apart from those of the exact products.
constexpr uint64_t ENTROPY_SALT = 0x3c6ef372fe94f82bULL;
constexpr uint64_t DIGEST_SALT = 0xa54ff53a5f1d36f1ULL;

enum EntropyMatrix : uint32_t { ENTROPY_A = 1, ENTROPY_B = 2, ENTROPY_C = 3 };

// The element at index of one matrix: fraction from the draw's bits 0..51,
// exponent from bits 52..55, sign from bit 63.
VELDRUN_HOST_DEVICE inline double entropyValue(uint64_t key, uint32_t matrix, uint64_t index) {
  const uint64_t draw = mix64(key + ((static_cast<uint64_t>(matrix) << 58) ^ index) * 0x9e3779b97f4a7c15ULL);
  const uint64_t fraction = draw & ((static_cast<uint64_t>(1) << 52) - 1);
  const auto exponent = static_cast<uint64_t>(static_cast<int64_t>((draw >> 52) & ((1u << ENTROPY_EXPONENT_BITS) - 1)) -
                                              ENTROPY_EXPONENT_SPREAD + 1023);
  const uint64_t bits = (draw & (static_cast<uint64_t>(1) << 63)) | (exponent << 52) | fraction;
  double value;
  memcpy(&value, &bits, sizeof value);
  return value;
}

VELDRUN_HOST_DEVICE inline uint64_t entropyKey(uint64_t seed, uint64_t productNumber) {
  return productKey(seed ^ ENTROPY_SALT, productNumber);
}

// One thread's share of the fill: every stride-th element from firstIndex of
// A, B and C.
VELDRUN_HOST_DEVICE inline void entropyFillThread(uint64_t seed, uint64_t productNumber, uint32_t n, double* a,
                                                  double* b, double* c, uint64_t firstIndex, uint64_t stride) {
  const uint64_t key = entropyKey(seed, productNumber);
  const uint64_t count = static_cast<uint64_t>(n) * n;
  for (uint64_t index = firstIndex; index < count; index += stride) {
    a[index] = entropyValue(key, ENTROPY_A, index);
    b[index] = entropyValue(key, ENTROPY_B, index);
    c[index] = entropyValue(key, ENTROPY_C, index);
  }
}

// An element's share of the digest. For a given index it is a bijection of
// the element's bits, so a change to one element always changes the sum.
VELDRUN_HOST_DEVICE inline uint64_t digestTerm(uint64_t index, double value) {
  uint64_t bits;
  memcpy(&bits, &value, sizeof bits);
  return mix64(bits ^ mix64(index ^ DIGEST_SALT));
}

// One thread's share of the digest, modulo 2^64: the sum of its elements'
// terms.
VELDRUN_HOST_DEVICE inline uint64_t productDigestThread(const double* c, uint64_t count, uint64_t firstIndex,
                                                        uint64_t stride) {
  uint64_t sum = 0;
  for (uint64_t index = firstIndex; index < count; index += stride) sum += digestTerm(index, c[index]);
  return sum;
}
