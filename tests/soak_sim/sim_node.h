// A simulated node for the soak and for Veldrun: GPUs of one kind with their
// free memory, and the fault models armed on some of them. The soak's tests
// and the simulated soak program set up their node through this.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/sim_platform.h"

constexpr int SIM_NODE_MAX_GPUS = 8;
// Free memory of each simulated GPU: the soak's slots come out at order 64,
// and the product it cannot check lies in them.
constexpr uint64_t SIM_NODE_FREE_MEMORY = uint64_t{4} * 1024 * 1024;

struct SimNodeFault {
  int gpu;
  SimFaultModel model;
};

struct SimNode {
  int gpus = 1;
  uint64_t freeMemory = SIM_NODE_FREE_MEMORY;
  std::vector<uint64_t> freeMemoryByGpu;  // by PCI-ordered index, where not freeMemory
  std::vector<SimNodeFault> faults;
};

// The model's name in VELDRUN_SIM_FAULT: "operand-bit", "stuck-bit",
// "wide-operands", "transient", "slow", "negative-operands", "wide-sums",
// "schedule-dependent".
const char* simFaultModelName(SimFaultModel model);

// Reads "<gpu>:<model>[,...]" into faults. False, with *why, on anything else.
bool parseSimFaults(const std::string& text, int gpus, std::vector<SimNodeFault>* faults, std::string* why);

// Adds the node's GPUs to the simulated platform (after simReset): named
// "Simulated H100", compute capability 9.0, their PCI addresses given in
// descending order of CUDA ordinal so that the program's own PCI ordering
// shows, and arms the faults, by PCI-ordered index.
void setUpSimNode(const SimNode& node);

// The CUDA ordinal of the GPU with PCI-ordered index gpu.
int simOrdinalOfIndex(const SimNode& node, int gpu);
