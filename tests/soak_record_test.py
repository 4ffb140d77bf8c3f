#!/usr/bin/env python3
"""The soak's record read by Python's JSON parser: every name the fleet's
tools rely on, with its type, from a run on three simulated GPUs of which
one has a stuck memory bit, from runs whose stand-in NVML (its folder in
VELDRUN_SIM_NVML_DIR) reports faults or is missing, and from the real binary,
which finds no GPU here.

usage: soak_record_test.py SIM_SOAK REAL_SOAK
"""
import json
import os
import re
import subprocess
import sys
import tempfile

TOP = {"tool", "version", "seed", "started", "seconds", "verdict", "gpus"}
GPU = {"index", "name", "pci_bus_id", "uuid", "sm_count", "result", "reasons", "exact_products",
       "compared_products", "bytes_verified", "bytes_free", "tflops_median", "tflops_min",
       "tflops_first_minute", "tflops_last_minute", "dgemm_seconds", "dgemm_busy_share", "operand_bits", "first_error",
       "serial", "board_part_number", "reason_results", "findings", "nvml", "checks", "numa_node"}
NVML = {"available", "why_missing", "uuid", "serial", "board_part_number", "samples", "ecc_mode", "ecc_corrected",
        "ecc_uncorrected", "row_remap", "retired_pages", "clock_event_reasons", "temperature_c", "power_w",
        "sm_clock_mhz", "pcie", "nvlink", "xid", "gpu_lost", "missing"}
FINDING_RESULTS = {"ecc-uncorrectable", "ecc-corrected", "row-remap-pending", "row-remap-failure",
                   "page-retirement-pending", "xid", "clock-slowdown", "clock-events", "pcie-degraded", "nvlink-down",
                   "temperature", "gpu-lost", "nvml-missing", "nvml-summary"}
NVML_DIR = os.environ.get("VELDRUN_SIM_NVML_DIR", "")
FIRST_ERROR = {"kind", "product", "slot", "row", "column", "expected", "expected_hex", "found", "found_hex", "seed"}
VERDICTS = {"PASSED", "FAILED", "NOT RUN", "INTERRUPTED"}
RESULTS = {"passed", "wrong-product", "disagrees", "failed-call", "slow"} | (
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
    # The GPU's DGEMM time from its events, and its share of the run.
    check(isinstance(gpu["dgemm_seconds"], float) and gpu["dgemm_seconds"] > 0, "dgemm_seconds")
    # (the record's seconds are rounded to the millisecond)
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
    check_gpu_nvml(gpu)
    # The stand-in knows no GPU here: each GPU's evidence is missing.
    check(gpu["nvml"]["available"] is False and "has no GPU" in gpu["nvml"]["why_missing"], "unknown to NVML")
healthy, faulty = record["gpus"][0], record["gpus"][1]
check(healthy["result"] == "passed" and healthy["first_error"] is None and healthy["reasons"] == [],
      "the healthy GPU")
check(healthy["bytes_verified"] > 0.75 * healthy["bytes_free"], "the healthy GPU's verified bytes")
check(faulty["result"] == "wrong-product", f"the faulty GPU's result {faulty['result']}")
error = faulty["first_error"]
check(isinstance(error, dict) and set(error) == FIRST_ERROR, f"first_error {error}")
if isinstance(error, dict) and set(error) == FIRST_ERROR:
    check(error["kind"] == "wrong-product" and error["seed"] == record["seed"], "first_error kind and seed")
    check(re.fullmatch(r"0x[0-9a-f]{16}", error["found_hex"]) is not None, "found_hex")
    check(error["expected"] != error["found"], "expected and found differ")
check(faulty["reasons"] and faulty["reasons"][0].startswith("wrong product: product "), "the faulty GPU's reason")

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

status, out, record = run(real, [], {})
check(status == 3, f"real binary: status {status}")
check_top(record, "NOT RUN")
check(record["gpus"] == [], "real binary: gpus")

if failures:
    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    sys.exit(1)
print("the soak's records parse and hold every name")
