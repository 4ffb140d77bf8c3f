// The simulated platform itself, where a fault of the simulation would let
// the soak's tests pass for the wrong reason: each fault model changes
// exactly the values it stands for and nothing else, the stuck bit lies
// where only a check that fills most of the memory reaches, simulated time
// shows a slow device, and the misuses a program can commit are caught.
#include <cublas_v2.h>
#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "device/double_memset.h"
#include "sim/sim_state.h"
#include "sim_fixture.h"

namespace {

constexpr uint64_t MIB = uint64_t{1} << 20;

uint64_t bitsOf(double value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

double valueOf(uint64_t bits) {
  double value = 0;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

double* deviceMatrix(uint32_t n) {
  void* pointer = nullptr;
  EXPECT_EQ(cudaMalloc(&pointer, uint64_t{n} * n * sizeof(double)), cudaSuccess);
  return static_cast<double*>(pointer);
}

void upload(double* device, const std::vector<double>& host) {
  EXPECT_EQ(cudaMemcpyAsync(device, host.data(), host.size() * sizeof(double), cudaMemcpyHostToDevice, nullptr),
            cudaSuccess);
}

std::vector<double> download(const double* device, size_t count) {
  std::vector<double> host(count);
  EXPECT_EQ(cudaMemcpyAsync(host.data(), device, count * sizeof(double), cudaMemcpyDeviceToHost, nullptr), cudaSuccess);
  return host;
}

// C = A * B on the calling thread's device through a fresh handle, on
// stream.
cublasStatus_t dgemm(uint32_t n, const double* a, const double* b, double* c, cudaStream_t stream = nullptr) {
  cublasHandle_t handle = nullptr;
  EXPECT_EQ(cublasCreate(&handle), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(cublasSetStream(handle, stream), CUBLAS_STATUS_SUCCESS);
  const double one = 1.0;
  const double zero = 0.0;
  const auto order = static_cast<int>(n);
  const cublasStatus_t status =
      cublasDgemm(handle, CUBLAS_OP_N, CUBLAS_OP_N, order, order, order, &one, a, order, b, order, &zero, c, order);
  EXPECT_EQ(cublasDestroy(handle), CUBLAS_STATUS_SUCCESS);
  return status;
}

// One product term a * b and what the armed model must make of it.
struct Term {
  double a;
  double b;
  double expected;
};

double lowBitFlipped(double value) { return valueOf(bitsOf(value) ^ 1); }
double oneUlpLarger(double value) { return valueOf(bitsOf(value) + 1); }

struct MultiplierCase {
  const char* name;
  bool armed;
  SimFaultModel model;
  std::vector<Term> terms;
};

// 2^-35 is fraction bit 17 of a number in [1, 2); 2^-19 fraction bit 33, the
// lowest of the top 20 significand bits; 2^-20 fraction bit 32, the highest
// of the low ones.
const double BIT17 = std::ldexp(1.0, -35);
const double BIT18 = std::ldexp(1.0, -34);
const double BIT33 = std::ldexp(1.0, -19);
const double BIT32 = std::ldexp(1.0, -20);
const double BIT7 = std::ldexp(1.0, -45);

const std::vector<MultiplierCase>& multiplierCases() {
  static const std::vector<MultiplierCase> cases = {
      {"NoModel",
       false,
       SimFaultModel::OperandBitMultiplier,
       {{1 + BIT17, 1.0, 1 + BIT17}, {-3.0, -5.0, 15.0}, {1 + BIT32, 1 + BIT7, (1 + BIT32) * (1 + BIT7)}}},
      {"OperandBit",
       true,
       SimFaultModel::OperandBitMultiplier,
       {{1 + BIT17, 1.0, lowBitFlipped(1 + BIT17)},
        {-(1 + BIT17) * 4, 0.5, lowBitFlipped(-(1 + BIT17) * 2)},
        {1 + BIT18, 1.0, 1 + BIT18},
        {3.0, 1 + BIT17, 3 * (1 + BIT17)},  // only a's bit trips it
        {1 + BIT17, 0.0, 0.0}}},            // a zero term stays zero
      {"WideOperands",
       true,
       SimFaultModel::WideOperandsMultiplier,
       {{1 + BIT32, 1 + BIT7, lowBitFlipped((1 + BIT32) * (1 + BIT7))},
        {1 + BIT33, 1 + BIT7, (1 + BIT33) * (1 + BIT7)},
        {1 + BIT32, 1 + BIT33, (1 + BIT32) * (1 + BIT33)},
        {-(1 + BIT7), 1 + BIT32, lowBitFlipped(-(1 + BIT7) * (1 + BIT32))},
        {1 + BIT17, 3.0, 3 * (1 + BIT17)}}},
      {"NegativeOperands",
       true,
       SimFaultModel::NegativeOperands,
       {{-3.0, -5.0, oneUlpLarger(15.0)},
        {-3.0, 5.0, -15.0},
        {3.0, -5.0, -15.0},
        {-(1 + BIT17), -(1 + BIT7), oneUlpLarger((1 + BIT17) * (1 + BIT7))}}},
  };
  return cases;
}

// Names a row where a failure is reported.
void PrintTo(const MultiplierCase& row, std::ostream* out) { *out << row.name; }

class MultiplierFault : public SimTest, public ::testing::WithParamInterface<MultiplierCase> {};

// Diagonal A and B make every element of the product one term: the
// diagonal's terms a_i * b_i, and terms with a zero everywhere else.
TEST_P(MultiplierFault, ChangesExactlyTheTermsItStandsFor) {
  const MultiplierCase& row = GetParam();
  const int device = simAddDevice("Sim A", 9, 0, 64 * MIB);
  if (row.armed) simInjectFaultModel(device, row.model);
  ASSERT_EQ(cudaSetDevice(device), cudaSuccess);
  const auto n = static_cast<uint32_t>(row.terms.size());
  std::vector<double> a(size_t{n} * n, 0.0);
  std::vector<double> b(size_t{n} * n, 0.0);
  for (uint32_t i = 0; i < n; ++i) {
    a[size_t{i} * n + i] = row.terms[i].a;
    b[size_t{i} * n + i] = row.terms[i].b;
  }
  double* const deviceA = deviceMatrix(n);
  double* const deviceB = deviceMatrix(n);
  double* const deviceC = deviceMatrix(n);
  upload(deviceA, a);
  upload(deviceB, b);
  ASSERT_EQ(dgemm(n, deviceA, deviceB, deviceC), CUBLAS_STATUS_SUCCESS);
  const std::vector<double> c = download(deviceC, size_t{n} * n);
  uint64_t changed = 0;
  for (uint32_t column = 0; column < n; ++column) {
    for (uint32_t row_ = 0; row_ < n; ++row_) {
      const double expected = row_ == column ? row.terms[row_].expected : 0.0;
      EXPECT_EQ(bitsOf(c[size_t{column} * n + row_]), bitsOf(expected))
          << row.name << " (" << row_ << ", " << column << ")";
    }
  }
  for (const Term& term : row.terms) changed += bitsOf(term.a * term.b) != bitsOf(term.expected) ? 1 : 0;
  const SimDeviceCounts counts = simCounts(device);
  EXPECT_EQ(counts.faultStrikes, changed) << row.name;
  EXPECT_EQ(counts.misuses, 0) << row.name;
  for (double* buffer : {deviceA, deviceB, deviceC}) EXPECT_EQ(cudaFree(buffer), cudaSuccess);
}

INSTANTIATE_TEST_SUITE_P(Sim, MultiplierFault, ::testing::ValuesIn(multiplierCases()),
                         [](const ::testing::TestParamInfo<MultiplierCase>& info) { return info.param.name; });

using SimFaults = SimTest;

// The accumulator fault strikes an element only when every one of its terms
// has two full-width operands (a set fraction bit among bits 0..20): the
// same product on an unarmed device is the reference, and the armed one
// differs from it in exactly those elements, by their lowest bit.
TEST_F(SimFaults, WideSumsStrikeOnlyElementsOfFullWidthTermsAlone) {
  constexpr uint32_t n = 4;
  const double wide = 1 + std::ldexp(1.0, -40);    // fraction bit 12
  const double narrow = 1 + std::ldexp(1.0, -30);  // fraction bit 22: its significand is 31 bits wide
  // Rows of A: all wide; one narrow term; one zero term; all wide.
  // Columns of B: all wide; all wide; one narrow term; all wide.
  std::vector<double> a(size_t{n} * n, wide);
  std::vector<double> b(size_t{n} * n, wide);
  a[size_t{2} * n + 1] = narrow;  // A(1, 2)
  a[size_t{3} * n + 2] = 0.0;     // A(2, 3)
  b[size_t{2} * n + 1] = narrow;  // B(1, 2)
  const bool wideRow[n] = {true, false, false, true};
  const bool wideColumn[n] = {true, true, false, true};
  const int clean = simAddDevice("Sim A", 9, 0, 64 * MIB);
  const int armed = simAddDevice("Sim A", 9, 0, 64 * MIB);
  simInjectFaultModel(armed, SimFaultModel::WideSumAccumulator);
  std::vector<double> cleanProduct;
  std::vector<double> armedProduct;
  for (const int device : {clean, armed}) {
    ASSERT_EQ(cudaSetDevice(device), cudaSuccess);
    double* const deviceA = deviceMatrix(n);
    double* const deviceB = deviceMatrix(n);
    double* const deviceC = deviceMatrix(n);
    upload(deviceA, a);
    upload(deviceB, b);
    ASSERT_EQ(dgemm(n, deviceA, deviceB, deviceC), CUBLAS_STATUS_SUCCESS);
    if (device == armed) {
      armedProduct = download(deviceC, size_t{n} * n);
    } else {
      cleanProduct = download(deviceC, size_t{n} * n);
    }
    for (double* buffer : {deviceA, deviceB, deviceC}) EXPECT_EQ(cudaFree(buffer), cudaSuccess);
  }
  uint64_t struck = 0;
  for (uint32_t column = 0; column < n; ++column) {
    for (uint32_t row = 0; row < n; ++row) {
      const size_t index = size_t{column} * n + row;
      const bool strikes = wideRow[row] && wideColumn[column];
      struck += strikes ? 1 : 0;
      EXPECT_EQ(bitsOf(armedProduct[index]), bitsOf(cleanProduct[index]) ^ (strikes ? 1U : 0U))
          << "(" << row << ", " << column << ")";
    }
  }
  EXPECT_EQ(struck, 6U);
  EXPECT_EQ(simCounts(armed).faultStrikes, struck);
  EXPECT_EQ(simCounts(clean).faultStrikes, 0U);
}

// A column that rounds otherwise summed in reverse: 1 + 2^-53 + 2^-53 is 1
// in order (each tie goes to even) and 1 + 2^-52 in reverse. The model
// reverses every third such product; an exact product changes nothing and
// does not count.
TEST_F(SimFaults, ScheduleDependentSumsAlternateOnlyWhereTheOrderRounds) {
  const int device = simAddDevice("Sim A", 9, 0, 64 * MIB);
  simInjectFaultModel(device, SimFaultModel::ScheduleDependentSums);
  ASSERT_EQ(cudaSetDevice(device), cudaSuccess);
  constexpr uint32_t n = 3;
  const double tiny = std::ldexp(1.0, -53);
  std::vector<double> rounded(size_t{n} * n, 0.0);
  rounded[0] = 1.0;               // A(0, 0)
  rounded[n] = tiny;              // A(0, 1)
  rounded[size_t{2} * n] = tiny;  // A(0, 2)
  std::vector<double> exact(size_t{n} * n, 0.0);
  exact[0] = 1.0;
  exact[n] = 2.0;
  exact[size_t{2} * n] = 4.0;
  std::vector<double> ones(size_t{n} * n, 0.0);
  for (uint32_t k = 0; k < n; ++k) ones[k] = 1.0;  // B's first column
  double* const deviceA = deviceMatrix(n);
  double* const deviceB = deviceMatrix(n);
  double* const deviceC = deviceMatrix(n);
  upload(deviceB, ones);
  struct Step {
    const std::vector<double>* a;
    double expected;
  };
  const Step steps[] = {
      {&rounded, 1 + 2 * tiny}, {&exact, 7.0}, {&rounded, 1.0}, {&rounded, 1.0}, {&rounded, 1 + 2 * tiny}};
  for (const Step& step : steps) {
    upload(deviceA, *step.a);
    ASSERT_EQ(dgemm(n, deviceA, deviceB, deviceC), CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(bitsOf(download(deviceC, size_t{n} * n)[0]), bitsOf(step.expected)) << step.expected;
  }
  EXPECT_EQ(simCounts(device).faultStrikes, 2u);
  for (double* buffer : {deviceA, deviceB, deviceC}) EXPECT_EQ(cudaFree(buffer), cudaSuccess);
}

// A * I = A for five products in a row: the transient changes one element of
// the product it is set for, and no other product.
TEST_F(SimFaults, TransientStrikesOneElementOfOneProductOnce) {
  struct Row {
    uint64_t product;
    uint64_t element;      // as set; beyond the product: the middle one
    uint64_t struckIndex;  // where it must strike
  };
  constexpr uint32_t n = 8;
  for (const Row& row : {Row{3, UINT64_MAX, n / 2 * n + n / 2}, Row{1, 5, 5}, Row{5, 63, 63}}) {
    simReset();
    const int device = simAddDevice("Sim A", 9, 0, 64 * MIB);
    simInjectFaultModel(device, SimFaultModel::TransientElement);
    if (row.element != UINT64_MAX) simSetTransient(device, row.product, row.element);
    ASSERT_EQ(cudaSetDevice(device), cudaSuccess);
    std::vector<double> a(size_t{n} * n);
    std::vector<double> identity(size_t{n} * n, 0.0);
    for (uint32_t i = 0; i < n * n; ++i) a[i] = 1.5 + i;
    for (uint32_t i = 0; i < n; ++i) identity[i * n + i] = 1.0;
    double* const deviceA = deviceMatrix(n);
    double* const deviceB = deviceMatrix(n);
    double* const deviceC = deviceMatrix(n);
    upload(deviceA, a);
    upload(deviceB, identity);
    for (uint64_t product = 1; product <= 5; ++product) {
      ASSERT_EQ(dgemm(n, deviceA, deviceB, deviceC), CUBLAS_STATUS_SUCCESS);
      const std::vector<double> c = download(deviceC, size_t{n} * n);
      for (uint32_t i = 0; i < n * n; ++i) {
        const bool struck = product == row.product && i == row.struckIndex;
        EXPECT_EQ(bitsOf(c[i]), bitsOf(a[i]) ^ (struck ? 1 : 0)) << "product " << product << ", element " << i;
      }
    }
    EXPECT_EQ(simCounts(device).faultStrikes, 1u);
    for (double* buffer : {deviceA, deviceB, deviceC}) EXPECT_EQ(cudaFree(buffer), cudaSuccess);
  }
}

// Every way of writing device memory, writing zeros.
struct Writer {
  const char* name;
  std::function<void(double* destination, double* scratch, uint32_t n)> write;
};

const std::vector<Writer>& writers() {
  static const std::vector<Writer> all = {
      {"Memset",
       [](double* destination, double*, uint32_t n) {
         EXPECT_EQ(cudaMemsetAsync(destination, 0, uint64_t{n} * n * sizeof(double), nullptr), cudaSuccess);
       }},
      {"CopyFromHost",
       [](double* destination, double*, uint32_t n) { upload(destination, std::vector<double>(size_t{n} * n)); }},
      {"CopyOnDevice",
       [](double* destination, double* scratch, uint32_t n) {
         EXPECT_EQ(cudaMemsetAsync(scratch, 0, uint64_t{n} * n * sizeof(double), nullptr), cudaSuccess);
         EXPECT_EQ(
             cudaMemcpyAsync(destination, scratch, uint64_t{n} * n * sizeof(double), cudaMemcpyDeviceToDevice, nullptr),
             cudaSuccess);
       }},
      {"FillKernel", [](double* destination, double*, uint32_t n) { launchDoubleMemset(destination, n, 0.0); }},
      {"Dgemm",
       [](double* destination, double* scratch, uint32_t n) {
         EXPECT_EQ(cudaMemsetAsync(scratch, 0, uint64_t{n} * n * sizeof(double), nullptr), cudaSuccess);
         EXPECT_EQ(dgemm(n, scratch, scratch, destination), CUBLAS_STATUS_SUCCESS);
       }},
  };
  return all;
}

// Device memory of eight buffers of order 128 (128 KiB each, 1 MiB in all),
// plus a scratch buffer of the same order.
constexpr uint32_t STUCK_ORDER = 128;
constexpr uint64_t STUCK_BUFFER_BYTES = uint64_t{STUCK_ORDER} * STUCK_ORDER * sizeof(double);
constexpr int STUCK_BUFFERS = 8;

// The whole memory written with zeros reads back zero except for one bit, in
// its last quarter: a check that fills its first eighth never meets it,
// whatever writes there.
TEST_F(SimFaults, StuckBitSetsOneBitBeyondTheFirstEighthWhateverWritesThere) {
  for (const Writer& writer : writers()) {
    simReset();
    const uint64_t capacity = (STUCK_BUFFERS + 1) * STUCK_BUFFER_BYTES;
    const int device = simAddDevice("Sim A", 9, 0, capacity);
    simInjectFaultModel(device, SimFaultModel::StuckMemoryBit);
    const uint64_t stuck = simStuckBitOffset(device);
    EXPECT_GE(stuck, capacity / 4 * 3) << writer.name;
    EXPECT_LT(stuck, capacity) << writer.name;
    ASSERT_EQ(cudaSetDevice(device), cudaSuccess);
    std::vector<double*> buffers;
    for (int buffer = 0; buffer <= STUCK_BUFFERS; ++buffer) buffers.push_back(deviceMatrix(STUCK_ORDER));
    double* const scratch = buffers.front();  // the first eighth holds the scratch buffer
    EXPECT_EQ(simDeviceOffset(scratch), 0u);
    ASSERT_EQ(cudaMemsetAsync(scratch, 0, STUCK_BUFFER_BYTES, nullptr), cudaSuccess);
    uint64_t nonzero = 0;
    for (int buffer = 1; buffer <= STUCK_BUFFERS; ++buffer) {
      double* const destination = buffers[static_cast<size_t>(buffer)];
      writer.write(destination, scratch, STUCK_ORDER);
      const std::vector<double> read = download(destination, size_t{STUCK_ORDER} * STUCK_ORDER);
      const uint64_t base = simDeviceOffset(destination);
      EXPECT_EQ(base, static_cast<uint64_t>(buffer) * STUCK_BUFFER_BYTES) << writer.name;
      std::vector<unsigned char> bytes(STUCK_BUFFER_BYTES);
      std::memcpy(bytes.data(), read.data(), bytes.size());
      for (uint64_t at = 0; at < bytes.size(); ++at) {
        if (bytes[at] == 0) continue;
        ++nonzero;
        EXPECT_EQ(base + at, stuck) << writer.name;
        EXPECT_EQ(bytes[at], 0x08) << writer.name;
      }
    }
    EXPECT_EQ(nonzero, 1u) << writer.name;
    const std::vector<double> scratchRead = download(scratch, size_t{STUCK_ORDER} * STUCK_ORDER);
    for (const double value : scratchRead) ASSERT_EQ(bitsOf(value), 0u) << writer.name;
    EXPECT_EQ(simCounts(device).misuses, 0) << writer.name;
    for (double* buffer : buffers) EXPECT_EQ(cudaFree(buffer), cudaSuccess);
  }
}

// Simulated time: a DGEMM of order n takes 2n^3 / rate on its stream, a
// slow device 1 / 0.7 of its peer's, and a stream that waits for an event
// goes on from the event's time.
TEST_F(SimFaults, EventsTimeDgemmsAtTheDevicesRate) {
  constexpr uint32_t n = 64;
  const int peer = simAddDevice("Sim A", 9, 0, 64 * MIB);
  const int slow = simAddDevice("Sim A", 9, 0, 64 * MIB);
  const int faster = simAddDevice("Sim A", 9, 0, 64 * MIB);
  simInjectFaultModel(slow, SimFaultModel::Slow);
  simSetDgemmRate(faster, 2 * SIM_DEFAULT_DGEMM_RATE);
  const double expectedMs = 2.0 * n * n * n / SIM_DEFAULT_DGEMM_RATE * 1e3;
  struct Row {
    int device;
    double milliseconds;
  };
  for (const Row& row : {Row{peer, expectedMs}, Row{slow, expectedMs / 0.7}, Row{faster, expectedMs / 2}}) {
    ASSERT_EQ(cudaSetDevice(row.device), cudaSuccess);
    cudaStream_t stream = nullptr;
    cudaStream_t waiting = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(cudaStreamCreateWithFlags(&waiting, cudaStreamNonBlocking), cudaSuccess);
    cudaEvent_t start = nullptr;
    cudaEvent_t end = nullptr;
    cudaEvent_t afterWait = nullptr;
    for (cudaEvent_t* event : {&start, &end, &afterWait}) {
      ASSERT_EQ(cudaEventCreateWithFlags(event, cudaEventDefault), cudaSuccess);
    }
    double* const a = deviceMatrix(n);
    double* const c = deviceMatrix(n);
    ASSERT_EQ(cudaMemsetAsync(a, 0, uint64_t{n} * n * sizeof(double), stream), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(start, stream), cudaSuccess);
    ASSERT_EQ(dgemm(n, a, a, c, stream), CUBLAS_STATUS_SUCCESS);
    ASSERT_EQ(cudaEventRecord(end, stream), cudaSuccess);
    ASSERT_EQ(cudaStreamWaitEvent(waiting, end, 0), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(afterWait, waiting), cudaSuccess);
    ASSERT_EQ(cudaEventSynchronize(end), cudaSuccess);
    float dgemmMs = 0;
    float waitedMs = 0;
    ASSERT_EQ(cudaEventElapsedTime(&dgemmMs, start, end), cudaSuccess);
    ASSERT_EQ(cudaEventElapsedTime(&waitedMs, start, afterWait), cudaSuccess);
    EXPECT_NEAR(dgemmMs, row.milliseconds, row.milliseconds * 1e-5) << row.device;
    EXPECT_GE(waitedMs, dgemmMs) << row.device;
    for (cudaEvent_t event : {start, end, afterWait}) EXPECT_EQ(cudaEventDestroy(event), cudaSuccess);
    for (cudaStream_t each : {stream, waiting}) EXPECT_EQ(cudaStreamDestroy(each), cudaSuccess);
    for (double* buffer : {a, c}) EXPECT_EQ(cudaFree(buffer), cudaSuccess);
    const SimDeviceCounts counts = simCounts(row.device);
    EXPECT_EQ(counts.misuses, 0);
    EXPECT_EQ(counts.liveStreams, 0);
    EXPECT_EQ(counts.liveEvents, 0);
    EXPECT_EQ(counts.liveHandles, 0);
    EXPECT_EQ(counts.liveAllocations, 0);
  }
}

// The host's side of the time model: a wait moves the host's clock up to
// the work waited for, an event in the host's future is not ready, work
// queued at host time t starts no earlier than t, copies cross the host link
// at its set rate, and a timing-only product takes its time without data.
TEST_F(SimFaults, TheHostHasAClockThatWaitsMoveAndThatWorkQueuedLaterStartsFrom) {
  constexpr uint32_t n = 64;
  const uint64_t bytes = uint64_t{n} * n * sizeof(double);
  const int device = simAddDevice("Sim A", 9, 0, 64 * MIB);
  simSetHostLinkRate(1e9);  // 1 byte per nanosecond: bytes / 1000 microseconds
  simSetTimingOnly(device, 4 * MIB);
  ASSERT_EQ(cudaSetDevice(device), cudaSuccess);
  cudaStream_t first = nullptr;
  cudaStream_t idle = nullptr;
  ASSERT_EQ(cudaStreamCreateWithFlags(&first, cudaStreamNonBlocking), cudaSuccess);
  ASSERT_EQ(cudaStreamCreateWithFlags(&idle, cudaStreamNonBlocking), cudaSuccess);
  cudaEvent_t copied = nullptr;
  cudaEvent_t later = nullptr;
  cudaEvent_t timed = nullptr;
  for (cudaEvent_t* event : {&copied, &later, &timed}) {
    ASSERT_EQ(cudaEventCreateWithFlags(event, cudaEventDefault), cudaSuccess);
  }
  double* const a = deviceMatrix(n);
  double* pinned = nullptr;
  ASSERT_EQ(cudaMallocHost(reinterpret_cast<void**>(&pinned), bytes), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(pinned, a, bytes, cudaMemcpyDeviceToHost, first), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(copied, first), cudaSuccess);
  const double copyUs = 2.0 + static_cast<double>(bytes) / 1e3;
  EXPECT_EQ(simHostMicroseconds(), 0.0);
  EXPECT_EQ(cudaEventQuery(copied), cudaErrorNotReady);
  ASSERT_EQ(cudaEventSynchronize(copied), cudaSuccess);
  EXPECT_NEAR(simHostMicroseconds(), copyUs, 1e-6);
  EXPECT_EQ(cudaEventQuery(copied), cudaSuccess);
  // A stream idle since time 0 starts what the host queues now at the host's
  // time, not at its own.
  ASSERT_EQ(cudaMemsetAsync(a, 0, bytes, idle), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(later, idle), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(idle), cudaSuccess);
  EXPECT_GT(simHostMicroseconds(), copyUs + 2.0);
  // A timing-only product of order 1024 (8 MiB a matrix): its DGEMM takes
  // its time at the device's rate, with no memory behind it.
  constexpr uint32_t big = 1024;
  double* const matrix = deviceMatrix(big);
  const double beforeUs = simHostMicroseconds();
  ASSERT_EQ(dgemm(big, matrix, matrix, matrix, idle), CUBLAS_STATUS_SUCCESS);
  ASSERT_EQ(cudaEventRecord(timed, idle), cudaSuccess);
  ASSERT_EQ(cudaEventSynchronize(timed), cudaSuccess);
  const double dgemmUs = 2.0 * big * big * big / SIM_DEFAULT_DGEMM_RATE * 1e6;
  EXPECT_NEAR(simHostMicroseconds() - beforeUs, dgemmUs, dgemmUs * 1e-6);
  EXPECT_EQ(simCounts(device).clockMicroseconds, simHostMicroseconds());
  EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
  for (double* buffer : {a, matrix}) EXPECT_EQ(cudaFree(buffer), cudaSuccess);
  for (cudaEvent_t event : {copied, later, timed}) EXPECT_EQ(cudaEventDestroy(event), cudaSuccess);
  for (cudaStream_t each : {first, idle}) EXPECT_EQ(cudaStreamDestroy(each), cudaSuccess);
  EXPECT_EQ(simCounts(device).misuses, 0);
}

// The soak's device memory: buffers placed first fit, what is free as the
// runtime reports it, and the device's identity as it reports it.
TEST_F(SimFaults, AllocatorPlacesFirstFitAndReportsWhatIsFree) {
  const int device = simAddDevice("Sim A", 9, 0, 4 * MIB);
  simSetTotalMemory(device, 5 * MIB);
  ASSERT_EQ(cudaSetDevice(device), cudaSuccess);
  void* first = nullptr;
  void* second = nullptr;
  void* third = nullptr;
  void* refill = nullptr;
  ASSERT_EQ(cudaMalloc(&first, MIB), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&second, MIB + 1), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&third, MIB), cudaSuccess);
  EXPECT_EQ(simDeviceOffset(second), MIB);
  EXPECT_EQ(simDeviceOffset(third), 2 * MIB + 256);  // aligned past second's odd end
  ASSERT_EQ(cudaFree(second), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&refill, MIB / 2), cudaSuccess);
  EXPECT_EQ(simDeviceOffset(refill), MIB);  // the hole second left
  EXPECT_EQ(simDeviceOffset(static_cast<char*>(refill) + 100), MIB + 100);
  size_t freeBytes = 0;
  size_t totalBytes = 0;
  ASSERT_EQ(cudaMemGetInfo(&freeBytes, &totalBytes), cudaSuccess);
  EXPECT_EQ(freeBytes, 4 * MIB - 2 * MIB - MIB / 2);
  EXPECT_EQ(totalBytes, 5 * MIB);
  void* tooLarge = nullptr;
  // As much as is free, but in no single hole.
  EXPECT_EQ(cudaMalloc(&tooLarge, freeBytes), cudaErrorMemoryAllocation);
  EXPECT_EQ(simCounts(device).bytesAllocated, 2 * MIB + MIB / 2);
  EXPECT_EQ(simCounts(device).peakBytesAllocated, 3 * MIB + 1);
  for (void* buffer : {first, third, refill}) EXPECT_EQ(cudaFree(buffer), cudaSuccess);
  EXPECT_EQ(simDeviceOffset(first), UINT64_MAX);
}

TEST_F(SimFaults, DevicesReportTheirIdentity) {
  simAddDevice("Sim A", 9, 0, 64 * MIB);
  const int named = simAddDevice("Sim B", 10, 0, 64 * MIB);
  simSetDeviceIdentity(named, 2, 0xc1, 3, "GPU-0123abcd-4567-89ef-0011-2233445566ff", 144);
  struct Row {
    int device;
    const char* busId;
    int sms;
    unsigned char uuidFirst;
    unsigned char uuidLast;
  };
  for (const Row& row :
       {Row{0, "0000:10:00.0", SIM_DEFAULT_SM_COUNT, 'S', 0}, Row{named, "0002:C1:03.0", 144, 0x01, 0xff}}) {
    char busId[32] = {};
    ASSERT_EQ(cudaDeviceGetPCIBusId(busId, sizeof(busId), row.device), cudaSuccess);
    EXPECT_STREQ(busId, row.busId);
    cudaDeviceProp properties{};
    ASSERT_EQ(cudaGetDeviceProperties(&properties, row.device), cudaSuccess);
    EXPECT_EQ(properties.multiProcessorCount, row.sms);
    EXPECT_EQ(static_cast<unsigned char>(properties.uuid.bytes[0]), row.uuidFirst);
    EXPECT_EQ(static_cast<unsigned char>(properties.uuid.bytes[15]), row.uuidLast);
    EXPECT_EQ(properties.totalGlobalMem, 64 * MIB);
  }
  // Two unnamed devices differ in bus and uuid.
  const int another = simAddDevice("Sim A", 9, 0, 64 * MIB);
  cudaDeviceProp first{};
  cudaDeviceProp third{};
  ASSERT_EQ(cudaGetDeviceProperties(&first, 0), cudaSuccess);
  ASSERT_EQ(cudaGetDeviceProperties(&third, another), cudaSuccess);
  EXPECT_EQ(third.pciBusID, 0x10 + 8 * another);
  EXPECT_NE(std::memcmp(first.uuid.bytes, third.uuid.bytes, sizeof(first.uuid.bytes)), 0);
}

// What a program must never do, each refused with a failing status and
// counted as one misuse of the calling thread's device (device 0 of two).
struct Misuse {
  const char* name;
  std::function<bool()> refused;  // true when the platform refused the call
};

// Handles and buffers of device 1, made by the test before binding to 0.
struct Foreign {
  cudaStream_t stream;
  cudaEvent_t event;
  double* buffer;
};
Foreign foreign{};

const std::vector<Misuse>& misuses() {
  constexpr uint64_t bytes = 64 * sizeof(double);
  static const std::vector<Misuse> all = {
      {"CopyWithAnotherDevicesStream",
       [] {
         double* const buffer = deviceMatrix(8);
         std::vector<double> host(64);
         return cudaMemcpyAsync(host.data(), buffer, bytes, cudaMemcpyDeviceToHost, foreign.stream) != cudaSuccess;
       }},
      {"RecordAnotherDevicesEvent", [] { return cudaEventRecord(foreign.event, nullptr) != cudaSuccess; }},
      {"CopyFromAnotherDevicesBuffer",
       [] {
         std::vector<double> host(64);
         return cudaMemcpyAsync(host.data(), foreign.buffer, bytes, cudaMemcpyDeviceToHost, nullptr) != cudaSuccess;
       }},
      {"CopyPastTheBuffersEnd",
       [] {
         double* const buffer = deviceMatrix(8);
         std::vector<double> host(65);
         return cudaMemcpyAsync(host.data(), buffer, bytes + sizeof(double), cudaMemcpyDeviceToHost, nullptr) !=
                cudaSuccess;
       }},
      {"CopyPastThePinnedBuffersEnd",
       [] {
         double* const buffer = deviceMatrix(8);
         void* pinned = nullptr;
         EXPECT_EQ(cudaMallocHost(&pinned, bytes - 8), cudaSuccess);
         const bool refused = cudaMemcpyAsync(pinned, buffer, bytes, cudaMemcpyDeviceToHost, nullptr) != cudaSuccess;
         EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
         return refused;
       }},
      {"MemsetAfterFree",
       [] {
         double* const buffer = deviceMatrix(8);
         EXPECT_EQ(cudaFree(buffer), cudaSuccess);
         return cudaMemsetAsync(buffer, 0, bytes, nullptr) != cudaSuccess;
       }},
      {"DgemmAfterFree",
       [] {
         double* const a = deviceMatrix(8);
         double* const c = deviceMatrix(8);
         EXPECT_EQ(cudaFree(a), cudaSuccess);
         return dgemm(8, a, a, c) != CUBLAS_STATUS_SUCCESS;
       }},
      {"DgemmOnADestroyedStream",
       [] {
         cudaStream_t stream = nullptr;
         EXPECT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
         cublasHandle_t handle = nullptr;
         EXPECT_EQ(cublasCreate(&handle), CUBLAS_STATUS_SUCCESS);
         EXPECT_EQ(cublasSetStream(handle, stream), CUBLAS_STATUS_SUCCESS);
         EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
         double* const a = deviceMatrix(8);
         const double one = 1.0;
         const bool refused = cublasDgemm(handle, CUBLAS_OP_N, CUBLAS_OP_N, 8, 8, 8, &one, a, 8, a, 8, &one, a, 8) !=
                              CUBLAS_STATUS_SUCCESS;
         EXPECT_EQ(cublasDestroy(handle), CUBLAS_STATUS_SUCCESS);
         return refused;
       }},
      {"DgemmWithAFreedWorkspace",
       [] {
         cublasHandle_t handle = nullptr;
         EXPECT_EQ(cublasCreate(&handle), CUBLAS_STATUS_SUCCESS);
         double* const workspace = deviceMatrix(32);
         EXPECT_EQ(cublasSetWorkspace(handle, workspace, sizeof(double) * 32 * 32), CUBLAS_STATUS_SUCCESS);
         EXPECT_EQ(cudaFree(workspace), cudaSuccess);
         double* const a = deviceMatrix(8);
         const double one = 1.0;
         const bool refused = cublasDgemm(handle, CUBLAS_OP_N, CUBLAS_OP_N, 8, 8, 8, &one, a, 8, a, 8, &one, a, 8) !=
                              CUBLAS_STATUS_SUCCESS;
         EXPECT_EQ(cublasDestroy(handle), CUBLAS_STATUS_SUCCESS);
         return refused;
       }},
      {"HandleOnAnotherDevicesStream",
       [] {
         cublasHandle_t handle = nullptr;
         EXPECT_EQ(cublasCreate(&handle), CUBLAS_STATUS_SUCCESS);
         const bool refused = cublasSetStream(handle, foreign.stream) != CUBLAS_STATUS_SUCCESS;
         EXPECT_EQ(cublasDestroy(handle), CUBLAS_STATUS_SUCCESS);
         return refused;
       }},
      {"HandleDestroyedTwice",
       [] {
         cublasHandle_t handle = nullptr;
         EXPECT_EQ(cublasCreate(&handle), CUBLAS_STATUS_SUCCESS);
         EXPECT_EQ(cublasDestroy(handle), CUBLAS_STATUS_SUCCESS);
         return cublasDestroy(handle) != CUBLAS_STATUS_SUCCESS;
       }},
      {"ElapsedTimeOfADestroyedEvent",
       [] {
         cudaEvent_t start = nullptr;
         cudaEvent_t end = nullptr;
         EXPECT_EQ(cudaEventCreateWithFlags(&start, cudaEventDefault), cudaSuccess);
         EXPECT_EQ(cudaEventCreateWithFlags(&end, cudaEventDefault), cudaSuccess);
         EXPECT_EQ(cudaEventRecord(start, nullptr), cudaSuccess);
         EXPECT_EQ(cudaEventRecord(end, nullptr), cudaSuccess);
         EXPECT_EQ(cudaEventDestroy(end), cudaSuccess);
         float milliseconds = 0;
         const bool refused = cudaEventElapsedTime(&milliseconds, start, end) != cudaSuccess;
         EXPECT_EQ(cudaEventDestroy(start), cudaSuccess);
         return refused;
       }},
      {"ElapsedTimeWithoutTiming",
       [] {
         cudaEvent_t start = nullptr;
         cudaEvent_t end = nullptr;
         EXPECT_EQ(cudaEventCreateWithFlags(&start, cudaEventDisableTiming), cudaSuccess);
         EXPECT_EQ(cudaEventCreateWithFlags(&end, cudaEventDefault), cudaSuccess);
         EXPECT_EQ(cudaEventRecord(start, nullptr), cudaSuccess);
         EXPECT_EQ(cudaEventRecord(end, nullptr), cudaSuccess);
         float milliseconds = 0;
         const bool refused = cudaEventElapsedTime(&milliseconds, start, end) != cudaSuccess;
         for (cudaEvent_t event : {start, end}) EXPECT_EQ(cudaEventDestroy(event), cudaSuccess);
         return refused;
       }},
      {"KernelArgumentOutsideTheDevicesMemory",
       [] {
         // As a kernel's host runner checks its arguments: the stray access
         // surfaces at the next synchronization, as on a GPU.
         const bool caught = !simCheckDeviceRange(foreign.buffer, sizeof(double));
         return caught && cudaStreamSynchronize(nullptr) == cudaErrorIllegalAddress &&
                cudaDeviceSynchronize() == cudaErrorIllegalAddress;
       }},
      {"FreeHostOfUnpinnedMemory",
       [] {
         std::vector<double> host(8);
         return cudaFreeHost(host.data()) != cudaSuccess;
       }},
  };
  return all;
}

void PrintTo(const Misuse& row, std::ostream* out) { *out << row.name; }

class Misuses : public SimTest, public ::testing::WithParamInterface<Misuse> {};

TEST_P(Misuses, AreRefusedAndCounted) {
  simAddDevice("Sim A", 9, 0, 64 * MIB);
  simAddDevice("Sim A", 9, 0, 64 * MIB);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  ASSERT_EQ(cudaStreamCreateWithFlags(&foreign.stream, cudaStreamNonBlocking), cudaSuccess);
  ASSERT_EQ(cudaEventCreateWithFlags(&foreign.event, cudaEventDefault), cudaSuccess);
  foreign.buffer = deviceMatrix(8);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  EXPECT_TRUE(GetParam().refused());
  EXPECT_EQ(simCounts(0).misuses, 1);
  EXPECT_EQ(simCounts(1).misuses, 0);
}

INSTANTIATE_TEST_SUITE_P(Sim, Misuses, ::testing::ValuesIn(misuses()),
                         [](const ::testing::TestParamInfo<Misuse>& info) { return info.param.name; });

// One thread per device, as the soak runs them, each with its own streams,
// events, handle and products while the others run: under the thread
// sanitizer a race in the platform shows here.
TEST_F(SimFaults, DevicesRunOnTheirOwnThreadsAtOnce) {
  constexpr int devices = 3;
  constexpr uint32_t n = 32;
  constexpr int products = 6;
  for (int device = 0; device < devices; ++device) simAddDevice("Sim A", 9, 0, 64 * MIB);
  simInjectFaultModel(1, SimFaultModel::NegativeOperands);
  std::vector<std::thread> threads;
  threads.reserve(devices);
  for (int device = 0; device < devices; ++device) {
    threads.emplace_back([device] {
      EXPECT_EQ(cudaSetDevice(device), cudaSuccess);
      cudaStream_t stream = nullptr;
      EXPECT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
      cudaEvent_t done = nullptr;
      EXPECT_EQ(cudaEventCreateWithFlags(&done, cudaEventDefault), cudaSuccess);
      double* const a = deviceMatrix(n);
      double* const c = deviceMatrix(n);
      std::vector<double> minusOnes(size_t{n} * n, -1.0);
      upload(a, minusOnes);
      void* pinned = nullptr;
      EXPECT_EQ(cudaMallocHost(&pinned, sizeof(double) * n * n), cudaSuccess);
      for (int product = 0; product < products; ++product) {
        EXPECT_EQ(dgemm(n, a, a, c, stream), CUBLAS_STATUS_SUCCESS);
        EXPECT_EQ(cudaMemcpyAsync(pinned, c, sizeof(double) * n * n, cudaMemcpyDeviceToHost, stream), cudaSuccess);
        EXPECT_EQ(cudaEventRecord(done, stream), cudaSuccess);
        EXPECT_EQ(cudaEventSynchronize(done), cudaSuccess);
        size_t freeBytes = 0;
        size_t totalBytes = 0;
        EXPECT_EQ(cudaMemGetInfo(&freeBytes, &totalBytes), cudaSuccess);
      }
      // (-1) * (-1) summed n times in order, each term one ulp above 1 on
      // the faulty device.
      double expected = 0;
      for (uint32_t term = 0; term < n; ++term) expected += device == 1 ? oneUlpLarger(1.0) : 1.0;
      EXPECT_EQ(static_cast<const double*>(pinned)[n * n - 1], expected) << device;
      EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
      for (double* buffer : {a, c}) EXPECT_EQ(cudaFree(buffer), cudaSuccess);
      EXPECT_EQ(cudaEventDestroy(done), cudaSuccess);
      EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int device = 0; device < devices; ++device) {
    const SimDeviceCounts counts = simCounts(device);
    EXPECT_EQ(counts.dgemms, products) << device;
    EXPECT_EQ(counts.misuses, 0) << device;
    EXPECT_EQ(counts.livePinnedBuffers, 0) << device;
    EXPECT_EQ(counts.bytesToHost, uint64_t{products} * n * n * sizeof(double)) << device;
    EXPECT_EQ(counts.faultStrikes, device == 1 ? uint64_t{products} * n * n * n : 0u) << device;
  }
}

}  // namespace
