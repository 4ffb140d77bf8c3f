// One thread's share of the fill, shared by the device kernel and the
// simulated launch in the tests, so that both run the same index arithmetic.
#pragma once

#include <cstdint>

#include "platform/host_device.h"

// Grid-stride loop in unsigned 32-bit arithmetic: the thread at firstIndex
// stores value into every stride-th element below count. i + stride cannot
// wrap, because count < 65536^2 and stride <= 65536 keep it below 2^32.
// Elements is double* in the kernel; a test passes a stand-in that counts
// every store.
template <typename Elements>
VELDRUN_HOST_DEVICE void doubleMemsetThread(Elements data, uint32_t count, double value, uint32_t firstIndex,
                                            uint32_t stride) {
  for (uint32_t i = firstIndex; i < count; i += stride) data[i] = value;
}
