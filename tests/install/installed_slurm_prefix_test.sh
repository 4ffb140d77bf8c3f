#!/usr/bin/env bash
# Installs Veldrun with `cmake --install` under the prefixes /usr and
# /usr/local (into a staging folder, with DESTDIR), and checks that the
# installed Slurm scripts know where they went: the batch script, run from
# wherever sbatch keeps its copy, finds and runs the installed full check,
# and the full check runs the installed Veldrun by default. The staging
# folder is mounted over the prefix's folders in a mount namespace of the
# test's own, so nothing of this machine's /usr changes.
#
# usage: installed_slurm_prefix_test.sh CMAKE BUILD_DIR
# Exit status 77 (skipped) where it cannot make that namespace (not root).
# The bash -c programs read their own arguments.
# shellcheck disable=SC2016
set -euo pipefail

cmake=$1 build=$2
if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
  echo "skipped: needs root and a mount namespace of its own"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Settings that the full check refuses, so that the batch job shows, by the
# full check's own message, that it found and ran the installed one.
printf 'VELDRUN_PASSES=0\n' >"$work/refusing.conf"
chmod 0644 "$work/refusing.conf"

for prefix in /usr /usr/local; do
  root=$work/root${prefix//\//-}
  if ! DESTDIR=$root "$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
    fail "cmake --install --prefix $prefix failed: $(cat "$work/install.log")"
    continue
  fi
  libexec=$prefix/libexec/veldrun
  batch=$root$prefix/share/veldrun/slurm/veldrun-check.sbatch
  grep -qxF "installedCheckScript='$libexec/veldrun-drain.sh'" "$batch" ||
    fail "prefix $prefix: the batch script does not name $libexec/veldrun-drain.sh"
  grep -qxF "veldrunInstalledBinary='$prefix/bin/Veldrun'" "$root$libexec/veldrun-common.sh" ||
    fail "prefix $prefix: the full check does not name $prefix/bin/Veldrun"
  grep -qxF "veldrunInstalledSoak='$prefix/bin/veldrun-soak'" "$root$libexec/veldrun-common.sh" ||
    fail "prefix $prefix: the full check does not name $prefix/bin/veldrun-soak"
  # The batch script as sbatch runs it: a copy elsewhere, with the prefix's
  # libexec folder (and for /usr/local the whole prefix) mounted from the
  # staging folder.
  cp "$batch" "$work/job-script"
  status=0
  unshare -m bash -c '
    set -e
    root=$1 prefix=$2
    if [ "$prefix" = /usr/local ]; then
      mount --bind "$root/usr/local" /usr/local
    else
      mount --bind "$root/usr/libexec" /usr/libexec
    fi
    shift 2
    exec "$@"' bash "$root" "$prefix" env -u VELDRUN_CHECK_SCRIPT VELDRUN_CONFIG="$work/refusing.conf" \
    bash "$work/job-script" >"$work/job.out" 2>&1 || status=$?
  if [ "$status" -ne 2 ] ||
    ! grep -qF "veldrun-drain.sh: VELDRUN_PASSES must be a whole number of passes, at least 1, not '0'" "$work/job.out"; then
    fail "prefix $prefix: the batch script did not run the installed full check (status $status): $(cat "$work/job.out")"
  fi
  if [ "$prefix" = /usr/local ]; then
    # The full check by hand, with no VELDRUN: it runs the installed binary,
    # which finds no GPU here, and says which binary it ran.
    status=0
    unshare -m bash -c 'mount --bind "$1/usr/local" /usr/local && shift && exec "$@"' bash "$root" \
      env -u VELDRUN VELDRUN_CONFIG='' VELDRUN_STATE_DIR="$work/state" VELDRUN_LOG_DIR="$work/log" VELDRUN_NODE=node1 \
      /usr/local/libexec/veldrun/veldrun-drain.sh --no-drain >"$work/check.out" 2>&1 || status=$?
    grep -q "^node1: checking with /usr/local/bin/Veldrun 2 1, " "$work/check.out" ||
      fail "the installed full check did not run /usr/local/bin/Veldrun (status $status): $(cat "$work/check.out")"
  fi
  echo "prefix $prefix: the batch script runs $libexec/veldrun-drain.sh"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "the installed Slurm scripts find each other under /usr and /usr/local"
