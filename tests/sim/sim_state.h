// State shared by the parts of the simulated platform.
#pragma once

#include <cstdint>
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
};

struct SimDevice {
  std::string name;
  int major;
  int minor;
  uint64_t freeMem;
  uint64_t bytesInUse;
  uint32_t allocationsInOrder;  // cycles through A, B, C
  uint32_t lastLaunchOrder;
  std::function<void()> dgemmHook;
  SimDeviceCounts counts;
};

struct SimState {
  std::mutex lock;
  std::vector<SimDevice> devices;
  std::vector<SimFault> faults;
  std::vector<SimWrongElement> wrongElements;
  std::map<const void*, SimAllocation> allocations;  // device pointer to its buffer
};

SimState& simState();

// Whether a fault is injected for call on device at order (callers hold the lock).
bool simFaultArmed(SimCall call, int device, uint32_t order = SIM_ANY_ORDER, int allocation = 0);

// The device the calling thread is bound to, as cudaSetDevice leaves it.
int simCurrentDevice();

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

// The matrix order whose n x n doubles take bytes, or 0 if none does.
uint32_t simOrderOfBytes(uint64_t bytes);
