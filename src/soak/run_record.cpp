// The JSON record and its atomic write.
#include "run_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "run_report.h"
#include "soak/operands/exact_product.h"

using Json = nlohmann::ordered_json;

namespace {

// A number JSON can carry: NaN and the infinities become null (the hex
// strings beside them keep the bits).
Json number(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// Bit positions that were 1 in some element and 0 in another.
int bitsBothValues(unsigned long long ones, unsigned long long zeros) { return __builtin_popcountll(ones & zeros); }

// A text that may not have been given: null when empty.
Json optional(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

Json rate(const RateSummary& rates, double value) { return rates.any ? number(value) : Json(nullptr); }

// A version, or null where it could not be read.
Json version(int value) { return value < 0 ? Json(nullptr) : Json(value); }

Json firstErrorJson(const FirstError& error, uint64_t seed) {
  if (!error.present) return nullptr;
  Json json = {{"kind", gpuResultName(error.kind)}, {"product", error.product}, {"slot", error.slot}};
  const bool known = error.elementKnown;
  json["row"] = known ? Json(error.row) : Json(nullptr);
  json["column"] = known ? Json(error.column) : Json(nullptr);
  json["expected"] = known ? number(error.expected) : Json(nullptr);
  json["expected_hex"] = known ? Json(hexBits(error.expected)) : Json(nullptr);
  json["found"] = known ? number(error.found) : Json(nullptr);
  json["found_hex"] = known ? Json(hexBits(error.found)) : Json(nullptr);
  json["seed"] = seed;
  return json;
}

Json ownRepeatsJson(OwnRepeats repeats) {
  switch (repeats) {
    case OwnRepeats::Reproduced:
      return true;
    case OwnRepeats::Differed:
      return false;
    case OwnRepeats::NoneCompared:
      break;
  }
  return nullptr;
}

// The first digest of each entropy set, as 16 hexadecimal digits: the same
// seed, order, kind of GPU and cuBLAS give the same digests on every healthy
// GPU of a fleet.
Json digestsJson(const std::vector<EntropyDigest>& digests) {
  Json json = Json::array();
  for (const EntropyDigest& entry : digests) {
    char digest[24];
    std::snprintf(digest, sizeof digest, "%016llx", entry.digest);
    json.push_back({{"entropy_set", entry.entropyNumber}, {"digest", digest}});
  }
  return json;
}

Json gpuJson(const GpuRecord& gpu, const RateSummary& rates, const RunFacts& run) {
  Json reasons = Json::array();
  Json reasonResults = Json::array();  // each reason's own result, in the order of "reasons"
  for (size_t r = 0; r < gpu.reasons.size(); ++r) {
    reasons.push_back(gpu.reasons[r].text);
    reasonResults.push_back(reasonResultName(gpu, r));
  }
  Json findings = Json::array();
  for (const HealthFinding& finding : gpu.findings) {
    findings.push_back({{"result", finding.result}, {"fails", finding.fails}, {"line", finding.line}});
  }
  Json json;
  json["index"] = gpu.index;
  json["name"] = gpu.name;
  json["pci_bus_id"] = gpu.pciBusId;
  json["uuid"] = gpu.uuid;
  json["compute_capability"] = std::to_string(gpu.major) + "." + std::to_string(gpu.minor);
  json["sm_count"] = gpu.smCount;
  json["serial"] = optional(gpu.serial);
  json["board_part_number"] = optional(gpu.boardPartNumber);
  json["result"] = resultNameOf(gpu);
  json["reasons"] = reasons;
  json["exact_products"] = gpu.exactProducts;
  json["compared_products"] = gpu.comparedProducts;
  json["checks"] = {{"device", gpu.deviceChecks}, {"host", gpu.hostChecks}};
  json["numa_node"] = gpu.numaNode < 0 ? Json(nullptr) : Json(gpu.numaNode);
  json["bytes_verified"] = bytesVerified(gpu);
  json["bytes_free"] = gpu.bytesFree;
  json["bytes_total"] = gpu.bytesTotal;
  json["order"] = gpu.order;
  json["slots"] = gpu.slots;
  json["workspace_bytes"] = gpu.workspaceBytes;
  json["dgemms"] = {{"exact", gpu.exactDgemms}, {"full_entropy", gpu.comparedDgemms}};
  json["reproducible"] = ownRepeatsJson(gpu.reproducible);
  json["compared_digests"] = digestsJson(gpu.digests);
  json["tflops_median"] = rate(rates, rates.median);
  json["tflops_min"] = rate(rates, rates.minimum);
  json["tflops_first_minute"] = rate(rates, rates.firstMinuteMedian);
  json["tflops_last_minute"] = rate(rates, rates.lastMinuteMedian);
  json["dgemm_seconds"] = rate(rates, gpu.dgemmSeconds);
  json["dgemm_busy_share"] = rate(rates, run.seconds > 0 ? gpu.dgemmSeconds / run.seconds : 0);
  json["kind_tflops_median"] = gpu.kindRated ? number(gpu.kindTflopsMedian) : Json(nullptr);
  json["slowing"] = gpu.slowingJudged ? Json(gpu.slowing) : Json(nullptr);
  json["operand_bits"] = {{"a", bitsBothValues(gpu.operandBits[A_ONES], gpu.operandBits[A_ZEROS])},
                          {"b", bitsBothValues(gpu.operandBits[B_ONES], gpu.operandBits[B_ZEROS])},
                          {"exponent_a", exponentBandsReached(gpu.operandBits[A_EXPONENTS])},
                          {"exponent_b", exponentBandsReached(gpu.operandBits[B_EXPONENTS])}};
  json["first_error"] = firstErrorJson(gpu.firstError, run.seed);
  json["reason_results"] = reasonResults;
  json["findings"] = findings;
  // NVML's evidence on the GPU; null for a GPU that was not tested.
  json["nvml"] = gpu.nvmlJson.empty() ? Json(nullptr) : Json::parse(gpu.nvmlJson, nullptr, false);
  if (json["nvml"].is_discarded()) json["nvml"] = nullptr;
  return json;
}

}  // namespace

std::string recordJson(const RunFacts& run, const std::vector<GpuRecord>& gpus, const std::vector<RateSummary>& rates) {
  Json json;
  json["tool"] = "veldrun-soak";
  json["version"] = run.version;
  json["host"] = run.host;
  json["seed"] = run.seed;
  json["seed_source"] = run.seedSource;
  json["seed_date"] = optional(run.seedDate);
  json["versions"] = {{"cuda_runtime", version(run.versions.cudaRuntime)},
                      {"driver", version(run.versions.driver)},
                      {"cublas", version(run.versions.cublas)}};
  json["started"] = run.started;
  json["seconds"] = number(run.seconds);
  json["verdict"] = run.verdict;
  json["not_run_reason"] = optional(run.notRunWhy);
  const SoakOptions& options = run.options;
  json["settings"] = {{"memory_percent", options.memoryPercent},
                      {"entropy_share_percent", options.entropyPercent},
                      {"min_free_percent", options.minFreePercent},
                      {"slow_percent", options.slowPercent},
                      {"min_tflops", options.minTflops > 0 ? number(options.minTflops) : Json(nullptr)},
                      {"slowing_percent", options.slowingPercent},
                      {"fail_slowing", options.failSlowing}};
  json["gpus"] = Json::array();
  for (size_t i = 0; i < gpus.size(); ++i) json["gpus"].push_back(gpuJson(gpus[i], rates[i], run));
  // Bytes that are not UTF-8 (a name from the driver, say) become U+FFFD
  // rather than a record a parser refuses.
  return json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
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
