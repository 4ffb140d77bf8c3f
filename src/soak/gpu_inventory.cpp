// Listing the GPUs in PCI bus order.
#include "gpu_inventory.h"

#include <cuda_runtime_api.h>

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "platform/device_qualification.h"

std::string pciBusIdText(int domain, int bus, int device) {
  char text[24];
  std::snprintf(text, sizeof text, "%04X:%02X:%02X.0", static_cast<unsigned>(domain) & 0xFFFFu,
                static_cast<unsigned>(bus) & 0xFFu, static_cast<unsigned>(device) & 0xFFu);
  return text;
}

std::string uuidText(const unsigned char bytes[16]) {
  std::string text = "GPU-";
  for (int i = 0; i < 16; ++i) {
    char pair[4];
    std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned>(bytes[i]));
    text += pair;
    if (i == 3 || i == 5 || i == 7 || i == 9) text += '-';
  }
  return text;
}

bool sameModel(const GpuRecord& a, const GpuRecord& b) {
  return a.name == b.name && a.major == b.major && a.minor == b.minor && a.smCount == b.smCount;
}

bool sameKind(const GpuRecord& a, const GpuRecord& b) {
  return sameModel(a, b) && a.order == b.order && a.workspaceBytes == b.workspaceBytes;
}

InventoryOutcome listGpus(std::vector<GpuRecord>* gpus, std::string* why) {
  int count = 0;
  const cudaError_t counted = cudaGetDeviceCount(&count);
  if (counted == cudaErrorNoDevice || (counted == cudaSuccess && count == 0)) {
    *why = "no NVIDIA GPU found";
    return InventoryOutcome::NoGpu;
  }
  if (counted == cudaErrorInsufficientDriver || counted == cudaErrorInitializationError) {
    *why = std::string("no usable NVIDIA driver (cudaGetDeviceCount: ") + cudaGetErrorString(counted) + ")";
    return InventoryOutcome::NoDriver;
  }
  if (counted != cudaSuccess) {
    *why = std::string("cannot count the GPUs (cudaGetDeviceCount: ") + cudaGetErrorString(counted) + ")";
    return InventoryOutcome::Failed;
  }
  struct Found {
    std::tuple<int, int, int> address;
    GpuRecord gpu;
  };
  std::vector<Found> found;
  for (int ordinal = 0; ordinal < count; ++ordinal) {
    cudaDeviceProp properties{};
    const cudaError_t read = cudaGetDeviceProperties(&properties, ordinal);
    if (read != cudaSuccess) {
      *why = "cannot read the properties of CUDA device " + std::to_string(ordinal) +
             " (cudaGetDeviceProperties: " + cudaGetErrorString(read) + ")";
      return InventoryOutcome::Failed;
    }
    GpuRecord gpu;
    gpu.ordinal = ordinal;
    gpu.name = properties.name;
    gpu.pciBusId = pciBusIdText(properties.pciDomainID, properties.pciBusID, properties.pciDeviceID);
    gpu.uuid = uuidText(reinterpret_cast<const unsigned char*>(properties.uuid.bytes));
    gpu.major = properties.major;
    gpu.minor = properties.minor;
    gpu.smCount = properties.multiProcessorCount;
    gpu.bytesTotal = properties.totalGlobalMem;
    found.push_back({{properties.pciDomainID, properties.pciBusID, properties.pciDeviceID}, gpu});
  }
  // CUDA_DEVICE_ORDER=PCI_BUS_ID, set before the first call, already gives
  // this order; sorting keeps it whatever the runtime did. A GPU keeps its
  // place in the numbering even when it cannot be tested.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.address < b.address; });
  gpus->clear();
  for (size_t i = 0; i < found.size(); ++i) {
    found[i].gpu.index = static_cast<uint32_t>(i);
    if (deviceQualifies(found[i].gpu.major, found[i].gpu.minor)) gpus->push_back(found[i].gpu);
  }
  if (gpus->empty()) {
    *why = "no NVIDIA GPU that can do double-precision arithmetic found";
    return InventoryOutcome::NoGpu;
  }
  return InventoryOutcome::Listed;
}
