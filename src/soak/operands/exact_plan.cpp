// The plans of exactly checked products and the count of operand bits that
// a run has seen take both values.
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

// Even product numbers are dense, taking DENSE_WIDTHS in turn; odd ones
// alternate wide A and wide B, so that every four products hold both wide
// kinds and every ten every dense width.
ExactPlan exactPlanFor(uint64_t seed, uint64_t productNumber, uint32_t n) {
  ExactPlan plan{};
  plan.seed = seed;
  plan.productNumber = productNumber;
  plan.n = n;
  if (productNumber % 2 == 0) {
    const DenseWidths& widths = DENSE_WIDTHS[(productNumber / 2) % DENSE_WIDTH_COUNT];
    plan.kind = ExactKind::Dense;
    plan.repeats = DENSE_REPEATS;
    plan.aFactorBits = widths.aFactor;
    plan.aVectorBits = widths.aVector;
    plan.bFactorBits = widths.bFactor;
    plan.bVectorBits = widths.bVector;
    plan.c0Bits = widths.c0;
    return plan;
  }
  plan.kind = (productNumber / 2) % 2 == 0 ? ExactKind::WideA : ExactKind::WideB;
  plan.repeats = WIDE_REPEATS;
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
