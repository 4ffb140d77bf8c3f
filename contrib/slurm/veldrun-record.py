#!/usr/bin/python3
"""Records for veldrun-drain.sh, which runs it beside itself: reads the JSON
record veldrun-soak wrote, and writes the Prometheus text file that
node_exporter's textfile collector reads. Not a program of its own.

usage: veldrun-record.py soak-verdict RECORD EXPECTED STATUS
         prints three lines: PASSED or FAILED; the reason; the nvidia-smi
         indices of the GPUs the soak failed, comma-separated
       veldrun-record.py metrics FOLDER
         writes FOLDER/veldrun.prom from the check's facts in the environment

Both read nvidia-smi's table of the node's GPUs from VELDRUN_GPU_TABLE (one
"INDEX, BUS ID, SERIAL, TOTAL MiB, NAME" a line), so that every GPU is
named as the recipe's other reasons name it: nvidia-smi's index, bus id,
serial and name.
"""

import calendar
import json
import math
import os
import sys
import tempfile
import time

# The soak's result of a GPU that did not fail; any other is its first
# reason for failing (evidence it only reports never becomes a result).
PASSING_RESULTS = {"passed"}


def gpu_table():
    """nvidia-smi's GPUs: a list of dicts with index, bus, serial, name."""
    gpus = []
    for line in os.environ.get("VELDRUN_GPU_TABLE", "").splitlines():
        fields = line.split(", ", 4)
        if len(fields) == 5 and fields[0].isdigit():
            gpus.append({"index": int(fields[0]), "bus": fields[1], "serial": fields[2], "name": fields[4]})
    return gpus


def bus_key(bus_id):
    """A PCI bus id in a form that CUDA's "0000:5D:00.0" and nvidia-smi's
    "00000000:5D:00.0" share, or None."""
    parts = str(bus_id).lower().replace(".", ":").split(":")
    if len(parts) != 4:
        return None
    try:
        return tuple(int(part, 16) for part in parts)
    except ValueError:
        return None


def visible_indices():
    """nvidia-smi's indices that CUDA_VISIBLE_DEVICES lists, in bus order, or
    None where it is unset or lists something else (UUIDs)."""
    visible = os.environ.get("CUDA_VISIBLE_DEVICES")
    if visible is None:
        return None
    items = [item for item in visible.split(",") if item != ""]
    if not all(item.isdigit() for item in items):
        return None
    # nvidia-smi numbers GPUs in bus order, as the soak does.
    return sorted(int(item) for item in items)


def by_bus(soak_gpus, table):
    """Whether nvidia-smi shows every GPU of the soak's record by its bus id:
    then GPUs are matched by bus id, otherwise all of them by index, never
    some one way and some the other."""
    shown = {bus_key(gpu["bus"]) for gpu in table}
    return all(isinstance(g, dict) and bus_key(g.get("pci_bus_id")) in shown - {None} for g in soak_gpus)


def smi_gpu(soak_gpu, table, match_bus):
    """The nvidia-smi GPU behind a GPU of the soak's record: by bus id, or,
    where nvidia-smi does not show the soak's GPUs, by the soak's index (in
    bus order within CUDA_VISIBLE_DEVICES). None where neither tells."""
    if match_bus:
        key = bus_key(soak_gpu.get("pci_bus_id"))
        for gpu in table:
            if bus_key(gpu["bus"]) == key:
                return gpu
    index = soak_gpu.get("index")
    if not isinstance(index, int):
        return None
    visible = visible_indices()
    if visible is not None:
        if index >= len(visible):
            return None
        index = visible[index]
    for gpu in table:
        if gpu["index"] == index:
            return gpu
    return {"index": index, "bus": None, "serial": None, "name": None}


def gpu_words(soak_gpu, table, match_bus):
    """"GPU I (bus B, serial S, NAME)", as the recipe's reasons name a GPU."""
    gpu = smi_gpu(soak_gpu, table, match_bus)
    if gpu is None:
        return "the soak's GPU %s (bus %s, CUDA_VISIBLE_DEVICES=%s)" % (
            soak_gpu.get("index"), soak_gpu.get("pci_bus_id"), os.environ.get("CUDA_VISIBLE_DEVICES", ""))
    if gpu["bus"] is None:
        return "GPU %d (bus %s)" % (gpu["index"], soak_gpu.get("pci_bus_id"))
    return "GPU %d (bus %s, serial %s, %s)" % (gpu["index"], gpu["bus"], gpu["serial"], gpu["name"])


def rate(value):
    return value if isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value) else None


def slow_words(soak_gpu):
    """The slow rule's evidence: the GPU's median against the median of its
    kind on the node, as the soak judged it (its record's kind_tflops_median)."""
    median = rate(soak_gpu.get("tflops_median"))
    kind = rate(soak_gpu.get("kind_tflops_median"))
    if median is None or not kind:
        return None
    return "slow: %.1f TFLOP/s, %.0f %% of the median %s of its kind on the node (%.1f TFLOP/s)" % (
        median, 100.0 * median / kind, soak_gpu.get("name"), kind)


def gpu_failure(soak_gpu):
    """What a failed GPU's record says, as one reason."""
    reasons = [r for r in soak_gpu.get("reasons") or [] if isinstance(r, str)]
    if soak_gpu.get("result") == "slow" and reasons and reasons[0].startswith("slow: "):
        words = slow_words(soak_gpu)
        if words:
            reasons[0] = words
    if not reasons:
        reasons = [str(soak_gpu.get("result"))]
    return "; ".join(reasons)


def load_record(path):
    try:
        with open(path, encoding="utf-8") as file:
            record = json.load(file)
    except (OSError, ValueError) as error:
        return None, "its record %s could not be read (%s)" % (path, error.__class__.__name__)
    if not isinstance(record, dict) or record.get("tool") != "veldrun-soak" or not isinstance(record.get("gpus"), list):
        return None, "its record %s is not a veldrun-soak record" % path
    return record, None


def soak_verdict(path, expected, status):
    """The soak's verdict from its record and its exit status (0 or 1):
    PASSED only for status 0 with a record that passes every GPU expected."""
    table = gpu_table()
    record, why = load_record(path)
    if record is None:
        return "FAILED", "Veldrun soak ended with status %s but %s" % (status, why), ""
    gpus = [g for g in record["gpus"] if isinstance(g, dict)]
    match_bus = by_bus(gpus, table)
    failed = [g for g in gpus if g.get("result") not in PASSING_RESULTS]
    mapped = [smi_gpu(g, table, match_bus) for g in failed]
    indices = ",".join(str(gpu["index"]) for gpu in mapped if gpu is not None)
    if failed:
        parts = ["%s: %s" % (gpu_words(g, table, match_bus), gpu_failure(g)) for g in failed]
        if len(parts) == 1:
            return "FAILED", "Veldrun soak FAILED on " + parts[0], indices
        return "FAILED", "Veldrun soak FAILED on %d GPUs: %s" % (len(parts), "; ".join(parts)), indices
    verdict = record.get("verdict")
    if verdict != "PASSED" or status != "0":
        # Status 1 with no GPU failed: the record could not be written whole.
        return "FAILED", "Veldrun soak ended with status %s but its record's verdict is %s and fails no GPU" % (
            status, json.dumps(verdict)), ""
    if expected and len(gpus) != int(expected):
        return "FAILED", "Veldrun soak tested %d GPUs, expected %s" % (len(gpus), expected), ""
    rates = [rate(g.get("tflops_median")) for g in gpus]
    known = [r for r in rates if r is not None]
    summary = "Veldrun soak PASSED on %d GPUs in %.0fs" % (len(gpus), record.get("seconds") or 0)
    if known:
        summary += " (median %.1f to %.1f TFLOP/s)" % (min(known), max(known))
    # A pass says where NVML gave no evidence: those GPUs' ECC counts,
    # memory repair, clocks and links were not checked.
    blind = [g for g in gpus if isinstance(g.get("nvml"), dict) and not g["nvml"].get("available")]
    if blind:
        indices = [smi_gpu(g, table, match_bus) for g in blind]
        summary += "; NVML gave no evidence for GPU%s %s (%s)" % (
            "s" if len(blind) > 1 else "", ", ".join(str(gpu["index"]) if gpu else "?" for gpu in indices),
            blind[0]["nvml"].get("why_missing") or "no reason given")
    return "PASSED", summary, ""


# ---- Prometheus text format --------------------------------------------------

def label_value(value):
    """A label value escaped as the text format asks: backslash, double
    quote and line feed."""
    return str(value).replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")


def sample_value(value):
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, int):
        return str(value)
    return repr(float(value))


def write_metrics(folder):
    """Writes FOLDER/veldrun.prom, beside and renamed, so that the collector
    never reads half a file."""
    env = os.environ
    node = env.get("VELDRUN_METRICS_NODE", "")
    table = {gpu["index"]: gpu for gpu in gpu_table()}
    families = []  # (name, help, [(labels, value)])

    def family(name, help_text, samples):
        families.append((name, help_text, samples))

    def gpu_labels(index, soak_gpu=None):
        gpu = table.get(index)
        labels = [("node", node), ("index", index)]
        if gpu is not None:
            labels += [("bus_id", gpu["bus"]), ("serial", gpu["serial"]), ("name", gpu["name"])]
        elif soak_gpu is not None:
            labels += [("bus_id", soak_gpu.get("pci_bus_id", "")), ("serial", ""), ("name", soak_gpu.get("name", ""))]
        else:
            labels += [("bus_id", ""), ("serial", ""), ("name", "")]
        return labels

    passed = env.get("VELDRUN_METRICS_RESULT") == "PASSED"
    family("veldrun_check_passed", "Whether the node's last full check passed (1) or failed (0).",
           [([("node", node)], passed)])
    family("veldrun_check_timestamp_seconds", "When the node's last full check ended, in seconds since the epoch.",
           [([("node", node)], int(env.get("VELDRUN_METRICS_ENDED", "0")))])
    family("veldrun_check_duration_seconds", "How long the node's last full check took.",
           [([("node", node)], int(env.get("VELDRUN_METRICS_SECONDS", "0")))])
    family("veldrun_check_gpus", "How many GPUs the node's last full check tested.",
           [([("node", node)], int(env.get("VELDRUN_METRICS_GPUS") or "0"))])

    tested = [int(i) for i in env.get("VELDRUN_METRICS_TESTED", "").split(",") if i.isdigit()]
    failed = {int(i) for i in env.get("VELDRUN_METRICS_FAILED", "").split(",") if i.isdigit()}
    record = None
    path = env.get("VELDRUN_METRICS_SOAK_RECORD", "")
    if path:
        record, _ = load_record(path)
    # The soak's figures come from this check's soak, or, where it ran none,
    # from the node's last soak record, as old as its timestamp says.
    figures = record
    if figures is None and env.get("VELDRUN_METRICS_LAST_SOAK") and os.path.exists(env["VELDRUN_METRICS_LAST_SOAK"]):
        figures, _ = load_record(env["VELDRUN_METRICS_LAST_SOAK"])

    def matched(soak_record):
        """(soak GPU, nvidia-smi's index) for each GPU of a soak record that
        nvidia-smi's table names."""
        if soak_record is None:
            return []
        gpus = [g for g in soak_record["gpus"] if isinstance(g, dict)]
        match_bus = by_bus(gpus, list(table.values()))
        pairs = [(g, smi_gpu(g, list(table.values()), match_bus)) for g in gpus]
        return [(g, gpu["index"]) for g, gpu in pairs if gpu is not None]

    soak_by_index = {index: g for g, index in matched(figures)}
    soak_results = {index: g.get("result") for g, index in matched(record)}
    failed |= {index for index, result in soak_results.items() if result not in PASSING_RESULTS}
    # A record that a stop cut short passes no GPU.
    soak_judged = record is not None and record.get("verdict") in ("PASSED", "FAILED")

    # A GPU passes where the whole check passed, or where Veldrun passed on
    # every GPU and this check's soak passed it; one the check could not
    # tell apart (a node-wide failure) gets no sample at all.
    results = []
    for index in sorted(set(tested) | failed):
        if index in failed:
            results.append((gpu_labels(index), 0))
        elif passed or (soak_judged and index in soak_results):
            results.append((gpu_labels(index), 1))
    family("veldrun_gpu_passed", "Whether the GPU passed the node's last full check (1) or failed it (0); "
           "absent for a GPU the check could not judge.", results)

    def soak_family(name, help_text, pick):
        samples = []
        for index in sorted(soak_by_index):
            value = pick(soak_by_index[index])
            if value is not None:
                samples.append((gpu_labels(index, soak_by_index[index]), value))
        if samples:
            family(name, help_text, samples)

    def scaled(key, factor):
        return lambda g: None if rate(g.get(key)) is None else rate(g.get(key)) * factor

    def whole(value):
        return value if isinstance(value, int) and not isinstance(value, bool) else None

    def nested(*keys):
        """The number at keys in the GPU's nvml object; a flag as 1 or 0."""
        def pick(soak_gpu):
            value = soak_gpu.get("nvml")
            for key in keys:
                if not isinstance(value, dict):
                    return None
                value = value.get(key)
            return int(value) if isinstance(value, bool) else rate(value)
        return pick

    if figures is not None:
        try:
            soak_started = calendar.timegm(time.strptime(str(figures.get("started")), "%Y-%m-%dT%H:%M:%SZ"))
        except ValueError:
            soak_started = None
        if soak_started is not None:
            family("veldrun_soak_timestamp_seconds", "When the node's last soak started, in seconds since the epoch.",
                   [([("node", node)], soak_started)])
        family("veldrun_soak_duration_seconds", "How long the GPUs were at work in the node's last soak.",
               [([("node", node)], float(rate(figures.get("seconds")) or 0.0))])
        family("veldrun_soak_passed", "Whether the node's last soak passed (1) or not (0).",
               [([("node", node)], figures.get("verdict") == "PASSED")])
    soak_family("veldrun_soak_dgemm_median_flops", "The GPU's median DGEMM rate in the soak, in FLOP/s.",
                scaled("tflops_median", 1e12))
    soak_family("veldrun_soak_dgemm_min_flops", "The GPU's slowest DGEMM rate in the soak, in FLOP/s.",
                scaled("tflops_min", 1e12))
    soak_family("veldrun_soak_verified_bytes", "Device memory whose contents the soak verified.",
                lambda g: whole(g.get("bytes_verified")))
    soak_family("veldrun_nvml_available", "Whether NVML answered for the GPU in the soak (1) or not (0).",
                lambda g: None if not isinstance(g.get("nvml"), dict) else bool(g["nvml"].get("available")))
    soak_family("veldrun_nvml_ecc_uncorrected_errors", "The GPU's volatile uncorrected ECC count after the soak.",
                nested("ecc_uncorrected", "after"))
    soak_family("veldrun_nvml_ecc_corrected_errors", "The GPU's volatile corrected ECC count after the soak.",
                nested("ecc_corrected", "after"))
    soak_family("veldrun_nvml_ecc_uncorrected_errors_during_soak", "Uncorrected ECC errors that arose during the soak.",
                lambda g: _difference(g, "ecc_uncorrected"))
    soak_family("veldrun_nvml_ecc_corrected_errors_during_soak", "Corrected ECC errors that arose during the soak.",
                lambda g: _difference(g, "ecc_corrected"))
    soak_family("veldrun_nvml_remapped_rows_pending", "Whether a row remap is pending after the soak (1) or not (0).",
                lambda g: _flag(nested("row_remap", "after", "pending")(g)))
    soak_family("veldrun_nvml_remapped_rows_failed", "Whether a row remap has failed (1) or not (0).",
                lambda g: _flag(nested("row_remap", "after", "failure")(g)))
    soak_family("veldrun_nvml_retired_pages_pending", "Whether a page is pending retirement after the soak (1) or not (0).",
                lambda g: _flag(nested("retired_pages", "after", "pending")(g)))
    soak_family("veldrun_nvml_xid_events", "Critical Xid events during the soak.",
                lambda g: len(g["nvml"]["xid"]) if isinstance(g.get("nvml"), dict) and isinstance(g["nvml"].get("xid"), list) else None)
    soak_family("veldrun_nvml_hw_slowdown", "Whether a hardware slowdown, hardware thermal slowdown or power brake "
                "was seen during the soak (1) or not (0).", _slowdown)
    soak_family("veldrun_nvml_temperature_max_celsius", "The GPU's highest temperature during the soak.",
                nested("temperature_c", "max"))
    soak_family("veldrun_nvml_pcie_link_width", "The narrowest PCIe link width seen under load in the soak.",
                nested("pcie", "width"))
    soak_family("veldrun_nvml_pcie_link_max_width", "The widest PCIe link the GPU and its slot allow.",
                nested("pcie", "max_width"))
    soak_family("veldrun_nvml_nvlink_inactive_links", "NVLink links inactive during the soak.",
                lambda g: len(g["nvml"]["nvlink"]["inactive"]) if isinstance(g.get("nvml"), dict)
                and isinstance(g["nvml"].get("nvlink"), dict) and isinstance(g["nvml"]["nvlink"].get("inactive"), list)
                else None)

    text = []
    for name, help_text, samples in families:
        text.append("# HELP %s %s" % (name, help_text.replace("\\", "\\\\").replace("\n", "\\n")))
        text.append("# TYPE %s gauge" % name)
        for labels, value in samples:
            text.append("%s{%s} %s" % (name, ",".join('%s="%s"' % (k, label_value(v)) for k, v in labels),
                                       sample_value(value)))
    os.makedirs(folder, exist_ok=True)
    handle, temporary = tempfile.mkstemp(prefix=".veldrun.prom.", dir=folder)
    try:
        with os.fdopen(handle, "w", encoding="utf-8") as file:
            file.write("\n".join(text) + "\n")
            file.flush()
            os.fsync(file.fileno())
        # The collector runs as another user; the file holds nothing secret.
        os.chmod(temporary, 0o644)
        os.replace(temporary, os.path.join(folder, "veldrun.prom"))
    except OSError:
        os.unlink(temporary)
        raise


def _difference(soak_gpu, key):
    nvml = soak_gpu.get("nvml")
    if not isinstance(nvml, dict) or not isinstance(nvml.get(key), dict):
        return None
    before, after = rate(nvml[key].get("before")), rate(nvml[key].get("after"))
    return None if before is None or after is None else max(after - before, 0)


def _flag(value):
    return None if value is None else (1 if value else 0)


def _slowdown(soak_gpu):
    nvml = soak_gpu.get("nvml")
    if not isinstance(nvml, dict) or not isinstance(nvml.get("clock_event_reasons"), list):
        return None
    return 1 if set(nvml["clock_event_reasons"]) & {"hw_slowdown", "hw_thermal_slowdown", "hw_power_brake"} else 0


def main(argv):
    if len(argv) == 5 and argv[1] == "soak-verdict":
        result, reason, indices = soak_verdict(argv[2], argv[3], argv[4])
        print(result)
        print(" ".join(reason.split()))
        print(indices)
        return 0
    if len(argv) == 3 and argv[1] == "metrics":
        try:
            write_metrics(argv[2])
        except (OSError, ValueError) as error:
            print("veldrun-record.py: could not write %s/veldrun.prom: %s" % (argv[2], error), file=sys.stderr)
            return 1
        return 0
    print(__doc__.split("\n\n")[1], file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
