// Injectable failures of calls the program makes outside the CUDA platform.
// The test program links with --wrap for each, so that the program's calls
// arrive here and, unless a fault is armed, go on to the real function.
#include <pthread.h>

#include <cerrno>
#include <cstdint>

#include "sim_state.h"

// The linker's --wrap fixes the names __wrap_NAME and __real_NAME, reserved
// as they are.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

extern "C" int __real_pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                                     void* argument);

// The argument of a worker thread is its device ordinal.
extern "C" int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                                     void* argument) {
  {
    SimState& state = simState();
    std::lock_guard<std::mutex> guard(state.lock);
    const auto device = static_cast<int>(reinterpret_cast<uintptr_t>(argument));
    if (simFaultArmed(SimCall::ThreadCreate, device)) return EAGAIN;
  }
  return __real_pthread_create(thread, attributes, start, argument);
}

extern "C" int __real_setenv(const char* name, const char* value, int overwrite);

extern "C" int __wrap_setenv(const char* name, const char* value, int overwrite) {
  {
    SimState& state = simState();
    std::lock_guard<std::mutex> guard(state.lock);
    if (simFaultArmed(SimCall::SetEnvironment, 0)) {
      errno = ENOMEM;
      return -1;
    }
  }
  return __real_setenv(name, value, overwrite);
}

// allocateHostProduct(uint64_t), by its mangled name.
extern "C" double* __real__Z19allocateHostProductm(uint64_t bytes);

// The host buffers of a worker are counted on the device its thread is bound
// to; a caller bound to no simulated device is not counted.
static void countHostBuffer(int change) {
  SimState& state = simState();
  const auto device = static_cast<size_t>(simCurrentDevice());
  if (device < state.devices.size()) state.devices[device].counts.liveHostBuffers += change;
}

extern "C" double* __wrap__Z19allocateHostProductm(uint64_t bytes) {
  SimState& state = simState();
  std::lock_guard<std::mutex> guard(state.lock);
  if (simFaultArmed(SimCall::HostMalloc, simCurrentDevice(), simOrderOfBytes(bytes))) return nullptr;
  double* const c_h = __real__Z19allocateHostProductm(bytes);
  if (c_h != nullptr) countHostBuffer(+1);
  return c_h;
}

// releaseHostProduct(double*, uint64_t), by its mangled name.
extern "C" void __real__Z18releaseHostProductPdm(double* c_h, uint64_t bytes);

extern "C" void __wrap__Z18releaseHostProductPdm(double* c_h, uint64_t bytes) {
  {
    SimState& state = simState();
    std::lock_guard<std::mutex> guard(state.lock);
    countHostBuffer(-1);
  }
  __real__Z18releaseHostProductPdm(c_h, bytes);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
