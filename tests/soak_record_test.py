#!/usr/bin/env python3
"""The soak's record read by Python's JSON parser: every name the fleet's
tools rely on, with its type, from a run on three simulated GPUs of which
one has a stuck memory bit, from a run with a hung GPU, from runs whose
stand-in NVML (its folder in VELDRUN_SIM_NVML_DIR) reports faults or is
missing, and from the real binary, which finds no GPU here.

usage: soak_record_test.py SIM_SOAK REAL_SOAK
"""
import json
import os
import re
import subprocess
import sys
import tempfile

TOP = {"tool", "version", "host", "seed", "seed_source", "seed_date", "versions", "started", "seconds", "verdict",
       "not_run_reason", "settings", "gpus"}
SETTINGS = {"memory_percent", "min_free_percent", "slow_percent", "min_tflops", "slowing_percent", "fail_slowing",
            "entropy_share_percent"}
GPU = {"index", "name", "pci_bus_id", "uuid", "sm_count", "result", "reasons", "exact_products",
       "compared_products", "bytes_verified", "bytes_free", "tflops_median", "tflops_min",
       "tflops_first_minute", "tflops_last_minute", "dgemm_seconds", "dgemm_busy_share", "operand_bits", "first_error",
       "serial", "board_part_number", "reason_results", "findings", "nvml", "compute_capability", "order", "slots",
       "workspace_bytes", "reproducible", "compared_digests", "dgemms", "bytes_total", "kind_tflops_median",
       "slowing", "checks", "numa_node"}
NVML = {"available", "why_missing", "uuid", "serial", "board_part_number", "samples", "ecc_mode", "ecc_corrected",
        "ecc_uncorrected", "row_remap", "retired_pages", "clock_event_reasons", "temperature_c", "power_w",
        "sm_clock_mhz", "pcie", "nvlink", "xid", "gpu_lost", "missing"}
FINDING_RESULTS = {"ecc-uncorrectable", "ecc-corrected", "row-remap-pending", "row-remap-failure",
                   "page-retirement-pending", "xid", "clock-slowdown", "clock-events", "pcie-degraded", "nvlink-down",
                   "temperature", "gpu-lost", "nvml-missing", "nvml-summary"}
NVML_DIR = os.environ.get("VELDRUN_SIM_NVML_DIR", "")
FIRST_ERROR = {"kind", "product", "slot", "row", "column", "expected", "expected_hex", "found", "found_hex", "seed"}
VERDICTS = {"PASSED", "FAILED", "NOT RUN", "INTERRUPTED"}
RESULTS = {"passed", "wrong-product", "disagrees", "disagrees-unresolved", "irreproducible", "busy", "hung", "slowing",
           "failed-call", "slow"} | (
    FINDING_RESULTS - {"nvml-summary", "clock-events"})

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def run(binary, arguments, environment):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "run.json")
        done = subprocess.run([binary, "--json", path] + arguments, env=dict(os.environ, **environment),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300)
        with open(path, encoding="utf-8") as record:
            return done.returncode, done.stdout, json.load(record)


def check_top(record, verdict):
    check(set(record) == TOP, f"top-level names {sorted(record)}")
    check(record["tool"] == "veldrun-soak", "tool")
    check(isinstance(record["version"], str) and record["version"], "version")
    check(isinstance(record["seed"], int), "seed")
    check(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", record["started"]) is not None, "started")
    check(isinstance(record["seconds"], (int, float)) and record["seconds"] >= 0, "seconds")
    check(record["verdict"] == verdict and verdict in VERDICTS, f"verdict {record['verdict']}")
    check(isinstance(record["gpus"], list), "gpus")
    check(isinstance(record["host"], str) and record["host"], "host")
    check(record["seed_source"] in {"given", "daily", "random"}, f"seed_source {record['seed_source']}")
    check((record["seed_date"] is not None) == (record["seed_source"] == "daily"), "seed_date exactly when daily")
    check(set(record["versions"]) == {"cuda_runtime", "driver", "cublas"} and
          all(v is None or isinstance(v, int) and v > 0 for v in record["versions"].values()),
          f"versions {record['versions']}")
    check((record["not_run_reason"] is not None) == (verdict == "NOT RUN"), "not_run_reason exactly when NOT RUN")
    settings = record["settings"]
    check(set(settings) == SETTINGS and isinstance(settings["fail_slowing"], bool) and
          all(isinstance(settings[name], int) for name in SETTINGS - {"min_tflops", "fail_slowing"}) and
          (settings["min_tflops"] is None or isinstance(settings["min_tflops"], float)), f"settings {settings}")


def check_gpu_nvml(gpu):
    """The names and types of a GPU's NVML evidence, whatever it says."""
    check(gpu["serial"] is None or isinstance(gpu["serial"], str), "serial")
    check(gpu["board_part_number"] is None or isinstance(gpu["board_part_number"], str), "board_part_number")
    check(isinstance(gpu["reason_results"], list) and len(gpu["reason_results"]) == len(gpu["reasons"]),
          "reason_results beside reasons")
    check(not gpu["reasons"] or gpu["reason_results"][0] == gpu["result"], "the result is the first reason's")
    for finding in gpu["findings"]:
        check(set(finding) == {"result", "fails", "line"} and finding["result"] in FINDING_RESULTS and
              isinstance(finding["fails"], bool) and finding["line"].startswith(f"GPU {gpu['index']} ("),
              f"finding {finding}")
    nvml = gpu["nvml"]
    if not isinstance(nvml, dict):
        check(False, f"nvml {nvml}")
        return
    check(set(nvml) == NVML, f"nvml names {sorted(nvml)}")
    check(isinstance(nvml["available"], bool) and isinstance(nvml["missing"], list), "nvml available, missing")
    check(nvml["available"] == (nvml["why_missing"] is None), "why_missing set exactly when unavailable")
    check(isinstance(nvml["gpu_lost"], bool) and isinstance(nvml["samples"], int), "gpu_lost, samples")
    for name in ("ecc_corrected", "ecc_uncorrected", "row_remap", "retired_pages"):
        check(set(nvml[name]) == {"before", "after"}, f"nvml {name}")
    check(set(nvml["temperature_c"]) == {"max", "slowdown"}, "temperature_c")
    check(set(nvml["power_w"]) == {"mean", "max", "limit"}, "power_w")
    check(set(nvml["sm_clock_mhz"]) == {"median"}, "sm_clock_mhz")
    check(set(nvml["pcie"]) == {"gen", "width", "max_gen", "max_width"}, "pcie")
    # Missing evidence is never read as healthy: a GPU without it says so.
    if not nvml["available"] or nvml["missing"]:
        check(any(f["result"] == "nvml-missing" for f in gpu["findings"]), "missing evidence reported")


sim, real = sys.argv[1], sys.argv[2]
with_nvml = {"LD_LIBRARY_PATH": NVML_DIR, "VELDRUN_SIM_NVML_PERIOD_MS": "20"}
# A multiplier fault, which every exact product's check finds: whether an
# exact product meets a stuck bit depends on where the buffers lie.
status, out, record = run(sim, ["--time", "0", "--seed", "18446744073709551615", "--quiet"],
                          dict(with_nvml, VELDRUN_SIM_DEVICES="3", VELDRUN_SIM_FAULT="1:operand-bit"))
check(status == 1, f"simulated run: status {status}")
check_top(record, "FAILED")
check(record["seed"] == 18446744073709551615, "a seed of 64 bits survives the parser")
check([gpu["index"] for gpu in record["gpus"]] == [0, 1, 2], "GPUs in index order")
for gpu in record["gpus"]:
    check(set(gpu) == GPU, f"GPU names {sorted(gpu)}")
    check(gpu["result"] in RESULTS, f"result {gpu['result']}")
    check(re.fullmatch(r"[0-9A-F]{4}:[0-9A-F]{2}:[0-9A-F]{2}\.0", gpu["pci_bus_id"]) is not None, "pci_bus_id")
    check(re.fullmatch(r"GPU-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", gpu["uuid"]) is not None,
          "uuid")
    for name in ("index", "sm_count", "exact_products", "compared_products", "bytes_verified", "bytes_free"):
        check(isinstance(gpu[name], int) and gpu[name] >= 0, name)
    for name in ("tflops_median", "tflops_min", "tflops_first_minute", "tflops_last_minute"):
        check(isinstance(gpu[name], float) and gpu[name] > 0, name)
    check(gpu["tflops_min"] <= gpu["tflops_median"], "minimum rate above the median")
    # Three GPUs of one kind at one rate: the kind's median is theirs.
    check(gpu["kind_tflops_median"] == gpu["tflops_median"], f"kind_tflops_median {gpu['kind_tflops_median']}")
    check(gpu["slowing"] is False, f"slowing {gpu['slowing']}")
    check(isinstance(gpu["bytes_total"], int) and gpu["bytes_total"] >= gpu["bytes_free"], "bytes_total")
    # The GPU's DGEMM time from its events, and its share of the run.
    check(isinstance(gpu["dgemm_seconds"], float) and gpu["dgemm_seconds"] > 0, "dgemm_seconds")
    check(abs(gpu["dgemm_busy_share"] * record["seconds"] - gpu["dgemm_seconds"]) <= 0.01 * gpu["dgemm_seconds"],
          f"dgemm_busy_share {gpu['dgemm_busy_share']} against {gpu['dgemm_seconds']} s of {record['seconds']} s")
    check(gpu["bytes_verified"] <= gpu["bytes_free"], "more bytes verified than free")
    check(set(gpu["operand_bits"]) == {"a", "b", "exponent_a", "exponent_b"}, "operand_bits names")
    check(set(gpu["checks"]) == {"device", "host"} and all(type(gpu["checks"][k]) is int for k in gpu["checks"]),
          "checks: the products each check covered")
    check(gpu["numa_node"] is None or type(gpu["numa_node"]) is int, "numa_node: a node or null")
    # Every fraction bit, the sign and at least the low nine exponent bits;
    # thirty exact products reach both ends of the exponent range and most
    # of its 64 bands.
    check(all(62 <= gpu["operand_bits"][m] <= 64 for m in "ab"), f"operand_bits {gpu['operand_bits']}")
    least_bands = 40 if gpu["exact_products"] >= 30 else 1
    check(all(least_bands <= gpu["operand_bits"][m] <= 64 for m in ("exponent_a", "exponent_b")),
          f"operand_bits {gpu['operand_bits']} after {gpu['exact_products']} exact products")
    check(isinstance(gpu["reasons"], list), "reasons")
    check(gpu["compute_capability"] == "9.0", "compute_capability")
    check(gpu["order"] == 64 and gpu["slots"] > 4 and gpu["workspace_bytes"] > 0, "order, slots, workspace")
    # At least half of the DGEMMs on full-entropy operands, by default.
    check(set(gpu["dgemms"]) == {"exact", "full_entropy"} and
          gpu["dgemms"]["full_entropy"] >= gpu["dgemms"]["exact"] > 0, f"dgemms {gpu['dgemms']}")
    digests = gpu["compared_digests"]
    check([d["entropy_set"] for d in digests] == list(range(len(digests))) and len(digests) >= 2 and
          all(re.fullmatch(r"[0-9a-f]{16}", d["digest"]) for d in digests), f"compared_digests {digests}")
    check_gpu_nvml(gpu)
    # The stand-in knows no GPU here: each GPU's evidence is missing.
    check(gpu["nvml"]["available"] is False and "has no GPU" in gpu["nvml"]["why_missing"], "unknown to NVML")
check(record["seed_source"] == "given" and record["seed_date"] is None, "a given seed")
check(record["versions"] == {"cuda_runtime": 13000, "driver": 13000, "cublas": 130000}, "the simulated versions")
healthy, faulty = record["gpus"][0], record["gpus"][1]
# The same seed and kind give the same digests on the healthy GPUs, and each
# reproduced its own.
check(healthy["compared_digests"] == record["gpus"][2]["compared_digests"], "digests agree across healthy GPUs")
check(healthy["reproducible"] is True and record["gpus"][2]["reproducible"] is True, "healthy GPUs reproduce")
check(faulty["reproducible"] in (True, False), f"the faulty GPU's reproducible {faulty['reproducible']}")
check(healthy["result"] == "passed" and healthy["first_error"] is None and healthy["reasons"] == [],
      "the healthy GPU")
check(healthy["bytes_verified"] >= 0.97 * healthy["bytes_free"], "the healthy GPU's verified bytes")
check(record["settings"]["entropy_share_percent"] == 50, "entropy_share_percent")
# The stuck bit lies where an exact or a full-entropy product meets it first.
check(faulty["result"] in ("wrong-product", "disagrees"), f"the faulty GPU's result {faulty['result']}")
error = faulty["first_error"]
check(isinstance(error, dict) and set(error) == FIRST_ERROR, f"first_error {error}")
if isinstance(error, dict) and set(error) == FIRST_ERROR:
    check(error["kind"] == faulty["result"] and error["seed"] == record["seed"], "first_error kind and seed")
    check(re.fullmatch(r"0x[0-9a-f]{16}", error["found_hex"]) is not None, "found_hex")
    check(error["expected"] != error["found"], "expected and found differ")
check(faulty["reasons"] and faulty["reasons"][0].startswith(("wrong product: product ", "disagrees: compared product ")),
      "the faulty GPU's reason")

# The stand-in reports a pending remap and two inactive NVLink links on
# GPU 1, and no power readings on GPU 2.
with tempfile.TemporaryDirectory() as folder:
    control = os.path.join(folder, "nvml")
    with open(control, "w", encoding="utf-8") as lines:
        lines.write("00000000:10:00.0 serial=1650123456789\n"
                    "00000000:18:00.0 remap_uncorrected=1 remap_pending=1 nvlinks=4 nvlink_down=0,2\n"
                    "00000000:20:00.0 unsupported=power\n")
    status, out, record = run(sim, ["--time", "0", "--seed", "5", "--quiet"],
                              dict(with_nvml, VELDRUN_SIM_DEVICES="3", VELDRUN_SIM_NVML=control))
check(status == 1, f"run with NVML faults: status {status}")
check_top(record, "FAILED")
for gpu in record["gpus"]:
    check(set(gpu) == GPU, f"GPU names {sorted(gpu)}")
    check_gpu_nvml(gpu)
    check(gpu["nvml"]["available"] is True and gpu["nvml"]["samples"] >= 0, "NVML available")
first, remapped, powerless = record["gpus"]
check(first["result"] == "passed" and first["serial"] == "1650123456789" and
      first["nvml"]["serial"] == "1650123456789", f"the first GPU {first['result']} {first['serial']}")
check(first["nvml"]["ecc_uncorrected"] == {"before": 0, "after": 0} and first["nvml"]["missing"] == [],
      "the first GPU's ECC counts")
check(remapped["result"] == "row-remap-pending", f"remapped GPU result {remapped['result']}")
check(remapped["reason_results"] == ["row-remap-pending", "nvlink-down"], f"reason_results {remapped['reason_results']}")
check(remapped["nvml"]["row_remap"]["after"] == {"corrected_rows": 0, "uncorrected_rows": 1, "pending": True,
                                                "failure": False}, f"row_remap {remapped['nvml']['row_remap']}")
check(remapped["nvml"]["nvlink"] == {"links": 4, "inactive": [0, 2]}, f"nvlink {remapped['nvml']['nvlink']}")
check(any(r.startswith("2 of 4 NVLink links inactive") for r in remapped["reasons"]), f"{remapped['reasons']}")
check(powerless["result"] == "passed" and "power_w" in powerless["nvml"]["missing"] and
      powerless["nvml"]["power_w"]["mean"] is None, f"the GPU without power readings {powerless['nvml']}")
check(f"veldrun-soak FAILED: GPU 1 ({remapped['pci_bus_id']}); seed 5" in out, "the verdict names GPU 1")

# No NVML at all: the run goes on, says so, and every GPU's evidence is
# missing (where this machine has no libnvidia-ml.so.1 of its own).
with tempfile.TemporaryDirectory() as empty:
    status, out, record = run(sim, ["--time", "0", "--quiet"],
                              {"LD_LIBRARY_PATH": empty, "VELDRUN_SIM_DEVICES": "2"})
has_driver_nvml = "libnvidia-ml.so.1 " in subprocess.run(["/sbin/ldconfig", "-p"], stdout=subprocess.PIPE,
                                                          text=True, check=False).stdout
check(status == 0, f"run without NVML: status {status}")
check_top(record, "PASSED")
if not has_driver_nvml:
    check("\nNVML: not available (NVML could not be loaded: " in out, "the header says NVML is missing")
    for gpu in record["gpus"]:
        check(set(gpu) == GPU, f"GPU names {sorted(gpu)}")
        check_gpu_nvml(gpu)
        check(gpu["nvml"]["available"] is False and gpu["serial"] is None, "no NVML, no serial")

# A hung GPU: the record is written, with every name, while its thread is
# left behind.
status, out, record = run(sim, ["--time", "1s", "--quiet", "--seed", "3"],
                          {"VELDRUN_SIM_DEVICES": "2", "VELDRUN_SIM_HANG": "1", "VELDRUN_SIM_HANG_FLOOR_MS": "3000"})
check(status == 1, f"run with a hung GPU: status {status}")
check_top(record, "FAILED")
for gpu in record["gpus"]:
    check(set(gpu) == GPU, f"GPU names {sorted(gpu)}")
if len(record["gpus"]) == 2:
    passed, hung = record["gpus"]
    check(passed["result"] == "passed" and passed["tflops_median"] > 0 and
          passed["kind_tflops_median"] == passed["tflops_median"], f"the other GPU {passed}")
    check(hung["result"] == "hung" and hung["reasons"][0].startswith("hung: product 0 not finished after ") and
          hung["tflops_median"] is None and hung["compared_digests"] == [] and hung["reproducible"] is None,
          f"the hung GPU {hung['result']} {hung['reasons']}")

# The judgement's settings as given.
status, out, record = run(sim, ["--time", "0", "--quiet", "--min-tflops", "0.5", "--min-free", "0", "--slowing", "30",
                                "--fail-slowing", "--slow", "20", "--memory", "50", "--entropy-share", "70"],
                          {"VELDRUN_SIM_DEVICES": "1"})
check(status == 0, f"run with the judgement's settings: status {status}")
check_top(record, "PASSED")
check(record["settings"] == {"memory_percent": 50, "entropy_share_percent": 70, "min_free_percent": 0,
                             "slow_percent": 20, "min_tflops": 0.5, "slowing_percent": 30, "fail_slowing": True},
      f"settings {record['settings']}")
# With --memory 50 the slots stop growing at half of the free memory.
gpu = record["gpus"][0]
check(0.45 * gpu["bytes_free"] <= gpu["bytes_verified"] <= 0.5 * gpu["bytes_free"], f"--memory 50: {gpu['bytes_verified']}")
check(gpu["dgemms"]["full_entropy"] >= 0.7 * (gpu["dgemms"]["full_entropy"] + gpu["dgemms"]["exact"]),
      f"--entropy-share 70: {gpu['dgemms']}")

status, out, record = run(real, ["--seed", "daily"], {})
check(status == 3, f"real binary: status {status}")
check_top(record, "NOT RUN")
check(record["gpus"] == [], "real binary: gpus")
check("driver" in record["not_run_reason"] or "GPU" in record["not_run_reason"], f"{record['not_run_reason']}")
check(record["seed_source"] == "daily" and re.fullmatch(r"\d{4}-\d\d-\d\d", record["seed_date"] or ""), "daily seed")
check(f"seed {record['seed']} (daily, {record['seed_date']})" in out, "the header line gives the daily seed")

if failures:
    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    sys.exit(1)
print("the soak's records parse and hold every name")
