// Which product a GPU computes next: an exactly checked one or a
// full-entropy one, in which slot, with which plan or operand set. A pure,
// deterministic function of what came before, so that every GPU of a kind
// with the same slots computes the same sequence, and a table tests it.
//
// The mix is set by DGEMM time, not by products: an exact product takes r
// DGEMMs (its plan's repeats), a full-entropy one ENTROPY_DGEMMS, and a
// full-entropy product comes next whenever the full-entropy DGEMMs are below
// the asked share of all DGEMMs so far. Full-entropy operands toggle every
// bit of the multiplier and so draw the GPU's full power; the exact products
// check every element but run on operands with many zero bits.
//
// Every slot holds an exactly checked product within the least work, so
// that a fault of the memory anywhere meets the exact check: after two
// rounds over the slots, a slot that has not yet held one gets one whatever
// the mix says (the mix then catches up). Later rounds follow the mix alone,
// whose period rarely divides the slots: a run of minutes gives every slot
// exact products many times over, and the record's exact rounds say how
// often.
//
// Full-entropy operand sets are taken in turn, each repeated after the
// others, and a repeat never lands in the slot of the set's previous
// product: where it would, the next set whose previous slot differs is
// taken instead, so a set's repeats always test other memory.
#pragma once

#include <cstdint>
#include <vector>

constexpr uint32_t DEFAULT_ENTROPY_PERCENT = 50;  // --entropy-share: full-entropy share of the DGEMMs
constexpr uint32_t MIN_ENTROPY_PERCENT = 10;      // below this the power would again be set by the exact kinds
constexpr uint32_t MAX_ENTROPY_PERCENT = 90;      // above this too few products would be checked exactly
constexpr uint64_t ENTROPY_SETS = 5;              // full-entropy operand sets
// A full-entropy product's DGEMMs: C <- A*B + C twice, so that its fill (three
// matrices written) weighs half as much beside them.
constexpr uint32_t ENTROPY_DGEMMS = 2;
constexpr uint64_t MIN_EXACT_PRODUCTS = 32;  // exact plans that together set every operand bit

struct ScheduledProduct {
  bool exact;
  uint64_t planNumber;     // exact: the plan's number among the exact products
  uint64_t entropyNumber;  // full entropy: the operand set
  uint32_t slot;           // the slot of C; A and B follow it
};

struct ProductSchedule {
  uint32_t slots = 0;
  uint32_t entropyPercent = DEFAULT_ENTROPY_PERCENT;
  uint64_t leastProducts = 0;  // products the least work includes besides its own rules (tests set it)
  uint64_t products = 0;       // scheduled so far
  uint64_t exactProducts = 0;
  uint64_t exactDgemms = 0;
  uint64_t entropyDgemms = 0;
  uint64_t entropyProducts = 0;
  // Per operand set: the slot of its latest product (-1 before the first),
  // how often it was computed, and whether in more than one slot.
  std::vector<int64_t> lastSlot = std::vector<int64_t>(ENTROPY_SETS, -1);
  std::vector<uint64_t> timesComputed = std::vector<uint64_t>(ENTROPY_SETS, 0);
  std::vector<bool> inTwoSlots = std::vector<bool>(ENTROPY_SETS, false);
  // Per slot: whether it has held an exact product since every slot last
  // had; how many slots have, and how many times every slot has.
  std::vector<bool> exactHeld;
  uint32_t slotsExactHeld = 0;
  uint64_t exactRounds = 0;
};

// The next product. For an exact one the caller makes its plan and reports
// its DGEMMs with countExactDgemms before asking for the next.
ScheduledProduct scheduleNextProduct(ProductSchedule* schedule);
void countExactDgemms(ProductSchedule* schedule, uint32_t dgemms);

// Whether the least work a GPU does whatever --time says is done: a round
// over every slot (each serves as C, A and B), every slot the product of an
// exact check, enough exact products for
// their kinds to set every operand bit, every operand set computed twice, in
// two slots, and the full-entropy share reached (so a run never ends just
// after an exact product has tipped the mix below it).
bool scheduleMinimumDone(const ProductSchedule& schedule);

// Slots grown during the run (the memory learnt after the first products):
// later products use them too. Only between products, with none in flight.
void growSchedule(ProductSchedule* schedule, uint32_t slots);
