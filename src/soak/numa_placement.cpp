// Reading a GPU's NUMA node and its CPUs from sysfs, and binding a thread to
// them.
#include "numa_placement.h"

#include <pthread.h>
#include <sched.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <iterator>

const char* soakSysfsRoot = "/sys";

// A whole non-negative decimal number below 2^20 from text[*at...], or -1.
static long readNumber(const std::string& text, size_t* at) {
  const size_t start = *at;
  long value = 0;
  while (*at < text.size() && std::isdigit(static_cast<unsigned char>(text[*at])) != 0 && *at - start < 7) {
    value = value * 10 + (text[*at] - '0');
    ++*at;
  }
  return *at == start || value >= (1L << 20) ? -1 : value;
}

// text less one trailing newline.
static std::string withoutNewline(const std::string& text) {
  return !text.empty() && text.back() == '\n' ? text.substr(0, text.size() - 1) : text;
}

int parseNumaNode(const std::string& text) {
  const std::string line = withoutNewline(text);
  size_t at = 0;
  const long node = readNumber(line, &at);
  return at == line.size() ? static_cast<int>(node) : -1;
}

bool parseCpuList(const std::string& text, std::vector<int>* cpus) {
  const std::string line = withoutNewline(text);
  std::vector<int> read;
  size_t at = 0;
  while (at < line.size()) {
    const long first = readNumber(line, &at);
    long last = first;
    if (first < 0) return false;
    if (at < line.size() && line[at] == '-') {
      ++at;
      last = readNumber(line, &at);
      if (last < first) return false;
    }
    for (long cpu = first; cpu <= last; ++cpu) read.push_back(static_cast<int>(cpu));
    if (at < line.size()) {
      if (line[at] != ',' || at + 1 == line.size()) return false;
      ++at;
    }
  }
  if (read.empty()) return false;
  *cpus = read;
  return true;
}

std::string sysfsPciName(const std::string& busId) {
  // domain:bus:device.function, the domain of 1 to 8 hexadecimal digits.
  const size_t colon = busId.find(':');
  if (colon == std::string::npos || colon == 0 || colon > 8 || busId.size() != colon + 8 || busId[colon + 3] != ':' ||
      busId[colon + 6] != '.') {
    return "";
  }
  std::string lower;
  for (size_t at = 0; at < busId.size(); ++at) {
    const char c = busId[at];
    const bool separator = at == colon || at == colon + 3 || at == colon + 6;
    if (!separator && std::isxdigit(static_cast<unsigned char>(c)) == 0) return "";
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // The kernel prints the domain with %04x: leading zeros beyond four go.
  size_t zeros = 0;
  while (zeros + 4 < colon && lower[zeros] == '0') ++zeros;
  return lower.substr(zeros);
}

static bool readText(const std::string& path, std::string* text) {
  std::ifstream file(path);
  if (!file) return false;
  text->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !file.bad();
}

// The number of NUMA nodes online, from the node folder's "online" list
// (written as a cpulist is); 0 where it cannot be read.
static size_t nodeCount(const std::string& root) {
  std::string text;
  std::vector<int> nodes;
  if (!readText(root + "/devices/system/node/online", &text) || !parseCpuList(text, &nodes)) return 0;
  return nodes.size();
}

NumaPlacement numaPlacementFor(const std::string& root, const std::string& busId) {
  NumaPlacement placement;
  const std::string device = sysfsPciName(busId);
  std::string text;
  if (device.empty() || !readText(root + "/bus/pci/devices/" + device + "/numa_node", &text)) {
    placement.note = "no NUMA node known for " + busId;
    return placement;
  }
  const int node = parseNumaNode(text);
  if (node < 0) {
    placement.note = "no NUMA node known for " + busId;
    return placement;
  }
  if (nodeCount(root) < 2) {
    placement.note = "one NUMA node";
    return placement;
  }
  placement.node = node;
  const std::string cpulist = root + "/devices/system/node/node" + std::to_string(node) + "/cpulist";
  if (!readText(cpulist, &text) || !parseCpuList(text, &placement.cpus)) {
    placement.cpus.clear();
    placement.note = "no CPU list for NUMA node " + std::to_string(node);
  }
  return placement;
}

bool bindThreadToCpus(const std::vector<int>& cpus, std::string* why) {
  // Only CPUs the process may use already (a batch system's cgroup may
  // allow fewer): the thread is never moved outside its allowance.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
    *why = "sched_getaffinity failed with errno " + std::to_string(errno);
    return false;
  }
  cpu_set_t wanted;
  CPU_ZERO(&wanted);
  for (const int cpu : cpus) {
    const auto index = static_cast<size_t>(cpu);
    if (cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(index, &allowed)) CPU_SET(index, &wanted);
  }
  if (CPU_COUNT(&wanted) == 0) {
    *why = "none of the node's CPUs is allowed to this process";
    return false;
  }
  const int status = pthread_setaffinity_np(pthread_self(), sizeof wanted, &wanted);
  if (status != 0) {
    *why = "pthread_setaffinity_np failed with error " + std::to_string(status);
    return false;
  }
  return true;
}
