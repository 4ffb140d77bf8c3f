// Qualification of a device by its compute capability.
#include "device_qualification.h"

bool deviceQualifies(int32_t major, int32_t minor) {
  constexpr int32_t EMULATION_DEVICE = 9999;
  if (major == EMULATION_DEVICE || minor == EMULATION_DEVICE) return false;
  return (major >= 1 && minor >= 3) || major >= 2;
}
