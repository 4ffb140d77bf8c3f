#!/usr/bin/env python3
"""veldrun-fleet's rules as tables: the cross-GPU rules against the table of
cases veldrun-soak's judgement is held to, a GPU's failures and trends
across its records, and the records it must skip, each with why.

usage: fleet_rules_test.py FLEET JUDGEMENT_CASES SIM_SOAK SIM_NVML_DIR WORK_DIR
"""
import importlib.util
import json
import os
import shutil
import sys

FLEET, CASES, SIM_SOAK, NVML_DIR, WORK = sys.argv[1:6]
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sim_fleet  # noqa: E402
spec = importlib.util.spec_from_file_location("veldrun_fleet", FLEET)
fleet = importlib.util.module_from_spec(spec)
spec.loader.exec_module(fleet)
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED CHECK:", what)


# ---- The rules across the GPUs of a kind, shared with veldrun-soak --------
with open(CASES, encoding="utf-8") as stream:
    cases = json.load(stream)["cases"]
check(len(cases) > 0, "the table of judgement cases has cases")
for case in cases:
    results = fleet.judge_kind(case["gpus"], case["slow_percent"])
    check(results == case["expect"], f"judgement case '{case['name']}': {results}, expected {case['expect']}")

# ---- A GPU's failures across its records, oldest first ---------------------
DATES = ["d1", "d2", "d3", "d4", "d5"]
HISTORY = [
    ("never failed", [False] * 5, []),
    ("failing every time: its failure is now, not history", [True] * 5, []),
    ("failed once, passed since", [False, True, False, False, False], ["failed-before"]),
    ("failed once in the latest only", [False, False, False, False, True], []),
    ("failed on two nights of five, passed between and after", [False, True, False, True, False], ["intermittent"]),
    ("failed twice, passing between, failing now", [True, False, False, False, True], ["intermittent"]),
    ("started failing and kept failing: not intermittent", [False, False, True, True, True], []),
    ("failed twice in a row, passed since", [True, True, False, False, False], ["intermittent"]),
]
for name, failed, expected in HISTORY:
    found = fleet.failure_history(failed, DATES[:len(failed)])
    check([result for result, _, _ in found] == expected, f"history '{name}': {found}")
found = fleet.failure_history([False, True, False, True, False], DATES)
check("failed in 2 of its 5 records (d2, d4)" in found[0][1], f"the intermittent line names the dates: {found}")

# ---- Trends: rates, temperatures, corrected ECC errors, oldest first ------
TRENDS = [
    ("steady", [10.0, 10.1, 9.9, 10.0], [60, 61, 60, 62], [0, 0, 0, 0], []),
    ("two records are no trend", [10.0, 5.0], [60, 90], [3, 3], []),
    ("latest rate just within 10 % of its own median", [10.0, 10.0, 10.0, 9.0], [60] * 4, [0] * 4, []),
    ("latest rate more than 10 % below its own median", [10.0, 10.0, 10.0, 8.99], [60] * 4, [0] * 4,
     ["rate-falling"]),
    ("a record without a rate does not count", [10.0, None, 10.0, 8.0], [60] * 4, [0] * 4, ["rate-falling"]),
    ("latest temperature 10 C over its own median", [10.0] * 4, [60, 61, 62, 71], [0] * 4, ["temperature-rising"]),
    ("latest temperature 9 C over", [10.0] * 4, [60, 61, 62, 70], [0] * 4, []),
    ("corrected ECC errors in each of the last three runs", [10.0] * 4, [60] * 4, [0, 2, 1, 5],
     ["ecc-corrected-recurring"]),
    ("corrected ECC errors with a clean run among the last three", [10.0] * 4, [60] * 4, [4, 2, 0, 5], []),
    ("a run without ECC evidence among the last three", [10.0] * 4, [None] * 4, [1, 1, None, 1], []),
]
for name, rates, temperatures, corrected, expected in TRENDS:
    found = fleet.trends(rates, temperatures, corrected, 10)
    check([result for result, _, _ in found] == expected, f"trend '{name}': {found}")

# ---- Records it must skip, and why ----------------------------------------
# Only what this test makes in WORK is cleared, never WORK itself.
for made_before in ("node", "skips"):
    shutil.rmtree(os.path.join(WORK, made_before), ignore_errors=True)
SIM_RECORD = sim_fleet.run_node(SIM_SOAK, NVML_DIR, os.path.join(WORK, "node"), 1, 0, 2)
with open(SIM_RECORD, encoding="utf-8") as stream:
    good = json.load(stream)


def variant(change):
    record = json.loads(json.dumps(good))
    change(record)
    return json.dumps(record)


SKIPS = [
    ("empty.json", "", "unreadable"),
    ("binary.json", "\udcff\x00", "unreadable"),
    ("cut.json", json.dumps(good)[:100], "unreadable"),
    ("deep.json", "[" * 100000 + "]" * 100000, "unreadable"),
    ("list.json", "[1, 2]", "another tool"),
    ("other.json", json.dumps({"tool": "nvidia-smi", "gpus": []}), "another tool"),
    ("no-tool.json", json.dumps({"gpus": []}), "another tool"),
    ("older.json", variant(lambda r: [g.pop("compared_digests") for g in r["gpus"]]), "another record version"),
    ("no-host.json", variant(lambda r: r.pop("host")), "another record version"),
    ("not-run.json", variant(lambda r: r.update(verdict="NOT RUN", gpus=[], not_run_reason="no GPU")), "not run"),
    ("no-gpus.json", variant(lambda r: r.update(gpus=[])), "not run"),
    ("index-text.json", variant(lambda r: r["gpus"][0].update(index="0")), "malformed"),
    ("digests-object.json", variant(lambda r: r["gpus"][0].update(compared_digests={})), "malformed"),
    ("seed-text.json", variant(lambda r: r.update(seed="7")), "malformed"),
    ("set-list.json", variant(lambda r: r["gpus"][0]["compared_digests"][0].update(entropy_set=[0])), "malformed"),
    ("cublas-list.json", variant(lambda r: r["versions"].update(cublas=[13])), "malformed"),
]
folder = os.path.join(WORK, "skips")
os.makedirs(folder)
for name, text, _ in SKIPS:
    with open(os.path.join(folder, name), "w", encoding="utf-8", errors="surrogateescape") as stream:
        stream.write(text)
shutil.copy(SIM_RECORD, os.path.join(folder, "a-run.json"))
shutil.copy(SIM_RECORD, os.path.join(folder, "z-same-run.json"))
read = fleet.read_fleet([folder])
skipped = {os.path.basename(path): why for path, why, _ in read.skipped}
expected = {name: why for name, _, why in SKIPS}
expected["z-same-run.json"] = "duplicate"
check(skipped == expected, f"skipped: { {k: (v, expected.get(k)) for k, v in skipped.items() if v != expected.get(k)} }"
                           f", not skipped: {set(expected) - set(skipped)}")
check(len(read.records) == 1 and read.files == len(SKIPS) + 2, "one record used of all the files")
# Figures that are not numbers are no figures: a rate of 1e400 written as an
# integer, text, a boolean.
check([fleet.number_or_none(value) for value in (10 ** 400, "9.5", True, float("nan"), 9.5, 7)] ==
      [None, None, None, None, 9.5, 7.0], "numbers from a record")

if failures:
    print(f"{len(failures)} checks failed")
    sys.exit(1)
print("all checks passed")
