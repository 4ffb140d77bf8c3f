// Sizing the slots from free memory.
#include "slot_plan.h"

#include <algorithm>

// memoryPercent of freeBytes, but never more than all of it less the reserve.
static uint64_t budgetOf(uint64_t freeBytes, uint32_t memoryPercent) {
  const uint64_t reserve = std::min(RUNTIME_RESERVE, freeBytes / RESERVE_SHARE);
  // freeBytes / 100 * percent cannot overflow where freeBytes * percent could.
  const uint64_t share = freeBytes / 100 * memoryPercent + freeBytes % 100 * memoryPercent / 100;
  return std::min(share, freeBytes - reserve);
}

SlotPlan planSlots(uint64_t freeBytes, uint32_t memoryPercent) {
  const uint64_t budget = budgetOf(freeBytes, memoryPercent);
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

SlotPlan planSlotsAt(uint64_t freeBytes, uint32_t memoryPercent, uint32_t order, uint64_t workspaceBytes) {
  const uint64_t budget = budgetOf(freeBytes, memoryPercent);
  const uint64_t slotBytes = uint64_t{order} * order * sizeof(double);
  const uint64_t slots = budget < workspaceBytes || slotBytes == 0 ? 0 : (budget - workspaceBytes) / slotBytes;
  if (slots < MIN_SLOTS) return SlotPlan{0, 0, 0, workspaceBytes};
  return SlotPlan{order, static_cast<uint32_t>(std::min<uint64_t>(slots, UINT32_MAX)), slotBytes, workspaceBytes};
}

bool isBusy(uint64_t freeBytes, uint64_t mostFreeBytes, uint32_t minFreePercent) {
  // freeBytes * 100 < mostFreeBytes * minFreePercent, without overflow: with
  // mostFreeBytes = 100 q + r, the right side is 100 (q p + r p / 100) plus
  // (r p) mod 100, and q p cannot exceed mostFreeBytes as p <= 100.
  const uint64_t q = mostFreeBytes / 100;
  const uint64_t r = mostFreeBytes % 100;
  const uint64_t whole = q * minFreePercent + r * minFreePercent / 100;
  const uint64_t rest = r * minFreePercent % 100;
  return freeBytes < whole || (freeBytes == whole && rest > 0);
}

ModelPlan planModel(const std::vector<uint64_t>& freeBytes, uint32_t memoryPercent, uint32_t minFreePercent) {
  ModelPlan model;
  const uint64_t mostFree = freeBytes.empty() ? 0 : *std::max_element(freeBytes.begin(), freeBytes.end());
  uint32_t order = UINT32_MAX;
  uint64_t workspace = UINT64_MAX;
  for (const uint64_t free : freeBytes) {
    const bool busy = isBusy(free, mostFree, minFreePercent);
    model.busy.push_back(busy);
    model.plans.push_back(busy ? SlotPlan{0, 0, 0, 0} : planSlots(free, memoryPercent));
    if (model.plans.back().order == 0) continue;
    order = std::min(order, model.plans.back().order);
    workspace = std::min(workspace, model.plans.back().workspaceBytes);
  }
  for (size_t g = 0; g < freeBytes.size(); ++g) {
    if (model.plans[g].order != 0) model.plans[g] = planSlotsAt(freeBytes[g], memoryPercent, order, workspace);
  }
  return model;
}
