// Device and pinned host memory of the simulated runtime: allocation, the
// free-memory query, copies and memset. Device buffers live in host memory;
// each is also given a place in its device's memory, first fit from offset
// 0, so that a fault tied to a place (a stuck bit) strikes whatever buffer
// covers it. Work queued on a stream runs at once on the calling thread and
// moves the stream's simulated clock on. On a timing-only device the large
// buffers are address space without memory, and work on them only moves
// clocks.
#include <cuda_runtime_api.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sim_state.h"

// cudaMalloc's alignment: every buffer starts on such a boundary.
constexpr uint64_t ALLOCATION_ALIGNMENT = 256;  // bytes

// Simulated durations of copies and memsets: a fixed cost per call plus the
// bytes at the link's or memory's bandwidth.
constexpr double TRANSFER_OVERHEAD_US = 2.0;  // microseconds
constexpr double DEVICE_MEMORY_BYTES_PER_US = SIM_DEVICE_MEMORY_BYTES_PER_US;

// Inaccessible and never backed: the platform never touches a timing-only
// buffer, and a program that did would crash at once rather than read
// nothing in particular.
void* simMapTimingOnly(uint64_t bytes) {
  // -1: an anonymous mapping takes no file, which cppcheck's model of mmap
  // does not know.
  // cppcheck-suppress invalidFunctionArg
  void* const mapping = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // The caller keeps the mapping with its buffer and unmaps it with
  // simUnmapTimingOnly.
  // cppcheck-suppress memleak
  return mapping == MAP_FAILED ? nullptr : mapping;
}

void simUnmapTimingOnly(void* pointer, uint64_t bytes) { munmap(pointer, bytes); }

static uint64_t alignUp(uint64_t offset) {
  return (offset + ALLOCATION_ALIGNMENT - 1) / ALLOCATION_ALIGNMENT * ALLOCATION_ALIGNMENT;
}

// The first offset at which bytes fit between the device's live buffers and
// within its capacity, or UINT64_MAX.
static uint64_t firstFit(const SimDevice& device, uint64_t bytes) {
  uint64_t start = 0;
  for (const auto& placed : device.placed) {
    if (placed.first >= start && placed.first - start >= bytes) return start;
    start = alignUp(placed.first + simState().allocations.at(placed.second).bytes);
  }
  return start <= device.freeMem && device.freeMem - start >= bytes ? start : UINT64_MAX;
}

cudaError_t cudaMalloc(void** pointer, size_t bytes) {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  const int current = simCurrentDevice();
  SimDevice& device = state.devices.at(static_cast<size_t>(current));
  const uint32_t order = simOrderOfBytes(bytes);
  const int allocation = static_cast<int>(device.allocationsInOrder);
  device.allocationsInOrder = (device.allocationsInOrder + 1) % 3;
  if (simFaultArmed(SimCall::Malloc, current, order, allocation)) return simFail(cudaErrorMemoryAllocation);
  // As the runtime does: nothing to allocate, no buffer.
  if (bytes == 0) {
    *pointer = nullptr;
    return cudaSuccess;
  }
  const uint64_t offset = firstFit(device, bytes);
  if (offset == UINT64_MAX) return simFail(cudaErrorMemoryAllocation);
  const bool timingOnly = bytes >= device.timingOnlyFromBytes;
  void* buffer = timingOnly ? simMapTimingOnly(bytes) : std::malloc(bytes);
  if (buffer == nullptr) return simFail(cudaErrorMemoryAllocation);
  // Fresh device memory holds garbage, so an element the fill missed fails
  // the check.
  if (!timingOnly) std::memset(buffer, 0xA5, bytes);
  state.allocations[buffer] = SimAllocation{current, bytes, offset, timingOnly};
  device.placed[offset] = buffer;
  device.bytesInUse += bytes;
  SimDeviceCounts& counts = device.counts;
  ++counts.liveAllocations;
  if (counts.liveAllocations > counts.peakAllocations) counts.peakAllocations = counts.liveAllocations;
  counts.bytesAllocated = device.bytesInUse;
  if (counts.bytesAllocated > counts.peakBytesAllocated) counts.peakBytesAllocated = counts.bytesAllocated;
  *pointer = buffer;
  return cudaSuccess;
}

cudaError_t cudaFree(void* pointer) {
  if (pointer == nullptr) return cudaSuccess;  // as the runtime does
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  const auto found = state.allocations.find(pointer);
  SimDevice& device = state.devices.at(static_cast<size_t>(simCurrentDevice()));
  if (found == state.allocations.end() || found->second.device != simCurrentDevice()) {
    ++device.counts.misuses;
    return simFail(cudaErrorInvalidValue);
  }
  device.bytesInUse -= found->second.bytes;
  device.placed.erase(found->second.offset);
  --device.counts.liveAllocations;
  device.counts.bytesAllocated = device.bytesInUse;
  if (found->second.timingOnly) {
    simUnmapTimingOnly(pointer, found->second.bytes);
  } else {
    std::free(pointer);
  }
  state.allocations.erase(found);
  return cudaSuccess;
}

const SimAllocationEntry* simAllocationHolding(const void* pointer, uint64_t bytes) {
  const auto& allocations = simState().allocations;
  // Pointers of different buffers are compared as addresses.
  const auto address = reinterpret_cast<uintptr_t>(pointer);
  for (auto candidate = allocations.upper_bound(pointer); candidate != allocations.begin();) {
    --candidate;
    const auto base = reinterpret_cast<uintptr_t>(candidate->first);
    if (address < base) continue;
    const uint64_t into = address - base;
    if (into < candidate->second.bytes && bytes <= candidate->second.bytes - into) return &*candidate;
    return nullptr;
  }
  return nullptr;
}

// Whether [pointer, pointer + bytes) lies whole in device memory of the
// calling thread's device (callers hold the lock).
static bool inThisDevice(const void* pointer, uint64_t bytes) {
  const SimAllocationEntry* holding = simAllocationHolding(pointer, bytes);
  return holding != nullptr && holding->second.device == simCurrentDevice();
}

bool simCheckDeviceRange(const void* pointer, uint64_t bytes) {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  if (inThisDevice(pointer, bytes)) return true;
  SimDevice& device = state.devices.at(static_cast<size_t>(simCurrentDevice()));
  ++device.counts.misuses;
  device.stickyError = cudaErrorIllegalAddress;
  return false;
}

cudaError_t cudaMemGetInfo(size_t* freeBytes, size_t* totalBytes) {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  if (simFaultArmed(SimCall::MemGetInfo, simCurrentDevice())) return simFail(cudaErrorUnknown);
  const SimDevice& device = state.devices.at(static_cast<size_t>(simCurrentDevice()));
  *freeBytes = device.freeMem - device.bytesInUse;
  *totalBytes = device.totalMem;
  return cudaSuccess;
}

cudaError_t cudaMallocHost(void** pointer, size_t bytes) {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  const int current = simCurrentDevice();
  if (simFaultArmed(SimCall::PinnedAlloc, current)) return simFail(cudaErrorMemoryAllocation);
  const bool timingOnly = bytes >= state.devices.at(static_cast<size_t>(current)).timingOnlyFromBytes;
  void* buffer = timingOnly ? simMapTimingOnly(bytes) : std::malloc(bytes == 0 ? 1 : bytes);
  if (buffer == nullptr) return simFail(cudaErrorMemoryAllocation);
  state.pinned[buffer] = SimPinned{current, bytes, timingOnly};
  ++state.devices.at(static_cast<size_t>(current)).counts.livePinnedBuffers;
  *pointer = buffer;
  return cudaSuccess;
}

cudaError_t cudaFreeHost(void* pointer) {
  if (pointer == nullptr) return cudaSuccess;
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  const auto found = state.pinned.find(pointer);
  if (found == state.pinned.end()) {
    ++state.devices.at(static_cast<size_t>(simCurrentDevice())).counts.misuses;
    return simFail(cudaErrorInvalidValue);
  }
  --state.devices.at(static_cast<size_t>(found->second.device)).counts.livePinnedBuffers;
  if (found->second.timingOnly) {
    simUnmapTimingOnly(pointer, found->second.bytes);
  } else {
    std::free(pointer);
  }
  state.pinned.erase(found);
  return cudaSuccess;
}

// Whether host memory [pointer, pointer + bytes) may be written or read: a
// pinned buffer must hold it whole; other host memory cannot be checked.
static bool hostRangeFits(const void* pointer, uint64_t bytes) {
  const auto& pinned = simState().pinned;
  const auto address = reinterpret_cast<uintptr_t>(pointer);
  auto candidate = pinned.upper_bound(pointer);
  if (candidate == pinned.begin()) return true;
  --candidate;
  const auto base = reinterpret_cast<uintptr_t>(candidate->first);
  const uint64_t into = address - base;
  if (into >= candidate->second.bytes) return true;  // beyond it: not pinned memory
  return bytes <= candidate->second.bytes - into;
}

static bool isDevicePointer(const void* pointer) { return simAllocationHolding(pointer, 0) != nullptr; }

bool simTimingOnly(const void* pointer) {
  const SimAllocationEntry* holding = simAllocationHolding(pointer, 0);
  if (holding != nullptr) return holding->second.timingOnly;
  const auto& pinned = simState().pinned;
  auto candidate = pinned.upper_bound(pointer);
  if (candidate == pinned.begin()) return false;
  --candidate;
  const uint64_t into = reinterpret_cast<uintptr_t>(pointer) - reinterpret_cast<uintptr_t>(candidate->first);
  return into < candidate->second.bytes && candidate->second.timingOnly;
}

// A copy as cudaMemcpy and cudaMemcpyAsync make it: the direction the kind
// gives (or, for cudaMemcpyDefault, the pointers), both ranges whole in
// memory of the calling thread's device or in host memory, else a misuse
// (callers hold the lock).
static cudaError_t copy(void* destination, const void* source, uint64_t bytes, cudaMemcpyKind kind, double* clock) {
  SimDevice& device = simState().devices.at(static_cast<size_t>(simCurrentDevice()));
  if (kind == cudaMemcpyDefault) {
    const bool fromDevice = isDevicePointer(source);
    const bool toDevice = isDevicePointer(destination);
    kind = fromDevice ? (toDevice ? cudaMemcpyDeviceToDevice : cudaMemcpyDeviceToHost)
                      : (toDevice ? cudaMemcpyHostToDevice : cudaMemcpyHostToHost);
  }
  bool valid = false;
  double bytesPerMicrosecond = simState().hostLinkBytesPerUs;
  switch (kind) {
    case cudaMemcpyDeviceToHost:
      valid = inThisDevice(source, bytes) && !isDevicePointer(destination) && hostRangeFits(destination, bytes);
      break;
    case cudaMemcpyHostToDevice:
      valid = inThisDevice(destination, bytes) && !isDevicePointer(source) && hostRangeFits(source, bytes);
      break;
    case cudaMemcpyDeviceToDevice:
      valid = inThisDevice(source, bytes) && inThisDevice(destination, bytes);
      bytesPerMicrosecond = DEVICE_MEMORY_BYTES_PER_US;
      break;
    case cudaMemcpyHostToHost:
      valid = !isDevicePointer(source) && !isDevicePointer(destination);
      break;
    default:
      break;
  }
  if (!valid || destination == nullptr || source == nullptr) {
    ++device.counts.misuses;
    return simFail(cudaErrorInvalidValue);
  }
  const bool timingOnly = simTimingOnly(destination) || simTimingOnly(source);
  if (!timingOnly) std::memmove(destination, source, bytes);
  const uint32_t order = simOrderOfBytes(bytes);
  if (kind == cudaMemcpyDeviceToHost && device.faults.copyToHostFlip && order != 0 && !timingOnly) {
    auto* const middle =
        static_cast<unsigned char*>(destination) + (uint64_t{order} / 2 * order + order / 2) * sizeof(double);
    middle[0] = static_cast<unsigned char>(middle[0] ^ 1);  // little-endian: the lowest significand bit
    ++device.counts.faultStrikes;
  }
  if (kind == cudaMemcpyDeviceToHost) device.counts.bytesToHost += bytes;
  if (kind == cudaMemcpyHostToDevice) device.counts.bytesToDevice += bytes;
  if (kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice) simApplyStuckBit(simCurrentDevice());
  simAdvance(clock, TRANSFER_OVERHEAD_US + static_cast<double>(bytes) / bytesPerMicrosecond);
  return cudaSuccess;
}

cudaError_t cudaMemcpy(void* destination, const void* source, size_t bytes, cudaMemcpyKind kind) {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  const int current = simCurrentDevice();
  SimDevice& device = state.devices.at(static_cast<size_t>(current));
  // The synchronous copy the quick check makes brings its product home;
  // nothing else is expected of it.
  if (kind != cudaMemcpyDeviceToHost || !inThisDevice(source, bytes)) {
    ++device.counts.misuses;
    return simFail(cudaErrorInvalidValue);
  }
  if (simFaultArmed(SimCall::Memcpy, current, simOrderOfBytes(bytes))) return simFail(cudaErrorLaunchFailure);
  const cudaError_t status = copy(destination, source, bytes, kind, &device.defaultStreamClock);
  // The synchronous copy returns once the data is there.
  simHostClock() = std::max(simHostClock(), device.defaultStreamClock);
  return status;
}

cudaError_t cudaMemcpyAsync(void* destination, const void* source, size_t bytes, cudaMemcpyKind kind,
                            cudaStream_t stream) {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  double* const clock = simStreamClock(stream);
  if (clock == nullptr) return simFail(cudaErrorInvalidResourceHandle);
  if (simFaultArmed(SimCall::MemcpyAsync, simCurrentDevice())) return simFail(cudaErrorLaunchFailure);
  return copy(destination, source, bytes, kind, clock);
}

cudaError_t cudaMemsetAsync(void* pointer, int value, size_t bytes, cudaStream_t stream) {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  const int current = simCurrentDevice();
  double* const clock = simStreamClock(stream);
  if (clock == nullptr) return simFail(cudaErrorInvalidResourceHandle);
  if (!inThisDevice(pointer, bytes)) {
    ++state.devices.at(static_cast<size_t>(current)).counts.misuses;
    return simFail(cudaErrorInvalidValue);
  }
  if (simFaultArmed(SimCall::MemsetAsync, current)) return simFail(cudaErrorLaunchFailure);
  if (!simTimingOnly(pointer)) std::memset(pointer, value, bytes);
  simApplyStuckBit(current);
  simAdvance(clock, TRANSFER_OVERHEAD_US + static_cast<double>(bytes) / DEVICE_MEMORY_BYTES_PER_US);
  return cudaSuccess;
}
