// Control of the simulated GPU platform that stands in for the CUDA runtime
// (the kernels' registration and launch included), the driver's free-memory
// query and cuBLAS in the tests: devices and their identity, injected call
// failures, the fault models that stand for real failures of a GPU, and the
// counts the tests assert on.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// The platform calls whose failure can be injected.
enum class SimCall {
  DeviceCount,       // cudaGetDeviceCount fails without storing a count
  DeviceProperties,  // cudaGetDeviceProperties and cudaDeviceGetPCIBusId
  SetDevice,         // cudaSetDevice
  CublasCreate,      // cublasCreate
  SetMathMode,       // cublasSetMathMode
  GetMathMode,       // cublasGetMathMode
  EmulationKept,     // cublasSetMathMode succeeds, but the handle still allows FP64 emulation
  EntryPoint,        // the runtime's lookup of cuMemGetInfo
  MemGetInfo,        // cuMemGetInfo_v2 and cudaMemGetInfo
  Malloc,            // cudaMalloc; allocation picks A (0), B (1) or C (2)
  Launch,            // a launch (the fill at its order): the kernel image cannot run on the device
  Synchronize,       // cudaDeviceSynchronize
  Dgemm,             // cublasDgemm
  Memcpy,            // cudaMemcpy
  ThreadCreate,      // pthread_create for the worker of the device
  HostMalloc,        // the host buffer that receives the product
  SetEnvironment,    // setenv fails for want of memory (give device 0: it is the process's)
  // The calls of the soak, which know no order: injected at SIM_ANY_ORDER,
  // each fails every time on the device (Launch too, for the soak's kernels).
  StreamCreate,       // cudaStreamCreateWithFlags
  EventCreate,        // cudaEventCreateWithFlags
  PinnedAlloc,        // cudaMallocHost
  MemcpyAsync,        // cudaMemcpyAsync
  MemsetAsync,        // cudaMemsetAsync
  StreamSynchronize,  // cudaStreamSynchronize
  EventSynchronize,   // cudaEventSynchronize
  SetStream,          // cublasSetStream
  SetWorkspace,       // cublasSetWorkspace
};

// Faults of the GPU itself rather than of a call: each stands for a real
// failure that wrong results come from (sim_faults.cpp says which).
enum class SimFaultModel {
  // A product term a*b whose a has fraction bit 17 set comes out with its
  // lowest significand bit flipped.
  OperandBitMultiplier,
  // Bit 3 of one byte of device memory, in the last quarter of the device's
  // capacity, reads back as 1 whatever was written.
  StuckMemoryBit,
  // A product term whose operands both have a set fraction bit among bits
  // 0..32 (below their top 20 significand bits) comes out with its lowest
  // significand bit flipped.
  WideOperandsMultiplier,
  // One element of one product has its lowest significand bit flipped, once.
  TransientElement,
  // Every DGEMM takes 1 / 0.7 of the time the device's rate gives.
  Slow,
  // A product term of two negative operands comes out one unit in the last
  // place too large in magnitude.
  NegativeOperands,
  // An element whose every one of its n product terms is nonzero and has two
  // wide operands (a set fraction bit among bits 0..20 in each) comes out of
  // the accumulation with its lowest significand bit flipped.
  WideSumAccumulator,
  // The first column of a product is summed in reverse on every third
  // product whose rounding that order changes: exactly representable
  // products never show it, a rounded one differs from its own repeat.
  ScheduleDependentSums,
  // Every copy of a whole matrix from the device to the host arrives with
  // the lowest significand bit of its middle element flipped; the device's
  // memory keeps the right value.
  CopyToHostBitFlip,
};

constexpr uint32_t SIM_ANY_ORDER = 0;  // a fault that strikes at every order

// Forgets every device, fault, delay and count.
void simReset();

// Adds a device and returns its ordinal. freeMem is what the free-memory
// query reports before anything is allocated; it is also the capacity of the
// device's memory, which the allocator hands out first-fit from offset 0.
// Until told otherwise the device reports freeMem as its total memory, PCI
// address 0000:XX:00.0 with XX = 0x10 + 8 * ordinal, a uuid made from the
// ordinal, 132 SMs, and computes DGEMMs at SIM_DEFAULT_DGEMM_RATE.
int simAddDevice(const std::string& name, int major, int minor, uint64_t freeMem);

constexpr double SIM_DEFAULT_DGEMM_RATE = 10e12;  // floating-point operations per second
constexpr int SIM_DEFAULT_SM_COUNT = 132;

// The device's PCI address, uuid and SM count. uuid is 32 hexadecimal digits,
// dashes and a leading "GPU-" allowed ("GPU-8c1d..."); anything else aborts
// the test program, as a fault of the test.
void simSetDeviceIdentity(int device, int pciDomain, int pciBus, int pciDevice, const std::string& uuid, int smCount);

// The total memory the device reports (its free memory at the start stays as
// simAddDevice set it).
void simSetTotalMemory(int device, uint64_t bytes);

// The rate at which the device computes DGEMMs, in floating-point operations
// per second: a DGEMM of order n advances its stream's clock by 2n^3 / rate.
void simSetDgemmRate(int device, double flopsPerSecond);

// The host's side of the time model. Copies between host and device cross
// the host link at SIM_DEFAULT_HOST_LINK_RATE unless set; each call of the
// soak's host check (findFirstWrongElement, wrapped by the test link) moves
// the calling thread's host clock on by the product's bytes at the host check
// rate. SIM_DEFAULT_HOST_CHECK_RATE is what host_path_bench measured for the
// exact check of an order-8192 product on the development machine (2 shared
// cores): the median over the five exact plans it times, 0.181 s per GiB
// (from 0.179 for dense to 0.253 for the slowest rounded product).
constexpr double SIM_DEFAULT_HOST_LINK_RATE = 25e9;     // bytes per second
constexpr double SIM_DEFAULT_HOST_CHECK_RATE = 5.94e9;  // bytes per second (0.181 s per GiB)
void simSetHostLinkRate(double bytesPerSecond);
void simSetHostCheckRate(double bytesPerSecond);

// The calling thread's host clock, in microseconds of simulated time.
double simHostMicroseconds();

// Timing only: on device, every buffer of at least fromBytes (device memory
// and pinned host memory allocated while bound to it) is address space
// without memory, and every DGEMM, kernel, copy, memset and host check that
// touches one only moves clocks on, computing nothing. For runs at orders no
// test can compute on the host; results read from such buffers mean nothing.
void simSetTimingOnly(int device, uint64_t fromBytes);

// Arms a fault model on device; models add up.
void simInjectFaultModel(int device, SimFaultModel model);

constexpr uint64_t SIM_DEFAULT_TRANSIENT_PRODUCT = 3;

// For TransientElement: the product number (1 for the device's first DGEMM)
// at which the fault strikes, and the element (column-major index; beyond the
// product, the middle element) it strikes.
void simSetTransient(int device, uint64_t productNumber, uint64_t elementIndex);

// For StuckMemoryBit: where the stuck bit lies, as an offset into the
// device's memory (bit 3 of the byte there).
void simSetStuckBitOffset(int device, uint64_t deviceOffset);
uint64_t simStuckBitOffset(int device);

// Where the allocation holding pointer lies in its device's memory, or
// UINT64_MAX if pointer is in no live allocation.
uint64_t simDeviceOffset(const void* pointer);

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

// The versions the platform reports: cudaRuntimeGetVersion,
// cudaDriverGetVersion (0: no driver) and cublasGetProperty's major, minor
// and patch level. simReset restores these defaults.
struct SimVersions {
  int cudaRuntime = 13000;
  int driver = 13000;
  int cublasMajor = 13;
  int cublasMinor = 0;
  int cublasPatch = 0;
};
void simSetVersions(const SimVersions& versions);

// Makes every DGEMM on device block until the process ends.
void simHangDgemm(int device);

// One kernel launch as it reached the runtime, refused ones included.
struct SimLaunch {
  std::string kernel;             // the registered (mangled) name
  std::array<uint32_t, 3> grid;   // blocks in x, y and z
  std::array<uint32_t, 3> block;  // threads per block in x, y and z
  uint64_t sharedMemory;          // dynamic shared memory, in bytes
  const void* stream;             // nullptr: the default stream
  double* data;                   // the fill's arguments (nullptr, 0, 0 for other kernels)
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
  std::vector<SimLaunch> launches;                   // every launch on the device, in sequence
  std::map<std::string, uint64_t> launchesByKernel;  // launches that ran, by mangled name
  uint64_t bytesAllocated;                           // device memory allocated and not yet freed
  uint64_t peakBytesAllocated;                       // the most device memory allocated at once
  int liveStreams;                                   // streams created and not yet destroyed
  int liveEvents;                                    // events created and not yet destroyed
  int liveHandles;                                   // cuBLAS handles created and not yet destroyed
  int livePinnedBuffers;                             // pinned host buffers allocated and not yet freed
  uint64_t bytesToHost;                              // bytes copied from the device's memory to the host
  uint64_t bytesToDevice;                            // bytes copied from the host to the device's memory
  double dgemmMicroseconds;                          // simulated time of the device's DGEMMs, all streams together
  // Values a fault model changed: product terms, elements, stuck-bit writes.
  uint64_t faultStrikes;
  double clockMicroseconds;  // the latest any stream of the device reached
  uint64_t hostChecks;       // host checks made by threads bound to the device
};
SimDeviceCounts simCounts(int device);

// The mangled names of the kernels registered with the runtime, as the
// compiler's start-up code registers them.
std::vector<std::string> simRegisteredKernels();
