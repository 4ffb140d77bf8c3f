#!/usr/bin/env python3
"""How veldrun-fleet's time and peak memory grow with the fleet: 1,000,
10,000 and 100,000 GPU records (125, 1,250 and 12,500 eight-GPU nodes).

The records are made by multiplying two runs of the simulated soak (an
eight-GPU node that passes, and one whose GPU 2 has the wide-sums fault):
each node gets its own host name, serials and UUIDs, and its GPUs' rates
a spread of a few per cent; one node in 500 runs 20 % slow and one in
1,000 carries the fault. They are written once, in groups of 125 nodes, so
that each size reads a prefix of the same tree (from the page cache, as a
nightly run on a warm shared folder would).

Prints figures; never fails on time. Peak memory is the child's maximum
resident set size, as getrusage gives it.

usage: fleet_bench.py SIM_SOAK SIM_NVML_DIR FLEET WORK_DIR [GPU_RECORDS...]
"""
import copy
import json
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time

GPUS_PER_NODE = 8
NODES_PER_GROUP = 125  # 1,000 GPU records
SIZES = [1000, 10000, 100000]


def template(soak, nvml_dir, work, faults):
    """One simulated eight-GPU node's record."""
    path = os.path.join(work, "template.json")
    environment = dict(os.environ, VELDRUN_SIM_DEVICES=str(GPUS_PER_NODE), VELDRUN_SIM_NVML_PERIOD_MS="10",
                       LD_LIBRARY_PATH=nvml_dir, VELDRUN_SIM_HOST="template")
    environment.pop("VELDRUN_SIM_FAULT", None)
    if faults:
        environment["VELDRUN_SIM_FAULT"] = faults
    subprocess.run([soak, "--time", "0", "--seed", "7", "--quiet", "--json", path], env=environment,
                   stdout=subprocess.DEVNULL, check=False, timeout=300)
    with open(path, encoding="utf-8") as stream:
        return json.load(stream)


def write_fleet(healthy, faulty, folder, nodes):
    generator = random.Random(1)
    for node in range(nodes):
        record = copy.deepcopy(faulty if node % 1000 == 999 else healthy)
        host = f"gpu{node:05d}"
        record["host"] = host
        slow = 0.8 if node % 500 == 250 else 1.0
        for gpu in record["gpus"]:
            serial = f"17{node:06d}{gpu['index']:02d}"
            gpu["serial"] = serial
            gpu["uuid"] = f"GPU-{node:08x}-0000-4000-8000-{gpu['index']:012x}"
            if isinstance(gpu.get("nvml"), dict):
                gpu["nvml"]["serial"] = serial
                gpu["nvml"]["uuid"] = gpu["uuid"]
            if gpu["tflops_median"] is not None:
                gpu["tflops_median"] *= slow * (1 + generator.uniform(-0.03, 0.03))
        group = os.path.join(folder, f"g{node // NODES_PER_GROUP:04d}", host)
        os.makedirs(group, exist_ok=True)
        with open(os.path.join(group, record["started"] + ".soak.json"), "w", encoding="utf-8") as stream:
            json.dump(record, stream, separators=(",", ":"))


def measure(fleet, folders, work):
    """(seconds, peak resident kB, status) of one veldrun-fleet run with every output."""
    runner = ("import resource, subprocess, sys\n"
              "done = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL)\n"
              "print(done.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n")
    started = time.monotonic()
    done = subprocess.run([sys.executable, "-c", runner, sys.executable, fleet, "--json",
                           os.path.join(work, "fleet.json"), "--html", os.path.join(work, "fleet.html"), *folders],
                          stdout=subprocess.PIPE, text=True, check=True)
    seconds = time.monotonic() - started
    status, peak = done.stdout.split()
    return seconds, int(peak), int(status)


def main():
    soak, nvml_dir, fleet, work = sys.argv[1:5]
    sizes = [int(size) for size in sys.argv[5:]] or SIZES
    os.makedirs(work, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="fleet-bench-", dir=work)
    try:
        healthy = template(soak, nvml_dir, work, "")
        faulty = template(soak, nvml_dir, work, "2:wide-sums")
        nodes = max(sizes) // GPUS_PER_NODE
        started = time.monotonic()
        write_fleet(healthy, faulty, folder, nodes)
        megabytes = sum(os.path.getsize(os.path.join(root, name)) for root, _, names in os.walk(folder)
                        for name in names) / 1e6
        print(f"wrote {nodes} node records ({nodes * GPUS_PER_NODE} GPU records, {megabytes:.0f} MB) in "
              f"{time.monotonic() - started:.1f} s")
        print(f"{'GPU records':>12} {'nodes':>7} {'seconds':>8} {'peak MiB':>9} {'records/s':>10} status")
        for size in sizes:
            groups = sorted(os.listdir(folder))[:size // (GPUS_PER_NODE * NODES_PER_GROUP)]
            seconds, peak, status = measure(fleet, [os.path.join(folder, group) for group in groups], work)
            print(f"{size:>12} {size // GPUS_PER_NODE:>7} {seconds:>8.2f} {peak / 1024:>9.0f} "
                  f"{size / seconds:>10.0f} {status}")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
