// The soak's operand kernels and their launches: the exact products' fill
// with its operand bits, their verification against the oracle, the
// full-entropy fill and the product digest. Each
// kernel runs a per-thread body shared with the simulation in the tests and
// reduces the threads' results per warp and per block, so that a block
// makes one atomic update per word.
#include "soak/operands/entropy_body.h"
#include "soak/operands/entropy_product.h"
#include "soak/operands/exact_expected.h"
#include "soak/operands/exact_product.h"
#include "soak/operands/exact_scheme.h"
#include "soak/operands/operand_grid.h"

constexpr unsigned FULL_WARP = 0xffffffffu;
constexpr uint32_t WARPS = OPERAND_BLOCK / 32;

__device__ unsigned long long warpOr(unsigned long long value) {
  for (int lanes = 16; lanes > 0; lanes /= 2) value |= __shfl_xor_sync(FULL_WARP, value, lanes);
  return value;
}

__device__ unsigned long long warpSum(unsigned long long value) {
  for (int lanes = 16; lanes > 0; lanes /= 2) value += __shfl_xor_sync(FULL_WARP, value, lanes);
  return value;
}

// Launched with OPERAND_BLOCK threads per block.
__global__ void exactFill(ExactPlan plan, double* a, double* b, double* c, unsigned long long* operandBits) {
  __shared__ unsigned long long warpBits[WARPS][OPERAND_BITS_WORDS];
  unsigned long long bits[OPERAND_BITS_WORDS];
  exactFillThread(plan, a, b, c, uint64_t{blockIdx.x} * blockDim.x + threadIdx.x, uint64_t{gridDim.x} * blockDim.x,
                  bits);
  for (int word = 0; word < OPERAND_BITS_WORDS; ++word) {
    const unsigned long long warpWord = warpOr(bits[word]);
    if (threadIdx.x % 32 == 0) warpBits[threadIdx.x / 32][word] = warpWord;
  }
  __syncthreads();
  if (threadIdx.x < OPERAND_BITS_WORDS) {
    unsigned long long blockWord = 0;
    for (uint32_t warp = 0; warp < WARPS; ++warp) blockWord |= warpBits[warp][threadIdx.x];
    atomicOr(operandBits + threadIdx.x, blockWord);
  }
}

__device__ unsigned long long warpMax(unsigned long long value) {
  for (int lanes = 16; lanes > 0; lanes /= 2) {
    const unsigned long long other = __shfl_xor_sync(FULL_WARP, value, lanes);
    value = other > value ? other : value;
  }
  return value;
}

// Launched with OPERAND_BLOCK threads per block. The expected values are
// computed in FP64 on the CUDA cores' FMA pipe, not the tensor cores that
// DGEMM uses on current data-center GPUs, so this pipe is checked as well.
__global__ void exactVerify(ExactPlan plan, const double* oracle, const double* product,
                            unsigned long long* verifyWords) {
  __shared__ unsigned long long warpResults[WARPS][3];
  const VerifyThreadResult mine = exactVerifyThread(
      plan.n, oracle, product, uint64_t{blockIdx.x} * blockDim.x + threadIdx.x, uint64_t{gridDim.x} * blockDim.x);
  const unsigned long long mismatches = warpSum(mine.mismatches);
  const unsigned long long first = warpMax(mine.first);
  const unsigned long long exponents = warpOr(mine.exponents);
  if (threadIdx.x % 32 == 0) {
    warpResults[threadIdx.x / 32][0] = mismatches;
    warpResults[threadIdx.x / 32][1] = first;
    warpResults[threadIdx.x / 32][2] = exponents;
  }
  __syncthreads();
  if (threadIdx.x == 0) {
    unsigned long long blockMismatches = 0;
    unsigned long long blockFirst = 0;
    unsigned long long blockExponents = 0;
    for (uint32_t warp = 0; warp < WARPS; ++warp) {
      blockMismatches += warpResults[warp][0];
      blockFirst = warpResults[warp][1] > blockFirst ? warpResults[warp][1] : blockFirst;
      blockExponents |= warpResults[warp][2];
    }
    // The block's updates only where it has something to add: most blocks
    // of a right product leave the count and the first place alone.
    if (blockMismatches != 0) {
      atomicAdd(verifyWords + VERIFY_MISMATCHES, blockMismatches);
      atomicMax(verifyWords + VERIFY_FIRST, blockFirst);
    }
    atomicOr(verifyWords + VERIFY_EXPONENTS, blockExponents);
  }
}

// Launched with one thread, after exactVerify on the same stream.
__global__ void exactVerifyFirst(ExactPlan plan, const double* oracle, const double* product,
                                 unsigned long long* verifyWords) {
  exactVerifyRecordFirst(plan.n, oracle, product, verifyWords);
}

__global__ void entropyFill(unsigned long long seed, unsigned long long productNumber, unsigned int n, double* a,
                            double* b, double* c) {
  entropyFillThread(seed, productNumber, n, a, b, c, uint64_t{blockIdx.x} * blockDim.x + threadIdx.x,
                    uint64_t{gridDim.x} * blockDim.x);
}

// Launched with OPERAND_BLOCK threads per block.
__global__ void productDigest(const double* c, unsigned long long count, unsigned long long* digest) {
  __shared__ unsigned long long warpSums[WARPS];
  const unsigned long long warpTotal = warpSum(
      productDigestThread(c, count, uint64_t{blockIdx.x} * blockDim.x + threadIdx.x, uint64_t{gridDim.x} * blockDim.x));
  if (threadIdx.x % 32 == 0) warpSums[threadIdx.x / 32] = warpTotal;
  __syncthreads();
  if (threadIdx.x == 0) {
    unsigned long long blockTotal = 0;
    for (uint32_t warp = 0; warp < WARPS; ++warp) blockTotal += warpSums[warp];
    atomicAdd(digest, blockTotal);
  }
}

void launchExactFill(const ExactPlan& plan, double* a, double* b, double* c, unsigned long long* operandBits,
                     cudaStream_t stream) {
  exactFill<<<operandGridFor(uint64_t{plan.n} * plan.n), OPERAND_BLOCK, 0, stream>>>(plan, a, b, c, operandBits);
}

void launchExactVerify(const ExactPlan& plan, const double* oracleOnDevice, const double* product,
                       unsigned long long* verifyWords, cudaStream_t stream) {
  exactVerify<<<operandGridFor(uint64_t{plan.n} * plan.n), OPERAND_BLOCK, 0, stream>>>(plan, oracleOnDevice, product,
                                                                                       verifyWords);
  exactVerifyFirst<<<1, 1, 0, stream>>>(plan, oracleOnDevice, product, verifyWords);
}

void launchEntropyFill(uint64_t seed, uint64_t productNumber, uint32_t n, double* a, double* b, double* c,
                       cudaStream_t stream) {
  entropyFill<<<operandGridFor(uint64_t{n} * n), OPERAND_BLOCK, 0, stream>>>(seed, productNumber, n, a, b, c);
}

void launchProductDigest(const double* c, uint32_t n, unsigned long long* digest, cudaStream_t stream) {
  const uint64_t count = uint64_t{n} * n;
  productDigest<<<operandGridFor(count), OPERAND_BLOCK, 0, stream>>>(c, count, digest);
}
