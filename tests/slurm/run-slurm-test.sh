#!/usr/bin/env bash
# Runs the Slurm recipe of contrib/slurm on a real one-node Slurm cluster on
# localhost: installs Debian's Slurm and munge where they are missing, writes
# a minimal configuration into a temporary directory, with the health check
# and epilog lines of the README, starts munged, slurmctld and slurmd, and
# then checks that
#   - both scripts refuse settings that make the check meaningless, before
#     anything runs;
#   - killing the full check's process group, or sending the script alone the
#     terminate signal, ends the Veldrun it runs;
#   - the full check, run by hand, leaves a passing node in service and
#     drains a failing one with a reason that names the GPU (by bus id and
#     serial), the missing GPUs, the old driver or the limit, and the log it
#     kept;
#   - the health check drains within seconds on a recorded FAILED, a stale or
#     a missing result and a missing GPU, and leaves a node with a fresh
#     PASSED in service;
#   - the batch script, submitted with sbatch --wait, fails on this machine
#     without a GPU and records the result, and slurmd's own health check
#     then drains the node with it;
#   - the full check, run by slurmd as the epilog, drains the node.
# nvidia-smi is a stand-in on PATH that answers as on a node of eight H100s
# (tests/slurm/standin/nvidia-smi); multi-GPU runs that pass or fail use
# Veldrun's own code on the project's simulated GPUs.
# Every daemon it started, and every process started under it, is stopped by
# its process id on the way out, whatever the outcome.
#
# usage: run-slurm-test.sh [VELDRUN [SIM_VELDRUN [INJECT_LIBRARY]]]
#   VELDRUN         the real binary (default: build/Veldrun)
#   SIM_VELDRUN     Veldrun on simulated GPUs
#                   (default: build/tools/fault_inject/tests/veldrun_on_sim)
#   INJECT_LIBRARY  the fault-injection library
#                   (default: build/tools/fault_inject/libveldrun_fault_inject.so)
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
[ "$(id -u)" -eq 0 ] || { echo "FAIL: the Slurm test must run as root" >&2; exit 1; }
drain_script=$repo/contrib/slurm/veldrun-drain.sh
health_script=$repo/contrib/slurm/veldrun-health.sh

if ! command -v slurmctld >/dev/null || ! command -v slurmd >/dev/null || ! command -v sbatch >/dev/null ||
  ! command -v munged >/dev/null; then
  timeout 300 apt-get update
  DEBIAN_FRONTEND=noninteractive timeout 600 apt-get install -y --no-install-recommends slurm-wlm munge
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
veldrun-health.sh VELDRUN_MAX_AGE=0 VELDRUN_MAX_AGE must be a whole number above 0 with s, m, h or d, not '0'
veldrun-health.sh VELDRUN_MAX_AGE=soon VELDRUN_MAX_AGE must be a whole number above 0 with s, m, h or d, not 'soon'
veldrun-health.sh VELDRUN_GPUS=eight VELDRUN_GPUS must be the number of GPUs the node should have, at least 1, not 'eight'
EOF
echo "slurm: both scripts refuse meaningless settings before running anything"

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
PATH=$with_smi VELDRUN=$sim_veldrun VELDRUN_SIM_DEVICES=8 VELDRUN_STATE_DIR=$work/not-a-folder/state \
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

# The scripts as an operator installs them: wrappers that set the variables
# and run the scripts, where the README's slurm.conf lines point (here
# $work/libexec/veldrun instead of /usr/libexec/veldrun). The health check's
# wrapper also logs each run and its duration for this test.
mkdir -p "$work/libexec/veldrun"
cat >"$work/libexec/veldrun/veldrun-health.sh" <<EOF
#!/bin/bash
export SLURM_CONF='$conf' PATH='$with_smi' VELDRUN_STATE_DIR='$cluster_state'
export STANDIN_CALLS='$STANDIN_CALLS' VELDRUN_TEST_RUN='$work'
started=\$(date +%s)
'$health_script' >>'$work/health.log' 2>&1
status=\$?
echo "health check ended with status \$status after \$((\$(date +%s) - started))s" >>'$work/health.log'
exit \$status
EOF
cat >"$work/libexec/veldrun/veldrun-drain.sh" <<EOF
#!/bin/sh
export SLURM_CONF='$conf' PATH='$with_smi' VELDRUN='$veldrun' VELDRUN_TIMEOUT=60s
export VELDRUN_STATE_DIR='$cluster_state' VELDRUN_LOG_DIR='$cluster_logs'
export STANDIN_CALLS='$STANDIN_CALLS' VELDRUN_TEST_RUN='$work'
exec '$drain_script' >>'$work/epilog.log' 2>&1
EOF
chmod 0755 "$work"/libexec/veldrun/*.sh

# The README's slurm.conf lines for the two roles, each exactly once.
readmeLines() {
  local lines
  lines=$(grep -E "^($1)=/usr/libexec/veldrun/" "$repo/README.md" | sed "s|=/usr/libexec/veldrun/|=$work/libexec/veldrun/|")
  [ -n "$lines" ] && [ "$(wc -l <<<"$lines")" -eq 1 ] || fail "the README should show one '$1=' line: $lines"
  echo "$lines"
}
health_program=$(readmeLines HealthCheckProgram)
health_lines=$health_program$'\n'$(grep -E '^HealthCheck(Interval|NodeState)=' "$repo/README.md")
[ "$(wc -l <<<"$health_lines")" -eq 3 ] || fail "the README should show the three HealthCheck lines once: $health_lines"
epilog_line=$(readmeLines Epilog)
health_interval=$(sed -n 's/^HealthCheckInterval=//p' <<<"$health_lines")

# A fresh PASSED result for the node, from the full check run by hand on
# eight simulated GPUs, so that the health check slurmd runs when it starts
# leaves the node in service.
status=0
PATH=$with_smi VELDRUN=$sim_veldrun VELDRUN_SIM_DEVICES=8 VELDRUN_STATE_DIR=$cluster_state \
  VELDRUN_LOG_DIR=$cluster_logs VELDRUN_NODE=$node "$drain_script" --no-drain >"$work/seed.out" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "the full check on eight simulated GPUs failed: $(tail -n 5 "$work/seed.out")"

# Eight GPUs in Slurm's configuration, so that the batch job must ask for
# them by name to give them to its step; their device files are stand-ins
# (character devices like /dev/null), since slurmd counts the files.
mkdir "$work/dev"
for index in 0 1 2 3 4 5 6 7; do mknod "$work/dev/nvidia$index" c 1 3; done
echo "Name=gpu File=$work/dev/nvidia[0-7]" >"$work/gres.conf"

# No systemd and no cgroups here: processes are tracked through /proc and
# tasks are not bound; everything runs as root.
cat >"$conf" <<EOF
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
$health_lines
NodeName=$node NodeAddr=127.0.0.1 CPUs=1 RealMemory=1000 Gres=gpu:8 State=UNKNOWN
PartitionName=check Nodes=$node Default=YES MaxTime=INFINITE State=UP
EOF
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
grep -q "in service: Veldrun PASSED on 8 GPUs" "$work/health.log" ||
  fail "slurmd's first health check did not leave the node in service: $(cat "$work/health.log" 2>&1)"
echo "slurm: one-node cluster up on $node (slurmctld port $ctld_port, slurmd port $slurmd_port);" \
  "slurmd's health check found the fresh PASSED result"

# The value of KEY in a result file.
recorded() { sed -n "s/^$2=//p" "$1"; }

# Whether two reasons are the same, but for the seconds a run took.
sameReason() { [ "$(sed -E 's/after [0-9]+s/after Ns/' <<<"$1")" = "$(sed -E 's/after [0-9]+s/after Ns/' <<<"$2")" ]; }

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
    VELDRUN_NODE="$node" HANG_PID_FILE="$dir/hang.pid" $settings timeout 60 "$drain_script" >"$dir.out" 2>&1 ||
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
    # The device that failed is whichever stored its ordinal last; the reason
    # must name that one, by nvidia-smi's index, bus id and serial.
    device=$(sed -n 's/^ERROR: Failed with device \([0-7]\)\. Veldrun FAILED\.$/\1/p' "$log")
    [ -n "$device" ] || fail "$name: the log lacks Veldrun's FAILED line: $(tail -n 5 "$log")"
    # Where the GPUs are restricted, the device is the one at its place in
    # CUDA_VISIBLE_DEVICES.
    index=$device
    if [[ $settings =~ CUDA_VISIBLE_DEVICES=([0-9,]+) ]]; then
      IFS=, read -r -a visible <<<"${BASH_REMATCH[1]}"
      index=${visible[$device]}
    fi
    expected="Veldrun FAILED on GPU $index (bus ${bus_ids[$index]}, serial ${serials[$index]}, $h100):"
    expected+=" $wrong_element $device"
    grep -qxF 'nvidia-smi --query-gpu=index,pci.bus_id,serial,name --format=csv,noheader' "$STANDIN_CALLS" ||
      fail "$name: the GPU was not looked up with nvidia-smi"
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
hang|$with_smi|$work/bin/hanging-veldrun|VELDRUN_TIMEOUT=2s|Veldrun did not finish within 2s (last line: deviceCount = 8)
killed after its limit|$with_smi|$work/bin/stubborn-veldrun|VELDRUN_TIMEOUT=1s|Veldrun did not finish within 1s (last line: Device 0: i = 384)
killed before its limit|$with_smi|$work/bin/killed-veldrun|VELDRUN_TIMEOUT=60s|Veldrun was killed (signal 9) after Ns, before its limit; out of memory?
EOF

# ---- The health check by hand ----------------------------------------------
# Run as slurmd runs it, with no environment but its settings, under slurmd's
# 60 s limit; it must decide within a few seconds. Each case has its own
# result folder, filled from the results the full check recorded above.
passed_state=$work/case-1/state/$node.state
failed_state=$work/case-2/state/$node.state
failed_reason=$(recorded "$failed_state" reason)
passed_date=$(recorded "$passed_state" date)
eight_days_ago=$(($(date -u +%s) - 8 * 86400))
while IFS='|' read -r name fixture smi_gpus expected; do
  dir=$work/health-$name
  mkdir -p "$dir"
  case $fixture in
    passed) cp "$passed_state" "$dir/$node.state" ;;
    failed) cp "$failed_state" "$dir/$node.state" ;;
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
  env -i PATH="$with_smi" SLURM_CONF="$conf" VELDRUN_STATE_DIR="$dir" STANDIN_GPUS="$smi_gpus" \
    STANDIN_CALLS="$STANDIN_CALLS" VELDRUN_TEST_RUN="$work" timeout 60 "$health_script" >"$dir.out" 2>&1 || status=$?
  took=$(($(date +%s) - started))
  [ "$status" -eq 0 ] || fail "health check, $name: status $status: $(cat "$dir.out")"
  [ "$took" -le 10 ] || fail "health check, $name: took ${took}s"
  expected=${expected//@STATE@/$dir/$node.state}
  expected=${expected//@FAILED@/$failed_reason}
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
stale|stale|8|Veldrun: the last check, at @DATE@, is older than 7d
no-result|none|8|Veldrun: no check result recorded in @STATE@
garbled-result|garbled|8|Veldrun: the check result @STATE@ cannot be read
gpu-missing|passed|7|Veldrun: the node shows 7 GPUs (nvidia-smi -L), expected 8 (the check at @DATE@ tested 8)
already-drained|failed|8|GPU 3 reseated, awaiting a check
EOF_CASES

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
(cd "$work" && exec timeout 120 sbatch --wait --parsable --output="$work/job-%j.out" \
  "--export=ALL,PATH=$with_smi,VELDRUN=$veldrun,VELDRUN_TIMEOUT=60s,VELDRUN_CHECK_SCRIPT=$drain_script,VELDRUN_STATE_DIR=$cluster_state,VELDRUN_LOG_DIR=$cluster_logs" \
  "$repo/contrib/slurm/veldrun-check.sbatch") >"$work/sbatch.txt" &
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
# A check by hand that passes, and the node back in service, as an operator
# returns a repaired node; then the README's Epilog line, and a job.
status=0
PATH=$with_smi VELDRUN=$sim_veldrun VELDRUN_SIM_DEVICES=8 VELDRUN_STATE_DIR=$cluster_state \
  VELDRUN_LOG_DIR=$cluster_logs VELDRUN_NODE=$node "$drain_script" >"$work/recheck.out" 2>&1 || status=$?
[ "$status" -eq 0 ] && [ "$(recorded "$cluster_state/$node.state" result)" = PASSED ] ||
  fail "the check by hand did not pass: $(tail -n 3 "$work/recheck.out")"
resumeNode
echo "$epilog_line" >>"$conf"
timeout 20 scontrol reconfigure
status=0
(cd "$work" && exec timeout 60 sbatch --wait --parsable --output="$work/job-%j.out" --wrap=true) >"$work/sbatch.txt" &
wait $! || status=$?
[ "$status" -eq 0 ] || fail "a plain job failed (sbatch status $status)"
waitFor 60 nodeDrained || fail "the epilog did not drain the node (state: $(nodeState))"
kept=$(recorded "$cluster_state/$node.state" log)
reason="Veldrun found no GPU but the node has 8 (nvidia-smi -L): the NVIDIA driver 535.104.05 is older than the CUDA runtime Veldrun was built for; log $kept"
[ "$(nodeReason)" = "$reason" ] || fail "the epilog drained the node with '$(nodeReason)', not '$reason'"
[ -f "$kept" ] || fail "the epilog kept no log at '$kept'"
grep -qxF "$node: drained: $reason" "$work/epilog.log" || fail "the epilog did not drain the node: $(cat "$work/epilog.log")"
echo "slurm: the epilog drained the node: $(nodeReason)"
echo "slurm: nvidia-smi stand-in calls: $(sort "$STANDIN_CALLS" | uniq -c | tr -s ' ' | paste -sd ';')"

outcome=passed
echo "slurm: the full check, the health check, the batch script and the epilog work on a real Slurm"
