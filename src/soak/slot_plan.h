// Sizing a GPU's share of the soak: the matrix order and the number of
// memory slots that fill the asked share of its free memory.
#pragma once

#include <cstdint>
#include <vector>

constexpr uint32_t SOAK_ORDER = 8192;     // the order where memory allows
constexpr uint32_t SMALLEST_ORDER = 64;   // the smallest order the exact products are made for
constexpr uint32_t PREFERRED_SLOTS = 32;  // a larger order only where at least this many slots fit
constexpr uint32_t MIN_SLOTS = 4;         // A, B, C and the product still being copied
constexpr uint64_t RUNTIME_RESERVE = uint64_t{64} * 1024 * 1024;  // bytes left to the runtime and cuBLAS...
constexpr uint64_t RESERVE_SHARE = 16;                            // ...or 1/16 of free memory, if less
constexpr uint64_t WORKSPACE_BYTES = uint64_t{32} * 1024 * 1024;  // cuBLAS workspace, or 1/8 of the budget

struct SlotPlan {
  uint32_t order;           // 0: not even MIN_SLOTS slots of SMALLEST_ORDER fit
  uint32_t slots;           // n x n matrices of doubles
  uint64_t slotBytes;       // bytes of one slot
  uint64_t workspaceBytes;  // the cuBLAS workspace, the same on every GPU with the same free memory
};

// The plan for freeBytes free and memoryPercent (1 to 100) of it to fill.
// The budget is memoryPercent of the free memory, but never more than all of
// it less the reserve; the workspace comes out of it. The order is
// SOAK_ORDER, halved while fewer than PREFERRED_SLOTS slots would fit (which
// keeps what the rounding down to whole slots leaves unfilled below 1/32 of
// the budget), and at least SMALLEST_ORDER with MIN_SLOTS slots.
SlotPlan planSlots(uint64_t freeBytes, uint32_t memoryPercent);

// The plan at a given order and workspace (from the plan of a GPU of the
// same model with less free memory): as many slots of that order as the
// budget holds beside the workspace; order 0 if not MIN_SLOTS fit.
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
