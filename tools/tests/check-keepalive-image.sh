#!/usr/bin/env bash
# cvn-keepalive.exe is a 32-bit graphical-subsystem program (no console opens
# when Wine starts it) that needs only the base system library and the C
# runtime.
# Usage: check-keepalive-image.sh <engine folder>
set -euo pipefail
exe=${1:?usage: check-keepalive-image.sh <engine folder>}/tools/cvn-keepalive.exe
dump=$("${OBJDUMP:-x86_64-w64-mingw32-objdump}" -p "$exe")
fail() { echo "$exe: $*" >&2; exit 1; }

grep -Eq '^Magic[[:space:]]+010b' <<<"$dump" || fail "not a 32-bit (PE32) image"
grep -Eq '^Subsystem[[:space:]]+00000002' <<<"$dump" || fail "not built for the Windows GUI subsystem"
imports=$(sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' <<<"$dump" | tr '[:upper:]' '[:lower:]' | sort | tr '\n' ' ')
[ "$imports" = "kernel32.dll msvcrt.dll " ] || fail "imports $imports; expected kernel32.dll and msvcrt.dll only"
echo "ok: PE32, Windows GUI, imports $imports"
