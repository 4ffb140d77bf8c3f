// The plans of exactly checked products and the counts of operand bits and
// exponent bands that a run has seen.
#include <cstdint>

#include "soak/operands/exact_product.h"
#include "soak/operands/exact_scheme.h"

static uint32_t greatestCommonDivisor(uint32_t x, uint32_t y) {
  while (y != 0) {
    const uint32_t rest = x % y;
    x = y;
    y = rest;
  }
  return x;
}

// Product numbers cycle through six: dense, wide, rounded product, dense,
// wide, rounded sum. The dense ones take DENSE_WIDTHS in turn, the wide ones
// alternate wide A and wide B, and each rounded kind steps through its
// EXPONENT_WINDOWS windows, A's at alternating ends: thirty products hold
// every dense width, both wide kinds and five windows of each rounded kind,
// which reach the lowest and highest exponents of A, of B and of the results.
constexpr uint64_t KIND_CYCLE = 6;

ExactPlan exactPlanFor(uint64_t seed, uint64_t productNumber, uint32_t n) {
  ExactPlan plan{};
  plan.seed = seed;
  plan.productNumber = productNumber;
  plan.n = n;
  const uint64_t cycle = productNumber / KIND_CYCLE;
  const uint64_t place = productNumber % KIND_CYCLE;
  if (place == 0 || place == 3) {
    const DenseWidths& widths = DENSE_WIDTHS[(2 * cycle + place / 3) % DENSE_WIDTH_COUNT];
    plan.kind = ExactKind::Dense;
    plan.repeats = DENSE_REPEATS;
    plan.aFactorBits = widths.aFactor;
    plan.aVectorBits = widths.aVector;
    plan.bFactorBits = widths.bFactor;
    plan.bVectorBits = widths.bVector;
    plan.c0Bits = widths.c0;
    return plan;
  }
  if (place == 1 || place == 4) {
    plan.kind = place == 1 ? ExactKind::WideA : ExactKind::WideB;
    plan.repeats = WIDE_REPEATS;
  } else {
    plan.kind = place == 2 ? ExactKind::RoundedProduct : ExactKind::RoundedSum;
    plan.repeats = ROUNDED_REPEATS;
    const ExponentWindow window = exponentWindowFor(place == 2 ? ROUNDED_PRODUCT_LIMITS : ROUNDED_SUM_LIMITS,
                                                    static_cast<uint32_t>(cycle % EXPONENT_WINDOWS), cycle % 2 == 1);
    plan.aExponent = window.a;
    plan.bExponent = window.b;
  }
  if (n == 0) return plan;  // no elements, no places
  // The partner's places: x -> x * stride + offset modulo n is a permutation
  // when stride is coprime to n, and 1 always is.
  const uint64_t draw = mix64(productKey(seed, productNumber) ^ 0x5ca1ab1e);
  plan.offset = static_cast<uint32_t>(draw % n);
  plan.stride = static_cast<uint32_t>((draw >> 32) % n);
  while (greatestCommonDivisor(plan.stride, n) != 1) plan.stride = (plan.stride + 1) % n;
  return plan;
}

const char* exactKindName(ExactKind kind) {
  switch (kind) {
    case ExactKind::Dense:
      return "dense";
    case ExactKind::WideA:
      return "wide-a";
    case ExactKind::WideB:
      return "wide-b";
    case ExactKind::RoundedProduct:
      return "rounded-product";
    case ExactKind::RoundedSum:
      return "rounded-sum";
  }
  return "unknown";
}

void mergeOperandBits(const unsigned long long product[OPERAND_BITS_WORDS],
                      unsigned long long run[OPERAND_BITS_WORDS]) {
  for (int word = 0; word < OPERAND_BITS_WORDS; ++word) run[word] |= product[word];
}

uint32_t operandBitsBothValues(const unsigned long long bits[OPERAND_BITS_WORDS]) {
  const auto both = [](unsigned long long ones, unsigned long long zeros) {
    return static_cast<uint32_t>(__builtin_popcountll(ones & zeros));
  };
  return both(bits[A_ONES], bits[A_ZEROS]) + both(bits[B_ONES], bits[B_ZEROS]);
}

uint32_t exponentBandsReached(unsigned long long bands) { return static_cast<uint32_t>(__builtin_popcountll(bands)); }
