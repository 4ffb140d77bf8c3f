// Exactly checked products: the plan that defines one product from the run's
// seed and the product's number, its fill on the GPU, the host's oracle of
// every element's expected value and the check of every element against it.
//
// Every element of every matrix is a small signed integer times a power of
// two, built so that every partial sum of every element of C0 + r*A*B is
// exactly representable (exact_scheme.h proves it): the product is
// exact in any summation order, with or without fused multiply-add, and the
// host knows each element's expected value bitwise.
#pragma once

#include <cuda_runtime_api.h>

#include <cstdint>
#include <vector>

// The shapes an exactly checked product takes. Dense products vary every
// element with integers of up to 20 significant bits; the wide kinds carry
// full 53-bit significands in one operand through a partner that is a signed
// power of two in one place per column (wide A) or per row (wide B), so that
// every element of the product is one exact term.
enum class ExactKind : uint32_t { Dense, WideA, WideB };

// Everything that defines one exactly checked product. A pure function of
// (seed, productNumber, n): the same triple reproduces every operand.
// Matrices are column-major, element (row, column) at column * n + row.
struct ExactPlan {
  uint64_t seed;
  uint64_t productNumber;
  uint32_t n;        // order of A, B and C
  uint32_t repeats;  // r: C <- A*B + C this many times before the check
  ExactKind kind;
  uint32_t aFactorBits;  // dense: |alpha_i|, |beta_i| of A below 2^this
  uint32_t aVectorBits;  // dense: |p_k|, |q_k| of A below 2^this
  uint32_t bFactorBits;  // dense: |gamma_j|, |delta_j| of B below 2^this
  uint32_t bVectorBits;  // dense: |s_k|, |t_k| of B below 2^this
  uint32_t c0Bits;       // dense: |mu_i|, |nu_j| of C0 (odd) below 2^this
  uint32_t stride;       // wide: the partner's places, pi(x) = (x * stride + offset) mod n,
  uint32_t offset;       //   with stride coprime to n
};

constexpr uint32_t EXACT_ORDER_MIN = 64;    // smallest order an exact plan is made for
constexpr uint32_t EXACT_ORDER_MAX = 8192;  // largest order the exactness bound holds for

// The plan of product number productNumber of the run with this seed, at
// order n (EXACT_ORDER_MIN <= n <= EXACT_ORDER_MAX: the exactness bound and
// the fill's 32-bit indices hold up to the largest). Successive numbers cycle through the
// kinds and widths, so that a few dozen consecutive products set every
// fraction bit of A's and of B's elements, both signs, and exponents that
// toggle at least the low nine exponent bits.
ExactPlan exactPlanFor(uint64_t seed, uint64_t productNumber, uint32_t n);

// A short name of the plan's kind for lines and records: "dense", "wide-a",
// "wide-b".
const char* exactKindName(ExactKind kind);

// The four words the fill ORs each operand element's bits into: bits that
// were 1 in some element and bits that were 0 in some element, of A and of B.
enum OperandBitsWord { A_ONES = 0, A_ZEROS = 1, B_ONES = 2, B_ZEROS = 3, OPERAND_BITS_WORDS = 4 };

// Queues, on stream, the generation of A, B and C0 (each n x n, column-major)
// from the plan on the current device: no data crosses the bus. A GPU that
// makes the operands wrong makes the product wrong: the host's oracle is
// computed from the plan alone. operandBits
// points to OPERAND_BITS_WORDS device words that the fill ORs into (the caller
// zeroes them first if it wants this product's bits alone). Asynchronous: a
// failed launch shows at cudaGetLastError or the next synchronisation.
void launchExactFill(const ExactPlan& plan, double* a, double* b, double* c, unsigned long long* operandBits,
                     cudaStream_t stream);

// Merges one product's operand bits into the run's.
void mergeOperandBits(const unsigned long long product[OPERAND_BITS_WORDS], unsigned long long run[OPERAND_BITS_WORDS]);

// The number of bit positions of A's and of B's elements (0..128) that took
// both values over what bits holds.
uint32_t operandBitsBothValues(const unsigned long long bits[OPERAND_BITS_WORDS]);

// O(n) host data from which each element's expected value is O(1):
//   expected(row, column) = (rowC0[row] * columnC0[column]
//                            + rowFirst[row] * columnFirst[column]
//                            + rowSecond[row] * columnSecond[column]) * columnScale[column]
// where each row value is an integer times the row's power of two, each
// column value (but the scale) an integer, every product and partial sum an
// integer below 2^53 times that power of two (exact in double, with or
// without fused multiply-add), and columnScale a signed power of two.
struct ExactOracle {
  uint32_t n;
  std::vector<double> rowC0, rowFirst, rowSecond;
  std::vector<double> columnC0, columnFirst, columnSecond, columnScale;
};

// Fills oracle for the plan's product C0 + r*A*B, computed on the host from
// the plan alone (never from the GPU's data).
void prepareExactOracle(const ExactPlan& plan, ExactOracle* oracle);

// The expected value of element (row, column).
double exactExpected(const ExactOracle& oracle, uint32_t row, uint32_t column);

// One element of a product that is not what was expected.
struct ElementMismatch {
  uint32_t row;
  uint32_t column;
  double expected;
  double found;
};

// Compares EVERY element of the n x n column-major product bitwise with its
// expected value (a NaN, or -0 for +0, is wrong). Returns true, with the
// first wrong element in column-major order in *first, when one is wrong.
bool findFirstWrongElement(const double* product, const ExactOracle& oracle, ElementMismatch* first);
