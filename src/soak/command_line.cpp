// Reading the soak's command line.
#include "command_line.h"

#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

// Whole decimal digits only: no sign, no white space, no base prefix, which
// strtoull would otherwise accept silently.
static bool readDigits(const std::string& text, size_t begin, size_t end, uint64_t cap, uint64_t* value) {
  if (begin == end) return false;
  uint64_t result = 0;
  for (size_t i = begin; i < end; ++i) {
    if (std::isdigit(static_cast<unsigned char>(text[i])) == 0) return false;
    const auto digit = static_cast<uint64_t>(text[i] - '0');
    if (result > (cap - digit) / 10) return false;  // beyond cap
    result = result * 10 + digit;
  }
  *value = result;
  return true;
}

bool parseWholeNumber(const std::string& text, uint64_t low, uint64_t high, uint64_t* value, std::string* why) {
  uint64_t scanned = 0;
  bool allDigits = !text.empty();
  for (const char c : text) allDigits = allDigits && std::isdigit(static_cast<unsigned char>(c)) != 0;
  if (!allDigits) {
    *why = "'" + text + "' is not a whole number";
    return false;
  }
  if (!readDigits(text, 0, text.size(), UINT64_MAX, &scanned) || scanned < low || scanned > high) {
    *why = "'" + text + "' is not within " + std::to_string(low) + " to " + std::to_string(high);
    return false;
  }
  *value = scanned;
  return true;
}

bool parseDuration(const std::string& text, uint64_t* seconds, std::string* why) {
  struct Unit {
    char letter;
    uint64_t seconds;
  };
  constexpr Unit UNITS[] = {{'s', 1}, {'m', 60}, {'h', 3600}};
  uint64_t perUnit = 1;
  size_t digits = text.size();
  for (const Unit& unit : UNITS) {
    if (!text.empty() && text.back() == unit.letter) {
      perUnit = unit.seconds;
      digits = text.size() - 1;
    }
  }
  uint64_t count = 0;
  if (!readDigits(text, 0, digits, UINT64_MAX, &count)) {
    *why = "'" + text + "' is not a duration (a whole number with s, m or h, such as 90s, 30m or 2h)";
    return false;
  }
  if (count > MAX_SOAK_SECONDS / perUnit) {
    *why = "'" + text + "' is longer than " + std::to_string(MAX_SOAK_SECONDS / (uint64_t{24} * 3600)) + " days";
    return false;
  }
  *seconds = count * perUnit;
  return true;
}

bool parseGpuList(const std::string& text, std::vector<uint32_t>* gpus, std::string* why) {
  std::vector<uint32_t> indices;
  size_t begin = 0;
  while (true) {
    const size_t comma = std::min(text.find(',', begin), text.size());
    const std::string item = text.substr(begin, comma - begin);
    const size_t dash = item.find('-');
    uint64_t first = 0;
    uint64_t last = 0;
    const bool read = dash == std::string::npos
                          ? readDigits(item, 0, item.size(), MAX_GPU_INDEX, &first) && (last = first, true)
                          : readDigits(item, 0, dash, MAX_GPU_INDEX, &first) &&
                                readDigits(item, dash + 1, item.size(), MAX_GPU_INDEX, &last);
    if (!read) {
      *why = "'";
      why->append(item).append("' in '").append(text).append("' is not a GPU index (0 to ");
      why->append(std::to_string(MAX_GPU_INDEX)).append(") or a range of them such as 4-7");
      return false;
    }
    if (last < first) {
      *why = "the range '";
      why->append(item).append("' in '").append(text).append("' runs backwards");
      return false;
    }
    for (uint64_t index = first; index <= last; ++index) indices.push_back(static_cast<uint32_t>(index));
    if (comma == text.size()) break;
    begin = comma + 1;
  }
  std::sort(indices.begin(), indices.end());
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
  *gpus = indices;
  return true;
}

bool parseRate(const std::string& text, double high, double* value, std::string* why) {
  // Digits with at most one point among them: no sign, exponent, white
  // space, "inf" or "nan", which strtod would take.
  const size_t point = text.find('.');
  uint64_t whole = 0;
  uint64_t unused = 0;
  const bool digits =
      !text.empty() && text != "." &&
      (point == std::string::npos
           ? readDigits(text, 0, text.size(), UINT64_MAX, &whole)
           : (point == 0 || readDigits(text, 0, point, UINT64_MAX, &whole)) &&
                 (point + 1 == text.size() || readDigits(text, point + 1, text.size(), UINT64_MAX, &unused)));
  const double read = digits ? std::strtod(text.c_str(), nullptr) : 0;
  if (!digits || !(read > 0) || read > high) {
    *why = "'" + text + "' is not a number above 0 and at most " + std::to_string(static_cast<uint64_t>(high));
    return false;
  }
  *value = read;
  return true;
}

// Values of the long options without a short form.
// The health rules' options take HEALTH_OPTION_BASE + their place in
// HEALTH_OPTIONS.
enum LongOnly {
  SLOW_OPTION = 256,
  MIN_TFLOPS_OPTION,
  MIN_FREE_OPTION,
  SLOWING_OPTION,
  FAIL_SLOWING_OPTION,
  ENTROPY_OPTION,
  HEALTH_OPTION_BASE = 512
};

CommandLineAction readSoakCommandLine(int argc, char** argv, SoakOptions* options, std::string* error) {
  std::vector<option> longOptions = {
      {"time", required_argument, nullptr, 't'},
      {"gpus", required_argument, nullptr, 'g'},
      {"memory", required_argument, nullptr, 'm'},
      {"seed", required_argument, nullptr, 's'},
      {"slow", required_argument, nullptr, SLOW_OPTION},
      {"entropy-share", required_argument, nullptr, ENTROPY_OPTION},
      {"min-tflops", required_argument, nullptr, MIN_TFLOPS_OPTION},
      {"min-free", required_argument, nullptr, MIN_FREE_OPTION},
      {"slowing", required_argument, nullptr, SLOWING_OPTION},
      {"fail-slowing", no_argument, nullptr, FAIL_SLOWING_OPTION},
      {"json", required_argument, nullptr, 'j'},
      {"quiet", no_argument, nullptr, 'q'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
  };
  for (int i = 0; i < HEALTH_OPTION_COUNT; ++i) {
    longOptions.push_back({HEALTH_OPTIONS[i].name, HEALTH_OPTIONS[i].takesValue ? required_argument : no_argument,
                           nullptr, HEALTH_OPTION_BASE + i});
  }
  longOptions.push_back({nullptr, 0, nullptr, 0});
  // A leading ':' reports a missing argument apart from an unknown option;
  // opterr 0 keeps getopt's own messages off standard error, since the
  // program writes its one line itself. optind 0 restarts the scan.
  opterr = 0;
  optind = 0;
  error->clear();
  SoakOptions read;
  CommandLineAction action = CommandLineAction::Run;
  while (true) {
    // getopt_long keeps its state in globals: the command line is read on the
    // main thread before any other starts.
    const int c =
        getopt_long(argc, argv, ":t:g:m:s:j:qhV", longOptions.data(), nullptr);  // NOLINT(concurrency-mt-unsafe)
    if (c == -1) break;
    // The option as it was typed, for the message: getopt has moved past the
    // word that holds it, except for an unknown letter within a group.
    std::string typed = optind >= 1 && optind <= argc ? argv[optind - 1] : "";
    if (c == '?' && optopt != 0) typed = std::string("-") + static_cast<char>(optopt);
    const std::string value = optarg != nullptr ? optarg : "";
    std::string why;
    uint64_t number = 0;
    switch (c) {
      case 't':
        if (!parseDuration(value, &read.seconds, &why)) *error = "--time: " + why;
        break;
      case 'g':
        if (!parseGpuList(value, &read.gpus, &why)) *error = "--gpus: " + why;
        break;
      case 'm':
        if (parseWholeNumber(value, 1, 100, &number, &why)) {
          read.memoryPercent = static_cast<uint32_t>(number);
        } else {
          *error = "--memory: " + why + " (a percentage of free memory)";
        }
        break;
      case 's':
        if (value == "daily") {
          read.seedSource = SeedSource::Daily;
        } else if (parseWholeNumber(value, 0, UINT64_MAX, &number, &why)) {
          read.seed = number;
          read.seedSource = SeedSource::Given;
        } else {
          *error = "--seed: " + why + " (or 'daily')";
        }
        break;
      case SLOW_OPTION:
        if (parseWholeNumber(value, 0, 100, &number, &why)) {
          read.slowPercent = static_cast<uint32_t>(number);
        } else {
          *error = "--slow: " + why + " (a percentage)";
        }
        break;
      case ENTROPY_OPTION:
        if (parseWholeNumber(value, MIN_ENTROPY_PERCENT, MAX_ENTROPY_PERCENT, &number, &why)) {
          read.entropyPercent = static_cast<uint32_t>(number);
        } else {
          *error = "--entropy-share: " + why + " (a percentage of the DGEMMs)";
        }
        break;
      case MIN_TFLOPS_OPTION:
        if (!parseRate(value, MAX_MIN_TFLOPS, &read.minTflops, &why)) *error = "--min-tflops: " + why + " (TFLOP/s)";
        break;
      case MIN_FREE_OPTION:
        if (parseWholeNumber(value, 0, 100, &number, &why)) {
          read.minFreePercent = static_cast<uint32_t>(number);
        } else {
          *error = "--min-free: " + why + " (a percentage of the most free memory among the GPU's kind)";
        }
        break;
      case SLOWING_OPTION:
        if (parseWholeNumber(value, 0, 100, &number, &why)) {
          read.slowingPercent = static_cast<uint32_t>(number);
        } else {
          *error = "--slowing: " + why + " (a percentage)";
        }
        break;
      case FAIL_SLOWING_OPTION:
        read.failSlowing = true;
        break;
      case 'j':
        if (value.empty()) {
          *error = "--json: the file name is empty";
        } else {
          read.jsonPath = value;
        }
        break;
      case 'q':
        read.quiet = true;
        break;
      case 'h':
        if (action == CommandLineAction::Run) action = CommandLineAction::Help;
        break;
      case 'V':
        if (action == CommandLineAction::Run) action = CommandLineAction::Version;
        break;
      case ':':
        *error = "option '" + typed + "' needs a value";
        break;
      default:
        if (c >= HEALTH_OPTION_BASE && c < HEALTH_OPTION_BASE + HEALTH_OPTION_COUNT) {
          const HealthOption& health = HEALTH_OPTIONS[c - HEALTH_OPTION_BASE];
          *error = healthRuleOption(health.name, health.takesValue ? optarg : nullptr, &read.healthRules);
        } else {
          *error = "unknown option '" + typed + "'";
        }
        break;
    }
    if (!error->empty()) return CommandLineAction::BadUsage;
  }
  if (optind < argc) {
    *error = "unexpected argument '" + std::string(argv[optind]) + "'";
    return CommandLineAction::BadUsage;
  }
  *options = read;
  return action;
}

std::string soakUsage() {
  std::string usage =
      "usage: veldrun-soak [--time DURATION] [--gpus LIST] [--memory PERCENT]\n"
      "                    [--entropy-share PERCENT] [--seed N|daily] [--slow PERCENT]\n"
      "                    [--min-tflops X] [--min-free PERCENT] [--slowing PERCENT]\n"
      "                    [--fail-slowing]\n"
      "                    [--json FILE] [--quiet]\n"
      "                    [NVML RULE OPTIONS] [--help] [--version]\n"
      "Loads every GPU with exactly checked and bitwise compared DGEMMs over most of\n"
      "its memory, times every product, and fails a GPU that computes wrong, disagrees\n"
      "with its peers or with itself, is slow, hangs, is too busy to test, or whose\n"
      "own NVML evidence (ECC errors, memory repair, hardware slowdown, Xid events,\n"
      "PCIe and NVLink links) shows a fault.\n"
      "  -t, --time DURATION   how long to load each GPU: 90s, 30m, 2h (default 5m)\n"
      "  -g, --gpus LIST       GPU indices and ranges in PCI bus order, such as 0,2,4-7\n"
      "                        (default every GPU)\n"
      "  -m, --memory PERCENT  share of each GPU's free memory to fill, less what the\n"
      "                        runtime needs (default 100)\n"
      "      --entropy-share PERCENT\n"
      "                        share of the DGEMMs on full-entropy operands, 10 to 90\n"
      "                        (default 50)\n"
      "  -s, --seed N|daily    the data's seed; daily: derived from the UTC date, the\n"
      "                        same on every node that day (default: chosen at random;\n"
      "                        printed and recorded)\n"
      "      --slow PERCENT    fail a GPU whose median rate is more than PERCENT below\n"
      "                        the median of its kind (default 10)\n"
      "      --min-tflops X    fail a GPU whose median rate is below X TFLOP/s\n"
      "                        (default: no floor)\n"
      "      --min-free PERCENT  call a GPU busy, and fail it untested, when its free\n"
      "                        memory is below PERCENT of the most free memory among\n"
      "                        its kind (default 90; 0: never)\n"
      "      --slowing PERCENT report a GPU whose last minute's median rate is more\n"
      "                        than PERCENT below its first minute's (default 10)\n"
      "      --fail-slowing    fail such a GPU as well\n"
      "  -j, --json FILE       write the run's record to FILE\n"
      "  -q, --quiet           no progress lines\n"
      "NVML rule options:\n";
  for (int i = 0; i < HEALTH_OPTION_COUNT; ++i) usage += std::string(HEALTH_OPTIONS[i].usage) + "\n";
  return usage +
         "  -h, --help            this text\n"
         "  -V, --version         the version\n"
         "Exit status: 0 every GPU passed, 1 a GPU failed, 2 bad usage, 3 nothing could be\n"
         "tested, 130 or 143 stopped by SIGINT or SIGTERM.\n";
}
