// A stand-in for NVIDIA's libnvidia-ml.so.1, for the tests of the health
// evidence: the NVML entry points the soak loads, answering for simulated
// GPUs named by PCI bus id in a control file that the test writes (see
// README.md). The file is read again on every call, so a test changes what a
// GPU reports during a run by replacing it (write a new file and rename it
// over the old one, so that no call reads half of it).
#include <nvml.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

struct nvmlDevice_st {
  std::string busId;
};

struct nvmlEventSet_st {
  // cppcheck-suppress unusedStructMember
  std::set<std::string> registered;
};

namespace {

struct SimGpu {
  std::map<std::string, std::string> values;
  std::set<std::string> unsupported;
};

struct SimState {
  std::string initError;
  std::map<std::string, SimGpu> gpus;  // by bus id, upper case
};

std::mutex simMutex;
// Handles stay valid while the library is loaded.
std::deque<nvmlDevice_st>& devices() {
  static std::deque<nvmlDevice_st> handed;
  return handed;
}

std::deque<nvmlEventSet_st>& eventSets() {
  static std::deque<nvmlEventSet_st> created;
  return created;
}
std::map<std::string, size_t> xidsDelivered;  // by bus id
bool initialised = false;

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, separator)) {
    if (!part.empty()) {
      parts.push_back(part);
    }
  }
  return parts;
}

SimState readState() {
  SimState state;
  // The test sets it before loading the library.
  const char* path = std::getenv("VELDRUN_SIM_NVML");  // NOLINT(concurrency-mt-unsafe)
  if (path == nullptr) {
    return state;
  }
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    std::stringstream words(line);
    std::string first;
    if (!(words >> first) || first[0] == '#') {
      continue;
    }
    if (first.rfind("init=", 0) == 0) {
      state.initError = first.substr(5);
      continue;
    }
    SimGpu& gpu = state.gpus[upper(first)];
    std::string word;
    while (words >> word) {
      size_t equals = word.find('=');
      if (equals == std::string::npos) {
        continue;
      }
      std::string key = word.substr(0, equals);
      std::string value = word.substr(equals + 1);
      if (key == "unsupported") {
        for (const std::string& name : split(value, ',')) {
          gpu.unsupported.insert(name);
        }
      } else {
        gpu.values[key] = value;
      }
    }
  }
  return state;
}

// The GPU's settings now, or null when the control file no longer has it.
bool lookUp(nvmlDevice_t device, SimGpu* gpu) {
  if (device == nullptr) {
    return false;
  }
  SimState state = readState();
  auto found = state.gpus.find(device->busId);
  if (found == state.gpus.end()) {
    return false;
  }
  *gpu = found->second;
  return true;
}

unsigned long long number(const SimGpu& gpu, const char* key, unsigned long long fallback) {
  auto found = gpu.values.find(key);
  return found == gpu.values.end() ? fallback : std::strtoull(found->second.c_str(), nullptr, 10);
}

std::string text(const SimGpu& gpu, const char* key, const std::string& fallback) {
  auto found = gpu.values.find(key);
  return found == gpu.values.end() ? fallback : found->second;
}

std::vector<std::string> list(const SimGpu& gpu, const char* key) { return split(text(gpu, key, ""), ','); }

// The common start of every device query: the GPU, or the status to return.
nvmlReturn_t start(nvmlDevice_t device, const char* query, SimGpu* gpu) {
  if (!initialised) {
    return NVML_ERROR_UNINITIALIZED;
  }
  if (!lookUp(device, gpu)) {
    return NVML_ERROR_GPU_IS_LOST;
  }
  if (number(*gpu, "lost", 0) != 0) {
    return NVML_ERROR_GPU_IS_LOST;
  }
  return gpu->unsupported.count(query) != 0 ? NVML_ERROR_NOT_SUPPORTED : NVML_SUCCESS;
}

nvmlReturn_t copyText(const std::string& value, char* out, unsigned int length) {
  if (out == nullptr || value.size() + 1 > length) {
    return NVML_ERROR_INSUFFICIENT_SIZE;
  }
  std::memcpy(out, value.c_str(), value.size() + 1);
  return NVML_SUCCESS;
}

}  // namespace

extern "C" {

nvmlReturn_t nvmlInit_v2(void) {
  std::lock_guard<std::mutex> lock(simMutex);
  SimState state = readState();
  if (state.initError == "driver-not-loaded") {
    return NVML_ERROR_DRIVER_NOT_LOADED;
  }
  if (!state.initError.empty()) {
    return NVML_ERROR_UNKNOWN;
  }
  initialised = true;
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlShutdown(void) {
  std::lock_guard<std::mutex> lock(simMutex);
  initialised = false;
  return NVML_SUCCESS;
}

const char* nvmlErrorString(nvmlReturn_t result) {
  switch (result) {
    case NVML_SUCCESS:
      return "Success";
    case NVML_ERROR_NOT_SUPPORTED:
      return "Not Supported";
    case NVML_ERROR_NOT_FOUND:
      return "Not Found";
    case NVML_ERROR_GPU_IS_LOST:
      return "GPU is lost";
    case NVML_ERROR_DRIVER_NOT_LOADED:
      return "Driver Not Loaded";
    default:
      return "Unknown Error";
  }
}

nvmlReturn_t nvmlDeviceGetHandleByPciBusId_v2(const char* pciBusId, nvmlDevice_t* device) {
  std::lock_guard<std::mutex> lock(simMutex);
  if (!initialised) {
    return NVML_ERROR_UNINITIALIZED;
  }
  // Stricter than the real library: only NVML's own form (8-digit domain),
  // so that the tests show the caller converts CUDA's.
  std::string busId = upper(pciBusId == nullptr ? "" : pciBusId);
  if (busId.size() != 16 || busId[8] != ':' || busId[11] != ':' || busId[14] != '.') {
    return NVML_ERROR_INVALID_ARGUMENT;
  }
  SimState state = readState();
  if (state.gpus.count(busId) == 0) {
    return NVML_ERROR_NOT_FOUND;
  }
  for (nvmlDevice_st& known : devices()) {
    if (known.busId == busId) {
      *device = &known;
      return NVML_SUCCESS;
    }
  }
  devices().push_back(nvmlDevice_st{busId});
  *device = &devices().back();
  return NVML_SUCCESS;
}

#define SIM_QUERY(name)                            \
  std::lock_guard<std::mutex> lock(simMutex);      \
  SimGpu gpu;                                      \
  nvmlReturn_t status = start(device, name, &gpu); \
  if (status != NVML_SUCCESS) {                    \
    return status;                                 \
  }

nvmlReturn_t nvmlDeviceGetUUID(nvmlDevice_t device, char* uuid, unsigned int length) {
  SIM_QUERY("uuid");
  return copyText(text(gpu, "uuid", "GPU-sim-" + device->busId), uuid, length);
}

nvmlReturn_t nvmlDeviceGetSerial(nvmlDevice_t device, char* serial, unsigned int length) {
  SIM_QUERY("serial");
  return copyText(text(gpu, "serial", "1320000000001"), serial, length);
}

nvmlReturn_t nvmlDeviceGetBoardPartNumber(nvmlDevice_t device, char* partNumber, unsigned int length) {
  SIM_QUERY("part");
  return copyText(text(gpu, "part", "699-2G530-0200-000"), partNumber, length);
}

nvmlReturn_t nvmlDeviceGetEccMode(nvmlDevice_t device, nvmlEnableState_t* current, nvmlEnableState_t* pending) {
  SIM_QUERY("ecc_mode");
  *current = number(gpu, "ecc_mode", 1) != 0 ? NVML_FEATURE_ENABLED : NVML_FEATURE_DISABLED;
  *pending = *current;
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetTotalEccErrors(nvmlDevice_t device, nvmlMemoryErrorType_t errorType,
                                         nvmlEccCounterType_t counterType, unsigned long long* eccCounts) {
  SIM_QUERY("ecc");
  if (counterType != NVML_VOLATILE_ECC) {
    return NVML_ERROR_INVALID_ARGUMENT;
  }
  *eccCounts = errorType == NVML_MEMORY_ERROR_TYPE_CORRECTED ? number(gpu, "ecc_corrected", 0)
                                                             : number(gpu, "ecc_uncorrected", 0);
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetRemappedRows(nvmlDevice_t device, unsigned int* corrRows, unsigned int* uncRows,
                                       unsigned int* isPending, unsigned int* failureOccurred) {
  SIM_QUERY("remap");
  if (text(gpu, "repair", "rows") != "rows") {
    return NVML_ERROR_NOT_SUPPORTED;
  }
  *corrRows = static_cast<unsigned int>(number(gpu, "remap_corrected", 0));
  *uncRows = static_cast<unsigned int>(number(gpu, "remap_uncorrected", 0));
  *isPending = static_cast<unsigned int>(number(gpu, "remap_pending", 0));
  *failureOccurred = static_cast<unsigned int>(number(gpu, "remap_failure", 0));
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetRetiredPages(nvmlDevice_t device, nvmlPageRetirementCause_t cause, unsigned int* pageCount,
                                       unsigned long long* addresses) {
  SIM_QUERY("retired");
  if (text(gpu, "repair", "rows") != "pages") {
    return NVML_ERROR_NOT_SUPPORTED;
  }
  auto pages = static_cast<unsigned int>(
      number(gpu, cause == NVML_PAGE_RETIREMENT_CAUSE_DOUBLE_BIT_ECC_ERROR ? "retired_dbe" : "retired_sbe", 0));
  bool fits = *pageCount >= pages;
  if (fits && addresses != nullptr) {
    for (unsigned int i = 0; i < pages; ++i) {
      addresses[i] = 0x1000ULL * (i + 1);
    }
  }
  *pageCount = pages;
  return fits ? NVML_SUCCESS : NVML_ERROR_INSUFFICIENT_SIZE;
}

nvmlReturn_t nvmlDeviceGetRetiredPagesPendingStatus(nvmlDevice_t device, nvmlEnableState_t* isPending) {
  SIM_QUERY("retired");
  if (text(gpu, "repair", "rows") != "pages") {
    return NVML_ERROR_NOT_SUPPORTED;
  }
  *isPending = number(gpu, "retired_pending", 0) != 0 ? NVML_FEATURE_ENABLED : NVML_FEATURE_DISABLED;
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetCurrentClocksEventReasons(nvmlDevice_t device, unsigned long long* reasons) {
  SIM_QUERY("reasons");
  struct Reason {
    const char* name;
    unsigned long long bit;
  };
  const Reason known[] = {{"hw_slowdown", nvmlClocksThrottleReasonHwSlowdown},
                          {"hw_thermal_slowdown", nvmlClocksThrottleReasonHwThermalSlowdown},
                          {"hw_power_brake", nvmlClocksThrottleReasonHwPowerBrakeSlowdown},
                          {"sw_thermal_slowdown", nvmlClocksEventReasonSwThermalSlowdown},
                          {"sw_power_cap", nvmlClocksEventReasonSwPowerCap},
                          {"idle", nvmlClocksEventReasonGpuIdle}};
  *reasons = 0;
  for (const std::string& name : list(gpu, "reasons")) {
    for (const Reason& reason : known) {
      if (name == reason.name) {
        *reasons |= reason.bit;
      }
    }
  }
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetTemperature(nvmlDevice_t device, nvmlTemperatureSensors_t sensorType, unsigned int* temp) {
  SIM_QUERY("temperature");
  if (sensorType != NVML_TEMPERATURE_GPU) {
    return NVML_ERROR_INVALID_ARGUMENT;
  }
  *temp = static_cast<unsigned int>(number(gpu, "temp", 60));
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetTemperatureThreshold(nvmlDevice_t device, nvmlTemperatureThresholds_t thresholdType,
                                               unsigned int* temp) {
  SIM_QUERY("temperature");
  if (thresholdType != NVML_TEMPERATURE_THRESHOLD_SLOWDOWN) {
    return NVML_ERROR_NOT_SUPPORTED;
  }
  *temp = static_cast<unsigned int>(number(gpu, "temp_slowdown", 87));
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetPowerUsage(nvmlDevice_t device, unsigned int* power) {
  SIM_QUERY("power");
  *power = static_cast<unsigned int>(number(gpu, "power", 300000));
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetEnforcedPowerLimit(nvmlDevice_t device, unsigned int* limit) {
  SIM_QUERY("power");
  *limit = static_cast<unsigned int>(number(gpu, "power_limit", 700000));
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetClockInfo(nvmlDevice_t device, nvmlClockType_t type, unsigned int* clock) {
  SIM_QUERY("clock");
  if (type != NVML_CLOCK_SM) {
    return NVML_ERROR_NOT_SUPPORTED;
  }
  *clock = static_cast<unsigned int>(number(gpu, "sm_clock", 1980));
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetCurrPcieLinkGeneration(nvmlDevice_t device, unsigned int* currLinkGen) {
  SIM_QUERY("pcie");
  *currLinkGen = static_cast<unsigned int>(number(gpu, "pcie_gen", 5));
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetCurrPcieLinkWidth(nvmlDevice_t device, unsigned int* currLinkWidth) {
  SIM_QUERY("pcie");
  *currLinkWidth = static_cast<unsigned int>(number(gpu, "pcie_width", 16));
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetMaxPcieLinkGeneration(nvmlDevice_t device, unsigned int* maxLinkGen) {
  SIM_QUERY("pcie");
  *maxLinkGen = static_cast<unsigned int>(number(gpu, "pcie_max_gen", 5));
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetMaxPcieLinkWidth(nvmlDevice_t device, unsigned int* maxLinkWidth) {
  SIM_QUERY("pcie");
  *maxLinkWidth = static_cast<unsigned int>(number(gpu, "pcie_max_width", 16));
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetNvLinkState(nvmlDevice_t device, unsigned int link, nvmlEnableState_t* isActive) {
  SIM_QUERY("nvlink");
  if (link >= number(gpu, "nvlinks", 0)) {
    // As the real library answers for a link the GPU does not have.
    return link == 0 ? NVML_ERROR_NOT_SUPPORTED : NVML_ERROR_INVALID_ARGUMENT;
  }
  std::vector<std::string> down = list(gpu, "nvlink_down");
  bool isDown = std::find(down.begin(), down.end(), std::to_string(link)) != down.end();
  *isActive = isDown ? NVML_FEATURE_DISABLED : NVML_FEATURE_ENABLED;
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlEventSetCreate(nvmlEventSet_t* set) {
  std::lock_guard<std::mutex> lock(simMutex);
  if (!initialised) {
    return NVML_ERROR_UNINITIALIZED;
  }
  eventSets().emplace_back();
  *set = &eventSets().back();
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceRegisterEvents(nvmlDevice_t device, unsigned long long eventTypes, nvmlEventSet_t set) {
  SIM_QUERY("xid");
  if (eventTypes != nvmlEventTypeXidCriticalError) {
    return NVML_ERROR_NOT_SUPPORTED;
  }
  set->registered.insert(device->busId);
  xidsDelivered[device->busId] = list(gpu, "xid").size();  // only events from now on
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlEventSetWait_v2(nvmlEventSet_t set, nvmlEventData_t* data, unsigned int /*timeoutms*/) {
  std::lock_guard<std::mutex> lock(simMutex);
  if (!initialised) {
    return NVML_ERROR_UNINITIALIZED;
  }
  SimState state = readState();
  for (const std::string& busId : set->registered) {
    auto found = state.gpus.find(busId);
    if (found == state.gpus.end()) {
      continue;
    }
    std::vector<std::string> xids = split(text(found->second, "xid", ""), ',');
    size_t& delivered = xidsDelivered[busId];
    if (delivered < xids.size()) {
      for (nvmlDevice_st& known : devices()) {
        if (known.busId == busId) {
          data->device = &known;
        }
      }
      data->eventType = nvmlEventTypeXidCriticalError;
      data->eventData = std::strtoull(xids[delivered].c_str(), nullptr, 10);
      data->gpuInstanceId = 0xFFFFFFFFU;
      data->computeInstanceId = 0xFFFFFFFFU;
      delivered += 1;
      return NVML_SUCCESS;
    }
  }
  return NVML_ERROR_TIMEOUT;
}

nvmlReturn_t nvmlEventSetFree(nvmlEventSet_t set) {
  std::lock_guard<std::mutex> lock(simMutex);
  set->registered.clear();
  return NVML_SUCCESS;
}

}  // extern "C"
