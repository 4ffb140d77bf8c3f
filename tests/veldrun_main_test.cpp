// The whole program against the simulated platform: each run is a child
// process, since most outcomes end the process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "driver/veldrun_main.h"
#include "sim_fixture.h"

namespace {

int runMain(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  return veldrunMain(static_cast<int>(argv.size()) - 1, argv.data());
}

Captured runVeldrun(const std::vector<std::string>& arguments, unsigned timeoutSeconds = 120) {
  return runInChild([&] { return runMain(arguments); }, timeoutSeconds);
}

// Waits until condition holds. Used in hooks to put the steps of two
// workers in a fixed order; a run that never gets there is ended by the
// child's time limit.
void awaitCondition(const std::function<bool()>& condition) {
  while (!condition()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool anotherDeviceFailed() { return failedDevice.load() != NO_FAILED_DEVICE; }

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

const char* const USAGE =
    "usage: Veldrun <speed setting> <iterations>\nSpeed settings:\n0 = iterate by 32 (default)\n1 = iterate by "
    "64\n2 = iterate by 128 (fastest)\n";

using Veldrun = SimTest;

TEST_F(Veldrun, WithoutArgumentsPrintsOnlyTheUsage) {
  simAddDevice("Sim A", 8, 0, freeMemForBound(256));
  for (const auto& arguments : {std::vector<std::string>{"Veldrun"}, std::vector<std::string>{}}) {
    const Captured run = runVeldrun(arguments);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, USAGE);
  }
}

struct SelectionCase {
  const char* name;
  std::vector<std::pair<int, int>> capabilities;
  bool countFails;
  int propertiesFailAt;  // -1: none
  std::string out;
};

void PrintTo(const SelectionCase& row, std::ostream* os) { *os << row.name; }

class Selection : public SimTest, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(Selection, EndsWithItsMessageAndStatus1) {
  const SelectionCase& row = GetParam();
  for (const auto& capability : row.capabilities) {
    simAddDevice("GPU " + std::to_string(capability.first) + "." + std::to_string(capability.second), capability.first,
                 capability.second, freeMemForBound(256));
  }
  if (row.countFails) simInjectFault(SimCall::DeviceCount, 0);
  if (row.propertiesFailAt >= 0) simInjectFault(SimCall::DeviceProperties, row.propertiesFailAt);

  const Captured run = runVeldrun({"Veldrun", "2"});

  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "sizeof(double) is 8\n" + row.out);
  EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Veldrun, Selection,
    ::testing::Values(
        SelectionCase{"OnlyOldDevices",
                      {{1, 0}, {1, 2}, {9999, 9999}},
                      false,
                      -1,
                      "deviceCount = 3\nTesting device 0: GPU 1.0\nTesting device 1: GPU 1.2\nTesting device 2: GPU "
                      "9999.9999\nNo suitable NVIDIA GPUs found. Aborting...\n"},
        SelectionCase{"NoDevice", {}, false, -1, "deviceCount = 0\nNo suitable NVIDIA GPUs found. Aborting...\n"},
        SelectionCase{
            "CountQueryFails", {{8, 0}}, true, -1, "deviceCount = 0\nNo suitable NVIDIA GPUs found. Aborting...\n"},
        SelectionCase{"PropertiesFail",
                      {{8, 0}, {8, 0}},
                      false,
                      1,
                      "deviceCount = 2\nTesting device 0: GPU 8.0\nCould not retrieve properties of device 1\n"}),
    [](const ::testing::TestParamInfo<SelectionCase>& info) { return std::string(info.param.name); });

TEST_F(Veldrun, RefusesMoreDevicesThanItCanTest) {
  for (int i = 0; i < 257; ++i) simAddDevice("Sim", 8, 0, freeMemForBound(128));

  const Captured run = runVeldrun({"Veldrun", "2"});

  EXPECT_EQ(run.status, 1);
  const std::vector<std::string> lines = linesOf(run.out);
  ASSERT_EQ(lines.size(), 2u + 257u + 1u);
  EXPECT_EQ(lines[258], "Testing device 256: Sim");
  EXPECT_EQ(lines.back(), "ERROR: More than 256 suitable NVIDIA GPUs found; device 256 cannot be tested. Aborting...");
}

TEST_F(Veldrun, PassesWhenEveryDevicePasses) {
  simAddDevice("Sim A", 8, 0, freeMemForBound(384));
  simAddDevice("Old", 1, 1, freeMemForBound(384));
  simAddDevice("Sim C", 9, 0, freeMemForBound(256));

  const Captured run = runVeldrun({"Veldrun", "2", "2"});

  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  const std::vector<std::string> lines = linesOf(run.out);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5),
            (std::vector<std::string>{"sizeof(double) is 8", "deviceCount = 3", "Testing device 0: Sim A",
                                      "Testing device 1: Old", "Testing device 2: Sim C"}));
  EXPECT_EQ(linesStartingWith(run.out, "Device 0"),
            (std::vector<std::string>{"Device 0: i = 128", "Device 0: i = 256", "Device 0: i = 128",
                                      "Device 0: i = 256", "Device 0 completed successfully"}));
  EXPECT_EQ(linesStartingWith(run.out, "Device 2"),
            (std::vector<std::string>{"Device 2: i = 128", "Device 2: i = 128", "Device 2 completed successfully"}));
  EXPECT_TRUE(linesStartingWith(run.out, "Device 1").empty());
  EXPECT_EQ(lines.back(), "Veldrun PASSED.");
}

// A site's request for FP64 emulation changes nothing, even from a cuBLAS
// that would keep emulating behind the math mode (the simulated platform's
// default): the program removes the request before the first handle, so
// every product of the run is native, and the run passes.
TEST_F(Veldrun, IgnoresTheSitesRequestForEmulation) {
  simAddDevice("Sim A", 8, 0, freeMemForBound(384));
  simAddDevice("Sim B", 9, 0, freeMemForBound(256));
  requestEmulation();

  // The child reports, after the verdict, how many products were native and
  // what is left of the request in its environment.
  const Captured run = runInChild([] {
    setenv("CUBLAS_EMULATION_STRATEGY", "eager", 1);                    // NOLINT(concurrency-mt-unsafe)
    setenv("CUBLAS_FIXEDPOINT_EMULATION_MANTISSA_BIT_COUNT", "79", 1);  // NOLINT(concurrency-mt-unsafe)
    const int status = runMain({"Veldrun", "2", "2"});
    for (int device = 0; device < 2; ++device) {
      const std::vector<bool> emulation = simCounts(device).emulationAllowed;
      std::printf("device %d: %d of %d products native\n", device,
                  static_cast<int>(std::count(emulation.begin(), emulation.end(), false)),
                  static_cast<int>(emulation.size()));
    }
    for (const char* name :
         {EMULATION_REQUEST, "CUBLAS_EMULATION_STRATEGY", "CUBLAS_FIXEDPOINT_EMULATION_MANTISSA_BIT_COUNT"}) {
      const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): the workers have ended
      std::printf("%s=%s\n", name, value != nullptr ? value : "(unset)");
    }
    return status;
  });

  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  const std::vector<std::string> lines = linesOf(run.out);
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 6, lines.end()),
            (std::vector<std::string>{"Veldrun PASSED.", "device 0: 4 of 4 products native",
                                      "device 1: 2 of 2 products native", "CUBLAS_EMULATE_DOUBLE_PRECISION=0",
                                      "CUBLAS_EMULATION_STRATEGY=(unset)",
                                      "CUBLAS_FIXEDPOINT_EMULATION_MANTISSA_BIT_COUNT=(unset)"}));
}

// The request cannot be cleared (setenv runs out of memory): the run ends
// before its first CUDA call, rather than test with cuBLAS free to emulate.
TEST_F(Veldrun, EndsWhenTheEmulationRequestCannotBeCleared) {
  simAddDevice("Sim A", 8, 0, freeMemForBound(384));
  simInjectFault(SimCall::SetEnvironment, 0);

  const Captured run = runVeldrun({"Veldrun", "2"});

  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out,
            "sizeof(double) is 8\nERROR: Could not clear the request for FP64 emulation from the environment. "
            "Aborting...\n");
  EXPECT_EQ(run.err, "");
}

TEST_F(Veldrun, NoPassesIsAPass) {
  simAddDevice("Sim A", 8, 0, freeMemForBound(384));
  simAddDevice("Sim B", 8, 0, freeMemForBound(384));
  for (const char* passes : {"0", "-4"}) {
    const Captured run = runVeldrun({"Veldrun", "1", passes});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(contains(linesOf(run.out), "Device 0 completed successfully"));
    EXPECT_TRUE(contains(linesOf(run.out), "Device 1 completed successfully"));
    EXPECT_TRUE(linesStartingWith(run.out, "Device 0: i").empty());
    EXPECT_EQ(linesOf(run.out).back(), "Veldrun PASSED.");
  }
}

// Another process holds all but 30 MiB of device 1: at speed 2 not one order
// fits, and the run fails naming it instead of passing untested. Asked for
// no pass, the run still passes.
TEST_F(Veldrun, AGpuWithoutRoomForOneOrderFailsTheRun) {
  simAddDevice("Sim A", 8, 0, freeMemForBound(384));
  simAddDevice("Sim B", 8, 0, uint64_t{30} * 1024 * 1024);

  const Captured run = runVeldrun({"Veldrun", "2"});

  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: only 30 MiB free on device 1: no matrix order fits\n");
  EXPECT_TRUE(contains(linesOf(run.out), "freeMem(MB) = 30         iterSize = 128"));
  EXPECT_TRUE(linesStartingWith(run.out, "Device 1").empty());
  EXPECT_EQ(linesOf(run.out).back(), "ERROR: Failed with device 1. Veldrun FAILED.");

  const Captured noPass = runVeldrun({"Veldrun", "2", "0"});
  EXPECT_EQ(noPass.status, 0);
  EXPECT_EQ(noPass.err, "");
  EXPECT_EQ(linesOf(noPass.out).back(), "Veldrun PASSED.");
}

// Two GPUs at speed 1 with 2 passes; device 1 computes one wrong element at
// order 640, and device 0, still busy, stops at its next order.
TEST_F(Veldrun, OneWrongElementFailsTheRunAndStopsTheOtherDevice) {
  simAddDevice("Sim A", 8, 0, freeMemForBound(2048));
  simAddDevice("Sim B", 8, 0, freeMemForBound(1024));
  // Device 0's first product finishes only once device 1 has failed.
  simSetDgemmHook(0, [] { awaitCondition(anotherDeviceFailed); });
  simInjectWrongElement(1, 640, 17 * 640 + 3, 1282.5);

  const Captured run = runVeldrun({"Veldrun", "1", "2"});

  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: cublasDgemm returned an invalid result at location 17,3 in iteration 640 on device 1\n");
  const std::vector<std::string> lines = linesOf(run.out);
  EXPECT_TRUE(contains(lines, "1282.500000"));
  EXPECT_EQ(linesStartingWith(run.out, "Device 1").back(), "Device 1: i = 640");
  EXPECT_EQ(linesStartingWith(run.out, "Device 0"), std::vector<std::string>{"Device 0: i = 128"});
  EXPECT_EQ(lines.back(), "ERROR: Failed with device 1. Veldrun FAILED.");
}

// Device 1 fails first in time, device 0 later; device 0 is joined first,
// and the run names the device that stored its ordinal last.
TEST_F(Veldrun, TheFirstWorkerIsExaminedFirst) {
  simAddDevice("Sim A", 8, 0, freeMemForBound(384));
  simAddDevice("Sim B", 8, 0, freeMemForBound(384));
  // Device 1's product fails once device 0 is inside its own, which then
  // finishes, wrong, after device 1 has stored its ordinal.
  simSetDgemmHook(1, [] { awaitCondition([] { return simCounts(0).dgemmsEntered > 0; }); });
  simSetDgemmHook(0, [] { awaitCondition([] { return failedDevice.load() == 1; }); });
  simInjectWrongElement(0, 128, 0, 0.0);
  simInjectFault(SimCall::Dgemm, 1, 128);

  const Captured run = runVeldrun({"Veldrun", "2"});

  EXPECT_EQ(run.status, 1);
  const std::vector<std::string> errors = linesOf(run.err);
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "Error: cublasDgemm failed!",
                        "Error: cublasDgemm returned an invalid result at location 0,0 in iteration 128 on device 0"}));
  EXPECT_EQ(linesOf(run.out).back(), "ERROR: Failed with device 0. Veldrun FAILED.");
}

TEST_F(Veldrun, AWorkerThatCannotStartFailsItsDevice) {
  simAddDevice("Sim A", 8, 0, freeMemForBound(384));
  simAddDevice("Sim B", 8, 0, freeMemForBound(384));
  simInjectFault(SimCall::ThreadCreate, 1);

  const Captured run = runVeldrun({"Veldrun", "2"});

  EXPECT_EQ(run.status, 1);
  const std::vector<std::string> lines = linesOf(run.out);
  EXPECT_TRUE(contains(lines, "ERROR: Could not start the test thread for device 1: Resource temporarily unavailable"));
  EXPECT_TRUE(linesStartingWith(run.out, "device = 1").empty());
  EXPECT_EQ(lines.back(), "ERROR: Failed with device 1. Veldrun FAILED.");
}

// The FAILED exit does not wait for a worker stuck inside a library call,
// and every line printed before it reaches its stream.
TEST_F(Veldrun, FailsPromptlyWhileAnotherWorkerIsStuck) {
  simAddDevice("Sim A", 8, 0, freeMemForBound(384));
  simAddDevice("Sim B", 8, 0, freeMemForBound(384));
  // Device 0 fails only once device 1 is stuck inside its first product.
  simSetDgemmHook(0, [] { awaitCondition([] { return simCounts(1).dgemmsEntered > 0; }); });
  simInjectFault(SimCall::Synchronize, 0, 160);
  simHangDgemm(1);

  const Captured run = runVeldrun({"Veldrun", "0"}, 60);

  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: cudaThreadSynchronize returned unspecified launch failure\n");
  const std::vector<std::string> lines = linesOf(run.out);
  EXPECT_TRUE(contains(lines, "Device 1: i = 128"));
  EXPECT_EQ(lines.back(), "ERROR: Failed with device 0. Veldrun FAILED.");
}

// A run killed while a GPU hangs still shows how far it got.
TEST_F(Veldrun, ProgressIsVisibleWhenARunIsKilled) {
  simAddDevice("Sim A", 8, 0, freeMemForBound(384));
  simHangDgemm(0);

  const Captured run = runVeldrun({"Veldrun", "0"}, 3);

  EXPECT_EQ(run.status, 128 + SIGALRM);
  EXPECT_EQ(linesOf(run.out).back(), "Device 0: i = 128");
}

}  // namespace
