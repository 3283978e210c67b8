#!/usr/bin/env bash
# MakeWineTemplate given a stray argument, whose parent folder holds files it
# did not make, refuses with status 2 and leaves every file as it was.
# Usage: template-helper-leaves-foreign-folders.sh <MakeWineTemplate>
set -euo pipefail
tool=$1
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
mkdir -p "$work/tree/src"
echo "CMAKE_BUILD_TYPE:STRING=RelWithDebInfo" >"$work/tree/CMakeCache.txt"
echo "int main() {}" >"$work/tree/src/main.cpp"
listing() { (cd "$work" && find . -printf '%p %s %T@\n' | sort); }
before=$(listing)

failures=0
for argument in "$work/tree/prefix" "$work/tree" "$work/tree/src/"; do
  status=0
  output=$("$tool" "$argument" 2>&1) || status=$?
  if [ "$status" -ne 2 ]; then
    echo "FAIL: MakeWineTemplate $argument exited $status, not 2: $output" >&2
    failures=$((failures + 1))
  fi
  if [ "$(listing)" != "$before" ]; then
    echo "FAIL: MakeWineTemplate $argument changed the folders:" >&2
    diff <(echo "$before") <(listing) >&2 || true
    failures=$((failures + 1))
  fi
done
exit "$failures"
