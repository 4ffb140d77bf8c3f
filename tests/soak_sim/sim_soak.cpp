// veldrun-soak's own code on simulated GPUs, for tests that run it as a
// process (the Slurm recipe's among them). The node comes from the
// environment, read before any thread starts:
//   VELDRUN_SIM_DEVICES      GPUs of one kind, 1 to 8 (default 1)
//   VELDRUN_SIM_FREE_MEMORY  free bytes of each (default 4 MiB: slots of order 64)
//   VELDRUN_SIM_FAULT        fault models, "<gpu>:<model>[,...]" with the GPU's
//                            PCI-ordered index and a model among operand-bit,
//                            stuck-bit, wide-operands, transient, slow,
//                            negative-operands, wide-sums,
//                            schedule-dependent
//   VELDRUN_SIM_RATE         every GPU's DGEMM rate, TFLOP/s, above 0 and up
//                            to 1000 (default: the platform's 10)
//   VELDRUN_SIM_HOST         the host name the run reports (default: the
//                            machine's)
//   VELDRUN_SIM_TIME         the UTC time at the start, seconds since 1970
//                            (default: now); it moves on with the real clock,
//                            and --seed daily takes its date from it
//   VELDRUN_SIM_HANG         a GPU (PCI-ordered index) whose DGEMMs never return
//   VELDRUN_SIM_HANG_FLOOR_MS the soak's least wait before it calls a GPU
//                            hung, 100 to 60000 (default 60000)
//   VELDRUN_SIM_NVML_PERIOD_MS the time between NVML's readings, 10 to 1000
//                            (default 1000); the NVML library is whatever
//                            the loader finds (tests put the stand-in of
//                            tests/sim_nvml first in LD_LIBRARY_PATH)
// A setting it cannot read ends it with status 2 and a line on stderr.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim_node.h"
#include "sim_soak_clock.h"
#include "soak/soak_main.h"

static bool readCount(const char* name, long long low, long long high, long long* value) {
  const char* text = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): no thread yet
  if (text == nullptr) return true;
  char* end = nullptr;
  const long long read = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || read < low || read > high) {
    std::fprintf(stderr, "sim_soak: %s must be a number from %lld to %lld\n", name, low, high);
    return false;
  }
  *value = read;
  return true;
}

static bool readRate(double* teraflops) {
  const char* text = std::getenv("VELDRUN_SIM_RATE");  // NOLINT(concurrency-mt-unsafe): no thread yet
  if (text == nullptr) return true;
  char* end = nullptr;
  const double read = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(read > 0 && read <= 1000)) {
    std::fprintf(stderr, "sim_soak: VELDRUN_SIM_RATE must be a rate in TFLOP/s above 0 and up to 1000\n");
    return false;
  }
  *teraflops = read;
  return true;
}

int main(int argc, char** argv) {
  SimNode node;
  long long gpus = 1;
  auto freeMemory = static_cast<long long>(SIM_NODE_FREE_MEMORY);
  long long nvmlPeriod = soakNvmlSamplePeriodMs;
  long long hang = -1;
  long long hangFloor = soakHangFloorMs;
  if (!readCount("VELDRUN_SIM_DEVICES", 1, SIM_NODE_MAX_GPUS, &gpus) ||
      !readCount("VELDRUN_SIM_HANG", 0, SIM_NODE_MAX_GPUS - 1, &hang) ||
      !readCount("VELDRUN_SIM_HANG_FLOOR_MS", 100, 60000, &hangFloor) ||
      !readCount("VELDRUN_SIM_FREE_MEMORY", 0, 1LL << 40, &freeMemory) ||
      !readCount("VELDRUN_SIM_NVML_PERIOD_MS", 10, 1000, &nvmlPeriod)) {
    return 2;
  }
  double teraflops = 0;
  long long epoch = 0;
  if (!readRate(&teraflops) || !readCount("VELDRUN_SIM_TIME", 1, 1LL << 40, &epoch)) return 2;
  if (epoch != 0) {
    simSoakStarted = std::time(nullptr);
    simSoakEpoch = static_cast<std::time_t>(epoch);
  }
  const char* host = std::getenv("VELDRUN_SIM_HOST");  // NOLINT(concurrency-mt-unsafe): no thread yet
  if (host != nullptr) simSoakHost = host;
  soakNvmlSamplePeriodMs = static_cast<uint32_t>(nvmlPeriod);
  soakHangFloorMs = static_cast<uint32_t>(hangFloor);
  node.gpus = static_cast<int>(gpus);
  node.freeMemory = static_cast<uint64_t>(freeMemory);
  const char* faults = std::getenv("VELDRUN_SIM_FAULT");  // NOLINT(concurrency-mt-unsafe): no thread yet
  std::string why;
  if (faults != nullptr && !parseSimFaults(faults, node.gpus, &node.faults, &why)) {
    std::fprintf(stderr, "sim_soak: VELDRUN_SIM_FAULT: %s\n", why.c_str());
    return 2;
  }
  setUpSimNode(node);
  for (int ordinal = 0; teraflops > 0 && ordinal < node.gpus; ++ordinal) simSetDgemmRate(ordinal, teraflops * 1e12);
  if (hang >= node.gpus) {
    std::fprintf(stderr, "sim_soak: VELDRUN_SIM_HANG names no GPU of the node\n");
    return 2;
  }
  if (hang >= 0) simHangDgemm(simOrdinalOfIndex(node, static_cast<int>(hang)));
  return soakMain(argc, argv);
}
