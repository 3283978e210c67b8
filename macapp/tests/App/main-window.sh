#!/usr/bin/env bash
# The program as a user starts it on a desktop: the main window appears, a
# second start brings the first one's window back and exits having logged
# and printed nothing, and the Quit item's shortcut ends the program. Runs
# on an X server and window manager of its own, in the private home the test
# launcher gives it, with the maker's download host set to loopback.
# Usage: main-window.sh <Orvane>
set -uo pipefail
orvane=$1
source "$(dirname "${BASH_SOURCE[0]}")/desktop.sh"

viewable() {
  xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsViewable'
}

start_desktop
point_orvane_at_loopback

"$orvane" >"$HOME/first.out" 2>"$HOME/first.err" &
first=$!
pids+=("$first")
window=
wait_for 150 find_main_window || { fail "no window titled Orvane appeared: $(cat "$HOME/first.err")"; exit "$failures"; }

# A second start hands over to the first, whose hidden window comes back,
# and builds nothing of its own: it prints nothing and logs no start (the
# first start logs one start line, its entry's).
started_lines() {
  grep -c 'Orvane started (' "$XDG_STATE_HOME/Orvane/logs/app.log" 2>/dev/null
}
first_started() {
  [ "$(started_lines)" = 1 ]
}
wait_for 100 first_started || fail "the first start logged $(started_lines) start lines, not 1"
# A loaded window manager may take its time, or miss a request sent while it
# was still taking the window in: the request is sent again.
minimized() {
  ! viewable "$window"
}
for _ in 1 2 3; do
  xdotool windowminimize "$window"
  wait_for 50 minimized && break
done
minimized || fail "the main window stayed viewable when minimized"
status=0
timeout 60 "$orvane" >"$HOME/second.out" 2>"$HOME/second.err" || status=$?
[ "$status" -eq 0 ] || fail "the second start exited $status: $(cat "$HOME/second.err")"
[ -s "$HOME/second.out" ] && fail "the second start printed: $(cat "$HOME/second.out")"
first_started || fail "the second start logged: $(tail -n 4 "$XDG_STATE_HOME/Orvane/logs/app.log")"
kill -0 "$first" 2>/dev/null || fail "the first instance ended when the second started"
wait_for 50 viewable "$window" || fail "the second start did not bring the main window back"

# Quit Orvane (Ctrl+Q) with no NSP session ends the program at once. On a
# loaded desktop the key can reach the window before it has taken the focus
# it was just given, and is lost: it is pressed again.
first_ended() {
  ! kill -0 "$first" 2>/dev/null
}
for _ in 1 2 3; do
  xdotool windowactivate --sync "$window" key --clearmodifiers ctrl+q
  wait_for 100 first_ended && break
done
if first_ended; then
  wait "$first"
  status=$?
  [ "$status" -eq 0 ] || fail "Quit ended the program with status $status"
else
  fail "Quit Orvane did not end the program"
fi

exit "$failures"
