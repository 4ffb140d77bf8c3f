// The host buffer that receives one product from the device, shared by both
// programs.
#pragma once

#include <cstdint>

// Fresh host memory is aligned to, and its length rounded up to, this size,
// so that the kernel can back all of it with transparent huge pages.
constexpr uint64_t HUGE_PAGE_BYTES = uint64_t{2} * 1024 * 1024;  // bytes

// A fresh host buffer of bytes for one product, or nullptr. It comes
// straight from the kernel, aligned to HUGE_PAGE_BYTES and not yet touched.
double* allocateHostProduct(uint64_t bytes);
// Releases a buffer from allocateHostProduct, given the same bytes.
void releaseHostProduct(double* c_h, uint64_t bytes);
