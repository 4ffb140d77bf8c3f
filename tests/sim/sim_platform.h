// Control of the simulated GPU platform that stands in for the CUDA runtime
// (the kernel's registration and launch included), the driver's free-memory
// query and cuBLAS in the tests.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The platform calls whose failure can be injected.
enum class SimCall {
  DeviceCount,       // cudaGetDeviceCount fails without storing a count
  DeviceProperties,  // cudaGetDeviceProperties
  SetDevice,         // cudaSetDevice
  CublasCreate,      // cublasCreate
  SetMathMode,       // cublasSetMathMode
  GetMathMode,       // cublasGetMathMode
  EmulationKept,     // cublasSetMathMode succeeds, but the handle still allows FP64 emulation
  EntryPoint,        // the runtime's lookup of cuMemGetInfo
  MemGetInfo,        // cuMemGetInfo_v2
  Malloc,            // cudaMalloc; allocation picks A (0), B (1) or C (2)
  Launch,            // the fill launch: the kernel image cannot run on the device
  Synchronize,       // cudaDeviceSynchronize
  Dgemm,             // cublasDgemm
  Memcpy,            // cudaMemcpy
  ThreadCreate,      // pthread_create for the worker of the device
  HostMalloc,        // the host buffer that receives the product
  SetEnvironment,    // setenv fails for want of memory (give device 0: it is the process's)
};

constexpr uint32_t SIM_ANY_ORDER = 0;  // a fault that strikes at every order

// Forgets every device, fault, delay and count.
void simReset();

// Adds a device and returns its ordinal. freeMem is what the free-memory
// query reports; it is also the capacity of the device's memory.
int simAddDevice(const std::string& name, int major, int minor, uint64_t freeMem);

// Makes call fail on device at order (SIM_ANY_ORDER: every order). For
// Malloc, allocation picks which of A, B and C.
void simInjectFault(SimCall call, int device, uint32_t order = SIM_ANY_ORDER, int allocation = 0);

// Replaces element index (column-major, as cuBLAS stores it) of the product
// computed on device at order with value.
void simInjectWrongElement(int device, uint32_t order, uint64_t index, double value);

// Runs hook at the start of every DGEMM on device, before anything else the
// call does (a failure injected into it included). A hook that waits makes a
// slow device, or orders one device's steps after another's.
void simSetDgemmHook(int device, std::function<void()> hook);

// How cuBLAS honours CUBLAS_EMULATE_DOUBLE_PRECISION=1 in a handle created
// while it is set; which one the real library does is not documented.
enum class SimEmulationRequest {
  Overrides,    // the worst case, and the default: the handle emulates whatever math mode is set afterwards
  InitialMode,  // the handle starts in the emulation math mode, which cublasSetMathMode replaces
};
void simSetEmulationRequest(SimEmulationRequest model);

// Makes every DGEMM on device block until the process ends.
void simHangDgemm(int device);

// One kernel launch as it reached the runtime, refused ones included.
struct SimLaunch {
  std::string kernel;             // the registered (mangled) name
  std::array<uint32_t, 3> grid;   // blocks in x, y and z
  std::array<uint32_t, 3> block;  // threads per block in x, y and z
  uint64_t sharedMemory;          // dynamic shared memory, in bytes
  const void* stream;             // nullptr: the default stream
  double* data;                   // the fill's arguments
  uint32_t count;
  double value;
};

struct SimDeviceCounts {
  int liveAllocations;               // device buffers allocated and not yet freed
  std::vector<uint32_t> liveOrders;  // the order of each of those buffers
  int liveHostBuffers;               // host buffers for the product taken and not yet released
  int peakAllocations;               // the most buffers live at once
  int dgemmsEntered;                 // DGEMM calls begun, failing ones included
  int dgemms;                        // products computed
  int misuses;                       // calls with arguments the program must never pass
  std::vector<uint32_t> orders;      // order of every product, in sequence
  // Per product, in sequence: whether the handle let cuBLAS emulate FP64.
  std::vector<bool> emulationAllowed;
  std::vector<SimLaunch> launches;  // every launch on the device, in sequence
};
SimDeviceCounts simCounts(int device);

// The mangled names of the kernels registered with the runtime, as the
// compiler's start-up code registers them.
std::vector<std::string> simRegisteredKernels();
