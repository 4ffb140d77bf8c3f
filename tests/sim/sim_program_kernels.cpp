// The host runners of the soak's kernels: for a kernel launched through the
// simulated runtime, runs the kernel's own per-thread body for every thread
// of the grid, with the arguments as the launch passed them.
#include <string>

#include "sim_state.h"

bool simRunProgramKernel(const std::string& /*name*/, void** /*args*/, const SimDim3& /*grid*/,
                         const SimDim3& /*block*/) {
  return false;  // no such kernel
}
