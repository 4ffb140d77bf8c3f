// The soak's command line: GNU-style options read into the run's options by
// pure functions, so that a table of arguments tests every rule without a
// GPU.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "product_schedule.h"
#include "run_seed.h"
#include "soak/health/health_rules.h"

constexpr uint64_t DEFAULT_SOAK_SECONDS = uint64_t{5} * 60;       // --time
constexpr uint64_t MAX_SOAK_SECONDS = uint64_t{366} * 24 * 3600;  // the longest --time taken
constexpr uint32_t DEFAULT_MEMORY_PERCENT = 100;                  // --memory: all but the runtime's room
constexpr uint32_t DEFAULT_SLOW_PERCENT = 10;                     // --slow
constexpr uint32_t DEFAULT_MIN_FREE_PERCENT = 90;                 // --min-free, as the cluster recipe's busy rule
// --slowing: a GPU under a power cap warms up and settles within a few per
// cent of its first minute; a drop beyond the --slow margin is trouble.
constexpr uint32_t DEFAULT_SLOWING_PERCENT = 10;
constexpr double MAX_MIN_TFLOPS = 1e6;    // the largest --min-tflops taken
constexpr uint32_t MAX_GPU_INDEX = 1023;  // the largest index --gpus takes

struct SoakOptions {
  uint64_t seconds = DEFAULT_SOAK_SECONDS;  // how long to load each GPU
  std::vector<uint32_t> gpus;               // indices to test, ascending, no repeats; empty: every GPU
  uint32_t memoryPercent = DEFAULT_MEMORY_PERCENT;
  uint32_t entropyPercent = DEFAULT_ENTROPY_PERCENT;  // full-entropy share of the DGEMMs
  SeedSource seedSource = SeedSource::Random;
  uint64_t seed = 0;  // only meaningful for SeedSource::Given
  uint32_t slowPercent = DEFAULT_SLOW_PERCENT;
  double minTflops = 0;  // --min-tflops: the absolute floor; 0: none
  uint32_t minFreePercent = DEFAULT_MIN_FREE_PERCENT;
  uint32_t slowingPercent = DEFAULT_SLOWING_PERCENT;
  bool failSlowing = false;
  std::string jsonPath;  // empty: no record
  bool quiet = false;
  HealthRules healthRules;  // the rules judging NVML's evidence
};

enum class CommandLineAction {
  Run,      // options read; test the GPUs
  Help,     // print the usage to standard output, status 0
  Version,  // print the version, status 0
  BadUsage  // *error says what was wrong; status 2
};

// Reads a duration: a whole number followed by s, m or h (a bare number is
// seconds), at most MAX_SOAK_SECONDS. On failure *why says what is wrong.
bool parseDuration(const std::string& text, uint64_t* seconds, std::string* why);

// Reads a list of GPU indices and ranges, such as "0,2,4-7", into ascending
// indices without repeats.
bool parseGpuList(const std::string& text, std::vector<uint32_t>* gpus, std::string* why);

// Reads a whole number within [low, high].
bool parseWholeNumber(const std::string& text, uint64_t low, uint64_t high, uint64_t* value, std::string* why);

// Reads a positive decimal number such as 12.5, at most high.
bool parseRate(const std::string& text, double high, double* value, std::string* why);

// Reads the command line into *options. For BadUsage, *error is the one line
// naming the option or argument and why it was refused (without the program
// name or the hint about --help). Uses getopt_long, which it resets first.
CommandLineAction readSoakCommandLine(int argc, char** argv, SoakOptions* options, std::string* error);

// The usage text --help prints.
std::string soakUsage();
