#!/bin/bash
# The full check of this node: runs Veldrun on every GPU, then, where it
# passed, veldrun-soak on the same GPUs; keeps the output of a failing run in
# a log file and the soak's JSON record beside it, records the result for
# veldrun-health.sh, writes the metrics for node_exporter where asked, and
# drains the node in Slurm when the check fails, with a reason that names the
# GPU and the log. Run it as root on the node, where its time is not bounded
# by slurmd: as the epilog (slurmd waits for it unless PrologEpilogTimeout is
# set), by hand, or from veldrun-check.sbatch with --no-drain.
#
#   Epilog=PREFIX/libexec/veldrun/veldrun-drain.sh
#
# Which GPUs: those CUDA_VISIBLE_DEVICES lists where it is set (slurmd sets
# it for an epilog to the GPUs the job held, and srun for the batch job's
# step), every GPU of the node where it is not. As the epilog of a job that
# held no GPU it tests nothing: the node's other GPUs may be another job's.
# A run that covered only some of the node's GPUs drains the node when it
# fails, but leaves the node's recorded result, which speaks for every GPU,
# as it was when it passes.
#
# Never as slurmd's HealthCheckProgram: slurmd kills that after 60 seconds,
# long before a pass ends; veldrun-health.sh is made for that place.
#
# usage: veldrun-drain.sh [--no-drain | --check-settings]
#   --no-drain        record and report the result, but leave draining to
#                     veldrun-health.sh; exit 1 when the check failed
#   --check-settings  only check the settings below, and exit
#
# Exit status: 0 when the node passed or has been drained; 1 when the node
# failed and could not be drained (or, with --no-drain, when it failed), so
# that Slurm's own handling of a failing epilog still takes it out of
# service; 2 when a setting is refused, before anything runs; 128 + N when
# the script was stopped by signal N, after stopping Veldrun.
#
# Settings, from /etc/veldrun.conf (VELDRUN_CONFIG names another; empty for
# none), where the environment does not set them:
#   VELDRUN            the Veldrun binary (default: the one installed beside
#                      these scripts, or Veldrun from PATH)
#   VELDRUN_SPEED      the speed setting, 0, 1 or 2 (default: 2, the fastest)
#   VELDRUN_PASSES     the number of passes, at least 1 (default: 1)
#   VELDRUN_TIMEOUT    the limit of the run: a whole number with s, m, h or d
#                      (default: 30m); Veldrun gets 30 s more to end
#   VELDRUN_GPUS       the number of GPUs the node must have (default: the
#                      number nvidia-smi -L lists; no check without it)
#   VELDRUN_MIN_FREE   the share of each GPU's memory, in percent, that must
#                      be free when Veldrun sizes its test (default: 90)
#   VELDRUN_SOAK       the veldrun-soak binary (default: the one installed
#                      beside Veldrun, or veldrun-soak from PATH)
#   VELDRUN_SOAK_TIME  how long veldrun-soak loads the GPUs after Veldrun
#                      passed, in the batch job and by hand: a whole number
#                      with s, m or h, or off (default: 5m); it gets 5
#                      minutes more to set up, finish its round and end
#   VELDRUN_EPILOG_SOAK_TIME  the same for the epilog (default: off: every
#                      minute there is a minute the node takes no job)
#   VELDRUN_SOAK_OPTIONS  more options for veldrun-soak, its thresholds
#                      (default: none), such as "--slow 15 --ignore-xid 13,31";
#                      refused when it names --time, --json, --gpus or --seed (the
#                      check's own), or when veldrun-soak refuses it
#   VELDRUN_SOAK_SEED  veldrun-soak's --seed: daily (the default: every node
#                      checked on the same UTC day multiplies the same data,
#                      so that veldrun-fleet can compare their products) or
#                      a number
#   VELDRUN_FLEET_DIR  a shared folder where every soak record is kept for
#                      veldrun-fleet, as NODE/YYYY-MM-DDTHH:MM:SSZ.soak.json
#                      (UTC start of the soak), written atomically (default:
#                      none kept)
#   VELDRUN_METRICS_DIR  a folder where each check writes veldrun.prom for
#                      node_exporter's textfile collector (default: none)
#   VELDRUN_STATE_DIR  where the result is recorded, as NODE.state
#                      (default: /var/lib/veldrun)
#   VELDRUN_LOG_DIR    where the log of each run is kept (default:
#                      /var/log/veldrun); logs of passing runs are removed,
#                      the others are never deleted
#   VELDRUN_NODE       the node's name in Slurm (environment only; default:
#                      SLURMD_NODENAME, which slurmd sets for an epilog, or
#                      else the short host name)
set -u -o pipefail

veldrunScript=veldrun-drain.sh
# shellcheck source=contrib/slurm/veldrun-common.sh
. "$(dirname "$(readlink -f "$0")")/veldrun-common.sh" || {
  echo "$veldrunScript: veldrun-common.sh must lie beside it" >&2
  exit 2
}

KILL_GRACE=30 # seconds Veldrun gets to end after the terminate signal

mode=drain
case $# in
  0) ;;
  1) case $1 in
       --no-drain) mode=record ;;
       --check-settings) mode=settings ;;
       *) veldrunRefuse "usage: veldrun-drain.sh [--no-drain | --check-settings]" ;;
     esac ;;
  *) veldrunRefuse "usage: veldrun-drain.sh [--no-drain | --check-settings]" ;;
esac

: "${VELDRUN:=$veldrunInstalledBinary}" "${VELDRUN_SPEED:=2}" "${VELDRUN_PASSES:=1}" "${VELDRUN_TIMEOUT:=30m}"
: "${VELDRUN_MIN_FREE:=90}" "${VELDRUN_SOAK:=$veldrunInstalledSoak}" "${VELDRUN_SOAK_TIME:=5m}"
: "${VELDRUN_EPILOG_SOAK_TIME:=off}" "${VELDRUN_METRICS_DIR:=}" "${VELDRUN_SOAK_OPTIONS:=}" "${VELDRUN_SOAK_SEED:=daily}"
: "${VELDRUN_FLEET_DIR:=}"
[[ $VELDRUN_SPEED =~ ^[012]$ ]] || veldrunRefuse "VELDRUN_SPEED must be 0, 1 or 2, not '$VELDRUN_SPEED'"
[[ $VELDRUN_PASSES =~ ^[1-9][0-9]{0,8}$ ]] ||
  veldrunRefuse "VELDRUN_PASSES must be a whole number of passes, at least 1, not '$VELDRUN_PASSES'"
limitSeconds=$(veldrunDurationSeconds "$VELDRUN_TIMEOUT") ||
  veldrunRefuse "VELDRUN_TIMEOUT must be a whole number above 0 with s, m, h or d, not '$VELDRUN_TIMEOUT'"
[[ $VELDRUN_MIN_FREE =~ ^([1-9][0-9]?|100)$ ]] ||
  veldrunRefuse "VELDRUN_MIN_FREE must be a share of a GPU's memory in percent, 1 to 100, not '$VELDRUN_MIN_FREE'"
veldrunCheckGpusSetting
for setting in VELDRUN_SOAK_TIME VELDRUN_EPILOG_SOAK_TIME; do
  [ "${!setting}" = off ] || { veldrunDurationSeconds "${!setting}" >/dev/null && [[ ${!setting} =~ [0-9][smh]?$ ]]; } ||
    veldrunRefuse "$setting must be off or a whole number above 0 with s, m or h, not '${!setting}'"
done
[ -z "$VELDRUN_METRICS_DIR" ] || [[ $VELDRUN_METRICS_DIR == /* ]] ||
  veldrunRefuse "VELDRUN_METRICS_DIR must be an absolute path, not '$VELDRUN_METRICS_DIR'"
[[ $VELDRUN_SOAK_SEED =~ ^(daily|0|[1-9][0-9]{0,19})$ ]] ||
  veldrunRefuse "VELDRUN_SOAK_SEED must be daily or a whole number, not '$VELDRUN_SOAK_SEED'"
[ -z "$VELDRUN_FLEET_DIR" ] || [[ $VELDRUN_FLEET_DIR == /* ]] ||
  veldrunRefuse "VELDRUN_FLEET_DIR must be an absolute path, not '$VELDRUN_FLEET_DIR'"
# The soak's options are words without quoting; those the check sets itself
# are refused, and the rest are put to veldrun-soak, which checks every
# option and value before it would touch a GPU, where it is installed.
read -r -a soakOptions <<<"$VELDRUN_SOAK_OPTIONS"
for option in "${soakOptions[@]}"; do
  [[ $option =~ ^[A-Za-z0-9=,.:_+-]+$ ]] ||
    veldrunRefuse "VELDRUN_SOAK_OPTIONS may hold only options and plain values, not '$option'"
  # Short options may be bundled (-qt5m) and long ones abbreviated (--ti).
  owned=
  if [[ $option =~ ^-[A-Za-z]*[tjgshV] ]]; then owned=1; fi
  if [[ $option == --?* ]]; then
    for name in time json gpus seed help version; do
      [[ $name != "${option#--}" && $name == "${option#--}"* ]] || [[ ${option%%=*} == "--$name" ]] || continue
      owned=1
    done
  fi
  [ -z "$owned" ] || veldrunRefuse "VELDRUN_SOAK_OPTIONS must not set $option: the check sets it"
done
if [ ${#soakOptions[@]} -gt 0 ] && command -v "$VELDRUN_SOAK" >/dev/null &&
  ! soakRefusal=$("$VELDRUN_SOAK" "${soakOptions[@]}" --version 2>&1 >/dev/null); then
  veldrunRefuse "VELDRUN_SOAK_OPTIONS is refused by $VELDRUN_SOAK: $(head -n 1 <<<"$soakRefusal")"
fi
[ "$mode" != settings ] || exit 0

# The GPUs slurmd gave the job whose epilog this is; a job that held none
# leaves the node's GPUs to the jobs that hold them.
inEpilog=
if [ "${SLURM_SCRIPT_CONTEXT-}" = epilog_slurmd ]; then inEpilog=1; fi
if [ -n "$inEpilog" ] && [ -z "${CUDA_VISIBLE_DEVICES-}" ]; then
  echo "$veldrunNode: job ${SLURM_JOB_ID-?} held no GPU here (SLURM_JOB_GPUS=${SLURM_JOB_GPUS-(not set)}): nothing tested, the record is left as it was"
  exit 0
fi

started=$(date -u +%s)
logFile=$VELDRUN_LOG_DIR/veldrun-$veldrunNode-$(date -u -d "@$started" +%Y%m%dT%H%M%SZ)-$$.log

# Writes one line to the log, marked as the script's own.
note() { echo "veldrun-drain: $*" >>"$logFile"; }

# nvidia-smi's index of Veldrun's device ordinal $1, empty where it cannot be
# told. With CUDA_DEVICE_ORDER=PCI_BUS_ID the ordinal is nvidia-smi's index,
# or, where CUDA_VISIBLE_DEVICES lists indices, the index at that place of
# the list.
gpuIndex() {
  local visible index=$1
  if [ -n "${CUDA_VISIBLE_DEVICES-}" ]; then
    IFS=, read -r -a visible <<<"$CUDA_VISIBLE_DEVICES"
    index=${visible[$1]-}
  fi
  [[ $index =~ ^[0-9]+$ ]] && echo "$index"
}

# The GPU behind Veldrun's device ordinal $1, for a reason.
gpuName() {
  local index
  if index=$(gpuIndex "$1"); then
    veldrunGpuWords "$index"
  else
    echo "CUDA device $1 (CUDA_VISIBLE_DEVICES=${CUDA_VISIBLE_DEVICES-})"
  fi
}

# The soak's duration in seconds where it runs, empty where it is off.
SOAK_MARGIN=300 # seconds the soak gets beyond its --time: setting up, its last round, the record
soakSetting=VELDRUN_SOAK_TIME
[ -z "$inEpilog" ] || soakSetting=VELDRUN_EPILOG_SOAK_TIME
soakTime=${!soakSetting}
soakSeconds=
[ "$soakTime" = off ] || soakSeconds=$(veldrunDurationSeconds "$soakTime")
soakRecord=${logFile%.log}.soak.json
soakVerdict=off

# Veldrun's lines that say what failed, one a line: every failure line but
# the verdict ("ERROR: Failed with device d. Veldrun FAILED.").
failureLines() {
  grep -E '^(Error|ERROR|cudaSetDevice|Could not|No suitable)' "$logFile" | grep -v '^ERROR: Failed with device '
}

# The device a failure line names, if it names one.
lineDevice() { sed -n -E 's/.*(device |cudaSetDevice\()([0-9]+)\b.*/\2/p' <<<"$1"; }

# The line that says Veldrun could not allocate host memory.
HOST_MEMORY_LINE='ERROR: malloc of c_h failed. Aborting.'

# The reason for a run that failed on GPUs, from Veldrun's failure lines and
# the device $1 of its verdict. Each worker that fails writes one line, most
# without its device, and its lines interleave with the others': a line goes
# with a GPU only where it names the device, or where it is the only one;
# the others are quoted as lines that name no GPU. A failed host allocation
# is the node's problem, and is said so without blaming a GPU.
failedGpusReason() {
  local verdict=$1 line device ordinal words reason=
  local -a lines named=() unnamed=()
  local -A lineOf=()
  mapfile -t lines < <(failureLines)
  local host=
  for line in "${lines[@]}"; do
    if [ "$line" = "$HOST_MEMORY_LINE" ]; then
      host=1
      continue
    fi
    device=$(lineDevice "$line")
    if [ -n "$device" ] && [ -z "${lineOf[$device]+set}" ]; then
      lineOf[$device]=$line
    else
      unnamed+=("$line")
    fi
  done
  # The only failure line, naming no device, is the verdict's device's.
  if [ -z "$host" ] && [ ${#lines[@]} -eq 1 ] && [ ${#unnamed[@]} -eq 1 ] && [[ $verdict =~ ^[0-9]+$ ]]; then
    lineOf[$verdict]=${unnamed[0]}
    unnamed=()
  fi
  if [[ $verdict =~ ^[0-9]+$ ]] && [ -z "${lineOf[$verdict]+set}" ] && { [ -z "$host" ] || [ ${#unnamed[@]} -gt 0 ]; }; then
    lineOf[$verdict]=
  fi
  for ordinal in $(printf '%s\n' "${!lineOf[@]}" | sort -n); do
    words=$(gpuName "$ordinal")
    named+=("$words${lineOf[$ordinal]:+: ${lineOf[$ordinal]}}")
  done
  if [ -n "$host" ]; then
    reason="Veldrun could not allocate host memory ($HOST_MEMORY_LINE): a problem of the node, not of a GPU; $(hostMemory)"
    [ ${#named[@]} -eq 0 ] && [ ${#unnamed[@]} -eq 0 ] && { echo "$reason"; return; }
    reason+="; besides, "
  fi
  local failed=${#lines[@]}
  [ -z "$host" ] || failed=$((failed - 1))
  [ "$failed" -ge ${#named[@]} ] || failed=${#named[@]}
  if [ "$failed" -le 1 ] && [ ${#named[@]} -eq 1 ]; then
    reason+="Veldrun FAILED on ${named[0]}"
  else
    reason+="Veldrun FAILED on $failed GPUs"
    [ ${#named[@]} -eq 0 ] || reason+=": $(printf '%s; ' "${named[@]}")"
    reason=${reason%; }
    [ "$failed" -le ${#named[@]} ] || reason+="${named[0]:+; }$((failed - ${#named[@]})) more that no line names"
    [ ${#unnamed[@]} -eq 0 ] || reason+="; lines that name no GPU: $(printf "'%s', " "${unnamed[@]}")"
    reason=${reason%, }
  fi
  echo "$reason"
}

# The node's memory now, for a reason about host memory.
hostMemory() {
  awk '$1 == "MemAvailable:" { available = int($2 / 1024) } $1 == "MemTotal:" { total = int($2 / 1024) }
    END { printf "the node has %d MiB of %d MiB available now", available, total }' /proc/meminfo
}

# The last line Veldrun (or timeout) wrote.
lastLine() { grep -v '^veldrun-drain: ' "$logFile" | tail -n 1; }

# The reason for a run that ended with status $1 and found no GPU.
noGpuReason() {
  local driver
  local counted=0
  veldrunCountGpus || counted=$?
  if [ "$counted" -eq 0 ] && [ "$gpusShown" -gt 0 ]; then
    # The CUDA runtime sees no device although the NVIDIA driver shows some:
    # the driver is too old for the runtime Veldrun was built with.
    if [ -r /proc/driver/nvidia/version ]; then
      driver=$(awk 'NR == 1 { for (f = 1; f <= NF; ++f) if ($f ~ /^[0-9]+\.[0-9]+(\.[0-9]+)?$/) { print $f; exit } }' \
        /proc/driver/nvidia/version)
    else
      driver=$(veldrunNvidiaSmi --query-gpu=driver_version --format=csv,noheader | head -n 1)
    fi
    [[ $driver =~ ^[0-9.]+$ ]] || driver=
    echo "Veldrun found no GPU but the node has $gpusShown ($gpusShownBy):" \
      "the NVIDIA driver${driver:+ $driver} is older than the CUDA runtime Veldrun was built for"
  else
    local trouble=
    [ "$counted" -eq 0 ] || trouble="; $gpusShownBy"
    echo "Veldrun found no GPU (status $1): $(failureLines | head -n 1)$trouble"
  fi
}

# Sets result (PASSED or FAILED), reason and gpusTested from the run's status
# and its log.
judgeRun() {
  local status=$1 elapsed=$2 device found completed
  result=FAILED
  gpusTested=
  case $status in
    0)
      found=$(sed -n 's/^deviceCount = \([0-9]*\)$/\1/p' "$logFile" | head -n 1)
      completed=$(grep -cE '^Device [0-9]+ completed successfully$' "$logFile")
      if ! grep -qxF 'Veldrun PASSED.' "$logFile"; then
        reason="Veldrun ended with status 0 but did not print 'Veldrun PASSED.'"
      elif [ -n "$expected" ] && { [ "${found:-0}" -ne "$expected" ] || [ "$completed" -ne "$expected" ]; }; then
        reason="Veldrun tested $completed GPUs (deviceCount = ${found:-unknown}), expected $expected ($expectedBy)"
      else
        result=PASSED
        gpusTested=$completed
        reason="Veldrun PASSED on $completed GPUs in ${elapsed}s (speed $VELDRUN_SPEED, passes $VELDRUN_PASSES)"
      fi
      ;;
    124 | 137)
      if [ "$status" -eq 124 ] || [ "$elapsed" -ge "$limitSeconds" ]; then
        reason="Veldrun did not finish within $VELDRUN_TIMEOUT (last line: $(lastLine))"
      else
        reason="Veldrun was killed (signal 9) after ${elapsed}s, before its limit; out of memory?"
      fi
      ;;
    126 | 127) reason="Veldrun could not run (status $status): $(lastLine)" ;;
    *)
      device=$(sed -n 's/^ERROR: Failed with device \(-\{0,1\}[0-9]*\)\. Veldrun FAILED\.$/\1/p' "$logFile" | head -n 1)
      if grep -qxF 'No suitable NVIDIA GPUs found. Aborting...' "$logFile"; then
        reason=$(noGpuReason "$status")
      elif [[ $device =~ ^[0-9]+$ ]]; then
        reason=$(failedGpusReason "$device")
      elif [ "$status" -gt 128 ]; then
        reason="Veldrun was killed by signal $((status - 128)) after ${elapsed}s: $(lastLine)"
      else
        reason="Veldrun failed (status $status): $(failedGpusReason '')"
        reason=${reason/: Veldrun FAILED on /: on }
      fi
      ;;
  esac
  reason=${reason//[$'\n\r']/ }
}

# The free MiB Veldrun found on each device, one "ORDINAL MiB" a line. Its
# "freeMem(MB)" lines name no device and interleave, but each gives the
# device's bound on the order, iterSize, and the device then tests every
# order from 128 up to iterSize less one step: so a device's largest order
# tells which lines can be its own (none at all: a bound of 128 or less).
# Where several lines share that bound the smallest free memory is taken,
# so that a busy GPU can never pass for an idle one.
# shellcheck disable=SC2317 # called through AFTER_PASS_CHECKS
freeMemoryOfDevices() {
  awk -v devices="$1" -v step=$((128 >> (2 - VELDRUN_SPEED))) '
    BEGIN { lines = 0 }
    /^freeMem\(MB\) = [0-9]+ +iterSize = [0-9]+$/ { free[lines] = $3; bound[lines] = $6; ++lines }
    /^Device [0-9]+: i = [0-9]+$/ {
      device = $2; sub(/:$/, "", device)
      if ($5 + 0 > largest[device] + 0) largest[device] = $5 + 0
    }
    END {
      for (device = 0; device < devices; ++device) {
        least = -1
        for (line = 0; line < lines; ++line) {
          if (device in largest) mine = bound[line] == largest[device] + step
          else mine = bound[line] <= 128
          if (mine && (least < 0 || free[line] < least)) least = free[line]
        }
        if (least < 0) for (line = 0; line < lines; ++line) if (least < 0 || free[line] < least) least = free[line]
        if (least >= 0) print device, least
      }
    }' "$logFile"
}

# After a pass: fails the node when a GPU had less than VELDRUN_MIN_FREE
# percent of its memory free (nvidia-smi's total) when Veldrun sized its
# test, since Veldrun then tests only the small orders that fit, naming the
# GPU and the processes nvidia-smi shows on it.
# shellcheck disable=SC2317 # called through AFTER_PASS_CHECKS
checkFreeMemory() {
  local ordinal free index total bus busy=() uncompared=0
  while read -r ordinal free; do
    total=
    if index=$(gpuIndex "$ordinal"); then total=$(veldrunGpuField "$index" 4); fi
    if ! [[ $total =~ ^[0-9]+$ ]]; then
      note "free memory of CUDA device $ordinal not compared: nvidia-smi gives no total"
      uncompared=$((uncompared + 1))
      continue
    fi
    note "GPU $index: $free of $total MiB free when Veldrun sized its test"
    if [ $((free * 100)) -lt $((VELDRUN_MIN_FREE * total)) ]; then
      bus=$(veldrunGpuField "$index" 2)
      busy+=("$(veldrunGpuWords "$index") was busy: $free of $total MiB free; processes: $(veldrunGpuProcesses "$bus")")
    fi
  done < <(freeMemoryOfDevices "$gpusTested")
  # A pass says so where it could not tell whether a GPU was busy.
  [ "$uncompared" -eq 0 ] || reason+="; free memory of $uncompared GPUs not compared (no total from nvidia-smi)"
  [ ${#busy[@]} -gt 0 ] || return 0
  result=FAILED
  reason="Veldrun PASSED, but with less than $VELDRUN_MIN_FREE% of a GPU's memory free it tested only small orders: $(printf '%s; ' "${busy[@]}")"
  reason=${reason%; }
}

# The record veldrun-record.py reads: the soak's verdict from its JSON record,
# and the metrics. Beside these scripts.
recordTool=$(dirname "$(readlink -f "$0")")/veldrun-record.py

# veldrun-record.py with nvidia-smi's table of the node's GPUs at hand.
recordTool() { VELDRUN_GPU_TABLE=$veldrunGpuTableText python3 "$recordTool" "$@"; }

# The reason for a soak that ended with status $1 after $2 seconds, where its
# record cannot speak: it was refused, found nothing to test, or was stopped.
# shellcheck disable=SC2317 # called from runSoak
soakStatusReason() {
  local status=$1 elapsed=$2 last
  last=$(lastLine)
  case $status in
    2) echo "Veldrun soak refused its settings (status 2): $last" ;;
    3) echo "Veldrun soak tested nothing (status 3): $last" ;;
    124 | 137)
      if [ "$status" -eq 124 ] || [ "$elapsed" -ge "$soakLimit" ]; then
        echo "Veldrun soak did not finish within ${soakLimit}s ($soakTime and ${SOAK_MARGIN}s more) (last line: $last)"
      else
        echo "Veldrun soak was killed (signal 9) after ${elapsed}s, before its limit; out of memory?"
      fi
      ;;
    126 | 127) echo "Veldrun soak could not run (status $status): $last" ;;
    130 | 143) echo "Veldrun soak was interrupted (status $status) after ${elapsed}s, not by this check: $last" ;;
    *)
      if [ "$status" -gt 128 ]; then
        echo "Veldrun soak was killed by signal $((status - 128)) after ${elapsed}s: $last"
      else
        echo "Veldrun soak ended with status $status: $last"
      fi
      ;;
  esac
}

# After a pass: runs veldrun-soak on the same GPUs for the time set, and fails
# the node when it fails. Its verdict and evidence come from its JSON record,
# which is kept beside the log; only its exit status 0 or 1 lets the record
# speak, and only 0 with a record that passes every GPU passes.
# shellcheck disable=SC2317 # called through AFTER_PASS_CHECKS
runSoak() {
  local status=0 started elapsed verdict soakReason failed
  [ -n "$soakSeconds" ] || return 0
  soakLimit=$((soakSeconds + SOAK_MARGIN))
  soakVerdict=FAILED
  if ! command -v python3 >/dev/null; then
    result=FAILED
    reason="Veldrun PASSED, but the soak was not run: no python3 to read its record"
    return
  fi
  note "running CUDA_DEVICE_ORDER=PCI_BUS_ID $VELDRUN_SOAK --time $soakTime --seed $VELDRUN_SOAK_SEED" \
    "--json $soakRecord${VELDRUN_SOAK_OPTIONS:+ $VELDRUN_SOAK_OPTIONS}, limit ${soakLimit}s"
  trap 'stopCheck TERM 143' TERM
  trap 'stopCheck INT 130' INT
  trap 'stopCheck HUP 129' HUP
  stage="Veldrun soak"
  started=$(date -u +%s)
  CUDA_DEVICE_ORDER=PCI_BUS_ID timeout --foreground --kill-after="${KILL_GRACE}s" "${soakLimit}s" \
    "$VELDRUN_SOAK" --time "$soakTime" --seed "$VELDRUN_SOAK_SEED" --json "$soakRecord" "${soakOptions[@]}" \
      >>"$logFile" 2>&1 </dev/null &
  child=$!
  wait "$child" || status=$?
  child=
  trap - TERM INT HUP
  elapsed=$(($(date -u +%s) - started))
  note "veldrun-soak ended with status $status after ${elapsed}s"
  [ ! -f "$soakRecord" ] || keepFleetRecord "$started"
  result=FAILED
  case $status in
    0 | 1)
      { read -r verdict && read -r soakReason && read -r failed; } < <(recordTool soak-verdict "$soakRecord" \
        "$gpusTested" "$status")
      soakFailed=$failed
      if [ "$verdict" = PASSED ]; then
        result=PASSED
        soakVerdict=PASSED
        reason+="; $soakReason"
      else
        reason=${soakReason:-Veldrun soak ended with status $status, and its record $soakRecord could not be judged}
      fi
      ;;
    *) reason=$(soakStatusReason "$status" "$elapsed") ;;
  esac
  reason=${reason//[$'\n\r']/ }
}

# Copies the soak's record, whatever it says, to VELDRUN_FLEET_DIR/NODE/ as
# the UTC time the soak started ($1), through a temporary file in the same
# folder renamed into place, so that veldrun-fleet never reads half of one.
# A record that cannot be kept is said, in the log and on standard error,
# and fails no check.
# shellcheck disable=SC2317 # called from runSoak
keepFleetRecord() {
  local folder=$VELDRUN_FLEET_DIR/$veldrunNode temporary="" name
  [ -n "$VELDRUN_FLEET_DIR" ] || return 0
  name=$(date -u -d "@$1" +%Y-%m-%dT%H:%M:%SZ).soak.json
  if mkdir -p "$folder" 2>/dev/null && temporary=$(mktemp "$folder/.$name.XXXXXX" 2>/dev/null) &&
    cp -- "$soakRecord" "$temporary" && chmod 0644 "$temporary" && sync -- "$temporary" &&
    mv -f -- "$temporary" "$folder/$name"; then
    note "soak record kept for the fleet view as $folder/$name"
    return 0
  fi
  [ -z "$temporary" ] || rm -f -- "$temporary"
  note "could not keep the soak record for the fleet view in $folder"
  echo "$veldrunNode: could not keep the soak record for the fleet view in $folder" >&2
}

# The checks of a passing run after Veldrun's own verdict, in order; each may
# set result to FAILED with its reason.
AFTER_PASS_CHECKS=(checkFreeMemory runSoak)

# Writes the result to the state file through a temporary file in the same
# folder, renamed into place, so that a reader never sees half a result.
recordResult() {
  local temporary
  mkdir -p "$VELDRUN_STATE_DIR" 2>/dev/null &&
    temporary=$(mktemp "$VELDRUN_STATE_DIR/.$veldrunNode.state.XXXXXX" 2>/dev/null) || return 1
  if printf 'result=%s\ntime=%s\ndate=%s\nnode=%s\ngpus=%s\nreason=%s\nlog=%s\nsoak=%s\nsoak_record=%s\n' \
    "$result" "$(date -u +%s)" "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$veldrunNode" "$gpusTested" "$reason" "$keptLog" \
    "$soakVerdict" "$keptSoakRecord" >"$temporary" &&
    sync -- "$temporary" && mv -f -- "$temporary" "$veldrunStateFile"; then
    return 0
  fi
  rm -f -- "$temporary"
  return 1
}

# The soak's record is small and says what each GPU did. The last one of a
# run on the whole node is kept as NODE.soak.json beside the node's result,
# replaced atomically, so that the metrics keep the soak's figures through
# the checks without a soak (the epilog's). A passing run's copy in the log
# folder goes with its log; a failing run's stays there, beside its log.
keepSoakRecord() {
  local temporary=
  [ -n "$keptSoakRecord" ] || return 0
  if [ -n "$wholeNode" ] && mkdir -p "$VELDRUN_STATE_DIR" 2>/dev/null &&
    temporary=$(mktemp "$VELDRUN_STATE_DIR/.$veldrunNode.soak.json.XXXXXX" 2>/dev/null) &&
    cp -- "$soakRecord" "$temporary" && chmod 0644 "$temporary" &&
    mv -f -- "$temporary" "$VELDRUN_STATE_DIR/$veldrunNode.soak.json"; then
    temporary=
    [ "$result" = PASSED ] || return 0
    keptSoakRecord=$VELDRUN_STATE_DIR/$veldrunNode.soak.json
  fi
  [ -z "$temporary" ] || rm -f -- "$temporary"
  if [ "$result" = PASSED ]; then
    rm -f -- "$soakRecord"
    [ "$keptSoakRecord" != "$soakRecord" ] || keptSoakRecord=
  fi
}

# nvidia-smi's indices of the GPUs this run found failed: those Veldrun's
# failure lines or its verdict name, and those the soak's record fails.
failedIndices() {
  local line device index
  local -a ordinals=()
  if [ "$stage" = Veldrun ] && [ -f "$logFile" ]; then
    while IFS= read -r line; do
      device=$(lineDevice "$line")
      [ -z "$device" ] || ordinals+=("$device")
    done < <(failureLines)
    device=$(sed -n 's/^ERROR: Failed with device \([0-9]*\)\. Veldrun FAILED\.$/\1/p' "$logFile" | head -n 1)
    [ -z "$device" ] || ordinals+=("$device")
    for device in "${ordinals[@]}"; do
      if index=$(gpuIndex "$device"); then echo "$index"; fi
    done
  fi
  tr , '\n' <<<"${soakFailed-}"
}

# nvidia-smi's indices of the GPUs the run covered.
testedIndices() {
  local ordinal
  for ((ordinal = 0; ordinal < ${gpusTested:-0}; ++ordinal)); do gpuIndex "$ordinal"; done
}

# Writes VELDRUN_METRICS_DIR/veldrun.prom for the check that just ended, where
# asked; a file that cannot be written is said, but fails no check.
writeMetrics() {
  [ -n "$VELDRUN_METRICS_DIR" ] || return 0
  if ! command -v python3 >/dev/null; then
    echo "$veldrunNode: no metrics written in $VELDRUN_METRICS_DIR: no python3" >&2
    return 0
  fi
  VELDRUN_METRICS_NODE=$veldrunNode VELDRUN_METRICS_RESULT=$result VELDRUN_METRICS_ENDED=$(date -u +%s) \
    VELDRUN_METRICS_SECONDS=$(($(date -u +%s) - started)) VELDRUN_METRICS_GPUS=$gpusTested \
    VELDRUN_METRICS_TESTED=$(testedIndices | paste -sd, -) \
    VELDRUN_METRICS_FAILED=$(failedIndices | grep -E '^[0-9]+$' | sort -un | paste -sd, -) \
    VELDRUN_METRICS_SOAK_RECORD=$keptSoakRecord VELDRUN_METRICS_LAST_SOAK=$VELDRUN_STATE_DIR/$veldrunNode.soak.json \
    recordTool metrics "$VELDRUN_METRICS_DIR" ||
    echo "$veldrunNode: no metrics written in $VELDRUN_METRICS_DIR" >&2
}

# Stops Veldrun when the script itself is told to stop, and leaves the last
# result recorded as it was: this run tested nothing to the end.
# shellcheck disable=SC2317 # called from the traps below
stopCheck() {
  trap - TERM INT HUP
  if [ -n "$child" ]; then
    kill -TERM "$child" 2>/dev/null
    wait "$child"
  fi
  note "stopped by SIG$1 before $stage finished; no result recorded"
  echo "$veldrunNode: stopped by SIG$1 before $stage finished; log $logFile" >&2
  exit "$2"
}

# The GPUs the run must test, and where that comes from; and whether they
# are every GPU of the node, so that a pass may speak for the node.
nodeGpus=${VELDRUN_GPUS-}
nodeGpusBy="VELDRUN_GPUS=$nodeGpus"
if [ -z "$nodeGpus" ] && veldrunCountGpus && [ "$gpusShownBy" = "nvidia-smi -L" ]; then
  nodeGpus=$gpusShown
  nodeGpusBy="nvidia-smi -L lists $gpusShown"
fi
if [ -n "${CUDA_VISIBLE_DEVICES-}" ]; then
  IFS=, read -r -a given <<<"$CUDA_VISIBLE_DEVICES"
  expected=${#given[@]}
  expectedBy="CUDA_VISIBLE_DEVICES=$CUDA_VISIBLE_DEVICES"
  # Where the node's count is unknown (no nvidia-smi, no VELDRUN_GPUS), a
  # job step is taken to hold the GPUs Slurm gives the node, as the batch
  # job's does, but an epilog's job may have held only some.
  wholeNode=1
  if [ -n "$nodeGpus" ] && [ "$expected" != "$nodeGpus" ]; then wholeNode=; fi
  if [ -z "$nodeGpus" ] && [ -n "$inEpilog" ]; then wholeNode=; fi
else
  expected=$nodeGpus
  expectedBy=$nodeGpusBy
  wholeNode=1
fi
veldrunLoadGpuTable

child=
stage=Veldrun
soakFailed=
if mkdir -p "$VELDRUN_LOG_DIR" 2>/dev/null && : >>"$logFile" 2>/dev/null; then
  echo "$veldrunNode: checking with $VELDRUN $VELDRUN_SPEED $VELDRUN_PASSES, limit $VELDRUN_TIMEOUT, log $logFile"
  note "node $veldrunNode, $(date -u -d "@$started" +%Y-%m-%dT%H:%M:%SZ)${inEpilog:+, epilog of job ${SLURM_JOB_ID-?}}"
  note "running CUDA_DEVICE_ORDER=PCI_BUS_ID $VELDRUN $VELDRUN_SPEED $VELDRUN_PASSES, limit $VELDRUN_TIMEOUT"
  note "CUDA_VISIBLE_DEVICES=${CUDA_VISIBLE_DEVICES-(not set)}, SLURM_JOB_GPUS=${SLURM_JOB_GPUS-(not set)}," \
    "expected GPUs: ${expected:-(no check)}${expected:+ ($expectedBy)}, the node's: ${nodeGpus:-(unknown)}"
  veldrunGpuTable | sed 's/^/veldrun-drain: nvidia-smi: /' >>"$logFile"
  # Veldrun stays in this process group (--foreground), so that killing the
  # group, as slurmd does with an epilog it gives up on, ends it too; the
  # traps, set before it starts, cover a signal to this script alone.
  trap 'stopCheck TERM 143' TERM
  trap 'stopCheck INT 130' INT
  trap 'stopCheck HUP 129' HUP
  stage=Veldrun
  veldrunStarted=$(date -u +%s)
  CUDA_DEVICE_ORDER=PCI_BUS_ID timeout --foreground --kill-after="${KILL_GRACE}s" "$VELDRUN_TIMEOUT" \
    "$VELDRUN" "$VELDRUN_SPEED" "$VELDRUN_PASSES" >>"$logFile" 2>&1 </dev/null &
  child=$!
  status=0
  wait "$child" || status=$?
  child=
  trap - TERM INT HUP
  judgeRun "$status" $(($(date -u +%s) - veldrunStarted))
  for check in "${AFTER_PASS_CHECKS[@]}"; do
    [ "$result" != PASSED ] || "$check"
  done
  note "Veldrun ended with status $status: $result"
  sed '/^veldrun-drain: /d' "$logFile"
  keptLog=$logFile
  keptSoakRecord=
  [ ! -f "$soakRecord" ] || keptSoakRecord=$soakRecord
  keepSoakRecord
  if [ "$result" = PASSED ]; then
    rm -f -- "$logFile"
    keptLog=
  else
    reason="$reason; log $logFile"
  fi
else
  result=FAILED
  gpusTested=
  keptLog=
  keptSoakRecord=
  reason="Veldrun did not run: its log $logFile could not be written"
fi

if [ "$result" = PASSED ] && [ -z "$wholeNode" ]; then
  echo "$veldrunNode: PASSED: $reason, the GPUs of $expectedBy; the node's record, which speaks for all ${nodeGpus:-its} GPUs, is left as it was"
  exit 0
fi
writeMetrics
if ! recordResult; then
  echo "$veldrunNode: could not record the result in $veldrunStateFile" >&2
  if [ "$result" = PASSED ]; then
    result=FAILED
    reason="Veldrun PASSED but its result could not be recorded in $veldrunStateFile"
  fi
fi

if [ "$result" = PASSED ]; then
  echo "$veldrunNode: PASSED: $reason"
  exit 0
fi
echo "$veldrunNode: FAILED: $reason"
[ "$mode" = drain ] || exit 1
veldrunDrain "$reason" || exit 1
exit 0
