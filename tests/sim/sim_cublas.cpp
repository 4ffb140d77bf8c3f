// The cuBLAS calls the program makes: a handle per device with its math
// mode, and a real DGEMM computed on the host.
#include <cublas_v2.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "sim_state.h"

// The math mode that lets cuBLAS compute a DGEMM by fixed-point emulation on
// the integer tensor cores (CUBLAS_FP64_EMULATED_FIXEDPOINT_MATH, which CUDA
// 12's headers do not name).
constexpr int SIM_FP64_EMULATION_MATH = 8;
#if CUBLAS_VERSION >= 130100
static_assert(SIM_FP64_EMULATION_MATH == CUBLAS_FP64_EMULATED_FIXEDPOINT_MATH);
#endif

// A handle records the device it was created on, where DGEMM must run, its
// math mode, and whether it emulates FP64 whatever that mode says.
struct cublasContext {
  // Read through cublasHandle_t, which the cuBLAS header declares as a
  // pointer to this struct; cppcheck does not parse that header.
  // cppcheck-suppress unusedStructMember
  int device;
  // cppcheck-suppress unusedStructMember
  int mathMode;
  // cppcheck-suppress unusedStructMember
  bool emulatesAlways;
};

// Where the libraries log, as their logging variables ask: cuBLAS every call
// with the handle's math mode (CUBLAS_LOGINFO_DBG=1, CUBLAS_LOGDEST_DBG),
// cuBLASLt every matrix product it launches with its compute type
// (CUBLASLT_LOG_LEVEL of 2 or more, CUBLASLT_LOG_FILE). Empty: no log. Read
// when a handle is created, as the real libraries read them when they start.
static std::string cublasLogPath;
static std::string cublasLtLogPath;

// Read under the platform's lock; the tests change the environment only
// while no worker runs.
// NOLINTBEGIN(concurrency-mt-unsafe)
static std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}
// NOLINTEND(concurrency-mt-unsafe)

static void readLoggingVariables() {
  cublasLogPath = environmentValue("CUBLAS_LOGINFO_DBG") == "1" ? environmentValue("CUBLAS_LOGDEST_DBG") : "";
  const std::string level = environmentValue("CUBLASLT_LOG_LEVEL");
  const bool traced = level.size() == 1 && level[0] >= '2' && level[0] <= '5';
  cublasLtLogPath = traced ? environmentValue("CUBLASLT_LOG_FILE") : "";
}

static void appendLine(const std::string& path, const std::string& line) {
  if (path.empty()) return;
  std::FILE* log = std::fopen(path.c_str(), "a");
  if (log == nullptr) return;
  std::fputs(line.c_str(), log);
  std::fclose(log);
}

// Whether the site asks for FP64 emulation in every handle of every program,
// as CUBLAS_EMULATE_DOUBLE_PRECISION=1 does.
static bool emulationRequested() { return environmentValue("CUBLAS_EMULATE_DOUBLE_PRECISION") == "1"; }

cublasStatus_t cublasCreate_v2(cublasHandle_t* handle) {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  if (simFaultArmed(SimCall::CublasCreate, simCurrentDevice())) return CUBLAS_STATUS_NOT_INITIALIZED;
  // Handles live as long as the process, as the program's do.
  static cublasContext contexts[1024];
  *handle = &contexts[simCurrentDevice()];
  const bool requested = emulationRequested();
  (*handle)->device = simCurrentDevice();
  (*handle)->mathMode = requested ? SIM_FP64_EMULATION_MATH : CUBLAS_DEFAULT_MATH;
  (*handle)->emulatesAlways = requested && state.emulationRequest == SimEmulationRequest::Overrides;
  readLoggingVariables();
  return CUBLAS_STATUS_SUCCESS;
}

// Whether handle belongs to the calling thread's device; counts a misuse
// when not (callers hold the lock).
static bool handleOfThisDevice(cublasHandle_t handle) {
  const int device = simCurrentDevice();
  if (handle != nullptr && handle->device == device) return true;
  ++simState().devices.at(static_cast<size_t>(device)).counts.misuses;
  return false;
}

cublasStatus_t cublasSetMathMode(cublasHandle_t handle, cublasMath_t mode) {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  if (!handleOfThisDevice(handle)) return CUBLAS_STATUS_INVALID_VALUE;
  if (simFaultArmed(SimCall::SetMathMode, handle->device)) return CUBLAS_STATUS_NOT_INITIALIZED;
  handle->mathMode = mode;
  // A library that lets the site's request win over the program's.
  if (simFaultArmed(SimCall::EmulationKept, handle->device)) handle->mathMode |= SIM_FP64_EMULATION_MATH;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasGetMathMode(cublasHandle_t handle, cublasMath_t* mode) {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  if (!handleOfThisDevice(handle) || mode == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  if (simFaultArmed(SimCall::GetMathMode, handle->device)) return CUBLAS_STATUS_NOT_INITIALIZED;
  *mode = static_cast<cublasMath_t>(handle->mathMode);
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasDgemm_v2(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n,
                              int k, const double* alpha, const double* a, int lda, const double* b, int ldb,
                              const double* beta, double* c, int ldc) {
  SimState& state = simState();
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    SimDevice& simulated = state.devices.at(static_cast<size_t>(simCurrentDevice()));
    ++simulated.counts.dgemmsEntered;
    hook = simulated.dgemmHook;
  }
  if (hook) hook();
  {
    std::lock_guard<std::mutex> guard(state.lock);
    const int device = simCurrentDevice();
    SimDevice& simulated = state.devices.at(static_cast<size_t>(device));
    // The program multiplies square matrices, untransposed, with packed
    // leading dimensions; anything else is a fault of the program.
    const auto order = static_cast<uint32_t>(m);
    const uint64_t bytes = static_cast<uint64_t>(order) * order * sizeof(double);
    const auto fits = [&](const double* matrix) {
      const auto found = state.allocations.find(matrix);
      return found != state.allocations.end() && found->second.device == device && found->second.bytes >= bytes;
    };
    if (handle == nullptr || handle->device != device || transa != CUBLAS_OP_N || transb != CUBLAS_OP_N || m <= 0 ||
        n != m || k != m || lda != m || ldb != m || ldc != m || !fits(a) || !fits(b) || !fits(c)) {
      ++simulated.counts.misuses;
      return CUBLAS_STATUS_INVALID_VALUE;
    }
    if (simFaultArmed(SimCall::Dgemm, device, order)) return CUBLAS_STATUS_EXECUTION_FAILED;
    simulated.counts.orders.push_back(order);
    // An emulated product of these small integers would be exact too, so the
    // result cannot tell; only the record can.
    const bool emulated = handle->emulatesAlways || (handle->mathMode & SIM_FP64_EMULATION_MATH) != 0;
    simulated.counts.emulationAllowed.push_back(emulated);
    ++simulated.counts.dgemms;
    const std::string size = "m=" + std::to_string(m) + " n=" + std::to_string(n) + " k=" + std::to_string(k);
    appendLine(cublasLogPath,
               "I! cuBLAS: cublasDgemm_v2 " + size + "; MathMode=" +
                   ((handle->mathMode & SIM_FP64_EMULATION_MATH) != 0 ? "CUBLAS_FP64_EMULATED_FIXEDPOINT_MATH\n"
                                                                      : "CUBLAS_DEFAULT_MATH\n"));
    appendLine(cublasLtLogPath, std::string("[cublasLt][Trace][cublasLtMatmul] computeType=") +
                                    (emulated ? "COMPUTE_64F_EMULATED_FIXEDPOINT" : "COMPUTE_64F") +
                                    " scaleType=R_64F " + size + "\n");
  }

  // C = alpha*A*B + beta*C, column-major; the loop order keeps the inner
  // loop on contiguous memory.
  const auto size = static_cast<size_t>(m);
  for (size_t column = 0; column < size; ++column) {
    double* cColumn = c + column * size;
    for (size_t row = 0; row < size; ++row) cColumn[row] *= *beta;
    for (size_t inner = 0; inner < size; ++inner) {
      const double scale = *alpha * b[column * size + inner];
      const double* aColumn = a + inner * size;
      for (size_t row = 0; row < size; ++row) cColumn[row] += scale * aColumn[row];
    }
  }

  std::lock_guard<std::mutex> guard(state.lock);
  for (const SimWrongElement& wrong : state.wrongElements) {
    if (wrong.device == simCurrentDevice() && wrong.order == static_cast<uint32_t>(m)) c[wrong.index] = wrong.value;
  }
  return CUBLAS_STATUS_SUCCESS;
}
