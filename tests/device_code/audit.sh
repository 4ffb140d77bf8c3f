#!/usr/bin/env bash
# Audits the device code of a built Veldrun: the fill kernel must be there as
# machine code for exactly the architectures the build asked for, and as PTX
# for exactly the virtual ones, each holding the kernel under its registered
# name. The expected sets follow CMake's CUDA_ARCHITECTURES: "all-major" and
# "all" are what nvcc expands them to (machine code for the lowest
# architecture of every major, or for every architecture, it supports, and
# PTX for the newest), read from the compiler's own list; "N" is machine code
# and PTX for N, "N-real" machine code only, "N-virtual" PTX only.
#
# usage: audit.sh BINARY NVCC CUOBJDUMP ARCHITECTURES KERNEL
#   ARCHITECTURES: CMake's list, with ',' or ';' between the entries
# Prints "SKIPPED: ..." and exits 0 when CUOBJDUMP is empty or not found.
set -euo pipefail

binary=$1 nvcc=$2 cuobjdump=$3 architectures=$4 kernel=$5

if [ -z "$cuobjdump" ] || [ ! -x "$cuobjdump" ]; then
  echo "SKIPPED: no cuobjdump found (configure with -DVELDRUN_CUOBJDUMP=PATH); the device code is not audited"
  exit 0
fi

# nvcc's real architectures, numbers only (no arch-specific variants), ascending.
supported() {
  "$nvcc" --list-gpu-code | sed -n 's/^sm_\([0-9]*\)$/\1/p' | sort -n -u
}

expected_elf=() expected_ptx=()
for entry in ${architectures//[,;]/ }; do
  case $entry in
  all-major | all)
    mapfile -t codes < <(supported)
    [ ${#codes[@]} -gt 0 ] || {
      echo "FAIL: $nvcc --list-gpu-code lists no architecture"
      exit 1
    }
    if [ "$entry" = all-major ]; then
      # The lowest architecture of each major: 5.0, 6.0, 7.0 or 7.5, ...
      mapfile -t codes < <(printf '%s\n' "${codes[@]}" | awk '!seen[int($1 / 10)]++')
    fi
    expected_elf+=("${codes[@]}")
    expected_ptx+=("${codes[-1]}")
    ;;
  *-real) expected_elf+=("${entry%-real}") ;;
  *-virtual) expected_ptx+=("${entry%-virtual}") ;;
  *)
    expected_elf+=("$entry")
    expected_ptx+=("$entry")
    ;;
  esac
done

as_set() { printf 'sm_%s\n' "$@" | sort -V -u; }

# Architectures whose section of a cuobjdump dump (kind "elf" or "ptx")
# matches PATTERN. Each section starts with "Fatbin elf code:" or
# "Fatbin ptx code:" and names its architecture in an "arch = " line.
sections_with() {
  local kind=$1 pattern=$2
  awk -v kind="$kind" -v pattern="$pattern" '
    /^Fatbin (elf|ptx) code:/ { current = ($2 == kind); arch = ""; next }
    current && /^arch = / { arch = $3; next }
    current && arch != "" && $0 ~ pattern { print arch; arch = "" }
  ' | sort -V -u
}

failures=0
compare() {
  local what=$1 expected=$2 found=$3
  if [ "$expected" = "$found" ]; then
    echo "ok: $what: $(paste -sd ' ' <<<"$found")"
  else
    echo "FAIL: $what: expected [$(paste -sd ' ' <<<"$expected")], found [$(paste -sd ' ' <<<"$found")]"
    failures=$((failures + 1))
  fi
}

listing=$("$cuobjdump" --list-elf --list-ptx "$binary" 2>&1) || {
  echo "FAIL: $cuobjdump --list-elf --list-ptx $binary failed: $listing"
  exit 1
}
want_elf=$(if [ ${#expected_elf[@]} -gt 0 ]; then as_set "${expected_elf[@]}"; fi)
want_ptx=$(if [ ${#expected_ptx[@]} -gt 0 ]; then as_set "${expected_ptx[@]}"; fi)
compare "machine code listed" "$want_elf" "$(sed -n 's/^ELF file .*\.\(sm_[0-9a-z]*\)\.cubin$/\1/p' <<<"$listing" | sort -V -u)"
compare "PTX listed" "$want_ptx" "$(sed -n 's/^PTX file .*\.\(sm_[0-9a-z]*\)\.ptx$/\1/p' <<<"$listing" | sort -V -u)"

# The kernel itself in each: an entry function in the machine code's symbol
# table, an .entry in the PTX.
escaped=${kernel//./\\.}
compare "machine code holding $kernel" "$want_elf" \
  "$("$cuobjdump" --dump-elf-symbols "$binary" | sections_with elf "FUNC .*ENTRY +$escaped\$")"
compare "PTX holding $kernel" "$want_ptx" \
  "$("$cuobjdump" --dump-ptx "$binary" | sections_with ptx "\\.entry $escaped\\(")"

if [ "$failures" -ne 0 ]; then
  echo "$failures device-code check(s) of $binary failed (architectures: $architectures)"
  exit 1
fi
echo "device code of $binary as built for '$architectures'"
