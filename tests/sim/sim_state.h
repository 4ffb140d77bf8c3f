// State shared by the parts of the simulated platform.
#pragma once

#include <cuda_runtime_api.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim_platform.h"

struct SimFault {
  SimCall call;
  int device;
  uint32_t order;
  int allocation;
};

struct SimWrongElement {
  int device;
  uint32_t order;
  uint64_t index;
  double value;
};

struct SimAllocation {
  int device;
  uint64_t bytes;
  uint64_t offset;  // where it lies in the device's memory
  bool timingOnly;  // address space without memory: never read or written
};

// The fault models armed on a device and their settings.
struct SimDeviceFaults {
  bool operandBit;
  bool stuckBit;
  bool wideOperands;
  bool transient;
  bool slow;
  bool negativeOperands;
  bool wideSums;
  bool copyToHostFlip;
  uint64_t transientProduct;  // 1 for the device's first DGEMM
  uint64_t transientElement;  // column-major; beyond the product: its middle element
  bool transientStruck;
  uint64_t stuckOffset;  // bit 3 of the byte at this offset reads 1; UINT64_MAX: the default place
  bool scheduleDependent;
  uint64_t orderRounded;  // ScheduleDependentSums: products whose rounding the order changed so far
};

struct SimDevice {
  std::string name;
  int major;
  int minor;
  uint64_t freeMem;  // free before anything is allocated, and the allocator's capacity
  uint64_t totalMem;
  uint64_t bytesInUse;
  uint32_t allocationsInOrder;  // cycles through A, B, C
  uint32_t lastLaunchOrder;
  std::function<void()> dgemmHook;
  SimDeviceCounts counts;
  int pciDomain;
  int pciBus;
  int pciDevice;
  std::array<unsigned char, 16> uuid;
  int smCount;
  double dgemmRate;                        // floating-point operations per second
  double defaultStreamClock;               // microseconds
  double latestClock;                      // the latest any stream of the device reached, in microseconds
  cudaError_t stickyError;                 // a fault that every later synchronization reports
  uint64_t timingOnlyFromBytes;            // buffers this large hold no data (UINT64_MAX: none)
  std::map<uint64_t, const void*> placed;  // offset to base pointer of every live allocation
  SimDeviceFaults faults;
};

// What the simulated runtime keeps for a stream and an event; handles are
// pointers to these, kept until simReset so that a use after destruction is
// seen (and counted as a misuse) rather than read from freed memory.
struct CUstream_st {
  int device;
  bool destroyed;
  double clock;  // microseconds of simulated time
};

struct CUevent_st {
  int device;
  bool destroyed;
  bool timing;  // created without cudaEventDisableTiming
  bool recorded;
  double stamp;  // the recording stream's clock, in microseconds
};

// A pinned host buffer from cudaMallocHost.
struct SimPinned {
  int device;  // the device the allocating thread was bound to
  uint64_t bytes;
  bool timingOnly;  // address space without memory: never read or written
};

struct SimState {
  std::mutex lock;
  std::vector<SimDevice> devices;
  std::vector<SimFault> faults;
  std::vector<SimWrongElement> wrongElements;
  std::map<const void*, SimAllocation> allocations;  // device pointer to its buffer
  SimEmulationRequest emulationRequest = SimEmulationRequest::Overrides;
  std::map<const void*, SimPinned> pinned;  // pinned host pointer to its buffer
  std::deque<CUstream_st> streams;
  std::deque<CUevent_st> events;
  SimVersions versions;
  double hostLinkBytesPerUs = SIM_DEFAULT_HOST_LINK_RATE / 1e6;
  double hostCheckBytesPerUs = SIM_DEFAULT_HOST_CHECK_RATE / 1e6;
};

SimState& simState();

// The live device allocation (its base pointer and record) that holds
// [pointer, pointer + bytes) whole, or nullptr (callers hold the lock).
using SimAllocationEntry = std::pair<const void* const, SimAllocation>;
const SimAllocationEntry* simAllocationHolding(const void* pointer, uint64_t bytes);

// Whether [pointer, pointer + bytes) lies whole in a live allocation of the
// calling thread's device. If not, counts a misuse and leaves an illegal
// address for the device's next synchronization to report, as a kernel that
// strayed does on a GPU. For the host runners of kernels, which call it
// without the lock before touching memory.
bool simCheckDeviceRange(const void* pointer, uint64_t bytes);

// The clock of stream on the calling thread's device (nullptr and the
// runtime's special handles: the device's default stream), or nullptr if
// stream is destroyed, unknown or another device's; the latter counts a
// misuse (callers hold the lock).
double* simStreamClock(cudaStream_t stream);

// Moves a stream's clock on by microseconds of work queued now: the work
// starts when the stream is free and not before the calling thread's host
// clock (callers hold the lock).
void simAdvance(double* clock, double microseconds);

// The calling thread's host clock, in microseconds of simulated time: a wait
// for an event or a stream moves it up to that work's end, a host check
// moves it on by the check's cost.
double& simHostClock();

// Whether pointer lies in a timing-only buffer, device or pinned (callers
// hold the lock).
bool simTimingOnly(const void* pointer);

// Address space for a timing-only buffer, and its release.
void* simMapTimingOnly(uint64_t bytes);
void simUnmapTimingOnly(void* pointer, uint64_t bytes);

// Where the stuck bit lies unless the test says: in the last quarter.
uint64_t simDefaultStuckOffset(const SimDevice& device);

// Sets the stuck bit of device, if armed, in whatever allocation covers it:
// called after everything that writes device memory (callers hold the lock).
void simApplyStuckBit(int device);

// The product term a * b as the device's multiplier computes it with the
// models in faults armed; counts each term the fault changes in *strikes.
double simFaultyTerm(double a, double b, const SimDeviceFaults& faults, uint64_t* strikes);

// Whether a multiplier fault model is armed, so that DGEMM must compute each
// term through simFaultyTerm.
bool simMultiplierFaultArmed(const SimDeviceFaults& faults);

// The accumulator fault on a product c = a * b of order n, column-major: flips
// the lowest bit of every element whose n terms all have two full-width
// operands. Returns how many it flipped.
uint64_t simApplyWideSums(size_t n, const double* a, const double* b, double* c);

// ScheduleDependentSums on a product just computed into c: columnBefore is
// c's first column before the product. Where summing that column in reverse
// rounds otherwise, every other such product keeps the reversed sums (one
// strike).
void simScheduleDependentSums(size_t n, double alpha, const double* a, const double* b, double beta,
                              const double* columnBefore, double* c, SimDeviceFaults* faults, uint64_t* strikes);

// The simulated duration of a DGEMM of order n on device, in microseconds.
double simDgemmMicroseconds(const SimDevice& device, uint32_t n);

// Whether a fault is injected for call on device at order (callers hold the lock).
bool simFaultArmed(SimCall call, int device, uint32_t order = SIM_ANY_ORDER, int allocation = 0);

// The device the calling thread is bound to, as cudaSetDevice leaves it.
int simCurrentDevice();

// Records status as the calling thread's last error and returns it.
cudaError_t simFail(cudaError_t status);

// Forgets the calling thread's binding and last error, which a test that
// runs the worker on its own thread would otherwise pass on to the next.
void simResetCallingThread();

// A launch's grid or block extent in x, y and z.
struct SimDim3 {
  uint32_t x;
  uint32_t y;
  uint32_t z;
};

// Runs the kernel registered as name (mangled) on the host for every thread
// of grid x block, with the launch's argument array. Returns false when name
// is not one of the soak's kernels. Defined in sim_program_kernels.cpp.
bool simRunProgramKernel(const std::string& name, void** args, const SimDim3& grid, const SimDim3& block);

// The bytes of device memory the soak's kernel name reads and writes with
// these arguments, for its simulated time (0 for a kernel it does not know).
uint64_t simProgramKernelBytes(const std::string& name, void** args);

constexpr double SIM_DEVICE_MEMORY_BYTES_PER_US = 2e6;  // 2 TB/s

// The matrix order whose n x n doubles take bytes, or 0 if none does.
uint32_t simOrderOfBytes(uint64_t bytes);
