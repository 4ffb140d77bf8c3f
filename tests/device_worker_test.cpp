// The per-device worker against the simulated platform.
#include <cublas_v2.h>
#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "capture.h"
#include "device/device_worker.h"
#include "sim_fixture.h"

namespace {

// The ordinal travels as the thread's pointer-sized argument, by value.
void* deviceArgument(int device) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(device));  // NOLINT(performance-no-int-to-ptr)
}

struct WorkerRun {
  Captured streams;
  void* result;
};

WorkerRun runWorker(int device) {
  void* result = nullptr;
  const Captured streams = runHere([&] {
    result = deviceTestThread(deviceArgument(device));
    return 0;
  });
  return WorkerRun{streams, result};
}

std::string startUpLines(int device, uint64_t freeMem, uint32_t bound) {
  return "device = " + std::to_string(device) + "\nfreeMem(MB) = " + std::to_string(freeMem / 1048576) +
         "         iterSize = " + std::to_string(bound) + "\n";
}

std::string orderLines(int device, const std::vector<uint32_t>& orders) {
  std::string lines;
  for (const uint32_t n : orders) lines += "Device " + std::to_string(device) + ": i = " + std::to_string(n) + "\n";
  return lines;
}

struct PassCase {
  int32_t step;
  int32_t passes;
  uint32_t bound;
  std::vector<uint32_t> orders;
};

void PrintTo(const PassCase& row, std::ostream* os) {
  *os << "step " << row.step << ", " << row.passes << " passes, bound " << row.bound;
}

class PassTable : public SimTest, public ::testing::WithParamInterface<PassCase> {};

TEST_P(PassTable, RunsEveryOrderOfEveryPassAndReleasesItsBuffers) {
  const PassCase& row = GetParam();
  const uint64_t freeMem = freeMemForBound(row.bound);
  ASSERT_EQ(iterSizeFor(freeMem, row.step), row.bound);
  simAddDevice("Sim A", 8, 0, freeMem);
  iterStep = row.step;
  iterations = row.passes;

  const WorkerRun run = runWorker(0);

  EXPECT_EQ(run.result, WORKER_COMPLETED);
  EXPECT_EQ(run.streams.out,
            startUpLines(0, freeMem, row.bound) + orderLines(0, row.orders) + "Device 0 completed successfully\n");
  EXPECT_EQ(run.streams.err, "");
  EXPECT_EQ(failedDevice.load(), NO_FAILED_DEVICE);
  const SimDeviceCounts counts = simCounts(0);
  EXPECT_EQ(counts.orders, row.orders);
  // A, B and C filled with 1, 2 and 3 at every order, before its product.
  std::vector<std::pair<uint32_t, double>> fills;
  for (const SimLaunch& launch : counts.launches) fills.emplace_back(launch.count, launch.value);
  std::vector<std::pair<uint32_t, double>> expectedFills;
  for (const uint32_t n : row.orders) {
    for (const double value : {1.0, 2.0, 3.0}) expectedFills.emplace_back(n * n, value);
  }
  EXPECT_EQ(fills, expectedFills);
  EXPECT_EQ(counts.liveAllocations, 0);
  EXPECT_EQ(counts.liveHostBuffers, 0);
  EXPECT_EQ(counts.peakAllocations, row.orders.empty() ? 0 : 3);
  EXPECT_EQ(counts.misuses, 0);
}

INSTANTIATE_TEST_SUITE_P(Worker, PassTable,
                         ::testing::Values(PassCase{32, 1, 384, {128, 160, 192, 224, 256, 288, 320, 352}},
                                           PassCase{64, 2, 384, {128, 192, 256, 320, 128, 192, 256, 320}},
                                           PassCase{128, 3, 512, {128, 256, 384, 128, 256, 384, 128, 256, 384}},
                                           PassCase{32, 1, 160, {128}},  // the smallest bound that admits an order
                                           PassCase{64, 0, 384, {}},     // no pass at all
                                           PassCase{64, -4, 384, {}}));

struct NoRoomCase {
  const char* name;
  uint64_t freeMem;
  int32_t step;
  int32_t passes;
  uint32_t bound;   // iterSize for freeMem and step
  std::string err;  // empty: the worker completes, as asked for no pass
};

void PrintTo(const NoRoomCase& row, std::ostream* os) { *os << row.name; }

class NoRoomTable : public SimTest, public ::testing::WithParamInterface<NoRoomCase> {};

// Another process holds nearly all of the device's memory: the bound admits
// not even the first order, so a device asked for passes fails rather than
// passing untested. Nothing is allocated or multiplied either way.
TEST_P(NoRoomTable, FailsTheDeviceWhenNotOneOrderFits) {
  const NoRoomCase& row = GetParam();
  simAddDevice("Sim A", 8, 0, row.freeMem);
  simAddDevice("Sim B", 9, 0, row.freeMem);
  iterStep = row.step;
  iterations = row.passes;

  const WorkerRun run = runWorker(1);

  const bool fails = !row.err.empty();
  EXPECT_EQ(run.result, fails ? WORKER_FAILED : WORKER_COMPLETED);
  EXPECT_EQ(failedDevice.load(), fails ? 1 : NO_FAILED_DEVICE);
  EXPECT_EQ(run.streams.err, row.err);
  EXPECT_EQ(run.streams.out,
            startUpLines(1, row.freeMem, row.bound) + (fails ? "" : "Device 1 completed successfully\n"));
  const SimDeviceCounts counts = simCounts(1);
  EXPECT_EQ(counts.dgemmsEntered, 0);
  EXPECT_EQ(counts.peakAllocations, 0);
  EXPECT_EQ(counts.liveHostBuffers, 0);
}

constexpr uint64_t MIB = uint64_t{1024} * 1024;  // bytes

INSTANTIATE_TEST_SUITE_P(Worker, NoRoomTable,
                         ::testing::Values(NoRoomCase{"OnlyTheReserve", 25 * MIB, 32, 1, 0,
                                                      "Error: only 25 MiB free on device 1: no matrix order fits\n"},
                                           NoRoomCase{"BoundOf128", freeMemForBound(128), 32, 2, 128,
                                                      "Error: only 28 MiB free on device 1: no matrix order fits\n"},
                                           // 30 MiB admits order 128 at step 32, and not at step 128.
                                           NoRoomCase{"ThirtyMiBAtStep128", 30 * MIB, 128, 1, 128,
                                                      "Error: only 30 MiB free on device 1: no matrix order fits\n"},
                                           NoRoomCase{"NoPassAskedFor", 30 * MIB, 128, 0, 128, ""},
                                           NoRoomCase{"NegativePasses", 30 * MIB, 128, -4, 128, ""}),
                         [](const ::testing::TestParamInfo<NoRoomCase>& info) { return std::string(info.param.name); });

// A failing worker releases its host buffer and leaves the device buffers of
// the failing order to the process's end: the first keptBuffers of A, B and
// C, each of order n, and nothing of the orders before.
void expectFailedOrderBuffers(int device, uint32_t n, size_t keptBuffers) {
  const SimDeviceCounts counts = simCounts(device);
  EXPECT_EQ(counts.liveHostBuffers, 0);
  EXPECT_EQ(counts.liveOrders, std::vector<uint32_t>(keptBuffers, n));
}

struct FaultCase {
  const char* name;
  SimCall call;
  int allocation;
  std::string message;
  size_t keptBuffers;
};

void PrintTo(const FaultCase& row, std::ostream* os) { *os << row.name; }

class FaultTable : public SimTest, public ::testing::WithParamInterface<FaultCase> {};

// Every examined status fails the device with its one message, at the order
// where it strikes: the order before it passed.
TEST_P(FaultTable, FailsTheDeviceWithItsMessage) {
  const FaultCase& row = GetParam();
  const uint64_t freeMem = freeMemForBound(384);
  simAddDevice("Sim A", 8, 0, freeMem);
  simAddDevice("Sim B", 9, 0, freeMem);
  const bool atStartUp = row.call == SimCall::SetDevice || row.call == SimCall::CublasCreate ||
                         row.call == SimCall::SetMathMode || row.call == SimCall::GetMathMode ||
                         row.call == SimCall::EmulationKept || row.call == SimCall::EntryPoint ||
                         row.call == SimCall::MemGetInfo;
  simInjectFault(row.call, 1, atStartUp ? SIM_ANY_ORDER : 160, row.allocation);

  const WorkerRun run = runWorker(1);

  EXPECT_EQ(run.result, WORKER_FAILED);
  EXPECT_EQ(failedDevice.load(), 1);
  EXPECT_EQ(run.streams.err, row.message);
  EXPECT_EQ(run.streams.out, atStartUp ? "device = 1\n" : startUpLines(1, freeMem, 384) + orderLines(1, {128, 160}));
  EXPECT_EQ(simCounts(1).misuses, 0);
  expectFailedOrderBuffers(1, 160, row.keptBuffers);
}

INSTANTIATE_TEST_SUITE_P(
    Worker, FaultTable,
    ::testing::Values(
        FaultCase{"SetDevice", SimCall::SetDevice, 0, "cudaSetDevice(1) failed\n", 0},
        FaultCase{"CublasCreate", SimCall::CublasCreate, 0, "Error: cublasInit failed from device 1\n", 0},
        FaultCase{"SetMathMode", SimCall::SetMathMode, 0, "Error: cublasInit failed from device 1\n", 0},
        FaultCase{"GetMathMode", SimCall::GetMathMode, 0, "Error: cublasInit failed from device 1\n", 0},
        // The library takes the default math mode, yet the handle still
        // allows FP64 emulation.
        FaultCase{"EmulationKept", SimCall::EmulationKept, 0, "Error: cublasInit failed from device 1\n", 0},
        FaultCase{"EntryPoint", SimCall::EntryPoint, 0, "Error: cuMemGetInfo_v2 failed from device 1\n", 0},
        FaultCase{"MemGetInfo", SimCall::MemGetInfo, 0, "Error: cuMemGetInfo_v2 failed from device 1\n", 0},
        FaultCase{"HostMalloc", SimCall::HostMalloc, 0, "ERROR: malloc of c_h failed. Aborting.\n", 0},
        FaultCase{"MallocA", SimCall::Malloc, 0, "Error: cublasAlloc(A) failed at i = 160\n", 0},
        FaultCase{"MallocB", SimCall::Malloc, 1, "Error: cublasAlloc(B) failed at i = 160\n", 1},
        FaultCase{"MallocC", SimCall::Malloc, 2, "Error: cublasAlloc(C) failed at i = 160\n", 2},
        FaultCase{"Launch", SimCall::Launch, 0,
                  "Error: cudaThreadSynchronize returned no kernel image is available for execution on the device\n",
                  3},
        FaultCase{"Synchronize", SimCall::Synchronize, 0,
                  "Error: cudaThreadSynchronize returned unspecified launch failure\n", 3},
        FaultCase{"Dgemm", SimCall::Dgemm, 0, "Error: cublasDgemm failed!\n", 3},
        FaultCase{"Memcpy", SimCall::Memcpy, 0, "Error: cudaMemcpy(C) failed at i = 160: unspecified launch failure\n",
                  3}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

struct WrongElementCase {
  const char* name;
  uint64_t index;  // column-major, as the product lies in device memory
  double value;
  std::string location;
  std::string printed;
};

void PrintTo(const WrongElementCase& row, std::ostream* os) { *os << row.name; }

class WrongElementTable : public SimTest, public ::testing::WithParamInterface<WrongElementCase> {};

TEST_P(WrongElementTable, ReportsLocationAndValue) {
  const WrongElementCase& row = GetParam();
  const uint64_t freeMem = freeMemForBound(384);
  simAddDevice("Sim A", 8, 0, freeMem);
  simInjectWrongElement(0, 160, row.index, row.value);

  const WorkerRun run = runWorker(0);

  EXPECT_EQ(run.result, WORKER_FAILED);
  EXPECT_EQ(failedDevice.load(), 0);
  EXPECT_EQ(run.streams.err, "Error: cublasDgemm returned an invalid result at location " + row.location +
                                 " in iteration 160 on device 0\n");
  EXPECT_EQ(run.streams.out, startUpLines(0, freeMem, 384) + orderLines(0, {128, 160}) + row.printed);
  expectFailedOrderBuffers(0, 160, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Worker, WrongElementTable,
    ::testing::Values(WrongElementCase{"First", 0, 0.0, "0,0", "0.000000\n"},
                      // Element j*n + k of the host copy is reported as (j, k).
                      WrongElementCase{"Inside", 5 * 160 + 7, 322.5, "5,7", "322.500000\n"},
                      WrongElementCase{"Last", 160 * 160 - 1, -1.0, "159,159", "-1.000000\n"},
                      WrongElementCase{"OneUlp", 42, std::nextafter(323.0, 0.0), "0,42", "323.000000\n"},
                      WrongElementCase{"NaN", uint64_t{3} * 160, std::numeric_limits<double>::quiet_NaN(), "3,0",
                                       "nan\n"}),
    [](const ::testing::TestParamInfo<WrongElementCase>& info) { return std::string(info.param.name); });

// A cuBLAS that takes the site's request as the handle's first math mode:
// the worker sets the default mode before its first product, and every
// product is native.
TEST_F(SimTest, MultipliesOnTheFp64UnitsWhenTheHandleStartsEmulating) {
  simAddDevice("Sim A", 8, 0, freeMemForBound(384));
  iterStep = 64;
  simSetEmulationRequest(SimEmulationRequest::InitialMode);
  requestEmulation();

  const WorkerRun run = runWorker(0);

  EXPECT_EQ(run.result, WORKER_COMPLETED);
  EXPECT_EQ(run.streams.err, "");
  const SimDeviceCounts counts = simCounts(0);
  EXPECT_EQ(counts.orders, (std::vector<uint32_t>{128, 192, 256, 320}));
  EXPECT_EQ(counts.emulationAllowed, std::vector<bool>(4, false));
}

struct EmulationModelCase {
  const char* name;
  SimEmulationRequest model;
  const char* request;  // CUBLAS_EMULATE_DOUBLE_PRECISION, or nullptr to leave it unset
  bool startsEmulating;
  bool emulatedAfterDefaultMode;
};

void PrintTo(const EmulationModelCase& row, std::ostream* os) { *os << row.name; }

class EmulationModel : public SimTest, public ::testing::WithParamInterface<EmulationModelCase> {};

// What the tests above and the program's rely on: a handle created while
// the site asks for emulation starts in the emulation math mode; in the worst
// case it keeps emulating after the default mode is set and read back, which
// no check inside the worker can see. Only a request of exactly 1 counts.
TEST_P(EmulationModel, AHandleEmulatesAsTheRequestAtItsCreationSays) {
  const EmulationModelCase& row = GetParam();
  simAddDevice("Sim A", 8, 0, freeMemForBound(384));
  simSetEmulationRequest(row.model);
  if (row.request != nullptr) setenv(EMULATION_REQUEST, row.request, 1);  // NOLINT(concurrency-mt-unsafe)
  cublasHandle_t handle = nullptr;
  ASSERT_EQ(cublasCreate(&handle), CUBLAS_STATUS_SUCCESS);
  unsetenv(EMULATION_REQUEST);  // NOLINT(concurrency-mt-unsafe): read at creation only
  cublasMath_t mode = CUBLAS_PEDANTIC_MATH;
  ASSERT_EQ(cublasGetMathMode(handle, &mode), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(mode != CUBLAS_DEFAULT_MATH, row.startsEmulating);

  const int n = 128;
  const size_t bytes = size_t{n} * n * sizeof(double);
  double* matrices[3] = {};
  for (double*& matrix : matrices) ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&matrix), bytes), cudaSuccess);
  const double one = 1.0;
  const auto multiply = [&] {
    return cublasDgemm(handle, CUBLAS_OP_N, CUBLAS_OP_N, n, n, n, &one, matrices[0], n, matrices[1], n, &one,
                       matrices[2], n);
  };
  ASSERT_EQ(multiply(), CUBLAS_STATUS_SUCCESS);
  ASSERT_EQ(cublasSetMathMode(handle, CUBLAS_DEFAULT_MATH), CUBLAS_STATUS_SUCCESS);
  ASSERT_EQ(cublasGetMathMode(handle, &mode), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(mode, CUBLAS_DEFAULT_MATH);
  ASSERT_EQ(multiply(), CUBLAS_STATUS_SUCCESS);
  for (double* matrix : matrices) ASSERT_EQ(cudaFree(matrix), cudaSuccess);

  EXPECT_EQ(simCounts(0).emulationAllowed, (std::vector<bool>{row.startsEmulating, row.emulatedAfterDefaultMode}));
}

INSTANTIATE_TEST_SUITE_P(
    Sim, EmulationModel,
    ::testing::Values(EmulationModelCase{"Unset", SimEmulationRequest::Overrides, nullptr, false, false},
                      EmulationModelCase{"Zero", SimEmulationRequest::Overrides, "0", false, false},
                      EmulationModelCase{"Empty", SimEmulationRequest::Overrides, "", false, false},
                      EmulationModelCase{"OneOverrides", SimEmulationRequest::Overrides, "1", true, true},
                      EmulationModelCase{"OneAsInitialMode", SimEmulationRequest::InitialMode, "1", true, false}),
    [](const ::testing::TestParamInfo<EmulationModelCase>& info) { return std::string(info.param.name); });

// Left to the worker alone, the worst case goes unseen: the run completes
// with every product emulated. The program therefore removes the request
// before any handle exists.
TEST_F(SimTest, TheMathModeAloneCannotOverruleARequestTheLibraryKeeps) {
  simAddDevice("Sim A", 8, 0, freeMemForBound(384));
  iterStep = 128;
  requestEmulation();

  const WorkerRun run = runWorker(0);

  EXPECT_EQ(run.result, WORKER_COMPLETED);
  EXPECT_EQ(simCounts(0).emulationAllowed, std::vector<bool>(2, true));
}

TEST_F(SimTest, StopsWithoutPrintingOnceAnotherDeviceHasFailed) {
  const uint64_t freeMem = freeMemForBound(384);
  simAddDevice("Sim A", 8, 0, freeMem);
  failedDevice.store(3);

  const WorkerRun run = runWorker(0);

  EXPECT_EQ(run.result, WORKER_COMPLETED);
  EXPECT_EQ(run.streams.out, startUpLines(0, freeMem, 384));
  EXPECT_EQ(run.streams.err, "");
  EXPECT_EQ(failedDevice.load(), 3);
  EXPECT_EQ(simCounts(0).dgemms, 0);
}

// Below the reserve the bound wraps, capped where n*n still fits 32 bits;
// the orders then climb until the device runs out of memory.
TEST_F(SimTest, FreeMemoryBelowTheReserveFailsAtAllocation) {
  const uint64_t freeMem = uint64_t{10} << 20;
  simAddDevice("Sim A", 8, 0, freeMem);
  iterStep = 128;

  const WorkerRun run = runWorker(0);

  EXPECT_EQ(run.result, WORKER_FAILED);
  EXPECT_EQ(run.streams.out, startUpLines(0, freeMem, ORDER_LIMIT) + orderLines(0, {128, 256, 384, 512, 640, 768}));
  EXPECT_EQ(run.streams.err, "Error: cublasAlloc(C) failed at i = 768\n");
  EXPECT_EQ(simCounts(0).orders, (std::vector<uint32_t>{128, 256, 384, 512, 640}));
  expectFailedOrderBuffers(0, 768, 2);
}

}  // namespace
