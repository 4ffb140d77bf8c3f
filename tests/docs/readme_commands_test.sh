#!/usr/bin/env bash
# The README's commands are the ones that run, on its first screen: its test
# command is the line .ci/run runs; its build command configures and builds as that line does
# (in its own folder, without warnings as errors and without asking for the
# tests); its run line runs both programs whatever the first one's status;
# and, on a machine without the NVIDIA driver, what it shows each program
# printing is what the built programs print.
#
# usage: readme_commands_test.sh REPO [VELDRUN VELDRUN_SOAK]
set -euo pipefail
repo=$1
veldrun=${2:-}
soak=${3:-}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Line $2 (default 1) of the first block of kind $3 (default sh) under the
# README heading $1.
line_under() {
  awk -v heading="$1" -v wanted="${2:-1}" -v kind="${3:-sh}" '
    $0 == heading { inside = 1; next }
    inside && /^## / { exit }
    inside && !block && $0 == "```" kind { block = 1; next }
    block && /^```/ { exit }
    block && ++line == wanted { print; exit }
  ' "$repo/README.md"
}

test_command=$(line_under "## Test")
[ -n "$test_command" ] || fail "the README has no command under '## Test'"
grep -Fxq -- "$test_command" "$repo/.ci/run" || fail ".ci/run does not run the README's test command: $test_command"
[[ $test_command == *"-B build-test "* ]] || fail "the README's test command does not build in its own folder build-test"

build_command=$(line_under "## Build and run")
[ -n "$build_command" ] || fail "the README has no command under '## Build and run'"
expected=${test_command/ -DVELDRUN_WERROR=ON/}
expected=${expected/ -DVELDRUN_BUILD_TESTS=ON/}
expected=${expected//build-test/build}
expected=${expected%% && ctest *}
expected=${expected/-j\"\$(nproc)\"/-j}
[ "$build_command" = "$expected" ] ||
  fail "the README's build command configures or builds otherwise than its test command:
  build: $build_command
  test:  $expected"

run_line=$(line_under "## Build and run" 2)
[ "$run_line" = "./build/Veldrun 2; ./build/veldrun-soak --time 1m" ] ||
  fail "the README's run line does not run both programs one after the other: $run_line"

# The first screen of a 24-line terminal says that no real GPU has run
# either program yet, and what to run.
screen=$(head -n 24 "$repo/README.md")
grep -qF "neither program has yet been run on a real GPU" <<<"$(tr -s ' \n' '  ' <<<"$screen")" ||
  fail "the README's first 24 lines do not say that neither program has run on a real GPU"
if ! grep -qxF -- "$build_command" <<<"$screen" || ! grep -qxF -- "$run_line" <<<"$screen"; then
  fail "the README's first 24 lines do not show what to run"
fi

if [ -n "$veldrun" ]; then
  if ldconfig -p | grep -q 'libcuda\.so\.1 '; then
    echo "the README's commands are .ci/run's; its build command builds as it does (the NVIDIA driver is installed here, so what the programs print without one is not compared)"
    exit 0
  fi
  shown=$(awk '
    $0 == "## Build and run" { inside = 1; next }
    inside && /^## / { exit }
    inside && /^```/ {
      if (fence) { if (open) exit; fence = 0; next }
      fence = 1; open = ($0 == "```"); next
    }
    open { print }' "$repo/README.md")
  [ -n "$shown" ] || fail "the README does not show what the programs print without a GPU"
  printed=$(
    echo "$ ./build/Veldrun 2"
    "$veldrun" 2 2>&1 && fail "Veldrun without a driver ended with status 0"
    echo "$ ./build/veldrun-soak --time 1m"
    status=0
    "$soak" --time 1m 2>&1 || status=$?
    [ "$status" -eq 3 ] || fail "veldrun-soak without a driver ended with status $status, not 3"
  )
  printed=$(sed -E 's/: seed [0-9]+,/: seed N,/' <<<"$printed")
  [ "$printed" = "$shown" ] || fail "the README shows the programs printing without a GPU:
$shown
but they print:
$printed"
fi
echo "the README's commands are .ci/run's; its build command builds as it does, and its run line runs both as shown"
