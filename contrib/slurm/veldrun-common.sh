# Shared by veldrun-drain.sh and veldrun-health.sh, which source it after
# setting veldrunScript to their own name: the settings file, the node's
# name, the result file, what the NVIDIA driver shows of the node's GPUs, the
# words that name a GPU in a reason, and draining the node. Not a program of
# its own.
# shellcheck shell=bash
# The variables it sets are for the scripts that source it.
# shellcheck disable=SC2034

# slurmd runs its epilog and health check with hardly any environment.
PATH=${PATH:+$PATH:}/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

# Where the installed Veldrun and veldrun-soak are: set when the scripts are
# installed (the placeholders stay in the source tree, where the programs are
# looked up on PATH).
veldrunInstalledBinary='@VELDRUN_INSTALLED_BINARY@'
[[ $veldrunInstalledBinary != @* ]] || veldrunInstalledBinary=Veldrun
veldrunInstalledSoak='@VELDRUN_INSTALLED_SOAK@'
[[ $veldrunInstalledSoak != @* ]] || veldrunInstalledSoak=veldrun-soak

NVIDIA_SMI_LIMIT=15 # seconds nvidia-smi may take; a hung GPU can stall it for minutes
SCONTROL_LIMIT=20   # seconds an scontrol call may take

# The settings the file may hold; the node's name is not one of them.
VELDRUN_SETTINGS="VELDRUN VELDRUN_SPEED VELDRUN_PASSES VELDRUN_TIMEOUT VELDRUN_GPUS VELDRUN_MIN_FREE
  VELDRUN_MAX_AGE VELDRUN_STATE_DIR VELDRUN_LOG_DIR VELDRUN_SOAK VELDRUN_SOAK_TIME VELDRUN_EPILOG_SOAK_TIME
  VELDRUN_METRICS_DIR VELDRUN_SOAK_OPTIONS VELDRUN_SOAK_SEED VELDRUN_FLEET_DIR"

# Ends the script before anything ran, for a setting it cannot work with.
veldrunRefuse() {
  echo "${veldrunScript:-veldrun}: $*" >&2
  exit 2
}

# Reads the settings file (VELDRUN_CONFIG, default /etc/veldrun.conf; empty
# for none): lines KEY=VALUE, # comments and blank lines. A variable already
# in the environment wins over the file. The scripts run as root and the file
# names the program they run, so a file that anyone but root could have
# written is refused, as is a line that is not a known setting. The file is
# read, never run as shell code.
veldrunReadSettings() {
  local file owner mode line key value number=0
  if [ -z "${VELDRUN_CONFIG+set}" ]; then
    file=/etc/veldrun.conf
    [ -e "$file" ] || return 0
  else
    file=$VELDRUN_CONFIG
    [ -n "$file" ] || return 0
  fi
  if ! read -r owner mode < <(stat -L -c '%u %a' -- "$file" 2>/dev/null) || [ ! -r "$file" ]; then
    veldrunRefuse "cannot read the settings file $file"
  fi
  [ "$owner" = 0 ] || veldrunRefuse "the settings file $file belongs to uid $owner, not root: not read"
  [ $((8#$mode & 8#022)) -eq 0 ] ||
    veldrunRefuse "the settings file $file may be written by others than root (mode $mode): not read"
  while IFS= read -r line || [ -n "$line" ]; do
    number=$((number + 1))
    [[ $line =~ ^[[:space:]]*(#|$) ]] && continue
    [[ $line =~ ^[[:space:]]*([A-Z_]+)=(.*)$ ]] ||
      veldrunRefuse "$file, line $number: not a setting (KEY=VALUE): $line"
    key=${BASH_REMATCH[1]}
    value=${BASH_REMATCH[2]}
    [[ " ${VELDRUN_SETTINGS//$'\n'/ } " == *" $key "* ]] || veldrunRefuse "$file, line $number: no setting $key"
    value=${value%"${value##*[![:space:]]}"}
    if [[ $value =~ ^\"(.*)\"$ || $value =~ ^\'(.*)\'$ ]]; then value=${BASH_REMATCH[1]}; fi
    [ -n "${!key+set}" ] || printf -v "$key" '%s' "$value"
  done <"$file"
}
veldrunReadSettings

: "${VELDRUN_STATE_DIR:=/var/lib/veldrun}" "${VELDRUN_LOG_DIR:=/var/log/veldrun}"
veldrunNode=${VELDRUN_NODE:-${SLURMD_NODENAME:-$(hostname -s)}}
# One file per node, so that a state folder shared between nodes works too.
veldrunStateFile=$VELDRUN_STATE_DIR/$veldrunNode.state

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
# there is no nvidia-smi that can run.
veldrunNvidiaSmi() {
  local smi
  smi=$(command -v nvidia-smi) && [ -x "$smi" ] || return 127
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

# nvidia-smi's table of the node's GPUs, one line each:
# "INDEX, BUS ID, SERIAL, TOTAL MiB, NAME", kept in veldrunGpuTableText. Load
# it once in the script itself: a function called in $(...) cannot keep it.
veldrunLoadGpuTable() {
  veldrunGpuTableText=$(veldrunNvidiaSmi --query-gpu=index,pci.bus_id,serial,memory.total,name \
    --format=csv,noheader,nounits | grep -E '^[0-9]+, ')
  veldrunGpuTableRead=1
}

# The table, asked of nvidia-smi where it was not loaded; empty where
# nvidia-smi is missing or fails.
veldrunGpuTable() {
  [ -n "${veldrunGpuTableRead-}" ] || veldrunLoadGpuTable
  [ -z "$veldrunGpuTableText" ] || echo "$veldrunGpuTableText"
}

# Field $2 (1 index, 2 bus id, 3 serial, 4 total MiB, 5 name) of the GPU that
# nvidia-smi numbers $1.
veldrunGpuField() {
  veldrunGpuTable | awk -F', ' -v index_="$1" -v field="$2" '$1 == index_ { print $field; exit }'
}

# "GPU I (bus B, serial S, NAME)" for the GPU nvidia-smi numbers $1, as far
# as nvidia-smi tells.
veldrunGpuWords() {
  local bus
  bus=$(veldrunGpuField "$1" 2)
  if [ -n "$bus" ]; then
    echo "GPU $1 (bus $bus, serial $(veldrunGpuField "$1" 3), $(veldrunGpuField "$1" 5))"
  else
    echo "GPU $1"
  fi
}

# The processes nvidia-smi shows on the GPU at bus id $1, for a reason:
# "PID NAME (MiB MiB), ..." or "none shown by nvidia-smi".
veldrunGpuProcesses() {
  local processes
  processes=$(veldrunNvidiaSmi --query-compute-apps=gpu_bus_id,pid,process_name,used_memory \
    --format=csv,noheader,nounits | awk -F', ' -v bus="$1" '
      $1 == bus { list = list (list == "" ? "" : ", ") $2 " " $3 " (" $4 " MiB)" }
      END { print list }')
  echo "${processes:-none shown by nvidia-smi}"
}

# Whether Slurm's configuration gives the node a gpu Gres: status 0 yes, 1
# no, 2 when scontrol does not tell.
veldrunSlurmHasGpus() {
  local line gpuEntry=',gpu[:,(]'
  line=$(timeout --foreground "$SCONTROL_LIMIT" scontrol show node -o "$veldrunNode" 2>/dev/null) &&
    [[ $line =~ (^|[[:space:]])Gres=([^[:space:]]*) ]] || return 2
  [[ ,${BASH_REMATCH[2]}, =~ $gpuEntry ]]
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
