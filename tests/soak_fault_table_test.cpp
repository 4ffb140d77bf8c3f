// The fault-model table: Veldrun and veldrun-soak on the same simulated node
// of three GPUs of one kind, under each fault model armed on one GPU, and
// under none. The soak must fail exactly the faulty GPU, for the right
// reason; what Veldrun does is recorded as its real result. The README shows
// this table.
//
// The node: 32 MiB free per GPU. Veldrun at speed 0 tests the orders 128 and
// 160 there, which take the first 0.6 MiB; the soak fills 12 % with slots of
// order 64 (enough to hold the stuck bit, and quick to compute on the host).
// The stuck bit is placed at 3.5 MiB, inside the soak's slots and far beyond
// Veldrun's matrices; the transient fault strikes each program's second
// DGEMM, within Veldrun's short run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "soak_sim/soak_runs.h"

namespace {

constexpr int FAULTY_GPU = 2;  // by PCI order; CUDA ordinal 0 on this node
constexpr uint64_t NODE_FREE_MEMORY = uint64_t{32} * 1024 * 1024;
constexpr uint64_t STUCK_BIT_OFFSET = uint64_t{7} * 512 * 1024;

struct Row {
  const char* name;
  bool faulty;
  SimFaultModel model;
  const char* soakReason;   // how the faulty GPU's final line goes on after "FAILED: "
  const char* soakResult;   // its result in the record
  int veldrunStatus;        // what Veldrun really does
  const char* veldrunLine;  // its verdict line
};

const Row ROWS[] = {
    {"NoFault", false, SimFaultModel::Slow, "", "passed", 0, "Veldrun PASSED."},
    {"OperandBitMultiplier", true, SimFaultModel::OperandBitMultiplier, "wrong product: ", "wrong-product", 0,
     "Veldrun PASSED."},
    {"StuckMemoryBit", true, SimFaultModel::StuckMemoryBit, "wrong product: ", "wrong-product", 0, "Veldrun PASSED."},
    {"WideOperandsMultiplier", true, SimFaultModel::WideOperandsMultiplier, "wrong product: ", "wrong-product", 0,
     "Veldrun PASSED."},
    {"TransientElement", true, SimFaultModel::TransientElement, "wrong product: ", "wrong-product", 1,
     "ERROR: Failed with device 0. Veldrun FAILED."},
    {"Slow", true, SimFaultModel::Slow, "slow: ", "slow", 0, "Veldrun PASSED."},
    {"NegativeOperands", true, SimFaultModel::NegativeOperands, "wrong product: ", "wrong-product", 0,
     "Veldrun PASSED."},
};

// Names a row in GoogleTest's messages.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class FaultTable : public ::testing::TestWithParam<Row> {};

SimNode nodeFor(const Row& row) {
  SimNode node;
  node.gpus = 3;
  node.freeMemory = NODE_FREE_MEMORY;
  if (row.faulty) node.faults.push_back({FAULTY_GPU, row.model});
  return node;
}

void placeFaults(const SimNode& node) {
  const int ordinal = simOrdinalOfIndex(node, FAULTY_GPU);
  simSetStuckBitOffset(ordinal, STUCK_BIT_OFFSET);
  simSetTransient(ordinal, 2, UINT64_MAX);
}

std::string lineStartingWith(const std::string& text, const std::string& prefix) {
  const std::vector<std::string> lines = linesStartingWith(text, prefix);
  return lines.size() == 1 ? lines[0] : "<" + std::to_string(lines.size()) + " lines start with " + prefix + ">";
}

TEST_P(FaultTable, TheSoakFailsTheFaultyGpuForItsReasonAndVeldrunDoesWhatTheTableSays) {
  const Row& row = GetParam();
  const SimNode node = nodeFor(row);
  char record[] = "/tmp/soak-fault-table-XXXXXX";
  const int fd = mkstemp(record);
  ASSERT_GE(fd, 0);
  close(fd);
  const Captured soak = runSoakOn(node, {"--time", "1s", "--memory", "12", "--seed", "7", "--json", record},
                                  [&node]() { placeFaults(node); });
  const std::string labels[] = {"GPU 0 (0000:10:00.0)", "GPU 1 (0000:18:00.0)", "GPU 2 (0000:20:00.0)"};
  for (int gpu = 0; gpu < 3; ++gpu) {
    const std::string line = lineStartingWith(soak.out, labels[gpu] + (gpu == FAULTY_GPU && row.faulty ? " F" : " p"));
    if (gpu == FAULTY_GPU && row.faulty) {
      EXPECT_EQ(line.rfind(labels[gpu] + " FAILED: " + row.soakReason, 0), 0u) << line << "\n" << soak.out;
    } else {
      EXPECT_EQ(line.rfind(labels[gpu] + " passed: ", 0), 0u) << line << "\n" << soak.out;
    }
  }
  std::ifstream file(record);
  const std::string json((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  unlink(record);
  const size_t faultyEntry = json.find("\"index\": 2,");
  ASSERT_NE(faultyEntry, std::string::npos) << json;
  EXPECT_EQ(json.find("\"result\": ", faultyEntry),
            json.find(std::string("\"result\": \"") + row.soakResult + "\"", faultyEntry))
      << json;
  if (row.faulty) {
    EXPECT_EQ(soak.status, 1) << soak.out << soak.err;
    EXPECT_NE(soak.out.find("veldrun-soak FAILED: " + labels[FAULTY_GPU] + "; seed 7\n"), std::string::npos)
        << soak.out;
  } else {
    EXPECT_EQ(soak.status, 0) << soak.out << soak.err;
    EXPECT_NE(soak.out.find("veldrun-soak PASSED: 3 GPUs, "), std::string::npos) << soak.out;
  }

  const Captured veldrun = runVeldrunOn(node, {"0", "1"}, [&node]() { placeFaults(node); });
  EXPECT_EQ(veldrun.status, row.veldrunStatus) << veldrun.out << veldrun.err;
  const std::vector<std::string> lines = linesOf(veldrun.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), row.veldrunLine) << veldrun.out;
  // Veldrun did test: each GPU reached its orders.
  EXPECT_NE(veldrun.out.find("Device 0: i = 128\n"), std::string::npos) << veldrun.out;
}

INSTANTIATE_TEST_SUITE_P(SoakAndVeldrun, FaultTable, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
