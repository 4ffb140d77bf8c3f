// The fault-model table: Veldrun and veldrun-soak on the same simulated node
// of three GPUs of one kind (or one GPU alone), under each fault model armed
// on one GPU, and under none. The soak must fail exactly the faulty GPU, for
// the right reason, and write its record; what Veldrun does is recorded as
// its real result. The README shows this table.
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
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "soak/soak_main.h"
#include "soak_sim/soak_runs.h"

namespace {

constexpr uint64_t NODE_FREE_MEMORY = uint64_t{32} * 1024 * 1024;
constexpr uint64_t BUSY_FREE_MEMORY = uint64_t{8} * 1024 * 1024;  // a leftover process holds the rest
constexpr uint64_t STUCK_BIT_OFFSET = uint64_t{7} * 512 * 1024;
constexpr uint32_t HANG_FLOOR_MS = 3000;  // the soak's hang limit here, instead of a minute

// What happens to the faulty GPU besides its fault model.
enum class Trouble {
  None,
  LessFreeMemory,  // BUSY_FREE_MEMORY free where the others have NODE_FREE_MEMORY
  Hang,            // its DGEMMs never return
};

struct Row {
  const char* name;
  int gpus;  // 3 of one kind, the last faulty; or 1, faulty
  bool faulty;
  SimFaultModel model;
  Trouble trouble;
  const char* soakReason;   // how the faulty GPU's final line goes on after "FAILED: "
  const char* soakResult;   // its result in the record
  int veldrunStatus;        // what Veldrun really does
  const char* veldrunLine;  // its verdict line; null: not run here (it would wait as long)
};

const Row ROWS[] = {
    {"NoFault", 3, false, SimFaultModel::Slow, Trouble::None, "", "passed", 0, "Veldrun PASSED."},
    {"OperandBitMultiplier", 3, true, SimFaultModel::OperandBitMultiplier, Trouble::None,
     "wrong product: ", "wrong-product", 0, "Veldrun PASSED."},
    {"StuckMemoryBit", 3, true, SimFaultModel::StuckMemoryBit, Trouble::None, "wrong product: ", "wrong-product", 0,
     "Veldrun PASSED."},
    {"WideOperandsMultiplier", 3, true, SimFaultModel::WideOperandsMultiplier, Trouble::None,
     "wrong product: ", "wrong-product", 0, "Veldrun PASSED."},
    {"TransientElement", 3, true, SimFaultModel::TransientElement, Trouble::None, "wrong product: ", "wrong-product", 1,
     "ERROR: Failed with device 0. Veldrun FAILED."},
    {"Slow", 3, true, SimFaultModel::Slow, Trouble::None, "slow: ", "slow", 0, "Veldrun PASSED."},
    {"NegativeOperands", 3, true, SimFaultModel::NegativeOperands, Trouble::None, "wrong product: ", "wrong-product", 0,
     "Veldrun PASSED."},
    {"UnevenFreeMemory", 3, true, SimFaultModel::Slow, Trouble::LessFreeMemory,
     "busy: 8.0 MiB free of 8.0 MiB, below 90 % of the 32.0 MiB free on GPU 0 (0000:10:00.0) of the same model "
     "(--min-free); not tested",
     "busy", 1, "ERROR: Failed with device 0. Veldrun FAILED."},
    {"ScheduleDependentSumsOnALoneGpu", 1, true, SimFaultModel::ScheduleDependentSums, Trouble::None,
     "irreproducible: compared product ", "irreproducible", 0, "Veldrun PASSED."},
    {"HungGpu", 3, true, SimFaultModel::Slow, Trouble::Hang, "hung: product ", "hung", 0, nullptr},
};

int faultyGpu(const Row& row) { return row.gpus - 1; }  // by PCI order; CUDA ordinal 0 on this node

// Names a row in GoogleTest's messages.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class FaultTable : public ::testing::TestWithParam<Row> {};

SimNode nodeFor(const Row& row) {
  SimNode node;
  node.gpus = row.gpus;
  node.freeMemory = NODE_FREE_MEMORY;
  if (row.faulty && row.trouble == Trouble::None) node.faults.push_back({faultyGpu(row), row.model});
  if (row.faulty && row.trouble == Trouble::LessFreeMemory) {
    node.freeMemoryByGpu.assign(static_cast<size_t>(row.gpus), NODE_FREE_MEMORY);
    node.freeMemoryByGpu.back() = BUSY_FREE_MEMORY;
  }
  return node;
}

// The faulty GPU's ordinal is 0: the node adds it first.
void placeFaults(const Row& row, const SimNode& node) {
  const int ordinal = simOrdinalOfIndex(node, faultyGpu(row));
  simSetStuckBitOffset(ordinal, STUCK_BIT_OFFSET);
  simSetTransient(ordinal, 2, UINT64_MAX);
  if (!row.faulty || row.trouble != Trouble::Hang) return;
  simHangDgemm(ordinal);
  soakHangFloorMs = HANG_FLOOR_MS;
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
                                  [&row, &node]() { placeFaults(row, node); });
  const std::string labels[] = {"GPU 0 (0000:10:00.0)", "GPU 1 (0000:18:00.0)", "GPU 2 (0000:20:00.0)"};
  const int faulty = faultyGpu(row);
  for (int gpu = 0; gpu < row.gpus; ++gpu) {
    const std::string line =
        lineStartingWith(soak.out, labels[gpu] + (gpu == faulty && row.faulty ? " FAILED: " : " passed: "));
    if (gpu == faulty && row.faulty) {
      EXPECT_EQ(line.rfind(labels[gpu] + " FAILED: " + row.soakReason, 0), 0u) << line << "\n" << soak.out;
    } else {
      EXPECT_EQ(line.rfind(labels[gpu] + " passed: ", 0), 0u) << line << "\n" << soak.out;
    }
  }
  // The record, whatever happened to the GPU, with its result.
  std::ifstream file(record);
  const nlohmann::json json = nlohmann::json::parse(file, nullptr, false);
  unlink(record);
  ASSERT_TRUE(json.is_object()) << soak.out << soak.err;
  ASSERT_EQ(json["gpus"].size(), static_cast<size_t>(row.gpus)) << json.dump();
  EXPECT_EQ(json["gpus"][static_cast<size_t>(faulty)]["result"], row.soakResult) << json.dump();
  if (row.faulty) {
    EXPECT_EQ(soak.status, 1) << soak.out << soak.err;
    EXPECT_EQ(json["verdict"], "FAILED");
    EXPECT_NE(soak.out.find("veldrun-soak FAILED: " + labels[faulty] + "; seed 7\n"), std::string::npos) << soak.out;
  } else {
    EXPECT_EQ(soak.status, 0) << soak.out << soak.err;
    EXPECT_NE(soak.out.find("veldrun-soak PASSED: 3 GPUs, "), std::string::npos) << soak.out;
  }
  if (row.veldrunLine == nullptr) return;
  const Captured veldrun = runVeldrunOn(node, {"0", "1"}, [&row, &node]() { placeFaults(row, node); });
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
