#!/usr/bin/python3
"""veldrun-fleet: the soak records of a whole fleet judged together.

Reads every JSON file under the folders given, keeps the records veldrun-soak
wrote, and judges each GPU against every other GPU of its kind in the fleet
(the same name, compute capability, SM count, order, workspace, cuBLAS and
seed): the digests of its full-entropy products by majority vote, its median
rate against the kind's median, and its own history across the records.
Writes lines for the terminal (worst first), and on request a JSON summary
and one self-contained HTML report; with --drain, drains through the Slurm
recipe's drain path the nodes of GPUs the fleet vote fails.

Standard library only: json reads a record faster than the reading of the
file itself costs, the statistics are medians, and the plots are a few SVG
shapes written as text, so no library would pay for its installation on a
management host.

Every record is untrusted input: one that cannot be read, of another tool,
of another record version, or NOT RUN, is skipped, counted and named in the
output, never fatal.
"""

import argparse
import datetime
import html
import json
import math
import os
import subprocess
import sys
import tempfile
from array import array

VERSION = "0.1.0"
SCHEMA_VERSION = 1

EXIT_PASSED = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_NOTHING = 3

DEFAULT_SLOW_PERCENT = 10  # veldrun-soak's own --slow default: one rule for node and fleet
MIN_VOTERS = 3  # a vote needs two GPUs besides the one judged
RECORD_SIZE_LIMIT = 64 * 1024 * 1024  # bytes; a soak record of eight GPUs is about 40 KB
TREND_RECORDS = 3  # records a trend needs
TEMPERATURE_RISE_C = 10  # degrees C above the GPU's own earlier median
MAD_TO_SIGMA = 1.4826  # MAD of a normal distribution times this is its standard deviation
GRID_NODE_LIMIT = 2000  # nodes drawn in the HTML grid; beyond, only nodes with a finding

# The names a record of this version must have; a record without one is of
# another (older or newer) record version.
RECORD_NAMES = ("tool", "host", "seed", "started", "verdict", "versions", "gpus")
GPU_NAMES = ("index", "name", "pci_bus_id", "uuid", "compute_capability", "sm_count", "result", "reasons", "order",
             "workspace_bytes", "compared_digests", "tflops_median")
GPU_TYPES = (("index", int), ("name", str), ("pci_bus_id", str), ("compute_capability", str), ("sm_count", int),
             ("result", str), ("reasons", list), ("order", int), ("workspace_bytes", int), ("compared_digests", list))
# Results of the fleet view, worst first; "fails" ones end with status 1.
FINDING_ORDER = ("disagrees", "disagrees-unresolved", "node-failed", "intermittent", "slow", "node-slow",
                 "failed-before", "rate-falling", "temperature-rising", "ecc-corrected-recurring")
NO_FINDINGS = ()  # shared by every GPU record without a finding
FAILING = {"disagrees", "disagrees-unresolved", "node-failed", "intermittent", "slow", "node-slow"}


# ----------------------------------------------------------------------------
# The rules: the same as veldrun-soak's (its man page, JUDGEMENT), as pure
# functions over one kind's GPUs.

def median(values):
    """The median of a non-empty sequence of numbers."""
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def judge_set(counts, own, own_trusted):
    """One GPU's digest own for one set against the other GPUs of its kind.

    counts maps digest -> the kind's GPUs that failed no exact check and gave
    it, the judged GPU included when own_trusted. The witnesses are those GPUs
    other than the judged one. Returns (verdict, majority digest, agreeing,
    witnesses) with verdict "agrees", "disagrees" or "disagrees-unresolved":
    - disagrees: at least two witnesses hold another digest, more than hold
      any other digest and more than hold its own digest with itself (where
      it is trusted); or it failed an exact check and differs from a witness;
    - disagrees-unresolved: it differs from a witness, no majority decides,
      and its own digest is not held by more trusted GPUs than any other."""
    witnesses = dict(counts)
    if own_trusted and own in witnesses:
        witnesses[own] -= 1
    total = sum(witnesses.values())
    if not any(count for digest, count in witnesses.items() if digest != own):
        return "agrees", None, 0, total
    own_weight = witnesses.get(own, 0) + (1 if own_trusted else 0)
    best = runner_up = 0
    best_digest = None
    for digest in sorted(witnesses):
        count = witnesses[digest]
        if count > best:
            best, runner_up, best_digest = count, best, digest
        elif count > runner_up:
            runner_up = count
    if best_digest != own and best >= 2 and best > runner_up and best > own_weight:
        return "disagrees", best_digest, best, total
    if not own_trusted:
        return "disagrees", None, 0, total
    if any(count >= own_weight for digest, count in witnesses.items() if digest != own):
        return "disagrees-unresolved", None, 0, total
    return "agrees", None, 0, total


def slow_limit(kind_median, slow_percent):
    """The rate below which a GPU of the kind is slow."""
    return kind_median * (1 - slow_percent / 100)


def is_slow(rate, kind_median, slow_percent):
    """More than slow_percent below the kind's median (the soak's own
    comparison, which does not round the limit)."""
    return rate * 100 < kind_median * (100 - slow_percent)


def judge_digests(tally, digests, trusted):
    """A GPU's verdict on all its sets: the first set it disagrees on, else
    the first it is unresolved on, else None; as (verdict, set, own digest,
    majority digest, agreeing, witnesses)."""
    unresolved = None
    for entropy_set, digest in digests:
        verdict, majority, agreeing, witnesses = judge_set(tally.get(entropy_set, {}), digest, trusted)
        if verdict == "disagrees":
            return verdict, entropy_set, digest, majority, agreeing, witnesses
        if verdict == "disagrees-unresolved" and unresolved is None:
            unresolved = (verdict, entropy_set, digest, majority, agreeing, witnesses)
    return unresolved


def judge_kind(gpus, slow_percent):
    """The cross-GPU rules on one kind: gpus is a list of dicts with id,
    tflops_median (None: nothing timed), exact_failed and digests (entropy
    set -> digest). Returns id -> sorted list of results."""
    tally = {}
    for gpu in gpus:
        if gpu["exact_failed"]:
            continue
        for entropy_set, digest in gpu["digests"].items():
            votes = tally.setdefault(entropy_set, {})
            votes[digest] = votes.get(digest, 0) + 1
    rates = [gpu["tflops_median"] for gpu in gpus if gpu["tflops_median"] is not None]
    kind_median = median(rates) if rates else None
    results = {}
    for gpu in gpus:
        found = set()
        verdict = judge_digests(tally, list(gpu["digests"].items()), not gpu["exact_failed"])
        if verdict is not None:
            found.add(verdict[0])
        if kind_median is not None and gpu["tflops_median"] is not None and \
                is_slow(gpu["tflops_median"], kind_median, slow_percent):
            found.add("slow")
        results[gpu["id"]] = sorted(found)
    return results


# ----------------------------------------------------------------------------
# Reading records.

class Skip(Exception):
    """A record the fleet view does not use, and why."""

    def __init__(self, why, detail):
        super().__init__(detail)
        self.why = why
        self.detail = detail


def find_records(folders):
    """Every *.json file under the folders, sorted, so that runs are repeatable."""
    for folder in folders:
        if os.path.isfile(folder):
            yield folder
            continue
        for root, directories, files in os.walk(folder):
            directories.sort()
            for name in sorted(files):
                if name.endswith(".json") and not name.startswith("."):
                    yield os.path.join(root, name)


def load_record(path):
    """The record at path, checked to be a soak record of this version; raises
    Skip otherwise."""
    try:
        size = os.path.getsize(path)
        if size > RECORD_SIZE_LIMIT:
            raise Skip("unreadable", f"{size} bytes, more than a soak record can be")
        with open(path, "rb") as stream:
            record = json.loads(stream.read())
    except (OSError, ValueError, RecursionError) as error:
        raise Skip("unreadable", str(error).splitlines()[0] if str(error) else type(error).__name__) from None
    if not isinstance(record, dict) or record.get("tool") != "veldrun-soak":
        tool = record.get("tool") if isinstance(record, dict) else None
        raise Skip("another tool", f"tool {tool!r}" if tool is not None else "not a veldrun-soak record")
    missing = [name for name in RECORD_NAMES if name not in record]
    gpus = record.get("gpus")
    if not missing and isinstance(gpus, list):
        for gpu in gpus:
            missing = [name for name in GPU_NAMES if not isinstance(gpu, dict) or name not in gpu]
            if missing:
                break
    if missing:
        raise Skip("another record version", f"veldrun-soak {record.get('version')!r}: no {', '.join(missing)}")
    if record["verdict"] == "NOT RUN":
        raise Skip("not run", str(record.get("not_run_reason") or "NOT RUN"))
    if not isinstance(gpus, list) or not gpus:
        raise Skip("not run", "no GPU tested")
    if not isinstance(record["host"], str) or not record["host"] or not isinstance(record["seed"], int) or \
            not isinstance(record["started"], str) or not isinstance(record["versions"], dict):
        raise Skip("malformed", "host, seed, started or versions of the wrong type")
    cublas = record["versions"].get("cublas")
    if cublas is not None and (not isinstance(cublas, int) or isinstance(cublas, bool)):
        raise Skip("malformed", "versions.cublas of the wrong type")
    for gpu in gpus:
        wrong = [name for name, kind in GPU_TYPES if not isinstance(gpu[name], kind) or isinstance(gpu[name], bool)]
        if not wrong and not all(isinstance(item, dict) and isinstance(item.get("entropy_set"), int) and
                                 isinstance(item.get("digest"), str) for item in gpu["compared_digests"]):
            wrong = ["compared_digests"]
        if wrong:
            raise Skip("malformed", f"GPU {gpu['index']!r}: {', '.join(wrong)} of the wrong type")
    return record


def number_or_none(value):
    """A finite number as a float, else None (null, text, NaN, an integer too
    large for a float)."""
    if not isinstance(value, (int, float)) or isinstance(value, bool):
        return None
    try:
        value = float(value)
    except OverflowError:
        return None
    return value if math.isfinite(value) else None


def nvml_figures(gpu):
    """(max temperature, corrected ECC errors during the run) from the GPU's
    NVML evidence, each None where the record has none."""
    nvml = gpu.get("nvml")
    if not isinstance(nvml, dict):
        return None, None
    temperature = nvml.get("temperature_c")
    temperature = number_or_none(temperature.get("max")) if isinstance(temperature, dict) else None
    corrected = nvml.get("ecc_corrected")
    during = None
    if isinstance(corrected, dict):
        before, after = number_or_none(corrected.get("before")), number_or_none(corrected.get("after"))
        if before is not None and after is not None:
            during = max(after - before, 0)
    return temperature, during


class Fleet:
    """Everything read, kept compact: one tuple per GPU of each record, the
    strings in it shared, and per kind only the digest tallies and rates."""

    def __init__(self):
        self.strings = {}
        self.records = []  # (path, host, started, seed_date, verdict)
        self.entries = []  # see add_gpu
        self.kinds = {}  # kind tuple -> kind number
        self.kind_keys = []
        self.kind_tallies = []  # per kind: {entropy set: {digest: voters}}
        self.kind_rates = []  # per kind: array of rates
        self.kind_gpus = []  # per kind: GPUs in it
        self.skipped = []  # (path, why, detail)
        self.files = 0
        self.runs = {}  # (host, started, seed) -> path: the same run read twice would vote twice
        self.kind_latest = []  # per kind: (latest start, its seed's date)

    def share(self, value):
        if isinstance(value, str):
            return self.strings.setdefault(value, value)
        return value

    def add(self, path, record):
        run = (record["host"], record["started"], record["seed"])
        if run in self.runs:
            raise Skip("duplicate", f"the same run ({record['host']}, {record['started']}) as {self.runs[run]}")
        self.runs[run] = path
        record_number = len(self.records)
        host = self.share(record["host"])
        self.records.append((path, host, record["started"], record.get("seed_date"), record["verdict"]))
        cublas = record["versions"].get("cublas")
        for gpu in record["gpus"]:
            self.add_gpu(record_number, host, record, cublas, gpu)

    def share_tuple(self, value):
        return self.strings.setdefault(value, value)

    def add_gpu(self, record_number, host, record, cublas, gpu):
        seed = record["seed"]
        share = self.share
        kind_key = (share(str(gpu["name"])), share(str(gpu["compute_capability"])), gpu["sm_count"], gpu["order"],
                    gpu["workspace_bytes"], cublas, seed)
        kind = self.kinds.get(kind_key)
        if kind is None:
            kind = self.kinds[kind_key] = len(self.kind_keys)
            self.kind_keys.append(kind_key)
            self.kind_tallies.append({})
            self.kind_rates.append(array("d"))
            self.kind_gpus.append(0)
            self.kind_latest.append(("", None))
        if record["started"] > self.kind_latest[kind][0]:
            self.kind_latest[kind] = (record["started"], record.get("seed_date"))
        reason_results = gpu.get("reason_results") if isinstance(gpu.get("reason_results"), list) else []
        exact_failed = gpu["result"] == "wrong-product" or "wrong-product" in reason_results
        digests = self.share_tuple(tuple((item["entropy_set"], share(item["digest"]))
                                         for item in gpu["compared_digests"]))
        tally = self.kind_tallies[kind]
        if not exact_failed:
            for entropy_set, digest in digests:
                votes = tally.setdefault(entropy_set, {})
                votes[digest] = votes.get(digest, 0) + 1
        rate = number_or_none(gpu["tflops_median"])
        if rate is not None:
            self.kind_rates[kind].append(rate)
        self.kind_gpus[kind] += 1
        serial = gpu.get("serial") if isinstance(gpu.get("serial"), str) and gpu.get("serial") else None
        uuid = gpu["uuid"] if isinstance(gpu["uuid"], str) and gpu["uuid"] else None
        identity = ("serial " + serial) if serial else ("uuid " + uuid) if uuid else f"{host} GPU {gpu['index']}"
        temperature, ecc_during = nvml_figures(gpu)
        reasons = gpu["reasons"] if isinstance(gpu["reasons"], list) else []
        self.entries.append((kind, record_number, share(identity), gpu["index"], share(str(gpu["pci_bus_id"])),
                             share(serial), share(uuid), share(str(gpu["result"])),
                             tuple(str(reason) for reason in reasons), exact_failed, digests, rate, temperature,
                             ecc_during))


# Positions in an entry.
E_KIND, E_RECORD, E_ID, E_INDEX, E_BUS, E_SERIAL, E_UUID, E_RESULT, E_REASONS, E_EXACT, E_DIGESTS, E_RATE, \
    E_TEMPERATURE, E_ECC = range(14)


def read_fleet(folders):
    fleet = Fleet()
    for path in find_records(folders):
        fleet.files += 1
        try:
            fleet.add(path, load_record(path))
        except Skip as skip:
            fleet.skipped.append((path, skip.why, skip.detail))
    return fleet


# ----------------------------------------------------------------------------
# Judging.

def kind_statistics(fleet, slow_percent):
    """Per kind: its median rate, MAD, slow limit and whether it can vote."""
    stats = []
    for kind, rates in enumerate(fleet.kind_rates):
        voters = max((sum(votes.values()) for votes in fleet.kind_tallies[kind].values()), default=0)
        entry = {"gpus": fleet.kind_gpus[kind], "voters": voters, "median": None, "mad": None, "limit": None,
                 "min": None, "max": None, "timed": len(rates)}
        if rates:
            middle = median(rates)
            entry.update(median=middle, mad=median([abs(rate - middle) for rate in rates]),
                         limit=slow_limit(middle, slow_percent), min=min(rates), max=max(rates))
        stats.append(entry)
    return stats


def gpu_words(fleet, entry):
    """How a line names a GPU: node, index, bus id, serial, UUID."""
    host = fleet.records[entry[E_RECORD]][1]
    words = f"{host} GPU {entry[E_INDEX]} ({entry[E_BUS]}"
    if entry[E_SERIAL]:
        words += f", serial {entry[E_SERIAL]}"
    if entry[E_UUID]:
        words += f", {entry[E_UUID]}"
    return words + ")"


def record_findings(fleet, stats, slow_percent):
    """The findings of each GPU of each record: a list parallel to entries,
    each a list of (result, line, figures)."""
    findings = []
    for entry in fleet.entries:
        found = []
        path = fleet.records[entry[E_RECORD]][0]
        if entry[E_RESULT] != "passed":
            reasons = "; ".join(entry[E_REASONS]) or entry[E_RESULT]
            found.append(("node-failed", f"its node's soak failed it: {reasons} (record {path})",
                          {"node_result": entry[E_RESULT]}))
        verdict = judge_digests(fleet.kind_tallies[entry[E_KIND]], entry[E_DIGESTS], not entry[E_EXACT])
        if verdict is not None:
            result, entropy_set, own, majority, agreeing, witnesses = verdict
            if majority is not None:
                why = f"{agreeing} of the {witnesses} other GPUs of its kind gave {majority}"
            elif result == "disagrees":
                why = "it failed an exact check, and other GPUs of its kind differ from it"
            else:
                why = f"no majority of the {witnesses} other GPUs of its kind tells which is right"
            found.append((result, f"{result} with the fleet: entropy set {entropy_set} gave digest {own}, {why} "
                                  f"(record {path})",
                          {"entropy_set": entropy_set, "digest": own, "majority_digest": majority,
                           "agreeing": agreeing, "others": witnesses}))
        kind = stats[entry[E_KIND]]
        rate = entry[E_RATE]
        if rate is not None and kind["median"] is not None and is_slow(rate, kind["median"], slow_percent):
            below = 100 * (kind["median"] - rate) / kind["median"]
            found.append(("slow", f"slow against the fleet: median {rate:.2f} TFLOP/s is {below:.1f} % below its "
                                  f"kind's median {kind['median']:.2f} TFLOP/s over {kind['timed']} GPUs "
                                  f"(MAD {kind['mad']:.2f}{spread_words(kind, rate)}; limit {slow_percent:g} %) "
                                  f"(record {path})",
                          {"tflops_median": rate, "kind_median": kind["median"], "kind_mad": kind["mad"],
                           "percent_below": below}))
        findings.append(found or NO_FINDINGS)
    return findings


def spread_words(kind, rate):
    """The rate's distance from the median in robust standard deviations."""
    if not kind["mad"]:
        return ""
    return f", {(kind['median'] - rate) / (MAD_TO_SIGMA * kind['mad']):.1f} robust standard deviations below"


def node_findings(fleet, stats, slow_percent):
    """Nodes whose GPUs of a kind, together, are slow against the kind in the
    node's latest record: the median of the node's GPUs below the kind's slow
    limit."""
    latest = {}
    for record_number, (_, host, started, _, _) in enumerate(fleet.records):
        if host not in latest or fleet.records[latest[host]][2] < started:
            latest[host] = record_number
    latest_records = set(latest.values())
    by_record_kind = {}
    for entry in fleet.entries:
        if entry[E_RATE] is not None and entry[E_RECORD] in latest_records:
            by_record_kind.setdefault((entry[E_RECORD], entry[E_KIND]), []).append(entry[E_RATE])
    nodes = {}
    for (record_number, kind_number), rates in sorted(by_record_kind.items()):
        kind = stats[kind_number]
        if len(rates) < 2 or kind["limit"] is None:
            continue
        node_median = median(rates)
        if not is_slow(node_median, kind["median"], slow_percent):
            continue
        path, host = fleet.records[record_number][:2]
        below = 100 * (kind["median"] - node_median) / kind["median"]
        line = (f"slow against the fleet: its {len(rates)} GPUs' median {node_median:.2f} TFLOP/s is {below:.1f} % "
                f"below their kind's median {kind['median']:.2f} TFLOP/s over {kind['timed']} GPUs "
                f"(MAD {kind['mad']:.2f}; limit {slow_percent:g} %) (record {path})")
        nodes[host] = {"host": host, "result": "node-slow", "line": line, "gpus": len(rates),
                       "tflops_median": node_median, "kind_median": kind["median"], "percent_below": below,
                       "record": path}
    return nodes


def gpu_histories(fleet):
    """Per GPU (serial, else UUID): its entries in the order of time."""
    histories = {}
    for position, entry in enumerate(fleet.entries):
        histories.setdefault(entry[E_ID], []).append(position)
    for positions in histories.values():
        positions.sort(key=lambda position: (fleet.records[fleet.entries[position][E_RECORD]][2], position))
    return histories


def failure_history(failed, dates):
    """What a GPU's failures across its records (oldest first) say: a list of
    (result, line, figures). Intermittent: failed in at least two records and
    passed in one after its first failure; failed before: passed in its
    latest after an earlier failure."""
    failures = sum(failed)
    if not failures:
        return []
    first = failed.index(True)
    passed_after = not all(failed[first + 1:])
    failed_dates = ", ".join(date for date, value in zip(dates, failed) if value)
    figures = {"failed_records": failures, "records": len(failed)}
    if failures >= 2 and passed_after:
        return [("intermittent", f"intermittent: failed in {failures} of its {len(failed)} records "
                                 f"({failed_dates}) and passed in the others", figures)]
    if not failed[-1]:
        return [("failed-before", f"failed before: in {failures} of its {len(failed)} records ({failed_dates}); "
                                  f"passed in its latest", figures)]
    return []


def trends(rates, temperatures, corrected, slow_percent):
    """Trends across a GPU's records, oldest first (None where a record has no
    figure): its latest rate more than slow_percent below its own earlier
    median; its latest maximum temperature TEMPERATURE_RISE_C or more above
    its earlier median; corrected ECC errors during each of its last
    TREND_RECORDS runs. Only with TREND_RECORDS records or more."""
    if len(rates) < TREND_RECORDS:
        return []
    found = []
    earlier = [rate for rate in rates[:-1] if rate is not None]
    if earlier and rates[-1] is not None and is_slow(rates[-1], median(earlier), slow_percent):
        found.append(("rate-falling", f"rate falling: {rates[-1]:.2f} TFLOP/s in its latest record, "
                                      f"{100 * (1 - rates[-1] / median(earlier)):.1f} % below its own earlier "
                                      f"median {median(earlier):.2f} (limit {slow_percent:g} %)",
                      {"tflops_median": rates[-1], "own_median": median(earlier)}))
    earlier = [value for value in temperatures[:-1] if value is not None]
    if earlier and temperatures[-1] is not None and temperatures[-1] >= median(earlier) + TEMPERATURE_RISE_C:
        found.append(("temperature-rising", f"temperature rising: max {temperatures[-1]:g} C in its latest record, "
                                            f"its earlier median {median(earlier):g} C",
                      {"temperature_max": temperatures[-1], "own_median": median(earlier)}))
    last = corrected[-TREND_RECORDS:]
    if all(count is not None and count > 0 for count in last):
        found.append(("ecc-corrected-recurring", f"corrected ECC errors during each of its last {TREND_RECORDS} "
                                                 f"runs ({', '.join(f'{count:g}' for count in last)})",
                      {"ecc_corrected_during": last}))
    return found


def history_findings(fleet, positions, findings, slow_percent):
    """What a GPU's records say together: failed before, intermittent, trends."""
    entries = [fleet.entries[position] for position in positions]
    failed = [any(result in FAILING for result, _, _ in findings[position]) for position in positions]
    dates = [fleet.records[entry[E_RECORD]][2] for entry in entries]
    return failure_history(failed, dates) + trends([entry[E_RATE] for entry in entries],
                                                   [entry[E_TEMPERATURE] for entry in entries],
                                                   [entry[E_ECC] for entry in entries], slow_percent)


def judge(fleet, slow_percent):
    """The whole fleet judged: the kinds' figures, the GPUs with a finding
    (worst first), the slow nodes, each node's GPUs' states, and how many
    GPUs there are."""
    stats = kind_statistics(fleet, slow_percent)
    findings = record_findings(fleet, stats, slow_percent)
    nodes = node_findings(fleet, stats, slow_percent)
    histories = gpu_histories(fleet)
    gpus = []
    latest_by_node = {}
    for identity, positions in histories.items():
        latest = fleet.entries[positions[-1]]
        current = list(findings[positions[-1]])
        # A node failure of an earlier record that no longer holds belongs to
        # the history, not to the GPU's state.
        current += history_findings(fleet, positions, findings, slow_percent)
        current.sort(key=lambda finding: FINDING_ORDER.index(finding[0]))
        path, host, started = fleet.records[latest[E_RECORD]][:3]
        fails = any(result in FAILING for result, _, _ in current)
        status = "failed" if fails else "warning" if current else "passed"
        node = latest_by_node.setdefault(host, {})
        node[latest[E_INDEX]] = status
        if status == "passed":
            continue  # counted in the grid; only GPUs with a finding are kept whole
        gpu = {"id": identity, "host": host, "index": latest[E_INDEX], "pci_bus_id": latest[E_BUS],
               "serial": latest[E_SERIAL], "uuid": latest[E_UUID], "name": fleet.kind_keys[latest[E_KIND]][0],
               "status": status, "words": gpu_words(fleet, latest), "latest_record": path, "latest_started": started,
               "findings": [dict(figures, result=result, fails=result in FAILING, line=line)
                            for result, line, figures in current],
               "history": [history_item(fleet, position, findings) for position in positions]}
        gpus.append(gpu)
    gpus.sort(key=gpu_sort_key)
    return stats, gpus, nodes, latest_by_node, len(histories)


def history_item(fleet, position, findings):
    entry = fleet.entries[position]
    path, _, started, seed_date, _ = fleet.records[entry[E_RECORD]]
    results = [result for result, _, _ in findings[position]] or ["passed"]
    return {"started": started, "record": path, "results": results, "tflops_median": entry[E_RATE],
            "temperature_max": entry[E_TEMPERATURE], "ecc_corrected_during": entry[E_ECC]}


def gpu_sort_key(gpu):
    """Worst first: failing before warning before passing, then by the worst
    finding, then by node and index."""
    rank = {"failed": 0, "warning": 1, "passed": 2}[gpu["status"]]
    worst = min((FINDING_ORDER.index(finding["result"]) for finding in gpu["findings"]), default=len(FINDING_ORDER))
    return rank, worst, gpu["host"], gpu["index"]


# ----------------------------------------------------------------------------
# Outputs.

def kind_description(key):
    name, capability, sms, order, workspace, cublas, seed = key
    return {"name": name, "compute_capability": capability, "sm_count": sms, "order": order,
            "workspace_bytes": workspace, "cublas": cublas, "seed": seed}


def kind_words(key):
    name, capability, sms, order, workspace, cublas, seed = key
    return f"{name}, compute capability {capability}, {sms} SMs, order {order}, cuBLAS {cublas}, seed {seed}"


def summary(fleet, slow_percent, stats, gpus, nodes, latest_by_node, gpu_count):
    failed = [gpu for gpu in gpus if gpu["status"] == "failed"]
    warned = [gpu for gpu in gpus if gpu["status"] == "warning"]
    failed_nodes = sorted({gpu["host"] for gpu in failed} | set(nodes))
    kinds = []
    for number, key in enumerate(fleet.kind_keys):
        kind = stats[number]
        kinds.append({"kind": kind_description(key), "latest_started": fleet.kind_latest[number][0],
                      "seed_date": fleet.kind_latest[number][1], "gpus": kind["gpus"], "voters": kind["voters"],
                      "vote": "voted" if kind["voters"] >= MIN_VOTERS else "too few to vote",
                      "tflops": {"timed": kind["timed"], "median": kind["median"], "mad": kind["mad"],
                                 "min": kind["min"], "max": kind["max"], "slow_below": kind["limit"]}})
    skipped_counts = {}
    for _, why, _ in fleet.skipped:
        skipped_counts[why] = skipped_counts.get(why, 0) + 1
    verdict = "FAILED" if failed or nodes else "PASSED"
    return {
        "tool": "veldrun-fleet", "schema_version": SCHEMA_VERSION, "version": VERSION,
        "generated": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
        "slow_percent": slow_percent, "verdict": verdict,
        "files": fleet.files, "records": len(fleet.records), "gpu_records": len(fleet.entries), "gpus": gpu_count,
        "nodes": len(latest_by_node),
        "failed_gpus": len(failed), "warned_gpus": len(warned), "failed_nodes": failed_nodes,
        "skipped": {"count": len(fleet.skipped), "by_reason": skipped_counts,
                    "files": [{"path": path, "why": why, "detail": detail} for path, why, detail in fleet.skipped]},
        "kinds": kinds,
        "node_findings": sorted(nodes.values(), key=lambda node: node["host"]),
        "gpu_findings": [{key: value for key, value in gpu.items() if key != "words"}
                         for gpu in gpus if gpu["status"] != "passed"],
    }


def text_lines(result, gpus):
    lines = []
    for gpu in gpus:
        if gpu["status"] == "passed":
            break
        for finding in gpu["findings"]:
            word = "FAILED" if finding["fails"] else "WARNING"
            lines.append(f"{gpu['words']} {word}: {finding['line']}")
    for node in result["node_findings"]:
        lines.append(f"node {node['host']} FAILED: {node['line']}")
    for kind in result["kinds"]:
        if kind["vote"] != "voted":
            lines.append(f"kind {kind_words(tuple(kind['kind'].values()))}: too few GPUs to vote "
                         f"({kind['voters']} with digests; a vote needs {MIN_VOTERS})")
    for skipped in result["skipped"]["files"]:
        lines.append(f"skipped {skipped['path']}: {skipped['why']}: {skipped['detail']}")
    by_reason = ", ".join(f"{count} {why}" for why, count in sorted(result["skipped"]["by_reason"].items()))
    tail = f"{result['records']} records of {result['gpus']} GPUs on {result['nodes']} nodes, " \
           f"{result['skipped']['count']} files skipped{' (' + by_reason + ')' if by_reason else ''}"
    if result["verdict"] == "FAILED":
        lines.append(f"veldrun-fleet FAILED: {result['failed_gpus']} GPUs on {len(result['failed_nodes'])} nodes "
                     f"({', '.join(result['failed_nodes'])}); {tail}")
    else:
        lines.append(f"veldrun-fleet PASSED: {tail}")
    return lines


def write_atomically(path, text):
    """Writes text to a temporary file beside path and renames it over path."""
    folder = os.path.dirname(os.path.abspath(path))
    descriptor, temporary = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", dir=folder)
    try:
        with os.fdopen(descriptor, "w", encoding="utf-8") as stream:
            stream.write(text)
            stream.flush()
            os.fsync(stream.fileno())
        os.chmod(temporary, 0o644)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


# ----------------------------------------------------------------------------
# The HTML report: one file, inline style and SVG, no script.

STATUS_COLOUR = {"failed": "#c62828", "warning": "#ef8f00", "passed": "#2e7d32", "absent": "#e0e0e0"}
CSS = """
body{font:14px/1.4 system-ui,sans-serif;margin:24px;color:#212121;max-width:1200px}
h1{font-size:22px;margin:0 0 4px}h2{font-size:18px;margin:28px 0 8px;border-bottom:1px solid #ccc}
.verdict{font-size:18px;font-weight:600;padding:6px 12px;display:inline-block;border-radius:4px;color:#fff}
.FAILED{background:#c62828}.PASSED{background:#2e7d32}
table{border-collapse:collapse;margin:6px 0}td,th{border:1px solid #ddd;padding:3px 8px;text-align:left;
vertical-align:top}th{background:#f5f5f5}.failed{color:#c62828;font-weight:600}.warning{color:#b26a00;font-weight:600}
.hist span{display:inline-block;width:12px;height:12px;margin-right:2px;border-radius:2px}
.small{color:#666;font-size:12px}code{font-size:12px}
"""


def esc(value):
    return html.escape(str(value), quote=True)


def rate_plot(rates, kind, slow_gpus):
    """A strip of every GPU's rate with the kind's median and slow limit."""
    width, height, pad = 720, 90, 40
    low = min(min(rates), kind["limit"]) * 0.98
    high = max(rates) * 1.02
    if high <= low:
        high = low + 1
    x = lambda rate: pad + (rate - low) / (high - low) * (width - 2 * pad)  # noqa: E731
    # Rates binned to pixels, so that a kind of 100000 GPUs is a few hundred shapes.
    bins = {}
    for rate in rates:
        pixel = round(x(rate))
        bins[pixel] = bins.get(pixel, 0) + 1
    tallest = max(bins.values())
    shapes = [f'<line x1="{pad}" y1="60" x2="{width - pad}" y2="60" stroke="#999"/>']
    for pixel, count in sorted(bins.items()):
        bar = max(6, 40 * count / tallest)
        slow = pixel < x(kind["limit"])
        colour = STATUS_COLOUR["failed"] if slow else "#1565c0"
        shapes.append(f'<rect x="{pixel - 1}" y="{60 - bar:.1f}" width="3" height="{bar:.1f}" fill="{colour}">'
                      f'<title>{count} GPU(s) near {low + (pixel - pad) / (width - 2 * pad) * (high - low):.2f} '
                      f'TFLOP/s</title></rect>')
    for rate, label, colour in ((kind["median"], "median", "#212121"), (kind["limit"], "slow limit", "#c62828")):
        shapes.append(f'<line x1="{x(rate):.1f}" y1="14" x2="{x(rate):.1f}" y2="64" stroke="{colour}" '
                      f'stroke-dasharray="4 2"/><text x="{x(rate):.1f}" y="10" font-size="11" text-anchor="middle" '
                      f'fill="{colour}">{label} {rate:.2f}</text>')
    shapes.append(f'<text x="{pad}" y="76" font-size="10" text-anchor="middle" fill="#666">{low:.2f}</text>'
                  f'<text x="{width - pad}" y="76" font-size="10" text-anchor="middle" fill="#666">{high:.2f}</text>'
                  f'<text x="{width / 2}" y="90" font-size="10" text-anchor="middle" fill="#666">median rate of '
                  f'each GPU, TFLOP/s (red: slow)</text>')
    return f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height + 4}" role="img">' + \
        "".join(shapes) + "</svg>"


def node_grid(latest_by_node, nodes):
    """Nodes as rows, GPUs by index as columns, coloured by the GPU's state."""
    hosts = sorted(latest_by_node)
    note = ""
    if len(hosts) > GRID_NODE_LIMIT:
        shown = [host for host in hosts if host in nodes or any(status != "passed"
                                                                 for status in latest_by_node[host].values())]
        note = f'<p class="small">{len(hosts) - len(shown)} nodes whose GPUs all passed are not drawn.</p>'
        hosts = shown
    columns = 1 + max((max(gpus) for gpus in latest_by_node.values() if gpus), default=0)
    cell, label = 16, 130
    shapes = []
    for column in range(columns):
        shapes.append(f'<text x="{label + column * cell + 7}" y="12" font-size="10" '
                      f'text-anchor="middle">{column}</text>')
    for row, host in enumerate(hosts):
        y = 18 + row * cell
        colour = STATUS_COLOUR["failed"] if host in nodes else "#212121"
        shapes.append(f'<text x="{label - 6}" y="{y + 11}" font-size="11" text-anchor="end" fill="{colour}">'
                      f'{esc(host)}</text>')
        for column in range(columns):
            status = latest_by_node[host].get(column, "absent")
            shapes.append(f'<rect x="{label + column * cell}" y="{y}" width="{cell - 2}" height="{cell - 2}" '
                          f'fill="{STATUS_COLOUR[status]}"><title>{esc(host)} GPU {column}: {status}</title></rect>')
    height = 24 + len(hosts) * cell
    width = label + columns * cell + 10
    legend = " ".join(f'<span style="color:{colour}">&#9632;</span> {status}'
                      for status, colour in STATUS_COLOUR.items())
    return note + f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" role="img">' + \
        "".join(shapes) + f"</svg><p class=\"small\">{legend}</p>"


def html_report(result, fleet, stats, gpus, latest_by_node, nodes):
    parts = [f"<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>veldrun-fleet: "
             f"{result['verdict']}</title><style>{CSS}</style></head><body>",
             f"<h1>veldrun-fleet {esc(VERSION)}</h1><p class=\"small\">generated {esc(result['generated'])}; slow "
             f"beyond {result['slow_percent']:g} % below the kind's median</p>",
             f"<p><span class=\"verdict {result['verdict']}\">{result['verdict']}</span> "
             f"{result['failed_gpus']} failed and {result['warned_gpus']} warned GPUs of {result['gpus']} on "
             f"{result['nodes']} nodes; {result['records']} records, {result['skipped']['count']} files skipped</p>"]
    parts.append("<h2 id=\"failures\">Failures and warnings, worst first</h2>")
    flagged = [gpu for gpu in gpus if gpu["status"] != "passed"]
    if flagged or result["node_findings"]:
        parts.append("<table><tr><th>GPU</th><th>Findings</th><th>History (oldest first)</th></tr>")
        for gpu in flagged:
            findings = "".join(f"<div class=\"{'failed' if f['fails'] else 'warning'}\">{esc(f['result'])}</div>"
                               f"<div>{esc(f['line'])}</div>" for f in gpu["findings"])
            history = "".join(
                f"<span title=\"{esc(item['started'])}: {esc(', '.join(item['results']))}\" style=\"background:"
                f"{STATUS_COLOUR['failed'] if set(item['results']) & FAILING else STATUS_COLOUR['passed']}\">"
                f"</span>" for item in gpu["history"])
            parts.append(f"<tr><td>{esc(gpu['words'])}</td><td>{findings}</td><td class=\"hist\">{history}"
                         f"<div class=\"small\">{len(gpu['history'])} records</div></td></tr>")
        for node in result["node_findings"]:
            parts.append(f"<tr><td>node {esc(node['host'])}</td><td><div class=\"failed\">node-slow</div>"
                         f"<div>{esc(node['line'])}</div></td><td></td></tr>")
        parts.append("</table>")
    else:
        parts.append("<p>None.</p>")
    parts.append("<h2>Nodes and their GPUs (latest record)</h2>" + node_grid(latest_by_node, nodes))
    parts.append("<h2>Rate of each kind, the latest first</h2>")
    order = sorted(range(len(fleet.kind_keys)), key=lambda number: fleet.kind_latest[number][0], reverse=True)
    for number in order:
        key = fleet.kind_keys[number]
        started, seed_date = fleet.kind_latest[number]
        kind = stats[number]
        vote = "voted" if kind["voters"] >= MIN_VOTERS else f"too few GPUs to vote ({kind['voters']})"
        count = f"{kind['gpus']} GPU" + ("" if kind["gpus"] == 1 else "s")
        parts.append(f"<h3>{esc(kind_words(key))}</h3><p class=\"small\">{count}, {vote}, latest "
                     f"record {esc(started)}{' (daily seed of ' + esc(seed_date) + ')' if seed_date else ''}"
                     + (f"; median {kind['median']:.2f} TFLOP/s, MAD {kind['mad']:.2f}" if kind["timed"] else "")
                     + "</p>")
        if kind["timed"]:
            parts.append(rate_plot(fleet.kind_rates[number], kind, None))
    parts.append("<h2>Skipped files</h2>")
    if fleet.skipped:
        parts.append("<table><tr><th>File</th><th>Why</th><th>Detail</th></tr>" + "".join(
            f"<tr><td><code>{esc(path)}</code></td><td>{esc(why)}</td><td>{esc(detail)}</td></tr>"
            for path, why, detail in fleet.skipped[:1000]) + "</table>")
        if len(fleet.skipped) > 1000:
            parts.append(f"<p>and {len(fleet.skipped) - 1000} more (the JSON summary lists them all)</p>")
    else:
        parts.append("<p>None.</p>")
    parts.append("</body></html>\n")
    return "".join(parts)


# ----------------------------------------------------------------------------
# Draining.

def default_drain_command():
    """The recipe's fleet drain script: installed in ../libexec/veldrun beside
    bin/, or in contrib/slurm of the source tree."""
    here = os.path.dirname(os.path.realpath(sys.argv[0]))
    for candidate in (os.path.join(here, "..", "libexec", "veldrun", "veldrun-fleet-drain.sh"),
                      os.path.join(here, "..", "..", "contrib", "slurm", "veldrun-fleet-drain.sh")):
        if os.path.isfile(candidate):
            return os.path.normpath(candidate)
    return "veldrun-fleet-drain.sh"


def drain_reasons(gpus, nodes):
    """Per node, the reason to drain it: the fleet vote's findings on its
    GPUs' latest records, and a slow node."""
    reasons = {}
    for gpu in gpus:
        for finding in gpu["findings"]:
            if finding["result"] in ("disagrees", "disagrees-unresolved", "slow"):
                reasons.setdefault(gpu["host"], []).append(
                    f"GPU {gpu['index']} ({gpu['pci_bus_id']}, serial {gpu['serial'] or '?'}) {finding['result']}")
    for host, node in nodes.items():
        reasons.setdefault(host, []).append(f"its GPUs slow ({node['percent_below']:.1f} % below their kind)")
    return {host: "veldrun-fleet vote: " + "; ".join(items) for host, items in reasons.items()}


def drain(command, reasons, report):
    """Runs the drain command for each node; False when one could not be drained."""
    ok = True
    for host in sorted(reasons):
        reason = reasons[host] + (f"; report {report}" if report else "")
        try:
            done = subprocess.run([command, host, reason], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  text=True, timeout=60)
            output = done.stdout.strip()
            status = done.returncode
        except (OSError, subprocess.TimeoutExpired) as error:
            output, status = str(error), -1
        print(f"drain {host}: {output or 'status ' + str(status)}")
        ok = ok and status == 0
    return ok


# ----------------------------------------------------------------------------
# The command line.

class Usage(Exception):
    pass


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise Usage(message)


def parse(arguments):
    parser = Parser(prog="veldrun-fleet", description="Judge the soak records of a fleet together: each GPU's "
                    "full-entropy digests by majority vote among every GPU of its kind, its rate against its kind's "
                    "median, and its history across the records. Exit status: 0 nothing failed, 1 a GPU or node "
                    "failed (or a drain failed), 2 bad usage, 3 no usable record.")
    parser.add_argument("folders", nargs="+", metavar="FOLDER", help="folders (searched recursively) or files of "
                        "veldrun-soak JSON records")
    parser.add_argument("--json", metavar="FILE", help="write the JSON summary to FILE (atomically)")
    parser.add_argument("--html", metavar="FILE", help="write the HTML report to FILE (atomically)")
    parser.add_argument("--slow", metavar="PERCENT", type=percentage, default=DEFAULT_SLOW_PERCENT,
                        help="fail a GPU or node more than PERCENT below its kind's median rate, 0 to 99 "
                        f"(default {DEFAULT_SLOW_PERCENT}, as veldrun-soak)")
    parser.add_argument("--drain", action="store_true", help="drain the nodes of GPUs the fleet vote fails, "
                        "through the Slurm recipe's drain path (veldrun-fleet-drain.sh)")
    parser.add_argument("--drain-command", metavar="PROGRAM", help="the program run as PROGRAM NODE REASON for "
                        "each node to drain (default: the recipe's veldrun-fleet-drain.sh)")
    parser.add_argument("-q", "--quiet", action="store_true", help="print only the failures and the verdict")
    parser.add_argument("-V", "--version", action="version", version=f"veldrun-fleet {VERSION}")
    options = parser.parse_args(arguments)
    for name in ("json", "html"):
        path = getattr(options, name)
        if path is not None and not os.path.isdir(os.path.dirname(os.path.abspath(path))):
            raise Usage(f"--{name}: the folder of '{path}' does not exist")
    for folder in options.folders:
        if not os.path.exists(folder):
            raise Usage(f"'{folder}': no such file or folder")
    if options.drain_command and not options.drain:
        raise Usage("--drain-command needs --drain")
    return options


def percentage(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not a number") from None
    if not 0 <= value <= 99:
        raise argparse.ArgumentTypeError(f"'{text}' is not within 0 to 99 (a percentage)")
    return value


def main(arguments):
    try:
        options = parse(arguments)
    except Usage as error:
        sys.stderr.write(f"veldrun-fleet: {error}\nTry 'veldrun-fleet --help' for more information.\n")
        return EXIT_USAGE
    fleet = read_fleet(options.folders)
    stats, gpus, nodes, latest_by_node, gpu_count = judge(fleet, options.slow)
    result = summary(fleet, options.slow, stats, gpus, nodes, latest_by_node, gpu_count)
    lines = text_lines(result, gpus)
    if options.quiet:
        lines = [line for line in lines if " FAILED" in line or line.startswith("veldrun-fleet ")]
    if not fleet.entries:
        lines[-1] = f"veldrun-fleet NOTHING TO ANALYSE: no usable soak record among {fleet.files} files"
    print("\n".join(lines))
    status = EXIT_NOTHING if not fleet.entries else EXIT_FAILED if result["verdict"] == "FAILED" else EXIT_PASSED
    try:
        if options.json:
            write_atomically(options.json, json.dumps(result, indent=1) + "\n")
        if options.html:
            write_atomically(options.html, html_report(result, fleet, stats, gpus, latest_by_node, nodes))
    except OSError as error:
        sys.stderr.write(f"veldrun-fleet: could not write the report: {error}\n")
        return EXIT_FAILED
    if options.drain and fleet.entries:
        reasons = drain_reasons(gpus, nodes)
        command = options.drain_command or default_drain_command()
        if not drain(command, reasons, options.html or options.json):
            status = EXIT_FAILED
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
