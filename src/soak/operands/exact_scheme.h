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
// Rounded kinds: one DGEMM (r = 1) into C0 = 0, every element rounded once,
// so that rounding to nearest even, the guard and sticky bits and the low
// bits of the multiplier are checked exactly. Their scale exponents lie in
// windows of EXPONENT_WINDOW values that the plan places over the whole
// range of doubles (exponentWindowFor), from subnormal results to operands
// and results next to the largest finite double.
//
// Rounded product, full 53-bit significands in both operands through a
// permutation pi:
//   A[i][k] = a_i = s_i X_i 2^(eA_i - 52) where k = pi(i), else 0;  X_i in [2^52, 2^53)
//   B[k][j] = the double of sign s_k ^ sigma_j, fraction f_k ^ g_j, exponent eB_j
//   C[i][j] = RN(a_i B[pi(i)][j])
// Proof: the one nonzero term of element (i, j) is k = pi(i). Every other
// term is 0 times a finite value, an exact zero. Any summation order, split
// or fused, forms sums of a subset of the terms plus C0 = 0: a sum without
// the nonzero term is a zero; the first operation that takes the nonzero
// term in rounds it once (a*b + z with z an exact zero, fused or not, is
// RN(a*b) as long as a*b is not zero) and every later operation adds an exact
// zero to a nonzero double, which is exact. So C = RN(a_i B[pi(i)][j]),
// which the host's IEEE multiply computes, with gradual underflow where the
// product is subnormal (deterministic on the GPU as on the host: FP64 never
// flushes to zero). Ranges: eA, eB in [-1022, 1023] keep both operands
// normal; |a b| lies in [2^(eA + eB), 2^(eA + eB + 2)), so eA + eB >= -1074
// keeps RN(a b) >= 2^-1074, never zero, and eA + eB <= 1021 keeps it <= 2^1023,
// never infinite (ROUNDED_PRODUCT_LIMITS, checked for every window below).
//
// Rounded sum, two exact terms per element, their sum rounded once:
//   A[i][k1] = a1_i = s1_i X_i 2^(eA_i - 52),    X_i in [2^52, 2^53)
//   A[i][k2] = a2_i = s2_i m_i 2^(eA_i - dA_i - 25),  m_i odd in [2^25, 2^26)
//   B[k1][j] = b1_j = sigma1_j 2^eB_j
//   B[k2][j] = b2_j = sigma2_j q_j 2^(eB_j - dB_j - 26),  q_j odd in [2^26, 2^27)
// every other element of A and B zero, k1 = pi(0) != k2 = pi(1), and
//   C[i][j] = RN(t1 + t2),  t1 = a1_i b1_j = +-X_i 2^(E - 52),
//                           t2 = a2_i b2_j = +-m_i q_j 2^(E - D - 51)
// with E = eA_i + eB_j, D = dA_i + dB_j in [2, 2 ROUNDED_SHIFT_MAX].
// Proof: t1 and t2 are exact (a 53-bit integer times a power of two whose
// exponent is at least -1074; m q < 2^53). Every other term is an exact zero.
// Any summation order, split or fused, forms sums of subsets: 0, t1, t2
// (exact), and t1 + t2, which it rounds once; adding exact zeros to a
// nonzero double changes nothing; fused, fma(a2, b2, t1) is RN(t1 + t2) too.
// t1 + t2 is never zero: in units of 2^(E - D - 51), t1 is X 2^(D - 1), even
// as D >= 2, and t2 is m q, odd. With D = 2 the exact sum, 2X +- m q, is odd:
// in [2^53, 2^54) its one bit too many is a tie, rounded to even, and
// rows and columns with dA = 1 and dB = 1 (a quarter of the elements) make
// such sums common; larger D set the guard and sticky bits every way. Signs
// are drawn apart, so sums and differences both occur. Ranges
// (ROUNDED_SUM_LIMITS): E >= -958 keeps t2 >= 2^(E - D) normal at the
// largest D, and its lowest bit above 2^-1074; eA - dA - 25 >= -1074 and
// eB - dB - 26 >= -1074 keep a2 and b2 exact, subnormal at the low end (the
// oracle holds them scaled apart: roundedSumScale); E <= 1021 keeps
// |t1| < 2^1022 and |t2| < 2^E, so |t1 + t2| < 2^1023 rounds to a finite
// value. The results are never subnormal: the rounded products have those.
//
// Fault-model note: dense integers stay below 2^20 and the wide kinds'
// partners are powers of two or zero, so those kinds never multiply two
// operands with set fraction bits below their top 20 significand bits; the
// rounded kinds do, in nearly every term.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/host_device.h"
#include "soak/operands/exact_product.h"

constexpr uint32_t DENSE_REPEATS = 4;              // r of dense products
constexpr uint32_t WIDE_REPEATS = 2;               // r of wide products: m * term stays exact for m <= 2
constexpr uint32_t NARROW_BITS = 20;               // dense integers below 2^20: fraction bits 0..32 zero
constexpr uint32_t WIDE_HIGH = 25;                 // wide significand: 2^25 + 25 random bits, times 2^27,
constexpr uint32_t WIDE_LOW = 27;                  //   plus 27 random bits
constexpr int SCALE_SPREAD = 256;                  // scale exponents in [-256, 256)
constexpr uint32_t EXPONENT_BITS = 9;              // of a scale's draw: 512 values
constexpr uint32_t ROUNDED_REPEATS = 1;            // r of rounded products: one DGEMM into C0 = 0
constexpr uint32_t WINDOW_BITS = 8;                // a rounded kind's scale exponents: 2^8 per window
constexpr int EXPONENT_WINDOW = 1 << WINDOW_BITS;  // scale exponents per window: 256
constexpr uint32_t EXPONENT_WINDOWS = 5;           // windows a rounded kind's results step through
constexpr uint32_t ROUNDED_SHIFT_BITS = 5;         // rounded sum: dA, dB in [1, 2^5]
constexpr int ROUNDED_SHIFT_MAX = 1 << ROUNDED_SHIFT_BITS;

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

// The scale exponents a rounded kind's values may take: A's (eA), B's (eB)
// and their sum (E), each within [low, high].
struct ExponentLimits {
  int aLow, aHigh, bLow, bHigh, sumLow, sumHigh;
};
constexpr ExponentLimits ROUNDED_PRODUCT_LIMITS = {-1022, 1023, -1022, 1023, -1074, 1021};
// Rounded sum: a2's and b2's lowest bits at 2^-1074 at the largest shifts
// (dA = dB = ROUNDED_SHIFT_MAX); t2 >= 2^(E - D) normal, so E >= -1022 + 2
// ROUNDED_SHIFT_MAX (then t2's lowest bit, 2^(E - D - 51), is above
// 2^-1074 too); a1 = X 2^(eA - 52) needs eA >= -1022, which the first bound
// keeps.
constexpr ExponentLimits ROUNDED_SUM_LIMITS = {
    -1074 + 25 + ROUNDED_SHIFT_MAX, 1023, -1074 + 26 + ROUNDED_SHIFT_MAX, 1023, -1022 + 2 * ROUNDED_SHIFT_MAX, 1021};
static_assert(ROUNDED_SUM_LIMITS.aLow >= -1022, "a1 keeps its 53 bits");

// The lowest scale exponents of A's and of B's window: window number
// `window` of EXPONENT_WINDOWS puts the lowest sum at a step through the
// limits of the sum, and A's window at the highest place the limits allow
// (highEnd) or the lowest, B's taking the rest. Successive windows at
// alternating ends reach, in EXPONENT_WINDOWS products, the lowest and the
// highest exponents of A, of B and of the result.
struct ExponentWindow {
  int a, b;
};
constexpr int windowSumLow(const ExponentLimits& limits, uint32_t window) {
  return limits.sumLow + static_cast<int>(window) * (limits.sumHigh - 2 * (EXPONENT_WINDOW - 1) - limits.sumLow) /
                             static_cast<int>(EXPONENT_WINDOWS - 1);
}
constexpr int smaller(int x, int y) { return x < y ? x : y; }
constexpr int larger(int x, int y) { return x > y ? x : y; }
constexpr ExponentWindow exponentWindowFor(const ExponentLimits& limits, uint32_t window, bool highEnd) {
  const int sum = windowSumLow(limits, window);
  const int a = highEnd ? smaller(limits.aHigh - EXPONENT_WINDOW + 1, sum - limits.bLow)
                        : larger(limits.aLow, sum - limits.bHigh + EXPONENT_WINDOW - 1);
  return ExponentWindow{a, sum - a};
}

// Every exponent a window holds is within the limits.
constexpr bool windowHolds(const ExponentLimits& limits, const ExponentWindow& w) {
  return w.a >= limits.aLow && w.a + EXPONENT_WINDOW - 1 <= limits.aHigh && w.b >= limits.bLow &&
         w.b + EXPONENT_WINDOW - 1 <= limits.bHigh && w.a + w.b >= limits.sumLow &&
         w.a + w.b + 2 * (EXPONENT_WINDOW - 1) <= limits.sumHigh;
}
constexpr bool allWindowsHold(const ExponentLimits& limits, uint32_t window = 0) {
  return window == EXPONENT_WINDOWS ||
         (windowHolds(limits, exponentWindowFor(limits, window, false)) &&
          windowHolds(limits, exponentWindowFor(limits, window, true)) && allWindowsHold(limits, window + 1));
}
// The windows of the sum leave no exponent of the limits out.
constexpr bool windowsCoverTheSums(const ExponentLimits& limits, uint32_t window = 1) {
  return window == EXPONENT_WINDOWS
             ? windowSumLow(limits, EXPONENT_WINDOWS - 1) + 2 * (EXPONENT_WINDOW - 1) == limits.sumHigh
             : windowSumLow(limits, window) <= windowSumLow(limits, window - 1) + 2 * (EXPONENT_WINDOW - 1) + 1 &&
                   windowsCoverTheSums(limits, window + 1);
}
static_assert(allWindowsHold(ROUNDED_PRODUCT_LIMITS) && allWindowsHold(ROUNDED_SUM_LIMITS),
              "a rounded kind's exponent window leaves its limits");
static_assert(windowsCoverTheSums(ROUNDED_PRODUCT_LIMITS) && windowsCoverTheSums(ROUNDED_SUM_LIMITS),
              "the windows leave a result exponent out");
static_assert(windowSumLow(ROUNDED_PRODUCT_LIMITS, 0) == -1074 && ROUNDED_PRODUCT_LIMITS.sumHigh == 1021,
              "rounded products reach subnormal results and results next to the largest double");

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

VELDRUN_HOST_DEVICE inline uint64_t bitsOf(double value) {
  uint64_t bits;
  memcpy(&bits, &value, sizeof bits);
  return bits;
}

VELDRUN_HOST_DEVICE inline double valueOfBits(uint64_t bits) {
  double value;
  memcpy(&value, &bits, sizeof value);
  return value;
}

constexpr uint64_t SIGN_BIT = uint64_t{1} << 63;
constexpr uint64_t FRACTION_BITS = (uint64_t{1} << 52) - 1;

// Rounded kinds. A scale exponent in the window from low, its place from a
// draw d of bits 52..60 (0..511): 1/20 of the rows (and of the columns) at
// the bottom of the window (d < 26), 1/20 on every other one of the next 51, a
// quarter at the top (d >= 384), the rest spread over the middle. So every
// product whose window holds them has results at both ends of it (at the
// bottom, 1/400 of its elements; at the top, 1/16), yet few results near the
// bottom: there, in the lowest window, they are subnormal, and each
// subnormal costs the host's check a microcode assist on x86.
VELDRUN_HOST_DEVICE inline int windowExponent(uint64_t draw, int low) {
  const auto d = static_cast<int>(drawField(draw, 52, WINDOW_BITS + 1));
  const int lowPlaces = 52;  // the bottom place and the next 51
  const int topDraws = 384;  // d from here: the top place
  int place = EXPONENT_WINDOW - 1;
  if (d < lowPlaces / 2) {
    place = 0;
  } else if (d < lowPlaces) {
    place = 2 * (d - lowPlaces / 2) + 1;
  } else if (d < topDraws) {
    place = lowPlaces + (d - lowPlaces) * (EXPONENT_WINDOW - 1 - lowPlaces) / (topDraws - lowPlaces);
  }
  return low + place;
}
VELDRUN_HOST_DEVICE inline int64_t topSign(uint64_t draw) { return (draw >> 63) != 0 ? -1 : 1; }
// The normal double with the draw's sign (bit 63) and fraction (bits 0..51)
// and exponent e in [-1022, 1023]: +-X 2^(e - 52), X in [2^52, 2^53).
VELDRUN_HOST_DEVICE inline double fullSignificand(uint64_t draw, int e) {
  return valueOfBits((draw & (SIGN_BIT | FRACTION_BITS)) | (static_cast<uint64_t>(e + 1023) << 52));
}
// integer 2^e, |integer| < 2^53, for any e that makes it representable
// (subnormal included): times two normal powers of two, the first product
// exact (between 2^-537 and 2^565), the second exact because its result is
// representable.
VELDRUN_HOST_DEVICE inline double dyadic(int64_t integer, int e) {
  const int first = e / 2;
  return static_cast<double>(integer) * powerOfTwo(first) * powerOfTwo(e - first);
}
// Rounded product: B's row part (sign and fraction of row k) and column part
// (sign, fraction and the window's exponent of column j); B[k][j] is the
// double of their XOR.
VELDRUN_HOST_DEVICE inline uint64_t roundedRowBits(uint64_t draw) { return draw & (SIGN_BIT | FRACTION_BITS); }
VELDRUN_HOST_DEVICE inline uint64_t roundedColumnBits(uint64_t draw, int low) {
  return (draw & (SIGN_BIT | FRACTION_BITS)) | (static_cast<uint64_t>(windowExponent(draw, low) + 1023) << 52);
}
// Rounded sum, the second term's draw: an odd significand with its top bit
// at 2^bits (2^bits + 2 field + 1, the field bits 0..bits-2), the shift d in
// [1, ROUNDED_SHIFT_MAX] (1 where bit 40 is set, else 1 + bits 32..36), the
// sign bit 63.
VELDRUN_HOST_DEVICE inline int64_t roundedOdd(uint64_t draw, uint32_t bits) {
  return (static_cast<int64_t>(1) << bits) + 2 * drawField(draw, 0, bits - 1) + 1;
}
VELDRUN_HOST_DEVICE inline int roundedShift(uint64_t draw) {
  return ((draw >> 40) & 1) != 0 ? 1 : 1 + static_cast<int>(drawField(draw, 32, ROUNDED_SHIFT_BITS));
}
constexpr uint32_t A2_BITS = 25;  // a2 = m 2^(eA - dA - 25), m odd in [2^25, 2^26)
constexpr uint32_t B2_BITS = 26;  // b2 = q 2^(eB - dB - 26), q odd in [2^26, 2^27)
static_assert(A2_BITS + 1 + B2_BITS + 1 <= 53, "m q below 2^53: the second term is exact");

// Rounded sum: a2 of row i and b2 of column j as integer 2^exponent.
struct ScaledInteger {
  int64_t integer;
  int exponent;
};
VELDRUN_HOST_DEVICE inline ScaledInteger roundedSecondA(const ExactPlan& plan, uint64_t key, uint32_t row) {
  const uint64_t second = exactDraw(key, DRAW_A_COLUMN, row);
  return ScaledInteger{topSign(second) * roundedOdd(second, A2_BITS),
                       windowExponent(exactDraw(key, DRAW_A_ROW, row), plan.aExponent) - roundedShift(second) -
                           static_cast<int>(A2_BITS)};
}
VELDRUN_HOST_DEVICE inline ScaledInteger roundedSecondB(const ExactPlan& plan, uint64_t key, uint32_t column) {
  const uint64_t second = exactDraw(key, DRAW_B_ROW, column);
  return ScaledInteger{topSign(second) * roundedOdd(second, B2_BITS),
                       windowExponent(exactDraw(key, DRAW_B_COLUMN, column), plan.bExponent) - roundedShift(second) -
                           static_cast<int>(B2_BITS)};
}

// The oracle's scale s of a rounded sum's second factors: the oracle holds
// a2 2^s and b2 2^-s, whose product is t2 exactly, so that neither is
// subnormal and the host's check meets no subnormal operand (each a
// microcode assist on x86). a2 >= 2^(eA - ROUNDED_SHIFT_MAX) and likewise
// b2, so only a window below SECOND_NORMAL_LOW can make one subnormal, and
// the windows' lowest sum keeps the two from being low at once.
constexpr int SECOND_NORMAL_LOW = -1022 + ROUNDED_SHIFT_MAX;
constexpr int roundedSumScale(int aLow, int bLow) {
  return (aLow < SECOND_NORMAL_LOW ? SECOND_NORMAL_LOW - aLow : 0) -
         (bLow < SECOND_NORMAL_LOW ? SECOND_NORMAL_LOW - bLow : 0);
}
// Every scaled second factor of the window is normal and finite:
// a2 2^s in [2^(aLow - 32 + s), 2^(aLow + 256 + s)), b2 2^-s likewise.
constexpr bool roundedSumScaleHolds(const ExponentWindow& w) {
  const int scale = roundedSumScale(w.a, w.b);
  return w.a - ROUNDED_SHIFT_MAX + scale >= -1022 && w.a + EXPONENT_WINDOW + scale <= 1024 &&
         w.b - ROUNDED_SHIFT_MAX - scale >= -1022 && w.b + EXPONENT_WINDOW - scale <= 1024;
}
constexpr bool allRoundedSumScalesHold(uint32_t window = 0) {
  return window == EXPONENT_WINDOWS || (roundedSumScaleHolds(exponentWindowFor(ROUNDED_SUM_LIMITS, window, false)) &&
                                        roundedSumScaleHolds(exponentWindowFor(ROUNDED_SUM_LIMITS, window, true)) &&
                                        allRoundedSumScalesHold(window + 1));
}
static_assert(allRoundedSumScalesHold(), "a rounded sum's scaled second factor would be subnormal or infinite");

VELDRUN_HOST_DEVICE inline double roundedA(const ExactPlan& plan, uint64_t key, uint32_t row, uint32_t k) {
  const uint64_t rowDraw = exactDraw(key, DRAW_A_ROW, row);
  const int e = windowExponent(rowDraw, plan.aExponent);
  if (plan.kind == ExactKind::RoundedProduct) return k == partnerOf(plan, row) ? fullSignificand(rowDraw, e) : 0.0;
  if (k == partnerOf(plan, 0)) return fullSignificand(rowDraw, e);
  if (k != partnerOf(plan, 1)) return 0.0;
  const ScaledInteger a2 = roundedSecondA(plan, key, row);
  return dyadic(a2.integer, a2.exponent);
}

VELDRUN_HOST_DEVICE inline double roundedB(const ExactPlan& plan, uint64_t key, uint32_t k, uint32_t column) {
  const uint64_t columnDraw = exactDraw(key, DRAW_B_COLUMN, column);
  if (plan.kind == ExactKind::RoundedProduct) {
    return valueOfBits(roundedRowBits(exactDraw(key, DRAW_B_ROW, k)) ^ roundedColumnBits(columnDraw, plan.bExponent));
  }
  const int e = windowExponent(columnDraw, plan.bExponent);
  if (k == partnerOf(plan, 0)) return dyadic(topSign(columnDraw), e);
  if (k != partnerOf(plan, 1)) return 0.0;
  const ScaledInteger b2 = roundedSecondB(plan, key, column);
  return dyadic(b2.integer, b2.exponent);
}

VELDRUN_HOST_DEVICE inline bool roundedKind(ExactKind kind) {
  return kind == ExactKind::RoundedProduct || kind == ExactKind::RoundedSum;
}

VELDRUN_HOST_DEVICE inline double exactA(const ExactPlan& plan, uint64_t key, uint32_t row, uint32_t k) {
  if (roundedKind(plan.kind)) return roundedA(plan, key, row, k);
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
  if (roundedKind(plan.kind)) return roundedB(plan, key, k, column);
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

// The band of the exponent range a nonzero value lies in, as a bit of a
// 64-bit word: its biased exponent (0 for a subnormal) over
// EXPONENT_BAND_WIDTH. Zero is in no band.
VELDRUN_HOST_DEVICE inline uint64_t exponentBand(double value) {
  const uint64_t bits = bitsOf(value);
  if ((bits & ~SIGN_BIT) == 0) return 0;
  return uint64_t{1} << (((bits >> 52) & 0x7ff) / EXPONENT_BAND_WIDTH);
}

// One thread's share of the fill: every stride-th element from firstIndex of
// A, B and C0, its OR of A's and B's bits, of their complements and of
// their exponent bands in bits[OPERAND_BITS_WORDS]. The grid steps in 64 bits; an element's index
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
    bits[A_EXPONENTS] |= exponentBand(aValue);
    bits[B_EXPONENTS] |= exponentBand(bValue);
  }
}
