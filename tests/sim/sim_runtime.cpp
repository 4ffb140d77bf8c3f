// The CUDA runtime's device calls (count, properties, binding,
// synchronization, errors), and the driver's free-memory query reached
// through the runtime, simulated in host memory. Memory is in
// sim_memory.cpp, streams and events in sim_streams.cpp.
#include <cuda.h>
#include <cuda_runtime_api.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim_state.h"

static thread_local int currentDevice = 0;
static thread_local cudaError_t lastError = cudaSuccess;
static thread_local double hostClock = 0.0;  // microseconds of simulated time

int simCurrentDevice() { return currentDevice; }

double& simHostClock() { return hostClock; }

double simHostMicroseconds() { return hostClock; }

void simResetCallingThread() {
  currentDevice = 0;
  lastError = cudaSuccess;
  hostClock = 0.0;
}

cudaError_t simFail(cudaError_t status) {
  lastError = status;
  return status;
}

static cudaError_t fail(cudaError_t status) { return simFail(status); }

static bool validDevice(int device) { return device >= 0 && static_cast<size_t>(device) < simState().devices.size(); }

cudaError_t cudaGetDeviceCount(int* count) {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  if (simFaultArmed(SimCall::DeviceCount, 0)) return fail(cudaErrorNoDevice);
  *count = static_cast<int>(state.devices.size());
  return cudaSuccess;
}

cudaError_t cudaRuntimeGetVersion(int* version) {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  *version = state.versions.cudaRuntime;
  return cudaSuccess;
}

cudaError_t cudaDriverGetVersion(int* version) {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  *version = state.versions.driver;
  return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* properties, int device) {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  if (!validDevice(device) || simFaultArmed(SimCall::DeviceProperties, device)) return fail(cudaErrorInvalidDevice);
  const SimDevice& simulated = state.devices[static_cast<size_t>(device)];
  std::memset(properties, 0, sizeof(*properties));
  std::strncpy(properties->name, simulated.name.c_str(), sizeof(properties->name) - 1);
  properties->major = simulated.major;
  properties->minor = simulated.minor;
  properties->multiProcessorCount = simulated.smCount;
  properties->pciDomainID = simulated.pciDomain;
  properties->pciBusID = simulated.pciBus;
  properties->pciDeviceID = simulated.pciDevice;
  std::memcpy(properties->uuid.bytes, simulated.uuid.data(), sizeof(properties->uuid.bytes));
  properties->totalGlobalMem = simulated.totalMem;
  return cudaSuccess;
}

cudaError_t cudaDeviceGetPCIBusId(char* pciBusId, int length, int device) {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  if (!validDevice(device) || simFaultArmed(SimCall::DeviceProperties, device)) return fail(cudaErrorInvalidDevice);
  if (pciBusId == nullptr || length <= 0) return fail(cudaErrorInvalidValue);
  const SimDevice& simulated = state.devices[static_cast<size_t>(device)];
  // The runtime's form: a 4-digit domain, where NVML and nvidia-smi print 8
  // ("00000000:5D:00.0"), and upper-case hexadecimal digits like theirs.
  std::snprintf(pciBusId, static_cast<size_t>(length), "%04X:%02X:%02X.0", static_cast<unsigned>(simulated.pciDomain),
                static_cast<unsigned>(simulated.pciBus), static_cast<unsigned>(simulated.pciDevice));
  return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  if (!validDevice(device) || simFaultArmed(SimCall::SetDevice, device)) return fail(cudaErrorInvalidDevice);
  currentDevice = device;
  return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize() {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  const SimDevice& device = state.devices.at(static_cast<size_t>(currentDevice));
  if (simFaultArmed(SimCall::Synchronize, currentDevice, device.lastLaunchOrder)) return fail(cudaErrorLaunchFailure);
  if (device.stickyError != cudaSuccess) return fail(device.stickyError);
  if (device.latestClock > hostClock) hostClock = device.latestClock;
  return cudaSuccess;
}

cudaError_t cudaGetLastError() {
  const cudaError_t status = lastError;
  lastError = cudaSuccess;
  return status;
}

cudaError_t cudaPeekAtLastError() { return lastError; }

// The simulated launch of the fill records its failure here.
void simSetLastError(cudaError_t status) { lastError = status; }

const char* cudaGetErrorString(cudaError_t status) {
  switch (status) {
    case cudaSuccess:
      return "no error";
    case cudaErrorInvalidValue:
      return "invalid argument";
    case cudaErrorMemoryAllocation:
      return "out of memory";
    case cudaErrorInvalidDevice:
      return "invalid device ordinal";
    case cudaErrorNoDevice:
      return "no CUDA-capable device is detected";
    case cudaErrorLaunchFailure:
      return "unspecified launch failure";
    case cudaErrorNoKernelImageForDevice:
      return "no kernel image is available for execution on the device";
    case cudaErrorInvalidConfiguration:
      return "invalid configuration argument";
    case cudaErrorInvalidDeviceFunction:
      return "invalid device function";
    case cudaErrorMissingConfiguration:
      return "__global__ function call is not configured";
    case cudaErrorIllegalAddress:
      return "an illegal memory access was encountered";
    case cudaErrorInvalidResourceHandle:
      return "invalid resource handle";
    case cudaErrorNotReady:
      return "device not ready";
    case cudaErrorUnknown:
      return "unknown error";
    default:
      return "unrecognized error code";
  }
}

static CUresult CUDAAPI simMemGetInfo(size_t* freeBytes, size_t* totalBytes) {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  if (simFaultArmed(SimCall::MemGetInfo, currentDevice)) return CUDA_ERROR_UNKNOWN;
  const SimDevice& device = state.devices.at(static_cast<size_t>(currentDevice));
  *freeBytes = device.freeMem - device.bytesInUse;
  *totalBytes = device.totalMem;
  return CUDA_SUCCESS;
}

static cudaError_t lookUpDriverEntry(const char* symbol, void** function, cudaDriverEntryPointQueryResult* found) {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  if (std::strcmp(symbol, "cuMemGetInfo") != 0 || simFaultArmed(SimCall::EntryPoint, currentDevice)) {
    *function = nullptr;
    if (found != nullptr) *found = cudaDriverEntryPointSymbolNotFound;
    return cudaSuccess;
  }
  *function = reinterpret_cast<void*>(&simMemGetInfo);
  if (found != nullptr) *found = cudaDriverEntryPointSuccess;
  return cudaSuccess;
}

#if CUDART_VERSION >= 12050
cudaError_t cudaGetDriverEntryPointByVersion(const char* symbol, void** function, unsigned int version,
                                             unsigned long long /*flags*/, cudaDriverEntryPointQueryResult* found) {
  // Sizes as size_t came with the 3.2 ABI; an older one would be misread.
  if (version < 3020) return fail(cudaErrorInvalidValue);
  return lookUpDriverEntry(symbol, function, found);
}
#else
cudaError_t cudaGetDriverEntryPoint(const char* symbol, void** function, unsigned long long /*flags*/,
                                    cudaDriverEntryPointQueryResult* found) {
  return lookUpDriverEntry(symbol, function, found);
}
#endif
