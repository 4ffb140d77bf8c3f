// The fill as the program launches it: the compiled launch line and the
// compiler's own registration and launch code, run on the simulated platform,
// and the kernel's per-thread loop for the grid that launch really asks for.
#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "device/double_memset.h"
#include "device/double_memset_body.h"
#include "sim_fixture.h"

namespace {

constexpr const char* FILL_KERNEL = "_Z12doubleMemsetPdjd";

struct Fill {
  SimLaunch launch;            // the one launch that reached the platform
  double* matrix;              // where it was asked to fill
  std::vector<double> result;  // the matrix afterwards
};

// Fills a fresh order x order matrix on a simulated device with value, as
// the worker does, and copies it back.
Fill fillOnDevice(uint32_t order, double value) {
  const int device = simAddDevice("Sim A", 8, 0, uint64_t{1} << 30);
  EXPECT_EQ(cudaSetDevice(device), cudaSuccess);
  const size_t count = size_t{order} * order;
  double* matrix = nullptr;
  EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&matrix), count * sizeof(double)), cudaSuccess);
  launchDoubleMemset(matrix, order, value);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  std::vector<double> result(count);
  EXPECT_EQ(cudaMemcpy(result.data(), matrix, count * sizeof(double), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(cudaFree(matrix), cudaSuccess);
  const std::vector<SimLaunch> launches = simCounts(device).launches;
  EXPECT_EQ(launches.size(), 1u);
  return Fill{launches.empty() ? SimLaunch{} : launches.front(), matrix, result};
}

using FillLaunch = SimTest;

// Fresh simulated memory holds garbage, so an element the grid missed shows.
TEST_F(FillLaunch, ReachesTheRuntimeAsTheKernelNeedsAndFillsEveryElement) {
  for (const uint32_t order : {128u, 160u, 384u, 1000u}) {
    simReset();
    const double value = order + 0.5;
    const Fill fill = fillOnDevice(order, value);
    const SimLaunch& launch = fill.launch;
    EXPECT_EQ(launch.kernel, FILL_KERNEL) << order;
    EXPECT_EQ(launch.grid, (std::array<uint32_t, 3>{order / 128, 1, 1})) << order;
    EXPECT_EQ(launch.block, (std::array<uint32_t, 3>{128, 1, 1})) << order;
    EXPECT_EQ(launch.sharedMemory, 0u) << order;
    EXPECT_EQ(launch.stream, nullptr) << order;
    EXPECT_EQ(launch.data, fill.matrix) << order;
    EXPECT_EQ(launch.count, order * order) << order;
    EXPECT_EQ(launch.value, value) << order;
    for (size_t i = 0; i < fill.result.size(); ++i) ASSERT_EQ(fill.result[i], value) << order << " " << i;
  }
}

TEST(FillRegistration, TheKernelIsRegisteredUnderItsMangledName) {
  EXPECT_EQ(simRegisteredKernels(), std::vector<std::string>{FILL_KERNEL});
}

constexpr double FILL_VALUE = 2.0;

// What reached one element: how many stores, the thread of the last one and
// the value it stored.
struct Store {
  uint32_t count;
  uint32_t thread;
  double value;
};

struct StoreLog {
  std::vector<Store> elements;
  uint32_t thread;  // the thread running
};

// Stands in for the matrix in the per-thread loop, so that an element stored
// twice shows as two stores, not as one value written over.
struct LoggedElement {
  StoreLog* log;
  uint32_t index;
  LoggedElement& operator=(double value) {
    Store& store = log->elements.at(index);
    ++store.count;
    store.thread = log->thread;
    store.value = value;
    return *this;
  }
};

struct LoggedMatrix {
  StoreLog* log;
  LoggedElement operator[](uint32_t index) const { return LoggedElement{log, index}; }
};

// Runs every thread of the grid of a recorded launch on the host, over its
// count elements and a margin past them.
StoreLog storesByThread(const SimLaunch& launch) {
  StoreLog log{std::vector<Store>(size_t{launch.count} + FILL_BLOCK, Store{0, 0, 0.0}), 0};
  const uint32_t stride = launch.grid[0] * launch.block[0];
  for (uint32_t thread = 0; thread < stride; ++thread) {
    log.thread = thread;
    doubleMemsetThread(LoggedMatrix{&log}, launch.count, FILL_VALUE, thread, stride);
  }
  return log;
}

TEST_F(FillLaunch, EveryElementIsStoredOnceByThreadIndexModuloStride) {
  for (const uint32_t order : {128u, 160u, 256u, 384u, 1000u}) {
    simReset();
    const SimLaunch launch = fillOnDevice(order, FILL_VALUE).launch;
    const uint32_t stride = launch.grid[0] * launch.block[0];
    const StoreLog log = storesByThread(launch);
    for (uint32_t i = 0; i < launch.count; ++i) {
      const Store& store = log.elements[i];
      ASSERT_EQ(store.count, 1u) << order << " " << i;
      ASSERT_EQ(store.thread, i % stride) << order << " " << i;
      ASSERT_EQ(store.value, FILL_VALUE) << order << " " << i;
    }
    // Nothing past the end.
    for (size_t i = launch.count; i < log.elements.size(); ++i) ASSERT_EQ(log.elements[i].count, 0u) << order;
  }
}

TEST_F(FillLaunch, ThreadsShareTheWorkEvenly) {
  struct Row {
    uint32_t order;
    uint32_t perThread;
  };
  // Order 160: one block of 128 threads sets 25,600 elements, 200 each.
  // Order 128: one block, 128 elements each, 128 apart.
  for (const Row row : {Row{160, 200}, Row{128, 128}, Row{256, 256}}) {
    simReset();
    const SimLaunch launch = fillOnDevice(row.order, FILL_VALUE).launch;
    const StoreLog log = storesByThread(launch);
    std::vector<uint32_t> stores(size_t{launch.grid[0]} * launch.block[0], 0);
    for (uint32_t i = 0; i < launch.count; ++i) stores.at(log.elements[i].thread) += log.elements[i].count;
    for (const uint32_t perThread : stores) EXPECT_EQ(perThread, row.perThread) << row.order;
  }
}

TEST(DoubleMemset, ThreadsAtOrBeyondCountStoreNothing) {
  std::vector<double> data(8, -1.0);
  for (uint32_t thread = 0; thread < FILL_BLOCK; ++thread) doubleMemsetThread(data.data(), 5, 7.0, thread, FILL_BLOCK);
  EXPECT_EQ(data, (std::vector<double>{7.0, 7.0, 7.0, 7.0, 7.0, -1.0, -1.0, -1.0}));

  std::vector<double> untouched(4, -1.0);
  for (uint32_t thread = 0; thread < FILL_BLOCK; ++thread)
    doubleMemsetThread(untouched.data(), 0, 7.0, thread, FILL_BLOCK);
  EXPECT_EQ(untouched, std::vector<double>(4, -1.0));
}

}  // namespace
