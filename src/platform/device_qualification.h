// Which CUDA devices can do the double-precision arithmetic both programs
// test.
#pragma once

#include <cstdint>

// Compute capability 1.3 and above qualifies; 9999.9999 marks the emulation
// device, which never does.
bool deviceQualifies(int32_t major, int32_t minor);
