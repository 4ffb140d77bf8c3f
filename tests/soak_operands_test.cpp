// The soak's operands: the exactness bound at its edge, the host's oracle
// against products computed independently, the check of every element, the
// fills through the compiled launch on the simulated runtime, the coverage
// of operand bits over a run, the digest, and which multiplier faults exact
// products can and cannot show.
#include <cublas_v2.h>
#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sim/sim_platform.h"
#include "soak/operands/entropy_body.h"
#include "soak/operands/entropy_product.h"
#include "soak/operands/exact_expected.h"
#include "soak/operands/exact_product.h"
#include "soak/operands/exact_scheme.h"
#include "soak/operands/operand_grid.h"

namespace {

using Int128 = __int128;

// Reinterprets a double as its 64 IEEE bits through memcpy. The tests compare these words rather
// than values, so +0 and -0 differ and a NaN never passes as equal to a number.
uint64_t bits(double value) {
  uint64_t word;
  std::memcpy(&word, &value, sizeof word);
  return word;
}

// The inverse of bits: turns a word back into the double it encodes. The tests use it to flip
// single bits of elements.
double fromBits(uint64_t word) {
  double value;
  std::memcpy(&value, &word, sizeof value);
  return value;
}

// The 52 stored fraction bits of a double. The entropy test joins this mask with the sign bit, bit
// 63, to ask that each of those positions took both values.
constexpr uint64_t FRACTION_MASK = (static_cast<uint64_t>(1) << 52) - 1;

// The three operands of a plan, element by element from the scheme's
// formulas, column-major.
struct Operands {
  uint32_t n;
  std::vector<double> a, b, c0;
};

// Builds all three operands on the host straight from exactA, exactB and exactC0 under the plan's
// product key, never through a fill kernel. The fill test compares the device's operands bitwise
// against these, and the host products below take them as input.
Operands operandsOf(const ExactPlan& plan) {
  const uint32_t n = plan.n;
  const uint64_t key = productKey(plan.seed, plan.productNumber);
  Operands operands{n, std::vector<double>(static_cast<size_t>(n) * n), std::vector<double>(static_cast<size_t>(n) * n),
                    std::vector<double>(static_cast<size_t>(n) * n)};
  for (uint32_t column = 0; column < n; ++column) {
    for (uint32_t row = 0; row < n; ++row) {
      // Column-major: element (row, column) sits at column * n + row, the layout every loop here
      // and the DGEMM calls use.
      const size_t index = static_cast<size_t>(column) * n + row;
      operands.a[index] = exactA(plan, key, row, column);
      operands.b[index] = exactB(plan, key, row, column);
      operands.c0[index] = exactC0(plan, key, row, column);
    }
  }
  return operands;
}

// A double as odd integer times 2^exponent (0 as 0 times 2^0), exactly.
struct Dyadic {
  // The odd part. Two 53-bit odd parts multiply to at most 106 bits, so a term's product fits
  // without overflow.
  Int128 odd;
  int exponent;
};

Dyadic dyadicOf(double value) {
  if (value == 0.0) return Dyadic{0, 0};
  int exponent = 0;
  const double fraction = std::frexp(value, &exponent);
  auto integer = static_cast<int64_t>(std::ldexp(fraction, 53));
  exponent -= 53;
  // Works for negative integers too: an even negative leaves remainder 0 and halves exactly, and
  // an odd one leaves -1 and stops the loop.
  while (integer % 2 == 0) {
    integer /= 2;
    ++exponent;
  }
  return Dyadic{integer, exponent};
}

// How a value was rounded to double.
struct Rounding {
  bool inexact;  // bits were dropped
  bool tie;      // exactly half a last place was dropped
  bool up;       // the magnitude was rounded up
};

// sum 2^base rounded to the nearest double, ties to even, with gradual
// underflow: in integers alone, without the machine's floating point.
double roundToDouble(Int128 sum, int base, Rounding* rounding) {
  *rounding = Rounding{false, false, false};
  // An exact zero sum comes back as +0.0 and is marked exact, whatever the signs of the terms
  // were.
  if (sum == 0) return 0.0;
  const bool negative = sum < 0;
  auto magnitude = static_cast<unsigned __int128>(negative ? -sum : sum);
  // length counts the bits of the magnitude. The loop stops at the top set bit's position, and one
  // more gives the width. Example: 5, binary 101, stops at 2, so length is 3.
  int length = 0;
  while ((magnitude >> length) > 1) ++length;
  ++length;
  // The last place kept: the 53rd bit, but never below 2^-1074.
  const int last = std::max(base + length - 53, -1074);
  // When last is at or below base, the magnitude already fits in the kept bits. The value is then
  // exact and the rounding stays all false.
  if (last > base) {
    const int shift = last - base;
    unsigned __int128 kept = magnitude >> shift;
    const unsigned __int128 rest = magnitude - (kept << shift);
    // half is the weight of half a last place within the dropped bits. shift is at least 1 here,
    // so the shift by shift - 1 is defined.
    const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
    // Rounds to nearest, ties to even: up when more than half was dropped, or when exactly half
    // was dropped and the kept part is odd. Example: kept 5 with rest equal to half becomes 6,
    // while kept 4 with the same rest stays 4.
    const bool up = rest > half || (rest == half && (kept & 1) != 0);
    *rounding = Rounding{rest != 0, rest == half, up};
    // The increment can carry to 2^53 when kept was 2^53 - 1. That power of two is still exact as
    // a double, one bit wider.
    if (up) ++kept;
    magnitude = kept;
    base = last;
  }
  // kept is at most 2^53, so the uint64 and double conversions are exact and ldexp only scales by
  // a power of two. Past the largest double the result is infinite, which exactElement reports as
  // a failure.
  const double value = std::ldexp(static_cast<double>(static_cast<uint64_t>(magnitude)), base);
  return negative ? -value : value;
}

// C0 + r*A*B element (row, column) in exact integer arithmetic, then
// rounded once to nearest even: true, with the value and how it was
// rounded, when the exact sum fits 128 bits and the value is finite.
bool exactElement(const Operands& operands, uint32_t repeats, uint32_t row, uint32_t column, double* value,
                  Rounding* rounding) {
  // Collects C0 and each nonzero product of A's row and B's column as odd-times-power terms, with
  // each product repeated once per pass. It aligns every term to the smallest exponent present and
  // adds them in Int128, so the only rounding is the final roundToDouble. Nothing here calls the
  // oracle, and the first oracle test compares the oracle bitwise against this result.
  const uint32_t n = operands.n;
  std::vector<Dyadic> terms;
  terms.push_back(dyadicOf(operands.c0[static_cast<size_t>(column) * n + row]));
  for (uint32_t k = 0; k < n; ++k) {
    const Dyadic a = dyadicOf(operands.a[static_cast<size_t>(k) * n + row]);
    const Dyadic b = dyadicOf(operands.b[static_cast<size_t>(column) * n + k]);
    // Zero factors add nothing and are skipped, so their exponent 0 cannot pull the common base
    // down.
    if (a.odd == 0 || b.odd == 0) continue;
    for (uint32_t copy = 0; copy < repeats; ++copy) terms.push_back(Dyadic{a.odd * b.odd, a.exponent + b.exponent});
  }
  // 2^20 is above every double's exponent, so it stands only until the first nonzero term. If
  // every term is zero, base keeps this value, the sum is 0 and the result is +0.
  int base = 1 << 20;
  for (const Dyadic& term : terms) {
    if (term.odd != 0) base = std::min(base, term.exponent);
  }
  Int128 sum = 0;
  for (const Dyadic& term : terms) {
    if (term.odd == 0) continue;
    int bitsOfOdd = 0;
    while ((term.odd < 0 ? -term.odd : term.odd) >> bitsOfOdd != 0) ++bitsOfOdd;
    // A term needing more than 124 bits after alignment to base ends the call with false, rather
    // than shifting past the width of Int128.
    if (bitsOfOdd + term.exponent - base > 124) return false;  // beyond 128 bits
    // term.exponent - base is never negative, because base is the least exponent among the nonzero
    // terms.
    sum += term.odd * (static_cast<Int128>(1) << (term.exponent - base));
  }
  *value = roundToDouble(sum, base, rounding);
  return std::isfinite(*value);
}

// The product as a GPU that splits the sum over k might form it: every
// term rounded, then added pairwise as a tree, C0 last.
std::vector<double> accumulatePairwise(const Operands& operands, uint32_t repeats) {
  // Each pass forms the n products of one element rounded to double, then folds them as a tree: at
  // width 1 it adds pairs (0,1), (2,3) and so on, at width 2 pairs (0,2), (4,6), doubling until
  // one sum is left in partial[0]. Example for n = 5: p0+=p1 and p2+=p3, then p0+=p2, then p0+=p4.
  // Orders that are not powers of two, such as 72, work because the inner loop stops once k +
  // width reaches n. The tree's sum is added to C last, and each pass adds onto the previous
  // pass's result.
  const uint32_t n = operands.n;
  std::vector<double> c = operands.c0;
  std::vector<double> partial(n);
  for (uint32_t pass = 0; pass < repeats; ++pass) {
    for (uint32_t column = 0; column < n; ++column) {
      for (uint32_t row = 0; row < n; ++row) {
        for (uint32_t k = 0; k < n; ++k)
          partial[k] = operands.a[static_cast<size_t>(k) * n + row] * operands.b[static_cast<size_t>(column) * n + k];
        for (uint32_t width = 1; width < n; width *= 2) {
          for (uint32_t k = 0; k + width < n; k += 2 * width) partial[k] += partial[k + width];
        }
        c[static_cast<size_t>(column) * n + row] = partial[0] + c[static_cast<size_t>(column) * n + row];
      }
    }
  }
  return c;
}

// The product as a GPU might form it: C0, then r passes over k in the given
// order, each term fused into the sum or rounded first; or, given multiply,
// a faulty multiplier's term added.
std::vector<double> accumulate(const Operands& operands, uint32_t repeats, bool descending, bool fused,
                               const std::function<double(double, double)>& multiply) {
  // Each pass starts each element's sum from its current value in c, so after r passes the result
  // holds C0 plus r full passes over k. A given multiply takes precedence over fused, and with
  // neither, every product is rounded before it is added. The fault tests pass the faulty
  // multiplier here with ascending order and no fusing.
  const uint32_t n = operands.n;
  std::vector<double> c = operands.c0;
  for (uint32_t pass = 0; pass < repeats; ++pass) {
    for (uint32_t column = 0; column < n; ++column) {
      for (uint32_t row = 0; row < n; ++row) {
        double sum = c[static_cast<size_t>(column) * n + row];
        for (uint32_t step = 0; step < n; ++step) {
          const uint32_t k = descending ? n - 1 - step : step;
          const double a = operands.a[static_cast<size_t>(k) * n + row];
          const double b = operands.b[static_cast<size_t>(column) * n + k];
          if (multiply) {
            sum += multiply(a, b);
          } else if (fused) {
            sum = std::fma(a, b, sum);
          } else {
            sum += a * b;
          }
        }
        c[static_cast<size_t>(column) * n + row] = sum;
      }
    }
  }
  return c;
}

// Builds the whole expected product element by element from exactExpected, column-major like the
// operands. Tests flip bits in copies of it to build wrong products.
std::vector<double> expectedProduct(const ExactOracle& oracle) {
  const uint32_t n = oracle.n;
  std::vector<double> product(static_cast<size_t>(n) * n);
  for (uint32_t column = 0; column < n; ++column) {
    for (uint32_t row = 0; row < n; ++row)
      product[static_cast<size_t>(column) * n + row] = exactExpected(oracle, row, column);
  }
  return product;
}

// Value-initialises an oracle and lets prepareExactOracle fill it for the plan.
ExactOracle oracleOf(const ExactPlan& plan) {
  ExactOracle oracle{};
  prepareExactOracle(plan, &oracle);
  return oracle;
}

// --- The exactness bound ---------------------------------------------------

// The worst element of a dense product at order n: C0 and every term at
// their largest magnitude, all of one sign. Returns whether summing it in
// double, term by term, gives the exact sum.
bool worstCaseIsExact(const DenseWidths& w, uint32_t n, uint32_t repeats, Int128* magnitude) {
  // maxA is twice the largest aFactor-bit integer times the largest aVector-bit integer, the bound
  // this test uses for an A element's integer; maxB is built the same way. Example: 10 and 9 bits
  // give 2 * 1023 * 511 = 1045506.
  const auto maxA = static_cast<Int128>(2) * ((static_cast<Int128>(1) << w.aFactor) - 1) *
                    ((static_cast<Int128>(1) << w.aVector) - 1);
  const auto maxB = static_cast<Int128>(2) * ((static_cast<Int128>(1) << w.bFactor) - 1) *
                    ((static_cast<Int128>(1) << w.bVector) - 1);
  const Int128 maxC0 = (static_cast<Int128>(1) << w.c0) - 1;
  *magnitude = maxC0 * maxC0 + static_cast<Int128>(repeats) * n * maxA * maxB;
  // The same total, summed in double one term at a time like a sequential sum over k. The function
  // reports whether it lands on the integer total.
  const auto term = static_cast<double>(maxA) * static_cast<double>(maxB);
  double sum = static_cast<double>(maxC0 * maxC0);
  for (uint64_t step = 0; step < static_cast<uint64_t>(repeats) * n; ++step) sum += term;
  return static_cast<Int128>(sum) == *magnitude;
}

// Each DENSE_WIDTHS entry, at the largest order and DENSE_REPEATS, must sum exactly and stay below
// 2^53. It must also give the same worst magnitude as denseMagnitude, so the test's bound and the
// scheme's bound agree.
TEST(ExactnessBound, EveryDenseWidthHoldsAtTheLargestOrder) {
  for (const DenseWidths& w : DENSE_WIDTHS) {
    Int128 magnitude = 0;
    EXPECT_TRUE(worstCaseIsExact(w, EXACT_ORDER_MAX, DENSE_REPEATS, &magnitude)) << w.aFactor << " " << w.aVector;
    EXPECT_LT(magnitude, static_cast<Int128>(1) << 53);
    EXPECT_EQ(static_cast<Int128>(denseMagnitude(w, EXACT_ORDER_MAX, DENSE_REPEATS)), magnitude);
  }
}

// Takes single-bit steps from an edge entry. denseWidthsHold must refuse each step, and the double
// sum must then miss the integer total. The fifth row sums exactly yet is refused, so
// denseWidthsHold asks more than exactness.
TEST(ExactnessBound, OneBitPastTheEdgeIsRefusedAndInexact) {
  struct Row {
    DenseWidths widths;
    bool holds;  // denseWidthsHold
    bool exact;  // the worst case sums exactly at the largest order
    const char* why;
  };
  const Row rows[] = {
      {{10, 9, 8, 8, 26}, true, true, "at the edge: 2^52 - 1 in C0, just under 2^52 in the terms"},
      {{10, 9, 8, 9, 26}, false, false, "one more bit in B's vectors: the terms pass 2^52"},
      {{10, 9, 9, 8, 26}, false, false, "one more bit in B's factors"},
      {{10, 9, 8, 8, 27}, false, false, "one more bit in C0's factors"},
      {{10, 10, 3, 3, 8}, false, true, "exact, but A's integers reach 2^20: wide enough for fault model 3"},
      {{3, 4, 4, 3, 6}, true, true, "far inside"},
  };
  for (const Row& row : rows) {
    Int128 magnitude = 0;
    EXPECT_EQ(denseWidthsHold(row.widths), row.holds) << row.why;
    EXPECT_EQ(worstCaseIsExact(row.widths, EXACT_ORDER_MAX, DENSE_REPEATS, &magnitude), row.exact) << row.why;
  }
}

// --- The oracle against independent products -------------------------------

// Orders that are and are not powers of two; product numbers 0..29 hold every
// kind, every dense width and every exponent window of the rounded kinds.
constexpr uint32_t SMALL_ORDERS[] = {64, 72};
// Product numbers 0 up to CYCLE - 1 are the span each test walks. The simulated-GPU fault test
// expects a third of them to be rounded kinds.
constexpr uint64_t CYCLE = static_cast<uint64_t>(6) * EXPONENT_WINDOWS;

// The two kinds whose expected elements may be rounded; all other kinds must come out exact.
bool rounded(const ExactPlan& plan) {
  return plan.kind == ExactKind::RoundedProduct || plan.kind == ExactKind::RoundedSum;
}

// Every element against the exact sum rounded once in integers; the exact
// kinds never round, the rounded ones do; and every summation order, fused
// or split, in sequence or as a tree, gives the oracle's value.
TEST(ExactOracle, EqualsTheExactSumRoundedOnceAndEverySummationOrderForEveryKind) {
  // Runs every product in the cycle at both small orders. Each element must equal, bit for bit,
  // the exact sum rounded once by exactElement, and must not be zero. Then four sequential sums
  // and the pairwise tree must each pass findFirstWrongElement.
  for (const uint32_t n : SMALL_ORDERS) {
    for (uint64_t number = 0; number < CYCLE; ++number) {
      const ExactPlan plan = exactPlanFor(0x5eed, number, n);
      const Operands operands = operandsOf(plan);
      const ExactOracle oracle = oracleOf(plan);
      const std::vector<double> expected = expectedProduct(oracle);
      const std::string where =
          std::string(exactKindName(plan.kind)) + " n " + std::to_string(n) + " product " + std::to_string(number);
      uint64_t inexact = 0;
      for (uint32_t column = 0; column < n; ++column) {
        for (uint32_t row = 0; row < n; ++row) {
          double exact = 0.0;
          Rounding rounding{};
          ASSERT_TRUE(exactElement(operands, plan.repeats, row, column, &exact, &rounding)) << where;
          ASSERT_EQ(bits(expected[static_cast<size_t>(column) * n + row]), bits(exact))
              << where << " " << row << " " << column;
          ASSERT_NE(exact, 0.0) << where;
          if (rounding.inexact) ++inexact;
        }
      }
      if (rounded(plan)) {
        // Example: at n = 64, more than 1024 of the 4096 elements must have dropped bits.
        EXPECT_GT(inexact, static_cast<uint64_t>(n) * n / 4) << where;
      } else {
        EXPECT_EQ(inexact, 0u) << where;
      }
      for (const bool descending : {false, true}) {
        for (const bool fused : {false, true}) {
          const std::vector<double> formed = accumulate(operands, plan.repeats, descending, fused, nullptr);
          // Value-initialised, so the failure message prints a defined place when nothing was
          // found.
          ElementMismatch first{};
          EXPECT_FALSE(findFirstWrongElement(formed.data(), oracle, &first))
              << where << (descending ? " descending" : " ascending") << (fused ? " fused" : " rounded") << " at "
              << first.row << " " << first.column;
        }
      }
      ElementMismatch first{};
      EXPECT_FALSE(findFirstWrongElement(accumulatePairwise(operands, plan.repeats).data(), oracle, &first))
          << where << " pairwise at " << first.row << " " << first.column;
    }
  }
}

// Exact multiples of every k at the largest order: the oracle's column
// values come from dot products over all k, so a slip there shows at large
// n only.
TEST(ExactOracle, DotProductsAtTheLargestOrderMatchASumInIntegers) {
  // Uses product 0 of seed 7 at the largest order, checked at first, middle and last rows and
  // columns, where a slip in the oracle's column dot products could show.
  const ExactPlan plan = exactPlanFor(7, 0, EXACT_ORDER_MAX);
  const ExactOracle oracle = oracleOf(plan);
  const uint64_t key = productKey(plan.seed, plan.productNumber);
  for (const uint32_t row : {0u, 4095u, EXACT_ORDER_MAX - 1}) {
    for (const uint32_t column : {0u, 17u, EXACT_ORDER_MAX - 1}) {
      Int128 sum = 0;
      // unit is 2 raised to the sum of the row's and the column's drawn exponents. Dividing each
      // term and C0 by it is taken here to give integers, which the cast truncates.
      const double unit = std::ldexp(
          1.0, drawExponent(exactDraw(key, DRAW_A_ROW, row)) + drawExponent(exactDraw(key, DRAW_B_COLUMN, column)));
      for (uint32_t k = 0; k < plan.n; ++k) {
        const double term = exactA(plan, key, row, k) * exactB(plan, key, k, column);
        sum += static_cast<Int128>(term / unit);
      }
      // C0 plus r copies of the dot product, all in Int128.
      const Int128 total = static_cast<Int128>(exactC0(plan, key, row, column) / unit) + plan.repeats * sum;
      // Below 2^53, the int64 total converts to double exactly, and multiplying by the
      // power-of-two unit is exact, so the comparison can be bitwise.
      ASSERT_LT(total < 0 ? -total : total, static_cast<Int128>(1) << 53);
      EXPECT_EQ(bits(exactExpected(oracle, row, column)), bits(static_cast<double>(static_cast<int64_t>(total)) * unit))
          << row << " " << column;
    }
  }
}

// --- The check --------------------------------------------------------------

TEST(ExactCheck, FindsOneChangedBitAnywhereAndReportsTheFirst) {
  // For products 0, 1 and 3 of seed 99, the expected product must pass first. Then each row's
  // changes must be caught, with the place, the expected bits and the found bits of the first
  // wrong element.
  constexpr uint32_t n = 64;
  struct Change {
    uint32_t row;
    uint32_t column;
    int bit;  // flipped in the element; -1: replaced by a NaN
  };
  struct Row {
    std::vector<Change> changes;
    uint32_t row;  // the element reported
    uint32_t column;
    const char* where;
  };
  // The first wrong element is found in column-major order: the lower column wins, then the lower
  // row, whatever order the changes were made in. Bit 63 is the sign, bit 52 the lowest exponent
  // bit, and bits 0 to 51 the fraction.
  const Row rows[] = {
      {{{0, 0, 0}}, 0, 0, "first element, lowest fraction bit"},
      {{{n - 1, n - 1, 63}}, n - 1, n - 1, "last element, sign"},
      {{{31, 32, 17}}, 31, 32, "middle, fraction bit 17"},
      {{{5, 40, 52}}, 5, 40, "lowest exponent bit"},
      {{{n - 1, 10, 51}}, n - 1, 10, "last row of a column, top fraction bit"},
      {{{7, 3, -1}}, 7, 3, "a NaN"},
      {{{2, 7, 0}, {9, 3, 0}}, 9, 3, "two: the earlier column first"},
      {{{9, 3, 0}, {5, 3, 40}}, 5, 3, "two in one column: the earlier row"},
  };
  for (const uint64_t number : {static_cast<uint64_t>(0), static_cast<uint64_t>(1), static_cast<uint64_t>(3)}) {
    const ExactPlan plan = exactPlanFor(99, number, n);
    const ExactOracle oracle = oracleOf(plan);
    const std::vector<double> right = expectedProduct(oracle);
    ElementMismatch first{};
    ASSERT_FALSE(findFirstWrongElement(right.data(), oracle, &first));
    for (const Row& row : rows) {
      std::vector<double> product = right;
      for (const Change& change : row.changes) {
        double& element = product[static_cast<size_t>(change.column) * n + change.row];
        // A negative bit replaces the element with a quiet NaN; otherwise one bit is flipped.
        element = change.bit < 0 ? std::nan("") : fromBits(bits(element) ^ (static_cast<uint64_t>(1) << change.bit));
      }
      ASSERT_TRUE(findFirstWrongElement(product.data(), oracle, &first)) << row.where;
      EXPECT_EQ(first.row, row.row) << row.where;
      EXPECT_EQ(first.column, row.column) << row.where;
      EXPECT_EQ(bits(first.expected), bits(right[static_cast<size_t>(row.column) * n + row.row])) << row.where;
      EXPECT_EQ(bits(first.found), bits(product[static_cast<size_t>(row.column) * n + row.row])) << row.where;
    }
  }
}

// --- Multiplier faults -------------------------------------------------------

bool hasLowFractionBits(double value) { return (bits(value) & ((static_cast<uint64_t>(1) << 33) - 1)) != 0; }

// Flips bit 0, which moves a finite nonzero value by one unit in its last place.
double flipLowBit(double value) { return fromBits(bits(value) ^ 1); }

// Each multiplier fault as a function of the operands, and whether the
// products of the exact kinds (dense and wide) and of the rounded kinds must
// show it.
struct MultiplierFault {
  const char* name;
  std::function<double(double, double)> multiply;
  // True when at least two exact-kind products must show the fault; false when none may.
  bool exactKindsShow;
  // True when every rounded-kind product must show the fault; false when none may.
  bool roundedKindsShow;
};

// Runs each fault's multiplier through accumulate on every product of seed 2024 at order 64, and
// counts catches separately for the exact and the rounded kinds. The first fault flips the low bit
// when a's fraction bit 17 is set. The second adds one to the bits of a product of two negatives.
// The third flips the low bit only when both operands have low fraction bits.
TEST(ExactProducts, ShowEveryMultiplierFaultTheWideOperandOneInRoundedProductsAlone) {
  const MultiplierFault faults[] = {
      {"fraction bit 17 of a", [](double a, double b) { return (bits(a) >> 17 & 1) != 0 ? flipLowBit(a * b) : a * b; },
       true, true},
      {"two negative operands",
       [](double a, double b) {
         const double exact = a * b;
         return a < 0 && b < 0 ? fromBits(bits(exact) + 1) : exact;
       },
       true, true},
      {"both operands with fraction bits 0..32",
       [](double a, double b) { return hasLowFractionBits(a) && hasLowFractionBits(b) ? flipLowBit(a * b) : a * b; },
       false, true},
  };
  constexpr uint32_t n = 64;
  for (const MultiplierFault& fault : faults) {
    uint64_t shownExact = 0;
    uint64_t shownRounded = 0;
    uint64_t roundedProducts = 0;
    for (uint64_t number = 0; number < CYCLE; ++number) {
      const ExactPlan plan = exactPlanFor(2024, number, n);
      const Operands operands = operandsOf(plan);
      const std::vector<double> formed = accumulate(operands, plan.repeats, false, false, fault.multiply);
      ElementMismatch first{};
      const bool shown = findFirstWrongElement(formed.data(), oracleOf(plan), &first);
      roundedProducts += rounded(plan) ? 1 : 0;
      (rounded(plan) ? shownRounded : shownExact) += shown ? 1 : 0;
    }
    if (fault.exactKindsShow) {
      // Every wide product of the faulty operand's kind shows it.
      EXPECT_GE(shownExact, 2u) << fault.name;
    } else {
      EXPECT_EQ(shownExact, 0u) << fault.name;
    }
    // Every rounded product shows every fault.
    EXPECT_EQ(shownRounded, fault.roundedKindsShow ? roundedProducts : 0) << fault.name;
  }
}

// Why the wide-operand fault needs the rounded kinds: the dense and wide
// kinds have no k where A's column k and B's row k both hold an operand with
// low fraction bits; the rounded kinds have such a k in every product.
TEST(ExactProducts, OnlyTheRoundedKindsMultiplyTwoWideOperands) {
  // For each k, searches A's column k and B's row k for operands with low fraction bits. If A has
  // one at row r and B has one at column c, element (r, c) multiplies the two, so the wide-operand
  // fault can strike there. The test asks that this happens in a product exactly when it is a
  // rounded kind.
  for (const uint32_t n : SMALL_ORDERS) {
    for (uint64_t number = 0; number < CYCLE; ++number) {
      const ExactPlan plan = exactPlanFor(11, number, n);
      const Operands operands = operandsOf(plan);
      bool twoWide = false;
      for (uint32_t k = 0; k < n; ++k) {
        bool wideInA = false;
        bool wideInB = false;
        for (uint32_t x = 0; x < n; ++x) {
          // A's column k is a[k * n + x] over rows x; B's row k is b[x * n + k] over columns x.
          wideInA = wideInA || hasLowFractionBits(operands.a[static_cast<size_t>(k) * n + x]);
          wideInB = wideInB || hasLowFractionBits(operands.b[static_cast<size_t>(x) * n + k]);
        }
        twoWide = twoWide || (wideInA && wideInB);
      }
      EXPECT_EQ(twoWide, rounded(plan)) << exactKindName(plan.kind) << " " << number;
    }
  }
}

// --- Plans ---------------------------------------------------------------------

TEST(ExactPlan, PartnersArePermutationsAtEveryOrder) {
  // Covers every order from EXACT_ORDER_MIN to 300, with seeds that vary by order and product
  // numbers whose kinds are not Dense. partnerOf must map 0..n-1 into 0..n-1 without repeats, so
  // it is a permutation.
  for (uint32_t n = EXACT_ORDER_MIN; n <= 300; ++n) {
    for (const uint64_t number : {static_cast<uint64_t>(1), static_cast<uint64_t>(2), static_cast<uint64_t>(4),
                                  static_cast<uint64_t>(5), static_cast<uint64_t>(12349)}) {
      const ExactPlan plan = exactPlanFor(static_cast<uint64_t>(n) * 31, number, n);
      ASSERT_NE(plan.kind, ExactKind::Dense);
      // taken marks each place already hit; a second hit fails at once.
      std::vector<bool> taken(n, false);
      for (uint32_t x = 0; x < n; ++x) {
        const uint32_t place = partnerOf(plan, x);
        ASSERT_LT(place, n);
        ASSERT_FALSE(taken[place]) << n << " " << number;
        taken[place] = true;
      }
    }
  }
}

// --- Operand bits over a run -----------------------------------------------------

struct Coverage {
  // A run's operand bit words, indexed by word names such as A_ONES and A_EXPONENTS.
  unsigned long long words[OPERAND_BITS_WORDS];
};

// Fills each product's operands on the host with exactFillThread and merges its bit words into the
// run. Along the way it checks the floating-point class of every value.
Coverage runCoverage(uint64_t seed, uint64_t products, uint32_t n) {
  Coverage run{};
  for (uint64_t number = 0; number < products; ++number) {
    const ExactPlan plan = exactPlanFor(seed, number, n);
    std::vector<double> a(static_cast<size_t>(n) * n);
    std::vector<double> b(static_cast<size_t>(n) * n);
    std::vector<double> c(static_cast<size_t>(n) * n);
    unsigned long long product[OPERAND_BITS_WORDS];
    exactFillThread(plan, a.data(), b.data(), c.data(), 0, 1, product);
    mergeOperandBits(product, run.words);
    for (const std::vector<double>* values : {&a, &b, &c}) {
      for (const double value : *values) {
        // Only the rounded sum's second terms may be subnormal.
        EXPECT_TRUE(value == 0.0 || std::fpclassify(value) == FP_NORMAL ||
                    (plan.kind == ExactKind::RoundedSum && std::fpclassify(value) == FP_SUBNORMAL))
            << value << " " << exactKindName(plan.kind);
      }
    }
  }
  return run;
}

// Bit i of an exponent word stands for biased exponents 32i to 32i + 31, as the fill test computes
// them. 2047 / 32 = 63 puts the top band in bit 63.
constexpr uint64_t LOWEST_BAND = 1;  // biased exponents 0..31: subnormals and the least normals
constexpr uint64_t HIGHEST_BAND = static_cast<uint64_t>(1) << 63;  // biased exponents 2016..2047: next to the largest

// For three seeds, CYCLE products at the smallest order must set each of A's and B's 64 bit
// positions both to one and to zero, 128 positions in all. They must also reach the lowest and the
// highest exponent band in each operand.
TEST(OperandBits, ThirtyProductsSetEveryBitBothWaysAndReachBothEndsOfTheExponentRange) {
  for (const uint64_t seed :
       {static_cast<uint64_t>(0), static_cast<uint64_t>(1), static_cast<uint64_t>(0xfeedface12345678)}) {
    const Coverage run = runCoverage(seed, CYCLE, EXACT_ORDER_MIN);
    // Each pair names the ones word and the zeros word of one operand. Their AND is all ones when
    // every position was seen both ways.
    for (const auto& [ones, zeros] : {std::pair{A_ONES, A_ZEROS}, std::pair{B_ONES, B_ZEROS}}) {
      EXPECT_EQ(run.words[ones] & run.words[zeros], ~0ull)
          << std::hex << (run.words[ones] & run.words[zeros]) << " seed " << seed;
    }
    EXPECT_EQ(operandBitsBothValues(run.words), 128u) << seed;
    for (const OperandBitsWord bands : {A_EXPONENTS, B_EXPONENTS}) {
      EXPECT_EQ(run.words[bands] & (LOWEST_BAND | HIGHEST_BAND), LOWEST_BAND | HIGHEST_BAND)
          << std::hex << run.words[bands] << " seed " << seed;
    }
    // Sixty products, each window at both ends, reach nearly every band.
    const Coverage longer = runCoverage(seed, 2 * CYCLE, EXACT_ORDER_MIN);
    for (const OperandBitsWord bands : {A_EXPONENTS, B_EXPONENTS}) {
      EXPECT_GE(exponentBandsReached(longer.words[bands]), 56u) << std::hex << longer.words[bands] << " seed " << seed;
    }
  }
}

// What the rounded kinds' results reach over thirty products: subnormal
// results and results next to the largest double, both signs of each, and,
// in the rounded sums, ties rounded to even both up and down.
TEST(RoundedKinds, ReachSubnormalAndLargestResultsAndTiesToEvenOfBothSigns) {
  // Scans the expected results of every product of seed 3 at the smallest order. For the rounded
  // sums alone, it rounds each element again with exactElement to find the ties. Every counter
  // must end above zero, and those split by sign must do so for both signs.
  constexpr uint32_t n = EXACT_ORDER_MIN;
  uint64_t subnormal[2] = {0, 0};  // by sign: positive, negative
  uint64_t deepest = 0;            // a few units of 2^-1074: gradual underflow at its end
  uint64_t largest[2] = {0, 0};
  uint64_t tiesUp[2] = {0, 0};  // rounded up in magnitude
  uint64_t tiesDown[2] = {0, 0};
  uint64_t bands = 0;
  for (uint64_t number = 0; number < CYCLE; ++number) {
    const ExactPlan plan = exactPlanFor(3, number, n);
    const std::vector<double> expected = expectedProduct(oracleOf(plan));
    for (const double value : expected) {
      const int sign = value < 0 ? 1 : 0;
      subnormal[sign] += std::fpclassify(value) == FP_SUBNORMAL ? 1 : 0;
      // 2^-1070 is 16 units of 2^-1074, so this counts nonzero results of 1 to 15 units of the
      // least subnormal.
      deepest += value != 0 && std::fabs(value) < std::ldexp(1.0, -1070) ? 1 : 0;
      // 2^1020 is within a factor of 16 of the largest finite double.
      largest[sign] += std::fabs(value) >= std::ldexp(1.0, 1020) ? 1 : 0;
      bands |= exponentBand(value);
    }
    if (plan.kind != ExactKind::RoundedSum) continue;
    const Operands operands = operandsOf(plan);
    for (uint32_t column = 0; column < n; ++column) {
      for (uint32_t row = 0; row < n; ++row) {
        double value = 0;
        Rounding rounding{};
        ASSERT_TRUE(exactElement(operands, plan.repeats, row, column, &value, &rounding));
        if (!rounding.tie) continue;
        // Bit 0 of the word is the value's last place, normal or subnormal, so an even neighbour
        // has it clear.
        EXPECT_EQ(bits(value) & 1, 0u) << "a tie goes to the even neighbour";
        const int sign = value < 0 ? 1 : 0;
        (rounding.up ? tiesUp : tiesDown)[sign] += 1;
      }
    }
  }
  for (int sign = 0; sign < 2; ++sign) {
    const char* name = sign == 0 ? "positive" : "negative";
    EXPECT_GT(subnormal[sign], 0u) << name;
    EXPECT_GT(largest[sign], 0u) << name;
    EXPECT_GT(tiesUp[sign], 0u) << name;
    EXPECT_GT(tiesDown[sign], 0u) << name;
  }
  EXPECT_GT(deepest, 0u);
  EXPECT_EQ(bands & (LOWEST_BAND | HIGHEST_BAND), LOWEST_BAND | HIGHEST_BAND) << std::hex << bands;
}

// The rows show operandBitsBothValues counting, for A and for B, the positions set in both the
// ones word and the zeros word. Example: A's words 0xff and 0x0f share 4 bits and B's words 0x1
// and all ones share 1, giving 5. Words past the four given are zero.
TEST(OperandBits, CountsPositionsThatTookBothValues) {
  struct Row {
    unsigned long long words[OPERAND_BITS_WORDS];
    uint32_t both;
  };
  const Row rows[] = {
      {{0, 0, 0, 0}, 0},
      {{~0ull, ~0ull, 0, 0}, 64},
      {{~0ull, ~0ull, ~0ull, ~0ull}, 128},
      {{0xff, 0x0f, 0x1, ~0ull}, 4 + 1},
      {{~0ull, 0, 0, ~0ull}, 0},
  };
  for (const Row& row : rows) EXPECT_EQ(operandBitsBothValues(row.words), row.both);
  // Merging must OR each product word into the run: 0x1 | 0x2 = 0x3 in A's ones, while the run's
  // 0x8 in B's zeros survives.
  unsigned long long run[OPERAND_BITS_WORDS] = {0x1, 0, 0, 0x8};
  const unsigned long long product[OPERAND_BITS_WORDS] = {0x2, 0x1, 0x4, 0};
  mergeOperandBits(product, run);
  EXPECT_EQ(run[A_ONES], 0x3u);
  EXPECT_EQ(run[A_ZEROS], 0x1u);
  EXPECT_EQ(run[B_ONES], 0x4u);
  EXPECT_EQ(run[B_ZEROS], 0x8u);
}

// --- Through the compiled launch on the simulated runtime ------------------------

class OperandLaunch : public ::testing::Test {
 protected:
  // Starts each test on a freshly reset simulated platform with one device, selected, and a
  // non-blocking stream that every copy and launch here uses.
  void SetUp() override {
    simReset();
    device = simAddDevice("Sim A", 9, 0, static_cast<uint64_t>(1) << 30);
    ASSERT_EQ(cudaSetDevice(device), cudaSuccess);
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
  }
  // Frees each buffer deviceBuffer recorded, then the stream, then resets the platform, so the
  // next test sees none of this one's launches or faults.
  void TearDown() override {
    for (void* buffer : buffers) EXPECT_EQ(cudaFree(buffer), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
    simReset();
  }
  template <typename T>
  T* deviceBuffer(uint64_t count) {
    void* buffer = nullptr;
    EXPECT_EQ(cudaMalloc(&buffer, count * sizeof(T)), cudaSuccess);
    buffers.push_back(buffer);
    return static_cast<T*>(buffer);
  }
  template <typename T>
  std::vector<T> copyBack(const T* buffer, uint64_t count) {
    std::vector<T> host(count);
    EXPECT_EQ(cudaMemcpyAsync(host.data(), buffer, count * sizeof(T), cudaMemcpyDeviceToHost, stream), cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    return host;
  }
  int device = 0;
  cudaStream_t stream = nullptr;
  std::vector<void*> buffers;
};

// Runs six products at both small orders. The fill's launch record is checked, its operands must
// match the host formulas bitwise, and its bit words must match those rebuilt from the filled
// values. A fused sum of the filled operands must then pass the oracle.
TEST_F(OperandLaunch, ExactFillMakesTheOperandsAndBitsWhoseProductTheOracleKnows) {
  for (const uint32_t n : SMALL_ORDERS) {
    for (uint64_t number = 0; number < 6; ++number) {
      const ExactPlan plan = exactPlanFor(0xc0ffee, number, n);
      const uint64_t count = static_cast<uint64_t>(n) * n;
      double* a = deviceBuffer<double>(count);
      double* b = deviceBuffer<double>(count);
      double* c = deviceBuffer<double>(count);
      unsigned long long* operandBits = deviceBuffer<unsigned long long>(OPERAND_BITS_WORDS);
      // The words are zeroed first so they hold this fill's bits alone; the expected words below
      // also start from zero.
      ASSERT_EQ(cudaMemsetAsync(operandBits, 0, OPERAND_BITS_WORDS * sizeof(unsigned long long), stream), cudaSuccess);
      launchExactFill(plan, a, b, c, operandBits, stream);
      ASSERT_EQ(cudaGetLastError(), cudaSuccess);
      const std::vector<SimLaunch> launches = simCounts(device).launches;
      ASSERT_FALSE(launches.empty());
      // The Itanium-mangled name of exactFill taking an ExactPlan, three double pointers and an
      // unsigned long long pointer.
      EXPECT_EQ(launches.back().kernel, "_Z9exactFill9ExactPlanPdS0_S0_Py");
      EXPECT_EQ(launches.back().block[0], OPERAND_BLOCK);
      EXPECT_EQ(launches.back().grid[0], operandGridFor(count));
      EXPECT_EQ(launches.back().stream, stream);

      const Operands filled{n, copyBack(a, count), copyBack(b, count), copyBack(c, count)};
      const Operands formula = operandsOf(plan);
      // The expected words are ORs over every element: a position is set in the ones word when any
      // value had it set, and in the zeros word when any value had it clear.
      unsigned long long expectedBits[OPERAND_BITS_WORDS] = {0, 0, 0, 0, 0, 0};
      for (uint64_t i = 0; i < count; ++i) {
        ASSERT_EQ(bits(filled.a[i]), bits(formula.a[i])) << number << " " << i;
        ASSERT_EQ(bits(filled.b[i]), bits(formula.b[i])) << number << " " << i;
        ASSERT_EQ(bits(filled.c0[i]), bits(formula.c0[i])) << number << " " << i;
        expectedBits[A_ONES] |= bits(filled.a[i]);
        expectedBits[A_ZEROS] |= ~bits(filled.a[i]);
        expectedBits[B_ONES] |= bits(filled.b[i]);
        expectedBits[B_ZEROS] |= ~bits(filled.b[i]);
        if (filled.a[i] != 0)
          expectedBits[A_EXPONENTS] |= static_cast<uint64_t>(1) << ((bits(filled.a[i]) >> 52 & 0x7ff) / 32);
        if (filled.b[i] != 0)
          expectedBits[B_EXPONENTS] |= static_cast<uint64_t>(1) << ((bits(filled.b[i]) >> 52 & 0x7ff) / 32);
      }
      const std::vector<unsigned long long> gotBits = copyBack(operandBits, OPERAND_BITS_WORDS);
      for (int word = 0; word < OPERAND_BITS_WORDS; ++word) EXPECT_EQ(gotBits[word], expectedBits[word]) << word;

      // The filled operands' product is what the oracle, which never saw
      // them, expects.
      const std::vector<double> formed = accumulate(filled, plan.repeats, false, true, nullptr);
      ElementMismatch first{};
      EXPECT_FALSE(findFirstWrongElement(formed.data(), oracleOf(plan), &first)) << first.row << " " << first.column;
    }
  }
}

// The device path whole under the simulated platform's multiplier faults:
// the fill, r DGEMMs accumulating into C, the GPU's verification and the
// host's check of every element, which agree.
TEST_F(OperandLaunch, ExactProductsOnTheSimulatedGpuShowEveryMultiplierFault) {
  // Each row gets its own freshly reset platform, so one row's fault models and strike counts
  // never reach the next.
  struct Row {
    const char* name;
    std::vector<SimFaultModel> models;
    bool shows;
  };
  const Row rows[] = {
      {"no fault", {}, false},
      {"operand bit 17", {SimFaultModel::OperandBitMultiplier}, true},
      {"two negative operands", {SimFaultModel::NegativeOperands}, true},
      {"two wide operands", {SimFaultModel::WideOperandsMultiplier}, true},
  };
  constexpr uint32_t n = 64;
  constexpr uint64_t count = static_cast<uint64_t>(n) * n;
  for (const Row& row : rows) {
    // The reset drops the device and stream made in SetUp or by the previous row, so both are made
    // again here.
    simReset();
    device = simAddDevice("Sim A", 9, 0, uint64_t{1} << 30);
    ASSERT_EQ(cudaSetDevice(device), cudaSuccess);
    buffers.clear();
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
    for (const SimFaultModel model : row.models) simInjectFaultModel(device, model);
    cublasHandle_t handle = nullptr;
    ASSERT_EQ(cublasCreate(&handle), CUBLAS_STATUS_SUCCESS);
    ASSERT_EQ(cublasSetStream(handle, stream), CUBLAS_STATUS_SUCCESS);
    double* a = deviceBuffer<double>(count);
    double* b = deviceBuffer<double>(count);
    double* c = deviceBuffer<double>(count);
    unsigned long long* operandBits = deviceBuffer<unsigned long long>(OPERAND_BITS_WORDS);
    double* oracleOnDevice = deviceBuffer<double>(exactOracleDoubles(n));
    unsigned long long* words = deviceBuffer<unsigned long long>(EXACT_VERIFY_WORDS);
    std::vector<double> flat(exactOracleDoubles(n));
    uint64_t shown = 0;
    uint64_t shownRounded = 0;
    for (uint64_t number = 0; number < CYCLE; ++number) {
      const ExactPlan plan = exactPlanFor(77, number, n);
      // Each product's fill overwrites A, B and C, so C starts as that product's C0.
      launchExactFill(plan, a, b, c, operandBits, stream);
      ASSERT_EQ(cudaGetLastError(), cudaSuccess);
      const double one = 1.0;
      const int order = static_cast<int>(n);
      // Runs r DGEMMs with alpha and beta 1, column-major without transposes. Each adds A*B into
      // C, so C ends as C0 + r*A*B, the sum the oracle describes.
      for (uint32_t pass = 0; pass < plan.repeats; ++pass) {
        ASSERT_EQ(cublasDgemm(handle, CUBLAS_OP_N, CUBLAS_OP_N, order, order, order, &one, a, order, b, order, &one, c,
                              order),
                  CUBLAS_STATUS_SUCCESS);
      }
      const ExactOracle oracle = oracleOf(plan);
      // The oracle is flattened to exactOracleDoubles(n) doubles and copied to the device for the
      // GPU's verification. The verification words are zeroed before the launch.
      packExactOracle(oracle, flat.data());
      ASSERT_EQ(
          cudaMemcpyAsync(oracleOnDevice, flat.data(), flat.size() * sizeof(double), cudaMemcpyHostToDevice, stream),
          cudaSuccess);
      ASSERT_EQ(cudaMemsetAsync(words, 0, EXACT_VERIFY_WORDS * sizeof(unsigned long long), stream), cudaSuccess);
      launchExactVerify(plan, oracleOnDevice, c, words, stream);
      ASSERT_EQ(cudaGetLastError(), cudaSuccess);
      const std::vector<unsigned long long> got = copyBack(words, EXACT_VERIFY_WORDS);
      const std::vector<double> product = copyBack(c, count);
      ElementMismatch first{};
      const bool hostFound = findFirstWrongElement(product.data(), oracle, &first);
      ElementMismatch gpuFirst{};
      uint64_t mismatches = 0;
      // The GPU's words must agree with the host's check on whether anything is wrong and, when
      // something is, on the first wrong place.
      EXPECT_EQ(exactVerifyFoundWrong(got.data(), n, &gpuFirst, &mismatches), hostFound) << row.name << " " << number;
      if (hostFound) {
        ++shown;
        shownRounded += rounded(plan) ? 1 : 0;
        EXPECT_EQ(gpuFirst.row, first.row) << row.name << " " << number;
        EXPECT_EQ(gpuFirst.column, first.column) << row.name << " " << number;
      }
    }
    EXPECT_EQ(cublasDestroy(handle), CUBLAS_STATUS_SUCCESS);
    if (row.shows) {
      EXPECT_GE(shown, 2u) << row.name;
      // Every rounded product meets every multiplier fault.
      EXPECT_EQ(shownRounded, CYCLE / 3) << row.name;
    } else {
      EXPECT_EQ(shown, 0u) << row.name;
      EXPECT_EQ(simCounts(device).faultStrikes, 0u) << row.name << ": a term met the fault";
    }
    for (void* buffer : buffers) EXPECT_EQ(cudaFree(buffer), cudaSuccess);
    buffers.clear();
    EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
    stream = nullptr;
  }
  // TearDown destroys a stream of the last device.
  ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
}

// The GPU's verification against the host's check: the same wrong
// elements, the same first one with its bits, the whole count, for
// products of every kind, through the compiled launch.
TEST_F(OperandLaunch, VerificationOnTheGpuFindsWhatTheHostCheckFinds) {
  // Runs 2 * CYCLE products of seed 0xbeef at order 72. Each row's changes go into a copy of the
  // expected product, which is then checked on the GPU and on the host. The two must agree on
  // whether it is wrong, on the first wrong element with its bits, and on the count of wrong
  // elements.
  constexpr uint32_t n = 72;
  constexpr uint64_t count = static_cast<uint64_t>(n) * n;
  struct Change {
    uint32_t row;
    uint32_t column;
    int bit;  // flipped in the element; -1: a NaN; -2: the sign of a zero placed there (+0 for -0 and back)
  };
  struct Row {
    std::vector<Change> changes;
    const char* where;
  };
  const Row rows[] = {
      {{}, "the right product"},
      {{{0, 0, 0}}, "first element, lowest fraction bit"},
      {{{n - 1, n - 1, 63}}, "last element, sign"},
      {{{n / 2, n / 2, 30}}, "middle, fraction bit 30"},
      {{{3, 70, -1}}, "a NaN"},
      {{{10, 20, -2}}, "+0 where -0 is expected"},
      {{{11, 21, -3}}, "-0 where +0 is expected"},
      {{{9, 3, 52}, {2, 7, 0}, {5, 3, 62}, {n - 1, 0, 1}}, "several, in and out of order"},
  };
  double* product = deviceBuffer<double>(count);
  double* oracleOnDevice = deviceBuffer<double>(exactOracleDoubles(n));
  unsigned long long* words = deviceBuffer<unsigned long long>(EXACT_VERIFY_WORDS);
  for (uint64_t number = 0; number < 2 * CYCLE; ++number) {
    const ExactPlan plan = exactPlanFor(0xbeef, number, n);
    ExactOracle oracle = oracleOf(plan);
    std::vector<double> right = expectedProduct(oracle);
    std::vector<double> flat(exactOracleDoubles(n));
    for (const Row& row : rows) {
      std::vector<double> found = right;
      for (const Change& change : row.changes) {
        const size_t index = static_cast<size_t>(change.column) * n + change.row;
        if (change.bit == -1) {
          found[index] = std::nan("");
        } else if (change.bit < -1) {
          // A signed zero expected: the oracle's row and column changed to
          // give it (every term that zero times +1 or +0), so that the host
          // and the GPU both expect it.
          const double zero = change.bit == -2 ? -0.0 : 0.0;
          // The row's values are set to the zero and the column's to 1.0, with both bit words
          // cleared, and right is rebuilt from the changed oracle. The assertion below confirms
          // that this element is then expected to be that zero.
          for (std::vector<double>* values : {&oracle.rowC0, &oracle.rowFirst, &oracle.rowSecond, &oracle.rowPartner})
            (*values)[change.row] = zero;
          for (std::vector<double>* values :
               {&oracle.columnC0, &oracle.columnFirst, &oracle.columnSecond, &oracle.columnScale})
            (*values)[change.column] = 1.0;
          oracle.rowBits[change.row] = 0;
          oracle.columnBits[change.column] = 0;
          right = expectedProduct(oracle);
          found = right;
          ASSERT_EQ(bits(found[index]), bits(zero)) << row.where;
          // The found element is the other zero, equal as a value but not bitwise, which the check
          // must still catch.
          found[index] = -zero;
        } else {
          found[index] = fromBits(bits(found[index]) ^ (static_cast<uint64_t>(1) << change.bit));
        }
      }
      // The oracle is packed after the changes, so the GPU sees the same changed oracle as the
      // host.
      packExactOracle(oracle, flat.data());
      ASSERT_EQ(
          cudaMemcpyAsync(oracleOnDevice, flat.data(), flat.size() * sizeof(double), cudaMemcpyHostToDevice, stream),
          cudaSuccess);
      ASSERT_EQ(cudaMemcpyAsync(product, found.data(), count * sizeof(double), cudaMemcpyHostToDevice, stream),
                cudaSuccess);
      ASSERT_EQ(cudaMemsetAsync(words, 0, EXACT_VERIFY_WORDS * sizeof(unsigned long long), stream), cudaSuccess);
      launchExactVerify(plan, oracleOnDevice, product, words, stream);
      ASSERT_EQ(cudaGetLastError(), cudaSuccess);
      const std::vector<SimLaunch> launches = simCounts(device).launches;
      // Verification takes two launches: exactVerify over the whole grid, then exactVerifyFirst
      // last. Both names are mangled forms taking an ExactPlan, two const double pointers and an
      // unsigned long long pointer.
      ASSERT_GE(launches.size(), 2u);
      EXPECT_EQ(launches[launches.size() - 2].kernel, "_Z11exactVerify9ExactPlanPKdS1_Py");
      EXPECT_EQ(launches[launches.size() - 2].grid[0], operandGridFor(count));
      EXPECT_EQ(launches.back().kernel, "_Z16exactVerifyFirst9ExactPlanPKdS1_Py");
      const std::vector<unsigned long long> got = copyBack(words, EXACT_VERIFY_WORDS);

      // Counts the bitwise-wrong elements and collects the exponent bands of the nonzero expected
      // values. The GPU's VERIFY_MISMATCHES and VERIFY_EXPONENTS words must match these.
      uint64_t wrong = 0;
      uint64_t bands = 0;
      for (uint64_t i = 0; i < count; ++i) {
        wrong += bits(found[i]) != bits(right[i]) ? 1 : 0;
        if (right[i] != 0) bands |= static_cast<uint64_t>(1) << ((bits(right[i]) >> 52 & 0x7ff) / 32);
      }
      ElementMismatch host{};
      const bool hostFound = findFirstWrongElement(found.data(), oracle, &host);
      ElementMismatch gpu{};
      uint64_t mismatches = 0;
      const bool gpuFound = exactVerifyFoundWrong(got.data(), n, &gpu, &mismatches);
      const std::string where = std::string(row.where) + ", " + exactKindName(plan.kind) + " " + std::to_string(number);
      ASSERT_EQ(gpuFound, hostFound) << where;
      EXPECT_EQ(hostFound, !row.changes.empty()) << where;
      EXPECT_EQ(mismatches, wrong) << where;
      EXPECT_EQ(got[VERIFY_MISMATCHES], wrong) << where;
      EXPECT_EQ(got[VERIFY_EXPONENTS], bands) << where;
      if (hostFound) {
        EXPECT_EQ(gpu.row, host.row) << where;
        EXPECT_EQ(gpu.column, host.column) << where;
        EXPECT_EQ(bits(gpu.expected), bits(host.expected)) << where;
        EXPECT_EQ(bits(gpu.found), bits(host.found)) << where;
      }
      // The zero rows changed the oracle, so both the oracle and the expected product are rebuilt
      // from the plan before the next row.
      oracle = oracleOf(plan);
      right = expectedProduct(oracle);
    }
  }
}

// Words that name no element of the product are a fault, never a pass.
TEST(ExactVerifyWords, ReadAsTheFirstWrongElementOrAsAFault) {
  // Each row holds the count of wrong elements in the first word and the complement of the first
  // wrong element's column-major index in the second, then two double bit patterns. Example: ~(5 *
  // 64 + 9) names row 9, column 5. A count with no place, a place with a zero count and an index
  // of n * n, past the last element, must each read as wrong. The place with no count reads as one
  // mismatch.
  constexpr uint32_t n = 64;
  struct Row {
    unsigned long long words[EXACT_VERIFY_WORDS];
    bool wrong;
    uint64_t mismatches;
    uint32_t row, column;
    const char* where;
  };
  const double two = 2.0;
  const double three = 3.0;
  const Row rows[] = {
      {{0, 0, 0, 0, 0x3}, false, 0, 0, 0, "none"},
      {{1, ~0ull, bits(three), bits(two), 0}, true, 1, 0, 0, "the first element"},
      {{7, ~static_cast<unsigned long long>(5 * n + 9), bits(three), bits(two), 0}, true, 7, 9, 5, "row 9, column 5"},
      {{3, 0, 0, 0, 0}, true, 3, 0, 0, "a count without a place"},
      {{0, ~static_cast<unsigned long long>(n + 1), 0, 0, 0}, true, 1, 1, 1, "a place without a count"},
      {{2, ~static_cast<unsigned long long>(n * n), 0, 0, 0}, true, 2, 0, 0, "a place outside the product"},
  };
  for (const Row& row : rows) {
    ElementMismatch first{};
    uint64_t mismatches = 0;
    EXPECT_EQ(exactVerifyFoundWrong(row.words, n, &first, &mismatches), row.wrong) << row.where;
    EXPECT_EQ(mismatches, row.mismatches) << row.where;
    if (!row.wrong) continue;
    EXPECT_EQ(first.row, row.row) << row.where;
    EXPECT_EQ(first.column, row.column) << row.where;
  }
}

// Makes four fills at order 96. The first two share a seed and a number, the third changes the
// number, and the fourth changes the seed. Matrix m of fill f is kept at 3f + m.
TEST_F(OperandLaunch, EntropyFillIsReproducibleFullEntropyAndInRange) {
  constexpr uint32_t n = 96;
  constexpr uint64_t count = static_cast<uint64_t>(n) * n;
  struct Fill {
    uint64_t seed;
    uint64_t number;
  };
  const Fill fills[] = {{5, 0}, {5, 0}, {5, 1}, {6, 0}};
  std::vector<std::vector<double>> matrices;  // A, B, C of each fill in turn
  for (const Fill& fill : fills) {
    double* a = deviceBuffer<double>(count);
    double* b = deviceBuffer<double>(count);
    double* c = deviceBuffer<double>(count);
    launchEntropyFill(fill.seed, fill.number, n, a, b, c, stream);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(simCounts(device).launches.back().kernel, "_Z11entropyFillyyjPdS_S_");
    for (const double* matrix : {a, b, c}) matrices.push_back(copyBack(matrix, count));
  }
  uint64_t index = 0;
  for (int matrix = 0; matrix < 3; ++matrix) {
    // The repeated fill must match bitwise in A, B and C, while the other number and the other
    // seed must each change all three.
    EXPECT_FALSE(findFirstDifference(matrices[matrix].data(), matrices[3 + matrix].data(), count, &index));
    EXPECT_TRUE(findFirstDifference(matrices[matrix].data(), matrices[6 + matrix].data(), count, &index));
    EXPECT_TRUE(findFirstDifference(matrices[matrix].data(), matrices[9 + matrix].data(), count, &index));
  }
  // A and B of one fill must differ.
  EXPECT_TRUE(findFirstDifference(matrices[0].data(), matrices[1].data(), count, &index));
  uint64_t ones = 0;
  uint64_t zeros = 0;
  // Over the first fill's three matrices, every value must be normal with ilogb in
  // [-ENTROPY_EXPONENT_SPREAD, ENTROPY_EXPONENT_SPREAD). Every fraction bit and the sign must take
  // both values.
  for (int matrix = 0; matrix < 3; ++matrix) {
    for (const double value : matrices[matrix]) {
      ASSERT_EQ(std::fpclassify(value), FP_NORMAL);
      const int exponent = std::ilogb(value);
      ASSERT_GE(exponent, -ENTROPY_EXPONENT_SPREAD);
      ASSERT_LT(exponent, ENTROPY_EXPONENT_SPREAD);
      ones |= bits(value);
      zeros |= ~bits(value);
    }
  }
  EXPECT_EQ(ones & zeros & (FRACTION_MASK | static_cast<uint64_t>(1) << 63), FRACTION_MASK | static_cast<uint64_t>(1)
                                                                                                 << 63);
}

// Adds productDigestThread's share for each thread of a stride, in forward or reverse order.
// uint64 addition wraps and commutes, so the order of threads cannot change the sum. Equal digests
// across strides test that the per-thread shares add up to the same whole.
uint64_t digestOf(const std::vector<double>& c, uint64_t stride, bool reverse) {
  uint64_t digest = 0;
  for (uint64_t step = 0; step < stride; ++step) {
    const uint64_t thread = reverse ? stride - 1 - step : step;
    digest += productDigestThread(c.data(), c.size(), thread, stride);
  }
  return digest;
}

// C is built on the host from entropyValue under the key entropyKey(42, 0). The strides include
// 6399, one short of the 6400 elements, and 10000, more threads than elements. The device fill
// with the same seed and number, digested on the device into a zeroed word, must give the same
// digest.
TEST_F(OperandLaunch, DigestIsTheSameInAnyThreadOrderAndOnTheSimulatedGpu) {
  constexpr uint32_t n = 80;
  std::vector<double> c(static_cast<uint64_t>(n) * n);
  const uint64_t key = entropyKey(42, 0);
  for (uint64_t i = 0; i < c.size(); ++i) c[i] = entropyValue(key, ENTROPY_C, i);
  const uint64_t reference = digestOf(c, 1, false);
  for (const uint64_t stride : {static_cast<uint64_t>(2), static_cast<uint64_t>(7), static_cast<uint64_t>(256),
                                static_cast<uint64_t>(6399), static_cast<uint64_t>(10000)}) {
    EXPECT_EQ(digestOf(c, stride, false), reference) << stride;
    EXPECT_EQ(digestOf(c, stride, true), reference) << stride;
  }
  // The same C made on the device by the fill, digested there.
  double* a = deviceBuffer<double>(c.size());
  double* b = deviceBuffer<double>(c.size());
  double* product = deviceBuffer<double>(c.size());
  unsigned long long* digest = deviceBuffer<unsigned long long>(1);
  launchEntropyFill(42, 0, n, a, b, product, stream);
  ASSERT_EQ(cudaMemsetAsync(digest, 0, sizeof(unsigned long long), stream), cudaSuccess);
  launchProductDigest(product, n, digest, stream);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(simCounts(device).launches.back().kernel, "_Z13productDigestPKdyPy");
  EXPECT_EQ(copyBack(digest, 1).front(), reference);
}

// Uses 3 as the key. Each of the 64 bits of each of the 256 elements, flipped alone, must change
// the digest. So must swapping the first and the last elements, so the digest depends on place as
// well as value.
TEST(ProductDigest, ChangesWithEveryBitOfEveryElementAndWithPlace) {
  constexpr uint32_t n = 16;
  std::vector<double> c(static_cast<uint64_t>(n) * n);
  for (uint64_t i = 0; i < c.size(); ++i) c[i] = entropyValue(3, ENTROPY_C, i);
  const uint64_t reference = digestOf(c, 1, false);
  for (uint64_t i = 0; i < c.size(); ++i) {
    const double kept = c[i];
    for (int bit = 0; bit < 64; ++bit) {
      c[i] = fromBits(bits(kept) ^ (static_cast<uint64_t>(1) << bit));
      ASSERT_NE(digestOf(c, 1, false), reference) << i << " " << bit;
    }
    c[i] = kept;
  }
  std::swap(c[0], c[c.size() - 1]);
  EXPECT_NE(digestOf(c, 1, false), reference) << "two elements swapped";
}

TEST(FindFirstDifference, ReportsTheFirstElementThatDiffersBitwise) {
  constexpr uint64_t count = 1000;  // not a multiple of the check's blocks
  const std::vector<double> x(count, 1.5);
  struct Row {
    std::vector<std::pair<uint64_t, double>> changes;
    bool differs;
    uint64_t index;
  };
  const Row rows[] = {
      {{}, false, 0},
      {{{0, 1.5000000000000002}}, true, 0},
      {{{count - 1, -1.5}}, true, count - 1},
      {{{500, 1.0}, {300, 2.0}}, true, 300},
      {{{256, std::nan("")}}, true, 256},
  };
  for (const Row& row : rows) {
    std::vector<double> y = x;
    for (const auto& [index, value] : row.changes) y[index] = value;
    // Starts at count, past any valid index, so a reported index cannot be a leftover from an
    // earlier row.
    uint64_t index = count;
    EXPECT_EQ(findFirstDifference(x.data(), y.data(), count, &index), row.differs);
    if (row.differs) {
      EXPECT_EQ(index, row.index);
    }
  }
  const std::vector<double> zeros(3, 0.0);
  const std::vector<double> negativeZeros = {0.0, -0.0, 0.0};
  uint64_t index = 0;
  EXPECT_TRUE(findFirstDifference(zeros.data(), negativeZeros.data(), 3, &index));
  EXPECT_EQ(index, 1u);
}

}  // namespace
