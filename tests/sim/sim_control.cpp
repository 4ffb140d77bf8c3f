// The simulated platform's shared state and the controls the tests use.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>

#include "sim_platform.h"
#include "sim_state.h"

// A function-local static, so there is one state for the process, built on first use; every
// control here takes its lock before reading or writing it, except simFaultArmed, whose callers
// hold the lock.
SimState& simState() {
  static SimState state;
  return state;
}

// Returns the platform to its starting point. Each buffer is released the way it was made
// (unmapped with its byte count if timing-only, otherwise std::free), and only then is its map
// cleared, since clearing first would lose the pointers.
void simReset() {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  state.devices.clear();
  state.faults.clear();
  state.wrongElements.clear();
  for (auto& entry : state.allocations) {
    if (entry.second.timingOnly) {
      simUnmapTimingOnly(const_cast<void*>(entry.first), entry.second.bytes);
    } else {
      std::free(const_cast<void*>(entry.first));
    }
  }
  state.allocations.clear();
  // Overrides is the default: a handle created while the environment asks for emulation then
  // emulates whatever math mode the program sets later.
  state.emulationRequest = SimEmulationRequest::Overrides;
  for (auto& entry : state.pinned) {
    if (entry.second.timingOnly) {
      simUnmapTimingOnly(const_cast<void*>(entry.first), entry.second.bytes);
    } else {
      std::free(const_cast<void*>(entry.first));
    }
  }
  state.pinned.clear();
  state.hostLinkBytesPerUs = SIM_DEFAULT_HOST_LINK_RATE / 1e6;
  state.hostCheckBytesPerUs = SIM_DEFAULT_HOST_CHECK_RATE / 1e6;
  state.streams.clear();
  state.events.clear();
  state.versions = SimVersions{};
  simResetCallingThread();
}

void simSetVersions(const SimVersions& versions) {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  state.versions = versions;
}

void simSetEmulationRequest(SimEmulationRequest model) {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  state.emulationRequest = model;
}

// Tells the test's author, and stops: a control used wrongly is a fault of
// the test, not of the program under test.
[[noreturn]] static void refuse(const char* why) {
  std::fprintf(stderr, "simulated platform: %s\n", why);
  std::abort();
}

// The device the tests name; callers hold the lock.
static SimDevice& deviceAt(int ordinal) {
  // An ordinal that is negative or past the last added device aborts through refuse rather than
  // throwing.
  SimState& state = simState();
  if (ordinal < 0 || static_cast<size_t>(ordinal) >= state.devices.size()) refuse("no such simulated device");
  return state.devices[static_cast<size_t>(ordinal)];
}

int simAddDevice(const std::string& name, int major, int minor, uint64_t freeMem) {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  // The count before the push, so devices are numbered 0, 1, 2 in the order they are added.
  const auto ordinal = static_cast<int>(state.devices.size());
  SimDevice added{};
  added.name = name;
  added.major = major;
  added.minor = minor;
  added.freeMem = freeMem;
  // Total memory starts equal to free memory; simSetTotalMemory can change it afterwards.
  added.totalMem = freeMem;
  added.pciDomain = 0;
  // Each ordinal gets its own bus: device 0 is on bus 0x10, device 2 on bus 0x20.
  added.pciBus = 0x10 + 8 * ordinal;
  added.pciDevice = 0;
  // "SIMULATED-GPU" and the ordinal in the last two bytes.
  added.uuid = {'S', 'I', 'M', 'U', 'L', 'A', 'T', 'E', 'D', '-', 'G', 'P', 'U', '-'};
  // The fourteen listed characters fill bytes 0 to 13, and the ordinal goes in high byte first, so
  // ordinal 3 gives bytes 14 and 15 of 0 and 3.
  added.uuid[14] = static_cast<unsigned char>(ordinal >> 8);
  added.uuid[15] = static_cast<unsigned char>(ordinal);
  added.smCount = SIM_DEFAULT_SM_COUNT;
  added.dgemmRate = SIM_DEFAULT_DGEMM_RATE;
  added.stickyError = cudaSuccess;
  // UINT64_MAX means none set. For the transient element, the DGEMM then strikes the middle
  // element, and for the stuck offset, simStuckBitOffset reports simDefaultStuckOffset.
  added.timingOnlyFromBytes = UINT64_MAX;
  added.faults.transientProduct = SIM_DEFAULT_TRANSIENT_PRODUCT;
  added.faults.transientElement = UINT64_MAX;
  added.faults.stuckOffset = UINT64_MAX;
  state.devices.push_back(added);
  return ordinal;
}

// Gives 0 to 15 for a hexadecimal digit in either case and -1 for anything else. The cast to
// unsigned char keeps std::tolower defined for negative chars.
static int hexDigit(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  const int lower = std::tolower(static_cast<unsigned char>(digit));
  return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

// The uuid is parsed before the lock is taken. A leading "GPU-" is skipped (rfind at 0 tests the
// prefix), dashes anywhere are ignored, and anything but exactly 32 hexadecimal digits aborts.
void simSetDeviceIdentity(int device, int pciDomain, int pciBus, int pciDevice, const std::string& uuid, int smCount) {
  std::array<unsigned char, 16> bytes{};
  const size_t start = uuid.rfind("GPU-", 0) == 0 ? 4 : 0;
  size_t digits = 0;
  for (size_t at = start; at < uuid.size(); ++at) {
    if (uuid[at] == '-') continue;
    const int value = hexDigit(uuid[at]);
    if (value < 0 || digits >= 32) refuse("a uuid is 32 hexadecimal digits");
    // An even-numbered digit fills the high nibble and the next fills the low one, so "ab" becomes
    // byte 0xab. The zero-initialised array makes the OR exact.
    bytes[digits / 2] = static_cast<unsigned char>(bytes[digits / 2] | (value << (digits % 2 == 0 ? 4 : 0)));
    ++digits;
  }
  if (digits != 32) refuse("a uuid is 32 hexadecimal digits");
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  SimDevice& simulated = deviceAt(device);
  simulated.pciDomain = pciDomain;
  simulated.pciBus = pciBus;
  simulated.pciDevice = pciDevice;
  simulated.uuid = bytes;
  simulated.smCount = smCount;
}

void simSetHostLinkRate(double bytesPerSecond) {
  // Written as !(x > 0) so that NaN is refused along with zero and negatives.
  if (!(bytesPerSecond > 0)) refuse("a host link rate is positive");
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  // Kept per microsecond: 1e9 bytes per second is stored as 1000 bytes per microsecond.
  state.hostLinkBytesPerUs = bytesPerSecond / 1e6;
}

void simSetHostCheckRate(double bytesPerSecond) {
  if (!(bytesPerSecond > 0)) refuse("a host check rate is positive");
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  state.hostCheckBytesPerUs = bytesPerSecond / 1e6;
}

void simSetTimingOnly(int device, uint64_t fromBytes) {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  deviceAt(device).timingOnlyFromBytes = fromBytes;
}

void simSetTotalMemory(int device, uint64_t bytes) {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  deviceAt(device).totalMem = bytes;
}

void simSetDgemmRate(int device, double flopsPerSecond) {
  if (!(flopsPerSecond > 0)) refuse("a DGEMM rate is positive");
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  deviceAt(device).dgemmRate = flopsPerSecond;
}

// Each model sets a flag that stays set until simReset drops the device, so several models can be
// armed on one device at once.
void simInjectFaultModel(int device, SimFaultModel model) {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  SimDeviceFaults& faults = deviceAt(device).faults;
  switch (model) {
    case SimFaultModel::OperandBitMultiplier:
      faults.operandBit = true;
      break;
    case SimFaultModel::StuckMemoryBit:
      faults.stuckBit = true;
      // A stuck bit is applied to memory at once, not only after the next DGEMM.
      simApplyStuckBit(device);
      break;
    case SimFaultModel::WideOperandsMultiplier:
      faults.wideOperands = true;
      break;
    case SimFaultModel::TransientElement:
      faults.transient = true;
      break;
    case SimFaultModel::Slow:
      faults.slow = true;
      break;
    case SimFaultModel::NegativeOperands:
      faults.negativeOperands = true;
      break;
    case SimFaultModel::WideSumAccumulator:
      faults.wideSums = true;
      break;
    case SimFaultModel::ScheduleDependentSums:
      faults.scheduleDependent = true;
      break;
    case SimFaultModel::CopyToHostBitFlip:
      faults.copyToHostFlip = true;
      break;
  }
}

// The product number is compared with the device's DGEMM count, which starts at 1. The flip
// strikes once, at the first product whose number is at or past this one.
void simSetTransient(int device, uint64_t productNumber, uint64_t elementIndex) {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  SimDeviceFaults& faults = deviceAt(device).faults;
  faults.transientProduct = productNumber;
  faults.transientElement = elementIndex;
}

void simSetStuckBitOffset(int device, uint64_t deviceOffset) {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  deviceAt(device).faults.stuckOffset = deviceOffset;
  simApplyStuckBit(device);
}

uint64_t simStuckBitOffset(int device) {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  const SimDevice& simulated = deviceAt(device);
  return simulated.faults.stuckOffset == UINT64_MAX ? simDefaultStuckOffset(simulated) : simulated.faults.stuckOffset;
}

// Maps a host pointer into the simulated device's address space: a pointer 24 bytes into an
// allocation at offset 4096 gives 4120. A pointer in no allocation gives UINT64_MAX.
uint64_t simDeviceOffset(const void* pointer) {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  const SimAllocationEntry* holding = simAllocationHolding(pointer, 0);
  if (holding == nullptr) return UINT64_MAX;
  const auto into = static_cast<uint64_t>(static_cast<const char*>(pointer) - static_cast<const char*>(holding->first));
  return holding->second.offset + into;
}

// Armed faults stay until simReset. For a Malloc fault, the allocation number must match too.
void simInjectFault(SimCall call, int device, uint32_t order, int allocation) {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  state.faults.push_back(SimFault{call, device, order, allocation});
}

void simInjectWrongElement(int device, uint32_t order, uint64_t index, double value) {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  state.wrongElements.push_back(SimWrongElement{device, order, index, value});
}

// Uses at(), so a bad ordinal throws std::out_of_range instead of aborting. cublasDgemm_v2 runs
// the hook outside the lock, after counting the entry.
void simSetDgemmHook(int device, std::function<void()> hook) {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  state.devices.at(static_cast<size_t>(device)).dgemmHook = std::move(hook);
}

// The predicate is never true, so the calling thread waits forever, even through spurious wakeups.
// Its DGEMM is counted as entered but never as computed.
void simHangDgemm(int device) {
  simSetDgemmHook(device, [] {
    static std::mutex never;
    static std::condition_variable nobody;
    std::unique_lock<std::mutex> wait(never);
    nobody.wait(wait, [] { return false; });
  });
}

// A copy taken under the lock. Live orders come from this device's allocations; an allocation that
// is not a square matrix of doubles is listed as 0.
SimDeviceCounts simCounts(int device) {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  SimDeviceCounts counts = state.devices.at(static_cast<size_t>(device)).counts;
  counts.clockMicroseconds = state.devices.at(static_cast<size_t>(device)).latestClock;
  for (const auto& entry : state.allocations) {
    if (entry.second.device == device) counts.liveOrders.push_back(simOrderOfBytes(entry.second.bytes));
  }
  std::sort(counts.liveOrders.begin(), counts.liveOrders.end());
  return counts;
}

// Takes no lock of its own and must be called with the state's lock held. SIM_ANY_ORDER matches
// every order.
bool simFaultArmed(SimCall call, int device, uint32_t order, int allocation) {
  const auto& faults = simState().faults;
  return std::any_of(faults.begin(), faults.end(), [&](const SimFault& fault) {
    return fault.call == call && fault.device == device && (fault.order == SIM_ANY_ORDER || fault.order == order) &&
           (call != SimCall::Malloc || fault.allocation == allocation);
  });
}

uint32_t simOrderOfBytes(uint64_t bytes) {
  // The division truncates on purpose: bytes that are no whole number of
  // doubles fail the exact check below.
  const uint64_t elements = bytes / sizeof(double);
  // For 294912 bytes, 36864 elements give order 192, and 192·192·8 matches, so 192 is returned.
  // For 100 bytes, 12 elements round to 3, and 72 ≠ 100 gives 0. llround keeps a square root just
  // below a whole number from truncating.
  const auto order = static_cast<uint32_t>(std::llround(std::sqrt(static_cast<double>(elements))));
  return static_cast<uint64_t>(order) * order * sizeof(double) == bytes ? order : 0;
}
