// The host side of every order: the exact check of every element of the
// product, which lands in a buffer from platform/host_buffer.h.
#pragma once

#include <cstdint>

#include "platform/host_buffer.h"

// The check tests this many consecutive elements at a time for any mismatch.
constexpr uint64_t CHECK_BLOCK = 64;  // elements

// Finds the first element of the n x n product that is not exactly expected,
// scanning j (outer) and k (inner) over element j*n + k. A NaN never equals
// expected. Returns false when every element matches.
bool findFirstMismatch(const double* c_h, uint32_t n, double expected, uint32_t* j, uint32_t* k);
