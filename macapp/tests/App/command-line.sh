#!/usr/bin/env bash
# Orvane's command line: --help and --version print and exit 0 without
# touching the user's folders, a command line it cannot follow exits 2 with a
# word on standard error, and a start with a part of the engine missing names
# that part and the build mode in app.log. A start that is not refused opens
# the main window (here on Qt's offscreen platform) and runs until it is
# stopped, after printing what the engine lacks.
# Usage: command-line.sh <Orvane> <version> <build mode>
# Runs in the private home the test launcher gives it.
set -uo pipefail
orvane=$1
version=$2
mode=$3
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# expect <status> <stdout pattern> <stderr pattern> -- arguments...
# An empty pattern means the stream must be empty; '^' accepts any.
expect() {
  local status=$1 out_pattern=$2 err_pattern=$3
  shift 4
  local out err actual=0
  out=$("$orvane" "$@" 2>"$HOME/stderr") || actual=$?
  err=$(cat "$HOME/stderr")
  [ "$actual" -eq "$status" ] || fail "Orvane $* exited $actual, not $status (stderr: $err)"
  if [ -z "$out_pattern" ]; then
    [ -z "$out" ] || fail "Orvane $* printed on standard output: $out"
  else
    grep -qE -- "$out_pattern" <<<"$out" || fail "Orvane $* standard output lacks /$out_pattern/: $out"
  fi
  if [ -z "$err_pattern" ]; then
    [ -z "$err" ] || fail "Orvane $* printed on standard error: $err"
  else
    grep -qE -- "$err_pattern" <<<"$err" || fail "Orvane $* standard error lacks /$err_pattern/: $err"
  fi
}

# runs <stdout pattern> -- arguments...: a start that is not refused prints
# the pattern and is still running four seconds on, when it is stopped. A
# loaded machine may take a while to get as far, so that is waited for.
runs() {
  local out_pattern=$1
  shift 2
  "$orvane" "$@" >"$HOME/stdout" 2>"$HOME/stderr" &
  local pid=$! started now
  started=$(date +%s%N)
  while kill -0 "$pid" 2>/dev/null; do
    now=$(date +%s%N)
    if [ $((now - started)) -ge 4000000000 ] && grep -qE -- "$out_pattern" "$HOME/stdout"; then break; fi
    [ $((now - started)) -ge 20000000000 ] && break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid"
    wait "$pid" 2>/dev/null
  else
    wait "$pid"
    fail "Orvane $* ended by itself with status $? (stderr: $(cat "$HOME/stderr"))"
  fi
  grep -qE -- "$out_pattern" "$HOME/stdout" ||
    fail "Orvane $* standard output lacks /$out_pattern/: $(cat "$HOME/stdout")"
}

state="$XDG_STATE_HOME/Orvane"
expect 0 '^Usage: .*Orvane \[options\]' '' -- --help
expect 0 '--version +Displays version information' '' -- -h
expect 0 "^Orvane $version\$" '' -- --version
[ ! -e "$state" ] || fail "--help or --version made $state"
expect 2 '' "Unknown option 'no-such-option'" -- --no-such-option
expect 2 '' "Unknown option 'x'" -- -x
expect 2 '' "unexpected argument 'setup'" -- setup
[ ! -e "$state" ] || fail "a refused command line made $state"

# The start-up requests are the controller's to read, not refused. No
# endpoint is configured here beyond loopback, and the Wine root holds no
# Wine, so no flag starts a download or the Windows runtime (setup stops at
# its check of the engine) before the program is stopped.
export QT_QPA_PLATFORM=offscreen
mkdir -p "$XDG_CONFIG_HOME/Orvane"
printf '[General]\nOrvane.wineRoot=%s\nOrvane.haltechDownloadHost=127.0.0.1\n' "$HOME/no-wine" \
  >"$XDG_CONFIG_HOME/Orvane/Orvane.conf"
for flag in --auto-setup --auto-open --check-updates-now --prewarm-now; do
  runs 'Logs: ' -- "$flag"
done

# A Wine root without Wine leaves two parts of the engine missing.
printf '[General]\nOrvane.wineRoot=%s\nOrvane.haltechDownloadHost=127.0.0.1\n' "$HOME/no-wine" \
  >"$XDG_CONFIG_HOME/Orvane/Orvane.conf"
runs "Wine binary \\($HOME/no-wine/bin/wine\\)" --
log=$(cat "$state/logs/app.log" 2>/dev/null)
grep -qF "] Orvane started (mode=$mode, engine=bundled, wineRoot=$HOME/no-wine, " <<<"$log" ||
  fail "app.log lacks the start line with mode=$mode: $log"
grep -qF "] Missing engine component: Wine binary ($HOME/no-wine/bin/wine)" <<<"$log" ||
  fail "app.log does not name the missing Wine binary: $log"
grep -qF "] Missing engine component: Wineserver ($HOME/no-wine/bin/wineserver)" <<<"$log" ||
  fail "app.log does not name the missing wineserver: $log"

exit "$failures"
