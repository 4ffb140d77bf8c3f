// The launch shape of the soak's operand kernels.
#pragma once

#include <cstdint>

constexpr uint32_t OPERAND_BLOCK = 256;      // threads per block: whole warps, reduced in shared memory
constexpr uint32_t OPERAND_GRID_MAX = 2048;  // blocks at most: enough to fill any current GPU

// Blocks for count elements, each thread taking every stride-th element.
inline uint32_t operandGridFor(uint64_t count) {
  const uint64_t blocks = (count + OPERAND_BLOCK - 1) / OPERAND_BLOCK;
  return blocks == 0 ? 1 : (blocks < OPERAND_GRID_MAX ? static_cast<uint32_t>(blocks) : OPERAND_GRID_MAX);
}
