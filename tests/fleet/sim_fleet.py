"""A fleet of simulated nodes, each a run of the soak's own code on simulated
GPUs (the simulated soak program), on several nights: the records
veldrun-fleet's test and benchmark read.

Each node is one run of the simulated soak program with --seed daily and
--time 0, its host name, start time, rate and faults set through the
program's environment, and its GPUs' serials and UUIDs through the stand-in
NVML's control file. Records land as the cluster recipe keeps them:
FOLDER/NODE/YYYY-MM-DDTHH:MM:SSZ.soak.json.
"""
import calendar
import concurrent.futures
import os
import subprocess
import time

SIM_BUS_BASE = 0x10  # the simulated platform's PCI bus of CUDA ordinal 0; 8 more per ordinal


def night_epoch(night, first="2026-12-09"):
    """02:00 UTC of the night-th night (0 for the first)."""
    return calendar.timegm(time.strptime(first + " 02:00", "%Y-%m-%d %H:%M")) + night * 86400


def stamp(epoch):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch))


def node_serial(node, index):
    """The serial of the node's GPU with PCI-ordered index: unique in the fleet."""
    return f"1652{node:04d}{index:02d}"


def nvml_control(node, gpus, temperature=60):
    """The stand-in NVML's lines for the node's GPUs: the simulated node puts
    the GPU of PCI-ordered index i at bus 0x10 + 8 i."""
    lines = []
    for index in range(gpus):
        bus = SIM_BUS_BASE + 8 * index
        lines.append(f"00000000:{bus:02X}:00.0 serial={node_serial(node, index)} "
                     f"uuid=GPU-5e1d{node:04d}-0000-4000-8000-0000000000{index:02d} temp={temperature}")
    return "\n".join(lines) + "\n"


def run_node(soak, nvml_dir, folder, node, night, gpus, faults="", rate=None, free_memory=None):
    """One soak run of node node (a number) on night night; returns the record's path."""
    host = f"node{node:02d}"
    epoch = night_epoch(night)
    os.makedirs(os.path.join(folder, host), exist_ok=True)
    control = os.path.join(folder, host, f".nvml-{night}")
    with open(control, "w", encoding="utf-8") as stream:
        stream.write(nvml_control(node, gpus))
    record = os.path.join(folder, host, stamp(epoch) + ".soak.json")
    environment = dict(os.environ, VELDRUN_SIM_DEVICES=str(gpus), VELDRUN_SIM_HOST=host,
                       VELDRUN_SIM_TIME=str(epoch), VELDRUN_SIM_NVML=control, VELDRUN_SIM_NVML_PERIOD_MS="10",
                       LD_LIBRARY_PATH=nvml_dir)
    environment.pop("VELDRUN_SIM_FAULT", None)
    if faults:
        environment["VELDRUN_SIM_FAULT"] = faults
    if rate is not None:
        environment["VELDRUN_SIM_RATE"] = str(rate)
    if free_memory is not None:
        environment["VELDRUN_SIM_FREE_MEMORY"] = str(free_memory)
    done = subprocess.run([soak, "--time", "0", "--seed", "daily", "--quiet", "--json", record], env=environment,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
    os.unlink(control)
    if done.returncode not in (0, 1) or not os.path.exists(record):
        raise RuntimeError(f"{host} night {night}: the simulated soak ended with status {done.returncode}:\n"
                           f"{done.stdout}")
    return record


# The test's fleet: (node, GPUs, faults, rate, free memory, nights it faults on
# (None: every night), nights it runs on (None: every night)).
NIGHTS = 5
LONE_FAULTY = 1  # one GPU, its full-entropy products wrong: the fleet vote alone sees it
NODE_FAULTY = 2  # every GPU with the same such fault: they agree with each other
NODE_SLOW = 3  # every GPU 20 % slow: equal to each other
INTERMITTENT = 4  # GPU 1 fails its node's soak on nights 1 and 3 (of 0..4)
OTHER_ORDER = 17  # a node with more memory, so a larger order: a kind of its own, too few to vote
FLEET = [
    (LONE_FAULTY, 1, "0:wide-sums", None, None, None, None),
    (NODE_FAULTY, 4, "0:wide-sums,1:wide-sums,2:wide-sums,3:wide-sums", None, None, None, None),
    (NODE_SLOW, 4, "", 8.0, None, None, None),
    (INTERMITTENT, 2, "1:operand-bit", None, None, {1, 3}, None),
] + [(node, 1 if node in (5, 9) else 4 if node in (6, 12) else 2, "", None, None, None, None)
     for node in range(5, 17)] + [
    (OTHER_ORDER, 1, "", None, 16 * 1024 * 1024, None, {NIGHTS - 1}),
]


def make_fleet(soak, nvml_dir, folder, workers=2):
    """Runs every node of FLEET on every night it runs; returns the records' paths."""
    jobs = []
    for node, gpus, faults, rate, free_memory, fault_nights, run_nights in FLEET:
        for night in range(NIGHTS):
            if run_nights is not None and night not in run_nights:
                continue
            armed = faults if fault_nights is None or night in fault_nights else ""
            jobs.append((soak, nvml_dir, folder, node, night, gpus, armed, rate, free_memory))
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        return list(pool.map(lambda job: run_node(*job), jobs))
