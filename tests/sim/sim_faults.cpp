// The fault models of the simulated GPU: how a faulty multiplier computes a
// product term, where a stuck memory bit lies, and how long a DGEMM takes.
// Each model stands for a failure seen in GPUs in the field:
//
// - OperandBitMultiplier: a multiplier whose partial-product logic is marginal
//   for one operand bit (aging, a weak transistor, a voltage droop under
//   load), so that the result is wrong only when that bit of an operand is
//   set. Silent-data-corruption studies of large fleets find such
//   data-dependent faults; constant operands such as 1.0 and 2.0 never set the
//   bit.
// - StuckMemoryBit: a DRAM cell stuck at 1 that ECC does not correct (or ECC
//   off), in memory a check that fills only its first eighth never writes.
// - WideOperandsMultiplier: a fault in the low-order part of the multiplier
//   array, reached only when both operands carry bits below their top 20
//   significand bits: never by the dense and wide exact kinds, which keep
//   one operand narrow, but by the rounded exact kinds (full significands
//   in both operands) and by full-entropy products.
// - TransientElement: a particle strike or a marginal timing path that
//   corrupts one value once; repeating the product does not reproduce it.
// - Slow: a GPU that computes correctly but 30 % slower than its peers (held
//   at a low clock by a power or thermal limit, a degraded memory link).
// - NegativeOperands: a sign-handling fault in the multiplier's rounding,
//   seen only when both operands are negative, which constant positive
//   operands never are.
// - WideSumAccumulator: a fault in the accumulation of long runs of
//   full-width products (a marginal carry path in the low-order end of the
//   adder that aligns them), reached only by an element whose every term has
//   two operands of full width. Such a term needs more than 64 significand
//   bits to be exact (each operand carries at least 33), so no exactly
//   checked product has one: only full-entropy products, compared bitwise
//   with the same product on another GPU, show it.
// - ScheduleDependentSums: a GPU whose rounded results depend on which SM
//   runs which tile: an SM that accumulates its tiles in another order than
//   its peers (a fault in its scheduling, or a split reduction that races),
//   so that the same product rounds differently as its tiles land on other
//   SMs from run to run. Products exact whatever the order never show it;
//   on a GPU alone of its kind only its own repeats of a full-entropy
//   product do.
// - CopyToHostBitFlip: data corrupted on its way to the host (a PCIe link or
//   DMA engine fault beyond the reach of the GPU's memory ECC): the product
//   in device memory is right, its copy is not.
#include <cmath>
#include <cstring>
#include <vector>

#include "sim_state.h"

constexpr int OPERAND_FAULT_BIT = 17;                            // fraction bit of a that trips the multiplier
constexpr uint64_t LOW_FRACTION_BITS = (uint64_t{1} << 33) - 1;  // fraction bits 0..32: below the top 20
constexpr uint64_t WIDE_SUM_BITS = (uint64_t{1} << 21) - 1;      // fraction bits 0..20
constexpr uint8_t STUCK_BIT = 0x08;                              // bit 3 of the byte
constexpr double SLOW_SHARE = 0.7;                               // a slow device's share of its rate

static uint64_t bitsOf(double value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

static double valueOf(uint64_t bits) {
  double value = 0;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

bool simMultiplierFaultArmed(const SimDeviceFaults& faults) {
  return faults.operandBit || faults.wideOperands || faults.negativeOperands;
}

double simFaultyTerm(double a, double b, const SimDeviceFaults& faults, uint64_t* strikes) {
  const double term = a * b;
  // A multiplier handles zero and the special values apart from its array.
  if (term == 0 || !std::isfinite(term)) return term;
  const uint64_t aBits = bitsOf(a);
  const uint64_t bBits = bitsOf(b);
  uint64_t bits = bitsOf(term);
  const bool operandBitTrips = faults.operandBit && ((aBits >> OPERAND_FAULT_BIT) & 1) != 0;
  const bool wideOperandsTrip =
      faults.wideOperands && (aBits & LOW_FRACTION_BITS) != 0 && (bBits & LOW_FRACTION_BITS) != 0;
  // Two armed models that both trip flip the bit once, not back.
  if (operandBitTrips || wideOperandsTrip) bits ^= 1;
  // The term is positive: one more unit in the last place is larger.
  if (faults.negativeOperands && a < 0 && b < 0) ++bits;
  if (bits == bitsOf(term)) return term;
  ++*strikes;
  return valueOf(bits);
}

// An operand of full width for the accumulator fault: a set fraction bit
// among bits 0..20, so that its significand is at least 33 bits wide.
static bool fullWidth(double value) {
  return value != 0 && std::isfinite(value) && (bitsOf(value) & WIDE_SUM_BITS) != 0;
}

uint64_t simApplyWideSums(size_t n, const double* a, const double* b, double* c) {
  uint64_t strikes = 0;
  for (size_t column = 0; column < n; ++column) {
    for (size_t row = 0; row < n; ++row) {
      bool everyTermWide = n > 0;
      for (size_t inner = 0; inner < n && everyTermWide; ++inner)
        everyTermWide = fullWidth(a[inner * n + row]) && fullWidth(b[column * n + inner]);
      if (!everyTermWide) continue;
      c[column * n + row] = valueOf(bitsOf(c[column * n + row]) ^ 1);
      ++strikes;
    }
  }
  return strikes;
}

// The stuck bit's default place: seven eighths into the device's memory, in
// its last quarter, which a check that fills only the first eighth never
// touches; byte 6 of an aligned double, so that the bit is fraction bit 51,
// the top one, which changes most values it strikes.
uint64_t simDefaultStuckOffset(const SimDevice& device) { return device.freeMem / 8 * 7 / 8 * 8 + 6; }

void simApplyStuckBit(int device) {
  SimState& state = simState();
  SimDevice& simulated = state.devices.at(static_cast<size_t>(device));
  if (!simulated.faults.stuckBit) return;
  const uint64_t offset =
      simulated.faults.stuckOffset == UINT64_MAX ? simDefaultStuckOffset(simulated) : simulated.faults.stuckOffset;
  auto covering = simulated.placed.upper_bound(offset);
  if (covering == simulated.placed.begin()) return;
  --covering;
  const uint64_t into = offset - covering->first;
  const SimAllocation& buffer = state.allocations.at(covering->second);
  if (into >= buffer.bytes || buffer.timingOnly) return;  // between buffers, or a buffer without data
  // The buffer is the program's device memory, which the platform owns.
  auto* byte = static_cast<uint8_t*>(const_cast<void*>(covering->second)) + into;
  if ((*byte & STUCK_BIT) != 0) return;
  *byte = static_cast<uint8_t>(*byte | STUCK_BIT);
  ++simulated.counts.faultStrikes;
}

double simDgemmMicroseconds(const SimDevice& device, uint32_t n) {
  const double flops = 2.0 * n * n * n;
  const double rate = device.faults.slow ? device.dgemmRate * SLOW_SHARE : device.dgemmRate;
  return flops / rate * 1e6;
}

void simScheduleDependentSums(size_t n, double alpha, const double* a, const double* b, double beta,
                              const double* columnBefore, double* c, SimDeviceFaults* faults, uint64_t* strikes) {
  std::vector<double> reversed(n);
  for (size_t row = 0; row < n; ++row) reversed[row] = beta == 0 ? 0.0 : columnBefore[row] * beta;
  for (size_t inner = n; inner-- > 0;) {
    const double scale = alpha * b[inner];
    for (size_t row = 0; row < n; ++row) reversed[row] += scale * a[inner * n + row];
  }
  if (std::memcmp(reversed.data(), c, n * sizeof(double)) == 0) return;  // the order shows nowhere
  // Every third such product is summed in reverse: a period that products of
  // one or two DGEMMs alike cannot hide.
  if (faults->orderRounded++ % 3 != 0) return;
  std::memcpy(c, reversed.data(), n * sizeof(double));
  ++*strikes;
}
