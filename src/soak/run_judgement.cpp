// Applying the judgement to a run's GPUs.
#include "run_judgement.h"

#include <cstdio>
#include <string>

#include "gpu_inventory.h"
#include "judgement.h"
#include "run_report.h"
#include "soak/operands/entropy_product.h"

namespace {

// Recomputes mine on its GPU and theirs on its own, and says where they
// first differ, filling error's element; "; ..." when they could not be
// recomputed or agree now.
std::string firstDifference(GpuWork* mineOn, const ComparedEntry& mine, GpuWork* theirsOn, const ComparedEntry& theirs,
                            FirstError* error) {
  // Both recomputations share why, so whichever fails names its reason; when mine fails, theirs is
  // not attempted.
  std::vector<double> mineValues;
  std::vector<double> theirValues;
  std::string why;
  if (!recomputeCompared(mineOn, mine, &mineValues, &why) || !recomputeCompared(theirsOn, theirs, &theirValues, &why)) {
    return "; the products could not be recomputed: " + why;
  }
  // index counts elements through the whole matrix, so an order of 4 and an index of 9 give row 1,
  // column 2.
  uint64_t index = 0;
  if (!findFirstDifference(mineValues.data(), theirValues.data(), mineValues.size(), &index)) {
    return "; recomputed, the two products agree (a transient fault)";
  }
  // The layout is taken from the order of mine's GPU.
  const uint64_t n = mineOn->record.order;
  error->elementKnown = true;
  error->row = static_cast<uint32_t>(index % n);  // column-major
  error->column = static_cast<uint32_t>(index / n);
  // The other product's value stands as the expected one, and this GPU's as the one found.
  error->expected = theirValues[index];
  error->found = mineValues[index];
  return ", first at element (" + std::to_string(error->row) + ", " + std::to_string(error->column) + "): expected " +
         decimalValue(error->expected) + " (" + hexBits(error->expected) + "), found " + decimalValue(error->found) +
         " (" + hexBits(error->found) + ")";
}

// Every reason's text is kept, but the record's first error comes from the first reason added.
// judgeRun reports a digest finding before the GPU's own repeats, so a disagreement's element wins
// over an irreproducible one.
void addReason(GpuRecord* gpu, GpuResult result, const std::string& text, const FirstError& error) {
  gpu->reasons.push_back({result, text});
  if (!gpu->firstError.present) gpu->firstError = error;
}

// Only the product and the slot are known here; the element fields stay unset until
// firstDifference finds the element.
FirstError errorAt(GpuResult kind, const ComparedEntry& entry) {
  FirstError error;
  error.present = true;
  error.kind = kind;
  error.product = entry.product;
  error.slot = entry.slot;
  return error;
}

// A GPU whose own repeat of a full-entropy product differs from its first.
bool judgeOwnRepeats(GpuWork* work, uint64_t seed) {
  // Returns true when the GPU failed to reproduce itself; judgeRun reads false as reproduced.
  ComparedEntry repeat{};
  ComparedEntry first{};
  if (!firstDifferingRepeat(work->compared, &repeat, &first)) return false;
  FirstError error = errorAt(GpuResult::Irreproducible, repeat);
  const std::string element = firstDifference(work, repeat, work, first, &error);
  addReason(&work->record, GpuResult::Irreproducible,
            "irreproducible: compared product " + std::to_string(repeat.product) + ", slot " +
                std::to_string(repeat.slot) + ", differs from its own product " + std::to_string(first.product) +
                " (slot " + std::to_string(first.slot) + ") of the same operands" + element + ", seed " +
                std::to_string(seed),
            error);
  return true;
}

// An unresolved finding fails this GPU as DisagreesUnresolved and says why; otherwise the text
// names what decided against it, its own failed exact check or the size of the majority of the
// others.
void reportDigestFinding(const std::vector<GpuWork*>& kind, size_t g, const DigestFinding& found, uint64_t seed) {
  GpuWork* work = kind[g];
  GpuWork* other = kind[found.otherGpu];
  const bool unresolved = found.verdict == DigestVerdict::Unresolved;
  const GpuResult result = unresolved ? GpuResult::DisagreesUnresolved : GpuResult::Disagrees;
  FirstError error = errorAt(result, found.entry);
  const std::string element = firstDifference(work, found.entry, other, found.other, &error);
  std::string whose;
  std::string note;
  if (unresolved) {
    note = "; no majority of the other GPUs tells which of the two is wrong, so both fail";
  } else if (found.byExactCheck) {
    whose = " (this GPU failed an exact check)";
  } else {
    whose = " (a majority of " + std::to_string(found.majority) + " other GPUs)";
  }
  addReason(&work->record, result,
            std::string(unresolved ? "disagrees (no majority)" : "disagrees") + ": compared product " +
                std::to_string(found.entry.product) + ", slot " + std::to_string(found.entry.slot) + ", differs from " +
                gpuLabel(other->record) + "'s product " + std::to_string(found.other.product) + whose + element + note +
                ", seed " + std::to_string(seed),
            error);
}

// The figure is cut to fit the 48-character buffer rather than overrunning it.
std::string figure(const char* format, double value) {
  char text[48];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// With no timed DGEMMs nothing is judged and slowingJudged stays false, so the record gives
// slowing as null. The kind's median must already be in the record, as it is used for the slow
// reason's percent: a median of 18 against a kind's 20 reads as 10.0 % below.
void judgeSpeed(GpuRecord* gpu, const RateSummary& rates, const JudgementSettings& settings, bool slow) {
  if (!rates.any) return;
  if (slow) {
    gpu->reasons.push_back({GpuResult::Slow, "slow: median " + figure("%.2f", rates.median) + " TFLOP/s is " +
                                                 figure("%.1f", 100.0 * (1 - rates.median / gpu->kindTflopsMedian)) +
                                                 " % below its kind's median of " +
                                                 figure("%.2f", gpu->kindTflopsMedian) + " TFLOP/s (limit " +
                                                 std::to_string(settings.slowPercent) + " %)"});
  }
  // The floor is checked apart from the kind, so one GPU can carry two slow reasons.
  if (settings.minTflops > 0 && rates.median < settings.minTflops) {
    gpu->reasons.push_back({GpuResult::Slow, "slow: median " + figure("%.2f", rates.median) +
                                                 " TFLOP/s is below the floor of " +
                                                 figure("%.2f", settings.minTflops) + " TFLOP/s (--min-tflops)"});
  }
  gpu->slowingJudged = true;
  gpu->slowing = isSlowing(rates.firstMinuteMedian, rates.lastMinuteMedian, settings.slowingPercent);
  if (!gpu->slowing) return;
  // The slowing text is kept whenever the GPU slows, but it becomes a failing reason only with
  // --fail-slowing.
  gpu->slowingText = "slowing: the last minute's median of " + figure("%.2f", rates.lastMinuteMedian) + " TFLOP/s is " +
                     figure("%.1f", 100.0 * (1 - rates.lastMinuteMedian / rates.firstMinuteMedian)) +
                     " % below the first minute's " + figure("%.2f", rates.firstMinuteMedian) + " TFLOP/s (limit " +
                     std::to_string(settings.slowingPercent) + " %)";
  if (settings.failSlowing) gpu->reasons.push_back({GpuResult::Slowing, gpu->slowingText});
}

}  // namespace

// GPUs are grouped by kind in one pass per unplaced GPU, each placed in exactly one group, keeping
// their order. A stopped GPU stays a member with no compared products, so its failed exact checks
// and rates still count for its kind.
void judgeRun(const std::vector<GpuWork*>& gpus, const std::vector<RateSummary>& rates,
              const JudgementSettings& settings) {
  // A GPU stopped by a failed call has failed already; its products are
  // neither judged nor heard.
  std::vector<bool> judged(gpus.size());
  for (size_t i = 0; i < gpus.size(); ++i) judged[i] = !gpus[i]->stoppedByFailure;
  std::vector<bool> grouped(gpus.size(), false);
  for (size_t first = 0; first < gpus.size(); ++first) {
    if (grouped[first]) continue;
    std::vector<size_t> positions;
    for (size_t i = first; i < gpus.size(); ++i) {
      if (!grouped[i] && sameKind(gpus[first]->record, gpus[i]->record)) {
        grouped[i] = true;
        positions.push_back(i);
      }
    }
    std::vector<KindMember> members;
    std::vector<GpuWork*> kind;
    for (const size_t i : positions) {
      KindMember member;
      if (judged[i]) member.compared = gpus[i]->compared;
      member.exactFailed = gpus[i]->record.wrongProducts > 0;
      member.rated = rates[i].any;
      member.tflopsMedian = rates[i].median;
      members.push_back(member);
      kind.push_back(gpus[i]);
    }
    // judgement.digests and judgement.slow are read by member position m, matching the order of
    // members.
    const KindJudgement judgement = judgeKind(members, settings.slowPercent);
    for (size_t m = 0; m < kind.size(); ++m) {
      const size_t i = positions[m];
      GpuRecord& gpu = kind[m]->record;
      const DigestFinding& found = judgement.digests[m];
      if (judged[i] && found.verdict != DigestVerdict::Agrees) reportDigestFinding(kind, m, found, settings.seed);
      // Short-circuited: a stopped GPU is never recomputed and counts as not reproduced.
      const bool reproduced = judged[i] && !judgeOwnRepeats(kind[m], settings.seed);
      // A compared product is verified when its GPU agreed with the others
      // and with itself.
      if (found.verdict == DigestVerdict::Agrees && reproduced) {
        for (const ComparedEntry& entry : kind[m]->compared) gpu.slotVerified[entry.slot] = true;
      }
      // Set before judgeSpeed, whose slow reason divides by the kind's median.
      gpu.kindRated = judgement.rated;
      gpu.kindTflopsMedian = judgement.medianTflops;
      judgeSpeed(&gpu, rates[i], settings, judgement.slow[m]);
    }
  }
}
