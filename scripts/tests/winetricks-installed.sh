#!/usr/bin/env bash
# After install-deps.sh, winetricks is on the PATH, and the engine folder
# carries an unchanged, executable copy of it at tools/winetricks, in the
# build tree and in an installation, beside its licence text.
# Usage: winetricks-installed.sh <source folder> <build folder>
set -uo pipefail
source_dir=$1
build_dir=$2
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Quick when every package is there already, as after scripts/test.sh's own run.
bash "$source_dir/scripts/install-deps.sh" run || fail "install-deps.sh run failed"
installed=$(command -v winetricks) || fail "winetricks is not on the PATH after install-deps.sh"

check_copy() {
  local copy=$1
  [ -x "$copy" ] || { fail "$copy is missing or not executable"; return; }
  [ -n "$installed" ] && ! cmp -s "$installed" "$copy" && fail "$copy differs from $installed"
  [ -f "$(dirname "$copy")/../licences/winetricks-LGPL-2.1.txt" ] || fail "no winetricks licence beside $copy"
}

check_copy "$build_dir/engine/tools/winetricks"

prefix=$HOME/prefix
cmake --install "$build_dir/macapp/Resources" --prefix "$prefix" >"$HOME/install.log" 2>&1 ||
  fail "installing the resources failed: $(tail -n 5 "$HOME/install.log")"
check_copy "$prefix/share/orvane/engine/tools/winetricks"

exit "$failures"
