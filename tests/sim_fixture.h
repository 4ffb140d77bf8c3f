// A test fixture over the simulated platform, and the sizes it offers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

#include "device/order_bound.h"
#include "driver/run_settings.h"
#include "sim/sim_platform.h"

// Free memory for which the order bound at every step is bound (a multiple
// of 128): the root lands half-way into bound's slot.
inline uint64_t freeMemForBound(uint32_t bound) {
  const double root = 8.0 * bound + 4.0;
  return 3 * static_cast<uint64_t>(root * root) + MEMORY_RESERVE;
}

// The variable with which a site asks cuBLAS to emulate FP64 in every handle.
constexpr const char* EMULATION_REQUEST = "CUBLAS_EMULATE_DOUBLE_PRECISION";

class SimTest : public ::testing::Test {
 protected:
  // The environment is changed only here and in tests, while no worker runs.
  // NOLINTBEGIN(concurrency-mt-unsafe)
  void SetUp() override {
    simReset();
    iterations = DEFAULT_ITERATIONS;
    iterStep = DEFAULT_ITER_STEP;
    failedDevice.store(NO_FAILED_DEVICE);
    unsetenv(EMULATION_REQUEST);
  }
  void TearDown() override {
    simReset();
    unsetenv(EMULATION_REQUEST);
  }
  static void requestEmulation() { setenv(EMULATION_REQUEST, "1", 1); }
  // NOLINTEND(concurrency-mt-unsafe)
};
