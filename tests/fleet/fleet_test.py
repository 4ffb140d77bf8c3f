#!/usr/bin/env python3
"""veldrun-fleet on a fleet of simulated nodes, as an operator runs it.

The records come from the soak's own code on simulated GPUs (sim_fleet.py):
17 nodes on five nights, each night with its daily seed, in which one
one-GPU node and every GPU of another have a fault that only full-entropy
products reach, one node's GPUs are all 20 % slow, one GPU fails its node's
soak on two of the five nights, and one node of a larger order is a kind of
its own. Beside them: a NOT RUN record of the real soak, a record of the
version before digests, a record cut short, and a summary of veldrun-fleet
itself. The fleet view must report exactly these; its HTML report is opened
in headless Chromium, which must log no console message, show the failures,
and leave a screenshot in the output folder.

usage: fleet_test.py SIM_SOAK SIM_NVML_DIR REAL_SOAK FLEET SLURM_DIR OUT_DIR VERSION
"""
import json
import os
import re
import shutil
import stat
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sim_fleet  # noqa: E402

SIM_SOAK, NVML_DIR, REAL_SOAK, FLEET, SLURM_DIR, OUT, VERSION = sys.argv[1:8]
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED CHECK:", what)


def fleet(*arguments, environment=None):
    done = subprocess.run([sys.executable, FLEET, *arguments], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=300, env=environment)
    return done.returncode, done.stdout, done.stderr


# ----------------------------------------------------------------------------
# The records.
# Only what this test makes in OUT is cleared, never OUT itself.
for made_before in ("records", "empty", "fake-slurm", "scontrol.calls", "broken.html"):
    path = os.path.join(OUT, made_before)
    if os.path.isdir(path):
        shutil.rmtree(path)
    elif os.path.exists(path):
        os.unlink(path)
records_dir = os.path.join(OUT, "records")
os.makedirs(records_dir)
made = sim_fleet.make_fleet(SIM_SOAK, NVML_DIR, records_dir)
seeds = {}
for path in made:
    with open(path, encoding="utf-8") as stream:
        record = json.load(stream)
    seeds.setdefault(record["seed_date"], set()).add(record["seed"])
check(len(seeds) == sim_fleet.NIGHTS and all(len(s) == 1 for s in seeds.values()),
      f"one daily seed per night over the whole fleet: {seeds}")

# The files the fleet view must skip, each made by a program, not by hand.
extra = os.path.join(records_dir, "extra")
os.makedirs(extra)
not_run = os.path.join(extra, "no-gpu.soak.json")
subprocess.run([REAL_SOAK, "--time", "0", "--json", not_run], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
               timeout=120)
with open(made[0], encoding="utf-8") as stream:
    text = stream.read()
older = json.loads(text)
for gpu in older["gpus"]:
    del gpu["compared_digests"]
with open(os.path.join(extra, "older.soak.json"), "w", encoding="utf-8") as stream:
    json.dump(older, stream)
with open(os.path.join(extra, "cut.soak.json"), "w", encoding="utf-8") as stream:
    stream.write(text[:len(text) // 2])
status, _, _ = fleet(os.path.join(records_dir, "node05"), "--json", os.path.join(extra, "summary.json"))
check(status == 0, f"a fleet of healthy node05 alone passes: status {status}")
EXPECTED_SKIPS = {"no-gpu.soak.json": "not run", "older.soak.json": "another record version",
                  "cut.soak.json": "unreadable", "summary.json": "another tool"}

# ----------------------------------------------------------------------------
# The fleet view of it all: exactly the faults set up, and nothing else.
summary_path = os.path.join(OUT, "fleet.json")
report_path = os.path.join(OUT, "fleet-report.html")
status, out, err = fleet(records_dir, "--json", summary_path, "--html", report_path)
print(out)
check(status == 1, f"status 1 for a fleet with failures, not {status} ({err})")
with open(summary_path, encoding="utf-8") as stream:
    summary = json.load(stream)
check(summary["tool"] == "veldrun-fleet" and summary["schema_version"] == 1, "the summary names its tool and schema")
found = {(gpu["host"], gpu["index"]): sorted(f["result"] for f in gpu["findings"]) for gpu in summary["gpu_findings"]}
expected = {("node01", 0): ["disagrees"], ("node04", 1): ["intermittent"]}
expected.update({("node02", index): ["disagrees"] for index in range(4)})
expected.update({("node03", index): ["slow"] for index in range(4)})
check(found == expected, f"the GPUs found and their findings: {found}")
check([node["host"] for node in summary["node_findings"]] == ["node03"], "only node03 is slow as a node")
check(summary["failed_nodes"] == ["node01", "node02", "node03", "node04"], f"failed nodes {summary['failed_nodes']}")
check(summary["warned_gpus"] == 0, "no warnings")
check(summary["gpus"] == 38 and summary["nodes"] == 17 and summary["records"] == len(made),
      f"GPUs, nodes and records counted: {summary['gpus']}, {summary['nodes']}, {summary['records']}")
skips = {os.path.basename(item["path"]): item["why"] for item in summary["skipped"]["files"]}
check(skips == EXPECTED_SKIPS, f"the skipped files and why: {skips}")
too_few = [kind for kind in summary["kinds"] if kind["vote"] != "voted"]
check(len(too_few) == 1 and too_few[0]["kind"]["order"] == 128 and too_few[0]["voters"] == 1,
      f"only the one GPU of order 128 is too few to vote: {too_few}")
intermittent = next(gpu for gpu in summary["gpu_findings"] if gpu["host"] == "node04")
check([item["results"] != ["passed"] for item in intermittent["history"]] == [False, True, False, True, False],
      "the intermittent GPU's history: failed on the second and fourth nights")
check(intermittent["serial"] == sim_fleet.node_serial(4, 1), "the intermittent GPU named by its serial")
lone = next(gpu for gpu in summary["gpu_findings"] if gpu["host"] == "node01")
check(lone["findings"][0]["agreeing"] >= 30 and all(item["results"] == ["disagrees"] for item in lone["history"]),
      "the lone GPU disagrees every night with some 30 others, and its own node passed it")
# The lines: worst first, every finding named by node, index, bus id, serial
# and UUID, every skipped file said, the verdict last.
lines = out.splitlines()
check(lines[-1].startswith("veldrun-fleet FAILED: 10 GPUs on 4 nodes (node01, node02, node03, node04)"),
      f"the verdict line: {lines[-1]}")
check(lines[0].startswith("node01 GPU 0 (0000:10:00.0, serial 16520001") and " FAILED: disagrees" in lines[0],
      f"the worst first: {lines[0]}")
for name, why in EXPECTED_SKIPS.items():
    check(any(line.startswith("skipped ") and name in line and f": {why}: " in line for line in lines),
          f"{name} said skipped as {why}")
check(any("too few GPUs to vote" in line and "order 128" in line for line in lines), "too few to vote said")
check(sum(" FAILED: " in line for line in lines) == 12, "exactly 10 GPU lines, the node line and the verdict fail")

# ----------------------------------------------------------------------------
# The command line: usage and the status of nothing to analyse.
empty = os.path.join(OUT, "empty")
os.makedirs(empty)
shutil.copy(os.path.join(extra, "cut.soak.json"), empty)
USAGE = [
    (["--help"], 0, "usage: veldrun-fleet", ""),
    (["--version"], 0, f"veldrun-fleet {VERSION}\n", ""),
    ([], 2, "", "veldrun-fleet: the following arguments are required: FOLDER"),
    ([records_dir, "--slow", "100"], 2, "", "--slow: '100' is not within 0 to 99"),
    ([records_dir, "--bogus"], 2, "", "unrecognized arguments: --bogus"),
    ([os.path.join(OUT, "nowhere")], 2, "", "no such file or folder"),
    ([records_dir, "--json", os.path.join(OUT, "nowhere", "x.json")], 2, "", "does not exist"),
    ([empty], 3, "NOTHING TO ANALYSE: no usable soak record among 1 files", ""),
    ([os.path.join(records_dir, "node05")], 0, "veldrun-fleet PASSED", ""),
]
for arguments, want_status, want_out, want_err in USAGE:
    status, out_text, err_text = fleet(*arguments)
    check(status == want_status and want_out in out_text and want_err in err_text and
          (want_status != 2 or "Try 'veldrun-fleet --help'" in err_text),
          f"veldrun-fleet {arguments}: status {status}, out {out_text[-200:]!r}, err {err_text!r}")

# ----------------------------------------------------------------------------
# The opt-in drain, through the recipe's drain path, with a Slurm that
# records what it is asked.
bin_dir = os.path.join(OUT, "fake-slurm")
os.makedirs(bin_dir)
calls = os.path.join(OUT, "scontrol.calls")
with open(os.path.join(bin_dir, "scontrol"), "w", encoding="utf-8") as stream:
    stream.write(f"#!/bin/bash\nprintf '%s\\n' \"$*\" >>{calls}\n"
                 "[ \"$1\" = show ] && { echo '   State=IDLE ThreadsPerCore=1'; exit 0; }\nexit 0\n")
os.chmod(os.path.join(bin_dir, "scontrol"), stat.S_IRWXU)
environment = dict(os.environ, PATH=bin_dir + ":" + os.environ["PATH"], VELDRUN_CONFIG="")
drain_script = os.path.join(SLURM_DIR, "veldrun-fleet-drain.sh")
status, out, err = fleet(records_dir, "--drain", "--drain-command", drain_script, environment=environment)
with open(calls, encoding="utf-8") as stream:
    updates = [line for line in stream.read().splitlines() if line.startswith("update ")]
drained = {re.search(r"NodeName=(\S+)", line).group(1): line for line in updates}
check(sorted(drained) == ["node01", "node02", "node03"], f"the fleet vote drains node01-03 only: {updates}")
check(all("State=DRAIN Reason=veldrun-fleet vote: " in line for line in updates), f"the reasons: {updates}")
check("GPU 0 (0000:10:00.0, serial 1652000100) disagrees" in drained.get("node01", ""), "node01's reason")
check(status == 1 and "drain node01: node01: drained: veldrun-fleet vote:" in out, f"drain lines: {out}")
status, out, _ = fleet(records_dir, "--drain-command", drain_script)
check(status == 2, "--drain-command without --drain is refused")

# ----------------------------------------------------------------------------
# The report in a real browser.


def chromium():
    found = shutil.which("chromium")
    if found is None and os.geteuid() == 0 and shutil.which("apt-get"):
        subprocess.run(["apt-get", "install", "-y", "--no-install-recommends", "chromium", "fonts-dejavu-core"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT, env=dict(
                           os.environ, DEBIAN_FRONTEND="noninteractive"), timeout=900)
        found = shutil.which("chromium")
    return found


def browse(page, *mode):
    """Chromium's console messages about page, and its output for mode."""
    done = subprocess.run([BROWSER, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                           "--enable-logging=stderr", "--v=0", "--window-size=1280,2000", *mode,
                           "file://" + os.path.abspath(page)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=120, cwd=OUT)
    console = [line for line in done.stderr.splitlines() if ":CONSOLE" in line]
    return console, done.stdout


BROWSER = chromium()
check(BROWSER is not None, "Chromium is installed (Debian's chromium)")
if BROWSER:
    with open(report_path, encoding="utf-8") as stream:
        page = stream.read()
    check(not re.search(r"""(src|href)\s*=\s*["']?(https?:)?//|url\(|@import|<script""", page),
          "the report fetches nothing and runs no script")
    broken = os.path.join(OUT, "broken.html")
    with open(broken, "w", encoding="utf-8") as stream:
        stream.write("<!DOCTYPE html><html><body><script>console.error('broken');</script></body></html>")
    console, _ = browse(broken, "--dump-dom")
    check(any("broken" in line for line in console), "the console check sees a console error")
    console, dom = browse(report_path, "--dump-dom")
    check(console == [], f"the report loads without console messages: {console}")
    for gpu in summary["gpu_findings"]:
        words = f"{gpu['host']} GPU {gpu['index']} ({gpu['pci_bus_id']}, serial {gpu['serial']}"
        check(words in dom, f"the report shows {words}")
    check(dom.count('class="failed">disagrees<') == 5 and 'class="failed">intermittent<' in dom, "failures shown")
    screenshot = os.path.join(OUT, "fleet-report.png")
    browse(report_path, "--screenshot=" + screenshot)
    check(os.path.getsize(screenshot) > 10000 if os.path.exists(screenshot) else False, "a screenshot was taken")
    print(f"screenshot: {screenshot}")

if failures:
    print(f"{len(failures)} checks failed")
    sys.exit(1)
print("all checks passed")
