// NVML's entry points, loaded at run time from libnvidia-ml.so.1 with dlopen
// and typed from NVIDIA's own nvml.h, so that a signature that does not match
// the driver's fails the build instead of the run.
#pragma once

#include <nvml.h>

#include <string>

// The entry points the health evidence uses. A null one is absent from the
// loaded library (an older driver); its evidence is then missing.
struct NvmlLibrary {
  void* handle;
  decltype(&nvmlInit_v2) init;
  decltype(&nvmlShutdown) shutdown;
  decltype(&nvmlErrorString) errorString;
  decltype(&nvmlDeviceGetHandleByPciBusId_v2) handleByPciBusId;
  decltype(&nvmlDeviceGetUUID) uuid;
  decltype(&nvmlDeviceGetSerial) serial;
  decltype(&nvmlDeviceGetBoardPartNumber) boardPartNumber;
  decltype(&nvmlDeviceGetEccMode) eccMode;
  decltype(&nvmlDeviceGetTotalEccErrors) totalEccErrors;
  decltype(&nvmlDeviceGetRemappedRows) remappedRows;
  decltype(&nvmlDeviceGetRetiredPages) retiredPages;
  decltype(&nvmlDeviceGetRetiredPagesPendingStatus) retiredPagesPending;
  decltype(&nvmlDeviceGetCurrentClocksEventReasons) clocksEventReasons;
  // nvmlDeviceGetTemperature is deprecated from 13.0 on but is what every
  // driver the soak supports has; the type is spelled out to avoid the
  // deprecation warning and checked in nvml_library.cpp.
  nvmlReturn_t (*temperature)(nvmlDevice_t, nvmlTemperatureSensors_t, unsigned int*);
  decltype(&nvmlDeviceGetTemperatureThreshold) temperatureThreshold;
  decltype(&nvmlDeviceGetPowerUsage) powerUsage;
  decltype(&nvmlDeviceGetEnforcedPowerLimit) enforcedPowerLimit;
  decltype(&nvmlDeviceGetClockInfo) clockInfo;
  decltype(&nvmlDeviceGetCurrPcieLinkGeneration) currPcieLinkGeneration;
  decltype(&nvmlDeviceGetCurrPcieLinkWidth) currPcieLinkWidth;
  decltype(&nvmlDeviceGetMaxPcieLinkGeneration) maxPcieLinkGeneration;
  decltype(&nvmlDeviceGetMaxPcieLinkWidth) maxPcieLinkWidth;
  decltype(&nvmlDeviceGetNvLinkState) nvLinkState;
  decltype(&nvmlEventSetCreate) eventSetCreate;
  decltype(&nvmlDeviceRegisterEvents) registerEvents;
  decltype(&nvmlEventSetWait_v2) eventSetWait;
  decltype(&nvmlEventSetFree) eventSetFree;
};

// Loads the library at path and initialises NVML; false with the reason.
bool nvmlLoad(const char* path, NvmlLibrary* library, std::string* whyMissing);

// Shuts NVML down and unloads the library.
void nvmlUnload(NvmlLibrary* library);

// NVML's words for a status ("Not Supported"), or its number.
std::string nvmlStatusText(const NvmlLibrary& library, nvmlReturn_t status);
