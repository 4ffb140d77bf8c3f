// The soak's host check as the time model sees it. The test programs that
// run the soak link with --wrap for findFirstWrongElement, so that each check
// moves the calling thread's host clock on by the product's bytes at the
// host check rate (simSetHostCheckRate), and then runs for real, except on a
// timing-only product, which holds no data: there it finds nothing.
#include <cstdint>

#include "sim_state.h"
#include "soak/operands/exact_product.h"

// The linker's --wrap fixes the names __wrap_NAME and __real_NAME, reserved
// as they are.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

// findFirstWrongElement(const double*, const ExactOracle&, ElementMismatch*),
// by its mangled name.
extern "C" bool __real__Z21findFirstWrongElementPKdRK11ExactOracleP15ElementMismatch(const double* product,
                                                                                     const ExactOracle& oracle,
                                                                                     ElementMismatch* first);

extern "C" bool __wrap__Z21findFirstWrongElementPKdRK11ExactOracleP15ElementMismatch(const double* product,
                                                                                     const ExactOracle& oracle,
                                                                                     ElementMismatch* first) {
  bool timingOnly = false;
  {
    SimState& state = simState();
    std::lock_guard<std::mutex> guard(state.lock);
    const uint64_t bytes = uint64_t{oracle.n} * oracle.n * sizeof(double);
    simHostClock() += static_cast<double>(bytes) / state.hostCheckBytesPerUs;
    const auto device = static_cast<size_t>(simCurrentDevice());
    if (device < state.devices.size()) ++state.devices[device].counts.hostChecks;
    timingOnly = simTimingOnly(product);
  }
  if (timingOnly) return false;
  return __real__Z21findFirstWrongElementPKdRK11ExactOracleP15ElementMismatch(product, oracle, first);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
