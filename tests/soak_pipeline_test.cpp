// The soak's pipeline against the simulated platform's time model: the GPU's
// share of wall time in DGEMMs at order 8192 on GPUs of real speeds, whose
// products the platform only times (timing only), with the host's checks
// charged at the rate host_path_bench measures; the depth of the queue; and
// the placement of a GPU's thread on its NUMA node, read from a sysfs tree
// made for the test.
//
// What the time-model test shows: the worker's own code, its queue, its
// waits, its choice of products to copy and check, keeps the compute stream
// busy when copies cross the link at 25 GB/s and every host check costs its
// bytes at the set rate, with the host's clock moved by every wait. What it
// does not show: the time a real GPU takes for fills and checks (the model
// streams each kernel's bytes at 2 TB/s), the host's time outside the exact
// check (the oracle, the bookkeeping: O(n) per product), the driver's own
// latencies, and a real host's contention, which is modelled by dividing the
// check rate among the GPUs. The record's dgemm_busy_share on real GPUs is
// the figure that confirms it.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim_platform.h"
#include "soak/numa_placement.h"
#include "soak/slot_plan.h"
#include "soak/soak_worker.h"

namespace {

constexpr uint64_t GIB = uint64_t{1} << 30;
constexpr uint64_t H100_FREE = 80 * GIB;
constexpr double H100_RATE = 55e12;        // FP64 DGEMM, floating-point operations per second
constexpr double SLOW_FP64_RATE = 1.3e12;  // a data-center GPU whose FP64 is a small part of it
// Per GPU: exact products (4, 2 or 1 DGEMMs each) and full-entropy ones (two
// DGEMMs), half of the DGEMMs each: a minute of DGEMMs on an H100-like GPU,
// in which the start and the end of the run (the last host checks, up to two
// 512 MiB ones after the GPU's last product) weigh about as much as in a
// one-minute soak.
constexpr uint64_t PRODUCTS = 1500;
constexpr uint64_t EXACT_PRODUCTS = 692;  // what the schedule gives for PRODUCTS
// Buffers of this size and more hold no data: the slots, the landing
// buffers and the workspace; the words and the oracles are real.
constexpr uint64_t TIMING_ONLY_FROM = uint64_t{16} << 20;

struct NodeRun {
  // Per GPU: DGEMM time over the run's simulated wall time, from the start
  // to the end of the GPU's last work or of its host thread's, whichever is
  // later.
  std::vector<double> dgemmShare;
  std::vector<GpuRecord> records;
};

// Runs the worker on gpus simulated GPUs at dgemmRate whose host checks
// cost their bytes at hostCheckRate each, every GPU for PRODUCTS products,
// all at once, one thread per GPU as the soak runs them.
NodeRun runTimedNode(int gpus, double dgemmRate, double hostCheckRate) {
  simReset();
  simSetHostCheckRate(hostCheckRate);
  const SlotPlan plan = planSlots(H100_FREE, 90);
  SoakSettings settings{3, 0, std::chrono::steady_clock::now()};
  std::deque<GpuWork> works(static_cast<size_t>(gpus));
  for (int gpu = 0; gpu < gpus; ++gpu) {
    simAddDevice("Simulated H100", 9, 0, H100_FREE);
    simSetDgemmRate(gpu, dgemmRate);
    simSetTimingOnly(gpu, TIMING_ONLY_FROM);
    GpuWork& work = works[static_cast<size_t>(gpu)];
    work.settings = &settings;
    work.record.ordinal = gpu;
    work.record.pciBusId = "0000:" + std::to_string(10 + gpu) + ":00.0";
    work.record.order = plan.order;
    work.record.slots = plan.slots;
    work.record.slotBytes = plan.slotBytes;
    work.workspaceBytes = plan.workspaceBytes;
    work.schedule.leastProducts = PRODUCTS;
  }
  std::vector<double> hostEnd(works.size(), 0.0);
  std::vector<std::thread> threads;
  threads.reserve(works.size());
  for (size_t gpu = 0; gpu < works.size(); ++gpu) {
    threads.emplace_back([&works, &hostEnd, gpu]() {
      runGpuSoak(&works[gpu]);
      hostEnd[gpu] = simHostMicroseconds();
    });
  }
  for (std::thread& thread : threads) thread.join();
  NodeRun run;
  for (int gpu = 0; gpu < gpus; ++gpu) {
    const SimDeviceCounts counts = simCounts(gpu);
    const double wall = std::max(counts.clockMicroseconds, hostEnd[static_cast<size_t>(gpu)]);
    run.dgemmShare.push_back(counts.dgemmMicroseconds / wall);
    run.records.push_back(works[static_cast<size_t>(gpu)].record);
  }
  for (GpuWork& work : works) releaseGpuWork(&work);
  simReset();
  return run;
}

struct TimeModelCase {
  const char* name;
  int gpus;
  double dgemmRate;
  double hostCheckRate;  // of each GPU's checks
  bool gpuNeverWaits;    // the DGEMM share holds 95 % on every GPU
  double hostShareLow;   // the share of exact products the host checked, above this...
  double hostShareHigh;  // ...and at most this
};

// Eight GPUs share one host: their checks are modelled as sharing one
// core's measured rate, each at an eighth of it, all the time (a real host
// gives each GPU's thread a core of its own and more memory bandwidth than
// one core uses: the worst case). Where the host keeps up (slow FP64) it
// checks every exact product but those done after the time was up; on an
// H100-like GPU one check takes about as long as an exact product and the
// compared one after it, so most; eight to a core, a share; the GPU's own
// check covers every one.
const TimeModelCase TIME_MODEL_CASES[] = {
    {"an H100-like GPU", 1, H100_RATE, SIM_DEFAULT_HOST_CHECK_RATE, true, 0.5, 1.0},
    {"a GPU with slow FP64", 1, SLOW_FP64_RATE, SIM_DEFAULT_HOST_CHECK_RATE, true, 0.99, 1.0},
    {"eight H100-like GPUs sharing one host", 8, H100_RATE, SIM_DEFAULT_HOST_CHECK_RATE / 8, true, 0.05, 0.5},
    // A host whose one check (5 s for 512 MiB) takes longer than the whole
    // queue: the GPU waits, and the measure shows it.
    {"a host far slower than any real one", 1, H100_RATE, 0.1e9, false, 0.0, 0.5},
};

TEST(SoakPipeline, TheGpuSpendsAtLeast95PercentOfWallTimeInDgemmsWhileTheHostChecks) {
  for (const TimeModelCase& row : TIME_MODEL_CASES) {
    SCOPED_TRACE(row.name);
    const NodeRun run = runTimedNode(row.gpus, row.dgemmRate, row.hostCheckRate);
    for (size_t gpu = 0; gpu < run.records.size(); ++gpu) {
      const GpuRecord& record = run.records[gpu];
      std::printf("%s, GPU %zu: DGEMM share %.4f, %llu exact products, host checked %llu, GPU checked %llu\n", row.name,
                  gpu, run.dgemmShare[gpu], static_cast<unsigned long long>(record.exactProducts),
                  static_cast<unsigned long long>(record.hostChecks),
                  static_cast<unsigned long long>(record.deviceChecks));
      std::string reasons;
      for (const GpuReason& reason : record.reasons) reasons += reason.text + "; ";
      ASSERT_EQ(reasons, "");
      EXPECT_EQ(record.exactProducts, EXACT_PRODUCTS);
      EXPECT_EQ(record.comparedProducts, PRODUCTS - EXACT_PRODUCTS);
      // The GPU checks every exact product; the host as many as it can.
      EXPECT_EQ(record.deviceChecks, record.exactProducts);
      const double hostShare = static_cast<double>(record.hostChecks) / static_cast<double>(record.exactProducts);
      EXPECT_GT(hostShare, row.hostShareLow);
      EXPECT_LE(hostShare, row.hostShareHigh);
      if (row.gpuNeverWaits) {
        EXPECT_GE(run.dgemmShare[gpu], 0.95);
      } else {
        EXPECT_LT(run.dgemmShare[gpu], 0.95);
      }
    }
  }
}

// One small simulated GPU's run of the worker with a fault model armed, on
// a thread of its own as the soak runs it.
GpuRecord runSmallGpu(uint64_t products, SimFaultModel model) {
  constexpr uint64_t FREE = uint64_t{4} << 20;
  simReset();
  simAddDevice("Simulated H100", 9, 0, FREE);
  simInjectFaultModel(0, model);
  const SlotPlan plan = planSlots(FREE, 90);
  SoakSettings settings{3, 0, std::chrono::steady_clock::now()};
  GpuWork work;
  work.settings = &settings;
  work.record.pciBusId = "0000:10:00.0";
  work.record.order = plan.order;
  work.record.slots = plan.slots;
  work.record.slotBytes = plan.slotBytes;
  work.workspaceBytes = plan.workspaceBytes;
  work.schedule.leastProducts = products;
  std::thread thread([&work]() { runGpuSoak(&work); });
  thread.join();
  releaseGpuWork(&work);
  simReset();
  return work.record;
}

TEST(SoakPipeline, AProductRightOnTheGpuButWrongInItsCopyFailsTheGpuSayingWhichCheckSaidWhat) {
  const GpuRecord gpu = runSmallGpu(32, SimFaultModel::CopyToHostBitFlip);
  ASSERT_EQ(gpu.order, 64u);
  ASSERT_EQ(gpu.reasons.size(), 2u);
  // The host's finding, as any wrong product's, then what each check said.
  EXPECT_EQ(gpu.reasons[0].result, GpuResult::WrongProduct);
  EXPECT_EQ(gpu.reasons[0].text.rfind("wrong product: product ", 0), 0u) << gpu.reasons[0].text;
  EXPECT_NE(gpu.reasons[0].text.find(", element (32, 32): expected "), std::string::npos) << gpu.reasons[0].text;
  EXPECT_EQ(gpu.reasons[1].text.rfind("checks disagree: product ", 0), 0u) << gpu.reasons[1].text;
  EXPECT_NE(gpu.reasons[1].text.find(": the GPU's own check found every element right; the host's check of its "
                                     "copy found the first element (32, 32) wrong, expected "),
            std::string::npos)
      << gpu.reasons[1].text;
  EXPECT_EQ(gpu.reasons[1].text.substr(gpu.reasons[1].text.size() - 8), ", seed 3") << gpu.reasons[1].text;
  // Every product the host checked was wrong in its copy; the GPU found
  // every one right.
  EXPECT_GT(gpu.hostChecks, 0u);
  EXPECT_EQ(gpu.wrongProducts, gpu.hostChecks);
  EXPECT_EQ(gpu.deviceChecks, gpu.exactProducts);
}

TEST(SoakPipeline, AWrongProductIsFoundByBothChecksAndTheyAgree) {
  // The multiplier fault strikes exact products: the GPU's own check finds
  // every one, the host the ones it copies, and the two agree on each.
  const GpuRecord gpu = runSmallGpu(32, SimFaultModel::OperandBitMultiplier);
  ASSERT_FALSE(gpu.reasons.empty());
  EXPECT_EQ(gpu.reasons[0].text.rfind("wrong product: product ", 0), 0u) << gpu.reasons[0].text;
  for (const GpuReason& reason : gpu.reasons) {
    EXPECT_EQ(reason.text.find("checks disagree"), std::string::npos) << reason.text;
  }
  EXPECT_GT(gpu.wrongProducts, 0u);
  EXPECT_GT(gpu.hostChecks, 0u);
  EXPECT_EQ(gpu.deviceChecks, gpu.exactProducts);
}

struct DepthCase {
  double dgemmSeconds;
  uint32_t slots;
  uint32_t depth;
};

TEST(SoakPipeline, TheQueueHoldsASecondOfDgemmsWithinItsBoundsAndTheSlots) {
  const DepthCase cases[] = {
      {0.0, 100, MAX_PIPELINE_DEPTH},    // nothing timed yet: as deep as allowed
      {0.020, 143, MAX_PIPELINE_DEPTH},  // an H100 at order 8192: 50 products would be needed
      {0.050, 143, 21},                  // 20 products of 50 ms beyond the one waited for
      {0.100, 143, 11},
      {0.846, 143, MIN_PIPELINE_DEPTH},  // slow FP64: one product is more than enough
      {0.020, 10, 8},                    // never more than slots - 2...
      {0.020, 4, 2},                     // ...even below the minimum
  };
  for (const DepthCase& row : cases) {
    EXPECT_EQ(pipelineDepth(row.dgemmSeconds, row.slots), row.depth)
        << row.dgemmSeconds << " s per DGEMM, " << row.slots << " slots";
  }
}

TEST(NumaPlacement, ReadsTheNodeTheCpuListAndTheDeviceName) {
  const struct {
    const char* text;
    int node;
  } nodes[] = {{"1\n", 1}, {"0", 0}, {"-1\n", -1}, {"", -1}, {"x\n", -1}, {"1 2\n", -1}, {"99999999\n", -1}};
  for (const auto& row : nodes) EXPECT_EQ(parseNumaNode(row.text), row.node) << "'" << row.text << "'";

  const struct {
    const char* text;
    bool read;
    std::vector<int> cpus;
  } lists[] = {
      {"0-3\n", true, {0, 1, 2, 3}},
      {"0-1,8,10-11\n", true, {0, 1, 8, 10, 11}},
      {"5", true, {5}},
      {"", false, {}},
      {"\n", false, {}},
      {"3-1", false, {}},
      {"0,", false, {}},
      {"0-", false, {}},
      {"a-b", false, {}},
  };
  for (const auto& row : lists) {
    std::vector<int> cpus;
    EXPECT_EQ(parseCpuList(row.text, &cpus), row.read) << "'" << row.text << "'";
    if (row.read) {
      EXPECT_EQ(cpus, row.cpus) << "'" << row.text << "'";
    }
  }

  const struct {
    const char* busId;
    const char* name;
  } names[] = {
      {"0000:5D:00.0", "0000:5d:00.0"},      // the runtime's form
      {"00000000:5D:00.0", "0000:5d:00.0"},  // NVML's: the kernel prints four digits
      {"10000:01:00.0", "10000:01:00.0"},    // a domain beyond four digits stays whole
      {"0000:5D:00", ""},
      {"0000:5G:00.0", ""},
      {"", ""},
  };
  for (const auto& row : names) EXPECT_EQ(sysfsPciName(row.busId), row.name) << row.busId;
}

// A sysfs tree with the given nodes (name to cpulist) and one GPU's
// numa_node, in a fresh folder.
std::string sysfsTree(const std::vector<std::pair<std::string, std::string>>& nodes, const char* numaNode) {
  char root[] = "/tmp/soak-sysfs-XXXXXX";
  if (mkdtemp(root) == nullptr) return "";
  std::string base = root;
  const std::string device = base + "/bus/pci/devices/0000:5d:00.0";
  const std::string nodeFolder = base + "/devices/system/node";
  for (const std::string& folder : {base + "/bus", base + "/bus/pci", base + "/bus/pci/devices", device,
                                    base + "/devices", base + "/devices/system", base + "/devices/system/node"}) {
    mkdir(folder.c_str(), 0755);
  }
  if (numaNode != nullptr) std::ofstream(device + "/numa_node") << numaNode;
  if (!nodes.empty()) std::ofstream(nodeFolder + "/online") << "0-" << nodes.size() - 1 << "\n";
  for (const auto& node : nodes) {
    const std::string folder = nodeFolder + "/" + node.first;
    mkdir(folder.c_str(), 0755);
    if (!node.second.empty()) std::ofstream(folder + "/cpulist") << node.second;
  }
  return base;
}

TEST(NumaPlacement, BindsOnlyWhereTheHostHasSeveralNodesAndTheGpuNamesOne) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> nodes;
    const char* numaNode;
    int node;
    std::vector<int> cpus;
  } cases[] = {
      {"two nodes, the GPU on node 1", {{"node0", "0-3\n"}, {"node1", "4-7\n"}}, "1\n", 1, {4, 5, 6, 7}},
      {"one node", {{"node0", "0-7\n"}}, "0\n", -1, {}},
      {"the platform does not say", {{"node0", "0-3\n"}, {"node1", "4-7\n"}}, "-1\n", -1, {}},
      {"no numa_node file", {{"node0", "0-3\n"}, {"node1", "4-7\n"}}, nullptr, -1, {}},
      {"the node has no cpulist", {{"node0", "0-3\n"}, {"node1", ""}}, "1\n", 1, {}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string root = sysfsTree(row.nodes, row.numaNode);
    ASSERT_FALSE(root.empty());
    const NumaPlacement placement = numaPlacementFor(root, "0000:5D:00.0");
    std::filesystem::remove_all(root);
    EXPECT_EQ(placement.node, row.node);
    EXPECT_EQ(placement.cpus, row.cpus);
    EXPECT_EQ(placement.cpus.empty(), !placement.note.empty()) << placement.note;
  }
}

TEST(NumaPlacement, TheWorkerBindsItsThreadBeforeItAllocatesAndRecordsTheNode) {
  // Node 1 is the first CPU this process may use, node 0 every other CPU,
  // so that the binding can be seen on any machine.
  cpu_set_t before;
  CPU_ZERO(&before);
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  int first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(static_cast<size_t>(first), &before)) ++first;
  ASSERT_LT(first, CPU_SETSIZE);
  const std::string others = first == 0 ? "1-4095\n" : "0-" + std::to_string(first - 1) + "\n";
  const std::string root = sysfsTree({{"node0", others}, {"node1", std::to_string(first) + "\n"}}, "1\n");
  ASSERT_FALSE(root.empty());
  soakSysfsRoot = root.c_str();
  simReset();
  simAddDevice("Simulated H100", 9, 0, uint64_t{4} << 20);
  const SlotPlan plan = planSlots(uint64_t{4} << 20, 90);
  SoakSettings settings{3, 0, std::chrono::steady_clock::now()};
  GpuWork work;
  work.settings = &settings;
  work.record.pciBusId = "0000:5D:00.0";
  work.record.order = plan.order;
  work.record.slots = plan.slots;
  work.record.slotBytes = plan.slotBytes;
  work.workspaceBytes = plan.workspaceBytes;
  work.schedule.leastProducts = 8;
  cpu_set_t after;
  CPU_ZERO(&after);
  std::thread thread([&]() {
    runGpuSoak(&work);
    sched_getaffinity(0, sizeof after, &after);
  });
  thread.join();
  releaseGpuWork(&work);
  simReset();
  soakSysfsRoot = "/sys";
  std::filesystem::remove_all(root);
  EXPECT_TRUE(work.record.reasons.empty());
  EXPECT_EQ(work.record.numaNode, 1);
  EXPECT_EQ(CPU_COUNT(&after), 1);
  EXPECT_TRUE(CPU_ISSET(static_cast<size_t>(first), &after));
}

}  // namespace
