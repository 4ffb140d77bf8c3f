#!/bin/bash
# slurmd's health check for Veldrun: never runs Veldrun, and decides within
# seconds, as slurmd requires (it kills its health check after 60 seconds).
# It reads the result the last full check (veldrun-drain.sh, or
# veldrun-check.sbatch) recorded for this node, and drains the node when
#   - no result is recorded, or the record cannot be read;
#   - the last check FAILED, in Veldrun or in veldrun-soak (the reason is the
#     one recorded, naming the GPU and the log);
#   - the last check is older than VELDRUN_MAX_AGE;
#   - the node shows another number of GPUs than the last check tested (or
#     than VELDRUN_GPUS).
# Otherwise it leaves the node alone. A node that is drained or draining
# already keeps the reason it has. A node with no GPU to test (no gpu Gres in
# Slurm's configuration, no NVIDIA GPU visible and none recorded) is left
# alone too, and the script says so: the health check can run cluster-wide.
#
#   HealthCheckProgram=PREFIX/libexec/veldrun/veldrun-health.sh
#   HealthCheckInterval=60
#   HealthCheckNodeState=ANY
#
# Exit status: 0 when the node was left alone or has been drained; 1 when it
# should be drained and Slurm would not; 2 when a setting is refused.
#
# Settings, from /etc/veldrun.conf (VELDRUN_CONFIG names another; empty for
# none), where the environment does not set them:
#   VELDRUN_MAX_AGE    the age after which a result no longer counts: a whole
#                      number with s, m, h or d (default: 7d); keep it well
#                      above the interval between full checks
#   VELDRUN_GPUS       the number of GPUs the node must show (default: as
#                      many as the last check tested)
#   VELDRUN_STATE_DIR  where the full check records its result, as NODE.state
#                      (default: /var/lib/veldrun)
#   VELDRUN_NODE       the node's name in Slurm (environment only; default:
#                      SLURMD_NODENAME, or else the short host name)
set -u -o pipefail

veldrunScript=veldrun-health.sh
# shellcheck source=contrib/slurm/veldrun-common.sh
. "$(dirname "$(readlink -f "$0")")/veldrun-common.sh" || {
  echo "$veldrunScript: veldrun-common.sh must lie beside it" >&2
  exit 2
}

[ $# -eq 0 ] || veldrunRefuse "usage: veldrun-health.sh (it takes no arguments)"
: "${VELDRUN_MAX_AGE:=7d}"
maxAgeSeconds=$(veldrunDurationSeconds "$VELDRUN_MAX_AGE") ||
  veldrunRefuse "VELDRUN_MAX_AGE must be a whole number above 0 with s, m, h or d, not '$VELDRUN_MAX_AGE'"
veldrunCheckGpusSetting

# The value of KEY in the result file.
recorded() { sed -n "s/^$1=//p" "$veldrunStateFile" | head -n 1; }

# Sets reason to why the node must be drained, or leaves it empty.
judgeNode() {
  local result time date gpus expected expectedBy
  reason=
  if [ ! -e "$veldrunStateFile" ]; then
    reason="Veldrun: no check result recorded in $veldrunStateFile"
    return
  fi
  result=$(recorded result 2>/dev/null)
  time=$(recorded time 2>/dev/null)
  if ! [[ $result =~ ^(PASSED|FAILED)$ && $time =~ ^[0-9]+$ ]]; then
    reason="Veldrun: the check result $veldrunStateFile cannot be read"
    return
  fi
  date=$(recorded date)
  if [ "$result" = FAILED ]; then
    reason=$(recorded reason)
    [ -n "$reason" ] || reason="Veldrun FAILED at $date (see $veldrunStateFile)"
    return
  fi
  if [ $(($(date -u +%s) - time)) -gt "$maxAgeSeconds" ]; then
    reason="Veldrun: the last check, at $date, is older than $VELDRUN_MAX_AGE"
    return
  fi
  gpus=$(recorded gpus)
  expected=${VELDRUN_GPUS:-$gpus}
  expectedBy="VELDRUN_GPUS=${VELDRUN_GPUS-}"
  [ -n "${VELDRUN_GPUS-}" ] || expectedBy="the check at $date tested $gpus"
  [[ $expected =~ ^[0-9]+$ ]] || return 0
  if ! veldrunCountGpus; then
    reason="Veldrun: $gpusShownBy; expected $expected GPUs ($expectedBy)"
  elif [ "$gpusShown" -ne "$expected" ]; then
    reason="Veldrun: the node shows $gpusShown GPUs ($gpusShownBy), expected $expected ($expectedBy)"
  fi
}

# Whether the node has no GPU to test: Slurm gives it no gpu Gres, the NVIDIA
# driver shows none and no check ever tested one. Where scontrol or
# nvidia-smi cannot tell, the node is judged as a GPU node.
noGpuNode() {
  local slurm=0
  veldrunSlurmHasGpus || slurm=$?
  [ "$slurm" -eq 1 ] && veldrunCountGpus && [ "$gpusShown" -eq 0 ] || return 1
  [ ! -e "$veldrunStateFile" ] || ! [[ $(recorded gpus 2>/dev/null) =~ ^[1-9] ]]
}

if noGpuNode; then
  echo "$veldrunNode: no GPU to test: Slurm's configuration gives it no gpu Gres and the NVIDIA driver shows none ($gpusShownBy): left alone"
  exit 0
fi
judgeNode
if [ -z "$reason" ]; then
  echo "$veldrunNode: in service: $(recorded reason) at $(recorded date)"
  exit 0
fi
if veldrunNodeDraining; then
  echo "$veldrunNode: already drained; would drain for: $reason"
  exit 0
fi
veldrunDrain "$reason" || exit 1
exit 0
