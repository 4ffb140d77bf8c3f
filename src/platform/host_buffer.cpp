// The host buffer that receives a product from the device.
//
// Every product lands n*n doubles in fresh memory and reads them once. With
// small pages the kernel's zeroing of that memory on first touch costs more
// than the copy and the check together, so the buffer is mapped on its own
// and advised to use huge pages before anything touches it.
#include "host_buffer.h"

#include <sys/mman.h>

#include <cstdint>

static uint64_t mappedBytes(uint64_t bytes) {
  return (bytes + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES;
}

double* allocateHostProduct(uint64_t bytes) {
  const uint64_t length = mappedBytes(bytes);
  // Over-map by one huge page, then unmap what lies outside the aligned
  // range: both ends fall on page boundaries because the mapping's start
  // does and HUGE_PAGE_BYTES is a multiple of the page size.
  // An anonymous mapping takes no file: -1 is the descriptor POSIX asks for,
  // which cppcheck's model of mmap does not know.
  // cppcheck-suppress invalidFunctionArg
  void* mapped = mmap(nullptr, length + HUGE_PAGE_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  char* const base = static_cast<char*>(mapped);
  const uintptr_t address = reinterpret_cast<uintptr_t>(base);
  const uint64_t head = (HUGE_PAGE_BYTES - address % HUGE_PAGE_BYTES) % HUGE_PAGE_BYTES;
  char* const start = base + head;
  // munmap of a range inside a mapping of our own fails only for arguments
  // that are not page aligned, which these are; the statuses are not
  // examined. The same holds in releaseHostProduct.
  if (head != 0) munmap(base, head);
  munmap(start + length, HUGE_PAGE_BYTES - head);
  // Advice only: where the system offers no huge pages the buffer works the
  // same with small ones, so the status is not examined.
  madvise(start, length, MADV_HUGEPAGE);
  return static_cast<double*>(static_cast<void*>(start));
}

void releaseHostProduct(double* c_h, uint64_t bytes) { munmap(c_h, mappedBytes(bytes)); }
