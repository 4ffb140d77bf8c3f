# Shared by veldrun-drain.sh and veldrun-health.sh, which source it after
# setting veldrunScript to their own name: the node's name, the result file,
# the settings both read, what the NVIDIA driver shows of the node's GPUs,
# and draining the node. Not a program of its own.
# shellcheck shell=bash
# The variables it sets are for the scripts that source it.
# shellcheck disable=SC2034

# slurmd runs its epilog and health check with hardly any environment.
PATH=${PATH:+$PATH:}/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

: "${VELDRUN_STATE_DIR:=/var/lib/veldrun}" "${VELDRUN_LOG_DIR:=/var/log/veldrun}"
veldrunNode=${VELDRUN_NODE:-${SLURMD_NODENAME:-$(hostname -s)}}
# One file per node, so that a state folder shared between nodes works too.
veldrunStateFile=$VELDRUN_STATE_DIR/$veldrunNode.state

NVIDIA_SMI_LIMIT=15 # seconds nvidia-smi may take; a hung GPU can stall it for minutes
SCONTROL_LIMIT=20   # seconds an scontrol call may take

# Ends the script before anything ran, for a setting it cannot work with.
veldrunRefuse() {
  echo "${veldrunScript:-veldrun}: $*" >&2
  exit 2
}

# Seconds in a duration written as timeout(1) reads it, restricted to a
# whole number above 0 with an optional s, m, h or d: 0 would switch the
# limit off.
veldrunDurationSeconds() {
  local number unit
  [[ $1 =~ ^([0-9]{1,9})([smhd]?)$ ]] || return 1
  number=$((10#${BASH_REMATCH[1]}))
  unit=${BASH_REMATCH[2]}
  [ "$number" -gt 0 ] || return 1
  case $unit in
    m) number=$((number * 60)) ;;
    h) number=$((number * 3600)) ;;
    d) number=$((number * 86400)) ;;
  esac
  echo "$number"
}

# VELDRUN_GPUS, the number of GPUs the node should have, if set.
veldrunCheckGpusSetting() {
  [ -z "${VELDRUN_GPUS-}" ] || [[ $VELDRUN_GPUS =~ ^[1-9][0-9]{0,2}$ ]] ||
    veldrunRefuse "VELDRUN_GPUS must be the number of GPUs the node should have, at least 1, not '$VELDRUN_GPUS'"
}

# nvidia-smi with the given arguments, bounded in time and kept in this
# process group, so that a killed script takes it along. Status 127 where
# there is no nvidia-smi.
veldrunNvidiaSmi() {
  command -v nvidia-smi >/dev/null || return 127
  timeout --foreground --kill-after=5s "$NVIDIA_SMI_LIMIT" nvidia-smi "$@" 2>&1
}

# The GPUs the NVIDIA driver shows: sets gpusShown and gpusShownBy (where the
# number comes from). nvidia-smi -L counts where nvidia-smi exists, else the
# driver's /proc/driver/nvidia/gpus/. Fails, with gpusShownBy saying why,
# when nvidia-smi fails or hangs; with neither, the node shows 0 GPUs.
veldrunCountGpus() {
  local listing status=0 entries
  listing=$(veldrunNvidiaSmi -L) || status=$?
  if [ "$status" -eq 0 ]; then
    gpusShown=$(grep -cE '^GPU [0-9]+:' <<<"$listing")
    gpusShownBy="nvidia-smi -L"
    return 0
  fi
  if [ "$status" -ne 127 ]; then
    gpusShown=0
    if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
      gpusShownBy="nvidia-smi -L did not answer within ${NVIDIA_SMI_LIMIT}s"
    else
      gpusShownBy="nvidia-smi -L failed (status $status): $(head -n 1 <<<"$listing")"
    fi
    return 1
  fi
  entries=(/proc/driver/nvidia/gpus/*)
  if [ -e "${entries[0]}" ]; then
    gpusShown=${#entries[@]}
    gpusShownBy="/proc/driver/nvidia/gpus"
  else
    gpusShown=0
    gpusShownBy="no nvidia-smi and no /proc/driver/nvidia/gpus"
  fi
  return 0
}

# Whether Slurm has the node drained or draining already.
veldrunNodeDraining() {
  timeout --foreground "$SCONTROL_LIMIT" scontrol show node "$veldrunNode" 2>/dev/null |
    grep -qE '^ *State=[A-Z_+]*DRAIN'
}

# Drains the node with the given reason; says on standard error when Slurm
# would not.
veldrunDrain() {
  if ! timeout --foreground "$SCONTROL_LIMIT" scontrol update NodeName="$veldrunNode" State=DRAIN Reason="$1"; then
    echo "$veldrunNode: could not drain the node; reason: $1" >&2
    return 1
  fi
  echo "$veldrunNode: drained: $1"
}
