#!/usr/bin/env bash
# "Show Logs" on a desktop whose session bus has no file manager: the program
# opens the logs folder through the desktop's default handler instead of doing
# nothing. Runs on an X server and window manager of its own, with a session
# bus of its own (no org.freedesktop.FileManager1 on it) and a stand-in
# xdg-open first on PATH that records what it is asked to open.
# Usage: show-logs.sh <Orvane>
set -uo pipefail
orvane=$1
failures=0
pids=()

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null
  done
  wait 2>/dev/null
}
trap cleanup EXIT

# wait_for <tenths of a second> <command...>: true once the command succeeds.
wait_for() {
  local tries=$1
  shift
  while [ "$tries" -gt 0 ]; do
    "$@" && return 0
    sleep 0.1
    tries=$((tries - 1))
  done
  return 1
}

main_window() {
  xdotool search --onlyvisible --name '^Orvane$' 2>/dev/null | head -n 1
}

# Sets `window` to the main window, once there is one.
find_main_window() {
  window=$(main_window)
  [ -n "$window" ]
}

cat >"$HOME/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$XDG_RUNTIME_DIR/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
exec {bus_fd}< <(exec dbus-daemon --config-file="$HOME/bus.conf" --nofork --print-address=1 2>/dev/null)
pids+=($!)
read -r -t 10 -u "$bus_fd" address || { echo "dbus-daemon printed no address" >&2; exit 1; }
export DBUS_SESSION_BUS_ADDRESS=$address

mkdir -p "$HOME/handlers"
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s"\n' "$HOME/xdg-open.calls" >"$HOME/handlers/xdg-open"
chmod 0755 "$HOME/handlers/xdg-open"
export PATH="$HOME/handlers:$PATH"

# Xvfb names the display it picked on the descriptor it is given.
exec {display_fd}< <(exec Xvfb -displayfd 1 -nolisten tcp -screen 0 1280x1024x24 2>/dev/null)
pids+=($!)
read -r -t 10 -u "$display_fd" number || { echo "Xvfb named no display" >&2; exit 1; }
export DISPLAY=":$number"
unset WAYLAND_DISPLAY XDG_CURRENT_DESKTOP
export QT_QPA_PLATFORM=xcb
openbox >/dev/null 2>&1 &
pids+=($!)
wm_ready() {
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'
}
wait_for 50 wm_ready || fail "openbox did not start"

mkdir -p "$XDG_CONFIG_HOME/Orvane"
printf '[General]\nOrvane.haltechDownloadHost=127.0.0.1\nOrvane.downloadAllowedDomains=127.0.0.1\nOrvane.ecuWiFiAddress=127.0.0.1\n' \
  >"$XDG_CONFIG_HOME/Orvane/Orvane.conf"

"$orvane" >"$HOME/orvane.out" 2>"$HOME/orvane.err" &
orvane_pid=$!
pids+=("$orvane_pid")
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
