# Sourced by the tests that run the program on a desktop of their own:
# failure counting, waiting for a condition, the processes they start (ended
# when the test ends), an X server with openbox, a session bus of their own,
# and settings that point the program's network at loopback.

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

# Sets `window` to the main window, once there is one (one look, so a window
# seen is the one named).
find_main_window() {
  window=$(main_window)
  [ -n "$window" ]
}

# An X server (Xvfb names the display it picked on the descriptor it is
# given) and openbox on it; exits the test when there is no server.
start_desktop() {
  exec {display_fd}< <(exec Xvfb -displayfd 1 -nolisten tcp -screen 0 1280x1024x24 2>/dev/null)
  pids+=($!)
  read -r -t 30 -u "$display_fd" number || { echo "Xvfb named no display" >&2; exit 1; }
  export DISPLAY=":$number"
  unset WAYLAND_DISPLAY
  export QT_QPA_PLATFORM=xcb
  openbox >/dev/null 2>&1 &
  pids+=($!)
  wm_ready() {
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'
  }
  wait_for 50 wm_ready || fail "openbox did not start"
}

# A session bus with no service on it, at $XDG_RUNTIME_DIR/bus.
start_session_bus() {
  local config
  config="$(dirname "${BASH_SOURCE[0]}")/../support/private-bus.conf"
  exec {bus_fd}< <(exec dbus-daemon --config-file="$config" --address="unix:path=$XDG_RUNTIME_DIR/bus" \
    --nofork --print-address=1 2>/dev/null)
  pids+=($!)
  read -r -t 30 -u "$bus_fd" address || { echo "dbus-daemon printed no address" >&2; exit 1; }
  export DBUS_SESSION_BUS_ADDRESS=$address
}

point_orvane_at_loopback() {
  mkdir -p "$XDG_CONFIG_HOME/Orvane"
  printf '[General]\nOrvane.haltechDownloadHost=127.0.0.1\nOrvane.downloadAllowedDomains=127.0.0.1\nOrvane.ecuWiFiAddress=127.0.0.1\n' \
    >"$XDG_CONFIG_HOME/Orvane/Orvane.conf"
}
