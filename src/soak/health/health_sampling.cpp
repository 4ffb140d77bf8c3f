// The health evidence's process-wide state and its readings: each GPU's
// handle and identity, the counters read before and after the run, and the
// sampling thread that reads clocks, temperature, power, links and critical
// Xid events about once a second while the GPUs are loaded.
//
// The GPU list is changed only by the calling thread, before healthStart and
// after healthStop; between the two only the sampling thread touches the
// evidence, so the soak's GPU threads never wait on NVML.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "soak/health/health.h"
#include "soak/health/health_json.h"
#include "soak/health/nvml_library.h"

#include <pthread.h>

namespace {

struct HealthGpu {
  HealthGpuEvidence evidence;
  nvmlDevice_t device = nullptr;  // null: NVML does not know this GPU
};

NvmlLibrary nvml{};
bool nvmlOpened = false;
std::string nvmlWhyMissing;  // empty while NVML was not opened
std::vector<HealthGpu> gpus;
nvmlEventSet_t events = nullptr;

bool running = false;         // between healthStart and healthStop
bool samplerRunning = false;  // the sampling thread was started
pthread_t sampler;
std::mutex samplerMutex;
std::condition_variable samplerWake;
bool stopRequested = false;  // guarded by samplerMutex
std::atomic<uint64_t> samplesTaken{0};
uint32_t samplePeriod = 1000;  // milliseconds

constexpr unsigned int STRING_BUFFER = 128;  // bytes; above every NVML *_BUFFER_SIZE the identity uses
static_assert(STRING_BUFFER >= NVML_DEVICE_UUID_V2_BUFFER_SIZE && STRING_BUFFER >= NVML_DEVICE_SERIAL_BUFFER_SIZE &&
                  STRING_BUFFER >= NVML_DEVICE_PART_NUMBER_BUFFER_SIZE,
              "identity buffer too small");

HealthGpu* findGpu(int gpu) {
  for (HealthGpu& entry : gpus) {
    if (entry.evidence.gpu == gpu) {
      return &entry;
    }
  }
  return nullptr;
}

// Notes a lost GPU; true when the status is a success.
bool answered(HealthGpu* gpu, nvmlReturn_t status) {
  if (status == NVML_ERROR_GPU_IS_LOST) {
    gpu->evidence.run.gpuLost = true;
  }
  return status == NVML_SUCCESS;
}

// cppcheck-suppress constParameter
std::string readText(HealthGpu* gpu, decltype(&nvmlDeviceGetSerial) query) {
  char text[STRING_BUFFER] = {};
  if (query == nullptr || !answered(gpu, query(gpu->device, text, STRING_BUFFER))) {
    return "";
  }
  return std::string(text);
}

void readCounters(HealthGpu* gpu, HealthCounters* counters) {
  *counters = HealthCounters{};
  nvmlDevice_t device = gpu->device;
  if (nvml.eccMode != nullptr) {
    nvmlEnableState_t current = NVML_FEATURE_DISABLED;
    nvmlEnableState_t pending = NVML_FEATURE_DISABLED;
    counters->eccModeKnown = answered(gpu, nvml.eccMode(device, &current, &pending));
    counters->eccEnabled = counters->eccModeKnown && current == NVML_FEATURE_ENABLED;
  }
  if (nvml.totalEccErrors != nullptr) {
    unsigned long long corrected = 0;
    unsigned long long uncorrected = 0;
    counters->eccKnown =
        answered(gpu, nvml.totalEccErrors(device, NVML_MEMORY_ERROR_TYPE_CORRECTED, NVML_VOLATILE_ECC, &corrected)) &&
        answered(gpu, nvml.totalEccErrors(device, NVML_MEMORY_ERROR_TYPE_UNCORRECTED, NVML_VOLATILE_ECC, &uncorrected));
    counters->eccCorrected = corrected;
    counters->eccUncorrected = uncorrected;
  }
  if (nvml.remappedRows != nullptr) {
    unsigned int corrected = 0;
    unsigned int uncorrected = 0;
    unsigned int pending = 0;
    unsigned int failure = 0;
    counters->remapKnown = answered(gpu, nvml.remappedRows(device, &corrected, &uncorrected, &pending, &failure));
    counters->remapCorrectedRows = corrected;
    counters->remapUncorrectedRows = uncorrected;
    counters->remapPending = pending != 0;
    counters->remapFailure = failure != 0;
  }
  if (nvml.retiredPages != nullptr && nvml.retiredPagesPending != nullptr) {
    // With no buffer NVML only counts: success when there are none,
    // "insufficient size" with the count when there are some.
    unsigned int singleBit = 0;
    unsigned int doubleBit = 0;
    nvmlReturn_t single =
        nvml.retiredPages(device, NVML_PAGE_RETIREMENT_CAUSE_MULTIPLE_SINGLE_BIT_ECC_ERRORS, &singleBit, nullptr);
    nvmlReturn_t dbl = nvml.retiredPages(device, NVML_PAGE_RETIREMENT_CAUSE_DOUBLE_BIT_ECC_ERROR, &doubleBit, nullptr);
    nvmlEnableState_t pending = NVML_FEATURE_DISABLED;
    bool counted = (single == NVML_SUCCESS || single == NVML_ERROR_INSUFFICIENT_SIZE) &&
                   (dbl == NVML_SUCCESS || dbl == NVML_ERROR_INSUFFICIENT_SIZE);
    answered(gpu, single);
    answered(gpu, dbl);
    counters->retiredKnown = counted && answered(gpu, nvml.retiredPagesPending(device, &pending));
    counters->retiredSingleBit = singleBit;
    counters->retiredDoubleBit = doubleBit;
    counters->retiredPending = pending == NVML_FEATURE_ENABLED;
  }
}

uint32_t clockEventBits(unsigned long long reasons) {
  uint32_t bits = 0;
  if ((reasons & nvmlClocksThrottleReasonHwSlowdown) != 0) {
    bits |= CLOCK_HW_SLOWDOWN;
  }
  if ((reasons & nvmlClocksThrottleReasonHwThermalSlowdown) != 0) {
    bits |= CLOCK_HW_THERMAL_SLOWDOWN;
  }
  if ((reasons & nvmlClocksThrottleReasonHwPowerBrakeSlowdown) != 0) {
    bits |= CLOCK_HW_POWER_BRAKE;
  }
  if ((reasons & nvmlClocksEventReasonSwThermalSlowdown) != 0) {
    bits |= CLOCK_SW_THERMAL_SLOWDOWN;
  }
  if ((reasons & nvmlClocksEventReasonSwPowerCap) != 0) {
    bits |= CLOCK_SW_POWER_CAP;
  }
  return bits;
}

void readNvlinks(HealthGpu* gpu) {
  HealthRunStats& run = gpu->evidence.run;
  if (nvml.nvLinkState == nullptr) {
    return;
  }
  for (unsigned int link = 0; link < NVML_NVLINK_MAX_LINKS && link < 64; ++link) {
    nvmlEnableState_t active = NVML_FEATURE_DISABLED;
    nvmlReturn_t status = nvml.nvLinkState(gpu->device, link, &active);
    if (status == NVML_ERROR_NOT_SUPPORTED || status == NVML_ERROR_INVALID_ARGUMENT) {
      // Past the GPU's last link; at link 0, a GPU without NVLink.
      run.nvlinkKnown = true;
      return;
    }
    if (!answered(gpu, status)) {
      return;
    }
    run.nvlinkKnown = true;
    run.nvlinkLinks = std::max(run.nvlinkLinks, link + 1);
    if (active != NVML_FEATURE_ENABLED) {
      run.nvlinkInactiveMask |= uint64_t{1} << link;
    }
  }
}

// One reading of what changes during the run. The temperature and the links
// count after the run too; the rest only under load: an idle GPU lowers its
// PCIe link, power and clocks, and NVML's reference warns that the hardware
// slowdown reason may show while the clocks change, as they do when the load
// ends.
void readRun(HealthGpu* gpu, bool underLoad) {
  HealthRunStats& run = gpu->evidence.run;
  nvmlDevice_t device = gpu->device;
  unsigned int value = 0;
  if (nvml.temperature != nullptr && answered(gpu, nvml.temperature(device, NVML_TEMPERATURE_GPU, &value))) {
    run.temperatureMax = run.temperatureKnown ? std::max(run.temperatureMax, value) : value;
    run.temperatureKnown = true;
  }
  readNvlinks(gpu);
  if (!underLoad) {
    return;
  }
  unsigned long long reasons = 0;
  if (nvml.clocksEventReasons != nullptr && answered(gpu, nvml.clocksEventReasons(device, &reasons))) {
    run.reasonsKnown = true;
    run.reasonsSeen |= clockEventBits(reasons);
  }
  if (nvml.powerUsage != nullptr && answered(gpu, nvml.powerUsage(device, &value))) {
    run.powerKnown = true;
    run.powerSum += value;
    run.powerSamples += 1;
    run.powerMax = std::max(run.powerMax, value);
  }
  if (nvml.clockInfo != nullptr && answered(gpu, nvml.clockInfo(device, NVML_CLOCK_SM, &value))) {
    run.smClocks.push_back(value);
  }
  unsigned int gen = 0;
  unsigned int width = 0;
  if (nvml.currPcieLinkGeneration != nullptr && nvml.currPcieLinkWidth != nullptr &&
      answered(gpu, nvml.currPcieLinkGeneration(device, &gen)) &&
      answered(gpu, nvml.currPcieLinkWidth(device, &width))) {
    run.pcieWidth = run.pcieKnown ? std::min(run.pcieWidth, width) : width;
    run.pcieGen = std::max(run.pcieGen, gen);
    run.pcieKnown = true;
  }
}

// What does not change: limits and thresholds, read once before the run.
void readLimits(HealthGpu* gpu) {
  HealthRunStats& run = gpu->evidence.run;
  nvmlDevice_t device = gpu->device;
  unsigned int value = 0;
  unsigned int other = 0;
  if (nvml.temperatureThreshold != nullptr &&
      answered(gpu, nvml.temperatureThreshold(device, NVML_TEMPERATURE_THRESHOLD_SLOWDOWN, &value))) {
    run.slowdownKnown = true;
    run.slowdownThreshold = value;
  }
  if (nvml.enforcedPowerLimit != nullptr && answered(gpu, nvml.enforcedPowerLimit(device, &value))) {
    run.powerLimitKnown = true;
    run.powerLimit = value;
  }
  if (nvml.maxPcieLinkGeneration != nullptr && nvml.maxPcieLinkWidth != nullptr &&
      answered(gpu, nvml.maxPcieLinkGeneration(device, &value)) &&
      answered(gpu, nvml.maxPcieLinkWidth(device, &other))) {
    run.pcieMaxKnown = true;
    run.pcieMaxGen = value;
    run.pcieMaxWidth = other;
  }
}

void registerXidEvents() {
  if (nvml.eventSetCreate == nullptr || nvml.registerEvents == nullptr || nvml.eventSetWait == nullptr ||
      nvml.eventSetFree == nullptr || nvml.eventSetCreate(&events) != NVML_SUCCESS) {
    events = nullptr;
    return;
  }
  for (HealthGpu& gpu : gpus) {
    if (gpu.device != nullptr) {
      gpu.evidence.run.xidKnown =
          answered(&gpu, nvml.registerEvents(gpu.device, nvmlEventTypeXidCriticalError, events));
    }
  }
}

// Takes every event waiting, without blocking.
void drainXidEvents() {
  if (events == nullptr) {
    return;
  }
  for (;;) {
    nvmlEventData_t data{};
    nvmlReturn_t status = nvml.eventSetWait(events, &data, 0);
    if (status == NVML_ERROR_TIMEOUT) {
      return;
    }
    if (status != NVML_SUCCESS) {
      // Events may have been lost: the Xid evidence is missing from here on.
      for (HealthGpu& gpu : gpus) {
        gpu.evidence.run.xidKnown = false;
      }
      (void)nvml.eventSetFree(events);
      events = nullptr;
      return;
    }
    for (HealthGpu& gpu : gpus) {
      if (gpu.device != nullptr && gpu.device == data.device && (data.eventType & nvmlEventTypeXidCriticalError) != 0 &&
          gpu.evidence.run.xidKnown) {
        gpu.evidence.run.xids.push_back(data.eventData);
      }
    }
  }
}

void* sampleLoop(void* /*unused*/) {
  std::unique_lock<std::mutex> lock(samplerMutex);
  for (;;) {
    samplerWake.wait_for(lock, std::chrono::milliseconds(samplePeriod), [] { return stopRequested; });
    if (stopRequested) {
      return nullptr;
    }
    lock.unlock();
    for (HealthGpu& gpu : gpus) {
      if (gpu.device != nullptr) {
        readRun(&gpu, true);
        gpu.evidence.run.samples += 1;
      }
    }
    drainXidEvents();
    samplesTaken.fetch_add(1, std::memory_order_relaxed);
    lock.lock();
  }
}

}  // namespace

bool healthOpenLibrary(const char* path, std::string* whyMissing) {
  healthClose();
  std::string why;
  nvmlOpened = nvmlLoad(path, &nvml, &why);
  nvmlWhyMissing = nvmlOpened ? "" : why;
  if (!nvmlOpened) {
    *whyMissing = why;
  }
  return nvmlOpened;
}

bool healthOpen(std::string* whyMissing) { return healthOpenLibrary("libnvidia-ml.so.1", whyMissing); }

void healthAttach(int gpu, const std::string& pciBusId) {
  if (running) {
    return;  // the sampler reads the list: it is fixed until healthStop
  }
  HealthGpu entry;
  entry.evidence.gpu = gpu;
  entry.evidence.pciBusId = pciBusId;
  entry.evidence.nvmlAvailable = false;
  entry.evidence.whyMissing = nvmlWhyMissing.empty() ? "NVML was not opened" : nvmlWhyMissing;
  std::string nvmlBusId;
  if (nvmlOpened) {
    nvmlReturn_t status = NVML_ERROR_INVALID_ARGUMENT;
    if (healthNvmlBusId(pciBusId, &nvmlBusId)) {
      status = nvml.handleByPciBusId(nvmlBusId.c_str(), &entry.device);
    }
    if (status == NVML_SUCCESS) {
      entry.evidence.nvmlAvailable = true;
      entry.evidence.whyMissing.clear();
      entry.evidence.uuid = readText(&entry, nvml.uuid);
      entry.evidence.serial = readText(&entry, nvml.serial);
      entry.evidence.boardPartNumber = readText(&entry, nvml.boardPartNumber);
    } else {
      entry.device = nullptr;
      entry.evidence.whyMissing = "NVML has no GPU at PCI bus id " + pciBusId + ": " + nvmlStatusText(nvml, status);
    }
  }
  HealthGpu* existing = findGpu(gpu);
  if (existing != nullptr) {
    *existing = entry;
  } else {
    gpus.push_back(entry);
  }
}

void healthStart() {
  if (!nvmlOpened || running) {
    return;
  }
  running = true;
  registerXidEvents();
  for (HealthGpu& gpu : gpus) {
    if (gpu.device != nullptr) {
      readCounters(&gpu, &gpu.evidence.before);
      readLimits(&gpu);
    }
  }
  {
    std::lock_guard<std::mutex> lock(samplerMutex);
    stopRequested = false;
  }
  samplesTaken.store(0, std::memory_order_relaxed);
  // Without the thread the run goes on: what only the samples show (clock
  // events, power, clocks, the PCIe link) is then missing from the record.
  samplerRunning = pthread_create(&sampler, nullptr, sampleLoop, nullptr) == 0;
}

void healthStop() {
  if (!running) {
    return;
  }
  running = false;
  if (samplerRunning) {
    {
      std::lock_guard<std::mutex> lock(samplerMutex);
      stopRequested = true;
    }
    samplerWake.notify_all();
    // A thread this module started and never detached: joining it cannot fail.
    (void)pthread_join(sampler, nullptr);
    samplerRunning = false;
  }
  drainXidEvents();
  for (HealthGpu& gpu : gpus) {
    if (gpu.device != nullptr) {
      readRun(&gpu, false);
      readCounters(&gpu, &gpu.evidence.after);
      gpu.evidence.afterTaken = true;
    }
  }
}

void healthClose() {
  healthStop();
  if (events != nullptr) {
    (void)nvml.eventSetFree(events);
    events = nullptr;
  }
  nvmlUnload(&nvml);
  nvmlOpened = false;
  nvmlWhyMissing.clear();
  gpus.clear();
}

std::vector<HealthFinding> healthFindings(int gpu, const HealthRules& rules) {
  HealthGpu* entry = findGpu(gpu);
  return entry == nullptr ? std::vector<HealthFinding>{} : healthEvaluate(entry->evidence, rules);
}

std::string healthJson(int gpu) {
  HealthGpu* entry = findGpu(gpu);
  if (entry == nullptr) {
    HealthGpuEvidence none;
    none.gpu = gpu;
    none.whyMissing = "GPU not attached to the health evidence";
    return healthJsonObject(none);
  }
  return healthJsonObject(entry->evidence);
}

std::string healthUuid(int gpu) {
  HealthGpu* entry = findGpu(gpu);
  return entry == nullptr ? "" : entry->evidence.uuid;
}

std::string healthSerial(int gpu) {
  HealthGpu* entry = findGpu(gpu);
  return entry == nullptr ? "" : entry->evidence.serial;
}

std::string healthBoardPartNumber(int gpu) {
  HealthGpu* entry = findGpu(gpu);
  return entry == nullptr ? "" : entry->evidence.boardPartNumber;
}

uint64_t healthSamplesTaken() { return samplesTaken.load(std::memory_order_relaxed); }

void healthSetSamplePeriod(uint32_t milliseconds) { samplePeriod = milliseconds == 0 ? 1 : milliseconds; }

HealthGpuEvidence healthEvidence(int gpu) {
  HealthGpu* entry = findGpu(gpu);
  return entry == nullptr ? HealthGpuEvidence{} : entry->evidence;
}
