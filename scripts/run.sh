#!/usr/bin/env bash
# Builds what running Orvane needs (no tests, fuzzers or benchmarks) in a
# build folder of its own and starts it. Arguments go to Orvane. The build is
# quiet when it works; when it fails, its output is shown.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/install-deps.sh" run

build=${ORVANE_BUILD_DIR:-$root/build}/run
mkdir -p "$build"
log="$build/build.log"
if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
         -DORVANE_BUILD_TESTS=OFF -DORVANE_BUILD_BENCHMARKS=OFF -DORVANE_BUILD_FUZZERS=OFF &&
       cmake --build "$build" -j "$(nproc)"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "run.sh: building Orvane failed (output above, also in $log)" >&2
  exit 1
fi
exec "$build/macapp/Orvane/Orvane" "$@"
