#!/bin/bash
# The full check of this node: runs Veldrun on every GPU, keeps the output of
# a failing run in a log file, records the result for veldrun-health.sh, and
# drains the node in Slurm when the check fails, with a reason that names the
# GPU and the log. Run it as root on the node, where its time is not bounded
# by slurmd: as the epilog (slurmd waits for it unless PrologEpilogTimeout is
# set), by hand, or from veldrun-check.sbatch with --no-drain.
#
#   Epilog=/usr/libexec/veldrun/veldrun-drain.sh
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
# Settings, from the environment (slurmd passes none of its own; set them in
# a wrapper if the defaults do not fit):
#   VELDRUN            the Veldrun binary (default: Veldrun, from PATH)
#   VELDRUN_SPEED      the speed setting, 0, 1 or 2 (default: 2, the fastest)
#   VELDRUN_PASSES     the number of passes, at least 1 (default: 1)
#   VELDRUN_TIMEOUT    the limit of the run: a whole number with s, m, h or d
#                      (default: 30m); Veldrun gets 30 s more to end
#   VELDRUN_GPUS       the number of GPUs the node must have (default: the
#                      number nvidia-smi -L lists; no check without it)
#   VELDRUN_STATE_DIR  where the result is recorded, as NODE.state
#                      (default: /var/lib/veldrun)
#   VELDRUN_LOG_DIR    where the log of each run is kept (default:
#                      /var/log/veldrun); logs of passing runs are removed,
#                      the others are never deleted
#   VELDRUN_NODE       the node's name in Slurm (default: SLURMD_NODENAME,
#                      which slurmd sets for an epilog, or else the short host
#                      name)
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

: "${VELDRUN:=Veldrun}" "${VELDRUN_SPEED:=2}" "${VELDRUN_PASSES:=1}" "${VELDRUN_TIMEOUT:=30m}"
[[ $VELDRUN_SPEED =~ ^[012]$ ]] || veldrunRefuse "VELDRUN_SPEED must be 0, 1 or 2, not '$VELDRUN_SPEED'"
[[ $VELDRUN_PASSES =~ ^[1-9][0-9]{0,8}$ ]] ||
  veldrunRefuse "VELDRUN_PASSES must be a whole number of passes, at least 1, not '$VELDRUN_PASSES'"
limitSeconds=$(veldrunDurationSeconds "$VELDRUN_TIMEOUT") ||
  veldrunRefuse "VELDRUN_TIMEOUT must be a whole number above 0 with s, m, h or d, not '$VELDRUN_TIMEOUT'"
veldrunCheckGpusSetting
[ "$mode" != settings ] || exit 0

started=$(date -u +%s)
logFile=$VELDRUN_LOG_DIR/veldrun-$veldrunNode-$(date -u -d "@$started" +%Y%m%dT%H%M%SZ)-$$.log

# Writes one line to the log, marked as the script's own.
note() { echo "veldrun-drain: $*" >>"$logFile"; }

# "bus B, serial S, NAME" of the GPU nvidia-smi numbers $1, where it can tell.
gpuIdentity() {
  veldrunNvidiaSmi --query-gpu=index,pci.bus_id,serial,name --format=csv,noheader |
    awk -F', ' -v index_="$1" '$1 == index_ { print "bus " $2 ", serial " $3 ", " $4; exit }'
}

# The GPU behind Veldrun's device ordinal $1, for a reason. With
# CUDA_DEVICE_ORDER=PCI_BUS_ID the ordinal is nvidia-smi's index, or, where
# CUDA_VISIBLE_DEVICES lists indices, the index at that place of the list.
gpuName() {
  local ordinal=$1 index=$1 visible identity
  if [ -n "${CUDA_VISIBLE_DEVICES-}" ]; then
    IFS=, read -r -a visible <<<"$CUDA_VISIBLE_DEVICES"
    index=${visible[$ordinal]-}
    if ! [[ $index =~ ^[0-9]+$ ]]; then
      echo "CUDA device $ordinal (CUDA_VISIBLE_DEVICES=$CUDA_VISIBLE_DEVICES)"
      return
    fi
  fi
  identity=$(gpuIdentity "$index")
  echo "GPU $index${identity:+ ($identity)}"
}

# The first line of the log that tells what failed, preferring one that
# names device $1 (if given), and never the verdict line when another exists.
failureDetail() {
  local errors
  errors=$(grep -E '^(Error|ERROR|cudaSetDevice|Could not|No suitable)' "$logFile" | grep -v '^ERROR: Failed with device ')
  if [ -n "$1" ]; then
    grep -m 1 -E "(device |cudaSetDevice\()$1\b" <<<"$errors" && return
  fi
  if [ -n "$errors" ]; then head -n 1 <<<"$errors"; else grep -m 1 -E '^ERROR: Failed with device ' "$logFile"; fi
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
    echo "Veldrun found no GPU (status $1): $(failureDetail '')$trouble"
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
        reason="Veldrun FAILED on $(gpuName "$device"): $(failureDetail "$device")"
      elif [ "$status" -gt 128 ]; then
        reason="Veldrun was killed by signal $((status - 128)) after ${elapsed}s: $(lastLine)"
      else
        device=$(failureDetail '' | sed -n 's/.*device \([0-9][0-9]*\).*/\1/p')
        reason="Veldrun failed (status $status)${device:+ on $(gpuName "$device")}: $(failureDetail '')"
      fi
      ;;
  esac
  reason=${reason//[$'\n\r']/ }
}

# Writes the result to the state file through a temporary file in the same
# folder, renamed into place, so that a reader never sees half a result.
recordResult() {
  local temporary
  mkdir -p "$VELDRUN_STATE_DIR" 2>/dev/null &&
    temporary=$(mktemp "$VELDRUN_STATE_DIR/.$veldrunNode.state.XXXXXX" 2>/dev/null) || return 1
  if printf 'result=%s\ntime=%s\ndate=%s\nnode=%s\ngpus=%s\nreason=%s\nlog=%s\n' "$result" "$(date -u +%s)" \
    "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$veldrunNode" "$gpusTested" "$reason" "$keptLog" >"$temporary" &&
    sync -- "$temporary" && mv -f -- "$temporary" "$veldrunStateFile"; then
    return 0
  fi
  rm -f -- "$temporary"
  return 1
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
  note "stopped by SIG$1 before Veldrun finished; no result recorded"
  echo "$veldrunNode: stopped by SIG$1 before Veldrun finished; log $logFile" >&2
  exit "$2"
}

# The number of GPUs the node must have, and where that comes from.
expected=${VELDRUN_GPUS-}
expectedBy="VELDRUN_GPUS=$expected"
if [ -z "$expected" ] && veldrunCountGpus && [ "$gpusShownBy" = "nvidia-smi -L" ]; then
  expected=$gpusShown
  expectedBy="nvidia-smi -L lists $gpusShown"
fi

child=
if mkdir -p "$VELDRUN_LOG_DIR" 2>/dev/null && : >>"$logFile" 2>/dev/null; then
  echo "$veldrunNode: checking with $VELDRUN $VELDRUN_SPEED $VELDRUN_PASSES, limit $VELDRUN_TIMEOUT, log $logFile"
  note "node $veldrunNode, $(date -u -d "@$started" +%Y-%m-%dT%H:%M:%SZ)"
  note "running CUDA_DEVICE_ORDER=PCI_BUS_ID $VELDRUN $VELDRUN_SPEED $VELDRUN_PASSES, limit $VELDRUN_TIMEOUT"
  note "CUDA_VISIBLE_DEVICES=${CUDA_VISIBLE_DEVICES-(not set)}, expected GPUs: ${expected:-(no check)}${expected:+ ($expectedBy)}"
  veldrunNvidiaSmi --query-gpu=index,pci.bus_id,serial,name --format=csv,noheader | sed 's/^/veldrun-drain: nvidia-smi: /' >>"$logFile"
  # Veldrun stays in this process group (--foreground), so that killing the
  # group, as slurmd does with an epilog it gives up on, ends it too; the
  # traps, set before it starts, cover a signal to this script alone.
  trap 'stopCheck TERM 143' TERM
  trap 'stopCheck INT 130' INT
  trap 'stopCheck HUP 129' HUP
  veldrunStarted=$(date -u +%s)
  CUDA_DEVICE_ORDER=PCI_BUS_ID timeout --foreground --kill-after="${KILL_GRACE}s" "$VELDRUN_TIMEOUT" \
    "$VELDRUN" "$VELDRUN_SPEED" "$VELDRUN_PASSES" >>"$logFile" 2>&1 </dev/null &
  child=$!
  status=0
  wait "$child" || status=$?
  trap - TERM INT HUP
  judgeRun "$status" $(($(date -u +%s) - veldrunStarted))
  note "Veldrun ended with status $status: $result"
  sed '/^veldrun-drain: /d' "$logFile"
  keptLog=$logFile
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
  reason="Veldrun did not run: its log $logFile could not be written"
fi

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
