#!/usr/bin/env bash
# Builds everything (host, linkwell, the Windows-side components) and runs
# every test, Wine tests included. Extra arguments go to ctest: -L quick runs
# the tests that need no Wine, -R LogStore the cases whose name matches (each
# GoogleTest case is a test of its own, named <binary>.<suite>.<case>).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/install-deps.sh" all

build=${ORVANE_BUILD_DIR:-$root/build}
jobs=$(nproc)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$jobs"

# Each test makes its home, XDG and temporary folders in here and removes
# them; whatever a test killed on its time-out leaves goes with the folder.
ORVANE_TEST_RUN_DIR=$(mktemp -d "${TMPDIR:-/tmp}/orvane-test-run.XXXXXX")
export ORVANE_TEST_RUN_DIR
trap 'rm -rf -- "$ORVANE_TEST_RUN_DIR"' EXIT
cd "$build"
ctest --output-on-failure -j "$jobs" "$@"
