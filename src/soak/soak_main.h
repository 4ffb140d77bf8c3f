// The soak's process entry, callable from the executable's main and from
// tests.
#pragma once

#include <cstdint>

// Exit statuses.
constexpr int SOAK_PASSED = 0;
constexpr int SOAK_FAILED = 1;     // a GPU failed (judgement.h lists the results), or the record was not written
constexpr int SOAK_BAD_USAGE = 2;  // a bad option or value, before any GPU was touched
constexpr int SOAK_NOT_RUN = 3;    // nothing could be tested: no driver, no GPU, not one slot fits

// Runs the whole soak and returns the exit status; stopped by SIGINT or
// SIGTERM it returns 128 + the signal's number.
int soakMain(int argc, char** argv);

// The NVML library the soak loads: null (the default) for libnvidia-ml.so.1
// as the loader finds it, as the driver installs it; tests name a stand-in,
// or a path where no library is. Set before soakMain.
extern const char* soakNvmlLibrary;

// The time between NVML's readings during the run, in milliseconds; tests
// shorten it. Set before soakMain.
extern uint32_t soakNvmlSamplePeriodMs;

// The least time, in milliseconds, the soak waits for a GPU's next product
// before it calls the GPU hung (judgement.h: hangLimitSeconds); tests
// shorten it. Set before soakMain.
extern uint32_t soakHangFloorMs;
