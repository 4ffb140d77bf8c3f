// Sizing the slots from free memory.
#include "slot_plan.h"

#include <algorithm>

uint64_t shareOf(uint64_t freeBytes, uint32_t memoryPercent) {
  // freeBytes / 100 * percent cannot overflow where freeBytes * percent could.
  return freeBytes / 100 * memoryPercent + freeBytes % 100 * memoryPercent / 100;
}

uint64_t runtimeMargin(uint64_t freeBytes) {
  return std::max(freeBytes / MARGIN_SHARE, std::min(MARGIN_FLOOR, freeBytes / MARGIN_FLOOR_SHARE));
}

SlotPlan planSlots(uint64_t freeBytes, uint32_t memoryPercent, uint32_t maxOrder) {
  const uint64_t share = std::min(shareOf(freeBytes, memoryPercent), freeBytes - runtimeMargin(freeBytes));
  const uint64_t workspace = std::min(WORKSPACE_BYTES, share / WORKSPACE_SHARE) / 1024 * 1024;
  const uint64_t reserve = std::min(RUNTIME_RESERVE, freeBytes / RESERVE_SHARE);
  const uint64_t start = std::min(shareOf(freeBytes, std::min(memoryPercent, START_PERCENT)), freeBytes - reserve);
  SlotPlan plan{0, 0, 0, workspace, share - workspace};
  if (start <= workspace) return plan;
  for (uint32_t n = SOAK_ORDER; n >= SMALLEST_ORDER; n /= 2) {
    if (n > maxOrder) continue;
    const uint64_t slotBytes = uint64_t{n} * n * sizeof(double);
    const uint64_t startSlots = (start - workspace) / slotBytes;
    if ((plan.targetBytes / slotBytes >= PREFERRED_SLOTS && startSlots >= MIN_SLOTS) ||
        (n == SMALLEST_ORDER && startSlots >= MIN_SLOTS)) {
      plan.order = n;
      plan.slots = static_cast<uint32_t>(startSlots);
      plan.slotBytes = slotBytes;
      return plan;
    }
  }
  return plan;
}

uint32_t slotsToGrow(uint64_t freeAtStart, uint64_t freeNow, uint32_t memoryPercent, uint64_t heldBytes,
                     uint64_t slotBytes) {
  const uint64_t margin = runtimeMargin(freeAtStart);
  const uint64_t room = freeNow > margin ? freeNow - margin : 0;
  const uint64_t share = std::min(shareOf(freeAtStart, memoryPercent), freeAtStart - margin);
  const uint64_t allowed = share > heldBytes ? share - heldBytes : 0;
  const uint64_t slots = std::min(room, allowed) / slotBytes;
  return static_cast<uint32_t>(std::min<uint64_t>(slots, UINT32_MAX));
}
