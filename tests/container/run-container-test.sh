#!/usr/bin/env bash
# Builds Veldrun's container image with tools/image-build.sh from a build
# tree and runs it with podman from Debian's archive (vfs storage, cgroupfs,
# runc: what works in CI's sandbox), and checks that
#   - the image carries NVIDIA's container-runtime conventions, its entry
#     point, the project's .deb and the CUDA runtime and cuBLAS of the build's
#     major, which the installed Veldrun finds, and no driver library or
#     nvidia-smi at all;
#   - without a GPU the check ends NOT RUN with status 3 and writes its
#     result and the soak's record to the mounted folder, read-only root,
#     no capabilities and no network, as the Kubernetes manifests run it;
#   - either program runs directly;
#   - with the simulated platform's builds mounted (and nvidia-smi's
#     stand-in), a whole check runs in the container: a pass writes its
#     result, the soak's record and the metrics; a slow GPU fails it, named
#     by bus id, unless VELDRUN_SOAK_OPTIONS allows the slowness; a threshold
#     the soak refuses ends it with status 2 before anything runs;
#   - podman stop (SIGTERM) ends the check with status 143 and records
#     nothing;
#   - the Kubernetes runner in the image, with a service account's token and
#     CA mounted as in a pod, marks the node of a stand-in API server
#     (tests/kubernetes/standin_api.py) passed, failed with the taint, passed
#     again without it, and leaves it alone when podman stop stops its check;
# and reports the image's size. Installs podman, runc, uidmap and mmdebstrap
# where they are missing. Debian's packages for the root file system are
# cached in /var/cache/veldrun-image, the CUDA wheels in the toolkit cache;
# podman's storage is this run's own and removed at the end.
#
# usage: run-container-test.sh [BUILD_DIR [SIM_VELDRUN [SIM_SOAK [SIM_NVML]]]]
#   BUILD_DIR    the built tree the image is made from (default: build)
#   SIM_VELDRUN  Veldrun on simulated GPUs (default: BUILD_DIR/tools/fault_inject/tests/veldrun_on_sim)
#   SIM_SOAK     veldrun-soak on simulated GPUs (default: BUILD_DIR/tests/veldrun_soak_on_sim)
#   SIM_NVML     the simulated NVML (default: BUILD_DIR/tests/sim_nvml/libnvidia-ml.so.1)
# Needs root.
# "A && B || fail" below fails when either check does, as meant.
# shellcheck disable=SC2015
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath "${1:-$repo/build}")
sim_veldrun=$(realpath "${2:-$build/tools/fault_inject/tests/veldrun_on_sim}")
sim_soak=$(realpath "${3:-$build/tests/veldrun_soak_on_sim}")
sim_nvml=$(realpath "${4:-$build/tests/sim_nvml/libnvidia-ml.so.1}")
for file in "$sim_veldrun" "$sim_soak" "$sim_nvml"; do
  [ -f "$file" ] || { echo "FAIL: no $file (build the tests first)" >&2; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "FAIL: the container test must run as root" >&2; exit 1; }

missing=()
command -v podman >/dev/null || missing+=(podman)
command -v runc >/dev/null || missing+=(runc)
command -v newuidmap >/dev/null || missing+=(uidmap)
command -v mmdebstrap >/dev/null || missing+=(mmdebstrap)
if [ ${#missing[@]} -gt 0 ]; then
  timeout 300 apt-get update
  DEBIAN_FRONTEND=noninteractive timeout 900 apt-get install -y --no-install-recommends "${missing[@]}"
fi

work=$(mktemp -d /tmp/veldrun-container.XXXXXX)
chmod 0755 "$work"
containers=()
standin=
cleanup() {
  local name
  for name in "${containers[@]}"; do pm rm -f -t 0 "$name" >/dev/null 2>&1 || true; done
  if [ -n "$standin" ]; then kill "$standin" 2>/dev/null || true; wait "$standin" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# crun fails in this sandbox, and so does podman's default ulimit.
cat >"$work/containers.conf" <<'EOF'
[containers]
default_ulimits = []
[engine]
cgroup_manager = "cgroupfs"
runtime = "runc"
events_logger = "file"
EOF
cat >"$work/storage.conf" <<EOF
[storage]
driver = "vfs"
graphroot = "$work/storage"
runroot = "$work/run"
EOF
export CONTAINERS_CONF=$work/containers.conf CONTAINERS_STORAGE_CONF=$work/storage.conf
pm() { podman --storage-driver vfs --cgroup-manager cgroupfs --runtime runc "$@"; }

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# A value of a NODE.state file.
recorded() { sed -n "s/^$2=//p" "$1" 2>/dev/null | head -n 1; }
# A Python expression over a JSON file (r); nothing where there is no file.
json() {
  [ -f "$1" ] || return 0
  python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' "$1" "$2"
}

# ---- The image -------------------------------------------------------------
started=$(date +%s)
built=$("$repo/tools/image-build.sh" "$build" "$work/out") || { echo "FAIL: the image did not build" >&2; exit 1; }
took=$(($(date +%s) - started))
while IFS= read -r line; do echo "container: $line"; done <<<"$built"
image=$(sed -n 's/^image //p' <<<"$built")
major=${image##*-cuda}
version=${image#veldrun:}
version=${version%-cuda*}
[[ $image =~ ^veldrun:[0-9]+\.[0-9]+\.[0-9]+-cuda[0-9]+$ ]] || fail "the image's tag $image is not veldrun:VERSION-cudaMAJOR"
echo "container: image $image built in ${took}s"

config=$(pm image inspect --format '{{json .Config}}' "$image")
python3 - "$config" "$major" <<'EOF' || fail "the image's configuration is not as it should be: $config"
import json, sys
config, major = json.loads(sys.argv[1]), sys.argv[2]
env = dict(item.split("=", 1) for item in config.get("Env", []))
problems = []
for key, value in [("NVIDIA_VISIBLE_DEVICES", "all"), ("NVIDIA_DRIVER_CAPABILITIES", "compute,utility"),
                   ("NVIDIA_REQUIRE_CUDA", "cuda>=%s.0" % major), ("VELDRUN_RESULTS_DIR", "/var/lib/veldrun")]:
    if env.get(key) != value:
        problems.append("%s=%r, not %r" % (key, env.get(key), value))
if config.get("Entrypoint") != ["/usr/libexec/veldrun/veldrun-node-check"] or config.get("Cmd") != ["check"]:
    problems.append("entry point %s %s" % (config.get("Entrypoint"), config.get("Cmd")))
for problem in problems:
    print("FAIL: " + problem, file=sys.stderr)
sys.exit(1 if problems else 0)
EOF

# What the image holds: the programs, the scripts, the CUDA libraries of its
# major, and nothing of the driver, which NVIDIA's runtime mounts from the host.
container=$(pm create "$image")
pm export "$container" | tar -t >"$work/files"
pm rm "$container" >/dev/null
for file in usr/bin/Veldrun usr/bin/veldrun-soak "usr/local/cuda-$major/lib64/libcudart.so.$major" \
  "usr/local/cuda-$major/lib64/libcublas.so.$major" "usr/local/cuda-$major/lib64/libcublasLt.so.$major" \
  usr/libexec/veldrun/veldrun-node-check usr/libexec/veldrun/veldrun-drain.sh usr/libexec/veldrun/veldrun-kube.py \
  "usr/share/doc/veldrun-cuda$major/copyright" usr/bin/python3; do
  grep -qxE "(\./)?$file" "$work/files" || fail "the image lacks /$file"
done
driver=$(grep -E '(^|/)(libcuda\.so|libnvidia-[^/]*\.so|libnvcuvid\.so|nvidia-smi$)' "$work/files" || true)
[ -z "$driver" ] || fail "the image holds driver files: $driver"
# The installed binaries find their CUDA libraries in the image, by their run path.
loaded=$(pm run --rm --network none --entrypoint /usr/lib64/ld-linux-x86-64.so.2 "$image" --list /usr/bin/Veldrun 2>&1 || true)
for library in libcudart libcublas libcublasLt; do
  grep -qE "^\s*$library\.so\.$major => /usr/local/cuda-$major/lib64/$library\.so\.$major " <<<"$loaded" ||
    fail "Veldrun in the image does not find $library.so.$major in /usr/local/cuda-$major/lib64: $loaded"
done
! grep -q 'not found' <<<"$loaded" || fail "Veldrun in the image misses a library: $loaded"

# ---- Without a GPU -----------------------------------------------------------
# As the DaemonSet runs it: read-only root, a /tmp of its own, no capabilities.
hardened=(--network none --read-only --tmpfs /tmp --cap-drop ALL)
mkdir -p "$work/none"
status=0
out=$(pm run --rm "${hardened[@]}" -e VELDRUN_NODE=gpu-node-0 -v "$work/none:/var/lib/veldrun" "$image" 2>&1) ||
  status=$?
[ "$status" -eq 3 ] || fail "without a GPU: status $status, not 3: $out"
grep -qF "gpu-node-0: NOT RUN: the container was given no GPU" <<<"$out" || fail "without a GPU, it says: $out"
state=$work/none/gpu-node-0.state
[ "$(recorded "$state" result)" = "NOT RUN" ] || fail "without a GPU: the result recorded is '$(recorded "$state" result)'"
record=$(recorded "$state" soak_record)
record=$work/none/${record#/var/lib/veldrun/}
[ -f "$record" ] && [ "$(json "$record" 'r["verdict"]')" = "NOT RUN" ] ||
  fail "without a GPU: no soak record saying NOT RUN at $record"
[ ! -e "$work/none/veldrun.prom" ] || fail "without a GPU: metrics were written for a check that tested nothing"

# ---- Either program directly -------------------------------------------------
status=0
out=$(pm run --rm --network none "$image" Veldrun 2>&1) || status=$?
[ "$status" -eq 1 ] && [ "$(head -n 1 <<<"$out")" = "usage: Veldrun <speed setting> <iterations>" ] ||
  fail "Veldrun directly: status $status: $out"
status=0
out=$(pm run --rm --network none "$image" veldrun-soak --version 2>&1) || status=$?
[ "$status" -eq 0 ] && grep -q "^veldrun-soak $version" <<<"$out" || fail "veldrun-soak directly: status $status: $out"
status=0
out=$(pm run --rm --network none "$image" something-else 2>&1) || status=$?
[ "$status" -eq 2 ] && grep -q '^usage: veldrun-node-check' <<<"$out" || fail "an unknown command: status $status: $out"

# ---- A whole check on simulated GPUs -----------------------------------------
# The simulated builds link libraries of the build tree by absolute paths, so
# the tree is mounted where it is; nvidia-smi's stand-in answers for the
# eight GPUs with the bus ids the simulated platform gives them.
bus_ids=(00000000:10:00.0 00000000:18:00.0 00000000:20:00.0 00000000:28:00.0
  00000000:30:00.0 00000000:38:00.0 00000000:40:00.0 00000000:48:00.0)
printf '%s\n' "${bus_ids[@]}" >"$work/nvml.control"
simulated=(--read-only --tmpfs /tmp --cap-drop ALL -v "$build:$build:ro"
  -v "$repo/tests/slurm/standin/nvidia-smi:/usr/local/bin/nvidia-smi:ro" -v "$work/nvml.control:/etc/nvml.control:ro"
  -e VELDRUN="$sim_veldrun" -e VELDRUN_SOAK="$sim_soak" -e VELDRUN_SIM_DEVICES=8 -e VELDRUN_SOAK_TIME=2s
  -e LD_LIBRARY_PATH="${sim_nvml%/*}" -e VELDRUN_SIM_NVML=/etc/nvml.control
  -e STANDIN_BUS_IDS="$(IFS=,; echo "${bus_ids[*]}")" -e STANDIN_MEMORY_MIB=100 -e VELDRUN_NODE=gpu-node-1)

# case|environment|status|result|words in the reason
while IFS='|' read -r name settings want_status want_result want_words; do
  results=$work/sim-${name// /-}
  mkdir -p "$results"
  environment=()
  for setting in $settings; do environment+=(-e "${setting//+/ }"); done
  status=0
  out=$(pm run --rm --network none "${simulated[@]}" "${environment[@]}" -v "$results:/var/lib/veldrun" "$image" 2>&1) ||
    status=$?
  [ "$status" -eq "$want_status" ] || fail "simulated, $name: status $status, not $want_status: $(tail -n 5 <<<"$out")"
  grep -qF -- "$want_words" <<<"$out" || fail "simulated, $name: the output lacks '$want_words': $(tail -n 5 <<<"$out")"
  state=$results/gpu-node-1.state
  if [ -z "$want_result" ]; then
    [ ! -e "$state" ] || fail "simulated, $name: a result was recorded for a refused setting"
    continue
  fi
  [ "$(recorded "$state" result)" = "$want_result" ] ||
    fail "simulated, $name: the result recorded is '$(recorded "$state" result)', not $want_result"
  grep -qF -- "$want_words" <<<"$(recorded "$state" reason)" || fail "simulated, $name: the recorded reason lacks '$want_words'"
  metrics=$results/veldrun.prom
  [ -f "$metrics" ] || { fail "simulated, $name: no metrics written"; continue; }
  passed=$([ "$want_result" = PASSED ] && echo 1 || echo 0)
  grep -qx "veldrun_check_passed{node=\"gpu-node-1\"} $passed" "$metrics" ||
    fail "simulated, $name: the metrics do not say veldrun_check_passed $passed"
  record=$(recorded "$state" soak_record)
  record=$results/${record#/var/lib/veldrun/}
  if [ "$want_result" = PASSED ]; then
    [ "$(grep -c '^veldrun_gpu_passed{.*} 1$' "$metrics")" -eq 8 ] || fail "simulated, $name: not 8 GPUs passed in the metrics"
    [ "$(json "$record" '(r["verdict"], len(r["gpus"]))')" = "('PASSED', 8)" ] ||
      fail "simulated, $name: the soak's record $record does not pass 8 GPUs"
  else
    [ -f "$record" ] && [ "$(json "$record" 'r["verdict"]')" = FAILED ] ||
      fail "simulated, $name: the failing soak's record was not kept at $record"
    [ -n "$(recorded "$state" log)" ] && [ -f "$results/$(basename "$(recorded "$state" log)")" ] ||
      fail "simulated, $name: the failing run's log was not kept"
  fi
done <<'EOF'
pass|VELDRUN_MIN_FREE=90|0|PASSED|Veldrun soak PASSED on 8 GPUs
slow GPU 5|VELDRUN_SIM_FAULT=5:slow|1|FAILED|GPU 5 (bus 00000000:38:00.0
slowness allowed|VELDRUN_SIM_FAULT=5:slow VELDRUN_SOAK_OPTIONS=--slow+40|0|PASSED|Veldrun soak PASSED on 8 GPUs
threshold refused|VELDRUN_SOAK_OPTIONS=--slow+many|2||VELDRUN_SOAK_OPTIONS is refused by
EOF

# ---- Stopped -------------------------------------------------------------------
results=$work/stopped
mkdir -p "$results"
name=veldrun-stop-$$
containers+=("$name")
pm run -d --name "$name" --network none "${simulated[@]}" -e VELDRUN_SOAK_TIME=10m -v "$results:/var/lib/veldrun" "$image" >/dev/null
soaking=
for _ in $(seq 120); do
  if grep -qs 'veldrun-drain: running .*--time 10m' "$results"/*.log; then soaking=1; break; fi
  sleep 0.5
done
[ -n "$soaking" ] || fail "stopped: the soak never started: $(pm logs "$name" 2>&1 | tail -n 5)"
sleep 2
pm stop -t 60 "$name" >/dev/null
status=$(pm inspect --format '{{.State.ExitCode}}' "$name")
[ "$status" -eq 143 ] || fail "stopped: status $status, not 143: $(pm logs "$name" 2>&1 | tail -n 5)"
[ ! -e "$results/gpu-node-1.state" ] || fail "stopped: a result was recorded: $(cat "$results/gpu-node-1.state")"
grep -qs 'stopped by SIGTERM before Veldrun soak finished' "$results"/*.log || fail "stopped: the log does not say so"

# ---- The Kubernetes runner in the image -------------------------------------
# veldrun-kube.py as the DaemonSet runs it, with the pod's service account
# (token and CA) mounted where Kubernetes mounts it, against the stand-in API
# server on the host: a pass, a failure with the taint, the pass after
# recovery that clears it, and a check stopped by podman stop.
api=$work/api-server
mkdir -p "$api" "$work/kube"
python3 "$repo/tests/kubernetes/standin_api.py" serve "$api" 8 &
standin=$!
for _ in $(seq 100); do
  [ ! -s "$api/api" ] || break
  sleep 0.1
done
[ -s "$api/api" ] || { echo "FAIL: the stand-in API server did not start" >&2; exit 1; }
kube=(--network host "${simulated[@]}" -v "$api/account:/var/run/secrets/kubernetes.io/serviceaccount:ro"
  -e VELDRUN_KUBE_API="$(cat "$api/api")" -e VELDRUN_KUBE_TAINT=NoSchedule -v "$work/kube:/var/lib/veldrun"
  --entrypoint /usr/libexec/veldrun/veldrun-kube.py)
nodeSays() { json "$api/node.json" "$1"; }
patches() { json "$api/calls.json" 'len([c for c in r if c["method"] == "PATCH"])'; }
# case|environment|status|result label|taints after|patches so far
while IFS='|' read -r name settings want_status want_result want_taints want_patches; do
  environment=()
  for setting in $settings; do environment+=(-e "${setting//+/ }"); done
  status=0
  out=$(pm run --rm "${kube[@]}" "${environment[@]}" "$image" run --once 2>&1) || status=$?
  [ "$status" -eq "$want_status" ] || fail "kubernetes, $name: status $status, not $want_status: $(tail -n 3 <<<"$out")"
  result=$(nodeSays 'r["metadata"]["labels"].get("veldrun.dev/result")')
  [ "$result" = "$want_result" ] ||
    fail "kubernetes, $name: veldrun.dev/result is $result, not $want_result: $(tail -n 3 <<<"$out")"
  taints=$(nodeSays '[t["key"] for t in r["spec"].get("taints", [])]')
  [ "$taints" = "$want_taints" ] || fail "kubernetes, $name: taints $taints, not $want_taints"
  [ "$(patches)" = "$want_patches" ] || fail "kubernetes, $name: $(patches) patches in all, not $want_patches"
done <<'EOF'
pass|VELDRUN_MIN_FREE=90|0|passed|[]|1
slow GPU 5, tainted|VELDRUN_SIM_FAULT=5:slow|1|failed|['veldrun.dev/failed']|2
recovered|VELDRUN_MIN_FREE=90|0|passed|[]|3
EOF
kinds=$(json "$api/calls.json" \
  'sorted(set((c["method"], c["path"], c["authorization"], c["content_type"]) for c in r))')
[ "$kinds" = "[('GET', '/api/v1/nodes/gpu-node-1', 'Bearer stand-in-token-7f3a', None), ('PATCH', '/api/v1/nodes/gpu-node-1', 'Bearer stand-in-token-7f3a', 'application/merge-patch+json')]" ] ||
  fail "kubernetes: the runner's calls were $kinds"
# Stopped during the soak (preempted): the node stays as the last pass left it.
name=veldrun-kube-stop-$$
containers+=("$name")
rm -f "$work/kube"/*.log
pm run -d --name "$name" "${kube[@]}" -e VELDRUN_SOAK_TIME=10m -e VELDRUN_SIM_FAULT=5:slow "$image" run --once >/dev/null
soaking=
for _ in $(seq 120); do
  if grep -qs 'veldrun-drain: running .*--time 10m' "$work/kube"/*.log; then soaking=1; break; fi
  sleep 0.5
done
[ -n "$soaking" ] || fail "kubernetes, stopped: the soak never started: $(pm logs "$name" 2>&1 | tail -n 5)"
pm stop -t 60 "$name" >/dev/null
status=$(pm inspect --format '{{.State.ExitCode}}' "$name")
[ "$status" -eq 143 ] || fail "kubernetes, stopped: status $status, not 143: $(pm logs "$name" 2>&1 | tail -n 5)"
[ "$(patches)" = 3 ] && [ "$(nodeSays 'r["metadata"]["labels"].get("veldrun.dev/result")')" = passed ] ||
  fail "kubernetes, stopped: the node was changed: $(cat "$api/node.json")"
pm logs "$name" 2>&1 | grep -q 'stopped by SIGTERM: the node is left as it was' ||
  fail "kubernetes, stopped: the runner does not say so: $(pm logs "$name" 2>&1 | tail -n 3)"

[ "$failures" -eq 0 ] || exit 1
echo "container: $image: conventions, contents, NOT RUN without a GPU, the programs directly, whole checks on simulated GPUs, a stop and the Kubernetes runner as expected"
