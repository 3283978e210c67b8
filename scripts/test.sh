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
# Warnings are errors here (CI runs this script); a plain configure leaves
# them warnings so a newer compiler does not stop a developer's build.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_WARNINGS_AS_ERRORS=ON
cmake --build "$build" -j "$jobs"

# The host and its tests once more with clang, compiled and not run, so code
# that only gcc accepts, or that clang warns about, fails here too. Without
# optimisation or debug information: only the compiler's checks are wanted.
# It comes with the whole suite (no ctest arguments, as CI runs it);
# ORVANE_CLANG_BUILD=1 asks for it with a selection, =0 leaves it out.
clang_default=1
[ "$#" -eq 0 ] || clang_default=0
if [ "${ORVANE_CLANG_BUILD:-$clang_default}" != 0 ]; then
  clang_build=${ORVANE_CLANG_BUILD_DIR:-$build-clang}
  cmake -S "$root" -B "$clang_build" -G Ninja -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DORVANE_WARNINGS_AS_ERRORS=ON \
    -DORVANE_BUILD_WINDOWS=OFF -DORVANE_BUILD_FUZZERS=OFF -DORVANE_BUILD_SANITIZERS=OFF
  cmake --build "$clang_build" -j "$jobs"
fi

# Each test makes its home, XDG and temporary folders in here and removes
# them; whatever a test killed on its time-out leaves goes with the folder.
ORVANE_TEST_RUN_DIR=$(mktemp -d "${TMPDIR:-/tmp}/orvane-test-run.XXXXXX")
export ORVANE_TEST_RUN_DIR
trap 'rm -rf -- "$ORVANE_TEST_RUN_DIR"' EXIT
cd "$build"
ctest --output-on-failure -j "$jobs" "$@"
