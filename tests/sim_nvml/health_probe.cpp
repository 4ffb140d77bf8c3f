// A small program that runs the health evidence as the soak will: healthOpen
// (libnvidia-ml.so.1 by the loader's search), each GPU named on the command
// line attached by its CUDA bus id, a short sampled run, then every finding
// ("FAIL result line" or "NOTE result line") and each GPU's record object
// ("JSON gpu object"). The tests run it with the stand-in NVML's folder in
// LD_LIBRARY_PATH; on a machine with a driver it shows what NVML says.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "soak/health/health.h"

int main(int argc, char** argv) {
  std::string why;
  if (!healthOpen(&why)) {
    std::printf("NVML missing: %s\n", why.c_str());
  }
  for (int gpu = 1; gpu < argc; ++gpu) {
    healthAttach(gpu - 1, argv[gpu]);
  }
  healthSetSamplePeriod(5);
  healthStart();
  while (healthSamplesTaken() < 3 && why.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  healthStop();
  for (int gpu = 0; gpu + 1 < argc; ++gpu) {
    for (const HealthFinding& finding : healthFindings(gpu, HealthRules{})) {
      std::printf("%s %s %s\n", finding.fails ? "FAIL" : "NOTE", finding.result.c_str(), finding.line.c_str());
    }
    std::printf("JSON %d %s\n", gpu, healthJson(gpu).c_str());
  }
  healthClose();
  return 0;
}
