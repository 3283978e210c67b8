#!/usr/bin/env bash
# Runs one test in folders of its own: HOME, the XDG folders (the runtime
# folder private, 0700) and TMPDIR, so no test reads the user's settings and
# tests running side by side never meet each other's files. Removes them when
# the test ends, however it ends short of being killed outright.
#
# Usage: run-with-test-home.sh [NAME=VALUE ...] -- command [argument ...]
# The folders are made under ORVANE_TEST_RUN_DIR when it is set (scripts/test.sh
# sets it and removes it afterwards, with anything a killed test left there).
set -u

base=$(mktemp -d "${ORVANE_TEST_RUN_DIR:-${TMPDIR:-/tmp}}/orvane-test.XXXXXX") || exit 1
trap 'rm -rf -- "$base"' EXIT

while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  export "$1"
  shift
done
if [ $# -lt 2 ]; then
  echo "usage: run-with-test-home.sh [NAME=VALUE ...] -- command [argument ...]" >&2
  exit 2
fi
shift

mkdir -m 0700 "$base/home" "$base/config" "$base/data" "$base/state" "$base/cache" "$base/runtime" "$base/tmp"
export HOME="$base/home"
export XDG_CONFIG_HOME="$base/config"
export XDG_DATA_HOME="$base/data"
export XDG_STATE_HOME="$base/state"
export XDG_CACHE_HOME="$base/cache"
export XDG_RUNTIME_DIR="$base/runtime"
export TMPDIR="$base/tmp"

"$@"
