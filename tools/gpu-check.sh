#!/usr/bin/env bash
# Proves Veldrun and veldrun-soak on this machine's real GPUs, in a few
# minutes:
#   1. builds both for the GPUs found (or the architectures given), with
#      NVML's header fetched by tools/nvml-header.sh as the README's build
#      does;
#   2. requires "Veldrun 2" to pass, with status 0, both as it is and with
#      CUBLAS_EMULATE_DOUBLE_PRECISION=1, the site-wide request for cuBLAS to
#      emulate FP64, which Veldrun must switch off. An emulated product of
#      Veldrun's small integers is exact, so the second run also has cuBLAS
#      and cuBLASLt log every GEMM, and fails if one was emulated;
#   3. preloads the project's fault-injection library to make one element of
#      the product wrong, the whole product wrong, a device allocation fail
#      and the synchronisation fail, and requires each run to fail with
#      status 1 and Veldrun's message for that fault;
#   4. runs "Veldrun 2" under compute-sanitizer memcheck, with most GPU memory
#      held by a helper process so that the orders stay small, and requires
#      a pass with no error;
#   5. runs veldrun-soak for one minute on every GPU and requires status 0
#      and a record whose verdict is PASSED, with every GPU nvidia-smi lists
#      tested and passed; keeps the record and, for docs/hardware-runs.md,
#      the GPUs' rates and NVML evidence in soak-hardware-run.md;
#   6. prints a summary table, one line per check.
# Exit status: 0 when every check passed, 1 when one failed, 2 when the
# checks could not start (bad arguments, no architecture to build for, no
# nvidia-smi, NVIDIA driver or GPU, no python3 to read the soak's record).
#
# Ctrl-C or SIGTERM ends the script and everything it started at once.
#
# Not -e: a failing step is a failed check, recorded in the table, and the
# other checks still run.
set -uo pipefail

usage() {
  cat <<'EOF'
usage: tools/gpu-check.sh [options] [ARCHITECTURES]

ARCHITECTURES   CMAKE_CUDA_ARCHITECTURES to build for, e.g. 90 or "80;90"
                (default: the compute capabilities nvidia-smi reports)
--build-dir DIR build in DIR (default: build-gpu-check in the repository)
--prebuilt DIR  skip the build and use the build tree DIR as it is (it must
                hold Veldrun, veldrun-soak and the fault-injection tools)
--leave-mib N   MiB of GPU memory left free for the memcheck pass (default 2048)
--log-dir DIR   keep each run's output in DIR (default: gpu-check-logs in the
                build tree)
-h, --help      print this text
EOF
}

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=$root/build-gpu-check
prebuilt=""
architectures=""
leave_mib=2048
log_dir=""

cannot_start() {
  echo "gpu-check: $1" >&2
  exit 2
}

while [ $# -gt 0 ]; do
  case $1 in
    --build-dir) [ $# -ge 2 ] || cannot_start "--build-dir needs a directory"; build_dir=$2; shift 2 ;;
    --prebuilt) [ $# -ge 2 ] || cannot_start "--prebuilt needs a directory"; prebuilt=$2; shift 2 ;;
    --leave-mib) [ $# -ge 2 ] || cannot_start "--leave-mib needs a number"; leave_mib=$2; shift 2 ;;
    --log-dir) [ $# -ge 2 ] || cannot_start "--log-dir needs a directory"; log_dir=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    -*) usage >&2; cannot_start "unknown option $1" ;;
    *) [ -z "$architectures" ] || cannot_start "more than one architecture argument"; architectures=$1; shift ;;
  esac
done
[[ $leave_mib =~ ^[0-9]+$ ]] || cannot_start "--leave-mib must be a number of MiB, not '$leave_mib'"
# Below about 37 MiB free not even the first order fits at speed 2, and
# Veldrun fails the GPU; compute-sanitizer needs room of its own besides.
[ "$leave_mib" -ge 64 ] || cannot_start "--leave-mib must leave at least 64 MiB, not $leave_mib: with less no matrix order fits"

# Nothing can be tested without the NVIDIA driver and a GPU: say so before
# building anything. nvidia-smi is bounded, as it can hang on a sick GPU.
command -v nvidia-smi >/dev/null ||
  cannot_start "cannot test here: no nvidia-smi, so no NVIDIA driver is installed; run this on a node with NVIDIA GPUs"
gpu_list=$(timeout 60 nvidia-smi -L 2>&1)
gpu_list_status=$?
listed_gpus=$(grep -cE '^GPU [0-9]+:' <<<"$gpu_list")
if ! grep -qE '^GPU [0-9]+:' <<<"$gpu_list"; then
  if [ "$gpu_list_status" -eq 0 ] || grep -q 'No devices were found' <<<"$gpu_list"; then
    cannot_start "cannot test here: nvidia-smi finds no NVIDIA GPU"
  fi
  cannot_start "cannot test here: nvidia-smi cannot reach the NVIDIA driver (status $gpu_list_status): $(head -n 1 <<<"$gpu_list")"
fi

# The soak's record is JSON, read with Python's parser.
command -v python3 >/dev/null || cannot_start "python3 is needed to read veldrun-soak's record; install it first"

# The toolkit's tools, where a default install leaves them off the PATH.
command -v nvcc >/dev/null || [ ! -x /usr/local/cuda/bin/nvcc ] || PATH=/usr/local/cuda/bin:$PATH

if [ -n "$prebuilt" ]; then
  [ -d "$prebuilt" ] || cannot_start "no build tree at $prebuilt"
  [ -z "$architectures" ] || cannot_start "an architecture means nothing with --prebuilt"
  build_dir=$(cd "$prebuilt" && pwd)
else
  if [ -z "$architectures" ]; then
    # One entry per distinct compute capability: "9.0" becomes 90.
    capabilities=$(timeout 60 nvidia-smi --query-gpu=compute_cap --format=csv,noheader 2>/dev/null) ||
      cannot_start "nvidia-smi cannot report the GPUs' compute capability; give the architecture as the argument"
    architectures=$(tr -d '. \r' <<<"$capabilities" | sort -u | paste -sd ';' -)
  fi
  [[ $architectures =~ ^([0-9]+[af]?)(\;[0-9]+[af]?)*$|^(all|all-major|native)$ ]] ||
    cannot_start "'$architectures' is not a CUDA architecture list such as 90 or \"80;90\""
fi
[ -n "$log_dir" ] || log_dir=$build_dir/gpu-check-logs
mkdir -p "$log_dir" || cannot_start "cannot create $log_dir"
log_dir=$(cd "$log_dir" && pwd)

veldrun=$build_dir/Veldrun
soak=$build_dir/veldrun-soak
inject_library=$build_dir/tools/fault_inject/libveldrun_fault_inject.so
occupy_memory=$build_dir/tools/fault_inject/veldrun_occupy_memory

# The memory helper runs beside the memcheck pass; it must not outlive the
# script, however the script ends.
occupy_pid=""
stop_occupy_memory() {
  if [ -n "$occupy_pid" ]; then
    kill "$occupy_pid" 2>/dev/null
    wait "$occupy_pid" 2>/dev/null
    occupy_pid=""
  fi
}

# The step running now (a build or a Veldrun run) under timeout, which puts
# itself and the step in a process group of their own: a Ctrl-C reaches
# only the script, which must end that group too, at once and not when the
# step's time limit runs out.
step_pid=""
# shellcheck disable=SC2317  # reached only from the EXIT trap
stop_step() {
  [ -n "$step_pid" ] || return 0
  kill -TERM -- "-$step_pid" 2>/dev/null || kill -TERM "$step_pid" 2>/dev/null
  local tries=0
  while kill -0 "$step_pid" 2>/dev/null && [ "$tries" -lt 20 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  kill -KILL -- "-$step_pid" 2>/dev/null
  wait "$step_pid" 2>/dev/null
  step_pid=""
}
trap 'stop_step; stop_occupy_memory' EXIT
trap 'echo "gpu-check: interrupted" >&2; exit 130' INT
trap 'echo "gpu-check: terminated" >&2; exit 143' TERM

# The summary, one entry per check.
check_names=()
check_results=()
check_seconds=()
check_details=()
record() {
  check_names+=("$1")
  check_results+=("$2")
  check_seconds+=("$3")
  check_details+=("$4")
  printf 'gpu-check: %-24s %s  %s\n' "$1" "$2" "$4"
}

# run_logged NAME LIMIT COMMAND...: runs COMMAND with its streams in
# NAME.out and NAME.err, killed after LIMIT seconds. Leaves the exit status
# in run_status and the wall time, in seconds to a tenth, in run_seconds.
run_status=0
run_seconds=0
run_logged() {
  local name=$1 limit=$2
  shift 2
  local start
  start=$(date +%s%N)
  # In the background and waited for, so that a signal's trap runs at once;
  # the foreground would hold it until the step ended.
  timeout --kill-after=10 "$limit" "$@" >"$log_dir/$name.out" 2>"$log_dir/$name.err" &
  step_pid=$!
  wait "$step_pid"
  run_status=$?
  step_pid=""
  local tenths=$((($(date +%s%N) - start) / 100000000))
  run_seconds=$((tenths / 10)).$((tenths % 10))
}

# exit_problem LOG STATUS: why the run logged as LOG did not end with
# STATUS, or nothing when it did.
exit_problem() {
  if [ "$run_status" -eq 124 ] || [ "$run_status" -eq 137 ]; then
    echo "timed out"
  elif [ "$run_status" -ne "$2" ]; then
    echo "status $run_status, not $2 (last output: $(tail -n 1 "$log_dir/$1.out"))"
  fi
}

# has_line FILE LINE: FILE holds LINE as a whole line.
has_line() { grep -qxF -- "$2" "$1"; }

# The first line of the run's error stream, for a failure's detail.
first_error() { head -n 1 "$log_dir/$1.err"; }

echo "gpu-check: $(date -u '+%Y-%m-%d %H:%M UTC') on $(uname -n)"
gpus=$(timeout 60 nvidia-smi --query-gpu=index,name,driver_version,compute_cap,memory.total --format=csv,noheader \
  2>/dev/null) || gpus=$gpu_list
while IFS= read -r gpu; do echo "gpu-check: GPU $gpu"; done <<<"$gpus"
toolkit=$(nvcc --version 2>/dev/null | grep -o 'release [0-9.]*, V[0-9.]*') || toolkit="(nvcc not found)"
echo "gpu-check: CUDA toolkit $toolkit"
echo "gpu-check: logs in $log_dir"

# 1. The build, of Veldrun, veldrun-soak and the two tools the checks need.
# The soak needs NVML's header, fetched (or found in its cache) by
# tools/nvml-header.sh, which prints the folder that holds it.
if [ -z "$prebuilt" ]; then
  run_logged nvml-header 600 "$root/tools/nvml-header.sh"
  header_status=$run_status
  header_seconds=$run_seconds
  nvml_include=$(tail -n 1 "$log_dir/nvml-header.out")
  configure_status=1
  configure_seconds=0
  if [ "$header_status" -eq 0 ] && [ -n "$nvml_include" ]; then
    run_logged configure 600 cmake -S "$root" -B "$build_dir" -DVELDRUN_BUILD_TESTS=OFF -DVELDRUN_BUILD_TOOLS=ON \
      "-DCMAKE_CUDA_ARCHITECTURES=$architectures" "-DVELDRUN_NVML_INCLUDE_DIR=$nvml_include"
    configure_status=$run_status
    configure_seconds=$run_seconds
  fi
  build_status=1
  build_seconds=0
  if [ "$configure_status" -eq 0 ]; then
    run_logged build 1200 cmake --build "$build_dir" -j "$(nproc)"
    build_status=$run_status
    build_seconds=$run_seconds
  fi
  total=$(awk -v a="$header_seconds" -v b="$configure_seconds" -v c="$build_seconds" 'BEGIN { printf "%.1f", a + b + c }')
  if [ "$header_status" -ne 0 ] || [ -z "$nvml_include" ]; then
    record build FAIL "$total" "NVML's header not fetched (tools/nvml-header.sh, status $header_status): $(tail -n 1 "$log_dir/nvml-header.err")"
  elif [ "$configure_status" -ne 0 ]; then
    record build FAIL "$total" "configure failed: $(tail -n 1 "$log_dir/configure.err")"
  elif [ "$build_status" -ne 0 ]; then
    record build FAIL "$total" "build failed: $(grep -m 1 -i error "$log_dir/build.out")"
  else
    record build PASS "$total" "CMAKE_CUDA_ARCHITECTURES=$architectures, NVML's header from $nvml_include"
  fi
fi

missing=()
for built in "$veldrun" "$soak" "$inject_library" "$occupy_memory"; do
  [ -e "$built" ] || missing+=("$built")
done

# 2. A run that must pass: check_pass NAME LOG EMULATION, where EMULATION is
# the value of CUBLAS_EMULATE_DOUBLE_PRECISION for the run, or empty to leave
# it unset. Every device tested must complete, and nothing may be reported as
# an error. With the request set, cuBLAS logs every call with its handle's
# math mode (CUBLAS_LOGINFO_DBG) and cuBLASLt every product it launches with
# its compute type (CUBLASLT_LOG_LEVEL=5): the run fails if either names an
# FP64 emulation mode, or if cuBLAS logged no DGEMM at all, since then nothing
# shows how the products were computed.
check_pass() {
  local name=$1 log=$2 emulation=$3
  local request=(-u CUBLAS_EMULATE_DOUBLE_PRECISION -u CUBLAS_LOGINFO_DBG -u CUBLASLT_LOG_LEVEL)
  local cublas_log=$log_dir/$log.cublas.log cublaslt_log=$log_dir/$log.cublaslt.log
  rm -f "$cublas_log" "$cublaslt_log"
  if [ -n "$emulation" ]; then
    request=("CUBLAS_EMULATE_DOUBLE_PRECISION=$emulation" CUBLAS_LOGINFO_DBG=1 "CUBLAS_LOGDEST_DBG=$cublas_log"
      CUBLASLT_LOG_LEVEL=5 "CUBLASLT_LOG_FILE=$cublaslt_log")
  fi
  run_logged "$log" 1200 env -u LD_PRELOAD -u VELDRUN_INJECT "${request[@]}" "$veldrun" 2
  local out=$log_dir/$log.out
  local problem
  problem=$(exit_problem "$log" 0)
  local started completed
  started=$(grep -c '^device = ' "$out")
  completed=$(grep -c '^Device [0-9]* completed successfully$' "$out")
  if [ -z "$problem" ] && [ "$(tail -n 1 "$out")" != "Veldrun PASSED." ]; then problem="no PASSED line"; fi
  if [ -z "$problem" ] && [ -s "$log_dir/$log.err" ]; then problem="error output: $(first_error "$log")"; fi
  if [ -z "$problem" ] && { [ "$started" -eq 0 ] || [ "$completed" -ne "$started" ]; }; then
    problem="$completed of $started devices completed"
  fi
  local logged=""
  if [ -z "$problem" ] && [ -n "$emulation" ]; then
    local emulated dgemms
    emulated=$(cat "$cublas_log" "$cublaslt_log" 2>/dev/null | grep -m 1 -E '64F_EMULATED|FP64_EMULATED')
    dgemms=$(grep -c 'Dgemm' "$cublas_log" 2>/dev/null)
    if [ -n "$emulated" ]; then
      problem="cuBLAS logged an emulated FP64 product: $emulated"
    elif [ "${dgemms:-0}" -eq 0 ]; then
      problem="cuBLAS logged no DGEMM in $cublas_log: cannot tell whether it emulated"
    else
      logged="; cuBLAS's log names DGEMM on $dgemms lines, no emulated mode in either log"
    fi
  fi
  if [ -n "$problem" ]; then
    record "$name" FAIL "$run_seconds" "$problem"
    return
  fi
  local names
  names=$(sed -n 's/^Testing device \([0-9]*\): /\1 /p' "$out" | paste -sd ';' - | sed 's/;/; /g')
  record "$name" PASS "$run_seconds" \
    "PASSED on $started device(s): $names${emulation:+ (CUBLAS_EMULATE_DOUBLE_PRECISION=$emulation)}$logged"
}

# 3. A negative control: check_control NAME RULE VALUE MESSAGE. The run with
# VELDRUN_INJECT=RULE must fail with status 1 and Veldrun's FAILED line, every
# line of its error stream must be MESSAGE (an extended regular expression,
# one line per device that reached the fault), and VALUE, when not empty,
# must be a line of its output.
check_control() {
  local name=$1 rule=$2 value=$3 message=$4
  local log=control-${rule%%:*}
  run_logged "$log" 300 env LD_PRELOAD="$inject_library" VELDRUN_INJECT="$rule" "$veldrun" 2
  local out=$log_dir/$log.out err=$log_dir/$log.err
  local problem
  problem=$(exit_problem "$log" 1)
  if [ -z "$problem" ] && ! tail -n 1 "$out" | grep -qxE 'ERROR: Failed with device [0-9]+\. Veldrun FAILED\.'; then
    problem="no FAILED line (last output: $(tail -n 1 "$out"))"
  fi
  if [ -z "$problem" ] && ! grep -qxE -- "$message" "$err"; then
    problem="message missing; error output: $(first_error "$log")"
  fi
  if [ -z "$problem" ] && grep -vqxE -- "$message" "$err"; then
    problem="other error output: $(grep -m 1 -vxE -- "$message" "$err")"
  fi
  if [ -z "$problem" ] && [ -n "$value" ] && ! has_line "$out" "$value"; then
    problem="value $value missing from the output"
  fi
  if [ -n "$problem" ]; then
    record "$name" FAIL "$run_seconds" "$rule: $problem"
  else
    record "$name" PASS "$run_seconds" "$rule: FAILED with \"$(first_error "$log")\""
  fi
}

# 4. memcheck, with all but leave_mib MiB of every GPU held by the helper.
check_memcheck() {
  local sanitizer=""
  if command -v compute-sanitizer >/dev/null; then
    sanitizer=$(command -v compute-sanitizer)
  elif command -v nvcc >/dev/null; then
    sanitizer=$(dirname "$(command -v nvcc)")/compute-sanitizer
  fi
  if [ -z "$sanitizer" ] || [ ! -x "$sanitizer" ]; then
    record memcheck FAIL 0.0 "compute-sanitizer not found"
    return
  fi
  "$occupy_memory" "$leave_mib" >"$log_dir/occupy.out" 2>"$log_dir/occupy.err" &
  occupy_pid=$!
  local waited=0
  while ! has_line "$log_dir/occupy.out" "occupy_memory: ready"; do
    if ! kill -0 "$occupy_pid" 2>/dev/null || [ "$waited" -ge 600 ]; then
      local reason
      reason=$(head -n 1 "$log_dir/occupy.err")
      stop_occupy_memory
      record memcheck FAIL 0.0 "the memory helper did not get ready: ${reason:-no reason given}"
      return
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  run_logged memcheck 900 env -u LD_PRELOAD -u VELDRUN_INJECT "$sanitizer" --tool memcheck "$veldrun" 2
  stop_occupy_memory
  local out=$log_dir/memcheck.out
  local problem
  problem=$(exit_problem memcheck 0)
  if [ -z "$problem" ] && ! has_line "$out" "Veldrun PASSED."; then problem="no PASSED line"; fi
  if [ -z "$problem" ] && ! cat "$out" "$log_dir/memcheck.err" | grep -qx '========= ERROR SUMMARY: 0 errors'; then
    problem="memcheck reported: $(cat "$out" "$log_dir/memcheck.err" | grep -m 1 'ERROR SUMMARY' || echo 'no summary')"
  fi
  if [ -n "$problem" ]; then
    record memcheck FAIL "$run_seconds" "$problem"
  else
    record memcheck PASS "$run_seconds" "no error; $(grep -m 1 '^freeMem(MB)' "$out" | tr -s ' ')"
  fi
}

# 5. The soak, one minute on every GPU. Its record is read with Python's JSON
# parser: read_soak_record RECORD STATUS writes, for docs/hardware-runs.md,
# each GPU's rates and NVML evidence to soak_entry, and prints one line of
# four lines: the verdict, how many GPUs the record holds, the
# first GPU that did not pass (or an empty line) and the detail of every GPU
# (its median and minimum rate and its NVML summary), one per line. It fails,
# with why on standard error, when the record cannot be read as one.
soak_record=$log_dir/soak.json
soak_entry=$log_dir/soak-hardware-run.md
read_soak_record() {
  python3 - "$1" "$2" "$log_dir/soak.out" "$soak_entry" "$(uname -n)" <<'EOF'
import datetime
import json
import sys

record_path, status, output_path, entry_path, host = sys.argv[1:6]


def rate(value):
    return "not timed" if value is None else f"{value:.2f}"


def who(gpu):
    return f"GPU {gpu['index']} ({gpu['pci_bus_id']})"


def nvml_line(gpu):
    # The summary of what NVML measured and what evidence it did not give,
    # without the GPU's name, which the detail gives already.
    prefix = who(gpu) + ": "
    lines = []
    for wanted in ("nvml-summary", "nvml-missing"):
        for finding in gpu.get("findings") or []:
            if finding.get("result") == wanted:
                line = finding.get("line", "")
                lines.append(line[len(prefix):] if line.startswith(prefix) else line)
    return ", ".join(lines) or "no NVML line in the record"


def main():
    with open(record_path, encoding="utf-8") as source:
        record = json.load(source)
    verdict = record["verdict"]
    gpus = record["gpus"]
    if not isinstance(gpus, list) or not isinstance(verdict, str):
        raise ValueError("verdict or gpus of the wrong type")
    for gpu in gpus:
        for name in ("index", "name", "pci_bus_id", "result", "tflops_median", "tflops_min", "nvml"):
            if name not in gpu:
                raise KeyError(f"GPU without {name}")

    details = []
    failing = ""
    for gpu in gpus:
        details.append(f"{who(gpu)} {gpu['result']}, median {rate(gpu['tflops_median'])}, "
                       f"min {rate(gpu['tflops_min'])} TFLOP/s, {nvml_line(gpu)}")
        if gpu["result"] != "passed" and not failing:
            reasons = gpu.get("reasons") or [gpu["result"]]
            failing = f"{who(gpu)} FAILED: {reasons[0]}"

    # What docs/hardware-runs.md keeps of the run: the rates from the record,
    # every GPU's NVML findings as printed and its nvml object as recorded.
    started = record.get("started") or datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    entry = [f"### veldrun-soak, one minute: {host}, {started}", "",
             f"`veldrun-soak --time 1m --json soak.json` (from `tools/gpu-check.sh`): status {status}, "
             f"verdict {verdict}, {record.get('seconds')} s, seed {record.get('seed')}, version {record.get('version')}.", "",
             "| GPU | name | bus id | result | median TFLOP/s | min | first minute | last minute | verified of free |",
             "|---|---|---|---|---|---|---|---|---|"]
    for gpu in gpus:
        verified, free = gpu.get("bytes_verified"), gpu.get("bytes_free")
        share = f"{100.0 * verified / free:.1f} %" if verified is not None and free else "unknown"
        entry.append(f"| {gpu['index']} | {gpu['name']} | {gpu['pci_bus_id']} | {gpu['result']} | "
                     f"{rate(gpu['tflops_median'])} | {rate(gpu['tflops_min'])} | "
                     f"{rate(gpu.get('tflops_first_minute'))} | {rate(gpu.get('tflops_last_minute'))} | {share} |")
    # The soak's header line of each GPU gives the order of its products.
    with open(output_path, encoding="utf-8", errors="replace") as output:
        sizes = [line.rstrip("\n") for line in output if line.startswith("GPU ") and ": filling " in line]
    entry += ["", "Each GPU's memory and order, as printed:", ""] + [f"    {line}" for line in sizes]
    entry += ["", "NVML findings, as printed:", ""]
    entry += [f"    {finding.get('line', '')}" for gpu in gpus for finding in gpu.get("findings") or []]
    entry += ["", "Each GPU's `nvml` object, by PCI bus id:", "", "```json",
              json.dumps({gpu["pci_bus_id"]: gpu["nvml"] for gpu in gpus}, indent=2), "```", ""]
    with open(entry_path, "w", encoding="utf-8") as out:
        out.write("\n".join(entry))
    print(verdict, len(gpus), failing, "; ".join(details), sep="\n")


try:
    main()
except (OSError, ValueError, KeyError, TypeError, AttributeError) as error:
    # Anything but the record as documented: never read as a pass.
    print(f"{type(error).__name__}: {error}", file=sys.stderr)
    sys.exit(1)
EOF
}

check_soak() {
  # A record left by an earlier run must not stand for this one.
  rm -f "$soak_record" "$soak_entry"
  run_logged soak 900 env -u LD_PRELOAD -u VELDRUN_INJECT -u CUBLAS_EMULATE_DOUBLE_PRECISION \
    "$soak" --time 1m --json "$soak_record"
  local out=$log_dir/soak.out
  local problem="" summary="" verdict="" tested=0 failing="" details=""
  if [ "$run_status" -eq 3 ]; then
    problem="nothing tested: status 3 ($(tail -n 1 "$out"))"
  else
    problem=$(exit_problem soak 0)
    if [ -n "$problem" ] && grep -q ' FAILED: ' "$out"; then
      problem="$problem; first failure: $(grep -m 1 ' FAILED: ' "$out")"
    fi
  fi
  if [ ! -e "$soak_record" ]; then
    problem="${problem:+$problem; }no record at $soak_record"
  elif ! summary=$(read_soak_record "$soak_record" "$run_status" 2>"$log_dir/soak-record.err"); then
    problem="${problem:+$problem; }record $soak_record unreadable: $(head -n 1 "$log_dir/soak-record.err")"
  else
    { read -r verdict; read -r tested; read -r failing; read -r details; } <<<"$summary"
    if [ -z "$problem" ] && [ "$verdict" != PASSED ]; then problem="the record's verdict is $verdict, not PASSED"; fi
    if [ -z "$problem" ] && [ -n "$failing" ]; then problem=$failing; fi
    if [ -z "$problem" ] && [ "$tested" -lt "$listed_gpus" ]; then
      problem="tested $tested of the $listed_gpus GPUs nvidia-smi lists${CUDA_VISIBLE_DEVICES+ (CUDA_VISIBLE_DEVICES=$CUDA_VISIBLE_DEVICES)}"
    fi
  fi
  if [ -z "$problem" ] && [ -s "$log_dir/soak.err" ]; then problem="error output: $(first_error soak)"; fi
  if [ -e "$soak_entry" ]; then
    echo "gpu-check: the soak's rates and NVML record, for docs/hardware-runs.md: $soak_entry"
  fi
  if [ -n "$problem" ]; then
    record "soak 1 minute" FAIL "$run_seconds" "$problem${details:+; $details}"
  else
    record "soak 1 minute" PASS "$run_seconds" "PASSED on $tested GPU(s): $details"
  fi
}

if [ ${#missing[@]} -gt 0 ]; then
  record "built files" FAIL 0.0 "missing: ${missing[*]}"
else
  check_pass "Veldrun 2" pass ""
  check_pass "emulation requested" pass-emulation 1
  check_control "wrong element" "wrong-element:384:100,200" "772.000000" \
    'Error: cublasDgemm returned an invalid result at location 100,200 in iteration 384 on device [0-9]+'
  # 2n * (1 + 2^-20) + 3 at n = 256, wrong in every element.
  check_control "wrong product" "dgemm-alpha:256" "515.000488" \
    'Error: cublasDgemm returned an invalid result at location 0,0 in iteration 256 on device [0-9]+'
  check_control "allocation failure" "alloc-fail:B:384" "" 'Error: cublasAlloc\(B\) failed at i = 384'
  check_control "synchronisation failure" "sync-fail:256" "" \
    'Error: cudaThreadSynchronize returned unspecified launch failure'
  check_memcheck
  check_soak
fi

failed=0
echo
echo "| check | result | seconds | detail |"
echo "|---|---|---|---|"
for i in "${!check_names[@]}"; do
  echo "| ${check_names[$i]} | ${check_results[$i]} | ${check_seconds[$i]} | ${check_details[$i]} |"
  [ "${check_results[$i]}" = PASS ] || failed=$((failed + 1))
done
echo
echo "gpu-check: $((${#check_names[@]} - failed)) of ${#check_names[@]} checks passed"
[ "$failed" -eq 0 ] || exit 1
exit 0
