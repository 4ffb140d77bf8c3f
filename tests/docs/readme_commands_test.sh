#!/usr/bin/env bash
# The README's commands are the ones that run: its test command is the line
# .ci/run runs, and its build command configures and builds as that line does
# (without warnings as errors) before it runs the two programs.
#
# usage: readme_commands_test.sh REPO
set -euo pipefail
repo=$1

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The first line of the first sh block under the README heading $1.
command_under() {
  awk -v heading="$1" '
    $0 == heading { inside = 1; next }
    inside && /^## / { exit }
    inside && /^```sh$/ { block = 1; next }
    block { print; exit }
  ' "$repo/README.md"
}

test_command=$(command_under "## Test")
[ -n "$test_command" ] || fail "the README has no command under '## Test'"
grep -Fxq -- "$test_command" "$repo/.ci/run" || fail ".ci/run does not run the README's test command: $test_command"

build_command=$(command_under "## Build and run")
[ -n "$build_command" ] || fail "the README has no command under '## Build and run'"
configure_and_build=${build_command%% && ./build/Veldrun*}
[ "$configure_and_build" != "$build_command" ] || fail "the README's build command does not run ./build/Veldrun: $build_command"
expected=${test_command/ -DVELDRUN_WERROR=ON/}
expected=${expected%% && ctest *}
expected=${expected/-j\"\$(nproc)\"/-j}
[ "$configure_and_build" = "$expected" ] ||
  fail "the README's build command configures or builds otherwise than its test command:
  build: $configure_and_build
  test:  $expected"
echo "the README's test command is .ci/run's; its build command builds as it does"
