// Finding the GPUs: every CUDA device the runtime shows (within
// CUDA_VISIBLE_DEVICES), in PCI bus order, with what names it in every line
// and decides which GPUs are of the same kind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gpu_record.h"

// Why no GPU could be listed: no usable NVIDIA driver, or a driver that
// shows no GPU.
enum class InventoryOutcome { Listed, NoDriver, NoGpu, Failed };

// Lists the GPUs into *gpus (index, ordinal, name, PCI bus id, uuid,
// compute capability, SMs), sorted by PCI address and numbered from 0 in that
// order. Devices that cannot do the arithmetic are left out. On anything but
// Listed, *why says what happened.
InventoryOutcome listGpus(std::vector<GpuRecord>* gpus, std::string* why);

// "0000:5D:00.0" from the PCI domain, bus and device numbers.
std::string pciBusIdText(int domain, int bus, int device);

// "GPU-8c1d2e3f-..." from the 16 bytes of a device's uuid.
std::string uuidText(const unsigned char bytes[16]);

// GPUs of the same model: the same name, compute capability and SM count.
// The soak sizes the GPUs of one model to one order and workspace.
bool sameModel(const GpuRecord& a, const GpuRecord& b);

// GPUs of the same kind (the same model, matrix order and cuBLAS workspace)
// give bitwise the same products and are held to the same speed.
bool sameKind(const GpuRecord& a, const GpuRecord& b);
