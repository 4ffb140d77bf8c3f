#!/usr/bin/python3
"""Veldrun's runner on a Kubernetes GPU node, run by the DaemonSet of
contrib/kubernetes/: waits until the node's check is due, runs the check of
the container image (veldrun-node-check), and marks the node with its result
through the Kubernetes API, with the pod's service-account token.

usage: veldrun-kube.py run [--once]
         the runner: checks whenever the node's last check is older than
         VELDRUN_KUBE_INTERVAL, and marks the node; --once checks once now
         (due or not), marks, and ends with the check's status
       veldrun-kube.py mark STATUS STARTED
         marks the node from the result the check that ended with STATUS,
         started at STARTED (seconds since the epoch), recorded

The marks, set on the node (NODE is VELDRUN_NODE):
  label veldrun.dev/result       passed or failed
  label veldrun.dev/checked-at   when the check ended, 20261213T031411Z (UTC)
  label veldrun.dev/valid-until  until when the result counts (checked-at
                                 plus VELDRUN_MAX_AGE)
  annotation veldrun.dev/reason  the check's reason line: the GPU by bus id
                                 and serial, what failed, where the log is
  taint veldrun.dev/failed:NoSchedule   on failure, where VELDRUN_KUBE_TAINT
                                 is NoSchedule (off by default)
A pass sets passed and removes the taint; so does any later pass after a
failure. Nothing is changed for a check that was stopped (SIGTERM, SIGINT:
status 130, 143, or any other signal), that recorded no result, that found
no GPU in the container (NOT RUN, status 3), whose settings were refused
(status 2), or on a node without GPUs (no nvidia.com/gpu in its capacity).
A pass that tested fewer GPUs than the node has marks nothing either: it
does not speak for the others.

Environment (the DaemonSet sets them from its ConfigMap and the downward API):
  VELDRUN_NODE           the node's name (spec.nodeName)
  VELDRUN_KUBE_INTERVAL  time between checks: a whole number with s, m, h or
                         d (default 24h)
  VELDRUN_MAX_AGE        how long a result counts (default 7d), as the Slurm
                         recipe's health check has it
  VELDRUN_KUBE_TAINT     NoSchedule to taint a failed node, or off (default)
  VELDRUN_KUBE_CHECK     the check to run (default: veldrun-node-check beside
                         this file)
  VELDRUN_STATE_DIR      where the check records NODE.state (default
                         VELDRUN_RESULTS_DIR, else /var/lib/veldrun)
  VELDRUN_KUBE_API       the API server (default https://KUBERNETES_SERVICE_HOST:
                         KUBERNETES_SERVICE_PORT)
  VELDRUN_KUBE_ACCOUNT   the folder of the service account's token and CA
                         (default /var/run/secrets/kubernetes.io/serviceaccount)

Exit status: 0 done (marked, or nothing to mark, as the line says); 1 the API
server refused or could not be reached; 2 bad usage or settings; with
--once the check's own status where it did not pass. Standard library only.
"""

import calendar
import json
import os
import re
import signal
import ssl
import subprocess
import sys
import time
import urllib.error
import urllib.request

DOMAIN = "veldrun.dev"
RESULT_LABEL = DOMAIN + "/result"
CHECKED_LABEL = DOMAIN + "/checked-at"
VALID_LABEL = DOMAIN + "/valid-until"
REASON_ANNOTATION = DOMAIN + "/reason"
TAINT_KEY = DOMAIN + "/failed"
GPU_RESOURCE = "nvidia.com/gpu"
STAMP = "%Y%m%dT%H%M%SZ"  # label values allow no colon
POLL_SECONDS = 60  # how often a waiting runner reads its node's labels again
CONFLICT_TRIES = 5  # patches refused for a concurrent change of the node
REQUEST_SECONDS = 30  # limit of one API request
REASON_LIMIT = 4096  # characters of the reason kept in the annotation
MARK_TRIES = 3  # marks tried after a check, MARK_PAUSE seconds apart, while the API server fails
MARK_PAUSE = 30


def say(text):
    print("veldrun-kube: " + text, flush=True)


def complain(text):
    print("veldrun-kube: " + text, file=sys.stderr, flush=True)


def seconds(text):
    """Seconds in a duration such as 90s, 30m, 24h or 7d; None if it is not one."""
    match = re.fullmatch(r"([0-9]{1,9})([smhd]?)", text or "")
    if not match or int(match.group(1)) == 0:
        return None
    return int(match.group(1)) * {"": 1, "s": 1, "m": 60, "h": 3600, "d": 86400}[match.group(2)]


def stamp(epoch):
    return time.strftime(STAMP, time.gmtime(epoch))


def parse_stamp(text):
    try:
        return calendar.timegm(time.strptime(text, STAMP))
    except (TypeError, ValueError):
        return None


class Settings:
    """The runner's settings, read and refused before anything runs."""

    def __init__(self, env):
        self.node = env.get("VELDRUN_NODE", "")
        self.interval = seconds(env.get("VELDRUN_KUBE_INTERVAL", "24h"))
        self.max_age = seconds(env.get("VELDRUN_MAX_AGE", "7d"))
        self.taint = env.get("VELDRUN_KUBE_TAINT", "off")
        here = os.path.dirname(os.path.realpath(__file__))
        self.check = env.get("VELDRUN_KUBE_CHECK", os.path.join(here, "veldrun-node-check"))
        self.state_dir = env.get("VELDRUN_STATE_DIR") or env.get("VELDRUN_RESULTS_DIR") or "/var/lib/veldrun"
        account = env.get("VELDRUN_KUBE_ACCOUNT", "/var/run/secrets/kubernetes.io/serviceaccount")
        self.token_file = os.path.join(account, "token")
        self.ca_file = os.path.join(account, "ca.crt")
        host, port = env.get("KUBERNETES_SERVICE_HOST", ""), env.get("KUBERNETES_SERVICE_PORT", "443")
        if ":" in host:
            host = "[" + host + "]"
        self.api = env.get("VELDRUN_KUBE_API") or ("https://%s:%s" % (host, port) if host else "")

    def refusal(self):
        """Why the settings cannot work, or None."""
        if not re.fullmatch(r"[a-z0-9]([-a-z0-9.]{0,251}[a-z0-9])?", self.node):
            return "VELDRUN_NODE must be the node's name (the DaemonSet sets it from spec.nodeName), not %r" % self.node
        if self.interval is None:
            return "VELDRUN_KUBE_INTERVAL must be a whole number above 0 with s, m, h or d"
        if self.max_age is None:
            return "VELDRUN_MAX_AGE must be a whole number above 0 with s, m, h or d"
        if self.max_age <= self.interval:
            return "VELDRUN_MAX_AGE must be longer than VELDRUN_KUBE_INTERVAL, or every result expires before the next check"
        if self.taint not in ("NoSchedule", "off"):
            return "VELDRUN_KUBE_TAINT must be NoSchedule or off, not %r" % self.taint
        if not self.api:
            return "no API server: KUBERNETES_SERVICE_HOST is not set (not in a pod?), nor VELDRUN_KUBE_API"
        return None


class ApiError(Exception):
    pass


def request(settings, method, body=None):
    """One call on the node's object; the decoded answer. Raises ApiError
    with what the server or the connection said; 409 as its own status."""
    try:
        with open(settings.token_file, encoding="utf-8") as file:
            token = file.read().strip()
    except OSError as error:
        raise ApiError("cannot read the service account's token %s (%s)" % (settings.token_file, error.strerror))
    url = "%s/api/v1/nodes/%s" % (settings.api.rstrip("/"), settings.node)
    headers = {"Authorization": "Bearer " + token, "Accept": "application/json"}
    data = None
    if body is not None:
        data = json.dumps(body).encode("utf-8")
        headers["Content-Type"] = "application/merge-patch+json"
    context = None
    if url.startswith("https:"):
        try:
            context = ssl.create_default_context(cafile=settings.ca_file)
        except (OSError, ssl.SSLError) as error:
            raise ApiError("cannot read the API server's CA %s (%s)" % (settings.ca_file, error))
    call = urllib.request.Request(url, data=data, headers=headers, method=method)
    try:
        with urllib.request.urlopen(call, timeout=REQUEST_SECONDS, context=context) as answer:
            return json.loads(answer.read().decode("utf-8"))
    except urllib.error.HTTPError as error:
        detail = error.read().decode("utf-8", "replace")[:300]
        failure = ApiError("%s %s: HTTP %d %s" % (method, url, error.code, " ".join(detail.split())))
        failure.status = error.code
        raise failure
    except (urllib.error.URLError, OSError, ValueError) as error:
        raise ApiError("%s %s: %s" % (method, url, getattr(error, "reason", error)))


def node_gpus(node):
    """The node's GPUs by its capacity, 0 where it has none."""
    value = ((node.get("status") or {}).get("capacity") or {}).get(GPU_RESOURCE, "0")
    return int(value) if str(value).isdigit() else 0


def read_result(settings, started):
    """The check's result (a dict of NODE.state's lines), if it recorded one
    at or after STARTED; else None."""
    path = os.path.join(settings.state_dir, settings.node + ".state")
    try:
        with open(path, encoding="utf-8", errors="replace") as file:
            lines = file.read().splitlines()
    except OSError:
        return None, "no result in %s" % path
    result = dict(line.split("=", 1) for line in lines if "=" in line)
    if not result.get("time", "").isdigit() or int(result["time"]) < started:
        return None, "the result in %s is older than this check" % path
    return result, path


def marks(result, ended, settings):
    """The labels and annotation a result sets."""
    return {
        RESULT_LABEL: "passed" if result["result"] == "PASSED" else "failed",
        CHECKED_LABEL: stamp(ended),
        VALID_LABEL: stamp(ended + settings.max_age),
    }, {REASON_ANNOTATION: result.get("reason", "")[:REASON_LIMIT]}


def mark(settings, status, started):
    """Marks the node from the check that ended with STATUS; returns 0 when
    done (marked or rightly left alone), 1 when the API server did not take it."""
    if status in (130, 143) or status > 128 or status < 0:
        say("%s: the check was stopped (status %d): the node is left as it was" % (settings.node, status))
        return 0
    if status == 3:
        say("%s: NOT RUN: the check found no GPU in its container: the node is left as it was" % settings.node)
        return 0
    if status not in (0, 1):
        say("%s: the check could not run (status %d): the node is left as it was" % (settings.node, status))
        return 0
    result, where = read_result(settings, started)
    expected = "PASSED" if status == 0 else "FAILED"
    if result is None or result.get("result") != expected:
        say("%s: the check ended with status %d but %s: the node is left as it was" % (
            settings.node, status, where if result is None else "its result is %r" % result.get("result")))
        return 0
    global patched
    patched = False
    labels = wanted = others = ours = patch = None
    for attempt in range(CONFLICT_TRIES):
        try:
            node = request(settings, "GET")
            gpus = node_gpus(node)
            if gpus == 0:
                say("%s: the node has no %s: left alone" % (settings.node, GPU_RESOURCE))
                return 0
            tested = int(result.get("gpus") or 0) if str(result.get("gpus") or "0").isdigit() else 0
            if expected == "PASSED" and tested < gpus:
                say("%s: the check passed %d GPUs but the node has %d: it does not speak for the node, which is "
                    "left as it was" % (settings.node, tested, gpus))
                return 0
            labels, annotations = marks(result, int(result["time"]), settings)
            patch = {"metadata": {"labels": labels, "annotations": annotations,
                                  "resourceVersion": node["metadata"]["resourceVersion"]}}
            taints = (node.get("spec") or {}).get("taints") or []
            others = [t for t in taints if t.get("key") != TAINT_KEY]
            ours = [t for t in taints if t.get("key") == TAINT_KEY]
            if expected == "PASSED":
                wanted = others
            elif settings.taint == "NoSchedule" and not ours:
                wanted = taints + [{"key": TAINT_KEY, "value": "true", "effect": "NoSchedule"}]
            else:
                wanted = taints  # an earlier taint stays until a pass
            if wanted != taints:
                patch["spec"] = {"taints": wanted}
            request(settings, "PATCH", patch)
            patched = True
            break
        except ApiError as error:
            if getattr(error, "status", None) == 409 and attempt + 1 < CONFLICT_TRIES:
                continue
            complain("%s: could not mark the node: %s" % (settings.node, error))
            return 1
    words = "%s=%s until %s" % (RESULT_LABEL, labels[RESULT_LABEL], labels[VALID_LABEL])
    if "spec" in patch:
        words += ", taint %s %s" % (TAINT_KEY, "set" if len(wanted) > len(others) else "removed")
    elif ours:
        words += ", taint %s kept" % TAINT_KEY
    say("%s: marked %s: %s" % (settings.node, words, result.get("reason", "")))
    return 0


def due_in(settings, now):
    """Seconds until the node's next check, from its checked-at label."""
    node = request(settings, "GET")
    checked = parse_stamp(((node.get("metadata") or {}).get("labels") or {}).get(CHECKED_LABEL))
    if checked is None:
        return 0
    return max(0, checked + settings.interval - now)


# The check the runner started, so that a stop signal reaches it too.
child = None
# Whether the last mark() patched the node.
patched = False
# The stop signal received while a check ran.
stop_signal = None


def stopped(number):
    say("stopped by %s: the node is left as it was" % signal.Signals(number).name)
    sys.exit(128 + number)


def stop(number, _frame):
    """Passes the stop signal to a running check, whose end the runner then
    waits for, and ends without marking: a stopped check tested nothing to
    the end. Without a check running, ends at once."""
    global stop_signal
    stop_signal = number
    if child is not None:
        child.send_signal(number)
        return
    stopped(number)


def run_check(settings):
    """Runs the check; returns (status, started)."""
    global child
    started = int(time.time())
    say("%s: checking with %s" % (settings.node, settings.check))
    env = dict(os.environ, VELDRUN_NODE=settings.node)
    try:
        child = subprocess.Popen([settings.check, "check"], env=env, stdin=subprocess.DEVNULL)
    except OSError as error:
        complain("%s: could not start the check %s: %s" % (settings.node, settings.check, error.strerror))
        return 126, started
    status = child.wait()
    child = None
    if stop_signal is not None:
        stopped(stop_signal)
    # A signal's negative status as the shell says it.
    return (128 - status if status < 0 else status), started


def run(settings, once):
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    # A check that left the node unmarked (NOT RUN, no result, the API server
    # unreachable) is not run again before the interval is over.
    hold_until = 0
    while True:
        if not once:
            try:
                now = int(time.time())
                wait = max(due_in(settings, now), hold_until - now)
            except ApiError as error:
                complain("%s: could not read the node: %s; trying again in %ds" % (settings.node, error, POLL_SECONDS))
                time.sleep(POLL_SECONDS)
                continue
            if wait > 0:
                # The label is read again within a minute, so that removing it
                # (kubectl label node NODE veldrun.dev/checked-at-) asks for a check.
                time.sleep(min(wait, POLL_SECONDS))
                continue
        status, started = run_check(settings)
        if status == 2:
            complain("%s: the check refused its settings (status 2); fix the ConfigMap" % settings.node)
            return 2
        marked = mark(settings, status, started)
        for _ in range(MARK_TRIES - 1):
            if marked == 0:
                break
            time.sleep(MARK_PAUSE)
            marked = mark(settings, status, started)
        if once:
            return status if status != 0 else marked
        if patched:
            hold_until = 0
            say("%s: next check in %ds, or when %s is removed" % (settings.node, settings.interval, CHECKED_LABEL))
        else:
            hold_until = int(time.time()) + settings.interval
            say("%s: the node was not marked; next check in %ds" % (settings.node, settings.interval))


def main(argv):
    settings = Settings(os.environ)
    if len(argv) >= 2 and argv[1] == "run" and argv[2:] in ([], ["--once"]):
        refusal = settings.refusal()
        if refusal:
            complain(refusal)
            return 2
        return run(settings, argv[2:] == ["--once"])
    if len(argv) == 4 and argv[1] == "mark" and re.fullmatch(r"-?[0-9]+", argv[2]) and argv[3].isdigit():
        refusal = settings.refusal()
        if refusal:
            complain(refusal)
            return 2
        return mark(settings, int(argv[2]), int(argv[3]))
    complain("usage: veldrun-kube.py run [--once] | mark STATUS STARTED")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
