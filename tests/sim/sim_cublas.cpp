// The cuBLAS calls the programs make: handles with their device, math mode,
// stream and workspace, and a real DGEMM computed on the host, through the
// device's faulty multiplier where a fault model is armed, timed on the
// handle's stream at the device's rate.
#include <cublas_v2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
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
// math mode, whether it emulates FP64 whatever that mode says, its stream and
// its workspace.
struct cublasContext {
  // Read through cublasHandle_t, which the cuBLAS header declares as a
  // pointer to this struct; cppcheck does not parse that header.
  // cppcheck-suppress unusedStructMember
  int device;
  // cppcheck-suppress unusedStructMember
  int mathMode;
  // cppcheck-suppress unusedStructMember
  bool emulatesAlways;
  // cppcheck-suppress unusedStructMember
  cudaStream_t stream;  // nullptr: the device's default stream
  // cppcheck-suppress unusedStructMember
  const void* workspace;
  // cppcheck-suppress unusedStructMember
  uint64_t workspaceBytes;
  // cppcheck-suppress unusedStructMember
  bool destroyed;
};

// cuBLAS's required alignment of a workspace.
constexpr uint64_t WORKSPACE_ALIGNMENT = 256;  // bytes

// Handles stay valid memory as long as the process, kept under the
// platform's lock, so that a destroyed one is seen as such.
static std::deque<cublasContext>& contexts() {
  static std::deque<cublasContext> kept;
  return kept;
}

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

cublasStatus_t cublasGetProperty(libraryPropertyType type, int* value) {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  switch (type) {
    case MAJOR_VERSION:
      *value = state.versions.cublasMajor;
      return CUBLAS_STATUS_SUCCESS;
    case MINOR_VERSION:
      *value = state.versions.cublasMinor;
      return CUBLAS_STATUS_SUCCESS;
    case PATCH_LEVEL:
      *value = state.versions.cublasPatch;
      return CUBLAS_STATUS_SUCCESS;
  }
  return CUBLAS_STATUS_INVALID_VALUE;
}

cublasStatus_t cublasCreate_v2(cublasHandle_t* handle) {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  const int device = simCurrentDevice();
  if (simFaultArmed(SimCall::CublasCreate, device)) return CUBLAS_STATUS_NOT_INITIALIZED;
  const bool requested = emulationRequested();
  const int mathMode = requested ? SIM_FP64_EMULATION_MATH : CUBLAS_DEFAULT_MATH;
  const bool emulatesAlways = requested && state.emulationRequest == SimEmulationRequest::Overrides;
  contexts().push_back(cublasContext{device, mathMode, emulatesAlways, nullptr, nullptr, 0, false});
  ++state.devices.at(static_cast<size_t>(device)).counts.liveHandles;
  *handle = &contexts().back();
  readLoggingVariables();
  return CUBLAS_STATUS_SUCCESS;
}

// Whether handle is one this library handed out and not yet destroyed
// (callers hold the lock); compared by address, so that a stranger is never
// read.
static bool liveHandle(cublasHandle_t handle) {
  for (const cublasContext& kept : contexts()) {
    if (&kept == handle) return !kept.destroyed;
  }
  return false;
}

static void countMisuse() { ++simState().devices.at(static_cast<size_t>(simCurrentDevice())).counts.misuses; }

// Whether handle is live and belongs to the calling thread's device; counts
// a misuse when not (callers hold the lock).
static bool handleOfThisDevice(cublasHandle_t handle) {
  if (liveHandle(handle) && handle->device == simCurrentDevice()) return true;
  countMisuse();
  return false;
}

cublasStatus_t cublasDestroy_v2(cublasHandle_t handle) {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  if (!liveHandle(handle)) {
    countMisuse();
    return CUBLAS_STATUS_NOT_INITIALIZED;
  }
  handle->destroyed = true;
  --state.devices.at(static_cast<size_t>(handle->device)).counts.liveHandles;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasSetStream_v2(cublasHandle_t handle, cudaStream_t stream) {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  if (!handleOfThisDevice(handle)) return CUBLAS_STATUS_NOT_INITIALIZED;
  // A stream of another device, or a destroyed one, counts as a misuse.
  if (simStreamClock(stream) == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  if (simFaultArmed(SimCall::SetStream, handle->device)) return CUBLAS_STATUS_NOT_INITIALIZED;
  handle->stream = stream;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasSetWorkspace_v2(cublasHandle_t handle, void* workspace, size_t bytes) {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  if (!handleOfThisDevice(handle)) return CUBLAS_STATUS_NOT_INITIALIZED;
  // No workspace at all (cuBLAS's own again), or one whole in this device's
  // memory and aligned as cuBLAS requires.
  if (workspace != nullptr || bytes != 0) {
    const SimAllocationEntry* holding = simAllocationHolding(workspace, bytes);
    const bool valid = holding != nullptr && holding->second.device == handle->device &&
                       (holding->second.offset + static_cast<uint64_t>(static_cast<const char*>(workspace) -
                                                                       static_cast<const char*>(holding->first))) %
                               WORKSPACE_ALIGNMENT ==
                           0;
    if (!valid) {
      countMisuse();
      return CUBLAS_STATUS_INVALID_VALUE;
    }
  }
  if (simFaultArmed(SimCall::SetWorkspace, handle->device)) return CUBLAS_STATUS_NOT_INITIALIZED;
  handle->workspace = workspace;
  handle->workspaceBytes = bytes;
  return CUBLAS_STATUS_SUCCESS;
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

// C = alpha*A*B + beta*C, column-major, n x n; the loop order keeps the
// inner loop on contiguous memory. With beta 0, C is not read, as cuBLAS
// documents, so that whatever it held (a NaN included) is gone.
static void multiply(size_t n, double alpha, const double* a, const double* b, double beta, double* c) {
  for (size_t column = 0; column < n; ++column) {
    double* cColumn = c + column * n;
    for (size_t row = 0; row < n; ++row) cColumn[row] = beta == 0 ? 0.0 : cColumn[row] * beta;
    for (size_t inner = 0; inner < n; ++inner) {
      const double scale = alpha * b[column * n + inner];
      const double* aColumn = a + inner * n;
      for (size_t row = 0; row < n; ++row) cColumn[row] += scale * aColumn[row];
    }
  }
}

// The same product with every term a*b through the device's faulty
// multiplier, summed in the same order; with alpha 1 every term the fault
// leaves alone rounds exactly as in multiply. Returns the terms it changed.
static uint64_t multiplyFaulty(size_t n, double alpha, const double* a, const double* b, double beta, double* c,
                               const SimDeviceFaults& faults) {
  uint64_t strikes = 0;
  for (size_t column = 0; column < n; ++column) {
    double* cColumn = c + column * n;
    for (size_t row = 0; row < n; ++row) cColumn[row] = beta == 0 ? 0.0 : cColumn[row] * beta;
    for (size_t inner = 0; inner < n; ++inner) {
      const double bValue = b[column * n + inner];
      const double* aColumn = a + inner * n;
      for (size_t row = 0; row < n; ++row)
        cColumn[row] += alpha * simFaultyTerm(aColumn[row], bValue, faults, &strikes);
    }
  }
  return strikes;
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
  SimDeviceFaults faults{};
  uint64_t productNumber = 0;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    const int device = simCurrentDevice();
    SimDevice& simulated = state.devices.at(static_cast<size_t>(device));
    // The programs multiply square matrices, untransposed, with packed
    // leading dimensions, in live buffers of the handle's device, on a live
    // stream of it, with a live workspace if any; anything else is a fault
    // of the program. (Any alpha and beta: the fault-injection library
    // makes a wrong product with another alpha.)
    const auto order = static_cast<uint32_t>(m);
    const uint64_t bytes = static_cast<uint64_t>(order) * order * sizeof(double);
    const auto fits = [&](const double* matrix) {
      const SimAllocationEntry* holding = simAllocationHolding(matrix, bytes);
      return holding != nullptr && holding->second.device == device;
    };
    const bool validHandle = liveHandle(handle) && handle->device == device;
    const bool validArguments = validHandle && transa == CUBLAS_OP_N && transb == CUBLAS_OP_N && m > 0 && n == m &&
                                k == m && lda == m && ldb == m && ldc == m && alpha != nullptr && beta != nullptr &&
                                fits(a) && fits(b) && fits(c);
    const bool validWorkspace =
        validHandle &&
        (handle->workspace == nullptr || simAllocationHolding(handle->workspace, handle->workspaceBytes) != nullptr);
    if (!validArguments || !validWorkspace) {
      ++simulated.counts.misuses;
      return CUBLAS_STATUS_INVALID_VALUE;
    }
    double* const clock = simStreamClock(handle->stream);
    if (clock == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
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
    productNumber = static_cast<uint64_t>(simulated.counts.dgemms);
    const double microseconds = simDgemmMicroseconds(simulated, order);
    simAdvance(clock, microseconds);
    simulated.counts.dgemmMicroseconds += microseconds;
    faults = simulated.faults;
    // A timing-only product is its time alone.
    if (simTimingOnly(a) || simTimingOnly(b) || simTimingOnly(c)) return CUBLAS_STATUS_SUCCESS;
  }

  // Outside the lock: other devices' threads go on meanwhile, and only this
  // thread touches its device's buffers.
  const auto size = static_cast<size_t>(m);
  const std::vector<double> columnBefore =
      faults.scheduleDependent ? std::vector<double>(c, c + size) : std::vector<double>();
  uint64_t strikes = simMultiplierFaultArmed(faults) ? multiplyFaulty(size, *alpha, a, b, *beta, c, faults) : 0;
  if (!simMultiplierFaultArmed(faults)) multiply(size, *alpha, a, b, *beta, c);
  if (faults.wideSums) strikes += simApplyWideSums(size, a, b, c);

  std::lock_guard<std::mutex> guard(state.lock);
  const int device = simCurrentDevice();
  SimDevice& simulated = state.devices.at(static_cast<size_t>(device));
  SimDeviceFaults& armed = simulated.faults;
  if (faults.scheduleDependent) {
    simScheduleDependentSums(size, *alpha, a, b, *beta, columnBefore.data(), c, &armed, &strikes);
  }
  simulated.counts.faultStrikes += strikes;
  const uint64_t elements = static_cast<uint64_t>(size) * size;
  if (armed.transient && !armed.transientStruck && productNumber >= armed.transientProduct) {
    const uint64_t index = armed.transientElement < elements ? armed.transientElement : size / 2 * size + size / 2;
    uint64_t bits = 0;
    std::memcpy(&bits, &c[index], sizeof(bits));
    bits ^= 1;
    std::memcpy(&c[index], &bits, sizeof(bits));
    armed.transientStruck = true;
    ++simulated.counts.faultStrikes;
  }
  for (const SimWrongElement& wrong : state.wrongElements) {
    if (wrong.device == device && wrong.order == static_cast<uint32_t>(m)) c[wrong.index] = wrong.value;
  }
  simApplyStuckBit(device);
  return CUBLAS_STATUS_SUCCESS;
}
