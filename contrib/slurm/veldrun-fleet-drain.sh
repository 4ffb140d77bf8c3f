#!/bin/bash
# Drains one node for veldrun-fleet --drain, through the recipe's own drain
# path (veldrunDrain of veldrun-common.sh), with the fleet vote's reason.
# Run where scontrol may drain nodes (the host that runs veldrun-fleet), not
# on the node itself. A node Slurm already drains or holds drained keeps its
# reason, since the first reason found is the one to act on.
#
# usage: veldrun-fleet-drain.sh NODE REASON
# Exit status: 0 drained or already draining, 1 Slurm would not drain it,
# 2 bad usage.
# shellcheck disable=SC2034 # both read by veldrun-common.sh
veldrunScript=veldrun-fleet-drain.sh
if [ $# -ne 2 ] || [[ ! $1 =~ ^[A-Za-z0-9][A-Za-z0-9._-]*$ ]] || [ -z "$2" ]; then
  echo "usage: veldrun-fleet-drain.sh NODE REASON (a node name of letters, digits, '.', '_' and '-')" >&2
  exit 2
fi
# shellcheck disable=SC2034
VELDRUN_NODE=$1
reason=${2//[$'\n\r']/ }
# shellcheck source=contrib/slurm/veldrun-common.sh
. "$(dirname "$(readlink -f "$0")")/veldrun-common.sh" || {
  echo "veldrun-fleet-drain.sh: cannot read veldrun-common.sh beside it" >&2
  exit 2
}
if veldrunNodeDraining; then
  echo "$veldrunNode: already drained or draining, its reason left as it is; the fleet vote: $reason"
  exit 0
fi
veldrunDrain "$reason"
