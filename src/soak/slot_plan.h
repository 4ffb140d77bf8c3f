// Sizing a GPU's share of the soak: the matrix order and the number of
// memory slots that fill the asked share of its free memory.
//
// The memory the runtime and cuBLAS need beside the soak's buffers (their
// handle, the kernels they load on first use) is only known once the first
// products have run, so a GPU starts with the slots that fit in a share that
// leaves them room (START_PERCENT, less the reserve), and grows into what is
// left after the first products, less a margin (slotsToGrow). The order is
// chosen for the share at the end, so that what rounding down to whole
// slots leaves unfilled stays below 1/PREFERRED_SLOTS of it.
#pragma once

#include <cstdint>
#include <vector>

constexpr uint32_t SOAK_ORDER = 8192;      // the order where memory allows
constexpr uint32_t SMALLEST_ORDER = 64;    // the smallest order the exact products are made for
constexpr uint32_t PREFERRED_SLOTS = 100;  // a larger order only where at least this many slots fit
constexpr uint32_t MIN_SLOTS = 4;          // A, B, C and the product still being copied
constexpr uint32_t START_PERCENT = 90;     // the share the slots take before the first products
constexpr uint64_t RUNTIME_RESERVE =
    uint64_t{64} * 1024 * 1024;         // bytes left to the runtime and cuBLAS at the start...
constexpr uint64_t RESERVE_SHARE = 16;  // ...or 1/16 of free memory, if less
constexpr uint64_t WORKSPACE_BYTES = uint64_t{32} * 1024 * 1024;  // cuBLAS workspace...
constexpr uint64_t WORKSPACE_SHARE = 256;                         // ...or 1/256 of the share, if less
// Left free once the slots have grown: 1/256 of the free memory at the start
// (310 MiB of 79 GiB), and at least 64 MiB or 1/100 of it on smaller GPUs,
// for what the runtime may still allocate (a kernel's stack, the driver's
// own buffers).
constexpr uint64_t MARGIN_SHARE = 256;
constexpr uint64_t MARGIN_FLOOR = uint64_t{64} * 1024 * 1024;
constexpr uint64_t MARGIN_FLOOR_SHARE = 100;

struct SlotPlan {
  uint32_t order;           // 0: not even MIN_SLOTS slots of SMALLEST_ORDER fit
  uint32_t slots;           // n x n matrices of doubles, at the start
  uint64_t slotBytes;       // bytes of one slot
  uint64_t workspaceBytes;  // the cuBLAS workspace, the same on every GPU with the same free memory
  uint64_t targetBytes;     // what the slots may fill once they have grown
};

// memoryPercent (1 to 100) of freeBytes, without overflow.
uint64_t shareOf(uint64_t freeBytes, uint32_t memoryPercent);

// The memory left free once the slots have grown, for freeBytes free at the
// start.
uint64_t runtimeMargin(uint64_t freeBytes);

// The plan for freeBytes free and memoryPercent of it to fill, the order at
// most maxOrder. The slots may fill at most the share less the margin and
// the workspace; at the start they fill START_PERCENT of the free memory
// (or the share, if less), never more than all of it less the reserve. The
// order is the largest power of two up to SOAK_ORDER at which
// PREFERRED_SLOTS slots fill the target, and at least SMALLEST_ORDER with
// MIN_SLOTS slots at the start.
SlotPlan planSlots(uint64_t freeBytes, uint32_t memoryPercent, uint32_t maxOrder = SOAK_ORDER);

// How many slots of slotBytes to add once the first products have run:
// freeNow is what the runtime reports then, heldBytes what the slots and the
// workspace already take. The slots grow into freeNow less the margin, up to
// memoryPercent of freeAtStart.
uint32_t slotsToGrow(uint64_t freeAtStart, uint64_t freeNow, uint32_t memoryPercent, uint64_t heldBytes,
                     uint64_t slotBytes);

// The plan at a given order and workspace (those of the GPUs of the same
// model together): as many slots of that order as the start holds beside the
// workspace, the target as planSlots gives it; order 0 if not MIN_SLOTS fit.
SlotPlan planSlotsAt(uint64_t freeBytes, uint32_t memoryPercent, uint32_t order, uint64_t workspaceBytes);

// A GPU with less free memory than minFreePercent of mostFreeBytes, the
// most free memory among the GPUs of its model: something else holds it.
bool isBusy(uint64_t freeBytes, uint64_t mostFreeBytes, uint32_t minFreePercent);

// The plans of the GPUs of one model, by their free memory. Busy GPUs get
// no plan (order 0) and are not tested; the others all run at one order and
// one workspace, so that their products are comparable bitwise: the
// smallest of their own plans' orders and workspaces. A GPU where not even
// its own plan fits gets order 0 too and does not lower the others'.
struct ModelPlan {
  std::vector<bool> busy;
  std::vector<SlotPlan> plans;
};
ModelPlan planModel(const std::vector<uint64_t>& freeBytes, uint32_t memoryPercent, uint32_t minFreePercent);
