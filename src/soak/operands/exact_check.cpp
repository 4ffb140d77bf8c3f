// The host's oracle of an exactly checked product and the check of every
// element against it.
#include <cstdint>
#include <cstring>
#include <vector>

#include "soak/operands/exact_expected.h"
#include "soak/operands/exact_product.h"
#include "soak/operands/exact_scheme.h"

// The dense kind's four dot products of A's and B's vectors over k. Each is
// at most n maxA maxB / 2 in magnitude, below 2^53 by the bound.
struct DotProducts {
  int64_t ps, pt, qs, qt;
};

static DotProducts denseDotProducts(const ExactPlan& plan, uint64_t key) {
  DotProducts dots{0, 0, 0, 0};
  for (uint32_t k = 0; k < plan.n; ++k) {
    const uint64_t aDraw = exactDraw(key, DRAW_A_COLUMN, k);
    const uint64_t bDraw = exactDraw(key, DRAW_B_ROW, k);
    const int64_t p = denseFirst(aDraw, plan.aVectorBits);
    const int64_t q = denseSecond(aDraw, plan.aVectorBits);
    const int64_t s = denseFirst(bDraw, plan.bVectorBits);
    const int64_t t = denseSecond(bDraw, plan.bVectorBits);
    dots.ps += p * s;
    dots.pt += p * t;
    dots.qs += q * s;
    dots.qt += q * t;
  }
  return dots;
}

void prepareExactOracle(const ExactPlan& plan, ExactOracle* oracle) {
  const uint32_t n = plan.n;
  const uint64_t key = productKey(plan.seed, plan.productNumber);
  oracle->n = n;
  for (std::vector<double>* values :
       {&oracle->rowC0, &oracle->rowFirst, &oracle->rowSecond, &oracle->rowPartner, &oracle->columnC0,
        &oracle->columnFirst, &oracle->columnSecond, &oracle->columnScale}) {
    values->assign(n, 0.0);
  }
  oracle->rowBits.assign(n, 0);
  oracle->columnBits.assign(n, 0);
  const auto r = static_cast<int64_t>(plan.repeats);
  if (plan.kind == ExactKind::Dense) {
    const DotProducts dots = denseDotProducts(plan, key);
    for (uint32_t row = 0; row < n; ++row) {
      const uint64_t draw = exactDraw(key, DRAW_A_ROW, row);
      const int e = drawExponent(draw);
      oracle->rowC0[row] = scaled(c0Factor(exactDraw(key, DRAW_C0_ROW, row), plan.c0Bits), e);
      oracle->rowFirst[row] = scaled(denseFirst(draw, plan.aFactorBits), e);
      oracle->rowSecond[row] = scaled(denseSecond(draw, plan.aFactorBits), e);
    }
    for (uint32_t column = 0; column < n; ++column) {
      const uint64_t draw = exactDraw(key, DRAW_B_COLUMN, column);
      const int64_t gamma = denseFirst(draw, plan.bFactorBits);
      const int64_t delta = denseSecond(draw, plan.bFactorBits);
      oracle->columnC0[column] = static_cast<double>(c0Factor(exactDraw(key, DRAW_C0_COLUMN, column), plan.c0Bits));
      oracle->columnFirst[column] = static_cast<double>(r * (gamma * dots.ps + delta * dots.pt));
      oracle->columnSecond[column] = static_cast<double>(r * (gamma * dots.qs + delta * dots.qt));
      oracle->columnScale[column] = powerOfTwo(drawExponent(draw));
    }
    return;
  }
  if (plan.kind == ExactKind::RoundedProduct) {
    // Element (i, j) is RN(a_i B[pi(i)][j]), B's bits the XOR of its row's
    // part and its column's.
    for (uint32_t row = 0; row < n; ++row) {
      const uint32_t partner = partnerOf(plan, row);
      oracle->rowPartner[row] = exactA(plan, key, row, partner);
      oracle->rowBits[row] = roundedRowBits(exactDraw(key, DRAW_B_ROW, partner));
    }
    for (uint32_t column = 0; column < n; ++column) {
      oracle->columnBits[column] = roundedColumnBits(exactDraw(key, DRAW_B_COLUMN, column), plan.bExponent);
      oracle->columnScale[column] = 1.0;
    }
    return;
  }
  if (plan.kind == ExactKind::RoundedSum) {
    // Element (i, j) is RN(a1_i b1_j + a2_i b2_j), both terms exact; the
    // second factors scaled apart (roundedSumScale) leave t2 as it is.
    const uint32_t first = partnerOf(plan, 0);
    const int scale = roundedSumScale(plan.aExponent, plan.bExponent);
    for (uint32_t row = 0; row < n; ++row) {
      oracle->rowFirst[row] = exactA(plan, key, row, first);
      const ScaledInteger a2 = roundedSecondA(plan, key, row);
      oracle->rowSecond[row] = dyadic(a2.integer, a2.exponent + scale);
    }
    for (uint32_t column = 0; column < n; ++column) {
      oracle->columnFirst[column] = exactB(plan, key, first, column);
      const ScaledInteger b2 = roundedSecondB(plan, key, column);
      oracle->columnSecond[column] = dyadic(b2.integer, b2.exponent - scale);
      oracle->columnScale[column] = 1.0;
    }
    return;
  }
  // Wide kinds: element (i, j) is r s_i sigma_j 2^(eA_i + eB_j) times the
  // wide significand, split into a high part times 2^27 and a low part.
  const bool wideA = plan.kind == ExactKind::WideA;
  for (uint32_t row = 0; row < n; ++row) {
    const uint64_t draw = exactDraw(key, DRAW_A_ROW, row);
    const int e = drawExponent(draw);
    const int64_t sign = wideSign(draw);
    if (wideA) {
      oracle->rowFirst[row] = scaled(sign * (wideHigh(draw) << WIDE_LOW), e);
      oracle->rowSecond[row] = scaled(sign, e);
    } else {
      oracle->rowFirst[row] = scaled(sign, e);
      oracle->rowSecond[row] = scaled(sign * wideLow(exactDraw(key, DRAW_B_ROW, partnerOf(plan, row))), e);
    }
  }
  for (uint32_t column = 0; column < n; ++column) {
    const uint64_t draw = exactDraw(key, DRAW_B_COLUMN, column);
    if (wideA) {
      oracle->columnFirst[column] = 1.0;
      oracle->columnSecond[column] =
          static_cast<double>(wideLow(exactDraw(key, DRAW_A_COLUMN, partnerOf(plan, column))));
    } else {
      oracle->columnFirst[column] = static_cast<double>(wideHigh(draw) << WIDE_LOW);
      oracle->columnSecond[column] = 1.0;
    }
    oracle->columnScale[column] = static_cast<double>(r * wideSign(draw)) * powerOfTwo(drawExponent(draw));
  }
}

double exactExpected(const ExactOracle& oracle, uint32_t row, uint32_t column) {
  return expectedElement(oracle.rowC0[row], oracle.rowFirst[row], oracle.rowSecond[row], oracle.rowPartner[row],
                         oracle.rowBits[row], oracle.columnC0[column], oracle.columnFirst[column],
                         oracle.columnSecond[column], oracle.columnBits[column], oracle.columnScale[column]);
}

// One column's values of the oracle, which stay in registers over its rows.
struct ColumnValues {
  double c0, first, second;
  uint64_t bits;
  double scale;
};

// The OR of the differences between each element of one column and its
// expected value: zero when every element is right. No exit in the loop, so
// that the compiler vectorises it; the column's values stay in registers,
// the row values stream from cache and the product once from memory.
__attribute__((always_inline)) inline uint64_t columnDifferences(const double* found, const ExactOracle& oracle,
                                                                 const ColumnValues& column) {
  const double* const rowC0 = oracle.rowC0.data();
  const double* const rowFirst = oracle.rowFirst.data();
  const double* const rowSecond = oracle.rowSecond.data();
  const double* const rowPartner = oracle.rowPartner.data();
  const uint64_t* const rowBits = oracle.rowBits.data();
  uint64_t differs = 0;
  for (uint32_t row = 0; row < oracle.n; ++row) {
    const double expected = expectedElement(rowC0[row], rowFirst[row], rowSecond[row], rowPartner[row], rowBits[row],
                                            column.c0, column.first, column.second, column.bits, column.scale);
    differs |= bitsOf(found[row]) ^ bitsOf(expected);
  }
  return differs;
}

using ColumnCheck = uint64_t (*)(const double*, const ExactOracle&, const ColumnValues&);

static uint64_t baselineColumnDifferences(const double* found, const ExactOracle& oracle, const ColumnValues& column) {
  return columnDifferences(found, oracle, column);
}

// The check must keep up with memory, which on current machines takes more
// than the baseline instruction set: on x86-64 the loop is also compiled for
// AVX2 and for AVX-512, and the first check picks the best the CPU has. (Not
// by the loader's ifunc, whose resolver runs before a sanitizer's runtime is
// ready.)
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2,fma"))) static uint64_t avx2ColumnDifferences(const double* found,
                                                                          const ExactOracle& oracle,
                                                                          const ColumnValues& column) {
  return columnDifferences(found, oracle, column);
}

__attribute__((target("avx512f,avx512dq,avx512vl,avx512bw"))) static uint64_t avx512ColumnDifferences(
    const double* found, const ExactOracle& oracle, const ColumnValues& column) {
  return columnDifferences(found, oracle, column);
}
#endif

static ColumnCheck bestColumnCheck() {
#if defined(__x86_64__) && defined(__GNUC__)
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512bw")) {
    return avx512ColumnDifferences;
  }
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return avx2ColumnDifferences;
#endif
  return baselineColumnDifferences;
}

// A column that differs anywhere is searched again for its first wrong row.
bool findFirstWrongElement(const double* product, const ExactOracle& oracle, ElementMismatch* first) {
  static const ColumnCheck columnCheck = bestColumnCheck();
  const uint32_t n = oracle.n;
  for (uint32_t column = 0; column < n; ++column) {
    const double* const found = product + static_cast<uint64_t>(column) * n;
    const ColumnValues values{oracle.columnC0[column], oracle.columnFirst[column], oracle.columnSecond[column],
                              oracle.columnBits[column], oracle.columnScale[column]};
    if (columnCheck(found, oracle, values) == 0) continue;
    for (uint32_t row = 0; row < n; ++row) {
      const double expected = exactExpected(oracle, row, column);
      if (bitsOf(found[row]) != bitsOf(expected)) {
        *first = ElementMismatch{row, column, expected, found[row]};
        return true;
      }
    }
  }
  return false;
}

void packExactOracle(const ExactOracle& oracle, double* flat) {
  const uint32_t n = oracle.n;
  const auto place = [&](ExactOracleVector vector, const void* values) {
    std::memcpy(flat + uint64_t{vector} * n, values, sizeof(double) * n);
  };
  static_assert(sizeof(double) == sizeof(uint64_t), "a bit vector fills a double's place");
  place(ORACLE_ROW_C0, oracle.rowC0.data());
  place(ORACLE_ROW_FIRST, oracle.rowFirst.data());
  place(ORACLE_ROW_SECOND, oracle.rowSecond.data());
  place(ORACLE_ROW_PARTNER, oracle.rowPartner.data());
  place(ORACLE_ROW_BITS, oracle.rowBits.data());
  place(ORACLE_COLUMN_C0, oracle.columnC0.data());
  place(ORACLE_COLUMN_FIRST, oracle.columnFirst.data());
  place(ORACLE_COLUMN_SECOND, oracle.columnSecond.data());
  place(ORACLE_COLUMN_BITS, oracle.columnBits.data());
  place(ORACLE_COLUMN_SCALE, oracle.columnScale.data());
}

bool exactVerifyFoundWrong(const unsigned long long words[EXACT_VERIFY_WORDS], uint32_t n, ElementMismatch* first,
                           uint64_t* mismatches) {
  *mismatches = words[VERIFY_MISMATCHES];
  if (words[VERIFY_MISMATCHES] == 0 && words[VERIFY_FIRST] == 0) return false;
  const uint64_t index = ~static_cast<uint64_t>(words[VERIFY_FIRST]);
  const uint64_t count = static_cast<uint64_t>(n) * n;
  // A count without a place, or a place outside the product: the words
  // themselves are wrong, which is a fault of the GPU as well.
  if (words[VERIFY_FIRST] == 0 || index >= count) {
    if (*mismatches == 0) *mismatches = 1;
    *first = ElementMismatch{0, 0, 0.0, 0.0};
    return true;
  }
  const auto element = static_cast<uint32_t>(index);
  *first = ElementMismatch{element % n, element / n, valueOfBits(words[VERIFY_EXPECTED_BITS]),
                           valueOfBits(words[VERIFY_FOUND_BITS])};
  if (*mismatches == 0) *mismatches = 1;
  return true;
}
