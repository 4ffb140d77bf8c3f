// Loading NVML at run time: dlopen of the library, dlsym of each entry point
// under its versioned name, nvmlInit_v2.
#include "soak/health/nvml_library.h"

#include <dlfcn.h>

#include <type_traits>

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
static_assert(std::is_same<decltype(&nvmlDeviceGetTemperature), decltype(NvmlLibrary::temperature)>::value,
              "the temperature entry point's type differs from nvml.h");
#pragma GCC diagnostic pop

template <typename Function>
void bind(void* handle, const char* name, Function* entry) {
  // dlsym returns an object pointer; POSIX guarantees it converts to the
  // function's pointer.
  *entry = reinterpret_cast<Function>(dlsym(handle, name));
}

}  // namespace

bool nvmlLoad(const char* path, NvmlLibrary* library, std::string* whyMissing) {
  *library = NvmlLibrary{};
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // Only the thread that opens the evidence loads the library.
    const char* why = dlerror();  // NOLINT(concurrency-mt-unsafe)
    *whyMissing = std::string("NVML could not be loaded: ") + (why != nullptr ? why : path);
    return false;
  }
  library->handle = handle;
  bind(handle, "nvmlInit_v2", &library->init);
  bind(handle, "nvmlShutdown", &library->shutdown);
  bind(handle, "nvmlErrorString", &library->errorString);
  bind(handle, "nvmlDeviceGetHandleByPciBusId_v2", &library->handleByPciBusId);
  if (library->init == nullptr || library->shutdown == nullptr || library->handleByPciBusId == nullptr) {
    *whyMissing = std::string("NVML could not be loaded: ") + path + " lacks nvmlInit_v2, nvmlShutdown or " +
                  "nvmlDeviceGetHandleByPciBusId_v2";
    dlclose(handle);
    *library = NvmlLibrary{};
    return false;
  }
  bind(handle, "nvmlDeviceGetUUID", &library->uuid);
  bind(handle, "nvmlDeviceGetSerial", &library->serial);
  bind(handle, "nvmlDeviceGetBoardPartNumber", &library->boardPartNumber);
  bind(handle, "nvmlDeviceGetEccMode", &library->eccMode);
  bind(handle, "nvmlDeviceGetTotalEccErrors", &library->totalEccErrors);
  bind(handle, "nvmlDeviceGetRemappedRows", &library->remappedRows);
  bind(handle, "nvmlDeviceGetRetiredPages", &library->retiredPages);
  bind(handle, "nvmlDeviceGetRetiredPagesPendingStatus", &library->retiredPagesPending);
  bind(handle, "nvmlDeviceGetCurrentClocksEventReasons", &library->clocksEventReasons);
  if (library->clocksEventReasons == nullptr) {
    // Drivers before the rename serve the same bits under the older name.
    bind(handle, "nvmlDeviceGetCurrentClocksThrottleReasons", &library->clocksEventReasons);
  }
  bind(handle, "nvmlDeviceGetTemperature", &library->temperature);
  bind(handle, "nvmlDeviceGetTemperatureThreshold", &library->temperatureThreshold);
  bind(handle, "nvmlDeviceGetPowerUsage", &library->powerUsage);
  bind(handle, "nvmlDeviceGetEnforcedPowerLimit", &library->enforcedPowerLimit);
  bind(handle, "nvmlDeviceGetClockInfo", &library->clockInfo);
  bind(handle, "nvmlDeviceGetCurrPcieLinkGeneration", &library->currPcieLinkGeneration);
  bind(handle, "nvmlDeviceGetCurrPcieLinkWidth", &library->currPcieLinkWidth);
  bind(handle, "nvmlDeviceGetMaxPcieLinkGeneration", &library->maxPcieLinkGeneration);
  bind(handle, "nvmlDeviceGetMaxPcieLinkWidth", &library->maxPcieLinkWidth);
  bind(handle, "nvmlDeviceGetNvLinkState", &library->nvLinkState);
  bind(handle, "nvmlEventSetCreate", &library->eventSetCreate);
  bind(handle, "nvmlDeviceRegisterEvents", &library->registerEvents);
  bind(handle, "nvmlEventSetWait_v2", &library->eventSetWait);
  bind(handle, "nvmlEventSetFree", &library->eventSetFree);

  nvmlReturn_t status = library->init();
  if (status != NVML_SUCCESS) {
    *whyMissing = "NVML did not start: nvmlInit_v2 returned " + nvmlStatusText(*library, status);
    dlclose(handle);
    *library = NvmlLibrary{};
    return false;
  }
  return true;
}

void nvmlUnload(NvmlLibrary* library) {
  if (library->handle == nullptr) {
    return;
  }
  // Nothing is left to act on if the shutdown fails: the library is unloaded
  // either way.
  (void)library->shutdown();
  dlclose(library->handle);
  *library = NvmlLibrary{};
}

std::string nvmlStatusText(const NvmlLibrary& library, nvmlReturn_t status) {
  std::string text = std::to_string(static_cast<int>(status));
  if (library.errorString != nullptr) {
    const char* words = library.errorString(status);
    if (words != nullptr) {
      text = std::string(words) + " (" + text + ")";
    }
  }
  return text;
}
