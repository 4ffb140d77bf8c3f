// Formatting the soak's lines.
#include "run_report.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

std::string gpuLabel(const GpuRecord& gpu) { return "GPU " + std::to_string(gpu.index) + " (" + gpu.pciBusId + ")"; }

// Seventeen significant digits give back the exact double when the text is parsed again.
std::string decimalValue(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// memcpy copies the bit pattern rather than converting the value, so the sign of zero and a NaN's
// payload show in the hex.
std::string hexBits(double value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  char text[24];
  std::snprintf(text, sizeof text, "0x%016" PRIx64, bits);
  return text;
}

// Sizes of a GiB and up read in GiB, smaller ones in MiB: 536870912 bytes gives "512.0 MiB",
// 3221225472 gives "3.0 GiB".
std::string gibibytes(uint64_t bytes) {
  constexpr double MIB = 1024.0 * 1024;
  char text[32];
  if (bytes >= uint64_t{1} << 30) {
    std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (MIB * 1024));
  } else {
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / MIB);
  }
  return text;
}

// The largest unit that divides evenly is used: 7200 gives "2h", 120 gives "2m", 90 gives "90s".
// Zero is excluded from the first two tests so that it reads "0s".
std::string durationText(uint64_t seconds) {
  if (seconds != 0 && seconds % 3600 == 0) return std::to_string(seconds / 3600) + "h";
  if (seconds != 0 && seconds % 60 == 0) return std::to_string(seconds / 60) + "m";
  return std::to_string(seconds) + "s";
}

static std::string fixed(double value, int decimals) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string headerLine(const GpuRecord& gpu) {
  char kind[64];
  std::snprintf(kind, sizeof kind, ", compute capability %d.%d, %d SMs: filling ", gpu.major, gpu.minor, gpu.smCount);
  std::string line = gpuLabel(gpu) + " " + gpu.name + kind + "up to " + gibibytes(gpu.slotTargetBytes) + " of " +
                     gibibytes(gpu.bytesFree) + " free with slots of order " + std::to_string(gpu.order);
  // The identity NVML gives, which names the board to replace.
  if (gpu.uuidFromNvml) line += ", " + gpu.uuid;
  if (!gpu.serial.empty()) line += ", serial " + gpu.serial;
  if (!gpu.boardPartNumber.empty()) line += ", board part number " + gpu.boardPartNumber;
  return line;
}

// The count of errors takes the singular at exactly one.
std::string progressLine(const GpuRecord& gpu, uint64_t seconds, uint64_t products, uint64_t errors, double tflops) {
  return gpuLabel(gpu) + " progress: " + std::to_string(seconds) + " s, " + std::to_string(products) + " products, " +
         std::to_string(errors) + (errors == 1 ? " error, " : " errors, ") + fixed(tflops, 1) + " TFLOP/s";
}

// Assumes the error's element is known; it prints row, column and both values unconditionally.
std::string wrongProductReason(const FirstError& error, uint64_t seed) {
  return "wrong product: product " + std::to_string(error.product) + ", slot " + std::to_string(error.slot) +
         ", element (" + std::to_string(error.row) + ", " + std::to_string(error.column) + "): expected " +
         decimalValue(error.expected) + " (" + hexBits(error.expected) + "), found " + decimalValue(error.found) +
         " (" + hexBits(error.found) + "), seed " + std::to_string(seed);
}

// Any reason makes the line FAILED, whether or not the GPU was stopped; all its reasons are joined
// with "; ".
std::string finalLine(const GpuRecord& gpu, const RateSummary& rates, bool stopped) {
  if (!gpu.reasons.empty()) {
    std::string line = gpuLabel(gpu) + " FAILED: ";
    for (size_t i = 0; i < gpu.reasons.size(); ++i) line += (i == 0 ? "" : "; ") + gpu.reasons[i].text;
    return line;
  }
  const uint64_t verified = bytesVerified(gpu);
  std::string line =
      gpuLabel(gpu) + (stopped ? " stopped: " : " passed: ") + std::to_string(gpu.exactProducts) + " exact and " +
      std::to_string(gpu.comparedProducts) + " compared products, " + gibibytes(verified) + " verified (" +
      fixed(gpu.bytesFree == 0 ? 0 : 100.0 * static_cast<double>(verified) / static_cast<double>(gpu.bytesFree), 1) +
      " % of free)";
  if (rates.any) {
    // Without a rated, positive median for its kind, the GPU's own median stands in, so the line
    // reads 100.0 %.
    const double kind = gpu.kindRated && gpu.kindTflopsMedian > 0 ? gpu.kindTflopsMedian : rates.median;
    line += ", median " + fixed(rates.median, 2) + " TFLOP/s (" + fixed(100.0 * rates.median / kind, 1) +
            " % of its kind's median)";
  }
  return line;
}
