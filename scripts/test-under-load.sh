#!/usr/bin/env bash
# Runs scripts/test.sh while stress-ng keeps every core busy, as on a shared
# machine (nproc may answer fewer on purpose; ORVANE_REAL_NPROC=1 counts
# all), to show that the suite holds there. Stops at the first run that fails
# and prints each run's time.
# Usage: test-under-load.sh [runs] [arguments for scripts/test.sh...]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${1:-1}
[ $# -gt 0 ] && shift
bash "$root/scripts/install-deps.sh" all

stress-ng --cpu "$(ORVANE_REAL_NPROC=1 nproc)" --timeout 6h >/dev/null 2>&1 &
load=$!
trap 'kill "$load" 2>/dev/null || true; wait "$load" 2>/dev/null || true' EXIT

for run in $(seq 1 "$runs"); do
  started=$SECONDS
  status=0
  bash "$root/scripts/test.sh" "$@" || status=$?
  echo "run $run of $runs: status $status after $((SECONDS - started)) s (load $(cut -d' ' -f1-3 /proc/loadavg))" >&2
  [ "$status" -eq 0 ] || exit "$status"
done
