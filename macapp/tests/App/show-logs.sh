#!/usr/bin/env bash
# "Show Logs" on a desktop whose session bus has no file manager: the program
# opens the logs folder through the desktop's default handler instead of doing
# nothing. Runs on an X server and window manager of its own, with a session
# bus of its own (no org.freedesktop.FileManager1 on it) and a stand-in
# xdg-open first on PATH that records what it is asked to open.
# Usage: show-logs.sh <Orvane>
set -uo pipefail
orvane=$1
source "$(dirname "${BASH_SOURCE[0]}")/desktop.sh"

start_session_bus
mkdir -p "$HOME/handlers"
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s"\n' "$HOME/xdg-open.calls" >"$HOME/handlers/xdg-open"
chmod 0755 "$HOME/handlers/xdg-open"
export PATH="$HOME/handlers:$PATH"
start_desktop
unset XDG_CURRENT_DESKTOP
point_orvane_at_loopback

"$orvane" >"$HOME/orvane.out" 2>"$HOME/orvane.err" &
pids+=($!)
window=
wait_for 150 find_main_window || { fail "no window titled Orvane appeared: $(cat "$HOME/orvane.err")"; exit "$failures"; }

# Show Logs, by its shortcut.
logs_url="file://$XDG_STATE_HOME/Orvane/logs"
logs_opened() {
  grep -qxF "$logs_url" "$HOME/xdg-open.calls" 2>/dev/null
}
# A key press that a loaded X server dropped is pressed again.
for _ in 1 2 3; do
  find_main_window && xdotool windowactivate --sync "$window" key --clearmodifiers ctrl+shift+l
  wait_for 50 logs_opened && break
done
logs_opened ||
  fail "Show Logs did not open $logs_url (xdg-open was given: $(cat "$HOME/xdg-open.calls" 2>/dev/null)): $(cat "$HOME/orvane.err")"
[ -d "$XDG_STATE_HOME/Orvane/logs" ] || fail "the logs folder does not exist"
grep -q 'Unable to detect a launcher' "$HOME/orvane.err" && fail "Qt found no launcher: $(cat "$HOME/orvane.err")"

exit "$failures"
