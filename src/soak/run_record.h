// The run's record for machines: one JSON object whose names are a contract
// for the fleet's own tools (the man page lists them), written atomically.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "command_line.h"
#include "gpu_record.h"
#include "platform_versions.h"
#include "rate_summary.h"

// The verdicts, as the record and the verdict line give them.
constexpr const char* VERDICT_PASSED = "PASSED";
constexpr const char* VERDICT_FAILED = "FAILED";
constexpr const char* VERDICT_NOT_RUN = "NOT RUN";
constexpr const char* VERDICT_INTERRUPTED = "INTERRUPTED";

struct RunFacts {
  std::string version;
  std::string host;  // the node's host name
  uint64_t seed;
  std::string seedSource;  // "given", "daily" or "random"
  std::string seedDate;    // the UTC date a daily seed comes from; empty otherwise
  PlatformVersions versions;
  std::string started;    // UTC, ISO 8601: "2026-12-12T20:30:00Z"
  double seconds;         // from start to the end of the last GPU's work
  std::string verdict;    // one of the VERDICT_ names
  std::string notRunWhy;  // why nothing was tested, for NOT RUN; empty otherwise
  SoakOptions options;    // the settings the run was judged by
};

// The record. rates[i] summarises gpus[i].
std::string recordJson(const RunFacts& run, const std::vector<GpuRecord>& gpus, const std::vector<RateSummary>& rates);

// Writes content to path so that a reader sees the old file or the whole new
// one, never a part: a temporary file beside it, flushed to the disk, then
// renamed over it. On failure *why names the step and the system's reason,
// and no temporary file is left.
bool writeFileAtomically(const std::string& path, const std::string& content, std::string* why);
