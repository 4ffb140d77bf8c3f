// The runtime entry points that the compiler's host code for the kernels
// calls: the registration of the device image and its kernels when the
// program starts, and the launch that the <<<grid, block, 0, stream>>>
// syntax expands to (push the configuration, then in the kernel's stub pop
// it, look up the kernel and launch it). The simulated launch records what
// reached it, checks the stream, and runs the kernel's own per-thread loop
// on the host for every thread of the grid it was given.
//
// The toolkit declares these entry points only for code that nvcc compiles
// (crt/host_runtime.h and crt/device_functions.h), so they are declared here
// with the same signatures. CUDA 13 and 12.4 generate calls to the same
// ones, except for the launch itself: a CUDA 12 stub passes its host
// function to the public cudaLaunchKernel instead of looking the kernel up
// first.
#include <cuda_runtime_api.h>
#include <fatbinary_section.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "device/double_memset_body.h"
#include "sim_state.h"

void simSetLastError(cudaError_t status);

// The names are the runtime's, reserved as they are.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" {
void** __cudaRegisterFatBinary(void* fatCubin);
void __cudaRegisterFatBinaryEnd(void** fatCubinHandle);
void __cudaUnregisterFatBinary(void** fatCubinHandle);
void __cudaRegisterFunction(void** fatCubinHandle, const char* hostFun, char* deviceFun, const char* deviceName,
                            int threadLimit, uint3* tid, uint3* bid, dim3* bDim, dim3* gDim, int* wSize);
unsigned __cudaPushCallConfiguration(dim3 gridDim, dim3 blockDim, size_t sharedMem, struct CUstream_st* stream);
cudaError_t __cudaPopCallConfiguration(dim3* gridDim, dim3* blockDim, size_t* sharedMem, void* stream);
cudaError_t __cudaGetKernel(cudaKernel_t* kernel, const void* hostFun);
cudaError_t __cudaLaunchKernel(cudaKernel_t kernel, dim3 gridDim, dim3 blockDim, void** args, size_t sharedMem,
                               cudaStream_t stream);
}

// The fill kernel, which this file runs itself; the host runners of the
// others are in sim_program_kernels.cpp.
constexpr const char* FILL_KERNEL = "_Z12doubleMemsetPdjd";  // doubleMemset(double*, unsigned int, double)

constexpr double KERNEL_MICROSECONDS = 20.0;  // simulated duration of any kernel

// Limits of every current GPU that a launch configuration must respect.
constexpr uint64_t MAX_THREADS_PER_BLOCK = 1024;
constexpr uint32_t MAX_BLOCK_Z = 64;
constexpr uint32_t MAX_GRID_Y_Z = 65535;
constexpr uint32_t MAX_GRID_X = 0x7fffffff;
constexpr size_t MAX_DYNAMIC_SHARED_BYTES = size_t{48} * 1024;  // without the kernel opting in to more

struct SimModule {
  bool registered;  // between __cudaRegisterFatBinary and __cudaUnregisterFatBinary
};

struct SimKernel {
  const void* hostFunction;  // the kernel's host stub, which the launch syntax names
  std::string name;          // the device function's mangled name
  const SimModule* module;
};

// Registration happens before main and outlives every test, so it is kept
// apart from the state simReset forgets. Deques keep the addresses that
// serve as handles stable.
struct SimRegistry {
  std::mutex lock;
  std::deque<SimModule> modules;
  std::deque<SimKernel> kernels;
};

static SimRegistry& registry() {
  static SimRegistry instance;
  return instance;
}

struct LaunchConfiguration {
  dim3 grid;
  dim3 block;
  size_t sharedMemory;
  cudaStream_t stream;
};

// Pushed by the launch syntax, popped by the kernel's stub, per thread as in
// the runtime.
static thread_local std::vector<LaunchConfiguration> configurations;

void** __cudaRegisterFatBinary(void* fatCubin) {
  SimRegistry& kept = registry();
  std::lock_guard<std::mutex> guard(kept.lock);
  // The wrapper nvcc emits around the device image; anything else registers
  // no kernel, so that every launch from it fails.
  const auto* wrapper = static_cast<const __fatBinC_Wrapper_t*>(fatCubin);
  kept.modules.push_back(SimModule{wrapper != nullptr && static_cast<unsigned>(wrapper->magic) == FATBINC_MAGIC});
  // The handle is the address of the module record, as an opaque pointer.
  return reinterpret_cast<void**>(&kept.modules.back());
}

void __cudaRegisterFatBinaryEnd(void** /*fatCubinHandle*/) {}

void __cudaUnregisterFatBinary(void** fatCubinHandle) {
  SimRegistry& kept = registry();
  std::lock_guard<std::mutex> guard(kept.lock);
  reinterpret_cast<SimModule*>(fatCubinHandle)->registered = false;
}

void __cudaRegisterFunction(void** fatCubinHandle, const char* hostFun, char* /*deviceFun*/, const char* deviceName,
                            int /*threadLimit*/, uint3* /*tid*/, uint3* /*bid*/, dim3* /*bDim*/, dim3* /*gDim*/,
                            int* /*wSize*/) {
  SimRegistry& kept = registry();
  std::lock_guard<std::mutex> guard(kept.lock);
  const auto* module = reinterpret_cast<const SimModule*>(fatCubinHandle);
  if (!module->registered) return;
  kept.kernels.push_back(SimKernel{hostFun, deviceName, module});
}

std::vector<std::string> simRegisteredKernels() {
  SimRegistry& kept = registry();
  std::lock_guard<std::mutex> guard(kept.lock);
  std::vector<std::string> names;
  for (const SimKernel& kernel : kept.kernels) {
    if (kernel.module->registered) names.push_back(kernel.name);
  }
  return names;
}

unsigned __cudaPushCallConfiguration(dim3 gridDim, dim3 blockDim, size_t sharedMem, struct CUstream_st* stream) {
  configurations.push_back(LaunchConfiguration{gridDim, blockDim, sharedMem, stream});
  return 0;  // go on to the kernel's stub
}

cudaError_t __cudaPopCallConfiguration(dim3* gridDim, dim3* blockDim, size_t* sharedMem, void* stream) {
  if (configurations.empty()) return cudaErrorMissingConfiguration;
  const LaunchConfiguration configuration = configurations.back();
  configurations.pop_back();
  *gridDim = configuration.grid;
  *blockDim = configuration.block;
  *sharedMem = configuration.sharedMemory;
  *static_cast<cudaStream_t*>(stream) = configuration.stream;
  return cudaSuccess;
}

cudaError_t __cudaGetKernel(cudaKernel_t* kernel, const void* hostFun) {
  SimRegistry& kept = registry();
  std::lock_guard<std::mutex> guard(kept.lock);
  for (SimKernel& registered : kept.kernels) {
    if (registered.hostFunction == hostFun && registered.module->registered) {
      *kernel = reinterpret_cast<cudaKernel_t>(&registered);
      return cudaSuccess;
    }
  }
  *kernel = nullptr;
  return cudaErrorInvalidDeviceFunction;
}

static bool configurationAccepted(dim3 grid, dim3 block, size_t sharedMemory) {
  const uint64_t threads = uint64_t{block.x} * block.y * block.z;
  return grid.x >= 1 && grid.y >= 1 && grid.z >= 1 && grid.x <= MAX_GRID_X && grid.y <= MAX_GRID_Y_Z &&
         grid.z <= MAX_GRID_Y_Z && threads >= 1 && threads <= MAX_THREADS_PER_BLOCK && block.z <= MAX_BLOCK_Z &&
         sharedMemory <= MAX_DYNAMIC_SHARED_BYTES;
}

static cudaError_t failLaunch(cudaError_t status) {
  simSetLastError(status);
  return status;
}

// The fill's launch: its arguments, in the order and types its mangled name
// gives, checked against the device's memory, then every thread of the
// grid, as the device would run them. The kernel reads only the x indices,
// so threads that differ in y or z would store the same value into the same
// elements again: one of each suffices.
static cudaError_t launchFill(const std::string& name, dim3 gridDim, dim3 blockDim, void** args, size_t sharedMem,
                              cudaStream_t stream) {
  double* const data = *static_cast<double**>(args[0]);
  const unsigned int count = *static_cast<unsigned int*>(args[1]);
  const double value = *static_cast<double*>(args[2]);
  {
    SimState& state = simState();
    std::lock_guard<std::mutex> guard(state.lock);
    const int device = simCurrentDevice();
    SimDevice& simulated = state.devices.at(static_cast<size_t>(device));
    simulated.counts.launches.push_back(SimLaunch{name,
                                                  {gridDim.x, gridDim.y, gridDim.z},
                                                  {blockDim.x, blockDim.y, blockDim.z},
                                                  sharedMem,
                                                  stream,
                                                  data,
                                                  count,
                                                  value});
    const uint32_t order = simOrderOfBytes(uint64_t{count} * sizeof(double));
    simulated.lastLaunchOrder = order;
    if (!configurationAccepted(gridDim, blockDim, sharedMem)) return failLaunch(cudaErrorInvalidConfiguration);
    double* const clock = simStreamClock(stream);
    if (clock == nullptr) return failLaunch(cudaErrorInvalidResourceHandle);
    if (simFaultArmed(SimCall::Launch, device, order)) return failLaunch(cudaErrorNoKernelImageForDevice);
    // Otherwise the kernel would write outside this device's memory: a fault
    // of the program.
    const SimAllocationEntry* holding = simAllocationHolding(data, uint64_t{count} * sizeof(double));
    if (holding == nullptr || holding->second.device != device) {
      ++simulated.counts.misuses;
      return failLaunch(cudaErrorIllegalAddress);
    }
    simAdvance(clock, KERNEL_MICROSECONDS);
    ++simulated.counts.launchesByKernel[name];
  }

  const uint32_t stride = gridDim.x * blockDim.x;
  for (uint32_t block = 0; block < gridDim.x; ++block) {
    for (uint32_t thread = 0; thread < blockDim.x; ++thread) {
      doubleMemsetThread(data, count, value, block * blockDim.x + thread, stride);
    }
  }
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  simApplyStuckBit(simCurrentDevice());
  return cudaSuccess;
}

// Any other kernel: recorded and checked as the fill is, then run by its
// host runner, which checks the memory it is given (simCheckDeviceRange).
static cudaError_t launchProgramKernel(const std::string& name, dim3 gridDim, dim3 blockDim, void** args,
                                       size_t sharedMem, cudaStream_t stream) {
  SimState& state = simState();
  {
    std::lock_guard<std::mutex> guard(state.lock);
    const int device = simCurrentDevice();
    SimDevice& simulated = state.devices.at(static_cast<size_t>(device));
    simulated.counts.launches.push_back(SimLaunch{name,
                                                  {gridDim.x, gridDim.y, gridDim.z},
                                                  {blockDim.x, blockDim.y, blockDim.z},
                                                  sharedMem,
                                                  stream,
                                                  nullptr,
                                                  0,
                                                  0.0});
    if (!configurationAccepted(gridDim, blockDim, sharedMem)) return failLaunch(cudaErrorInvalidConfiguration);
    double* const clock = simStreamClock(stream);
    if (clock == nullptr) return failLaunch(cudaErrorInvalidResourceHandle);
    if (simFaultArmed(SimCall::Launch, device)) return failLaunch(cudaErrorNoKernelImageForDevice);
    // A kernel of the soak streams its matrices through device memory once.
    simAdvance(clock, KERNEL_MICROSECONDS +
                          static_cast<double>(simProgramKernelBytes(name, args)) / SIM_DEVICE_MEMORY_BYTES_PER_US);
  }
  // Outside the lock: the runner takes it to check memory, and runs long.
  if (!simRunProgramKernel(name, args, SimDim3{gridDim.x, gridDim.y, gridDim.z},
                           SimDim3{blockDim.x, blockDim.y, blockDim.z})) {
    return failLaunch(cudaErrorInvalidDeviceFunction);
  }
  std::lock_guard<std::mutex> guard(state.lock);
  SimDevice& simulated = state.devices.at(static_cast<size_t>(simCurrentDevice()));
  ++simulated.counts.launchesByKernel[name];
  simApplyStuckBit(simCurrentDevice());
  return cudaSuccess;
}

cudaError_t __cudaLaunchKernel(cudaKernel_t kernel, dim3 gridDim, dim3 blockDim, void** args, size_t sharedMem,
                               cudaStream_t stream) {
  std::string name;
  {
    SimRegistry& kept = registry();
    std::lock_guard<std::mutex> guard(kept.lock);
    const auto* registered = reinterpret_cast<const SimKernel*>(kernel);
    if (registered == nullptr || !registered->module->registered) return failLaunch(cudaErrorInvalidDeviceFunction);
    name = registered->name;
  }
  if (name == FILL_KERNEL) return launchFill(name, gridDim, blockDim, args, sharedMem, stream);
  return launchProgramKernel(name, gridDim, blockDim, args, sharedMem, stream);
}

// The launch of a CUDA 12 stub: the same launch, found by the host function.
cudaError_t cudaLaunchKernel(const void* func, dim3 gridDim, dim3 blockDim, void** args, size_t sharedMem,
                             cudaStream_t stream) {
  cudaKernel_t kernel = nullptr;
  if (__cudaGetKernel(&kernel, func) != cudaSuccess) return failLaunch(cudaErrorInvalidDeviceFunction);
  return __cudaLaunchKernel(kernel, gridDim, blockDim, args, sharedMem, stream);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
