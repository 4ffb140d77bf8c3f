// The products' schedule.
#include "product_schedule.h"

// Marks the slot as having held an exact product; once every slot has, a
// new exact round starts.
static void noteExactSlot(ProductSchedule* schedule, uint32_t slot) {
  schedule->exactHeld.resize(schedule->slots, false);
  if (schedule->exactHeld[slot]) return;
  schedule->exactHeld[slot] = true;
  if (++schedule->slotsExactHeld < schedule->slots) return;
  ++schedule->exactRounds;
  schedule->slotsExactHeld = 0;
  schedule->exactHeld.assign(schedule->slots, false);
}

ScheduledProduct scheduleNextProduct(ProductSchedule* schedule) {
  const uint64_t product = schedule->products++;
  const auto slot = static_cast<uint32_t>(product % schedule->slots);
  schedule->exactHeld.resize(schedule->slots, false);
  const uint64_t dgemms = schedule->exactDgemms + schedule->entropyDgemms;
  // The first product is exact, so that a GPU that fails at once has been
  // checked exactly; after it the shares decide, but for a slot the mix has
  // passed over for the first two rounds.
  const bool overdue =
      schedule->exactRounds == 0 && product >= 2 * uint64_t{schedule->slots} && !schedule->exactHeld[slot];
  if (product == 0 || overdue || schedule->entropyDgemms * 100 >= uint64_t{schedule->entropyPercent} * dgemms) {
    noteExactSlot(schedule, slot);
    return {true, schedule->exactProducts++, 0, slot};
  }
  ScheduledProduct next{false, 0, 0, slot};
  uint64_t set = schedule->entropyProducts % ENTROPY_SETS;
  for (uint64_t tried = 0; tried < ENTROPY_SETS; ++tried) {
    const uint64_t candidate = (schedule->entropyProducts + tried) % ENTROPY_SETS;
    if (schedule->lastSlot[candidate] != static_cast<int64_t>(next.slot)) {
      set = candidate;
      break;
    }
  }
  if (schedule->lastSlot[set] >= 0 && schedule->lastSlot[set] != static_cast<int64_t>(next.slot)) {
    schedule->inTwoSlots[set] = true;
  }
  schedule->lastSlot[set] = next.slot;
  ++schedule->timesComputed[set];
  ++schedule->entropyProducts;
  schedule->entropyDgemms += ENTROPY_DGEMMS;
  next.entropyNumber = set;
  return next;
}

void countExactDgemms(ProductSchedule* schedule, uint32_t dgemms) { schedule->exactDgemms += dgemms; }

bool scheduleMinimumDone(const ProductSchedule& schedule) {
  if (schedule.products < schedule.slots || schedule.products < schedule.leastProducts ||
      schedule.exactProducts < MIN_EXACT_PRODUCTS || schedule.exactRounds == 0) {
    return false;
  }
  const uint64_t dgemms = schedule.exactDgemms + schedule.entropyDgemms;
  if (schedule.entropyDgemms * 100 < uint64_t{schedule.entropyPercent} * dgemms) return false;
  for (uint64_t set = 0; set < ENTROPY_SETS; ++set) {
    if (schedule.timesComputed[set] < 2 || !schedule.inTwoSlots[set]) return false;
  }
  return true;
}

void growSchedule(ProductSchedule* schedule, uint32_t slots) {
  schedule->slots = slots;
  schedule->exactHeld.resize(slots, false);
}
