#!/usr/bin/env bash
# Runs tools/gpu-check.sh without a GPU: its build tree is Veldrun and
# veldrun-soak on the simulated platform (the soak with the stand-in NVML)
# with the real fault-injection library, and nvidia-smi, compute-sanitizer
# and the memory helper are stand-ins that record how they were called; a
# scripted soak stands for the outcomes the simulated one does not give. Each
# scenario checks the summary rows and the exit status.
#
# usage: gpu_check_test.sh SCENARIO GPU_CHECK SIM_VELDRUN STATIC_SIM_VELDRUN INJECT_LIBRARY SIM_SOAK SIM_NVML_DIR
set -euo pipefail

scenario=$1
gpu_check=$2
sim_veldrun=$3
static_sim_veldrun=$4
inject_library=$5
sim_soak=$6
sim_nvml_dir=$7

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export STUB_DIR=$work
# Only the check that asks for emulation may have it asked.
unset CUBLAS_EMULATE_DOUBLE_PRECISION

fail() {
  echo "FAIL: $*" >&2
  echo "--- output of gpu-check ---" >&2
  cat "$work/run.out" >&2 2>/dev/null
  exit 1
}

mkdir -p "$work/bin"
# nvidia-smi on one GPU, or as many as STUB_LISTED_GPUS or VELDRUN_SIM_DEVICES
# say (its list only); STUB_NVIDIA_SMI set to no-driver or no-gpu answers
# as the real one does without a loaded driver or without a GPU, and to
# no-compute-cap as a driver too old to report the compute capability.
cat >"$work/bin/nvidia-smi" <<'EOF'
#!/usr/bin/env bash
case ${STUB_NVIDIA_SMI:-} in
  no-driver)
    echo "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver. Make sure that the latest NVIDIA driver is installed and running."
    exit 9 ;;
  no-gpu) echo "No devices were found"; exit 6 ;;
esac
if [ "$1" = -L ]; then
  for ((gpu = 0; gpu < ${STUB_LISTED_GPUS:-${VELDRUN_SIM_DEVICES:-1}}; gpu++)); do
    echo "GPU $gpu: Simulated GPU $gpu (UUID: GPU-00000000-0000-0000-0000-00000000000$gpu)"
  done
elif [ "$1" = --query-gpu=compute_cap ] && [ "${STUB_NVIDIA_SMI:-}" = no-compute-cap ]; then
  echo 'Field "compute_cap" is not a valid field to query.'
  exit 2
else
  echo "0, Simulated GPU 0, 000.00, 9.0, 96 MiB"
fi
EOF
cat >"$work/bin/compute-sanitizer" <<'EOF'
#!/usr/bin/env bash
# Records its options and whether the memory helper is running, then runs
# the program and reports STUB_MEMCHECK_ERRORS errors.
echo "$*" >"$STUB_DIR/sanitizer.args"
if kill -0 "$(cat "$STUB_DIR/occupy.pid")" 2>/dev/null; then echo alive; else echo gone; fi >"$STUB_DIR/helper.during"
while [ $# -gt 0 ] && [ "${1#--}" != "$1" ]; do shift 2; done
"$@"
status=$?
echo "========= ERROR SUMMARY: ${STUB_MEMCHECK_ERRORS:-0} errors"
exit $status
EOF
chmod +x "$work/bin/nvidia-smi" "$work/bin/compute-sanitizer"
export PATH=$work/bin:$PATH

# veldrun-soak's own code on the simulated GPUs, with the stand-in NVML
# answering for the first three of them. It records its arguments and runs
# the minimum work instead of the minute asked for.
printf '%s\n' "00000000:10:00.0 serial=1650123456789" "00000000:18:00.0" "00000000:20:00.0" >"$work/nvml.control"
cat >"$work/sim_soak" <<EOF
#!/usr/bin/env bash
echo "\$*" >"\$STUB_DIR/soak.args"
arguments=()
while [ \$# -gt 0 ]; do
  if [ "\$1" = --time ]; then arguments+=(--time 0); shift 2; else arguments+=("\$1"); shift; fi
done
LD_LIBRARY_PATH="$sim_nvml_dir" VELDRUN_SIM_NVML="$work/nvml.control" VELDRUN_SIM_NVML_PERIOD_MS=20 \\
  exec "$sim_soak" "\${arguments[@]}"
EOF
# A scripted soak for the outcomes the simulated one does not give:
# STUB_SOAK names the outcome, the record goes where --json says.
cat >"$work/scripted_soak" <<'EOF'
#!/usr/bin/env bash
record=$4
gpu='{"index": 0, "name": "Simulated GPU 0", "pci_bus_id": "0000:10:00.0", "result": "RESULT",
  "reasons": [REASONS], "tflops_median": 9.5, "tflops_min": 9.0, "tflops_first_minute": 9.5,
  "tflops_last_minute": 9.4, "bytes_verified": 3000000, "bytes_free": 4000000, "findings": [{"result": "nvml-summary",
  "fails": false, "line": "GPU 0 (0000:10:00.0): NVML: temperature max 61 C (slowdown at 87 C)"}, {"result": "ecc-corrected",
  "fails": false, "line": "GPU 0 (0000:10:00.0): 3 corrected ECC errors during the run"}, {"result": "nvml-missing",
  "fails": false, "line": "GPU 0 (0000:10:00.0): NVML evidence missing (not supported or not answered), not checked: pcie"}],
  "nvml": {"available": true, "temperature_c": {"max": 61, "slowdown": 87}}}'
write() { echo "{\"tool\": \"veldrun-soak\", \"seed\": 7, \"verdict\": \"$1\", \"gpus\": [$2]}" >"$record"; }
passed=${gpu/RESULT/passed}
passed=${passed/REASONS/}
echo "veldrun-soak 0.1.0: seed 7, 1m per GPU, filling 90 % of free memory, slow beyond 10 %"
case $STUB_SOAK in
  failed)
    failed=${gpu/RESULT/wrong-product}
    write FAILED "${failed/REASONS/\"wrong product: product 4, slot 4, element (1, 2)\"}"
    echo "GPU 0 (0000:10:00.0) FAILED: wrong product: product 4, slot 4, element (1, 2)"
    echo "veldrun-soak FAILED: GPU 0 (0000:10:00.0); seed 7"
    exit 1 ;;
  not-run)
    write "NOT RUN" ""
    echo "veldrun-soak NOT RUN: no NVIDIA GPU found"
    exit 3 ;;
  verdict-failed)
    write FAILED "$passed" ;;
  no-record) ;;
  hang) echo $$ >"$STUB_DIR/soak.pid"; exec sleep 300 ;;
  garbled) echo '{"tool": "veldrun-soak", "verdict": "PASS' >"$record" ;;
  *) write PASSED "$passed" ;;
esac
echo "veldrun-soak PASSED: 1 GPU, 60 s, seed 7"
EOF
chmod +x "$work/sim_soak" "$work/scripted_soak"

# make_tree DIR VELDRUN [failing]: a build tree as the script expects it,
# with $soak as its veldrun-soak (default: the simulated one).
make_tree() {
  local tree=$1 veldrun=$2
  mkdir -p "$tree/tools/fault_inject"
  ln -s "$veldrun" "$tree/Veldrun"
  ln -s "${soak:-$work/sim_soak}" "$tree/veldrun-soak"
  ln -s "$inject_library" "$tree/tools/fault_inject/libveldrun_fault_inject.so"
  local helper=$tree/tools/fault_inject/veldrun_occupy_memory
  if [ "${3:-}" = failing ]; then
    printf '#!/usr/bin/env bash\necho "occupy_memory: no CUDA device: stub" >&2\nexit 1\n' >"$helper"
  else
    cat >"$helper" <<'EOF'
#!/usr/bin/env bash
echo "$*" >"$STUB_DIR/occupy.args"
echo $$ >"$STUB_DIR/occupy.pid"
echo "occupy_memory: device 0: holding 0 MiB, 96 MiB free"
echo "occupy_memory: ready"
exec sleep 300
EOF
  fi
  chmod +x "$helper"
}

# run_check EXPECTED_STATUS ARGUMENTS...
run_check() {
  local expected=$1
  shift
  local status=0
  bash "$gpu_check" "$@" >"$work/run.out" 2>&1 || status=$?
  [ "$status" -eq "$expected" ] || fail "gpu-check $* ended with status $status, not $expected"
}

# expect_rows RESULT NAME...: the summary has a RESULT row for each NAME.
expect_rows() {
  local result=$1
  shift
  for name in "$@"; do
    grep -qE "^\| $name \| $result \| [0-9]+\.[0-9]+ \| " "$work/run.out" || fail "no $result row for $name"
  done
}

expect_output() { grep -qF -- "$1" "$work/run.out" || fail "output lacks: $1"; }

controls=("wrong element" "wrong product" "allocation failure" "synchronisation failure")
passes=("Veldrun 2" "emulation requested")

case $scenario in
  all_pass)
    # A Veldrun that notes whether each run had the request for emulation.
    cat >"$work/noting_veldrun" <<EOF
#!/usr/bin/env bash
echo "\${CUBLAS_EMULATE_DOUBLE_PRECISION-unset}" >>"\$STUB_DIR/emulation.requests"
exec "$sim_veldrun" "\$@"
EOF
    chmod +x "$work/noting_veldrun"
    make_tree "$work/tree" "$work/noting_veldrun"
    run_check 0 --prebuilt "$work/tree"
    expect_rows PASS "${passes[@]}" "${controls[@]}" memcheck "soak 1 minute"
    expect_output "gpu-check: 8 of 8 checks passed"
    expect_output "PASSED on 1 device(s): 0 Simulated GPU 0"
    expect_output "PASSED on 1 device(s): 0 Simulated GPU 0 (CUBLAS_EMULATE_DOUBLE_PRECISION=1); cuBLAS's log names DGEMM on 3 lines, no emulated mode in either log"
    # The plain run is not logged.
    [ ! -e "$work/tree/gpu-check-logs/pass.cublas.log" ] || fail "the plain run had cuBLAS log its calls"
    # The plain run, the run with the request, then the controls and memcheck.
    requests=$(paste -sd ' ' "$work/emulation.requests")
    [ "$requests" = "unset 1 unset unset unset unset unset" ] || fail "emulation requested in the runs as: $requests"
    expect_output 'wrong-element:384:100,200: FAILED with "Error: cublasDgemm returned an invalid result at location 100,200 in iteration 384 on device 0"'
    expect_output "gpu-check: GPU 0, Simulated GPU 0, 000.00, 9.0, 96 MiB"
    expect_output "no error; freeMem(MB) = 96 iterSize = 512"
    ! grep -q '^| build |' "$work/run.out" || fail "a prebuilt tree was reported as built"
    [ "$(cat "$work/sanitizer.args")" = "--tool memcheck $work/tree/Veldrun 2" ] || fail "sanitizer called as $(cat "$work/sanitizer.args")"
    [ "$(cat "$work/occupy.args")" = 2048 ] || fail "helper asked to leave $(cat "$work/occupy.args") MiB"
    [ "$(cat "$work/helper.during")" = alive ] || fail "the memory helper was not running during memcheck"
    ! kill -0 "$(cat "$work/occupy.pid")" 2>/dev/null || fail "the memory helper outlived the script"
    # Every run kept its streams.
    has_logs=$(find "$work/tree/gpu-check-logs" -name '*.out' | wc -l)
    [ "$has_logs" -eq 9 ] || fail "$has_logs logs of standard output, not 9"
    # The soak ran for a minute with its record in the log folder; the row
    # gives the rates and NVML summary of the real record.
    logs=$work/tree/gpu-check-logs
    [ "$(cat "$work/soak.args")" = "--time 1m --json $logs/soak.json" ] || fail "soak called as $(cat "$work/soak.args")"
    expect_output "| soak 1 minute | PASS | "
    expect_output "PASSED on 1 GPU(s): GPU 0 (0000:10:00.0) passed, median 10.00, min 10.00 TFLOP/s, NVML: temperature max 60 C (slowdown at 87 C), power mean 300 W"
    expect_output "gpu-check: the soak's rates and NVML record, for docs/hardware-runs.md: $logs/soak-hardware-run.md"
    grep -q '^veldrun-soak PASSED: 1 GPU' "$logs/soak.out" || fail "the soak's output was not kept"
    # The entry for docs/hardware-runs.md holds the rates row, the soak's
    # header line and the record's nvml object, as JSON that parses.
    entry=$logs/soak-hardware-run.md
    grep -qE '^\| 0 \| Simulated H100 \| 0000:10:00\.0 \| passed \| 10\.00 \| 10\.00 \| 10\.00 \| 10\.00 \| [0-9.]+ % \|$' "$entry" ||
      fail "no rates row in the entry"
    grep -q '^    GPU 0 (0000:10:00.0) Simulated H100, .* slots of order 64' "$entry" || fail "no header line in the entry"
    python3 - "$entry" "$logs/soak.json" <<'EOF' || fail "the entry's nvml objects are not the record's"
import json, sys
text = open(sys.argv[1]).read()
block = text.split("```json\n", 1)[1].split("```", 1)[0]
record = json.load(open(sys.argv[2]))
kept = json.loads(block)
assert kept == {gpu["pci_bus_id"]: gpu["nvml"] for gpu in record["gpus"]}, kept
assert kept["0000:10:00.0"]["available"] is True and kept["0000:10:00.0"]["serial"] == "1650123456789"
EOF
    ;;
  several_devices)
    make_tree "$work/tree" "$sim_veldrun"
    VELDRUN_SIM_DEVICES=3 run_check 0 --prebuilt "$work/tree" --leave-mib 512 --log-dir "$work/logs"
    expect_rows PASS "${passes[@]}" "${controls[@]}" memcheck "soak 1 minute"
    expect_output "PASSED on 3 device(s): 0 Simulated GPU 0; 1 Simulated GPU 1; 2 Simulated GPU 2"
    expect_output "PASSED on 3 GPU(s): GPU 0 (0000:10:00.0) passed, median 10.00, min 10.00 TFLOP/s, NVML: temperature max 60 C"
    expect_output "; GPU 2 (0000:20:00.0) passed, median 10.00, min 10.00 TFLOP/s, NVML: temperature max 60 C"
    [ -s "$work/logs/soak.json" ] || fail "no soak record in the directory given"
    [ "$(cat "$work/occupy.args")" = 512 ] || fail "helper asked to leave $(cat "$work/occupy.args") MiB"
    [ -s "$work/logs/pass.out" ] || fail "no log in the directory given"
    ;;
  injection_missing)
    # The faults are injected, but a platform bound inside the executable
    # never sees them: every negative control must fail.
    make_tree "$work/tree" "$static_sim_veldrun"
    run_check 1 --prebuilt "$work/tree"
    expect_rows PASS "${passes[@]}" memcheck
    expect_rows FAIL "${controls[@]}"
    expect_output "wrong-element:384:100,200: status 0, not 1 (last output: Veldrun PASSED.)"
    expect_output "gpu-check: 4 of 8 checks passed"
    ;;
  extra_error_output)
    # A Veldrun that reports its verdicts but also writes an error it should
    # not: the plain run and every control must fail.
    cat >"$work/noisy_veldrun" <<EOF
#!/usr/bin/env bash
"$sim_veldrun" "\$@"
status=\$?
echo "Error: cublasDgemm failed!" >&2
exit \$status
EOF
    chmod +x "$work/noisy_veldrun"
    make_tree "$work/tree" "$work/noisy_veldrun"
    run_check 1 --prebuilt "$work/tree"
    expect_rows FAIL "${passes[@]}" "${controls[@]}"
    expect_output "error output: Error: cublasDgemm failed!"
    expect_output "other error output: Error: cublasDgemm failed!"
    ;;
  sanitizer_errors)
    make_tree "$work/tree" "$sim_veldrun"
    STUB_MEMCHECK_ERRORS=3 run_check 1 --prebuilt "$work/tree"
    expect_rows PASS "${passes[@]}" "${controls[@]}"
    expect_rows FAIL memcheck
    expect_output "memcheck reported: ========= ERROR SUMMARY: 3 errors"
    ! kill -0 "$(cat "$work/occupy.pid")" 2>/dev/null || fail "the memory helper outlived the script"
    ;;
  occupy_fails)
    make_tree "$work/tree" "$sim_veldrun" failing
    run_check 1 --prebuilt "$work/tree"
    expect_rows FAIL memcheck
    expect_output "the memory helper did not get ready: occupy_memory: no CUDA device: stub"
    [ ! -e "$work/sanitizer.args" ] || fail "memcheck ran without the memory held"
    ;;
  soak_outcomes)
    # Each outcome of the scripted soak fails the soak's row, and only it,
    # with what went wrong: never a pass for what was not tested or cannot
    # be read.
    soak=$work/scripted_soak make_tree "$work/tree" "$sim_veldrun"
    logs=$work/logs
    failed_rates="GPU 0 (0000:10:00.0) wrong-product, median 9.50, min 9.00 TFLOP/s, NVML: temperature max 61 C (slowdown at 87 C), NVML evidence missing (not supported or not answered), not checked: pcie"
    while IFS='|' read -r outcome listed detail; do
      # A record left by an earlier run in the same folder must not count.
      mkdir -p "$logs"
      echo '{"tool": "veldrun-soak", "verdict": "PASSED", "gpus": []}' >"$logs/soak.json"
      STUB_SOAK=$outcome STUB_LISTED_GPUS=$listed run_check 1 --prebuilt "$work/tree" --log-dir "$logs"
      expect_rows PASS "${passes[@]}" "${controls[@]}" memcheck
      expect_rows FAIL "soak 1 minute"
      expect_output "| soak 1 minute | FAIL | "
      expect_output "$detail"
      expect_output "gpu-check: 7 of 8 checks passed"
    done <<EOF
failed|1|status 1, not 0 (last output: veldrun-soak FAILED: GPU 0 (0000:10:00.0); seed 7); first failure: GPU 0 (0000:10:00.0) FAILED: wrong product: product 4, slot 4, element (1, 2); $failed_rates |
not-run|1|nothing tested: status 3 (veldrun-soak NOT RUN: no NVIDIA GPU found) |
verdict-failed|1|the record's verdict is FAILED, not PASSED; GPU 0 (0000:10:00.0) passed, median 9.50
no-record|1|no record at $logs/soak.json |
garbled|1|record $logs/soak.json unreadable: JSONDecodeError
passed|2|tested 1 of the 2 GPUs nvidia-smi lists; GPU 0 (0000:10:00.0) passed
EOF
    # A failed soak still leaves its rates and NVML record for the operator.
    STUB_SOAK=failed run_check 1 --prebuilt "$work/tree" --log-dir "$logs"
    grep -q '^| 0 | Simulated GPU 0 | 0000:10:00.0 | wrong-product | 9.50 | 9.00 | 9.50 | 9.40 | 75.0 % |$' \
      "$logs/soak-hardware-run.md" || fail "no rates row in the failed soak's entry"
    grep -qxF '    GPU 0 (0000:10:00.0): 3 corrected ECC errors during the run' "$logs/soak-hardware-run.md" ||
      fail "the entry lacks an NVML finding"
    expect_output "gpu-check: the soak's rates and NVML record, for docs/hardware-runs.md: $logs/soak-hardware-run.md"
    ;;
  usage)
    make_tree "$work/tree" "$sim_veldrun"
    run_check 0 --help
    expect_output "usage: tools/gpu-check.sh"
    run_check 2 --frobnicate
    expect_output "gpu-check: unknown option --frobnicate"
    run_check 2 --leave-mib lots --prebuilt "$work/tree"
    run_check 2 --leave-mib 30 --prebuilt "$work/tree"
    expect_output "gpu-check: --leave-mib must leave at least 64 MiB, not 30: with less no matrix order fits"
    run_check 2 --prebuilt "$work/no-such-tree"
    run_check 2 --prebuilt "$work/tree" 90
    run_check 2 --build-dir "$work/build" sm_90
    expect_output "'sm_90' is not a CUDA architecture list"
    STUB_NVIDIA_SMI=no-compute-cap run_check 2 --build-dir "$work/build"
    expect_output "give the architecture as the argument"
    [ ! -e "$work/build" ] || fail "a build was started"
    ;;
  cannot_test)
    # No nvidia-smi at all (a PATH with only what the script needs before
    # it looks), no python3, a driver that does not answer, no GPU: each
    # ends before any build with one line and status 2.
    mkdir -p "$work/bare"
    for tool in dirname timeout grep head; do ln -s "$(command -v "$tool")" "$work/bare/$tool"; done
    status=0
    PATH=$work/bare "$BASH" "$gpu_check" --build-dir "$work/build" >"$work/run.out" 2>&1 || status=$?
    [ "$status" -eq 2 ] || fail "without nvidia-smi: status $status, not 2"
    [ "$(cat "$work/run.out")" = "gpu-check: cannot test here: no nvidia-smi, so no NVIDIA driver is installed; run this on a node with NVIDIA GPUs" ] ||
      fail "without nvidia-smi: not the one line expected"
    # A GPU but no python3 to read the soak's record: refused before any build.
    ln -s "$work/bin/nvidia-smi" "$work/bare/nvidia-smi"
    ln -s "$BASH" "$work/bare/bash"
    status=0
    PATH=$work/bare "$BASH" "$gpu_check" --build-dir "$work/build" >"$work/run.out" 2>&1 || status=$?
    [ "$status" -eq 2 ] || fail "without python3: status $status, not 2"
    [ "$(cat "$work/run.out")" = "gpu-check: python3 is needed to read veldrun-soak's record; install it first" ] ||
      fail "without python3: not the one line expected"
    STUB_NVIDIA_SMI=no-driver run_check 2 --build-dir "$work/build"
    [ "$(cat "$work/run.out")" = "gpu-check: cannot test here: nvidia-smi cannot reach the NVIDIA driver (status 9): NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver. Make sure that the latest NVIDIA driver is installed and running." ] ||
      fail "without a driver: not the one line expected"
    STUB_NVIDIA_SMI=no-gpu run_check 2 --build-dir "$work/build"
    [ "$(cat "$work/run.out")" = "gpu-check: cannot test here: nvidia-smi finds no NVIDIA GPU" ] ||
      fail "without a GPU: not the one line expected"
    [ ! -e "$work/build" ] || fail "a build was started"
    ;;
  emulated_behind_math_mode)
    # A cuBLAS that emulates FP64 whatever Veldrun does: the products are
    # exact and the run passes, but cuBLASLt logs the emulated compute type.
    cat >"$work/emulating_veldrun" <<EOF
#!/usr/bin/env bash
"$sim_veldrun" "\$@"
status=\$?
[ -z "\${CUBLASLT_LOG_FILE:-}" ] ||
  echo "[cublasLt][Trace][cublasLtMatmul] computeType=COMPUTE_64F_EMULATED_FIXEDPOINT scaleType=R_64F m=384 n=384 k=384" >>"\$CUBLASLT_LOG_FILE"
exit \$status
EOF
    chmod +x "$work/emulating_veldrun"
    make_tree "$work/tree" "$work/emulating_veldrun"
    run_check 1 --prebuilt "$work/tree"
    expect_rows PASS "Veldrun 2" "${controls[@]}" memcheck
    expect_rows FAIL "emulation requested"
    expect_output "cuBLAS logged an emulated FP64 product: [cublasLt][Trace][cublasLtMatmul] computeType=COMPUTE_64F_EMULATED_FIXEDPOINT"
    ;;
  no_cublas_log)
    # A cuBLAS that logs nothing: the check cannot see how the products
    # were computed, and must not pass.
    cat >"$work/silent_veldrun" <<EOF
#!/usr/bin/env bash
exec env -u CUBLAS_LOGINFO_DBG -u CUBLASLT_LOG_LEVEL "$sim_veldrun" "\$@"
EOF
    chmod +x "$work/silent_veldrun"
    make_tree "$work/tree" "$work/silent_veldrun"
    run_check 1 --prebuilt "$work/tree"
    expect_rows PASS "Veldrun 2" "${controls[@]}" memcheck
    expect_rows FAIL "emulation requested"
    expect_output "cuBLAS logged no DGEMM in $work/tree/gpu-check-logs/pass-emulation.cublas.log: cannot tell whether it emulated"
    ;;
  interrupted)
    # A Veldrun that hangs on its GPU, then a soak that hangs after Veldrun's
    # checks passed. Ctrl-C (SIGINT to the script's process group) and
    # SIGTERM to the script alone must each end the script and the hanging
    # run at once, not at the run's time limit.
    cat >"$work/hanging_veldrun" <<'EOF'
#!/usr/bin/env bash
echo $$ >"$STUB_DIR/veldrun.pid"
exec sleep 300
EOF
    chmod +x "$work/hanging_veldrun"
    make_tree "$work/veldrun-hangs" "$work/hanging_veldrun"
    soak=$work/scripted_soak make_tree "$work/soak-hangs" "$sim_veldrun"
    export STUB_SOAK=hang
    # alive PID: the process exists and is not a zombie awaiting its reaper.
    alive() {
      local stat
      stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
      # The state follows the command name, which ends in ") ".
      [[ ${stat##*) } != Z* ]]
    }
    # Job control puts the script in a process group of its own, as a shell
    # does for a command typed at the terminal, with SIGINT not ignored.
    set -m
    for hanging in veldrun soak; do for signal in INT TERM; do
      rm -f "$work/$hanging.pid"
      bash "$gpu_check" --prebuilt "$work/$hanging-hangs" >"$work/run.out" 2>&1 &
      script=$!
      waited=0
      until [ -s "$work/$hanging.pid" ]; do
        # A minute: the steps before it run the sanitized programs on a
        # loaded machine in CI's gates.
        [ "$waited" -lt 1200 ] || fail "the hanging $hanging never started"
        sleep 0.05
        waited=$((waited + 1))
      done
      run=$(cat "$work/$hanging.pid")
      start=$(date +%s%N)
      if [ "$signal" = INT ]; then kill -INT -- "-$script"; else kill -TERM "$script"; fi
      waited=0
      while alive "$script"; do
        if [ "$waited" -ge 100 ]; then
          kill -KILL -- "-$script" "$run" 2>/dev/null
          fail "SIG$signal: the script still runs after 10 s"
        fi
        sleep 0.1
        waited=$((waited + 1))
      done
      status=0
      wait "$script" || status=$?
      elapsed_ms=$((($(date +%s%N) - start) / 1000000))
      expected=$((128 + $(kill -l "$signal")))
      [ "$status" -eq "$expected" ] || fail "SIG$signal: status $status, not $expected"
      ! alive "$run" || fail "SIG$signal: the hanging $hanging outlived the script"
      echo "SIG$signal: script and the hanging $hanging ended in $elapsed_ms ms"
    done; done
    set +m
    ;;
  build_steps)
    # The build: NVML's header comes from tools/nvml-header.sh, whose folder
    # goes to the configure step; when it cannot be had, nothing is built.
    # The script runs from a copy of the repository's tools folder with a
    # stand-in for the header's fetch, and cmake is a stand-in that records
    # its arguments over a build tree made beforehand.
    mkdir -p "$work/root/tools"
    cp "$gpu_check" "$work/root/tools/gpu-check.sh"
    gpu_check=$work/root/tools/gpu-check.sh
    cat >"$work/root/tools/nvml-header.sh" <<'EOF'
#!/usr/bin/env bash
[ "${STUB_NVML_HEADER:-}" != fail ] || { echo "nvml-header: could not download nvidia-nvml-dev 13.5.37 from PyPI (twice)" >&2; exit 1; }
echo "Downloading..." >&2
echo "$STUB_DIR/nvml/include"
EOF
    cat >"$work/bin/cmake" <<'EOF'
#!/usr/bin/env bash
if [ "$1" = --build ]; then echo "$*" >"$STUB_DIR/build.args"; else echo "$*" >"$STUB_DIR/configure.args"; fi
EOF
    chmod +x "$work/root/tools/nvml-header.sh" "$work/bin/cmake"
    make_tree "$work/build" "$sim_veldrun"
    STUB_NVML_HEADER=fail run_check 1 --build-dir "$work/build" 90
    expect_rows FAIL build
    expect_output "NVML's header not fetched (tools/nvml-header.sh, status 1): nvml-header: could not download nvidia-nvml-dev 13.5.37 from PyPI (twice)"
    [ ! -e "$work/configure.args" ] || fail "configured without NVML's header"
    run_check 0 --build-dir "$work/build" 90
    expect_rows PASS build "${passes[@]}" "${controls[@]}" memcheck "soak 1 minute"
    expect_output "CMAKE_CUDA_ARCHITECTURES=90, NVML's header from $work/nvml/include"
    expect_output "gpu-check: 9 of 9 checks passed"
    [ "$(cat "$work/configure.args")" = "-S $work/root -B $work/build -DVELDRUN_BUILD_TESTS=OFF -DVELDRUN_BUILD_TOOLS=ON -DCMAKE_CUDA_ARCHITECTURES=90 -DVELDRUN_NVML_INCLUDE_DIR=$work/nvml/include" ] ||
      fail "configured as $(cat "$work/configure.args")"
    [ -s "$work/build.args" ] || fail "not built"
    ;;
  *)
    fail "unknown scenario $scenario"
    ;;
esac
echo "gpu-check scenario $scenario: ok"
