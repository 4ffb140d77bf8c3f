// The soak's control: the command line, the GPUs, one thread per GPU, the
// progress lines, the comparison of the full-entropy products across GPUs,
// the slow rule, the final lines, the verdict and the record.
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
#include "platform/cublas_environment.h"
#include "platform/free_memory.h"
#include "platform_versions.h"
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

namespace {

// Everything about one GPU of the run, on the heap: its progress counters
// are atomics, which do not move.
struct GpuSlot {
  GpuWork work;
  pthread_t thread{};
  bool started = false;
  bool testable = false;
  std::atomic<bool> finished{false};
};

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

// Sizes the GPU's share from its free memory. A GPU where this fails is not
// tested and fails with the reason.
void planGpu(GpuSlot* slot, uint32_t memoryPercent, uint32_t entropyPercent) {
  GpuRecord& gpu = slot->work.record;
  uint64_t freeBytes = 0;
  const cudaError_t bound = cudaSetDevice(gpu.ordinal);
  if (bound != cudaSuccess) {
    gpu.reasons.push_back(
        {GpuResult::FailedCall, std::string("failed call: cudaSetDevice: ") + cudaGetErrorString(bound)});
    return;
  }
  if (!queryFreeMemory(&freeBytes)) {
    gpu.reasons.push_back({GpuResult::FailedCall, "failed call: the free-memory query (cuMemGetInfo_v2)"});
    return;
  }
  gpu.bytesFree = freeBytes;
  const SlotPlan plan = planSlots(freeBytes, memoryPercent);
  if (plan.order == 0) {
    gpu.reasons.push_back({GpuResult::FailedCall, "not tested: " + std::to_string(memoryPercent) + " % of its " +
                                                      std::to_string(freeBytes) + " free bytes hold fewer than " +
                                                      std::to_string(MIN_SLOTS) + " slots of order " +
                                                      std::to_string(SMALLEST_ORDER)});
    return;
  }
  gpu.order = plan.order;
  gpu.slots = plan.slots;
  gpu.slotBytes = plan.slotBytes;
  gpu.workspaceBytes = plan.workspaceBytes;
  gpu.slotTargetBytes = plan.targetBytes;
  slot->work.workspaceBytes = plan.workspaceBytes;
  slot->work.memoryPercent = memoryPercent;
  slot->work.schedule.entropyPercent = entropyPercent;
  slot->testable = true;
}

// Waits for every GPU's thread, printing progress lines meanwhile.
void waitForGpus(std::vector<std::unique_ptr<GpuSlot>>& slots, const SoakSettings& settings, bool quiet) {
  auto lastProgress = settings.started;
  while (true) {
    bool running = false;
    for (const auto& slot : slots)
      running = running || (slot->started && !slot->finished.load(std::memory_order_acquire));
    if (!running) break;
    const timespec step{0, static_cast<long>(WAIT_STEP_MS) * 1000 * 1000};
    // A signal cuts the wait short, which only brings the next look forward.
    nanosleep(&step, nullptr);
    const auto now = std::chrono::steady_clock::now();
    if (quiet || now - lastProgress < std::chrono::seconds(PROGRESS_SECONDS)) continue;
    lastProgress = now;
    const auto seconds = static_cast<uint64_t>(std::chrono::duration<double>(now - settings.started).count());
    for (const auto& slot : slots) {
      if (!slot->started || slot->finished.load(std::memory_order_acquire)) continue;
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
    if (slot->started) pthread_join(slot->thread, nullptr);
  }
}

// The text of a disagreement, with the first differing element where the
// recomputation shows one.
void reportDisagreement(GpuSlot* slot, GpuSlot* reference, const Disagreement& found, uint64_t seed) {
  GpuRecord& gpu = slot->work.record;
  std::vector<double> mine;
  std::vector<double> theirs;
  std::string why;
  std::string element;
  FirstError error{};
  error.present = true;
  error.kind = GpuResult::Disagrees;
  error.product = found.entry.product;
  error.slot = found.entry.slot;
  if (!recomputeCompared(&slot->work, found.entry, &mine, &why) ||
      !recomputeCompared(&reference->work, found.reference, &theirs, &why)) {
    element = "; the products could not be recomputed: " + why;
  } else {
    uint64_t index = 0;
    if (findFirstDifference(mine.data(), theirs.data(), mine.size(), &index)) {
      const uint64_t n = gpu.order;
      error.elementKnown = true;
      error.row = static_cast<uint32_t>(index % n);  // column-major
      error.column = static_cast<uint32_t>(index / n);
      error.expected = theirs[index];
      error.found = mine[index];
      element = ", first at element (" + std::to_string(error.row) + ", " + std::to_string(error.column) +
                "): expected " + decimalValue(error.expected) + " (" + hexBits(error.expected) + "), found " +
                decimalValue(error.found) + " (" + hexBits(error.found) + ")";
    } else {
      element = "; recomputed, the two products agree (a transient fault)";
    }
  }
  std::string whom;
  if (reference == slot) {
    whom = "its own product " + std::to_string(found.reference.product) + " (slot " +
           std::to_string(found.reference.slot) + ")";
  } else {
    whom = gpuLabel(reference->work.record) + "'s product " + std::to_string(found.reference.product) +
           (found.majority ? " (a majority of " + std::to_string(found.agreeing) + " GPUs)" : " (no majority)");
  }
  gpu.reasons.push_back({GpuResult::Disagrees, "disagrees: compared product " + std::to_string(found.entry.product) +
                                                   ", slot " + std::to_string(found.entry.slot) + ", differs from " +
                                                   whom + element + ", seed " + std::to_string(seed)});
  if (!gpu.firstError.present) gpu.firstError = error;
}

// Compares the digests within each kind of GPU. Returns false when some
// kind's platform did not reproduce its products bitwise at all.
bool compareAcrossGpus(std::vector<std::unique_ptr<GpuSlot>>& slots, uint64_t seed) {
  bool reproducible = true;
  std::vector<bool> grouped(slots.size(), false);
  for (size_t first = 0; first < slots.size(); ++first) {
    if (grouped[first] || !slots[first]->testable) continue;
    std::vector<GpuSlot*> kind;
    for (size_t other = first; other < slots.size(); ++other) {
      if (!grouped[other] && slots[other]->testable && sameKind(slots[first]->work.record, slots[other]->work.record)) {
        grouped[other] = true;
        kind.push_back(slots[other].get());
      }
    }
    std::vector<std::vector<ComparedEntry>> digests;
    digests.reserve(kind.size());
    for (GpuSlot* slot : kind) digests.push_back(slot->work.compared);
    const DigestVote vote = voteOnDigests(digests);
    reproducible = reproducible && vote.reproducible;
    // Without a majority the exact products decide: a GPU that disagrees
    // only with GPUs whose exact products were wrong is not blamed for it.
    bool anyWrongAmongDisagreeing = false;
    for (size_t i = 0; i < kind.size(); ++i) {
      const Disagreement& found = vote.disagreements[i];
      if (found.found && !found.majority && kind[i]->work.record.wrongProducts > 0) anyWrongAmongDisagreeing = true;
    }
    for (size_t i = 0; i < kind.size(); ++i) {
      GpuRecord& gpu = kind[i]->work.record;
      const Disagreement& found = vote.disagreements[i];
      const bool blamed = found.found && (found.majority || found.referenceGpu == i || gpu.wrongProducts > 0 ||
                                          !anyWrongAmongDisagreeing);
      if (blamed && !kind[i]->work.stoppedByFailure) reportDisagreement(kind[i], kind[found.referenceGpu], found, seed);
      // A compared product is verified when its GPU agreed with the others
      // and with itself.
      if (!found.found && vote.reproducible) {
        for (const ComparedEntry& entry : kind[i]->work.compared) gpu.slotVerified[entry.slot] = true;
      }
    }
  }
  return reproducible;
}

// For each GPU, the position of the fastest GPU of its kind (by median rate;
// itself if none of its kind was timed).
std::vector<size_t> fastestOfEachKind(const std::vector<std::unique_ptr<GpuSlot>>& slots,
                                      const std::vector<RateSummary>& rates) {
  std::vector<size_t> fastest(slots.size());
  for (size_t i = 0; i < slots.size(); ++i) {
    fastest[i] = i;
    for (size_t j = 0; j < slots.size(); ++j) {
      if (rates[j].any && sameKind(slots[i]->work.record, slots[j]->work.record) &&
          (!rates[fastest[i]].any || rates[j].median > rates[fastest[i]].median)) {
        fastest[i] = j;
      }
    }
  }
  return fastest;
}

// The slow rule: a GPU whose median is more than the limit below the fastest
// of its kind fails as slow.
void applySlowRule(GpuSlot* slot, const RateSummary& rates, const GpuSlot& fastest, const RateSummary& fastestRates,
                   unsigned slowPercent) {
  if (!rates.any || !isSlow(rates.median, fastestRates.median, slowPercent)) return;
  char text[200];
  std::snprintf(text, sizeof text, "slow: median %.2f TFLOP/s is %.1f %% below %s's %.2f TFLOP/s (limit %u %%)",
                rates.median, 100.0 * (1 - rates.median / fastestRates.median), gpuLabel(fastest.work.record).c_str(),
                fastestRates.median, slowPercent);
  slot->work.record.reasons.push_back({GpuResult::Slow, text});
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

  // A record that cannot be written would only show at the end of the run.
  if (!options.jsonPath.empty()) {
    const size_t slash = options.jsonPath.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : options.jsonPath.substr(0, slash));
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
      return badUsage("--json: cannot write the record in the folder '" + folder + "'");
    }
  }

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
  RunFacts run{VELDRUN_VERSION,
               options.entropyPercent,
               hostName(),
               settings.seed,
               seedSourceName(options.seedSource),
               seedDate,
               readPlatformVersions(),
               utcNow(),
               0,
               VERDICT_NOT_RUN,
               ""};
  std::vector<GpuRecord> listed;
  std::string why;
  const InventoryOutcome outcome = emulationCleared ? listGpus(&listed, &why) : InventoryOutcome::Failed;
  if (!emulationCleared) why = "cannot clear cuBLAS's request for FP64 emulation from the environment";

  std::vector<std::unique_ptr<GpuSlot>> slots;
  if (outcome == InventoryOutcome::Listed) {
    for (const uint32_t wanted : options.gpus) {
      const bool present =
          std::any_of(listed.begin(), listed.end(), [&](const GpuRecord& gpu) { return gpu.index == wanted; });
      if (!present) {
        std::string available;
        for (const GpuRecord& gpu : listed) available += (available.empty() ? "" : ", ") + std::to_string(gpu.index);
        return badUsage("--gpus: there is no GPU " + std::to_string(wanted) + " to test (GPUs here: " + available +
                        ")");
      }
    }
    for (const GpuRecord& gpu : listed) {
      if (!options.gpus.empty() && !std::binary_search(options.gpus.begin(), options.gpus.end(), gpu.index)) continue;
      auto slot = std::make_unique<GpuSlot>();
      slot->work.record = gpu;
      slot->work.settings = &settings;
      planGpu(slot.get(), options.memoryPercent, options.entropyPercent);
      slots.push_back(std::move(slot));
    }
  }
  const bool anyTestable = std::any_of(slots.begin(), slots.end(), [](const auto& slot) { return slot->testable; });
  // NVML's evidence on every GPU tested. Where there is none the run goes
  // on, and each GPU's lines and record say the evidence is missing.
  std::string nvmlWhy;
  const bool nvml =
      anyTestable && (soakNvmlLibrary == nullptr ? healthOpen(&nvmlWhy) : healthOpenLibrary(soakNvmlLibrary, &nvmlWhy));
  healthSetSamplePeriod(soakNvmlSamplePeriodMs);
  if (anyTestable) {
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
  }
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
  if (!anyTestable) {
    if (why.empty()) why = "no GPU could be tested (the lines above say why)";
    for (const auto& slot : slots) std::printf("%s\n", finalLine(slot->work.record, RateSummary{}, 0, false).c_str());
  } else {
    for (const auto& slot : slots) {
      if (slot->testable) std::printf("%s\n", headerLine(slot->work.record).c_str());
    }
  }

  std::vector<RateSummary> rates(slots.size(), RateSummary{false, 0, 0, 0, 0});
  bool reproducible = true;
  if (anyTestable) {
    if (!installStopHandlers()) std::fprintf(stderr, "veldrun-soak: cannot install the SIGINT and SIGTERM handlers\n");
    // The evidence's before-snapshot and sampler start before the GPUs are
    // loaded and stop after every GPU thread has ended, a stop by signal
    // included.
    healthStart();
    settings.started = std::chrono::steady_clock::now();
    for (auto& slot : slots) {
      if (!slot->testable) continue;
      const int status = pthread_create(&slot->thread, nullptr, gpuThread, slot.get());
      slot->started = status == 0;
      if (!slot->started) {
        slot->work.record.reasons.push_back(
            {GpuResult::FailedCall, "failed call: pthread_create: error " + std::to_string(status)});
      }
    }
    waitForGpus(slots, settings, options.quiet);
    healthStop();
    reproducible = compareAcrossGpus(slots, settings.seed);
    for (size_t i = 0; i < slots.size(); ++i) rates[i] = summariseRates(slots[i]->work.record.rates);
    const std::vector<size_t> fastest = fastestOfEachKind(slots, rates);
    for (size_t i = 0; i < slots.size(); ++i)
      applySlowRule(slots[i].get(), rates[i], *slots[fastest[i]], rates[fastest[i]], options.slowPercent);
    for (auto& slot : slots) {
      if (slot->testable) takeHealthEvidence(&slot->work.record, options.healthRules);
    }
    // Each GPU's final line, then the evidence reported without failing it
    // (what was measured, what is missing), each on a line naming the GPU.
    for (size_t i = 0; i < slots.size(); ++i) {
      const GpuRecord& gpu = slots[i]->work.record;
      std::printf("%s\n", finalLine(gpu, rates[i], rates[fastest[i]].median, stopSignal() != 0).c_str());
      for (const HealthFinding& finding : gpu.findings) {
        if (!finding.fails) std::printf("%s\n", finding.line.c_str());
      }
    }
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - settings.started).count();

  std::vector<GpuRecord> records;
  records.reserve(slots.size());
  for (const auto& slot : slots) {
    records.push_back(slot->work.record);
    records.back().exactDgemms = slot->work.schedule.exactDgemms;
    records.back().comparedDgemms = slot->work.schedule.entropyDgemms;
    records.back().digests = firstDigests(slot->work.compared);
    records.back().reproducible = ownRepeats(slot->work.compared);
  }
  std::string failedList;
  for (const GpuRecord& gpu : records) {
    if (!gpu.reasons.empty()) failedList += (failedList.empty() ? "" : ", ") + gpuLabel(gpu);
  }
  const int signal = stopSignal();
  int status = SOAK_PASSED;
  std::string verdict;
  const std::string seedText = "seed " + std::to_string(settings.seed);
  const std::string platformNote =
      reproducible ? "" : "; this platform does not reproduce products bitwise, so they were not compared";
  if (!anyTestable) {
    run.verdict = VERDICT_NOT_RUN;
    run.notRunWhy = why;
    status = SOAK_NOT_RUN;
    verdict = "veldrun-soak NOT RUN: " + why;
  } else if (!failedList.empty()) {
    run.verdict = VERDICT_FAILED;
    status = SOAK_FAILED;
    verdict = "veldrun-soak FAILED: " + failedList + "; " + seedText + platformNote;
  } else if (signal != 0) {
    run.verdict = VERDICT_INTERRUPTED;
    status = 128 + signal;
    verdict = std::string("veldrun-soak INTERRUPTED by ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") + " after " +
              std::to_string(static_cast<uint64_t>(run.seconds)) + " s: what was tested passed; " + seedText +
              platformNote;
  } else {
    run.verdict = VERDICT_PASSED;
    verdict = "veldrun-soak PASSED: " + std::to_string(records.size()) + (records.size() == 1 ? " GPU, " : " GPUs, ") +
              std::to_string(static_cast<uint64_t>(run.seconds)) + " s, " + seedText + platformNote;
  }
  std::printf("%s\n", verdict.c_str());

  if (!options.jsonPath.empty()) {
    std::string failure;
    if (!writeFileAtomically(options.jsonPath, recordJson(run, records, rates), &failure)) {
      std::fprintf(stderr, "veldrun-soak: the record was not written: %s\n", failure.c_str());
      if (status == SOAK_PASSED) status = SOAK_FAILED;
    }
  }
  healthClose();
  for (auto& slot : slots) releaseGpuWork(&slot->work);
  return status;
}
