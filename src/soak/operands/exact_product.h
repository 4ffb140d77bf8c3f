// Exactly checked products: the plan that defines one product from the run's
// seed and the product's number, its fill on the GPU, the host's oracle of
// every element's expected value and the check of every element against it.
//
// Each element of the product is known bitwise in any summation order, with
// or without fused multiply-add (exact_scheme.h proves it per kind): either
// every partial sum is exactly representable, or every element is one
// product or one sum of two exact terms, rounded once to nearest even.
#pragma once

#include <cuda_runtime_api.h>

#include <cstdint>
#include <vector>

// The shapes an exactly checked product takes. Dense products vary every
// element with integers of up to 20 significant bits; the wide kinds carry
// full 53-bit significands in one operand through a partner that is a signed
// power of two in one place per column (wide A) or per row (wide B), so that
// every element of the product is one exact term. The rounded kinds check
// rounding and every bit of the multiplier: a rounded product has full
// significands in A (through a permutation) and in B, every element one
// product a*b rounded to nearest even; a rounded sum has two exact terms per
// element whose sum is rounded once, ties to even included. Their exponents
// reach the whole range of doubles, subnormal results included.
enum class ExactKind : uint32_t { Dense, WideA, WideB, RoundedProduct, RoundedSum };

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
  uint32_t stride;       // wide and rounded: the partner's places, pi(x) = (x * stride + offset) mod n,
  uint32_t offset;       //   with stride coprime to n
  int32_t aExponent;     // rounded: the lowest scale exponent of A's window (exact_scheme.h)
  int32_t bExponent;     // rounded: the lowest scale exponent of B's window
};

constexpr uint32_t EXACT_ORDER_MIN = 64;    // smallest order an exact plan is made for
constexpr uint32_t EXACT_ORDER_MAX = 8192;  // largest order the exactness bound holds for

// The plan of product number productNumber of the run with this seed, at
// order n (EXACT_ORDER_MIN <= n <= EXACT_ORDER_MAX: the exactness bound and
// the fill's 32-bit indices hold up to the largest). Successive numbers cycle
// through the kinds, the dense widths and the rounded kinds' exponent
// windows, so that thirty consecutive products set every fraction bit of A's
// and of B's elements, both signs, subnormal results, and operands and
// results next to the largest finite double.
ExactPlan exactPlanFor(uint64_t seed, uint64_t productNumber, uint32_t n);

// A short name of the plan's kind for lines and records: "dense", "wide-a",
// "wide-b", "rounded-product", "rounded-sum".
const char* exactKindName(ExactKind kind);

// The words the fill ORs each operand element into: bits that were 1 in
// some element and bits that were 0 in some element, of A and of B; and the
// bands of the exponent range that A's and B's nonzero elements reached, bit
// b for a biased exponent in [32 b, 32 b + 32) (a subnormal's is 0).
enum OperandBitsWord {
  A_ONES = 0,
  A_ZEROS = 1,
  B_ONES = 2,
  B_ZEROS = 3,
  A_EXPONENTS = 4,
  B_EXPONENTS = 5,
  OPERAND_BITS_WORDS = 6
};
constexpr uint32_t EXPONENT_BAND_WIDTH = 32;  // biased exponents per band: 2048 / 64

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

// The number of bands of the exponent range (0..64) that a band word (of A,
// of B, or of a product's results) reached.
uint32_t exponentBandsReached(unsigned long long bands);

// O(n) host data from which each element's expected value is O(1):
//   expected(row, column) = (rowC0[row] * columnC0[column]
//                            + rowFirst[row] * columnFirst[column]
//                            + rowSecond[row] * columnSecond[column]
//                            + rowPartner[row] * B(row, column)) * columnScale[column]
// where B(row, column) is the double whose bits are rowBits[row] ^
// columnBits[column] (expectedElement in exact_expected.h, the one place
// the formula is written). Every kind makes at most one of the operations
// inexact, and that one is the element's single rounding (exact_scheme.h).
struct ExactOracle {
  uint32_t n;
  std::vector<double> rowC0, rowFirst, rowSecond, rowPartner;
  std::vector<uint64_t> rowBits;
  std::vector<double> columnC0, columnFirst, columnSecond;
  std::vector<uint64_t> columnBits;
  std::vector<double> columnScale;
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

// Verification on the GPU. The oracle's vectors go to the device as one flat
// array of exactOracleDoubles(n) doubles (packExactOracle), uploaded with the
// product's plan; a kernel computes every element's expected value from them
// with the host's formula, on the FP64 FMA pipe (which DGEMM on tensor-core
// GPUs does not use, so the verification exercises that pipe too), and
// compares it bitwise with the product in device memory. Its result is
// EXACT_VERIFY_WORDS device words:
//   VERIFY_MISMATCHES     the number of wrong elements (every element compared)
//   VERIFY_FIRST          ~(column-major index of the first wrong element), 0 when none
//   VERIFY_FOUND_BITS     the bits found at the first wrong element (0 when none)
//   VERIFY_EXPECTED_BITS  the bits expected there (0 when none)
//   VERIFY_EXPONENTS      the bands of the exponent range the expected values
//                         reached: bit b for a biased exponent in [32 b, 32 b + 32)
enum ExactVerifyWord {
  VERIFY_MISMATCHES = 0,
  VERIFY_FIRST = 1,
  VERIFY_FOUND_BITS = 2,
  VERIFY_EXPECTED_BITS = 3,
  VERIFY_EXPONENTS = 4,
  EXACT_VERIFY_WORDS = 5
};

// The doubles of the flat upload of an order-n oracle: ten vectors of n.
constexpr uint32_t EXACT_ORACLE_VECTORS = 10;
inline uint64_t exactOracleDoubles(uint32_t n) { return uint64_t{EXACT_ORACLE_VECTORS} * n; }

// Writes the oracle into flat, exactOracleDoubles(oracle.n) doubles.
void packExactOracle(const ExactOracle& oracle, double* flat);

// Queues, on stream, the verification of the plan's n x n product against
// the flat oracle (device memory), adding its result into verifyWords
// (EXACT_VERIFY_WORDS device words the caller zeroes first). Two kernels:
// the comparison of every element, then one thread that records the first
// wrong element's bits. Asynchronous: a failed launch shows at
// cudaGetLastError or the next synchronisation.
void launchExactVerify(const ExactPlan& plan, const double* oracleOnDevice, const double* product,
                       unsigned long long* verifyWords, cudaStream_t stream);

// Reads the verification's words of an order-n product: returns true, with
// the first wrong element in *first and the count in *mismatches, when an
// element was wrong. Words that name no element of the product (a fault in
// the words themselves) count as wrong, at element (0, 0).
bool exactVerifyFoundWrong(const unsigned long long words[EXACT_VERIFY_WORDS], uint32_t n, ElementMismatch* first,
                           uint64_t* mismatches);
