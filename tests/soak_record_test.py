#!/usr/bin/env python3
"""The soak's record read by Python's JSON parser: every name the fleet's
tools rely on, with its type, from a run on three simulated GPUs of which
one has a stuck memory bit, and from the real binary, which finds no GPU here.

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
       "tflops_first_minute", "tflops_last_minute", "operand_bits", "first_error"}
FIRST_ERROR = {"kind", "product", "slot", "row", "column", "expected", "expected_hex", "found", "found_hex", "seed"}
VERDICTS = {"PASSED", "FAILED", "NOT RUN", "INTERRUPTED"}
RESULTS = {"passed", "wrong-product", "disagrees", "failed-call", "slow"}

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


sim, real = sys.argv[1], sys.argv[2]
status, out, record = run(sim, ["--time", "0", "--seed", "18446744073709551615", "--quiet"],
                          {"VELDRUN_SIM_DEVICES": "3", "VELDRUN_SIM_FAULT": "1:stuck-bit"})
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
    check(gpu["bytes_verified"] <= gpu["bytes_free"], "more bytes verified than free")
    check(set(gpu["operand_bits"]) == {"a", "b"}, "operand_bits names")
    # Every fraction bit, the sign and at least the low nine exponent bits.
    check(all(62 <= gpu["operand_bits"][m] <= 64 for m in "ab"), f"operand_bits {gpu['operand_bits']}")
    check(isinstance(gpu["reasons"], list), "reasons")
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

status, out, record = run(real, [], {})
check(status == 3, f"real binary: status {status}")
check_top(record, "NOT RUN")
check(record["gpus"] == [], "real binary: gpus")

if failures:
    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    sys.exit(1)
print("the soak's records parse and hold every name")
