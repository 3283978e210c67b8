#!/usr/bin/env bash
# The install rules put Orvane's install marker at the top of a prefix that is
# a folder of Orvane's own (named "orvane", as /opt/orvane), staged under
# DESTDIR too, and never into a shared prefix: only a marked folder is ever
# replaced by the program's own update.
# Usage: install-marker.sh <build folder of macapp/Orvane> <bundle identifier>
set -uo pipefail
build=$1
identifier=$2
failures=0
marker=orvane-install.json

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

install_into() {
  cmake --install "$build" --prefix "$1" >"$HOME/install.log" 2>&1 ||
    fail "installing into $1 failed: $(tail -n 5 "$HOME/install.log")"
}

check_marker() {
  local folder=$1
  [ -x "$folder/bin/Orvane" ] || fail "no program in $folder/bin"
  if [ -f "$folder/$marker" ] && [ ! -L "$folder/$marker" ]; then
    grep -qF "\"bundleIdentifier\": \"$identifier\"" "$folder/$marker" ||
      fail "$folder/$marker does not name $identifier: $(cat "$folder/$marker")"
  else
    fail "no marker file at the top of $folder"
  fi
}

install_into "$HOME/opt/orvane"
check_marker "$HOME/opt/orvane"

install_into "$HOME/opt/Orvane/"
check_marker "$HOME/opt/Orvane"

DESTDIR="$HOME/stage" cmake --install "$build" --prefix /opt/orvane >"$HOME/install.log" 2>&1 ||
  fail "a staged install failed: $(tail -n 5 "$HOME/install.log")"
check_marker "$HOME/stage/opt/orvane"

for shared in "$HOME/usr" "$HOME/usr/local"; do
  install_into "$shared"
  [ -x "$shared/bin/Orvane" ] || fail "no program in $shared/bin"
  [ -e "$shared/$marker" ] && fail "a shared prefix $shared got the marker"
done

exit "$failures"
