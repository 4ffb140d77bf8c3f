// The wrapped time() and gethostname() of the simulated soak program.
#include "sim_soak_clock.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

std::string simSoakHost;
std::time_t simSoakEpoch = 0;
std::time_t simSoakStarted = 0;

// The linker's --wrap fixes the names __wrap_NAME and __real_NAME, reserved
// as they are.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" std::time_t __real_time(std::time_t* out);

// The set time moves on with the real clock, so that a run's start and end
// stay apart by what it took.
extern "C" std::time_t __wrap_time(std::time_t* out) {
  std::time_t now = __real_time(nullptr);
  if (simSoakEpoch != 0) now = simSoakEpoch + (now - simSoakStarted);
  if (out != nullptr) *out = now;
  return now;
}

extern "C" int __real_gethostname(char* name, size_t length);

extern "C" int __wrap_gethostname(char* name, size_t length) {
  if (simSoakHost.empty()) return __real_gethostname(name, length);
  if (simSoakHost.size() + 1 > length) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(name, simSoakHost.c_str(), simSoakHost.size() + 1);
  return 0;
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
