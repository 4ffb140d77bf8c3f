// The fill kernel's per-thread loop, run for every thread of the grid the
// worker launches.
#include <gtest/gtest.h>

#include <vector>

#include "device/double_memset.h"
#include "device/double_memset_body.h"

namespace {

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

// Runs every thread of the grid the worker launches for order on the host,
// over count elements and a margin past them.
StoreLog storesByThread(uint32_t order, uint32_t count) {
  StoreLog log{std::vector<Store>(size_t{count} + FILL_BLOCK, Store{0, 0, 0.0}), 0};
  const uint32_t blocks = order / FILL_BLOCK;
  const uint32_t stride = blocks * FILL_BLOCK;
  for (uint32_t thread = 0; thread < stride; ++thread) {
    log.thread = thread;
    doubleMemsetThread(LoggedMatrix{&log}, count, FILL_VALUE, thread, stride);
  }
  return log;
}

TEST(DoubleMemset, EveryElementIsStoredOnceByThreadIndexModuloStride) {
  for (const uint32_t order : {128u, 160u, 256u, 384u, 1000u}) {
    const uint32_t count = order * order;
    const uint32_t stride = order / FILL_BLOCK * FILL_BLOCK;
    const StoreLog log = storesByThread(order, count);
    for (uint32_t i = 0; i < count; ++i) {
      const Store& store = log.elements[i];
      ASSERT_EQ(store.count, 1u) << order << " " << i;
      ASSERT_EQ(store.thread, i % stride) << order << " " << i;
      ASSERT_EQ(store.value, FILL_VALUE) << order << " " << i;
    }
    // Nothing past the end.
    for (size_t i = count; i < log.elements.size(); ++i) ASSERT_EQ(log.elements[i].count, 0u) << order;
  }
}

TEST(DoubleMemset, ThreadsShareTheWorkEvenly) {
  struct Row {
    uint32_t order;
    uint32_t perThread;
  };
  // Order 160: one block of 128 threads sets 25,600 elements, 200 each.
  // Order 128: one block, 128 elements each, 128 apart.
  for (const Row row : {Row{160, 200}, Row{128, 128}, Row{256, 256}}) {
    const uint32_t count = row.order * row.order;
    const StoreLog log = storesByThread(row.order, count);
    std::vector<uint32_t> stores(size_t{FILL_BLOCK} * (row.order / FILL_BLOCK), 0);
    for (uint32_t i = 0; i < count; ++i) stores.at(log.elements[i].thread) += log.elements[i].count;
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
