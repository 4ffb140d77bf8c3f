#!/usr/bin/python3
"""A stand-in for the Kubernetes API server, as far as Veldrun's runner
(contrib/kubernetes/veldrun-kube.py) uses it: HTTPS on 127.0.0.1 with a
certificate made for it, GET and PATCH on /api/v1/nodes/NAME. It applies
JSON merge patches to its nodes as the API server does, refuses a wrong
token (401), path (404), method (405), content type (415), a field the
runner has no business patching (422) and a stale resourceVersion (409),
and records every call.

Imported by kube_runner_test.py; run by the container test as

  standin_api.py serve FOLDER GPUS

which makes FOLDER/account (token and ca.crt, as a pod's service account
has them), serves a node NODE with GPUS GPUs until SIGTERM, writes its URL to
FOLDER/api, and after every call FOLDER/calls.json and FOLDER/node.json.
"""

import http.server
import json
import os
import signal
import ssl
import subprocess
import sys
import threading

TOKEN = "stand-in-token-7f3a"
NODE = "gpu-node-1"
ALLOWED_PATCH = {"metadata": {"labels", "annotations", "resourceVersion"}, "spec": {"taints"}}


def merge(target, patch):
    """RFC 7386, as the API server applies application/merge-patch+json."""
    if not isinstance(patch, dict):
        return patch
    result = dict(target) if isinstance(target, dict) else {}
    for key, value in patch.items():
        if value is None:
            result.pop(key, None)
        else:
            result[key] = merge(result.get(key), value)
    return result


class StandIn:
    """The API server's state: nodes, the calls made, 409s still to give."""

    def __init__(self):
        self.nodes = {}
        self.calls = []
        self.conflicts = 0
        self.lock = threading.Lock()


standin = StandIn()
# Called after every call, with the lock held (the serve mode's record).
after_call = None


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *_):
        pass

    def answer(self, code, body):
        data = json.dumps(body).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_call(self, method):
        try:
            self.answer_call(method)
        finally:
            if after_call is not None:
                with standin.lock:
                    after_call()

    def answer_call(self, method):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        call = {"method": method, "path": self.path, "content_type": self.headers.get("Content-Type"),
                "authorization": self.headers.get("Authorization"), "body": None}
        with standin.lock:
            standin.calls.append(call)
            if call["authorization"] != "Bearer " + TOKEN:
                return self.answer(401, {"kind": "Status", "code": 401, "message": "Unauthorized"})
            prefix = "/api/v1/nodes/"
            name = self.path[len(prefix):] if self.path.startswith(prefix) else None
            if name is None or "/" in name or "?" in name or name not in standin.nodes:
                return self.answer(404, {"kind": "Status", "code": 404, "message": "not found: " + self.path})
            node = standin.nodes[name]
            if method == "GET":
                return self.answer(200, node)
            if method != "PATCH":
                return self.answer(405, {"kind": "Status", "code": 405})
            if call["content_type"] != "application/merge-patch+json":
                return self.answer(415, {"kind": "Status", "code": 415, "message": call["content_type"]})
            try:
                patch = json.loads(raw)
            except ValueError:
                return self.answer(400, {"kind": "Status", "code": 400, "message": "not JSON"})
            call["body"] = json.loads(raw)
            unexpected = [top + "." + key for top, fields in patch.items() for key in
                          (fields if isinstance(fields, dict) else {"(whole)": None})
                          if top not in ALLOWED_PATCH or key not in ALLOWED_PATCH[top]]
            if unexpected:
                return self.answer(422, {"kind": "Status", "code": 422, "message": "patches %s" % unexpected})
            version = patch.get("metadata", {}).get("resourceVersion")
            if standin.conflicts > 0:
                standin.conflicts -= 1
                node["metadata"]["resourceVersion"] = str(int(node["metadata"]["resourceVersion"]) + 1)
                return self.answer(409, {"kind": "Status", "code": 409, "message": "the object has been modified"})
            if version is not None and version != node["metadata"]["resourceVersion"]:
                return self.answer(409, {"kind": "Status", "code": 409, "message": "stale resourceVersion"})
            patch.get("metadata", {}).pop("resourceVersion", None)
            node = merge(node, patch)
            node["metadata"]["resourceVersion"] = str(int(node["metadata"]["resourceVersion"]) + 1)
            standin.nodes[name] = node
            return self.answer(200, node)

    def do_GET(self):
        self.handle_call("GET")

    def do_PATCH(self):
        self.handle_call("PATCH")

    def do_PUT(self):
        self.handle_call("PUT")


def make_node(gpus=8, labels=None, taints=None):
    node = {"apiVersion": "v1", "kind": "Node",
            "metadata": {"name": NODE, "resourceVersion": "100", "labels": dict(labels or {})},
            "spec": {}, "status": {"capacity": {"cpu": "64"}}}
    if gpus:
        node["status"]["capacity"]["nvidia.com/gpu"] = str(gpus)
    if taints:
        node["spec"]["taints"] = [dict(t) for t in taints]
    return node




def start(work, account):
    """Makes a certificate for 127.0.0.1 (its CA is account/ca.crt), writes the
    token to account/token, and serves in a thread; returns (server, URL)."""
    os.makedirs(account, exist_ok=True)
    with open(os.path.join(account, "token"), "w") as file:
        file.write(TOKEN + "\n")
    key, cert = os.path.join(work, "key.pem"), os.path.join(account, "ca.crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.chmod(cert, 0o644)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, "https://127.0.0.1:%d" % server.server_address[1]


def serve(folder, gpus):
    global after_call
    standin.nodes = {NODE: make_node(gpus=gpus)}

    def record():
        for name, value in (("calls.json", standin.calls), ("node.json", standin.nodes[NODE])):
            with open(os.path.join(folder, "." + name), "w") as file:
                json.dump(value, file)
            os.replace(os.path.join(folder, "." + name), os.path.join(folder, name))

    after_call = record
    with standin.lock:
        record()
    _, url = start(folder, os.path.join(folder, "account"))
    with open(os.path.join(folder, "api"), "w") as file:
        file.write(url + "\n")
    signal.sigwait([signal.SIGTERM, signal.SIGINT])


if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[1] != "serve" or not sys.argv[3].isdigit():
        sys.exit("usage: standin_api.py serve FOLDER GPUS")
    signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM, signal.SIGINT])
    serve(sys.argv[2], int(sys.argv[3]))
