#!/bin/bash
# Checks every GPU of every node of the job with Veldrun: one task per node,
# each node the job's alone, each node's run bounded, every line of the log
# prefixed with the node's name. On each node veldrun-drain.sh --no-drain
# runs the check, keeps the log of a failing run under VELDRUN_LOG_DIR and
# records the node's result under VELDRUN_STATE_DIR, where veldrun-health.sh,
# slurmd's health check, finds it and drains a node that failed. The job
# fails when the check fails on any node; the other nodes finish their check
# all the same.
#
#   sbatch --nodes=4 --partition=gpu veldrun-check.sbatch
#   sbatch --nodelist='gpu[01-16]' --export=ALL,VELDRUN_SPEED=0,VELDRUN_PASSES=3,VELDRUN_TIMEOUT=2h --time=02:30:00 veldrun-check.sbatch
#
# Submit it as root (or as a user who may write VELDRUN_STATE_DIR and
# VELDRUN_LOG_DIR on the nodes): a result that cannot be recorded fails the
# node's check.
#
# Settings, from the environment sbatch passes on (see veldrun-drain.sh):
#   VELDRUN, VELDRUN_SPEED, VELDRUN_PASSES, VELDRUN_TIMEOUT (default 30m),
#   VELDRUN_SOAK, VELDRUN_SOAK_TIME (default 5m, and 5 minutes more for the
#   soak to set up and end): keep VELDRUN_TIMEOUT, VELDRUN_SOAK_TIME and 5
#   minutes together below the job's --time (50 minutes here), so that the
#   log tells which node ran out of time; VELDRUN_GPUS, VELDRUN_STATE_DIR,
#   VELDRUN_LOG_DIR, VELDRUN_METRICS_DIR, and
#   VELDRUN_CHECK_SCRIPT  veldrun-drain.sh on the nodes (default: where it
#                         was installed with this script, under the same
#                         prefix)
# The nodes' /etc/veldrun.conf applies on each node where the environment
# does not set a variable.
#
# --exclusive gives the job every CPU and GPU of its nodes but only the
# memory it asks for, and every GPU's test holds a host buffer as large as
# its largest product (about 3.3 GB on an 80 GB GPU, 27 GB for eight):
# --mem=0 asks for all of each node's memory, so that a cgroup limit cannot
# kill the check. --exclusive alone does not give a job step those GPUs:
# srun hands a step only the GRES the job asked for by name, so on a cluster
# that confines devices (ConstrainDevices=yes) the check would find none.
# Each node's step therefore asks for every GPU that Slurm's configuration
# gives the node. The first line of each node names the GPUs the step was
# given, and Veldrun's "deviceCount" line how many it found.
#SBATCH --job-name=veldrun-check
#SBATCH --ntasks-per-node=1
#SBATCH --exclusive
#SBATCH --mem=0
#SBATCH --time=00:50:00
#SBATCH --output=veldrun-check-%j.out

set -u -o pipefail

# Set when this script is installed, to the prefix it was installed under.
installedCheckScript='@VELDRUN_LIBEXECDIR@/veldrun-drain.sh'
if [ -z "${VELDRUN_CHECK_SCRIPT-}" ] && [[ $installedCheckScript == @* ]]; then
  echo "veldrun-check: this copy was not installed, so it does not know where veldrun-drain.sh is (set VELDRUN_CHECK_SCRIPT)" >&2
  exit 2
fi
: "${VELDRUN_CHECK_SCRIPT:=$installedCheckScript}"
export VELDRUN_CHECK_SCRIPT

if [ ! -x "$VELDRUN_CHECK_SCRIPT" ]; then
  echo "veldrun-check: no veldrun-drain.sh at $VELDRUN_CHECK_SCRIPT (set VELDRUN_CHECK_SCRIPT)" >&2
  exit 2
fi
# Refuse settings that would make the check meaningless before any node runs.
"$VELDRUN_CHECK_SCRIPT" --check-settings || exit 2

# The check of one node, run there as the job step's one task.
# shellcheck disable=SC2317 # run by srun, through bash -c
veldrunNodeCheck() {
  local node=${SLURMD_NODENAME:-$(hostname -s)}
  local line status
  echo "$node: GPUs Slurm gave the check: ${SLURM_GPUS_ON_NODE:-none}, CUDA_VISIBLE_DEVICES=${CUDA_VISIBLE_DEVICES-(not set)}"
  VELDRUN_NODE=$node "$VELDRUN_CHECK_SCRIPT" --no-drain 2>&1 |
    while IFS= read -r line || [ -n "$line" ]; do
      # veldrun-drain.sh names the node in its own lines already.
      case $line in
        "$node: "*) printf '%s\n' "$line" ;;
        *) printf '%s: %s\n' "$node" "$line" ;;
      esac
    done
  status=${PIPESTATUS[0]}
  return "$status"
}
export -f veldrunNodeCheck

# "COUNT NODE" for every node of the job: the GPUs its Gres gives it in
# Slurm's configuration (gpu:8, gpu:h100:8(S:0-1), several types summed), 0
# where none is configured.
nodeGpuCounts() {
  scontrol show node -o "$SLURM_JOB_NODELIST" | awk '
    {
      node = ""; gpus = 0
      for (f = 1; f <= NF; ++f) {
        if ($f ~ /^NodeName=/) node = substr($f, 10)
        if ($f !~ /^Gres=/) continue
        gres = substr($f, 6)
        gsub(/\([^)]*\)/, "", gres)
        n = split(gres, entries, ",")
        for (i = 1; i <= n; ++i) {
          if (entries[i] !~ /^gpu(:|$)/) continue
          count = entries[i]
          sub(/.*:/, "", count)
          gpus += (count ~ /^[0-9]+$/) ? count : 1
        }
      }
      if (node != "") print gpus, node
    }'
}

counts=$(nodeGpuCounts)
nodes=$(scontrol show hostnames "$SLURM_JOB_NODELIST" | wc -l)
if [ -z "$counts" ] || [ "$(wc -l <<<"$counts")" -ne "$nodes" ]; then
  echo "veldrun-check: could not read the GPUs of the job's nodes $SLURM_JOB_NODELIST from scontrol" >&2
  exit 2
fi

# One step for each number of GPUs, on the nodes that have that many, all at
# once. A failing node must not cut the other nodes' checks short.
steps=()
while read -r gpus; do
  group=$(awk -v gpus="$gpus" '$1 == gpus { print $2 }' <<<"$counts" | paste -sd, -)
  gres=()
  [ "$gpus" -eq 0 ] || gres=(--gres="gpu:$gpus")
  srun --nodelist="$group" --nodes="$(tr , '\n' <<<"$group" | wc -l)" --ntasks-per-node=1 --kill-on-bad-exit=0 \
    "${gres[@]}" bash -c veldrunNodeCheck &
  steps+=($!)
done < <(cut -d' ' -f1 <<<"$counts" | sort -un)
status=0
for step in "${steps[@]}"; do
  wait "$step" || status=$?
done
if [ "$status" -eq 0 ]; then
  echo "veldrun-check: every node passed"
else
  echo "veldrun-check: at least one node failed its check (srun status $status)"
fi
exit "$status"
