// The values of an exactly checked product, shared by the fill kernel, its
// simulation in the tests and the host's oracle: every element of A, B and
// C0 is a pure function of (plan, row, column), drawn from a counter-based
// hash, so any thread computes any element alone.
//
// Dense kind, with small signed integers drawn per row and per column:
//   A[i][k]  = 2^eA_i * (alpha_i p_k + beta_i q_k)
//   B[k][j]  = 2^eB_j * (gamma_j s_k + delta_j t_k)
//   C0[i][j] = 2^(eA_i + eB_j) * mu_i nu_j            (mu, nu odd)
//   C0 + r*A*B = 2^(eA_i + eB_j) * (mu_i nu_j + alpha_i K1_j + beta_i K2_j)
// with K1_j = r (gamma_j PS + delta_j PT), K2_j = r (gamma_j QS + delta_j QT)
// and PS = sum_k p_k s_k and so on: four dot products give every column.
//
// Wide A kind, full 53-bit significands in A through a signed power of two:
//   A[i][k]  = s_i 2^eA_i (alpha_i 2^27 + q_k),  2^25 <= alpha_i < 2^26, 0 <= q_k < 2^27
//   B[k][j]  = sigma_j 2^eB_j where k = pi(j), else 0;  C0 = 0
//   C0 + r*A*B = r s_i sigma_j 2^(eA_i + eB_j) (alpha_i 2^27 + q_pi(j))
// and wide B the mirror: A[i][k] = s_i 2^eA_i where k = pi(i), else 0,
// B[k][j] = sigma_j 2^eB_j (gamma_j 2^27 + t_k).
//
// Exactness. Every term A[i][k] B[k][j] and C0[i][j] of element (i, j) is an
// integer times the same power of two 2^(eA_i + eB_j). Any summation order,
// split or fused (FMA rounds once, after the exact product), only ever forms
// sums of a sub-multiset of {C0[i][j], r copies of each term}, so if the sum
// of the absolute values of all of them is below 2^53 units, every partial
// sum is an integer below 2^53 times that power of two: representable, so
// each rounding is exact, by induction over the operations.
// - Dense: |A int| <= |alpha||p| + |beta||q| <= 2 (2^aF - 1)(2^aV - 1) =: maxA
//   and likewise maxB, |C0 int| <= (2^c0 - 1)^2, so the sum is at most
//   (2^c0 - 1)^2 + r n maxA maxB. DENSE_WIDTHS holds it below 2^53 at
//   n = EXACT_ORDER_MAX (static_assert below; the test sums the worst case).
//   The oracle's terms mu nu, alpha K1 and beta K2 are bounded by the same
//   sums, so its own arithmetic is exact too.
// - Wide: one term is nonzero; every other term is an exact zero. Partial
//   sums are 0, m * term for m <= r, and r = 2 keeps m * term at 53
//   significant bits.
// Ranges: |e| <= 256 for each scale, integers below 2^53, so every operand,
// partial sum and result lies between 2^-512 and 2^566: never subnormal,
// never overflowing. A scale spread over 512 values toggles the low nine
// exponent bits.
//
// Fault-model invariant: dense integers stay below 2^20, so their fraction
// bits 0..32 are zero; the wide kinds' partners are powers of two or zero. No
// term has both operands with a set fraction bit below their top 20
// significand bits.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/host_device.h"
#include "soak/operands/exact_product.h"

constexpr uint32_t DENSE_REPEATS = 4;  // r of dense products
constexpr uint32_t WIDE_REPEATS = 2;   // r of wide products: m * term stays exact for m <= 2
constexpr uint32_t NARROW_BITS = 20;   // dense integers below 2^20: fraction bits 0..32 zero
constexpr uint32_t WIDE_HIGH = 25;     // wide significand: 2^25 + 25 random bits, times 2^27,
constexpr uint32_t WIDE_LOW = 27;      //   plus 27 random bits
constexpr int SCALE_SPREAD = 256;      // scale exponents in [-256, 256)
constexpr uint32_t EXPONENT_BITS = 9;  // of a scale's draw: 512 values

// The widths of dense products, in turn: bits of the factors and vectors of
// A and of B, and of C0's factors.
struct DenseWidths {
  uint32_t aFactor, aVector, bFactor, bVector, c0;
};
constexpr DenseWidths DENSE_WIDTHS[] = {
    {10, 9, 8, 8, 26},   // A below 2^20, B below 2^17
    {8, 8, 10, 9, 26},   // the mirror
    {5, 14, 3, 13, 16},  // wide vectors, narrow factors
    {1, 18, 15, 1, 12},  // alpha, beta, s, t in {-1, 0, 1}: A's and B's values repeat by row and column
    {3, 4, 4, 3, 6},     // small integers, many repeated values and zeros
};
constexpr uint32_t DENSE_WIDTH_COUNT = sizeof(DENSE_WIDTHS) / sizeof(DENSE_WIDTHS[0]);

// The largest magnitude of alpha p + beta q with |alpha|, |beta| below
// 2^factor and |p|, |q| below 2^vector.
constexpr uint64_t denseIntegerBound(uint32_t factor, uint32_t vector) {
  return 2 * ((static_cast<uint64_t>(1) << factor) - 1) * ((static_cast<uint64_t>(1) << vector) - 1);
}

// The sum of absolute values that the exactness bound limits, in units of
// the element's power of two: (2^c0 - 1)^2 + r n maxA maxB. Fits 64 bits
// while maxA, maxB < 2^20 and r n <= 2^16.
constexpr uint64_t denseMagnitude(const DenseWidths& w, uint32_t n, uint32_t r) {
  const uint64_t maxC0 = (static_cast<uint64_t>(1) << w.c0) - 1;
  return maxC0 * maxC0 + static_cast<uint64_t>(r) * n * denseIntegerBound(w.aFactor, w.aVector) *
                             denseIntegerBound(w.bFactor, w.bVector);
}

constexpr uint64_t EXACT_LIMIT = static_cast<uint64_t>(1) << 53;  // integers below it are exact in double

constexpr bool denseWidthsHold(const DenseWidths& w) {
  const uint64_t narrow = static_cast<uint64_t>(1) << NARROW_BITS;
  return w.aFactor >= 1 && w.aVector >= 1 && w.bFactor >= 1 && w.bVector >= 1 && w.c0 >= 1 && w.c0 <= 26 &&
         denseIntegerBound(w.aFactor, w.aVector) < narrow && denseIntegerBound(w.bFactor, w.bVector) < narrow &&
         denseMagnitude(w, EXACT_ORDER_MAX, DENSE_REPEATS) < EXACT_LIMIT;
}

// From the width at index on (a recursion: std::all_of is constexpr only
// from C++20).
constexpr bool allDenseWidthsHold(uint32_t index = 0) {
  return index == DENSE_WIDTH_COUNT || (denseWidthsHold(DENSE_WIDTHS[index]) && allDenseWidthsHold(index + 1));
}
static_assert(static_cast<uint64_t>(DENSE_REPEATS) * EXACT_ORDER_MAX <= (1u << 16), "denseMagnitude would overflow");
static_assert(static_cast<uint64_t>(EXACT_ORDER_MAX) * EXACT_ORDER_MAX <= UINT32_MAX,
              "an element's index and a partner's place fit 32 bits");
static_assert(allDenseWidthsHold(), "a dense width breaks the exactness bound or the narrow-operand invariant");
static_assert(DENSE_REPEATS % 2 == 0, "an even r keeps mu nu + r(...) odd: no expected value is zero");
static_assert(WIDE_HIGH + 1 + WIDE_LOW == 53, "wide significands have 53 bits");
static_assert(2 * SCALE_SPREAD + 53 + 1 < 1023 && 2 * SCALE_SPREAD < 1022, "scales keep every value normal");

// What a draw is for: each (plan, purpose, index) gives independent bits.
enum ExactDraw : uint32_t { DRAW_A_ROW, DRAW_A_COLUMN, DRAW_B_ROW, DRAW_B_COLUMN, DRAW_C0_ROW, DRAW_C0_COLUMN };

// A bijective 64-bit mix with full avalanche.
VELDRUN_HOST_DEVICE inline uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// One key per product, from which every draw of the product follows.
VELDRUN_HOST_DEVICE inline uint64_t productKey(uint64_t seed, uint64_t productNumber) {
  return mix64(seed ^ mix64(productNumber + 0x9e3779b97f4a7c15ULL));
}

VELDRUN_HOST_DEVICE inline uint64_t exactDraw(uint64_t key, uint32_t purpose, uint32_t index) {
  return mix64(key + ((static_cast<uint64_t>(purpose) << 32) | index) * 0x9e3779b97f4a7c15ULL);
}

// bits bits of draw starting at bit at.
VELDRUN_HOST_DEVICE inline int64_t drawField(uint64_t draw, uint32_t at, uint32_t bits) {
  return static_cast<int64_t>((draw >> at) & ((static_cast<uint64_t>(1) << bits) - 1));
}

// A signed integer of magnitude below 2^bits: bits bits from at, the sign
// from bit signBit.
VELDRUN_HOST_DEVICE inline int64_t drawSigned(uint64_t draw, uint32_t at, uint32_t bits, uint32_t signBit) {
  const int64_t magnitude = drawField(draw, at, bits);
  return ((draw >> signBit) & 1) != 0 ? -magnitude : magnitude;
}

// Scale exponents in [-SCALE_SPREAD, SCALE_SPREAD), from the draw's top bits.
VELDRUN_HOST_DEVICE inline int drawExponent(uint64_t draw) {
  return static_cast<int>(drawField(draw, 54, EXPONENT_BITS)) - SCALE_SPREAD;
}

// 2^e for a normal e, built from its bits.
VELDRUN_HOST_DEVICE inline double powerOfTwo(int e) {
  const uint64_t bits = static_cast<uint64_t>(1023 + e) << 52;
  double value;
  memcpy(&value, &bits, sizeof value);
  return value;
}

// An integer below 2^53 in magnitude times 2^e: both exact.
VELDRUN_HOST_DEVICE inline double scaled(int64_t integer, int e) {
  return static_cast<double>(integer) * powerOfTwo(e);
}

// The plan's dense widths.
VELDRUN_HOST_DEVICE inline DenseWidths denseWidths(const ExactPlan& plan) {
  return DenseWidths{plan.aFactorBits, plan.aVectorBits, plan.bFactorBits, plan.bVectorBits, plan.c0Bits};
}

// The per-index quantities, each from its bits of one draw: scale exponent
// bits 54..62 (drawExponent).
// Dense: alpha, gamma, p, s bits 0..19 and sign bit 42; beta, delta, q, t
// bits 20..39 and sign bit 43.
VELDRUN_HOST_DEVICE inline int64_t denseFirst(uint64_t draw, uint32_t bits) { return drawSigned(draw, 0, bits, 42); }
VELDRUN_HOST_DEVICE inline int64_t denseSecond(uint64_t draw, uint32_t bits) { return drawSigned(draw, 20, bits, 43); }
// C0's odd factors (draws of their own): 2m + 1 with m below 2^(bits - 1),
// sign bit 63.
VELDRUN_HOST_DEVICE inline int64_t c0Factor(uint64_t draw, uint32_t bits) {
  const int64_t odd = 2 * drawField(draw, 0, bits - 1) + 1;
  return (draw >> 63) != 0 ? -odd : odd;
}
// Wide: the high part alpha (2^25 + bits 0..24), the low part q (bits
// 25..51), sign bit 53.
VELDRUN_HOST_DEVICE inline int64_t wideHigh(uint64_t draw) {
  return (static_cast<int64_t>(1) << WIDE_HIGH) + drawField(draw, 0, WIDE_HIGH);
}
VELDRUN_HOST_DEVICE inline int64_t wideLow(uint64_t draw) { return drawField(draw, 25, WIDE_LOW); }
VELDRUN_HOST_DEVICE inline int64_t wideSign(uint64_t draw) { return ((draw >> 53) & 1) != 0 ? -1 : 1; }

// pi(x) of the wide kinds' partner.
// x, stride and offset are below n <= EXACT_ORDER_MAX = 2^13, so 32 bits
// hold x * stride + offset, and the GPU divides in 32 bits, far faster than
// in 64.
VELDRUN_HOST_DEVICE inline uint32_t partnerOf(const ExactPlan& plan, uint32_t x) {
  return (x * plan.stride + plan.offset) % plan.n;
}

VELDRUN_HOST_DEVICE inline double exactA(const ExactPlan& plan, uint64_t key, uint32_t row, uint32_t k) {
  const uint64_t rowDraw = exactDraw(key, DRAW_A_ROW, row);
  const int e = drawExponent(rowDraw);
  if (plan.kind == ExactKind::Dense) {
    const uint64_t columnDraw = exactDraw(key, DRAW_A_COLUMN, k);
    const int64_t integer = denseFirst(rowDraw, plan.aFactorBits) * denseFirst(columnDraw, plan.aVectorBits) +
                            denseSecond(rowDraw, plan.aFactorBits) * denseSecond(columnDraw, plan.aVectorBits);
    return scaled(integer, e);
  }
  if (plan.kind == ExactKind::WideA) {
    const int64_t magnitude = (wideHigh(rowDraw) << WIDE_LOW) + wideLow(exactDraw(key, DRAW_A_COLUMN, k));
    return scaled(wideSign(rowDraw) * magnitude, e);
  }
  return k == partnerOf(plan, row) ? scaled(wideSign(rowDraw), e) : 0.0;
}

VELDRUN_HOST_DEVICE inline double exactB(const ExactPlan& plan, uint64_t key, uint32_t k, uint32_t column) {
  const uint64_t columnDraw = exactDraw(key, DRAW_B_COLUMN, column);
  const int e = drawExponent(columnDraw);
  if (plan.kind == ExactKind::Dense) {
    const uint64_t rowDraw = exactDraw(key, DRAW_B_ROW, k);
    const int64_t integer = denseFirst(columnDraw, plan.bFactorBits) * denseFirst(rowDraw, plan.bVectorBits) +
                            denseSecond(columnDraw, plan.bFactorBits) * denseSecond(rowDraw, plan.bVectorBits);
    return scaled(integer, e);
  }
  if (plan.kind == ExactKind::WideB) {
    const int64_t magnitude = (wideHigh(columnDraw) << WIDE_LOW) + wideLow(exactDraw(key, DRAW_B_ROW, k));
    return scaled(wideSign(columnDraw) * magnitude, e);
  }
  return k == partnerOf(plan, column) ? scaled(wideSign(columnDraw), e) : 0.0;
}

VELDRUN_HOST_DEVICE inline double exactC0(const ExactPlan& plan, uint64_t key, uint32_t row, uint32_t column) {
  if (plan.kind != ExactKind::Dense) return 0.0;
  const int e = drawExponent(exactDraw(key, DRAW_A_ROW, row)) + drawExponent(exactDraw(key, DRAW_B_COLUMN, column));
  return scaled(c0Factor(exactDraw(key, DRAW_C0_ROW, row), plan.c0Bits) *
                    c0Factor(exactDraw(key, DRAW_C0_COLUMN, column), plan.c0Bits),
                e);
}

VELDRUN_HOST_DEVICE inline uint64_t bitsOf(double value) {
  uint64_t bits;
  memcpy(&bits, &value, sizeof bits);
  return bits;
}

// One thread's share of the fill: every stride-th element from firstIndex of
// A, B and C0, its OR of A's and B's bits and of their complements in
// bits[OPERAND_BITS_WORDS]. The grid steps in 64 bits; an element's index
// is below n * n <= 2^26, so its row and column are divided out in 32.
VELDRUN_HOST_DEVICE inline void exactFillThread(const ExactPlan& plan, double* a, double* b, double* c,
                                                uint64_t firstIndex, uint64_t stride,
                                                unsigned long long bits[OPERAND_BITS_WORDS]) {
  const uint64_t key = productKey(plan.seed, plan.productNumber);
  const uint64_t count = static_cast<uint64_t>(plan.n) * plan.n;
  for (int word = 0; word < OPERAND_BITS_WORDS; ++word) bits[word] = 0;
  for (uint64_t index = firstIndex; index < count; index += stride) {
    const auto element = static_cast<uint32_t>(index);
    const uint32_t row = element % plan.n;
    const uint32_t column = element / plan.n;
    const double aValue = exactA(plan, key, row, column);
    const double bValue = exactB(plan, key, row, column);
    a[index] = aValue;
    b[index] = bValue;
    c[index] = exactC0(plan, key, row, column);
    bits[A_ONES] |= bitsOf(aValue);
    bits[A_ZEROS] |= ~bitsOf(aValue);
    bits[B_ONES] |= bitsOf(bValue);
    bits[B_ZEROS] |= ~bitsOf(bValue);
  }
}
