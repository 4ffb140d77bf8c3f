#!/usr/bin/env bash
# tools/nvml-header.sh run by a user who is not root, with the cache folder
# owned by root, as on a machine where root fetched the header first: it
# prints the header's folder when the header is there, and otherwise names
# the folder it cannot write and the VELDRUN_TOOLKIT_CACHE way out, never a
# bare "Permission denied". Needs root (to make the folder root's and run as
# nobody); skipped otherwise.
#
# usage: nvml_header_permissions_test.sh REPO
set -euo pipefail
repo=$1
if [ "$(id -u)" -ne 0 ] || ! id nobody >/dev/null 2>&1; then
  echo "SKIPPED: needs root and the user nobody"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The script as nobody, with the given cache; sets out, err and status.
as_nobody() {
  status=0
  setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$work" VELDRUN_TOOLKIT_CACHE="$1" \
    bash "$repo/tools/nvml-header.sh" >"$work/out" 2>"$work/err" || status=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}

# A root-owned cache without the header: nothing can be fetched into it.
empty=$work/empty-cache
mkdir -m 0755 "$empty"
as_nobody "$empty"
[ "$status" -eq 1 ] || fail "empty root-owned cache: status $status, not 1"
[ -z "$out" ] || fail "empty root-owned cache: printed '$out'"
grep -qF "cannot write the cache folder $empty (it belongs to root)" <<<"$err" ||
  fail "empty root-owned cache: the message does not name the folder and its owner: $err"
grep -qF 'VELDRUN_TOOLKIT_CACHE' <<<"$err" || fail "empty root-owned cache: the message does not name VELDRUN_TOOLKIT_CACHE: $err"
! grep -q 'Permission denied' <<<"$err" || fail "empty root-owned cache: a bare 'Permission denied': $err"

# A root-owned cache where root fetched the header: it is used as it is.
filled=$work/filled-cache
# shellcheck disable=SC2016 # the script's own text, not an expansion
version=$(sed -n 's/^version=\${VELDRUN_NVML_DEV:-\(.*\)}$/\1/p' "$repo/tools/nvml-header.sh")
[ -n "$version" ] || fail "could not read the default nvidia-nvml-dev version from the script"
mkdir -p "$filled/nvml-$version/include"
echo '/* nvml.h */' >"$filled/nvml-$version/include/nvml.h"
touch "$filled/nvml-$version/.veldrun-nvml-complete"
chmod -R a+rX,go-w "$filled"
as_nobody "$filled"
[ "$status" -eq 0 ] || fail "filled root-owned cache: status $status, not 0: $err"
[ "$out" = "$filled/nvml-$version/include" ] || fail "filled root-owned cache: printed '$out'"
[ ! -e "$filled/.lock" ] || fail "filled root-owned cache: a lock file was made"

# A cache folder that cannot even be made.
as_nobody "$empty/sub"
if ! grep -qF "cannot create the cache folder $empty/sub" <<<"$err" || ! grep -qF VELDRUN_TOOLKIT_CACHE <<<"$err"; then
  fail "uncreatable cache: the message is: $err"
fi

[ "$failures" -eq 0 ] || exit 1
echo "nvml-header.sh as a user other than root: the cached header is used, the unwritable folder named"
