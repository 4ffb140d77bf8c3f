#!/usr/bin/env bash
# Runs the Slurm recipe of contrib/slurm on a real one-node Slurm cluster on
# localhost: installs Debian's Slurm and munge where they are missing, writes
# a minimal configuration into a temporary directory, installs Veldrun under
# a /usr/local of its own, starts munged, slurmctld and slurmd, follows the
# README's rollout (the batch job first, then the health check and the
# epilog lines of the README) and its periodic check, and checks that
#   - both scripts refuse settings that make the check meaningless, and a
#     settings file that others than root may write, before anything runs;
#   - killing the full check's process group, or sending the script alone the
#     terminate signal, ends the Veldrun it runs;
#   - the full check's soak takes the daily seed, and its record, passing or
#     failing, is kept in VELDRUN_FLEET_DIR as NODE/UTC-TIME.soak.json;
#   - the full check, run by hand, leaves a passing node in service and
#     drains a failing one with a reason that names the GPU (by bus id and
#     serial), each of two failing GPUs with its own line, a busy GPU and the
#     processes on it, a host out of memory, the missing GPUs, the old driver
#     or the limit, and the log it kept;
#   - the health check drains within seconds on a recorded FAILED, a stale or
#     a missing result and a missing GPU, and leaves a node with a fresh
#     PASSED in service;
#   - the batch script, submitted with sbatch --wait, fails on this machine
#     without a GPU and records the result, and slurmd's own health check
#     then drains the node with it;
#   - the full check, run by slurmd as the epilog, tests exactly the GPUs
#     the job held (two of eight, or all eight), tests nothing after a job
#     that held none, and drains the node when it fails;
#   - a node without GPUs is left alone by the health check;
#   - the README's cron line submits the batch job, which records a result.
# nvidia-smi is a stand-in on PATH that answers as on a node of eight H100s
# (tests/slurm/standin/nvidia-smi); multi-GPU runs that pass or fail use
# Veldrun's own code on the project's simulated GPUs.
# Every daemon it started, and every process started under it, is stopped by
# its process id on the way out, whatever the outcome.
#
# usage: run-slurm-test.sh [VELDRUN [SIM_VELDRUN [INJECT_LIBRARY [SIM_SOAK [SIM_NVML]]]]]
#   VELDRUN         the real binary (default: build/Veldrun)
#   SIM_VELDRUN     Veldrun on simulated GPUs
#                   (default: build/tools/fault_inject/tests/veldrun_on_sim)
#   INJECT_LIBRARY  the fault-injection library
#                   (default: build/tools/fault_inject/libveldrun_fault_inject.so)
#   SIM_SOAK        veldrun-soak on simulated GPUs
#                   (default: build/tests/veldrun_soak_on_sim)
#   SIM_NVML        the simulated NVML library
#                   (default: build/tests/sim_nvml/libnvidia-ml.so.1)
# Needs root. Every wait is bounded; the whole test takes a minute or two
# once the packages are installed, most of it waiting for slurmd's periodic
# health check.

# "A && B || fail" below fails when either check does, as meant.
# shellcheck disable=SC2015
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
veldrun=$(realpath "${1:-$repo/build/Veldrun}")
sim_veldrun=$(realpath "${2:-$repo/build/tools/fault_inject/tests/veldrun_on_sim}")
inject=$(realpath "${3:-$repo/build/tools/fault_inject/libveldrun_fault_inject.so}")
[ -x "$veldrun" ] || { echo "FAIL: no Veldrun binary at $veldrun" >&2; exit 1; }
[ -x "$sim_veldrun" ] || { echo "FAIL: no simulated Veldrun at $sim_veldrun" >&2; exit 1; }
[ -f "$inject" ] || { echo "FAIL: no fault-injection library at $inject" >&2; exit 1; }
sim_soak=$(realpath "${4:-$repo/build/tests/veldrun_soak_on_sim}")
sim_nvml=$(realpath "${5:-$repo/build/tests/sim_nvml/libnvidia-ml.so.1}")
[ -x "$sim_soak" ] || { echo "FAIL: no simulated veldrun-soak at $sim_soak" >&2; exit 1; }
[ -f "$sim_nvml" ] || { echo "FAIL: no simulated NVML at $sim_nvml" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "FAIL: the Slurm test must run as root" >&2; exit 1; }
drain_script=$repo/contrib/slurm/veldrun-drain.sh
health_script=$repo/contrib/slurm/veldrun-health.sh
# Runs by hand read no settings file; those of the cluster read the test's.
export VELDRUN_CONFIG=''

# Debian's python3, which the recipe's record tool runs with, and the
# Prometheus client's parser of the text format, which reads its metrics.
if ! command -v slurmctld >/dev/null || ! command -v slurmd >/dev/null || ! command -v sbatch >/dev/null ||
  ! command -v munged >/dev/null || ! /usr/bin/python3 -c 'import prometheus_client' 2>/dev/null; then
  timeout 300 apt-get update
  DEBIAN_FRONTEND=noninteractive timeout 600 apt-get install -y --no-install-recommends slurm-wlm munge python3 \
    python3-prometheus-client
fi

work=$(mktemp -d /tmp/veldrun-slurm.XXXXXX)
conf=$work/slurm.conf
daemons=()
outcome=failed
# Every process this test starts carries this in its environment, so that
# the clean-up finds whatever is left.
export VELDRUN_TEST_RUN=$work

# Whether a process is still running (a zombie has ended).
alive() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null) || return 1
  [ "${state%% *}" != Z ]
}

# Stops processes by their ids: the terminate signal, up to 10 s of grace,
# then the kill signal.
stopProcesses() {
  local pid running _
  [ $# -gt 0 ] || return 0
  kill -TERM "$@" 2>/dev/null
  for _ in $(seq 50); do
    running=()
    for pid in "$@"; do if alive "$pid"; then running+=("$pid"); fi; done
    [ ${#running[@]} -gt 0 ] || return 0
    sleep 0.2
  done
  kill -KILL "${running[@]}" 2>/dev/null
  return 0
}

# Processes started by this test or under its cluster (job scripts, job
# steps, epilogs, health checks, the programs they ran) carry its run or its
# configuration in their environment.
testProcesses() {
  local environ pid
  for environ in /proc/[0-9]*/environ; do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    [ "$pid" != $$ ] || continue
    # Kernel threads and processes that just ended have no readable environment.
    if { tr '\0' '\n' <"$environ"; } 2>/dev/null | grep -qxF -e "SLURM_CONF=$conf" -e "VELDRUN_TEST_RUN=$work"; then
      echo "$pid"
    fi
  done
}

cleanup() {
  local status=$? pid leftover
  set +e
  if [ ${#daemons[@]} -gt 1 ]; then
    # Let Slurm end what still runs in the cluster first.
    SLURM_CONF=$conf timeout 10 scancel --full --quiet --user=root 2>/dev/null
    jobsLeft() { [ -n "$(SLURM_CONF=$conf timeout 5 squeue --noheader 2>/dev/null)" ]; }
    for _ in $(seq 50); do jobsLeft || break; sleep 0.2; done
  fi
  # What this script runs from here on must not look like the test's.
  unset SLURM_CONF VELDRUN_TEST_RUN
  stopProcesses "${daemons[@]}"
  for pid in "${daemons[@]}"; do wait "$pid" 2>/dev/null; done
  mapfile -t leftover < <(testProcesses)
  stopProcesses "${leftover[@]}"
  if [ "$outcome" != passed ]; then
    for log in "$work"/*.log "$work"/*.out; do
      [ -f "$log" ] || continue
      echo "---- $(basename "$log") (last 40 lines)" >&2
      tail -n 40 "$log" >&2
    done
  fi
  rm -rf "$work"
  left=$(testProcesses)
  if [ -n "$left" ]; then
    echo "FAIL: processes of the test are still running: $left" >&2
    status=1
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Waits up to SECONDS for COMMAND to succeed.
waitFor() {
  local seconds=$1 _
  shift
  for _ in $(seq $((seconds * 5))); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.2
  done
  return 1
}

# A TCP port on localhost that nothing listens on.
freePort() {
  local port
  for port in $(shuf -i 20000-60000 -n 100); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

node=$(hostname -s)

# ---- Stand-ins -------------------------------------------------------------
# nvidia-smi, as on a node of eight H100s; every call is logged.
mkdir -p "$work/bin"
cp "$repo/tests/slurm/standin/nvidia-smi" "$work/bin/nvidia-smi"
export STANDIN_CALLS=$work/nvidia-smi.calls
: >"$STANDIN_CALLS"
# The simulated GPUs have 96 MiB free each when Veldrun sizes its test.
export STANDIN_MEMORY_MIB=100
with_smi=$work/bin:/usr/sbin:/usr/bin:/sbin:/bin
without_smi=/usr/sbin:/usr/bin:/sbin:/bin

# A Veldrun that hangs after its first lines, as on a GPU that never finishes
# a product; it leaves its process id where the test can find it.
cat >"$work/bin/hanging-veldrun" <<'EOF'
#!/bin/sh
echo $$ >"$HANG_PID_FILE"
echo "deviceCount = 8"
exec sleep 300
EOF
# One that ignores the terminate signal and is killed 3 s in, as timeout's
# kill signal ends a Veldrun stuck past its limit; and one killed at once,
# as the kernel's out-of-memory killer would.
cat >"$work/bin/stubborn-veldrun" <<'EOF'
#!/bin/bash
trap '' TERM
echo "Device 0: i = 384"
sleep 3
kill -KILL $$
EOF
cat >"$work/bin/killed-veldrun" <<'EOF'
#!/bin/sh
echo "Device 0: i = 128"
kill -KILL $$
EOF
# Ones that fail as Veldrun does when the host runs out of memory, and when
# two GPUs fail at once, their lines interleaved with the others' (each
# ends with Veldrun's verdict, which names the device that failed last).
cat >"$work/bin/host-memory-veldrun" <<'EOF'
#!/bin/sh
echo "deviceCount = 8"
echo "Device 2: i = 8192"
echo "ERROR: malloc of c_h failed. Aborting." >&2
echo "ERROR: Failed with device 2. Veldrun FAILED."
exit 1
EOF
cat >"$work/bin/two-wrong-veldrun" <<'EOF'
#!/bin/sh
echo "deviceCount = 8"
echo "Device 3: i = 384"
echo "Device 5: i = 384"
echo "Error: cublasDgemm returned an invalid result at location 5,7 in iteration 384 on device 5" >&2
echo "Error: cublasDgemm returned an invalid result at location 0,1 in iteration 384 on device 3" >&2
echo "772.000000"
echo "773.000000"
echo "ERROR: Failed with device 3. Veldrun FAILED."
exit 1
EOF
cat >"$work/bin/two-unnamed-veldrun" <<'EOF'
#!/bin/sh
echo "deviceCount = 8"
echo "Device 1: i = 384"
echo "Device 6: i = 384"
echo "Error: cublasAlloc(B) failed at i = 384" >&2
echo "Error: cudaThreadSynchronize returned unspecified launch failure" >&2
echo "ERROR: Failed with device 6. Veldrun FAILED."
exit 1
EOF
# Veldrun on simulated GPUs that, as CUDA does, sees only the GPUs
# CUDA_VISIBLE_DEVICES lists, and all eight where it is not set; it notes
# the list in visible-veldrun.calls.
cat >"$work/bin/visible-veldrun" <<EOF
#!/bin/bash
devices=8
if [ -n "\${CUDA_VISIBLE_DEVICES+set}" ]; then
  IFS=, read -r -a visible <<<"\$CUDA_VISIBLE_DEVICES"
  devices=\${#visible[@]}
fi
echo "CUDA_VISIBLE_DEVICES=\${CUDA_VISIBLE_DEVICES-(not set)}" >>'$work/visible-veldrun.calls'
VELDRUN_SIM_DEVICES=\$devices exec '$sim_veldrun' "\$@"
EOF
# veldrun-soak on simulated GPUs that, like visible-veldrun, sees only the
# GPUs CUDA_VISIBLE_DEVICES lists; it notes the list in visible-soak.calls.
cat >"$work/bin/visible-soak" <<EOF
#!/bin/bash
devices=8
if [ -n "\${CUDA_VISIBLE_DEVICES+set}" ]; then
  IFS=, read -r -a visible <<<"\$CUDA_VISIBLE_DEVICES"
  devices=\${#visible[@]}
fi
echo "CUDA_VISIBLE_DEVICES=\${CUDA_VISIBLE_DEVICES-(not set)} \$*" >>'$work/visible-soak.calls'
VELDRUN_SIM_DEVICES=\$devices exec '$sim_soak' "\$@"
EOF
chmod 0755 "$work/bin/visible-soak"
# One that only records that it ran.
cat >"$work/bin/recording-veldrun" <<EOF
#!/bin/sh
touch '$work/veldrun-ran'
EOF
chmod 0755 "$work"/bin/*-veldrun

# ---- Settings that make the check meaningless ------------------------------
while read -r script setting message; do
  rm -rf "$work/refused"
  status=0
  env "$setting" PATH="$with_smi" VELDRUN="$work/bin/recording-veldrun" VELDRUN_STATE_DIR="$work/refused/state" \
    VELDRUN_LOG_DIR="$work/refused/log" VELDRUN_NODE="$node" "$repo/contrib/slurm/$script" \
    >"$work/refused.out" 2>&1 || status=$?
  [ "$status" -eq 2 ] || fail "$script with $setting ended with status $status, not 2: $(cat "$work/refused.out")"
  grep -qF "$script: $message" "$work/refused.out" || fail "$script with $setting did not say '$message': $(cat "$work/refused.out")"
  [ ! -e "$work/veldrun-ran" ] && [ ! -e "$work/refused" ] || fail "$script with $setting ran something"
done <<'EOF'
veldrun-drain.sh VELDRUN_PASSES=0 VELDRUN_PASSES must be a whole number of passes, at least 1, not '0'
veldrun-drain.sh VELDRUN_PASSES=-4 VELDRUN_PASSES must be a whole number of passes, at least 1, not '-4'
veldrun-drain.sh VELDRUN_PASSES=two VELDRUN_PASSES must be a whole number of passes, at least 1, not 'two'
veldrun-drain.sh VELDRUN_SPEED=3 VELDRUN_SPEED must be 0, 1 or 2, not '3'
veldrun-drain.sh VELDRUN_SPEED=x VELDRUN_SPEED must be 0, 1 or 2, not 'x'
veldrun-drain.sh VELDRUN_TIMEOUT=0 VELDRUN_TIMEOUT must be a whole number above 0 with s, m, h or d, not '0'
veldrun-drain.sh VELDRUN_TIMEOUT=1.5h VELDRUN_TIMEOUT must be a whole number above 0 with s, m, h or d, not '1.5h'
veldrun-drain.sh VELDRUN_GPUS=0 VELDRUN_GPUS must be the number of GPUs the node should have, at least 1, not '0'
veldrun-drain.sh VELDRUN_MIN_FREE=0 VELDRUN_MIN_FREE must be a share of a GPU's memory in percent, 1 to 100, not '0'
veldrun-drain.sh VELDRUN_MIN_FREE=95% VELDRUN_MIN_FREE must be a share of a GPU's memory in percent, 1 to 100, not '95%'
veldrun-drain.sh VELDRUN_SOAK_OPTIONS=--time=1m VELDRUN_SOAK_OPTIONS must not set --time=1m: the check sets it
veldrun-drain.sh VELDRUN_SOAK_OPTIONS=-j VELDRUN_SOAK_OPTIONS must not set -j: the check sets it
veldrun-drain.sh VELDRUN_SOAK_OPTIONS=--slow=$(id) VELDRUN_SOAK_OPTIONS may hold only options and plain values, not '--slow=$(id)'
veldrun-drain.sh VELDRUN_SOAK_OPTIONS=--seed=5 VELDRUN_SOAK_OPTIONS must not set --seed=5: the check sets it
veldrun-drain.sh VELDRUN_SOAK_SEED=weekly VELDRUN_SOAK_SEED must be daily or a whole number, not 'weekly'
veldrun-drain.sh VELDRUN_SOAK_SEED=-1 VELDRUN_SOAK_SEED must be daily or a whole number, not '-1'
veldrun-drain.sh VELDRUN_FLEET_DIR=fleet VELDRUN_FLEET_DIR must be an absolute path, not 'fleet'
veldrun-health.sh VELDRUN_MAX_AGE=0 VELDRUN_MAX_AGE must be a whole number above 0 with s, m, h or d, not '0'
veldrun-health.sh VELDRUN_MAX_AGE=soon VELDRUN_MAX_AGE must be a whole number above 0 with s, m, h or d, not 'soon'
veldrun-health.sh VELDRUN_GPUS=eight VELDRUN_GPUS must be the number of GPUs the node should have, at least 1, not 'eight'
EOF
echo "slurm: both scripts refuse meaningless settings before running anything"

# The settings file: read where root alone may write it, refused otherwise,
# and overridden by the environment. A refused setting in the file shows
# that it was read, and one that shell code would make valid, that it was
# read as text.
settings=$work/settings/veldrun.conf
mkdir -p "$work/settings"
while IFS='|' read -r script owner mode content environment message; do
  rm -rf "$work/refused"
  printf '%b' "$content" >"$settings"
  chown "$owner" "$settings"
  chmod "$mode" "$settings"
  arguments=(--check-settings)
  [ "$script" != veldrun-health.sh ] || arguments=()
  status=0
  # shellcheck disable=SC2086 # the environment is words of the table
  env VELDRUN_CONFIG="$settings" $environment PATH="$with_smi" VELDRUN="$work/bin/recording-veldrun" \
    VELDRUN_STATE_DIR="$work/refused/state" VELDRUN_LOG_DIR="$work/refused/log" VELDRUN_NODE="$node" \
    "$repo/contrib/slurm/$script" "${arguments[@]}" >"$work/refused.out" 2>&1 || status=$?
  case $message in
    accepted) [ "$status" -eq 0 ] || fail "$script with '$content' in the settings file: status $status: $(cat "$work/refused.out")" ;;
    *)
      message=${message//@FILE@/$settings}
      [ "$status" -eq 2 ] && grep -qF "$script: $message" "$work/refused.out" ||
        fail "$script with the settings file '$content' ($owner, $mode) did not say '$message' (status $status): $(cat "$work/refused.out")"
      ;;
  esac
  [ ! -e "$work/veldrun-ran" ] || fail "$script with the settings file '$content' ran something"
done <<'EOF'
veldrun-drain.sh|root|0644|# comment\n\nVELDRUN_PASSES=0\n|LANG=C|VELDRUN_PASSES must be a whole number of passes, at least 1, not '0'
veldrun-drain.sh|root|0644|VELDRUN_PASSES=0\n|VELDRUN_PASSES=2|accepted
veldrun-drain.sh|root|0644|VELDRUN_TIMEOUT="2h"\nVELDRUN_MIN_FREE=80  \n|LANG=C|accepted
veldrun-drain.sh|root|0644|VELDRUN_SOAK_SEED=7\nVELDRUN_FLEET_DIR='/srv/veldrun/fleet'\n|LANG=C|accepted
veldrun-drain.sh|root|0644|VELDRUN_FLEET_DIR=../fleet\n|LANG=C|VELDRUN_FLEET_DIR must be an absolute path, not '../fleet'
veldrun-drain.sh|root|0644|VELDRUN_SOAK_SEED=today\n|LANG=C|VELDRUN_SOAK_SEED must be daily or a whole number, not 'today'
veldrun-drain.sh|root|0664|VELDRUN_PASSES=1\n|LANG=C|the settings file @FILE@ may be written by others than root (mode 664): not read
veldrun-drain.sh|nobody|0644|VELDRUN_PASSES=1\n|LANG=C|the settings file @FILE@ belongs to uid 65534, not root: not read
veldrun-drain.sh|root|0644|VELDRUN_PASES=1\n|LANG=C|@FILE@, line 1: no setting VELDRUN_PASES
veldrun-health.sh|root|0600|VELDRUN_MAX_AGE=$(echo 1d)\n|LANG=C|VELDRUN_MAX_AGE must be a whole number above 0 with s, m, h or d, not '$(echo 1d)'
veldrun-health.sh|root|0602|VELDRUN_MAX_AGE=1d\n|LANG=C|the settings file @FILE@ may be written by others than root (mode 602): not read
EOF
echo "slurm: the settings file is read only where root alone may write it, and the environment overrides it"

# ---- Evidence that cannot be kept fails the check -------------------------
# A log folder that cannot be made: Veldrun does not run and the node fails.
touch "$work/not-a-folder"
status=0
PATH=$with_smi VELDRUN=$work/bin/recording-veldrun VELDRUN_STATE_DIR=$work/unkept/state \
  VELDRUN_LOG_DIR=$work/not-a-folder/log VELDRUN_NODE=$node "$drain_script" --no-drain >"$work/unkept.out" 2>&1 ||
  status=$?
reason="Veldrun did not run: its log $work/not-a-folder/log/veldrun-$node-"
[ "$status" -eq 1 ] && grep -qF "$node: FAILED: $reason" "$work/unkept.out" && [ ! -e "$work/veldrun-ran" ] &&
  grep -qxF "result=FAILED" "$work/unkept/state/$node.state" ||
  fail "a check without a log folder did not fail before running Veldrun (status $status): $(cat "$work/unkept.out")"
# A result that cannot be recorded: a pass no one can see is no pass.
status=0
PATH=$with_smi VELDRUN=$sim_veldrun VELDRUN_SIM_DEVICES=8 VELDRUN_SOAK_TIME=off VELDRUN_STATE_DIR=$work/not-a-folder/state \
  VELDRUN_LOG_DIR=$work/unkept/log VELDRUN_NODE=$node "$drain_script" --no-drain >"$work/unkept.out" 2>&1 ||
  status=$?
reason="Veldrun PASSED but its result could not be recorded in $work/not-a-folder/state/$node.state"
[ "$status" -eq 1 ] && grep -qxF "$node: FAILED: $reason" "$work/unkept.out" ||
  fail "a pass that could not be recorded did not fail the check (status $status): $(tail -n 3 "$work/unkept.out")"
echo "slurm: a log or a result that cannot be kept fails the check"

# ---- A killed check ends its Veldrun ---------------------------------------
# The full check is started as the leader of a process group of its own, as
# slurmd starts an epilog; it is stopped once Veldrun hangs, and Veldrun must
# be gone within seconds.
for stop in group-kill script-term; do
  rm -f "$work/hang.pid"
  setsid env PATH="$with_smi" HANG_PID_FILE="$work/hang.pid" VELDRUN="$work/bin/hanging-veldrun" \
    VELDRUN_STATE_DIR="$work/killed/state" VELDRUN_LOG_DIR="$work/killed/log" VELDRUN_NODE="$node" \
    "$drain_script" --no-drain >"$work/killed.out" 2>&1 &
  check=$!
  waitFor 20 test -s "$work/hang.pid" || fail "the hanging Veldrun did not start under the check"
  hung=$(cat "$work/hang.pid")
  group=$(ps -o pgid= -p "$check" | tr -d ' ')
  [ "$group" = "$check" ] || fail "the check does not lead its own process group ($group, not $check)"
  [ "$(ps -o pgid= -p "$hung" | tr -d ' ')" = "$group" ] || fail "Veldrun runs outside the check's process group"
  case $stop in
    group-kill) kill -KILL -- "-$group" ;;
    script-term) kill -TERM "$check" ;;
  esac
  status=0
  { wait "$check" || status=$?; } 2>/dev/null # bash would report the killed job
  gone() { ! alive "$hung"; }
  waitFor 10 gone || fail "Veldrun ($hung) still runs after $stop of its check"
  [ ! -e "$work/killed/state/$node.state" ] || fail "a check stopped by $stop recorded a result"
  if [ "$stop" = script-term ]; then
    [ "$status" -eq 143 ] || fail "the check stopped by the terminate signal ended with $status, not 143"
    grep -q "stopped by SIGTERM before Veldrun finished; log $work/killed/log/" "$work/killed.out" ||
      fail "the stopped check did not say so: $(cat "$work/killed.out")"
  fi
  echo "slurm: $stop of the full check ended its hanging Veldrun"
done

# ---- The cluster -------------------------------------------------------------
# munge, with its own key and socket.
mungekey --create --keyfile="$work/munge.key"
munged --foreground --force --key-file="$work/munge.key" --socket="$work/munge.socket" \
  --pid-file="$work/munged.pid" --log-file="$work/munged.log" --seed-file="$work/munged.seed" \
  >"$work/munged.out" 2>&1 &
daemons+=($!)
munged_works() { munge --socket="$work/munge.socket" --no-input | unmunge --socket="$work/munge.socket"; }
waitFor 20 munged_works || fail "munged did not start"

ctld_port=$(freePort)
slurmd_port=$(freePort)
[ "$ctld_port" != "$slurmd_port" ] || slurmd_port=$(freePort)
mkdir -p "$work/state" "$work/spool"
cluster_state=$work/veldrun-state
cluster_logs=$work/veldrun-logs

# Veldrun installed as the README says, under a /usr/local of the test's own,
# from the build the binaries come from: the batch script, the full check and
# the health check run as installed.
usr_local=$work/usr/local
cmake --install "$(dirname "$veldrun")" --prefix "$usr_local" >"$work/install.log" 2>&1 ||
  fail "cmake --install failed: $(cat "$work/install.log")"

# The settings of the cluster's nodes, in the file the README has operators
# write (here one of the test's own): by default Veldrun on simulated GPUs
# that see what CUDA_VISIBLE_DEVICES gives them.
cluster_config=$work/veldrun.conf
# The README's metrics line, for a node_exporter folder of the test's own.
metrics_line=$(grep -E '^VELDRUN_METRICS_DIR=/' "$repo/docs/operators.md")
[ "$(wc -l <<<"$metrics_line")" -eq 1 ] || fail "docs/operators.md should show one VELDRUN_METRICS_DIR line: $metrics_line"
metrics_dir=${metrics_line#VELDRUN_METRICS_DIR=}
metrics_line=VELDRUN_METRICS_DIR=$work${metrics_dir}
writeClusterConfig() {
  printf '%s\n' "# the cluster's settings, as in /etc/veldrun.conf" "VELDRUN=$1" VELDRUN_TIMEOUT=60s \
    "VELDRUN_STATE_DIR=$cluster_state" "VELDRUN_LOG_DIR=$cluster_logs" "VELDRUN_SOAK=$work/bin/visible-soak" \
    VELDRUN_SOAK_TIME=2s "$metrics_line" >"$cluster_config"
  chmod 0644 "$cluster_config"
}
writeClusterConfig "$work/bin/visible-veldrun"

# Where the README's slurm.conf lines point, wrappers that give the installed
# scripts what this test's machine needs and slurmd does not pass (the
# configuration's path, nvidia-smi's stand-in on PATH, the settings file),
# and log each run. The epilog's wrapper also keeps what slurmd passed to it.
mkdir -p "$work/libexec/veldrun"
cat >"$work/libexec/veldrun/veldrun-health.sh" <<WRAPPER
#!/bin/bash
export SLURM_CONF='$conf' PATH='$with_smi' VELDRUN_CONFIG='$cluster_config'
export STANDIN_CALLS='$STANDIN_CALLS' STANDIN_MEMORY_MIB=100 VELDRUN_TEST_RUN='$work'
started=\$(date +%s)
'$usr_local/libexec/veldrun/veldrun-health.sh' >>'$work/health.log' 2>&1
status=\$?
echo "health check ended with status \$status after \$((\$(date +%s) - started))s" >>'$work/health.log'
exit \$status
WRAPPER
cat >"$work/libexec/veldrun/veldrun-drain.sh" <<WRAPPER
#!/bin/sh
echo "job \${SLURM_JOB_ID-?}: SLURM_SCRIPT_CONTEXT=\${SLURM_SCRIPT_CONTEXT-(not set)}" \\
  "CUDA_VISIBLE_DEVICES=\${CUDA_VISIBLE_DEVICES-(not set)} SLURM_JOB_GPUS=\${SLURM_JOB_GPUS-(not set)}" >>'$work/epilog-env.log'
export SLURM_CONF='$conf' PATH='$with_smi' VELDRUN_CONFIG='$cluster_config'
export STANDIN_CALLS='$STANDIN_CALLS' STANDIN_MEMORY_MIB=100 VELDRUN_TEST_RUN='$work'
exec '$usr_local/libexec/veldrun/veldrun-drain.sh' >>'$work/epilog.log' 2>&1
WRAPPER
chmod 0755 "$work"/libexec/veldrun/*.sh

# The README's slurm.conf lines for the two roles, each exactly once.
readmeLines() {
  local lines
  lines=$(grep -E "^($1)=/usr/local/libexec/veldrun/" "$repo/docs/operators.md" |
    sed "s|=/usr/local/libexec/veldrun/|=$work/libexec/veldrun/|")
  [ -n "$lines" ] && [ "$(wc -l <<<"$lines")" -eq 1 ] || fail "docs/operators.md should show one '$1=' line: $lines"
  echo "$lines"
}
health_program=$(readmeLines HealthCheckProgram)
health_lines=$health_program$'\n'$(grep -E '^HealthCheck(Interval|NodeState)=' "$repo/docs/operators.md")
[ "$(wc -l <<<"$health_lines")" -eq 3 ] || fail "docs/operators.md should show the three HealthCheck lines once: $health_lines"
epilog_line=$(readmeLines Epilog)
health_interval=$(sed -n 's/^HealthCheckInterval=//p' <<<"$health_lines")

# The README's commands that submit the batch job: the rollout's first check
# and the periodic check's cron line, for this node, this prefix and the
# cluster's log folder.
readmeCommand() {
  local line
  line=$(grep -E "$1" "$repo/docs/operators.md")
  [ -n "$line" ] && [ "$(wc -l <<<"$line")" -eq 1 ] || fail "docs/operators.md should show one line matching '$1': $line"
  sed -e 's/^ *//' -e "s|gpu\[01-16\]|$node|g" -e "s|/usr/local/|$usr_local/|g" -e "s|/var/log/veldrun/|$cluster_logs/|g" <<<"$line"
}
rollout_command=$(readmeCommand '^ *sbatch --nodelist=[^ ]+ /usr/local/share/veldrun/slurm/veldrun-check.sbatch$')
cron_line=$(readmeCommand '^[0-9*]+ [0-9*]+ [0-9*]+ [0-9*]+ [0-9*]+ root sbatch ')

# Eight GPUs in Slurm's configuration, so that the batch job must ask for
# them by name to give them to its step; their device files are stand-ins
# (character devices like /dev/null), since slurmd counts the files.
mkdir "$work/dev"
for index in 0 1 2 3 4 5 6 7; do mknod "$work/dev/nvidia$index" c 1 3; done
echo "Name=gpu File=$work/dev/nvidia[0-7]" >"$work/gres.conf"

# No systemd and no cgroups here: processes are tracked through /proc and
# tasks are not bound; everything runs as root. No health check and no
# epilog yet: the rollout checks the nodes first. A second node without GPUs
# (and without a slurmd) stands for the cluster's CPU nodes.
cat >"$conf" <<CONF
ClusterName=veldruntest
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$work/munge.socket
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
SlurmctldDebug=info
SlurmdDebug=info
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
# A small default, which --mem=0 in the batch script must override.
DefMemPerNode=100
SlurmdParameters=config_overrides
SwitchType=switch/none
MpiDefault=none
ReturnToService=2
GresTypes=gpu
NodeName=$node NodeAddr=127.0.0.1 CPUs=1 RealMemory=1000 Gres=gpu:8 State=UNKNOWN
NodeName=veldrun-cpu01 NodeAddr=127.0.0.1 CPUs=1 RealMemory=1000 State=UNKNOWN
PartitionName=check Nodes=$node Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF=$conf

slurmctld -D >"$work/slurmctld.out" 2>&1 &
daemons+=($!)
slurmd -D >"$work/slurmd.out" 2>&1 &
daemons+=($!)

nodeState() { timeout 10 sinfo --noheader --nodes="$node" --format=%T; }
nodeReason() { timeout 10 sinfo --noheader --nodes="$node" --format=%E; }
nodeIdle() { [ "$(nodeState)" = idle ]; }
nodeDrained() { [ "$(nodeState)" = drained ]; }
resumeNode() {
  timeout 10 scontrol update NodeName="$node" State=RESUME
  waitFor 20 nodeIdle || fail "the node did not return to service (state: $(nodeState))"
}
waitFor 60 nodeIdle || fail "the node did not come up idle (state: $(nodeState 2>&1), reason: $(nodeReason 2>&1))"
echo "slurm: one-node cluster up on $node (slurmctld port $ctld_port, slurmd port $slurmd_port)"

# The value of KEY in a result file.
recorded() { sed -n "s/^$2=//p" "$1"; }

# Runs a command line that submits a job as cron runs it (sh -c, hardly any
# environment, \% in the line read as %) and waits up to 120 s for the job
# to end; prints the job's id and its final state. PATH leads to the
# nvidia-smi stand-in, as cron's /usr/bin:/bin does to the real one.
submitAndWait() {
  local output job state _
  output=$(cd "$work" && env -i PATH="$with_smi" SHELL=/bin/sh HOME="$work" LOGNAME=root SLURM_CONF="$conf" \
    STANDIN_MEMORY_MIB=100 STANDIN_CALLS="$STANDIN_CALLS" \
    VELDRUN_CONFIG="$cluster_config" VELDRUN_TEST_RUN="$work" timeout 30 /bin/sh -c "${1//\\%/%}" 2>&1) ||
    fail "'$1' failed: $output"
  job=$(sed -n 's/^Submitted batch job \([0-9]*\)$/\1/p' <<<"$output")
  [ -n "$job" ] || fail "'$1' submitted no job: $output"
  for _ in $(seq 600); do
    state=$(timeout 10 scontrol show job "$job" 2>/dev/null | grep -oE 'JobState=[A-Z_]+' | cut -d= -f2)
    case $state in PENDING | RUNNING | CONFIGURING | COMPLETING) sleep 0.2 ;; *) break ;; esac
  done
  echo "$job ${state:-unknown}"
}

# ---- The rollout -----------------------------------------------------------
# As the README orders it: with the scripts installed and nothing enabled,
# the batch job checks the GPU nodes; only then the health check is enabled,
# and it leaves the checked node in service. The node is never drained.
read -r job state < <(submitAndWait "$rollout_command")
[ "$state" = COMPLETED ] || fail "the rollout's batch job $job ended $state: $(cat "$work/veldrun-check-$job.out" 2>&1)"
[ "$(recorded "$cluster_state/$node.state" result)" = PASSED ] ||
  fail "the rollout's batch job recorded no pass: $(cat "$cluster_state/$node.state" 2>&1)"
grep -qxF "CUDA_VISIBLE_DEVICES=0,1,2,3,4,5,6,7" "$work/visible-veldrun.calls" ||
  fail "the rollout's batch job did not test the node's eight GPUs: $(cat "$work/visible-veldrun.calls")"
# The batch job runs the soak on the same GPUs, with the daily seed, and its
# pass is recorded.
grep -qE "^CUDA_VISIBLE_DEVICES=0,1,2,3,4,5,6,7 --time 2s --seed daily --json $cluster_logs/veldrun-$node-[0-9TZ]+-[0-9]+\.soak\.json\$" \
  "$work/visible-soak.calls" && [ "$(recorded "$cluster_state/$node.state" soak)" = PASSED ] &&
  [[ $(recorded "$cluster_state/$node.state" reason) == *"; Veldrun soak PASSED on 8 GPUs in 2s "* ]] ||
  fail "the rollout's batch job did not pass the soak on the eight GPUs: $(cat "$work/visible-soak.calls" "$cluster_state/$node.state")"
nodeIdle || fail "the node left service during the rollout (state: $(nodeState))"
echo "slurm: rollout: batch job $job recorded: $(recorded "$cluster_state/$node.state" reason)"
echo "$health_lines" >>"$conf"
timeout 20 scontrol reconfigure
healthChecked() { grep -q "in service: Veldrun PASSED on 8 GPUs" "$work/health.log"; }
waitFor $((health_interval + 30)) healthChecked ||
  fail "slurmd's health check did not find the rollout's result: $(cat "$work/health.log" 2>&1)"
nodeIdle || fail "the health check took the checked node out of service (state: $(nodeState), reason: $(nodeReason))"
echo "slurm: rollout: health check enabled, the node stays in service: $(head -n 1 "$work/health.log")"

# Whether two reasons are the same, but for the seconds a run took and the
# node's memory.
sameReason() {
  local pattern='s/after [0-9]+s/after Ns/; s/has [0-9]+ MiB of [0-9]+ MiB available/has N MiB of M MiB available/'
  [ "$(sed -E "$pattern" <<<"$1")" = "$(sed -E "$pattern" <<<"$2")" ]
}

# ---- The full check by hand ------------------------------------------------
# Each case runs veldrun-drain.sh on the node with its own result and log
# folders, so that slurmd's health check (which reads the cluster's) keeps
# out of it; a case that fails must drain the node with exactly its reason,
# record it, and keep the log the reason names.
bus_ids=(00000000:18:00.0 00000000:2A:00.0 00000000:3A:00.0 00000000:5D:00.0
  00000000:9A:00.0 00000000:AB:00.0 00000000:BA:00.0 00000000:DB:00.0)
serials=(1654922000101 1654922000102 1654922000103 1654922000104
  1654922000105 1654922000106 1654922000107 1654922000108)
h100="NVIDIA H100 80GB HBM3"
wrong_element="Error: cublasDgemm returned an invalid result at location 5,7 in iteration 384 on device"
case_number=0
while IFS='|' read -r name path binary settings expected; do
  case_number=$((case_number + 1))
  dir=$work/case-$case_number
  : >"$STANDIN_CALLS"
  status=0
  # shellcheck disable=SC2086 # the settings are words of the table
  env PATH="$path" VELDRUN="$binary" VELDRUN_STATE_DIR="$dir/state" VELDRUN_LOG_DIR="$dir/log" \
    VELDRUN_NODE="$node" HANG_PID_FILE="$dir/hang.pid" VELDRUN_SOAK_TIME=off $settings timeout 60 "$drain_script" >"$dir.out" 2>&1 ||
    status=$?
  [ "$status" -eq 0 ] || fail "$name: the full check ended with status $status: $(tail -n 5 "$dir.out")"
  state=$dir/state/$node.state
  [ -f "$state" ] || fail "$name: no result recorded"
  if [ "$expected" = PASSED ]; then
    [ "$(recorded "$state" result)" = PASSED ] || fail "$name: recorded $(cat "$state")"
    [ "$(recorded "$state" gpus)" = 8 ] || fail "$name: recorded the wrong number of GPUs: $(cat "$state")"
    grep -qxF "$node: PASSED: $(recorded "$state" reason)" "$dir.out" || fail "$name: no PASSED line: $(tail -n 3 "$dir.out")"
    [ -z "$(ls -A "$dir/log")" ] || fail "$name: the log of a passing run was kept"
    nodeIdle || fail "$name: a passing check took the node out of service (state: $(nodeState))"
    grep -qxF 'nvidia-smi -L' "$STANDIN_CALLS" || fail "$name: the GPU count was not asked of nvidia-smi"
    echo "slurm: $name: node left in service, result recorded: $(recorded "$state" reason)"
    continue
  fi
  logs=("$dir"/log/veldrun-"$node"-*Z-*.log)
  if [ ${#logs[@]} -ne 1 ] || [ ! -f "${logs[0]}" ]; then fail "$name: not exactly one log kept: ${logs[*]}"; fi
  log=${logs[0]}
  if [ "$expected" = FAILED_DEVICE ]; then
    # The rule strikes every GPU that reaches its order, so one or several
    # fail, each writing its own line; the reason must name each of them,
    # by nvidia-smi's index, bus id and serial, with its own line, and the
    # verdict's device among them.
    device=$(sed -n 's/^ERROR: Failed with device \([0-7]\)\. Veldrun FAILED\.$/\1/p' "$log")
    [ -n "$device" ] || fail "$name: the log lacks Veldrun's FAILED line: $(tail -n 5 "$log")"
    mapfile -t failed < <(sed -n "s/^$wrong_element \([0-7]\)\$/\1/p" "$log" | sort -n)
    [[ " ${failed[*]} " == *" $device "* ]] || fail "$name: the verdict's device $device wrote no line: ${failed[*]}"
    # Where the GPUs are restricted, a device is the one at its place in
    # CUDA_VISIBLE_DEVICES.
    visible=(0 1 2 3 4 5 6 7)
    if [[ $settings =~ CUDA_VISIBLE_DEVICES=([0-9,]+) ]]; then IFS=, read -r -a visible <<<"${BASH_REMATCH[1]}"; fi
    parts=()
    for device in "${failed[@]}"; do
      index=${visible[$device]}
      parts+=("GPU $index (bus ${bus_ids[$index]}, serial ${serials[$index]}, $h100): $wrong_element $device")
    done
    if [ ${#parts[@]} -eq 1 ]; then
      expected="Veldrun FAILED on ${parts[0]}"
    else
      expected="Veldrun FAILED on ${#parts[@]} GPUs: $(printf '%s; ' "${parts[@]}")"
      expected=${expected%; }
    fi
    grep -qxF 'nvidia-smi --query-gpu=index,pci.bus_id,serial,memory.total,name --format=csv,noheader,nounits' \
      "$STANDIN_CALLS" || fail "$name: the GPU was not looked up with nvidia-smi"
    echo "slurm: $name: ${#parts[@]} GPUs failed: ${failed[*]}"
  fi
  expected+="; log $log"
  sameReason "$(sed -n "s/^$node: FAILED: //p" "$dir.out")" "$expected" ||
    fail "$name: no FAILED line with '$expected': $(tail -n 3 "$dir.out")"
  waitFor 20 nodeDrained || fail "$name: the node was not drained (state: $(nodeState))"
  sameReason "$(nodeReason)" "$expected" || fail "$name: drained with '$(nodeReason)', not '$expected'"
  if [ "$(recorded "$state" result)" != FAILED ] || ! sameReason "$(recorded "$state" reason)" "$expected" ||
    [ "$(recorded "$state" log)" != "$log" ]; then
    fail "$name: recorded $(cat "$state")"
  fi
  # The whole output of the run, after the check's own lines.
  grep -qF "veldrun-drain: running CUDA_DEVICE_ORDER=PCI_BUS_ID $binary " "$log" || fail "$name: the log lacks the command"
  case $binary in
    "$veldrun" | "$sim_veldrun") first='sizeof(double) is 8' ;;
    *) first=$(sed -n 's/^echo "\(.*\)"$/\1/p' "$binary" | head -n 1) ;; # the stand-in's one line
  esac
  [ "$(grep -v '^veldrun-drain: ' "$log" | head -n 1)" = "$first" ] || fail "$name: the log lacks Veldrun's first line, '$first'"
  echo "slurm: $name: drained: $expected"
  resumeNode
done <<EOF
passing run on eight GPUs|$with_smi|$sim_veldrun|VELDRUN_SIM_DEVICES=8|PASSED
wrong product on one GPU|$with_smi|$sim_veldrun|VELDRUN_SIM_DEVICES=8 LD_PRELOAD=$inject VELDRUN_INJECT=wrong-element:384:5,7|FAILED_DEVICE
wrong product, GPUs 5 and 6 visible|$with_smi|$sim_veldrun|VELDRUN_SIM_DEVICES=2 CUDA_VISIBLE_DEVICES=5,6 LD_PRELOAD=$inject VELDRUN_INJECT=wrong-element:384:5,7|FAILED_DEVICE
one of eight GPUs missing|$with_smi|$sim_veldrun|VELDRUN_SIM_DEVICES=7|Veldrun tested 7 GPUs (deviceCount = 7), expected 8 (nvidia-smi -L lists 8)
VELDRUN_GPUS without nvidia-smi|$without_smi|$sim_veldrun|VELDRUN_SIM_DEVICES=7 VELDRUN_GPUS=8|Veldrun tested 7 GPUs (deviceCount = 7), expected 8 (VELDRUN_GPUS=8)
driver older than the runtime|$with_smi|$veldrun||Veldrun found no GPU but the node has 8 (nvidia-smi -L): the NVIDIA driver 535.104.05 is older than the CUDA runtime Veldrun was built for
no GPU at all|$without_smi|$veldrun||Veldrun found no GPU (status 1): No suitable NVIDIA GPUs found. Aborting...
two busy GPUs|$with_smi|$sim_veldrun|VELDRUN_SIM_DEVICES=8 VELDRUN_SIM_FREE_MIB=96,96,96,40,96,60,96,96 STANDIN_PROCESSES=00000000:5D:00.0,4242,/usr/bin/python3,70;00000000:5D:00.0,4243,/opt/app/serve,1|Veldrun PASSED, but with less than 90% of a GPU's memory free it tested only small orders: GPU 3 (bus ${bus_ids[3]}, serial ${serials[3]}, $h100) was busy: 40 of 100 MiB free; processes: 4242 /usr/bin/python3 (70 MiB), 4243 /opt/app/serve (1 MiB); GPU 5 (bus ${bus_ids[5]}, serial ${serials[5]}, $h100) was busy: 60 of 100 MiB free; processes: none shown by nvidia-smi
a busy GPU below a lower share|$with_smi|$sim_veldrun|VELDRUN_SIM_DEVICES=8 VELDRUN_SIM_FREE_MIB=96,96,96,96,96,96,96,60 VELDRUN_MIN_FREE=70|Veldrun PASSED, but with less than 70% of a GPU's memory free it tested only small orders: GPU 7 (bus ${bus_ids[7]}, serial ${serials[7]}, $h100) was busy: 60 of 100 MiB free; processes: none shown by nvidia-smi
host out of memory|$with_smi|$work/bin/host-memory-veldrun||Veldrun could not allocate host memory (ERROR: malloc of c_h failed. Aborting.): a problem of the node, not of a GPU; the node has N MiB of M MiB available now
two GPUs with wrong products|$with_smi|$work/bin/two-wrong-veldrun||Veldrun FAILED on 2 GPUs: GPU 3 (bus ${bus_ids[3]}, serial ${serials[3]}, $h100): Error: cublasDgemm returned an invalid result at location 0,1 in iteration 384 on device 3; GPU 5 (bus ${bus_ids[5]}, serial ${serials[5]}, $h100): Error: cublasDgemm returned an invalid result at location 5,7 in iteration 384 on device 5
two GPUs whose lines name none|$with_smi|$work/bin/two-unnamed-veldrun||Veldrun FAILED on 2 GPUs: GPU 6 (bus ${bus_ids[6]}, serial ${serials[6]}, $h100); 1 more that no line names; lines that name no GPU: 'Error: cublasAlloc(B) failed at i = 384', 'Error: cudaThreadSynchronize returned unspecified launch failure'
hang|$with_smi|$work/bin/hanging-veldrun|VELDRUN_TIMEOUT=2s|Veldrun did not finish within 2s (last line: deviceCount = 8)
killed after its limit|$with_smi|$work/bin/stubborn-veldrun|VELDRUN_TIMEOUT=1s|Veldrun did not finish within 1s (last line: Device 0: i = 384)
killed before its limit|$with_smi|$work/bin/killed-veldrun|VELDRUN_TIMEOUT=60s|Veldrun was killed (signal 9) after Ns, before its limit; out of memory?
EOF

# ---- The soak in the full check by hand -------------------------------------
# Veldrun and then veldrun-soak on eight simulated GPUs, whose bus ids
# nvidia-smi's stand-in is told, so that the soak's GPUs are named by
# nvidia-smi's index, bus id and serial through them. The name and a serial
# carry a double quote and a backslash, which the metrics must escape.
soak_bus_ids=(00000000:10:00.0 00000000:18:00.0 00000000:20:00.0 00000000:28:00.0
  00000000:30:00.0 00000000:38:00.0 00000000:40:00.0 00000000:48:00.0)
soak_serials=(1654922000101 '1654922000"102' '1654922000\103' 1654922000104
  1654922000105 1654922000106 1654922000107 1654922000108)
soak_name='NVIDIA H100 "SXM5" 80GB \ HBM3'
soakGpu() { echo "GPU $1 (bus ${soak_bus_ids[$1]}, serial ${soak_serials[$1]}, $soak_name)"; }
# The simulated NVML's control files: every GPU known and healthy; and the
# same with GPU 3's link trained at x8.
nvml_healthy=$work/nvml-healthy.control
nvml_narrow=$work/nvml-narrow.control
for bus in "${soak_bus_ids[@]}"; do echo "$bus"; done >"$nvml_healthy"
sed "s/^${soak_bus_ids[3]}\$/& pcie_width=8/" "$nvml_healthy" >"$nvml_narrow"
# Reads a JSON record with python's parser; prints the value of a Python
# expression over it (the record is r).
jsonValue() { /usr/bin/python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' "$1" "$2"; }
# Parses a Prometheus text file with the client library's parser and prints
# one line per sample: "NAME index=I bus_id=B serial=S name=N VALUE" (node
# and the other labels as they are), sorted.
promSamples() {
  /usr/bin/python3 -c '
import sys
from prometheus_client.parser import text_string_to_metric_families
for family in text_string_to_metric_families(open(sys.argv[1]).read()):
    if family.type != "gauge" or not family.documentation:
        sys.exit("%s: not a documented gauge" % family.name)
    for sample in family.samples:
        labels = " ".join("%s=%s" % item for item in sorted(sample.labels.items()))
        print("%s %s %r" % (sample.name, labels, sample.value))' "$1" | sort
}
soak_case=0
while IFS='|' read -r name settings expected; do
  soak_case=$((soak_case + 1))
  dir=$work/soak-$soak_case
  status=0
  started=$(date +%s)
  # shellcheck disable=SC2086 # the settings are words of the table
  env PATH="$with_smi" VELDRUN="$sim_veldrun" VELDRUN_SIM_DEVICES=8 VELDRUN_SOAK="$sim_soak" VELDRUN_SOAK_TIME=2s \
    LD_LIBRARY_PATH="${sim_nvml%/*}" VELDRUN_SIM_NVML="$nvml_healthy" \
    VELDRUN_STATE_DIR="$dir/state" VELDRUN_LOG_DIR="$dir/log" VELDRUN_METRICS_DIR="$dir/metrics" VELDRUN_NODE="$node" \
    VELDRUN_FLEET_DIR="$dir/fleet" STANDIN_BUS_IDS="$(IFS=,; echo "${soak_bus_ids[*]}")" STANDIN_SERIALS="$(IFS=,; echo "${soak_serials[*]}")" \
    STANDIN_NAME="$soak_name" $settings timeout 120 "$drain_script" >"$dir.out" 2>&1 || status=$?
  took=$(($(date +%s) - started))
  [ "$status" -eq 0 ] || fail "soak, $name: the full check ended with status $status: $(tail -n 5 "$dir.out")"
  state=$dir/state/$node.state
  record=$(recorded "$state" soak_record)
  metrics=$dir/metrics/veldrun.prom
  [ -f "$metrics" ] || fail "soak, $name: no metrics written"
  [ -z "$(find "$dir/metrics" -name '.*')" ] || fail "soak, $name: a temporary metrics file was left"
  promSamples "$metrics" >"$dir.samples" || fail "soak, $name: the metrics do not parse: $(cat "$dir.samples")"
  sample() { grep -E "^$1 " "$dir.samples" | grep -F -- "$2" | awk '{ print $NF }'; }
  # Every soak record, passing or not, kept for the fleet view as
  # NODE/UTC-TIME.soak.json, with the daily seed, and no temporary file left.
  kept=$(cd "$dir/fleet" && find . -mindepth 1 -printf '%P\n' | LC_ALL=C sort | paste -sd' ')
  [[ $kept =~ ^$node\ $node/[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\.soak\.json$ ]] ||
    fail "soak, $name: the fleet folder holds '$kept', not $node/TIME.soak.json alone"
  cmp -s "$dir/fleet/${kept#* }" "$record" || fail "soak, $name: the fleet's copy differs from the kept record"
  [ "$(jsonValue "$record" "(r['seed_source'], r['seed_date'] == r['started'][:10])")" = "('daily', True)" ] ||
    fail "soak, $name: the recipe's soak did not take the daily seed"
  [ "$(sample veldrun_check_gpus "node=$node")" = 8.0 ] || fail "soak, $name: veldrun_check_gpus is not 8: $(cat "$dir.samples")"
  duration=$(sample veldrun_check_duration_seconds "node=$node")
  ended=$(sample veldrun_check_timestamp_seconds "node=$node")
  [ "${duration%.0}" -ge 2 ] && [ "${duration%.0}" -le "$took" ] && [ "${ended%.0}" -le "$(date +%s)" ] &&
    [ "${ended%.0}" -ge "$started" ] || fail "soak, $name: the check's duration $duration or end $ended is wrong"
  # Every GPU's rate and labels, as the record and nvidia-smi give them.
  for index in 0 1 2 3 4 5 6 7; do
    labels="bus_id=${soak_bus_ids[$index]} index=$index name=$soak_name node=$node serial=${soak_serials[$index]} "
    flops=$(jsonValue "$record" "repr(r['gpus'][$index]['tflops_median'] * 1e12)")
    grep -qxF "veldrun_soak_dgemm_median_flops $labels$flops" "$dir.samples" ||
      fail "soak, $name: no median rate $flops for GPU $index: $(grep median "$dir.samples")"
  done
  if [ "$expected" = PASSED ]; then
    [ "$(recorded "$state" result)" = PASSED ] && [ "$(recorded "$state" soak)" = PASSED ] ||
      fail "soak, $name: recorded $(cat "$state")"
    [ "$record" = "$dir/state/$node.soak.json" ] || fail "soak, $name: the passing record is not kept beside the result: $record"
    [ "$(jsonValue "$record" "(r['tool'], r['verdict'], len(r['gpus']))")" = "('veldrun-soak', 'PASSED', 8)" ] ||
      fail "soak, $name: the kept record is not the soak's passing record"
    reason=$(recorded "$state" reason)
    pattern='^Veldrun PASSED on 8 GPUs in [0-9]+s \(speed 2, passes 1\); Veldrun soak PASSED on 8 GPUs in 2s \(median 10\.0 to 10\.0 TFLOP/s\)$'
    [[ $reason =~ $pattern ]] || fail "soak, $name: recorded the reason '$reason'"
    [ -z "$(ls -A "$dir/log")" ] || fail "soak, $name: the log or record of a passing run was kept in the log folder"
    [ "$(sample veldrun_check_passed "node=$node")" = 1.0 ] && [ "$(sample veldrun_gpu_passed "" | sort -u)" = 1.0 ] &&
      [ "$(grep -c '^veldrun_gpu_passed ' "$dir.samples")" -eq 8 ] ||
      fail "soak, $name: the metrics do not pass the node and its eight GPUs: $(grep passed "$dir.samples")"
    nodeIdle || fail "soak, $name: a passing check took the node out of service (state: $(nodeState))"
    echo "slurm: soak, $name: left in service in ${took}s, recorded: $reason"
    continue
  fi
  log=$(recorded "$state" log)
  [ -f "$log" ] || fail "soak, $name: no log kept: $(cat "$state")"
  [ "$(recorded "$state" result)" = FAILED ] && [ "$(recorded "$state" soak)" = FAILED ] ||
    fail "soak, $name: recorded $(cat "$state")"
  if [[ $expected =~ ^GPU\ ([0-7])\ (.*)$ ]]; then
    # The reason names the GPU and carries the record's own evidence.
    index=${BASH_REMATCH[1]}
    kind=${BASH_REMATCH[2]}
    [ "$record" = "${log%.log}.soak.json" ] || fail "soak, $name: the record is not kept beside the log: $record"
    [ "$(jsonValue "$record" "[(g['index'], g['result']) for g in r['gpus'] if g['result'] != 'passed']")" = "[($index, '${kind%% *}')]" ] ||
      fail "soak, $name: the record does not fail GPU $index alone with ${kind%% *}: $(cat "$record")"
    evidence=$(jsonValue "$record" "'; '.join(r['gpus'][$index]['reasons'])")
    case $kind in
      slow*) evidence=${kind#slow } ;;
      *) [[ $evidence == "${kind#* }"* ]] || fail "soak, $name: the record's reason '$evidence' is not '${kind#* }…'" ;;
    esac
    expected="Veldrun soak FAILED on $(soakGpu "$index"): $evidence"
    for other in 0 1 2 3 4 5 6 7; do
      want=1.0
      [ "$other" != "$index" ] || want=0.0
      [ "$(sample veldrun_gpu_passed "index=$other ")" = "$want" ] ||
        fail "soak, $name: veldrun_gpu_passed of GPU $other is not $want: $(grep gpu_passed "$dir.samples")"
    done
  fi
  if [[ $settings == *VELDRUN_SIM_NVML=$nvml_narrow* ]]; then
    # NVML's evidence in the metrics: GPU 3's link, as narrow as it trained.
    [ "$(sample veldrun_nvml_pcie_link_width "index=3 ")" = 8.0 ] &&
      [ "$(sample veldrun_nvml_pcie_link_max_width "index=3 ")" = 16.0 ] &&
      [ "$(sample veldrun_nvml_pcie_link_width "index=4 ")" = 16.0 ] &&
      [ "$(sample veldrun_nvml_available "" | sort -u)" = 1.0 ] ||
      fail "soak, $name: the metrics lack NVML's link widths: $(grep nvml "$dir.samples")"
  fi
  expected+="; log $log"
  [ "$(recorded "$state" reason)" = "$expected" ] || fail "soak, $name: recorded '$(recorded "$state" reason)', not '$expected'"
  waitFor 20 nodeDrained || fail "soak, $name: the node was not drained (state: $(nodeState))"
  [ "$(nodeReason)" = "$expected" ] || fail "soak, $name: drained with '$(nodeReason)', not '$expected'"
  [ "$(sample veldrun_check_passed "node=$node")" = 0.0 ] || fail "soak, $name: the metrics do not fail the node"
  echo "slurm: soak, $name: drained in ${took}s: $expected"
  resumeNode
done <<EOF
passing soak||PASSED
wrong product on GPU 3|VELDRUN_SIM_FAULT=3:operand-bit|GPU 3 wrong-product wrong product: product
slow GPU 5|VELDRUN_SIM_FAULT=5:slow|GPU 5 slow slow: 7.0 TFLOP/s, 70 % of the median Simulated H100 of its kind on the node (10.0 TFLOP/s)
NVML: a link trained narrow|VELDRUN_SIM_NVML=$nvml_narrow|GPU 3 pcie-degraded PCIe link at Gen5 x8 under load
EOF

# The soak's statuses that its record cannot speak for never pass.
while IFS='|' read -r name settings expected; do
  dir=$work/soak-status-$name
  status=0
  # shellcheck disable=SC2086 # the settings are words of the table
  env PATH="$with_smi" VELDRUN="$sim_veldrun" VELDRUN_SIM_DEVICES=8 VELDRUN_SOAK="$sim_soak" VELDRUN_SOAK_TIME=2s \
    VELDRUN_STATE_DIR="$dir/state" VELDRUN_LOG_DIR="$dir/log" VELDRUN_NODE="$node" $settings \
    timeout 120 "$drain_script" --no-drain >"$dir.out" 2>&1 || status=$?
  state=$dir/state/$node.state
  [ "$status" -eq 1 ] && [ "$(recorded "$state" result)" = FAILED ] ||
    fail "soak status $name: the check ended with status $status and recorded $(cat "$state" 2>&1)"
  reason=$(recorded "$state" reason)
  [[ $reason == "$expected"*"; log $(recorded "$state" log)" ]] || fail "soak status $name: recorded '$reason', not '$expected…'"
  echo "slurm: soak status $name fails the check: $reason"
done <<EOF
3|VELDRUN_SIM_FREE_MEMORY=0|Veldrun soak tested nothing (status 3): veldrun-soak NOT RUN
2|VELDRUN_SIM_FAULT=9:slow|Veldrun soak refused its settings (status 2): sim_soak: VELDRUN_SIM_FAULT
127|VELDRUN_SOAK=$work/bin/no-such-soak|Veldrun soak could not run (status 127): timeout: failed to run command
EOF

# ---- The health check by hand ----------------------------------------------
# Run as slurmd runs it, with no environment but its settings, under slurmd's
# 60 s limit; it must decide within a few seconds. Each case has its own
# result folder, filled from the results the full check recorded above.
passed_state=$work/case-1/state/$node.state
failed_state=$work/case-2/state/$node.state
failed_reason=$(recorded "$failed_state" reason)
soak_failed_state=$work/soak-3/state/$node.state
soak_failed_reason=$(recorded "$soak_failed_state" reason)
passed_date=$(recorded "$passed_state" date)
eight_days_ago=$(($(date -u +%s) - 8 * 86400))
while IFS='|' read -r name fixture smi_gpus expected; do
  dir=$work/health-$name
  mkdir -p "$dir"
  case $fixture in
    passed) cp "$passed_state" "$dir/$node.state" ;;
    failed) cp "$failed_state" "$dir/$node.state" ;;
    soak-failed) cp "$soak_failed_state" "$dir/$node.state" ;;
    stale) sed "s/^time=.*/time=$eight_days_ago/" "$passed_state" >"$dir/$node.state" ;;
    garbled) echo "result=PAS" >"$dir/$node.state" ;;
    none) ;;
  esac
  if [ "$name" = already-drained ]; then
    timeout 10 scontrol update NodeName="$node" State=DRAIN Reason="GPU 3 reseated, awaiting a check"
    waitFor 20 nodeDrained || fail "$name: the node could not be drained by hand"
  fi
  : >"$STANDIN_CALLS"
  started=$(date +%s)
  status=0
  env -i PATH="$with_smi" SLURM_CONF="$conf" VELDRUN_CONFIG='' VELDRUN_STATE_DIR="$dir" STANDIN_GPUS="$smi_gpus" \
    STANDIN_CALLS="$STANDIN_CALLS" VELDRUN_TEST_RUN="$work" timeout 60 "$health_script" >"$dir.out" 2>&1 || status=$?
  took=$(($(date +%s) - started))
  [ "$status" -eq 0 ] || fail "health check, $name: status $status: $(cat "$dir.out")"
  [ "$took" -le 10 ] || fail "health check, $name: took ${took}s"
  expected=${expected//@STATE@/$dir/$node.state}
  expected=${expected//@FAILED@/$failed_reason}
  expected=${expected//@SOAKFAILED@/$soak_failed_reason}
  expected=${expected//@DATE@/$passed_date}
  if [ "$name" = already-drained ]; then
    grep -qF "$node: already drained; would drain for: $failed_reason" "$dir.out" ||
      fail "health check, $name: did not say the node is drained already: $(cat "$dir.out")"
  fi
  case $expected in
    in-service)
      nodeIdle || fail "health check, $name: the node left service (state: $(nodeState), reason: $(nodeReason))"
      grep -qxF 'nvidia-smi -L' "$STANDIN_CALLS" || fail "health check, $name: the GPUs were not counted with nvidia-smi"
      echo "slurm: health check, $name: node left in service (${took}s)"
      ;;
    *)
      waitFor 20 nodeDrained || fail "health check, $name: the node was not drained (state: $(nodeState))"
      [ "$(nodeReason)" = "$expected" ] || fail "health check, $name: drained with '$(nodeReason)', not '$expected'"
      echo "slurm: health check, $name: drained (within ${took}s): $expected"
      resumeNode
      ;;
  esac
done <<'EOF_CASES'
fresh-passed|passed|8|in-service
recorded-failed|failed|8|@FAILED@
recorded-soak-failure|soak-failed|8|@SOAKFAILED@
stale|stale|8|Veldrun: the last check, at @DATE@, is older than 7d
no-result|none|8|Veldrun: no check result recorded in @STATE@
garbled-result|garbled|8|Veldrun: the check result @STATE@ cannot be read
gpu-missing|passed|7|Veldrun: the node shows 7 GPUs (nvidia-smi -L), expected 8 (the check at @DATE@ tested 8)
already-drained|failed|8|GPU 3 reseated, awaiting a check
EOF_CASES

# ---- Nodes without GPUs -----------------------------------------------------
# The health check runs cluster-wide: a node without a gpu Gres that shows no
# GPU is left alone, and says so; this node, whose Gres has eight, is still
# drained when it shows none and has no result.
while IFS='|' read -r name check_node path smi_gpus expected; do
  status=0
  env -i PATH="$path" SLURM_CONF="$conf" VELDRUN_CONFIG='' VELDRUN_STATE_DIR="$work/cpu-state" \
    VELDRUN_NODE="$check_node" STANDIN_GPUS="$smi_gpus" VELDRUN_TEST_RUN="$work" timeout 60 "$health_script" \
    >"$work/cpu.out" 2>&1 || status=$?
  [ "$status" -eq 0 ] || fail "health check, $name: status $status: $(cat "$work/cpu.out")"
  expected=${expected//@STATE@/$work/cpu-state/$node.state}
  case $expected in
    left-alone*)
      grep -qxF "$check_node: no GPU to test: Slurm's configuration gives it no gpu Gres and the NVIDIA driver shows none (${expected#left-alone }): left alone" \
        "$work/cpu.out" || fail "health check, $name: did not leave the node alone, saying so: $(cat "$work/cpu.out")"
      if timeout 10 scontrol show node "$check_node" | grep -qE '^ *State=[A-Z_+*]*DRAIN'; then
        fail "health check, $name: the node was drained"
      fi
      echo "slurm: health check, $name: $(cat "$work/cpu.out")"
      ;;
    *)
      waitFor 20 nodeDrained || fail "health check, $name: the node was not drained (state: $(nodeState))"
      [ "$(nodeReason)" = "$expected" ] || fail "health check, $name: drained with '$(nodeReason)', not '$expected'"
      echo "slurm: health check, $name: drained: $expected"
      resumeNode
      ;;
  esac
done <<EOF
CPU node without nvidia-smi|veldrun-cpu01|$without_smi|8|left-alone no nvidia-smi and no /proc/driver/nvidia/gpus
CPU node whose nvidia-smi lists none|veldrun-cpu01|$with_smi|0|left-alone nvidia-smi -L
GPU node showing no GPU, never checked|$node|$without_smi|8|Veldrun: no check result recorded in @STATE@
EOF

# ---- The batch script, then slurmd's health check ---------------------------
# Settings that make the check meaningless fail the job before any node runs.
status=0
(cd "$work" && exec timeout 60 sbatch --wait --parsable --output="$work/job-%j.out" \
  "--export=ALL,PATH=$with_smi,VELDRUN=$work/bin/recording-veldrun,VELDRUN_PASSES=0,VELDRUN_CHECK_SCRIPT=$drain_script" \
  "$repo/contrib/slurm/veldrun-check.sbatch") >"$work/sbatch.txt" &
wait $! || status=$?
job=$(cat "$work/sbatch.txt")
[ "$status" -ne 0 ] && [ "$status" -ne 124 ] || fail "the job with VELDRUN_PASSES=0 ended with sbatch status $status"
grep -qF "veldrun-drain.sh: VELDRUN_PASSES must be a whole number of passes, at least 1, not '0'" "$work/job-$job.out" ||
  fail "the job with VELDRUN_PASSES=0 did not say why: $(cat "$work/job-$job.out")"
[ ! -e "$work/veldrun-ran" ] || fail "the job with VELDRUN_PASSES=0 ran Veldrun"
echo "slurm: job $job with VELDRUN_PASSES=0 refused before running anything"

# The real Veldrun finds no GPU here, while nvidia-smi lists eight: the job
# fails, records the result, and leaves the draining to the health check.
# In the background, so that a signal to this script is handled at once.
status=0
# The installed batch script finds the installed full check; VELDRUN in the
# environment overrides the settings file's.
(cd "$work" && exec timeout 120 sbatch --wait --parsable --output="$work/job-%j.out" \
  "--export=ALL,PATH=$with_smi,VELDRUN_CONFIG=$cluster_config,VELDRUN=$veldrun" \
  "$usr_local/share/veldrun/slurm/veldrun-check.sbatch") >"$work/sbatch.txt" &
wait $! || status=$?
job_ended=$(date +%s)
job=$(cat "$work/sbatch.txt")
[ -n "$job" ] || fail "sbatch submitted no job"
[ "$status" -ne 0 ] || fail "sbatch --wait reported success for a node without a GPU"
[ "$status" -ne 124 ] || fail "the job did not end within 120 s"
log=$work/job-$job.out
[ -f "$log" ] || fail "the job wrote no log"
kept=$(recorded "$cluster_state/$node.state" log)
reason="Veldrun found no GPU but the node has 8 (nvidia-smi -L): the NVIDIA driver 535.104.05 is older than the CUDA runtime Veldrun was built for; log $kept"
grep -qxF "$node: No suitable NVIDIA GPUs found. Aborting..." "$log" || fail "the job log lacks Veldrun's message"
grep -qxF "$node: FAILED: $reason" "$log" || fail "the job log does not say why the node failed"
[ "$(recorded "$cluster_state/$node.state" result)" = FAILED ] || fail "the job recorded $(cat "$cluster_state/$node.state")"
[ -f "$kept" ] && grep -qxF 'No suitable NVIDIA GPUs found. Aborting...' "$kept" || fail "the job kept no log at '$kept'"
job_info=$(timeout 10 scontrol show job "$job")
grep -qE 'JobState=FAILED' <<<"$job_info" || fail "the job ended as $(grep -oE 'JobState=[A-Z_]+' <<<"$job_info"), not FAILED"
grep -qE '^ *TRES=.*mem=1000M' <<<"$job_info" || fail "the job was not given all the node's memory: $job_info"
# --exclusive alone gives the job the node's GPUs but not its step.
grep -qE "^$node: GPUs Slurm gave the check: 8," "$log" || fail "the check's step was not given the node's 8 GPUs"
echo "slurm: job $job failed as it should (sbatch status $status) with all the node's memory:"
cat "$log"

# slurmd runs the health check every HealthCheckInterval seconds.
waitFor $((health_interval + 30)) nodeDrained ||
  fail "slurmd's health check did not drain the node within $((health_interval + 30))s (state: $(nodeState))"
[ "$(nodeReason)" = "$reason" ] || fail "the health check drained with '$(nodeReason)', not '$reason'"
took=$(sed -n 's/^health check ended with status 0 after \([0-9]*\)s$/\1/p' "$work/health.log" | sort -n | tail -n 1)
[ -n "$took" ] && [ "$took" -le 10 ] || fail "slurmd's health checks took up to ${took:-?}s: $(cat "$work/health.log")"
echo "slurm: slurmd's health check drained the node $(($(date +%s) - job_ended))s after the job, each check within ${took}s:"
echo "  $(nodeReason)"

# ---- The epilog --------------------------------------------------------------
# The README's Epilog line; then jobs that hold two of the eight GPUs, the
# whole node, and no GPU. What slurmd passes to the epilog is shown as it
# came. First the README's check by hand of a repaired node, with the
# cluster's settings, and the node back in service.
status=0
env PATH="$with_smi" VELDRUN_CONFIG="$cluster_config" VELDRUN_NODE="$node" \
  "$usr_local/libexec/veldrun/veldrun-drain.sh" >"$work/recheck.out" 2>&1 || status=$?
[ "$status" -eq 0 ] && [ "$(recorded "$cluster_state/$node.state" result)" = PASSED ] ||
  fail "the check by hand did not pass: $(tail -n 3 "$work/recheck.out")"
resumeNode
echo "$epilog_line" >>"$conf"
timeout 20 scontrol reconfigure
nodeSettled() { case $(nodeState) in idle | drained) return 0 ;; *) return 1 ;; esac; }
# Runs a job with the given options and waits for its epilog to end; sets job.
runJob() {
  local status=0
  (cd "$work" && exec timeout 60 sbatch --wait --parsable --output="$work/job-%j.out" "$@" --wrap=true) \
    >"$work/sbatch.txt" &
  wait $! || status=$?
  [ "$status" -eq 0 ] || fail "the job with $* failed (sbatch status $status)"
  job=$(cat "$work/sbatch.txt")
  epilogRan() { grep -q "^job $job: " "$work/epilog-env.log" 2>/dev/null; }
  waitFor 60 epilogRan || fail "no epilog ran for job $job ($*)"
  waitFor 60 nodeSettled || fail "the epilog of job $job ($*) did not end (state: $(nodeState))"
  echo "slurm: epilog of job $job ($*): slurmd passed $(grep "^job $job: " "$work/epilog-env.log" | cut -d' ' -f3-)"
}
before=$(recorded "$cluster_state/$node.state" time)
tested_before=$(wc -l <"$work/visible-veldrun.calls")

runJob --gres=gpu:2
given=$(grep "^job $job: " "$work/epilog-env.log" | sed -n 's/.* CUDA_VISIBLE_DEVICES=\([0-9,]*\) .*/\1/p')
[ "$(tr , '\n' <<<"$given" | grep -c .)" -eq 2 ] || fail "slurmd did not give the epilog of a job with two GPUs two: '$given'"
grep -qF "$node: PASSED: Veldrun PASSED on 2 GPUs in " "$work/epilog.log" &&
  grep -qF ", the GPUs of CUDA_VISIBLE_DEVICES=$given; the node's record, which speaks for all 8 GPUs, is left as it was" \
    "$work/epilog.log" || fail "the epilog of a job with two GPUs did not pass on them: $(tail -n 3 "$work/epilog.log")"
[ "$(tail -n 1 "$work/visible-veldrun.calls")" = "CUDA_VISIBLE_DEVICES=$given" ] ||
  fail "the epilog's Veldrun did not see exactly the job's GPUs: $(tail -n 1 "$work/visible-veldrun.calls")"
nodeIdle || fail "the epilog of a job with two GPUs took the node out of service: $(nodeReason)"
[ "$(recorded "$cluster_state/$node.state" time)" = "$before" ] || fail "a check of two GPUs replaced the node's record"
echo "slurm: the epilog tested the job's two GPUs ($given) and left the node in service and its record as it was"

soaks_before=$(wc -l <"$work/visible-soak.calls")
runJob --exclusive
[ "$(wc -l <"$work/visible-soak.calls")" -eq "$soaks_before" ] && [ "$(recorded "$cluster_state/$node.state" soak)" = off ] ||
  fail "the epilog ran the soak, which is off there by default: $(cat "$cluster_state/$node.state")"
given=$(grep "^job $job: " "$work/epilog-env.log" | sed -n 's/.* CUDA_VISIBLE_DEVICES=\([^ ]*\) .*/\1/p')
[ "$given" = 0,1,2,3,4,5,6,7 ] || fail "slurmd did not give the epilog of a whole-node job every GPU: '$given'"
[ "$(recorded "$cluster_state/$node.state" result)" = PASSED ] &&
  [ "$(recorded "$cluster_state/$node.state" gpus)" = 8 ] && [ "$(recorded "$cluster_state/$node.state" time)" != "$before" ] ||
  fail "the epilog of a whole-node job did not record a pass on eight GPUs: $(cat "$cluster_state/$node.state")"
nodeIdle || fail "the epilog of a whole-node job took the node out of service: $(nodeReason)"
echo "slurm: the epilog of a whole-node job tested all eight GPUs and recorded: $(recorded "$cluster_state/$node.state" reason)"

tested_before=$(wc -l <"$work/visible-veldrun.calls")
runJob
grep -qF "$node: job $job held no GPU here (SLURM_JOB_GPUS=" "$work/epilog.log" ||
  fail "the epilog of a job without GPUs did not say it tested nothing: $(tail -n 3 "$work/epilog.log")"
[ "$(wc -l <"$work/visible-veldrun.calls")" -eq "$tested_before" ] || fail "the epilog of a job without GPUs ran Veldrun"
echo "slurm: the epilog of a job without GPUs tested nothing"

# The real Veldrun finds no GPU here: the epilog drains the node.
writeClusterConfig "$veldrun"
runJob --gres=gpu:2
kept=$(recorded "$cluster_state/$node.state" log)
reason="Veldrun found no GPU but the node has 8 (nvidia-smi -L): the NVIDIA driver 535.104.05 is older than the CUDA runtime Veldrun was built for; log $kept"
waitFor 20 nodeDrained || fail "the epilog did not drain the node (state: $(nodeState))"
[ "$(nodeReason)" = "$reason" ] || fail "the epilog drained the node with '$(nodeReason)', not '$reason'"
[ -f "$kept" ] || fail "the epilog kept no log at '$kept'"
grep -qxF "$node: drained: $reason" "$work/epilog.log" || fail "the epilog did not drain the node: $(cat "$work/epilog.log")"
echo "slurm: the epilog drained the node: $(nodeReason)"

# ---- The periodic check ------------------------------------------------------
# The README's cron line, run as cron runs it, submits the batch job, which
# records a fresh result for the health check.
writeClusterConfig "$work/bin/visible-veldrun"
resumeNode
before=$(recorded "$cluster_state/$node.state" time)
sleep 1
read -r job state < <(submitAndWait "$(cut -d' ' -f7- <<<"$cron_line")")
[ "$state" = COMPLETED ] || fail "the cron line's job $job ended $state: $(cat "$cluster_logs/veldrun-check-$job.out" 2>&1)"
[ -f "$cluster_logs/veldrun-check-$job.out" ] || fail "the cron line's job wrote no log in $cluster_logs"
[ "$(recorded "$cluster_state/$node.state" result)" = PASSED ] &&
  [ "$(recorded "$cluster_state/$node.state" time)" -gt "$before" ] ||
  fail "the cron line's job recorded no fresh pass: $(cat "$cluster_state/$node.state")"
nodeIdle || fail "the node is out of service after the periodic check (state: $(nodeState))"
echo "slurm: the cron line submitted job $job, which recorded: $(recorded "$cluster_state/$node.state" reason)"
# The whole-node job's epilog, which runs no soak, has checked the node since:
# the node's last soak record and the soak's figures in the metrics remain.
[ "$(jsonValue "$cluster_state/$node.soak.json" "(r['verdict'], len(r['gpus']))")" = "('PASSED', 8)" ] ||
  fail "the node's last soak record is not the batch job's pass: $(cat "$cluster_state/$node.soak.json" 2>&1)"
promSamples "$work$metrics_dir/veldrun.prom" >"$work/metrics.samples" || fail "the cluster's metrics do not parse"
# Each GPU's median rate, in FLOP/s, is its record's TFLOP/s.
rates=$(jsonValue "$cluster_state/$node.soak.json" "sorted(repr(g['tflops_median'] * 1e12) for g in r['gpus'])")
[ "$(sed -n 's/^veldrun_soak_dgemm_median_flops .* //p' "$work/metrics.samples" | LC_ALL=C sort | paste -sd' ')" = \
  "$(tr -d "[],'" <<<"$rates")" ] &&
  grep -qxF "veldrun_soak_passed node=$node 1.0" "$work/metrics.samples" &&
  grep -qxF "veldrun_check_passed node=$node 1.0" "$work/metrics.samples" ||
  fail "the cluster's metrics lack the soak's figures after the epilog: $(cat "$work/metrics.samples")"
echo "slurm: nvidia-smi stand-in calls: $(sort "$STANDIN_CALLS" | uniq -c | tr -s ' ' | paste -sd ';')"

outcome=passed
echo "slurm: the rollout, the full check, the health check, the batch script, the epilog and the periodic check work on a real Slurm"
