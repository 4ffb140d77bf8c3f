// The soak's control: the command line, the GPUs and their plans, one thread
// per GPU, the progress lines and the hang watch, then the judgement
// (run_judgement.h), the final lines, the verdict and the record.
#include "soak_main.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "command_line.h"
#include "gpu_inventory.h"
#include "judgement.h"
#include "platform/cublas_environment.h"
#include "platform/free_memory.h"
#include "platform_versions.h"
#include "run_judgement.h"
#include "run_record.h"
#include "run_report.h"
#include "slot_plan.h"
#include "soak/health/health.h"
#include "soak/operands/entropy_product.h"
#include "soak_worker.h"
#include "stop_signal.h"

#ifndef VELDRUN_VERSION
#error "VELDRUN_VERSION must be defined by the build"
#endif

constexpr uint64_t PROGRESS_SECONDS = 10;  // at most one progress line per GPU this often
constexpr unsigned WAIT_STEP_MS = 100;     // how often the main thread looks at the GPUs' threads

const char* soakNvmlLibrary = nullptr;
uint32_t soakNvmlSamplePeriodMs = 1000;  // about once a second, as NVML's counters are kept
uint32_t soakHangFloorMs = 60 * 1000;    // a minute: longer than any one product of a healthy GPU

namespace {

// Everything about one GPU of the run, on the heap: its progress counters
// are atomics, which do not move.
struct GpuSlot {
  GpuWork work;
  pthread_t thread{};
  bool started = false;
  bool testable = false;
  std::atomic<bool> finished{false};
  // A hung GPU's thread is never joined and its work never read again: its
  // record is this one, made by the main thread from what it had before the
  // run and the thread's atomics.
  bool hung = false;
  GpuRecord hungRecord;
};

// The record of a GPU as the main thread may read it.
const GpuRecord& recordOf(const GpuSlot& slot) { return slot.hung ? slot.hungRecord : slot.work.record; }

void* gpuThread(void* argument) {
  auto* slot = static_cast<GpuSlot*>(argument);
  runGpuSoak(&slot->work);
  slot->finished.store(true, std::memory_order_release);
  return nullptr;
}

std::string utcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string hostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

int badUsage(const std::string& error) {
  std::fprintf(stderr, "veldrun-soak: %s\nTry 'veldrun-soak --help' for more information.\n", error.c_str());
  return SOAK_BAD_USAGE;
}

// The GPU's free memory into its record. A GPU where this fails is not
// tested and fails with the reason.
bool measureGpu(GpuSlot* slot) {
  GpuRecord& gpu = slot->work.record;
  uint64_t freeBytes = 0;
  const cudaError_t bound = cudaSetDevice(gpu.ordinal);
  if (bound != cudaSuccess) {
    gpu.reasons.push_back(
        {GpuResult::FailedCall, std::string("failed call: cudaSetDevice: ") + cudaGetErrorString(bound)});
    return false;
  }
  if (!queryFreeMemory(&freeBytes)) {
    gpu.reasons.push_back({GpuResult::FailedCall, "failed call: the free-memory query (cuMemGetInfo_v2)"});
    return false;
  }
  gpu.bytesFree = freeBytes;
  return true;
}

// Sizes the GPUs of each model together (slot_plan.h): one order and one
// workspace for all but the busy ones, which are not tested and fail.
void planGpus(std::vector<std::unique_ptr<GpuSlot>>& slots, const SoakOptions& options) {
  const uint32_t memoryPercent = options.memoryPercent;
  const uint32_t minFreePercent = options.minFreePercent;
  std::vector<bool> measured(slots.size());
  for (size_t i = 0; i < slots.size(); ++i) measured[i] = measureGpu(slots[i].get());
  std::vector<bool> planned(slots.size(), false);
  for (size_t first = 0; first < slots.size(); ++first) {
    if (!measured[first] || planned[first]) continue;
    std::vector<GpuSlot*> model;
    std::vector<uint64_t> freeBytes;
    GpuSlot* mostFree = slots[first].get();
    for (size_t i = first; i < slots.size(); ++i) {
      if (!measured[i] || planned[i] || !sameModel(slots[first]->work.record, slots[i]->work.record)) continue;
      planned[i] = true;
      model.push_back(slots[i].get());
      freeBytes.push_back(slots[i]->work.record.bytesFree);
      if (freeBytes.back() > mostFree->work.record.bytesFree) mostFree = slots[i].get();
    }
    const ModelPlan plans = planModel(freeBytes, memoryPercent, minFreePercent);
    for (size_t m = 0; m < model.size(); ++m) {
      GpuRecord& gpu = model[m]->work.record;
      const SlotPlan& plan = plans.plans[m];
      if (plans.busy[m]) {
        gpu.reasons.push_back(
            {GpuResult::Busy, "busy: " + gibibytes(gpu.bytesFree) + " free of " + gibibytes(gpu.bytesTotal) +
                                  ", below " + std::to_string(minFreePercent) + " % of the " +
                                  gibibytes(mostFree->work.record.bytesFree) + " free on " +
                                  gpuLabel(mostFree->work.record) + " of the same model (--min-free); not tested"});
        continue;
      }
      if (plan.order == 0) {
        gpu.reasons.push_back({GpuResult::FailedCall, "not tested: " + std::to_string(memoryPercent) + " % of its " +
                                                          std::to_string(gpu.bytesFree) +
                                                          " free bytes hold fewer than " + std::to_string(MIN_SLOTS) +
                                                          " slots of order " + std::to_string(SMALLEST_ORDER)});
        continue;
      }
      gpu.order = plan.order;
      gpu.slots = plan.slots;
      gpu.slotBytes = plan.slotBytes;
      gpu.workspaceBytes = plan.workspaceBytes;
      gpu.slotTargetBytes = plan.targetBytes;
      model[m]->work.workspaceBytes = plan.workspaceBytes;
      model[m]->work.memoryPercent = memoryPercent;
      model[m]->work.schedule.entropyPercent = options.entropyPercent;
      model[m]->testable = true;
    }
  }
}

double secondsOf(int64_t nanoseconds) { return static_cast<double>(nanoseconds) * 1e-9; }

// Gives up on a GPU whose next product has not come within the hang limit:
// its thread is left as it is, and its record says what was waited for.
void watchForHang(GpuSlot* slot, double secondsSinceStart) {
  const double waited = secondsSinceStart - secondsOf(slot->work.lastProgressNs.load(std::memory_order_relaxed));
  const double limit = hangLimitSeconds(soakHangFloorMs / 1000.0,
                                        secondsOf(slot->work.slowestProductNs.load(std::memory_order_relaxed)));
  if (waited <= limit) return;
  slot->work.abandoned.store(true, std::memory_order_relaxed);
  slot->hung = true;
  const uint64_t done = slot->work.productsDone.load(std::memory_order_relaxed);
  char text[200];
  std::snprintf(text, sizeof text,
                "hung: product %llu not finished after %.1f s (limit %.1f s), after %llu products with %llu "
                "errors; its thread was left running",
                static_cast<unsigned long long>(done), waited, limit, static_cast<unsigned long long>(done),
                static_cast<unsigned long long>(slot->work.errorsFound.load(std::memory_order_relaxed)));
  slot->hungRecord.reasons.push_back({GpuResult::Hung, text});
}

bool running(const GpuSlot& slot) {
  return slot.started && !slot.hung && !slot.finished.load(std::memory_order_acquire);
}

// Waits for every GPU's thread but a hung one's, printing progress lines
// meanwhile.
void waitForGpus(std::vector<std::unique_ptr<GpuSlot>>& slots, const SoakSettings& settings, bool quiet) {
  auto lastProgress = settings.started;
  while (std::any_of(slots.begin(), slots.end(), [](const auto& slot) { return running(*slot); })) {
    const timespec step{0, static_cast<long>(WAIT_STEP_MS) * 1000 * 1000};
    // A signal cuts the wait short, which only brings the next look forward.
    nanosleep(&step, nullptr);
    const auto now = std::chrono::steady_clock::now();
    const double sinceStart = std::chrono::duration<double>(now - settings.started).count();
    for (const auto& slot : slots) {
      if (running(*slot)) watchForHang(slot.get(), sinceStart);
    }
    if (quiet || now - lastProgress < std::chrono::seconds(PROGRESS_SECONDS)) continue;
    lastProgress = now;
    const auto seconds = static_cast<uint64_t>(sinceStart);
    for (const auto& slot : slots) {
      if (!running(*slot)) continue;
      const uint64_t bits = slot->work.latestRateBits.load(std::memory_order_relaxed);
      double tflops = 0;
      std::memcpy(&tflops, &bits, sizeof tflops);
      std::printf("%s\n",
                  progressLine(slot->work.record, seconds, slot->work.productsDone.load(std::memory_order_relaxed),
                               slot->work.errorsFound.load(std::memory_order_relaxed), tflops)
                      .c_str());
    }
  }
  for (const auto& slot : slots) {
    if (slot->started && !slot->hung) pthread_join(slot->thread, nullptr);
  }
}

// The part of a finding's line after the GPU's label, for the GPU's final
// line, which starts with the label itself.
std::string withoutLabel(const std::string& line, const GpuRecord& gpu) {
  const std::string label = gpuLabel(gpu) + ": ";
  return line.compare(0, label.size(), label) == 0 ? line.substr(label.size()) : line;
}

// Takes NVML's evidence on a GPU into its record: failing findings become
// reasons, each with its own result, after those of the arithmetic.
void takeHealthEvidence(GpuRecord* gpu, const HealthRules& rules) {
  const int index = static_cast<int>(gpu->index);
  gpu->findings = healthFindings(index, rules);
  gpu->nvmlJson = healthJson(index);
  for (const HealthFinding& finding : gpu->findings) {
    if (finding.fails) gpu->reasons.push_back({GpuResult::Health, withoutLabel(finding.line, *gpu)});
  }
}

// Runs every testable GPU's thread and waits for them (a hung one's thread
// excepted); NVML's evidence is sampled from before the first product to
// after the last.
void runGpus(std::vector<std::unique_ptr<GpuSlot>>& slots, SoakSettings* settings, bool quiet) {
  if (!installStopHandlers()) std::fprintf(stderr, "veldrun-soak: cannot install the SIGINT and SIGTERM handlers\n");
  healthStart();
  settings->started = std::chrono::steady_clock::now();
  for (auto& slot : slots) {
    if (!slot->testable) continue;
    slot->hungRecord = slot->work.record;
    const int status = pthread_create(&slot->thread, nullptr, gpuThread, slot.get());
    slot->started = status == 0;
    if (!slot->started) {
      slot->work.record.reasons.push_back(
          {GpuResult::FailedCall, "failed call: pthread_create: error " + std::to_string(status)});
    }
  }
  waitForGpus(slots, *settings, quiet);
  healthStop();
}

// Each GPU's final line, then what was found without failing it (the
// slowing, NVML's evidence), each on a line naming the GPU.
void printFinalLines(const std::vector<std::unique_ptr<GpuSlot>>& slots, const std::vector<RateSummary>& rates,
                     bool failSlowing) {
  for (size_t i = 0; i < slots.size(); ++i) {
    const GpuRecord& gpu = recordOf(*slots[i]);
    std::printf("%s\n", finalLine(gpu, rates[i], stopSignal() != 0).c_str());
    if (!failSlowing && !gpu.slowingText.empty())
      std::printf("%s: %s\n", gpuLabel(gpu).c_str(), gpu.slowingText.c_str());
    for (const HealthFinding& finding : gpu.findings) {
      if (!finding.fails) std::printf("%s\n", finding.line.c_str());
    }
  }
}

// The verdict line's text and the exit status, into run->verdict.
int verdictOf(RunFacts* run, const std::vector<GpuRecord>& records, bool anyTestable, std::string* line) {
  std::string failedList;
  for (const GpuRecord& gpu : records) {
    if (!gpu.reasons.empty()) failedList += (failedList.empty() ? "" : ", ") + gpuLabel(gpu);
  }
  const int signal = stopSignal();
  const std::string seedText = "seed " + std::to_string(run->seed);
  if (!anyTestable) {
    run->verdict = VERDICT_NOT_RUN;
    *line = "veldrun-soak NOT RUN: " + run->notRunWhy;
    return SOAK_NOT_RUN;
  }
  if (!failedList.empty()) {
    run->verdict = VERDICT_FAILED;
    *line = "veldrun-soak FAILED: " + failedList + "; " + seedText;
    return SOAK_FAILED;
  }
  if (signal != 0) {
    run->verdict = VERDICT_INTERRUPTED;
    *line = std::string("veldrun-soak INTERRUPTED by ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") + " after " +
            std::to_string(static_cast<uint64_t>(run->seconds)) + " s: what was tested passed; " + seedText;
    return 128 + signal;
  }
  run->verdict = VERDICT_PASSED;
  *line = "veldrun-soak PASSED: " + std::to_string(records.size()) + (records.size() == 1 ? " GPU, " : " GPUs, ") +
          std::to_string(static_cast<uint64_t>(run->seconds)) + " s, " + seedText;
  return SOAK_PASSED;
}

// The GPUs to test, each with its plan; false, with *error, when --gpus
// names a GPU that is not there.
bool listSlots(const SoakOptions& options, const SoakSettings* settings, std::vector<std::unique_ptr<GpuSlot>>* slots,
               std::string* why, std::string* error) {
  std::vector<GpuRecord> listed;
  if (listGpus(&listed, why) != InventoryOutcome::Listed) return true;
  for (const uint32_t wanted : options.gpus) {
    if (std::none_of(listed.begin(), listed.end(), [&](const GpuRecord& gpu) { return gpu.index == wanted; })) {
      std::string available;
      for (const GpuRecord& gpu : listed) available += (available.empty() ? "" : ", ") + std::to_string(gpu.index);
      *error = "--gpus: there is no GPU " + std::to_string(wanted) + " to test (GPUs here: " + available + ")";
      return false;
    }
  }
  for (const GpuRecord& gpu : listed) {
    if (!options.gpus.empty() && !std::binary_search(options.gpus.begin(), options.gpus.end(), gpu.index)) continue;
    auto slot = std::make_unique<GpuSlot>();
    slot->work.record = gpu;
    slot->work.settings = settings;
    slots->push_back(std::move(slot));
  }
  planGpus(*slots, options);
  return true;
}

// Opens NVML and takes each testable GPU's identity from it. False, with
// *why, where there is no NVML.
bool attachHealth(std::vector<std::unique_ptr<GpuSlot>>& slots, std::string* why) {
  const bool nvml = soakNvmlLibrary == nullptr ? healthOpen(why) : healthOpenLibrary(soakNvmlLibrary, why);
  healthSetSamplePeriod(soakNvmlSamplePeriodMs);
  for (auto& slot : slots) {
    if (!slot->testable) continue;
    GpuRecord& gpu = slot->work.record;
    healthAttach(static_cast<int>(gpu.index), gpu.pciBusId);
    const std::string uuid = healthUuid(static_cast<int>(gpu.index));
    if (!uuid.empty()) {
      gpu.uuid = uuid;
      gpu.uuidFromNvml = true;
    }
    gpu.serial = healthSerial(static_cast<int>(gpu.index));
    gpu.boardPartNumber = healthBoardPartNumber(static_cast<int>(gpu.index));
  }
  return nvml;
}

// The judgement of every GPU that was tested: the rules of run_judgement.h
// over those whose threads ended, then NVML's evidence on each. Returns each
// GPU's rates (none for a hung GPU, whose work is not read).
std::vector<RateSummary> judgeGpus(std::vector<std::unique_ptr<GpuSlot>>& slots, const SoakOptions& options,
                                   uint64_t seed) {
  std::vector<RateSummary> rates(slots.size(), RateSummary{false, 0, 0, 0, 0});
  std::vector<GpuWork*> finished;
  std::vector<RateSummary> finishedRates;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i]->hung || !slots[i]->testable) continue;
    rates[i] = summariseRates(slots[i]->work.record.rates);
    finished.push_back(&slots[i]->work);
    finishedRates.push_back(rates[i]);
  }
  judgeRun(finished, finishedRates,
           {seed, options.slowPercent, options.minTflops, options.slowingPercent, options.failSlowing});
  for (auto& slot : slots) {
    if (slot->testable) takeHealthEvidence(slot->hung ? &slot->hungRecord : &slot->work.record, options.healthRules);
  }
  return rates;
}

// Each GPU's record, with the digests of its full-entropy products.
std::vector<GpuRecord> recordsOf(const std::vector<std::unique_ptr<GpuSlot>>& slots) {
  std::vector<GpuRecord> records;
  records.reserve(slots.size());
  for (const auto& slot : slots) {
    records.push_back(recordOf(*slot));
    if (slot->hung) continue;
    records.back().exactDgemms = slot->work.schedule.exactDgemms;
    records.back().comparedDgemms = slot->work.schedule.entropyDgemms;
    records.back().digests = firstDigests(slot->work.compared);
    records.back().reproducible = ownRepeats(slot->work.compared);
  }
  return records;
}

// Releases every GPU's resources and returns status. A hung GPU's thread may
// still be inside the runtime with its work: both are left to the process's
// end, which then comes here, without the exit handlers that would tear the
// runtime down under that thread.
int releaseGpus(std::vector<std::unique_ptr<GpuSlot>>* slots, int status) {
  bool anyHung = false;
  for (auto& slot : *slots) {
    if (!slot->hung) {
      releaseGpuWork(&slot->work);
      continue;
    }
    anyHung = true;
    static_cast<void>(slot.release());
  }
  if (anyHung) {
    std::fflush(nullptr);
    _exit(status);
  }
  return status;
}

// The folder of the record must be writable, or the run would only find out
// at its end.
bool recordFolderWritable(const std::string& path, std::string* error) {
  if (path.empty()) return true;
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (access(folder.c_str(), W_OK | X_OK) == 0) return true;
  *error = "--json: cannot write the record in the folder '" + folder + "'";
  return false;
}

}  // namespace

int soakMain(int argc, char** argv) {
  // Lines must reach a pipe or a log as they happen.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  SoakOptions options;
  std::string error;
  switch (readSoakCommandLine(argc, argv, &options, &error)) {
    case CommandLineAction::BadUsage:
      return badUsage(error);
    case CommandLineAction::Help:
      std::fputs(soakUsage().c_str(), stdout);
      return SOAK_PASSED;
    case CommandLineAction::Version:
      std::printf("veldrun-soak %s\n", VELDRUN_VERSION);
      return SOAK_PASSED;
    case CommandLineAction::Run:
      break;
  }
  if (!recordFolderWritable(options.jsonPath, &error)) return badUsage(error);

  // GPUs are numbered as nvidia-smi numbers them: in PCI bus order. The
  // runtime reads this once, at its first call, which comes after this.
  setenv("CUDA_DEVICE_ORDER", "PCI_BUS_ID", 1);  // NOLINT(concurrency-mt-unsafe): no other thread yet
  // cuBLAS reads its FP64 emulation variables when a handle is created, and
  // an emulated product of exactly representable operands is exact too, so a
  // run the site asked to emulate would pass without the FP64 units. Cleared
  // here, on the main thread, before any CUDA or cuBLAS call, as Veldrun does.
  const bool emulationCleared = clearCublasEmulationRequest();

  uint64_t seed = options.seed;
  std::string seedDate;
  if (options.seedSource == SeedSource::Daily) seedDate = utcDateAndSeed(std::time(nullptr), &seed);
  if (options.seedSource == SeedSource::Random) seed = randomSeed();
  SoakSettings settings{seed, options.seconds, std::chrono::steady_clock::now()};
  RunFacts run{VELDRUN_VERSION, hostName(),
               settings.seed,   seedSourceName(options.seedSource),
               seedDate,        readPlatformVersions(),
               utcNow(),        0,
               VERDICT_NOT_RUN, "",
               options};
  std::vector<std::unique_ptr<GpuSlot>> slots;
  std::string why = "cannot clear cuBLAS's request for FP64 emulation from the environment";
  if (emulationCleared) {
    why.clear();
    if (!listSlots(options, &settings, &slots, &why, &error)) return badUsage(error);
  }
  const bool anyTestable = std::any_of(slots.begin(), slots.end(), [](const auto& slot) { return slot->testable; });
  // NVML's evidence on every GPU tested. Where there is none the run goes
  // on, and each GPU's lines and record say the evidence is missing.
  std::string nvmlWhy;
  const bool nvml = anyTestable && attachHealth(slots, &nvmlWhy);
  const std::string seedNote = seedDate.empty() ? "" : " (daily, " + seedDate + ")";
  std::printf(
      "veldrun-soak %s: seed %llu%s, %s per GPU, filling %u %% of free memory less the runtime's, %u %% of DGEMMs "
      "on full-entropy operands, slow beyond %u %%\n",
      VELDRUN_VERSION, static_cast<unsigned long long>(settings.seed), seedNote.c_str(),
      durationText(options.seconds).c_str(), options.memoryPercent, options.entropyPercent, options.slowPercent);
  if (anyTestable && !nvml) {
    std::printf(
        "NVML: not available (%s): health evidence (ECC, memory repair, clocks, temperature, power, links, "
        "Xid) missing for every GPU; the run goes on\n",
        nvmlWhy.c_str());
  }
  std::vector<RateSummary> rates(slots.size(), RateSummary{false, 0, 0, 0, 0});
  if (!anyTestable) {
    run.notRunWhy = why.empty() ? "no GPU could be tested (the lines above say why)" : why;
    for (const auto& slot : slots) std::printf("%s\n", finalLine(slot->work.record, RateSummary{}, false).c_str());
  } else {
    for (const auto& slot : slots) {
      if (slot->testable) std::printf("%s\n", headerLine(slot->work.record).c_str());
    }
    runGpus(slots, &settings, options.quiet);
    rates = judgeGpus(slots, options, settings.seed);
    printFinalLines(slots, rates, options.failSlowing);
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - settings.started).count();

  const std::vector<GpuRecord> records = recordsOf(slots);
  std::string verdict;
  int status = verdictOf(&run, records, anyTestable, &verdict);
  std::printf("%s\n", verdict.c_str());

  if (!options.jsonPath.empty()) {
    std::string failure;
    if (!writeFileAtomically(options.jsonPath, recordJson(run, records, rates), &failure)) {
      std::fprintf(stderr, "veldrun-soak: the record was not written: %s\n", failure.c_str());
      if (status == SOAK_PASSED) status = SOAK_FAILED;
    }
  }
  healthClose();
  return releaseGpus(&slots, status);
}
