// The host runners of the soak's kernels: for a kernel launched through the
// simulated runtime, runs the kernel's own per-thread body for every thread
// of the grid, with the arguments as the launch passed them, and combines
// the threads' results as the kernel's warp and block reductions do. Those
// reductions are an OR and a sum modulo 2^64, the same in any grouping, so
// combining thread by thread gives the GPU's result.
//
// A kernel reads only the x indices, so one thread of each (x block, x
// thread) stands for the others; the kernels are launched with y = z = 1.
#include <cstdint>
#include <string>

#include "sim_state.h"
#include "soak/operands/entropy_body.h"
#include "soak/operands/exact_expected.h"
#include "soak/operands/exact_product.h"
#include "soak/operands/exact_scheme.h"

// The kernels' mangled names, which give their parameter types.
constexpr const char* EXACT_FILL_KERNEL = "_Z9exactFill9ExactPlanPdS0_S0_Py";
constexpr const char* EXACT_VERIFY_KERNEL = "_Z11exactVerify9ExactPlanPKdS1_Py";
constexpr const char* EXACT_VERIFY_FIRST_KERNEL = "_Z16exactVerifyFirst9ExactPlanPKdS1_Py";
constexpr const char* ENTROPY_FILL_KERNEL = "_Z11entropyFillyyjPdS_S_";
constexpr const char* PRODUCT_DIGEST_KERNEL = "_Z13productDigestPKdyPy";

template <typename T>
static T argument(void** args, int index) {
  return *static_cast<T*>(args[index]);
}

static void runExactFill(void** args, uint64_t stride) {
  const auto plan = argument<ExactPlan>(args, 0);
  auto* const a = argument<double*>(args, 1);
  auto* const b = argument<double*>(args, 2);
  auto* const c = argument<double*>(args, 3);
  auto* const operandBits = argument<unsigned long long*>(args, 4);
  for (uint64_t thread = 0; thread < stride; ++thread) {
    unsigned long long bits[OPERAND_BITS_WORDS];
    exactFillThread(plan, a, b, c, thread, stride, bits);
    for (int word = 0; word < OPERAND_BITS_WORDS; ++word) operandBits[word] |= bits[word];
  }
}

// Whether the verification's arguments lie whole in the device's memory;
// otherwise the launch leaves an illegal address, as on a GPU.
static bool verifyArgumentsInMemory(const ExactPlan& plan, const double* oracle, const double* product,
                                    const unsigned long long* words) {
  const uint64_t elements = uint64_t{plan.n} * plan.n;
  return simCheckDeviceRange(oracle, exactOracleDoubles(plan.n) * sizeof(double)) &&
         simCheckDeviceRange(product, elements * sizeof(double)) &&
         simCheckDeviceRange(words, EXACT_VERIFY_WORDS * sizeof(unsigned long long));
}

// The block reductions are a sum, a maximum and an OR: any grouping.
static void runExactVerify(void** args, uint64_t stride) {
  const auto plan = argument<ExactPlan>(args, 0);
  const auto* const oracle = argument<const double*>(args, 1);
  const auto* const product = argument<const double*>(args, 2);
  auto* const words = argument<unsigned long long*>(args, 3);
  if (!verifyArgumentsInMemory(plan, oracle, product, words)) return;
  for (uint64_t thread = 0; thread < stride; ++thread) {
    const VerifyThreadResult result = exactVerifyThread(plan.n, oracle, product, thread, stride);
    words[VERIFY_MISMATCHES] += result.mismatches;
    if (result.first > words[VERIFY_FIRST]) words[VERIFY_FIRST] = result.first;
    words[VERIFY_EXPONENTS] |= result.exponents;
  }
}

static void runExactVerifyFirst(void** args) {
  const auto plan = argument<ExactPlan>(args, 0);
  const auto* const oracle = argument<const double*>(args, 1);
  const auto* const product = argument<const double*>(args, 2);
  auto* const words = argument<unsigned long long*>(args, 3);
  if (!verifyArgumentsInMemory(plan, oracle, product, words)) return;
  exactVerifyRecordFirst(plan.n, oracle, product, words);
}

static void runEntropyFill(void** args, uint64_t stride) {
  const auto seed = argument<unsigned long long>(args, 0);
  const auto productNumber = argument<unsigned long long>(args, 1);
  const auto n = argument<unsigned int>(args, 2);
  auto* const a = argument<double*>(args, 3);
  auto* const b = argument<double*>(args, 4);
  auto* const c = argument<double*>(args, 5);
  for (uint64_t thread = 0; thread < stride; ++thread)
    entropyFillThread(seed, productNumber, n, a, b, c, thread, stride);
}

static void runProductDigest(void** args, uint64_t stride) {
  const auto* const c = argument<const double*>(args, 0);
  const auto count = argument<unsigned long long>(args, 1);
  auto* const digest = argument<unsigned long long*>(args, 2);
  for (uint64_t thread = 0; thread < stride; ++thread) *digest += productDigestThread(c, count, thread, stride);
}

// The matrix the kernel writes or reads, and the bytes it moves.
struct KernelFootprint {
  const void* matrix;
  uint64_t bytes;
};

static KernelFootprint footprintOf(const std::string& name, void** args) {
  if (name == EXACT_FILL_KERNEL) {
    const auto plan = argument<ExactPlan>(args, 0);
    return {argument<double*>(args, 3), 3 * uint64_t{plan.n} * plan.n * sizeof(double)};
  }
  if (name == ENTROPY_FILL_KERNEL) {
    const auto n = argument<unsigned int>(args, 2);
    return {argument<double*>(args, 5), 3 * uint64_t{n} * n * sizeof(double)};
  }
  if (name == PRODUCT_DIGEST_KERNEL) {
    return {argument<const double*>(args, 0), argument<unsigned long long>(args, 1) * sizeof(double)};
  }
  if (name == EXACT_VERIFY_KERNEL) {
    const auto plan = argument<ExactPlan>(args, 0);
    return {argument<const double*>(args, 2), uint64_t{plan.n} * plan.n * sizeof(double)};
  }
  // One thread that reads the first wrong element alone.
  if (name == EXACT_VERIFY_FIRST_KERNEL) return {argument<const double*>(args, 2), 0};
  return {nullptr, 0};
}

uint64_t simProgramKernelBytes(const std::string& name, void** args) { return footprintOf(name, args).bytes; }

// Whether the kernel's matrices are timing-only: then it only takes its time.
static bool timingOnlyKernel(const std::string& name, void** args) {
  const KernelFootprint footprint = footprintOf(name, args);
  if (footprint.matrix == nullptr) return false;
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  return simTimingOnly(footprint.matrix);
}

bool simRunProgramKernel(const std::string& name, void** args, const SimDim3& grid, const SimDim3& block) {
  const uint64_t stride = static_cast<uint64_t>(grid.x) * block.x;
  if (timingOnlyKernel(name, args)) return true;
  if (name == EXACT_FILL_KERNEL) {
    runExactFill(args, stride);
  } else if (name == EXACT_VERIFY_KERNEL) {
    runExactVerify(args, stride);
  } else if (name == EXACT_VERIFY_FIRST_KERNEL) {
    runExactVerifyFirst(args);
  } else if (name == ENTROPY_FILL_KERNEL) {
    runEntropyFill(args, stride);
  } else if (name == PRODUCT_DIGEST_KERNEL) {
    runProductDigest(args, stride);
  } else {
    return false;  // no such kernel
  }
  return true;
}
