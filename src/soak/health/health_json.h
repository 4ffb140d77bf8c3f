// The "nvml" object of a GPU in the soak's JSON record, from its evidence.
#pragma once

#include <string>

#include "soak/health/health_evidence.h"

// The object as JSON text; unknown values are null and named in "missing".
std::string healthJsonObject(const HealthGpuEvidence& evidence);
