#!/usr/bin/env bash
# Builds everything (host, linkwell, the Windows-side components) and runs
# every test, Wine tests included. Extra arguments go to ctest (for example
# -L quick or -R LogStore).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/install-deps.sh"

build=${ORVANE_BUILD_DIR:-$root/build}
jobs=$(nproc)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$jobs"

# Wine and Qt want a private runtime folder; tests never use the user's own.
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d)}
chmod 0700 "$XDG_RUNTIME_DIR"
cd "$build"
ctest --output-on-failure -j "$jobs" "$@"
