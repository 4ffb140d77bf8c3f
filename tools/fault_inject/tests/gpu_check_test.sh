#!/usr/bin/env bash
# Runs tools/gpu-check.sh without a GPU: its build tree is Veldrun on the
# simulated platform with the real fault-injection library, and nvidia-smi,
# compute-sanitizer and the memory helper are stand-ins that record how they
# were called. Each scenario checks the summary rows and the exit status.
#
# usage: gpu_check_test.sh SCENARIO GPU_CHECK SIM_VELDRUN STATIC_SIM_VELDRUN INJECT_LIBRARY
set -euo pipefail

scenario=$1
gpu_check=$2
sim_veldrun=$3
static_sim_veldrun=$4
inject_library=$5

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
# nvidia-smi on one GPU; STUB_NVIDIA_SMI set to no-driver or no-gpu answers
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
  echo "GPU 0: Simulated GPU 0 (UUID: GPU-00000000-0000-0000-0000-000000000000)"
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

# make_tree DIR VELDRUN [failing]: a build tree as the script expects it.
make_tree() {
  local tree=$1 veldrun=$2
  mkdir -p "$tree/tools/fault_inject"
  ln -s "$veldrun" "$tree/Veldrun"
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
    expect_rows PASS "${passes[@]}" "${controls[@]}" memcheck
    expect_output "gpu-check: 7 of 7 checks passed"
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
    [ "$has_logs" -eq 8 ] || fail "$has_logs logs of standard output, not 8"
    ;;
  several_devices)
    make_tree "$work/tree" "$sim_veldrun"
    VELDRUN_SIM_DEVICES=3 run_check 0 --prebuilt "$work/tree" --leave-mib 512 --log-dir "$work/logs"
    expect_rows PASS "${passes[@]}" "${controls[@]}" memcheck
    expect_output "PASSED on 3 device(s): 0 Simulated GPU 0; 1 Simulated GPU 1; 2 Simulated GPU 2"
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
    expect_output "gpu-check: 3 of 7 checks passed"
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
    # it looks), a driver that does not answer, no GPU: each ends before any
    # build with one line and status 2.
    mkdir -p "$work/bare"
    for tool in dirname timeout grep head; do ln -s "$(command -v "$tool")" "$work/bare/$tool"; done
    status=0
    PATH=$work/bare "$BASH" "$gpu_check" --build-dir "$work/build" >"$work/run.out" 2>&1 || status=$?
    [ "$status" -eq 2 ] || fail "without nvidia-smi: status $status, not 2"
    [ "$(cat "$work/run.out")" = "gpu-check: cannot test here: no nvidia-smi, so no NVIDIA driver is installed; run this on a node with NVIDIA GPUs" ] ||
      fail "without nvidia-smi: not the one line expected"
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
    # A Veldrun that hangs on its GPU. Ctrl-C (SIGINT to the script's
    # process group) and SIGTERM to the script alone must each end the script
    # and the hanging run at once, not at the run's time limit.
    cat >"$work/hanging_veldrun" <<'EOF'
#!/usr/bin/env bash
echo $$ >"$STUB_DIR/veldrun.pid"
exec sleep 300
EOF
    chmod +x "$work/hanging_veldrun"
    make_tree "$work/tree" "$work/hanging_veldrun"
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
    for signal in INT TERM; do
      rm -f "$work/veldrun.pid"
      bash "$gpu_check" --prebuilt "$work/tree" >"$work/run.out" 2>&1 &
      script=$!
      waited=0
      until [ -s "$work/veldrun.pid" ]; do
        [ "$waited" -lt 200 ] || fail "the hanging Veldrun never started"
        sleep 0.05
        waited=$((waited + 1))
      done
      veldrun=$(cat "$work/veldrun.pid")
      start=$(date +%s%N)
      if [ "$signal" = INT ]; then kill -INT -- "-$script"; else kill -TERM "$script"; fi
      waited=0
      while alive "$script"; do
        if [ "$waited" -ge 100 ]; then
          kill -KILL -- "-$script" "$veldrun" 2>/dev/null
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
      ! alive "$veldrun" || fail "SIG$signal: the hanging Veldrun outlived the script"
      echo "SIG$signal: script and Veldrun ended in $elapsed_ms ms"
    done
    set +m
    ;;
  *)
    fail "unknown scenario $scenario"
    ;;
esac
echo "gpu-check scenario $scenario: ok"
