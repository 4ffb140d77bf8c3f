// Veldrun's own driver and worker on simulated GPUs, for tests that run it as
// a process: VELDRUN_SIM_DEVICES (1 to 8, default 1) simulated devices with
// SIM_FREE_MEMORY free each, so that with speed setting 2 every device tests
// the orders 128, 256 and 384. VELDRUN_SIM_FREE_MIB gives the free MiB of
// each device instead, as a comma-separated list ("96,96,30"), to stand for
// GPUs that other processes hold most of.
//
// An emulated product would pass unnoticed, so a passing run in which any
// product was computed with FP64 emulation allowed ends with a line on
// standard error and status EMULATED_STATUS instead of 0. (A failing run
// ends through _exit, past this check, with status 1 all the same.)
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/veldrun_main.h"
#include "sim/sim_platform.h"

constexpr uint64_t SIM_FREE_MEMORY = uint64_t{96} * 1024 * 1024;  // bytes free on each simulated device
constexpr int SIM_MAX_DEVICES = 8;
constexpr unsigned long long SIM_MAX_FREE_MIB = 1048576;  // MiB: a TiB, above any GPU's memory
constexpr int EMULATED_STATUS = 3;                        // exit status of a run with an emulated product

static int simulatedDevices = 0;  // set before any thread starts

// The free bytes of each of the devices, from VELDRUN_SIM_FREE_MIB where it
// is set; false, after a message, where it does not read.
static bool freeMemoryOfDevices(long devices, std::vector<uint64_t>* freeMemory) {
  freeMemory->assign(static_cast<size_t>(devices), SIM_FREE_MEMORY);
  const char* list = std::getenv("VELDRUN_SIM_FREE_MIB");  // NOLINT(concurrency-mt-unsafe)
  if (list == nullptr) return true;
  const char* cursor = list;
  for (long device = 0; device < devices; ++device) {
    char* end = nullptr;
    const unsigned long long mib = std::strtoull(cursor, &end, 10);
    const bool last = device == devices - 1;
    if (end == cursor || mib == 0 || mib > SIM_MAX_FREE_MIB || *end != (last ? '\0' : ',')) {
      std::fprintf(stderr, "sim_veldrun: VELDRUN_SIM_FREE_MIB must list the free MiB of each of the %ld devices\n",
                   devices);
      return false;
    }
    (*freeMemory)[static_cast<size_t>(device)] = static_cast<uint64_t>(mib) * 1024 * 1024;
    cursor = end + 1;
  }
  return true;
}

static void reportEmulatedProducts() {
  int emulated = 0;
  for (int device = 0; device < simulatedDevices; ++device) {
    const std::vector<bool> allowed = simCounts(device).emulationAllowed;
    emulated += static_cast<int>(std::count(allowed.begin(), allowed.end(), true));
  }
  if (emulated == 0) return;
  std::fprintf(stderr, "sim_veldrun: %d products computed with FP64 emulation allowed\n", emulated);
  std::fflush(nullptr);  // _exit flushes nothing, and the verdict must stay visible
  _exit(EMULATED_STATUS);
}

int main(int argc, char** argv) {
  // Read before any thread starts.
  const char* count = std::getenv("VELDRUN_SIM_DEVICES");  // NOLINT(concurrency-mt-unsafe)
  char* end = nullptr;
  const long devices = count != nullptr ? std::strtol(count, &end, 10) : 1;
  if (count != nullptr && (end == count || *end != '\0')) {
    std::fprintf(stderr, "sim_veldrun: VELDRUN_SIM_DEVICES must be a number\n");
    return 2;
  }
  if (devices < 1 || devices > SIM_MAX_DEVICES) {
    std::fprintf(stderr, "sim_veldrun: VELDRUN_SIM_DEVICES must be 1 to %d\n", SIM_MAX_DEVICES);
    return 2;
  }
  std::vector<uint64_t> freeMemory;
  if (!freeMemoryOfDevices(devices, &freeMemory)) return 2;
  for (int device = 0; device < devices; ++device) {
    simAddDevice("Simulated GPU " + std::to_string(device), 9, 0, freeMemory[static_cast<size_t>(device)]);
  }
  simulatedDevices = static_cast<int>(devices);
  std::atexit(reportEmulatedProducts);
  return veldrunMain(argc, argv);
}
