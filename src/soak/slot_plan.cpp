// Sizing the slots from free memory.
#include "slot_plan.h"

#include <algorithm>

// The result is exactly freeBytes * percent / 100 rounded down: with 1050 bytes at 90 %, 10 * 90 +
// 50 * 90 / 100 = 900 + 45 = 945.
uint64_t shareOf(uint64_t freeBytes, uint32_t memoryPercent) {
  // freeBytes / 100 * percent cannot overflow where freeBytes * percent could.
  return freeBytes / 100 * memoryPercent + freeBytes % 100 * memoryPercent / 100;
}

// The larger of 1/256 of the free memory and the smaller of 64 MiB and 1/100 of it: 8 GiB free
// gives max(32 MiB, min(64 MiB, about 82 MiB)) = 64 MiB.
uint64_t runtimeMargin(uint64_t freeBytes) {
  return std::max(freeBytes / MARGIN_SHARE, std::min(MARGIN_FLOOR, freeBytes / MARGIN_FLOOR_SHARE));
}

// What the slots and the workspace may take once grown: the share, less
// the margin.
static uint64_t finalShareOf(uint64_t freeBytes, uint32_t memoryPercent) {
  // Each term of the margin is at most freeBytes, so the subtraction cannot wrap.
  return std::min(shareOf(freeBytes, memoryPercent), freeBytes - runtimeMargin(freeBytes));
}

// What they take at the start: START_PERCENT or the share, if less, never
// more than all of the free memory less the reserve.
static uint64_t startShareOf(uint64_t freeBytes, uint32_t memoryPercent) {
  const uint64_t reserve = std::min(RUNTIME_RESERVE, freeBytes / RESERVE_SHARE);
  return std::min(shareOf(freeBytes, std::min(memoryPercent, START_PERCENT)), freeBytes - reserve);
}

SlotPlan planSlots(uint64_t freeBytes, uint32_t memoryPercent, uint32_t maxOrder) {
  const uint64_t share = finalShareOf(freeBytes, memoryPercent);
  // The workspace is at most 1/256 of the share and is rounded down to whole KiB, so the target
  // share - workspace below cannot wrap.
  const uint64_t workspace = std::min(WORKSPACE_BYTES, share / WORKSPACE_SHARE) / 1024 * 1024;
  const uint64_t start = startShareOf(freeBytes, memoryPercent);
  SlotPlan plan{0, 0, 0, workspace, share - workspace};
  // Where the start cannot even hold the workspace, the plan keeps order 0 but still carries the
  // workspace and target.
  if (start <= workspace) return plan;
  // n takes 8192, 4096, ... 64; halving 64 gives 32, which ends the loop.
  for (uint32_t n = SOAK_ORDER; n >= SMALLEST_ORDER; n /= 2) {
    if (n > maxOrder) continue;
    const uint64_t slotBytes = uint64_t{n} * n * sizeof(double);
    const uint64_t startSlots = (start - workspace) / slotBytes;
    // An order of 8192 has 512 MiB slots, so it needs a target of 50 GiB for 100 of them; short of
    // that, or short of MIN_SLOTS at the start, the order halves. The smallest order needs only
    // MIN_SLOTS.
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
  // The margin comes from the free memory at the start, the same one planSlots left out of the
  // target.
  const uint64_t margin = runtimeMargin(freeAtStart);
  // Room and allowance clamp to zero instead of wrapping, so an overfull GPU grows by no slots.
  const uint64_t room = freeNow > margin ? freeNow - margin : 0;
  const uint64_t share = finalShareOf(freeAtStart, memoryPercent);
  const uint64_t allowed = share > heldBytes ? share - heldBytes : 0;
  const uint64_t slots = std::min(room, allowed) / slotBytes;
  return static_cast<uint32_t>(std::min<uint64_t>(slots, UINT32_MAX));
}

SlotPlan planSlotsAt(uint64_t freeBytes, uint32_t memoryPercent, uint32_t order, uint64_t workspaceBytes) {
  const uint64_t share = finalShareOf(freeBytes, memoryPercent);
  const uint64_t start = startShareOf(freeBytes, memoryPercent);
  const uint64_t slotBytes = uint64_t{order} * order * sizeof(double);
  // An order of 0 would make slotBytes zero; the check keeps it from being a divisor.
  const uint64_t slots = start <= workspaceBytes || slotBytes == 0 ? 0 : (start - workspaceBytes) / slotBytes;
  if (slots < MIN_SLOTS || share < workspaceBytes) return SlotPlan{0, 0, 0, workspaceBytes, 0};
  return SlotPlan{order, static_cast<uint32_t>(std::min<uint64_t>(slots, UINT32_MAX)), slotBytes, workspaceBytes,
                  share - workspaceBytes};
}

bool isBusy(uint64_t freeBytes, uint64_t mostFreeBytes, uint32_t minFreePercent) {
  // freeBytes * 100 < mostFreeBytes * minFreePercent, without overflow: with
  // mostFreeBytes = 100 q + r, the right side is 100 (q p + r p / 100) plus
  // (r p) mod 100, and q p cannot exceed mostFreeBytes as p <= 100.
  const uint64_t q = mostFreeBytes / 100;
  const uint64_t r = mostFreeBytes % 100;
  const uint64_t whole = q * minFreePercent + r * minFreePercent / 100;
  const uint64_t rest = r * minFreePercent % 100;
  // With mostFreeBytes 1055 and 90 %: q = 10, r = 55, whole = 949, rest = 50, so 949 bytes free is
  // busy (94900 < 94950) and 950 is not.
  return freeBytes < whole || (freeBytes == whole && rest > 0);
}

ModelPlan planModel(const std::vector<uint64_t>& freeBytes, uint32_t memoryPercent, uint32_t minFreePercent) {
  ModelPlan model;
  const uint64_t mostFree = freeBytes.empty() ? 0 : *std::max_element(freeBytes.begin(), freeBytes.end());
  // These stay at their maximum when no GPU has a plan, and the second pass then changes nothing.
  uint32_t order = UINT32_MAX;
  uint64_t workspace = UINT64_MAX;
  for (const uint64_t free : freeBytes) {
    const bool busy = isBusy(free, mostFree, minFreePercent);
    model.busy.push_back(busy);
    model.plans.push_back(busy ? SlotPlan{0, 0, 0, 0, 0} : planSlots(free, memoryPercent));
    // A GPU whose own plan failed is left out of the minima, so it lowers no other GPU's order or
    // workspace.
    if (model.plans.back().order == 0) continue;
    order = std::min(order, model.plans.back().order);
    workspace = std::min(workspace, model.plans.back().workspaceBytes);
  }
  for (size_t g = 0; g < freeBytes.size(); ++g) {
    // Re-planned at the shared order and workspace; planSlotsAt may still give order 0 where
    // MIN_SLOTS slots do not fit.
    if (model.plans[g].order != 0) model.plans[g] = planSlotsAt(freeBytes[g], memoryPercent, order, workspace);
  }
  return model;
}
