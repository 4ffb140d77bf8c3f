// Keeping a GPU's host thread, and so the pinned memory it allocates, on the
// GPU's NUMA node: where the host has more than one node, the copies and the
// host's checks of the GPU's products then stay off the link between
// sockets. Read from sysfs: the nodes online (devices/system/node/online),
// the PCI device's numa_node and the node's cpulist. Anything missing or
// unreadable leaves the thread where it is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Where sysfs is mounted ("/sys"); tests point it at a tree of their own.
// Set before any GPU's thread starts.
extern const char* soakSysfsRoot;

// The node number a numa_node file holds ("1\n"), or -1 for none: "-1" (the
// platform does not say), an empty or malformed text.
int parseNumaNode(const std::string& text);

// The CPUs of a cpulist ("0-3,8,10-11\n") in *cpus, ascending as written.
// False on anything else (an empty list included).
bool parseCpuList(const std::string& text, std::vector<int>* cpus);

// The directory name sysfs gives a PCI device ("0000:5d:00.0") for the
// runtime's bus id ("0000:5D:00.0") or NVML's ("00000000:5D:00.0"): lower
// case, the domain in at least four hexadecimal digits, as the kernel prints
// it. Empty for a text that is not a bus id.
std::string sysfsPciName(const std::string& busId);

// Where a GPU's thread is placed.
struct NumaPlacement {
  int node = -1;          // the GPU's NUMA node; -1: unknown, or the host has one node
  std::vector<int> cpus;  // the node's CPUs that the thread may run on; empty: left alone
  std::string note;       // why the thread was left alone, for the record; empty when placed
};

// The placement for the GPU at busId from the sysfs tree at root. Pure of
// any effect: reads files only.
NumaPlacement numaPlacementFor(const std::string& root, const std::string& busId);

// Binds the calling thread to placement.cpus (those of them the process may
// use). False, with *why, when the system refuses; nothing changes then.
bool bindThreadToCpus(const std::vector<int>& cpus, std::string* why);
