#!/usr/bin/python3
"""The Kubernetes runner (contrib/kubernetes/veldrun-kube.py) against a
stand-in API server on 127.0.0.1: HTTPS with a certificate made here, whose
CA the runner gets as a pod does (VELDRUN_KUBE_ACCOUNT holds token and
ca.crt). The stand-in answers GET and PATCH on /api/v1/nodes/NAME as the API
server does, applies JSON merge patches to its nodes, refuses a wrong token
(401), path (404), method (405), content type (415), a field the runner has
no business patching (422) and a stale resourceVersion (409), and records
every call, so that each case checks the calls made and the node after.

usage: kube_runner_test.py REPO
"""

import atexit
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import standin_api  # noqa: E402

REPO = sys.argv[1]
RUNNER = os.path.join(REPO, "contrib", "kubernetes", "veldrun-kube.py")
TOKEN = standin_api.TOKEN
NODE = standin_api.NODE
OTHER_TAINT = {"key": "maintenance", "value": "disk", "effect": "NoSchedule"}
OUR_TAINT = {"key": "veldrun.dev/failed", "value": "true", "effect": "NoSchedule"}
OLD_LABELS = {"veldrun.dev/result": "failed", "veldrun.dev/checked-at": "20261201T000000Z",
              "veldrun.dev/valid-until": "20261208T000000Z", "kubernetes.io/hostname": NODE}

failures = []


def fail(text):
    failures.append(text)
    print("FAIL: " + text, file=sys.stderr)


work = tempfile.mkdtemp(prefix="veldrun-kube-test.")
atexit.register(shutil.rmtree, work, True)
account = os.path.join(work, "account")
state_dir = os.path.join(work, "state")
os.makedirs(account)
os.makedirs(state_dir)
with open(os.path.join(account, "token"), "w") as file:
    file.write(TOKEN + "\n")
server, API = standin_api.start(work, account)
standin = standin_api.standin
make_node = standin_api.make_node


def environment(**extra):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "VELDRUN_NODE": NODE, "VELDRUN_KUBE_API": API,
           "VELDRUN_KUBE_ACCOUNT": account, "VELDRUN_STATE_DIR": state_dir, "VELDRUN_KUBE_INTERVAL": "24h",
           "VELDRUN_MAX_AGE": "7d", "VELDRUN_KUBE_TAINT": "off"}
    env.update(extra)
    return env


def write_state(result, at, gpus=8, reason="a reason"):
    with open(os.path.join(state_dir, NODE + ".state"), "w") as file:
        file.write("result=%s\ntime=%d\ndate=x\nnode=%s\ngpus=%d\nreason=%s\nlog=\nsoak=%s\nsoak_record=\n"
                   % (result, at, NODE, gpus, reason, result))


def stamp(epoch):
    return time.strftime("%Y%m%dT%H%M%SZ", time.gmtime(epoch))


# ---- mark: one check's result on the node ----------------------------------
# name, node before, recorded result (result, gpus, seconds after the
# check's start, or None), status, taint setting, token,
# expected: runner's status, PATCHes made, labels result, taints after, words
# in its output
NOW = int(time.time())
REASON_FAIL = ("Veldrun soak FAILED on GPU 3 (bus 00000000:28:00.0, serial 1654922000104, NVIDIA H100): "
               "wrong product; log /var/lib/veldrun/veldrun-gpu-node-1.log")
CASES = [
    ("pass on a node never checked", make_node(), ("PASSED", 8, 5), 0, "off", TOKEN,
     0, 1, "passed", [], "marked veldrun.dev/result=passed"),
    ("fail, taint on: the taint joins the node's others", make_node(taints=[OTHER_TAINT]), ("FAILED", 8, 5), 1,
     "NoSchedule", TOKEN, 0, 1, "failed", [OTHER_TAINT, OUR_TAINT], "taint veldrun.dev/failed set"),
    ("fail, taint off: labels only", make_node(taints=[OTHER_TAINT]), ("FAILED", 8, 5), 1, "off", TOKEN,
     0, 1, "failed", [OTHER_TAINT], "marked veldrun.dev/result=failed"),
    ("fail again, taint on: the taint is kept, not doubled", make_node(labels=OLD_LABELS, taints=[OUR_TAINT]),
     ("FAILED", 8, 5), 1, "NoSchedule", TOKEN, 0, 1, "failed", [OUR_TAINT], "taint veldrun.dev/failed kept"),
    ("pass after recovery clears the failure and its taint",
     make_node(labels=OLD_LABELS, taints=[OTHER_TAINT, OUR_TAINT]), ("PASSED", 8, 5), 0, "off", TOKEN,
     0, 1, "passed", [OTHER_TAINT], "taint veldrun.dev/failed removed"),
    ("interrupted by SIGTERM: nothing changes", make_node(labels=OLD_LABELS, taints=[OUR_TAINT]),
     ("PASSED", 8, -3600), 143, "NoSchedule", TOKEN, 0, 0, "failed", [OUR_TAINT], "stopped (status 143)"),
    ("interrupted by SIGINT: nothing changes", make_node(), None, 130, "off", TOKEN,
     0, 0, None, [], "stopped (status 130)"),
    ("status 1 with only an older result: nothing changes", make_node(), ("FAILED", 8, -60), 1, "NoSchedule",
     TOKEN, 0, 0, None, [], "older than this check"),
    ("status 0 with a FAILED result: nothing changes", make_node(), ("FAILED", 8, 5), 0, "off", TOKEN,
     0, 0, None, [], "its result is 'FAILED'"),
    ("NOT RUN: no GPU in the container", make_node(labels=OLD_LABELS), ("NOT RUN", 0, 5), 3, "off", TOKEN,
     0, 0, "failed", [], "NOT RUN"),
    ("settings refused", make_node(), None, 2, "off", TOKEN, 0, 0, None, [], "could not run (status 2)"),
    ("a node without GPUs is left alone", make_node(gpus=0), ("FAILED", 8, 5), 1, "NoSchedule", TOKEN,
     0, 0, None, [], "has no nvidia.com/gpu: left alone"),
    ("a pass of 4 of the node's 8 GPUs marks nothing", make_node(labels=OLD_LABELS), ("PASSED", 4, 5), 0, "off",
     TOKEN, 0, 0, "failed", [], "passed 4 GPUs but the node has 8"),
    ("a failure of 4 of 8 GPUs still fails the node", make_node(), ("FAILED", 4, 5), 1, "off", TOKEN,
     0, 1, "failed", [], "marked veldrun.dev/result=failed"),
    ("a wrong token is refused, and said", make_node(), ("PASSED", 8, 5), 0, "off", "not-the-token",
     1, 0, None, [], "HTTP 401"),
]

for (name, node, recorded, status, taint, token, want_status, want_patches, want_result, want_taints,
     want_words) in CASES:
    standin.nodes = {NODE: node}
    standin.calls = []
    with open(os.path.join(account, "token"), "w") as file:
        file.write(token + "\n")
    started = NOW - 1000
    state = os.path.join(state_dir, NODE + ".state")
    if os.path.exists(state):
        os.unlink(state)
    if recorded:
        write_state(recorded[0], started + recorded[2], recorded[1], REASON_FAIL if recorded[0] == "FAILED" else "ok")
    run = subprocess.run([sys.executable, RUNNER, "mark", str(status), str(started)],
                         env=environment(VELDRUN_KUBE_TAINT=taint), capture_output=True, text=True, timeout=60)
    output = run.stdout + run.stderr
    after = standin.nodes[NODE]
    patches = [c for c in standin.calls if c["method"] == "PATCH"]
    if run.returncode != want_status:
        fail("%s: status %d, not %d: %s" % (name, run.returncode, want_status, output))
    if len(patches) != want_patches:
        fail("%s: %d PATCH calls, not %d: %s" % (name, len(patches), want_patches, output))
    if want_words not in output:
        fail("%s: the output lacks %r: %s" % (name, want_words, output))
    if (after["metadata"]["labels"].get("veldrun.dev/result")) != want_result:
        fail("%s: veldrun.dev/result is %r, not %r" % (name, after["metadata"]["labels"].get("veldrun.dev/result"),
                                                      want_result))
    if (after["spec"].get("taints") or []) != want_taints:
        fail("%s: taints %s, not %s" % (name, after["spec"].get("taints"), want_taints))
    for call in standin.calls:
        if token == TOKEN and (call["path"] != "/api/v1/nodes/" + NODE or call["authorization"] != "Bearer " + TOKEN):
            fail("%s: a call on %s with %r" % (name, call["path"], call["authorization"]))
    if want_patches:
        body = patches[-1]["body"] or {}
        labels = body.get("metadata", {}).get("labels", {})
        ended = started + recorded[2]
        want_labels = {"veldrun.dev/result": want_result, "veldrun.dev/checked-at": stamp(ended),
                       "veldrun.dev/valid-until": stamp(ended + 7 * 86400)}
        if labels != want_labels:
            fail("%s: labels patched %s, not %s" % (name, labels, want_labels))
        want_reason = REASON_FAIL if recorded[0] == "FAILED" else "ok"
        if body.get("metadata", {}).get("annotations") != {"veldrun.dev/reason": want_reason}:
            fail("%s: annotations patched %s" % (name, body.get("metadata", {}).get("annotations")))
        if body["metadata"].get("resourceVersion") != "100":
            fail("%s: the patch does not carry the node's resourceVersion: %s" % (name, body))
        if ("spec" in body) != (want_taints != (node["spec"].get("taints") or [])):
            fail("%s: the patch %s the taints needlessly or not at all: %s" % (
                name, "sets" if "spec" in body else "leaves", body))
    if status in (130, 143, 3, 2) and standin.calls:
        fail("%s: a stopped or NOT RUN check called the API server: %s" % (name, standin.calls))

# A concurrent change of the node (409 on the first patch): read again, patch again.
standin.nodes = {NODE: make_node(taints=[OTHER_TAINT])}
standin.calls = []
standin.conflicts = 1
with open(os.path.join(account, "token"), "w") as file:
    file.write(TOKEN + "\n")
write_state("FAILED", NOW - 10)
run = subprocess.run([sys.executable, RUNNER, "mark", "1", str(NOW - 20)],
                     env=environment(VELDRUN_KUBE_TAINT="NoSchedule"), capture_output=True, text=True, timeout=60)
methods = [c["method"] for c in standin.calls]
if run.returncode != 0 or methods != ["GET", "PATCH", "GET", "PATCH"]:
    fail("conflict: status %d, calls %s: %s" % (run.returncode, methods, run.stdout + run.stderr))
elif standin.calls[3]["body"]["metadata"]["resourceVersion"] != "101":
    fail("conflict: the second patch carries resourceVersion %s" % standin.calls[3]["body"]["metadata"])
elif standin.nodes[NODE]["spec"]["taints"] != [OTHER_TAINT, OUR_TAINT]:
    fail("conflict: taints after %s" % standin.nodes[NODE]["spec"]["taints"])

# ---- run: the runner with a stand-in check ---------------------------------
check = os.path.join(work, "check.sh")
with open(check, "w") as file:
    file.write("""#!/bin/bash
# Stand-in for veldrun-node-check: records its start, then acts as told.
echo started >"$CHECK_LOG"
case $CHECK_ACTS in
  pass) sleep 1; printf 'result=PASSED\\ntime=%s\\ngpus=8\\nreason=Veldrun PASSED on 8 GPUs\\n' "$(date +%s)" >"$VELDRUN_STATE_DIR/$VELDRUN_NODE.state"; exit 0 ;;
  hang) trap 'kill $!; echo stopped >>"$CHECK_LOG"; exit 143' TERM; sleep 60 & wait ;;
  refuse) exit 2 ;;
esac
""")
os.chmod(check, 0o755)
check_log = os.path.join(work, "check.log")


def start_runner(acts, *args, node=None):
    standin.nodes = {NODE: node or make_node()}
    standin.calls = []
    if os.path.exists(check_log):
        os.unlink(check_log)
    return subprocess.Popen([sys.executable, RUNNER, "run", *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, env=environment(VELDRUN_KUBE_CHECK=check, CHECK_ACTS=acts,
                                                       CHECK_LOG=check_log))


def wait_for(predicate, limit=20):
    end = time.time() + limit
    while time.time() < end:
        if predicate():
            return True
        time.sleep(0.1)
    return False


# Once, passing: the node is marked, the runner ends with status 0.
os.unlink(os.path.join(state_dir, NODE + ".state"))
runner = start_runner("pass", "--once")
output, _ = runner.communicate(timeout=60)
if runner.returncode != 0 or standin.nodes[NODE]["metadata"]["labels"].get("veldrun.dev/result") != "passed":
    fail("run --once, passing: status %d, labels %s: %s" % (runner.returncode,
                                                           standin.nodes[NODE]["metadata"]["labels"], output))

# Stopped during its check: the check gets the signal, the node no call to
# change it, the runner ends with 143.
runner = start_runner("hang", node=make_node(labels=OLD_LABELS, taints=[OUR_TAINT]))
if not wait_for(lambda: os.path.exists(check_log)):
    fail("run, stopped: the check never started")
runner.send_signal(signal.SIGTERM)
output, _ = runner.communicate(timeout=30)
with open(check_log) as file:
    check_said = file.read()
if runner.returncode != 143 or "stopped" not in check_said:
    fail("run, stopped: status %d, the check said %r: %s" % (runner.returncode, check_said, output))
if [c for c in standin.calls if c["method"] != "GET"] or standin.nodes[NODE]["spec"]["taints"] != [OUR_TAINT]:
    fail("run, stopped: the node was changed: %s" % standin.calls)

# Not yet due (checked an hour ago, every 24 h): no check runs.
fresh = dict(OLD_LABELS, **{"veldrun.dev/checked-at": stamp(NOW - 3600), "veldrun.dev/result": "passed"})
runner = start_runner("pass", node=make_node(labels=fresh))
time.sleep(3)
runner.send_signal(signal.SIGTERM)
output, _ = runner.communicate(timeout=30)
if os.path.exists(check_log) or runner.returncode != 143 or [c for c in standin.calls if c["method"] != "GET"]:
    fail("run, not due: the check ran or the node changed (status %d): %s" % (runner.returncode, output))
if not [c for c in standin.calls if c["method"] == "GET"]:
    fail("run, not due: the runner never read its node")

# Settings the check refuses end the runner with 2, so that the pod shows it.
runner = start_runner("refuse")
output, _ = runner.communicate(timeout=30)
if runner.returncode != 2 or "refused its settings" not in output:
    fail("run, refused settings: status %d: %s" % (runner.returncode, output))

# Settings the runner refuses, before any call.
for name, extra, words in [
    ("no node name", {"VELDRUN_NODE": ""}, "VELDRUN_NODE"),
    ("results expire before the next check", {"VELDRUN_MAX_AGE": "12h"}, "VELDRUN_MAX_AGE must be longer"),
    ("unknown taint", {"VELDRUN_KUBE_TAINT": "NoExecute"}, "VELDRUN_KUBE_TAINT must be"),
    ("interval of 0", {"VELDRUN_KUBE_INTERVAL": "0h"}, "VELDRUN_KUBE_INTERVAL"),
]:
    standin.calls = []
    run = subprocess.run([sys.executable, RUNNER, "run"], env=environment(**extra), capture_output=True, text=True,
                         timeout=30)
    if run.returncode != 2 or words not in run.stderr or standin.calls:
        fail("settings, %s: status %d, calls %d: %s" % (name, run.returncode, len(standin.calls), run.stderr))

server.shutdown()
if failures:
    sys.exit(1)
print("veldrun-kube.py against the stand-in API server: %d mark cases, a conflict, and the runner's loop as expected"
      % len(CASES))
