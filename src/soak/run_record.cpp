// The JSON record and its atomic write.
#include "run_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "run_report.h"
#include "soak/operands/exact_product.h"

// A number JSON can carry: NaN and the infinities become null (the hex
// strings beside them keep the bits).
static std::string jsonNumber(double value) {
  if (!std::isfinite(value)) return "null";
  return decimalValue(value);
}

// Bit positions that were 1 in some element and 0 in another.
static int bitsBothValues(unsigned long long ones, unsigned long long zeros) {
  return __builtin_popcountll(ones & zeros);
}

// A text NVML may not have given: null when empty.
static std::string jsonOptional(const std::string& text) { return text.empty() ? "null" : jsonString(text); }

static std::string jsonRate(const RateSummary& rates, double value) { return rates.any ? jsonNumber(value) : "null"; }

static std::string firstErrorJson(const FirstError& error, uint64_t seed) {
  if (!error.present) return "null";
  std::string json = "{\"kind\": " + jsonString(gpuResultName(error.kind)) +
                     ", \"product\": " + std::to_string(error.product) + ", \"slot\": " + std::to_string(error.slot);
  if (error.elementKnown) {
    json += ", \"row\": " + std::to_string(error.row) + ", \"column\": " + std::to_string(error.column) +
            ", \"expected\": " + jsonNumber(error.expected) +
            ", \"expected_hex\": " + jsonString(hexBits(error.expected)) + ", \"found\": " + jsonNumber(error.found) +
            ", \"found_hex\": " + jsonString(hexBits(error.found));
  } else {
    json +=
        ", \"row\": null, \"column\": null, \"expected\": null, \"expected_hex\": null, \"found\": null, "
        "\"found_hex\": null";
  }
  return json + ", \"seed\": " + std::to_string(seed) + "}";
}

std::string recordJson(const RunFacts& run, const std::vector<GpuRecord>& gpus, const std::vector<RateSummary>& rates) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", run.seconds);
  std::string json = "{\n  \"tool\": \"veldrun-soak\",\n  \"version\": " + jsonString(run.version) +
                     ",\n  \"seed\": " + std::to_string(run.seed) + ",\n  \"started\": " + jsonString(run.started) +
                     ",\n  \"seconds\": " + seconds + ",\n  \"verdict\": " + jsonString(run.verdict) +
                     ",\n  \"gpus\": [";
  for (size_t i = 0; i < gpus.size(); ++i) {
    const GpuRecord& gpu = gpus[i];
    const RateSummary& rate = rates[i];
    std::string reasons = "[";
    for (size_t r = 0; r < gpu.reasons.size(); ++r) reasons += (r == 0 ? "" : ", ") + jsonString(gpu.reasons[r].text);
    reasons += "]";
    // Each reason's own result, in the order of "reasons".
    std::string reasonResults = "[";
    for (size_t r = 0; r < gpu.reasons.size(); ++r)
      reasonResults += (r == 0 ? "" : ", ") + jsonString(reasonResultName(gpu, r));
    reasonResults += "]";
    std::string findings = "[";
    for (size_t f = 0; f < gpu.findings.size(); ++f) {
      const HealthFinding& finding = gpu.findings[f];
      findings += std::string(f == 0 ? "" : ",") + "\n       {\"result\": " + jsonString(finding.result) +
                  ", \"fails\": " + (finding.fails ? "true" : "false") + ", \"line\": " + jsonString(finding.line) +
                  "}";
    }
    findings += "]";
    json +=
        std::string(i == 0 ? "" : ",") + "\n    {\"index\": " + std::to_string(gpu.index) +
        ", \"name\": " + jsonString(gpu.name) + ", \"pci_bus_id\": " + jsonString(gpu.pciBusId) +
        ", \"uuid\": " + jsonString(gpu.uuid) + ", \"sm_count\": " + std::to_string(gpu.smCount) +
        ", \"serial\": " + jsonOptional(gpu.serial) + ", \"board_part_number\": " + jsonOptional(gpu.boardPartNumber) +
        ",\n     \"result\": " + jsonString(resultNameOf(gpu)) + ", \"reasons\": " + reasons +
        ",\n     \"exact_products\": " + std::to_string(gpu.exactProducts) +
        ", \"compared_products\": " + std::to_string(gpu.comparedProducts) +
        ", \"checks\": {\"device\": " + std::to_string(gpu.deviceChecks) +
        ", \"host\": " + std::to_string(gpu.hostChecks) + "}" +
        ", \"numa_node\": " + (gpu.numaNode < 0 ? std::string("null") : std::to_string(gpu.numaNode)) +
        ", \"bytes_verified\": " + std::to_string(bytesVerified(gpu)) +
        ", \"bytes_free\": " + std::to_string(gpu.bytesFree) +
        ",\n     \"tflops_median\": " + jsonRate(rate, rate.median) +
        ", \"tflops_min\": " + jsonRate(rate, rate.minimum) +
        ", \"tflops_first_minute\": " + jsonRate(rate, rate.firstMinuteMedian) +
        ", \"tflops_last_minute\": " + jsonRate(rate, rate.lastMinuteMedian) +
        ", \"dgemm_seconds\": " + jsonRate(rate, gpu.dgemmSeconds) +
        ", \"dgemm_busy_share\": " + jsonRate(rate, run.seconds > 0 ? gpu.dgemmSeconds / run.seconds : 0) +
        ",\n     \"operand_bits\": {\"a\": " + std::to_string(bitsBothValues(gpu.operandBits[0], gpu.operandBits[1])) +
        ", \"b\": " + std::to_string(bitsBothValues(gpu.operandBits[2], gpu.operandBits[3])) +
        ", \"exponent_a\": " + std::to_string(exponentBandsReached(gpu.operandBits[A_EXPONENTS])) +
        ", \"exponent_b\": " + std::to_string(exponentBandsReached(gpu.operandBits[B_EXPONENTS])) + "}" +
        ",\n     \"first_error\": " + firstErrorJson(gpu.firstError, run.seed);
    json += ",\n     \"reason_results\": ";
    json += reasonResults;
    json += ",\n     \"findings\": ";
    json += findings;
    // NVML's evidence on the GPU; null for a GPU that was not tested.
    json += ",\n     \"nvml\": ";
    json += gpu.nvmlJson.empty() ? std::string("null") : gpu.nvmlJson;
    json += "}";
  }
  return json + "\n  ]\n}\n";
}

// strerror_r comes in two forms: the GNU one returns the text, which may or
// may not be in the buffer; the POSIX one fills the buffer and returns a
// status.
[[maybe_unused]] static const char* errorText(const char* text, const char* /*buffer*/) { return text; }
[[maybe_unused]] static const char* errorText(int status, const char* buffer) {
  return status == 0 ? buffer : "Unknown error";
}

static std::string systemReason(const char* step, const std::string& path) {
  const int error = errno;
  char buffer[256];
  return std::string(step) + " " + path + ": " + errorText(strerror_r(error, buffer, sizeof buffer), buffer);
}

bool writeFileAtomically(const std::string& path, const std::string& content, std::string* why) {
  std::string temporary = path + ".XXXXXX";
  const int fd = mkstemp(temporary.data());
  if (fd < 0) {
    *why = systemReason("cannot create a temporary file for", path);
    return false;
  }
  // mkstemp makes the file 0600; the record is for the fleet's tools to read.
  bool written = fchmod(fd, 0644) == 0;
  size_t done = 0;
  while (written && done < content.size()) {
    const ssize_t wrote = write(fd, content.data() + done, content.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    written = wrote > 0;
    if (written) done += static_cast<size_t>(wrote);
  }
  if (!written || fsync(fd) != 0) {
    *why = systemReason("cannot write", temporary);
    close(fd);
    unlink(temporary.c_str());
    return false;
  }
  if (close(fd) != 0) {
    *why = systemReason("cannot close", temporary);
    unlink(temporary.c_str());
    return false;
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    *why = systemReason("cannot rename the record to", path);
    unlink(temporary.c_str());
    return false;
  }
  // The rename itself reaches the disk with the folder's own flush; the
  // record is complete either way, so a failure here is not examined.
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (folderFd >= 0) {
    fsync(folderFd);
    close(folderFd);
  }
  return true;
}
