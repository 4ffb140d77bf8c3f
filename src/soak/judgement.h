// What makes a GPU fail, in one place: the rules that judge a GPU's run
// against itself and against the other GPUs of its kind. Pure functions: the
// figures in, the findings out; a table of cases (tests/judgement_cases.json,
// which the fleet's tools hold to as well) tests them without a GPU.
//
// A GPU fails with each of these results it earns (veldrun-soak(1), section
// JUDGEMENT, says the same for operators):
// - wrong-product: an exactly checked product has an element other than the
//   host's oracle computed (the GPU's own run; soak_worker.cpp);
// - irreproducible: one of the GPU's own repeats of a full-entropy product
//   gave another digest than its first product of the same operands. cuBLAS
//   gives bitwise the same result on every run on the same architecture and
//   SM count with one stream and a fixed workspace, which the soak sets up;
// - disagrees: one of the GPU's full-entropy products (a first one or a
//   repeat) differs from the majority's digest of its operand set. The
//   witnesses are the OTHER GPUs of the kind that computed the set and
//   failed no exact check, each with its first digest of the set; a digest
//   is the majority's when at least two witnesses hold it, more witnesses
//   hold it than any other digest, and more than hold the GPU's own digest,
//   the GPU itself counted where it failed no exact check. A GPU that failed
//   an exact check and differs from a witness disagrees too (its exact
//   check tells which side is wrong);
// - disagrees-unresolved: the GPU's first product of a set differs from a
//   witness, no majority decides, and its own digest is not held by more of
//   the kind's GPUs that failed no exact check than any other digest: the
//   rules cannot tell which side is wrong, so both sides fail and each line
//   names the other;
// - slow: the GPU's median rate lies more than --slow per cent below the
//   median of the medians of its kind (GPUs with a timed DGEMM), or below
//   --min-tflops where that is set;
// - slowing (a finding; a failure only with --fail-slowing): the median rate
//   of its last minute lies more than --slowing per cent below that of its
//   first minute;
// - hung: a product not finished within the hang limit (soak_main.h);
// - busy: too little free memory beside its kind to be tested (slot_plan.h);
// - failed-call, and the NVML evidence's own results (health_rules.h).
// A kind is the GPUs with the same name, compute capability, SM count,
// matrix order and cuBLAS workspace (gpu_inventory.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "digest_vote.h"

// One GPU of a kind, as the rules across GPUs see it.
struct KindMember {
  std::vector<ComparedEntry> compared;  // its full-entropy products, in the order computed
  bool exactFailed = false;             // it failed an exact check in its own run
  bool rated = false;                   // some DGEMM of it was timed
  double tflopsMedian = 0;
};

enum class DigestVerdict {
  Agrees,      // nothing found against it
  Disagrees,   // it differs from the majority, or failed an exact check and differs
  Unresolved,  // it differs and no majority tells which side is wrong
};

struct DigestFinding {
  DigestVerdict verdict = DigestVerdict::Agrees;
  ComparedEntry entry{};      // its first product of the set where it was found
  size_t otherGpu = 0;        // position in the kind of a GPU on the other side
  ComparedEntry other{};      // that GPU's first product of the set
  size_t majority = 0;        // Disagrees by a majority: the other GPUs that hold the majority's digest
  bool byExactCheck = false;  // Disagrees because it failed an exact check, not by a majority
};

struct KindJudgement {
  bool rated = false;                  // some GPU of the kind was timed
  double medianTflops = 0;             // the median of the kind's medians
  std::vector<DigestFinding> digests;  // per member
  std::vector<bool> slow;              // per member: more than the margin below medianTflops
};

// The rules across the GPUs of one kind. The others' first product of each
// set is what a GPU's products are held to.
KindJudgement judgeKind(const std::vector<KindMember>& members, unsigned slowPercent);

// A GPU's own repeat whose digest differs from its first product of the same
// set: false if every repeat reproduced (or none was made).
bool firstDifferingRepeat(const std::vector<ComparedEntry>& products, ComparedEntry* repeat, ComparedEntry* first);

constexpr double HANG_FACTOR = 5;  // a product may take this many times the GPU's slowest so far

// How long, in seconds, the soak waits for a GPU's next product before it
// calls the GPU hung: the floor, or HANG_FACTOR times the longest the GPU
// has taken for one product so far, whichever is longer.
double hangLimitSeconds(double floorSeconds, double slowestProductSeconds);

// True when median lies more than slowPercent below reference.
bool belowByMoreThan(double median, double reference, unsigned slowPercent);

// The slowing rule: the last minute's median more than slowingPercent below
// the first minute's.
bool isSlowing(double firstMinuteMedian, double lastMinuteMedian, unsigned slowingPercent);
