// Sizing the slots from free memory.
#include "slot_plan.h"

#include <algorithm>

SlotPlan planSlots(uint64_t freeBytes, uint32_t memoryPercent) {
  const uint64_t reserve = std::min(RUNTIME_RESERVE, freeBytes / RESERVE_SHARE);
  // freeBytes / 100 * percent cannot overflow where freeBytes * percent could.
  const uint64_t share = freeBytes / 100 * memoryPercent + freeBytes % 100 * memoryPercent / 100;
  const uint64_t budget = std::min(share, freeBytes - reserve);
  const uint64_t workspace = std::min(WORKSPACE_BYTES, budget / 8) / 1024 * 1024;
  const uint64_t forSlots = budget - workspace;
  SlotPlan plan{0, 0, 0, workspace};
  for (uint32_t n = SOAK_ORDER; n >= SMALLEST_ORDER; n /= 2) {
    const uint64_t slotBytes = uint64_t{n} * n * sizeof(double);
    const uint64_t slots = forSlots / slotBytes;
    if (slots >= PREFERRED_SLOTS || (n == SMALLEST_ORDER && slots >= MIN_SLOTS)) {
      plan.order = n;
      plan.slots = static_cast<uint32_t>(slots);
      plan.slotBytes = slotBytes;
      return plan;
    }
  }
  return plan;
}
