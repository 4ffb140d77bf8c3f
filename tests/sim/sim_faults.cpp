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
// - CopyToHostBitFlip: data corrupted on its way to the host (a PCIe link or
//   DMA engine fault beyond the reach of the GPU's memory ECC): the product
//   in device memory is right, its copy is not.
#include <cmath>
#include <cstring>

#include "sim_state.h"

constexpr int OPERAND_FAULT_BIT = 17;                            // fraction bit of a that trips the multiplier
constexpr uint64_t LOW_FRACTION_BITS = (uint64_t{1} << 33) - 1;  // fraction bits 0..32: below the top 20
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
