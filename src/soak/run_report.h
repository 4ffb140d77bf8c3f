// The lines people read: the header, the progress lines, one final line per
// GPU and the verdict. Every line about a GPU starts with "GPU <index>
// (<PCI bus id>)", so that grep finds all of a GPU's lines and a final line
// can serve as a drain reason as it stands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gpu_record.h"
#include "rate_summary.h"

// "GPU 3 (0000:5D:00.0)"
std::string gpuLabel(const GpuRecord& gpu);

// A value as the lines and the record show it: decimal with every digit that
// tells it apart, and its bits in hexadecimal ("0x3ff8000000000001").
std::string decimalValue(double value);
std::string hexBits(double value);

// "1.5 GiB", with one decimal; below a GiB "3.1 MiB".
std::string gibibytes(uint64_t bytes);

// "5m", "90s", "2h", "1h30m": a duration as --time takes it.
std::string durationText(uint64_t seconds);

// The header line of one GPU: name, kind, free memory and what will fill it,
// then its UUID, serial and board part number where NVML gave them.
std::string headerLine(const GpuRecord& gpu);

// A progress line: time so far, products, errors, the latest rate.
std::string progressLine(const GpuRecord& gpu, uint64_t seconds, uint64_t products, uint64_t errors, double tflops);

// The reason for a wrong element of an exactly checked product.
std::string wrongProductReason(const FirstError& error, uint64_t seed);

// The final line of a GPU, its rate beside its kind's median. A GPU without
// a fault in a run stopped by a signal is "stopped", never "passed": it was
// not tested for the time asked.
std::string finalLine(const GpuRecord& gpu, const RateSummary& rates, bool stopped);
