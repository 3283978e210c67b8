#!/usr/bin/env bash
# Checks that every Windows DLL and EXE in the engine folder imports only
# Windows system DLLs, so that nothing of the build toolchain (libgcc,
# libstdc++, libwinpthread) has to be shipped into the workspace.
# Usage: check-system-imports.sh <engine folder>
set -euo pipefail
engine=${1:?usage: check-system-imports.sh <engine folder>}
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}

# Libraries that every Windows installation (and Wine) provides. iphlpwine.dll
# is Wine's own IP Helper, installed under that name beside the Wi-Fi shim.
allowed='^(kernel32|kernelbase|ntdll|user32|gdi32|advapi32|shell32|shlwapi|ole32|oleaut32|comdlg32|comctl32|uuid|rpcrt4|secur32|sspicli|crypt32|bcrypt|ncrypt|ws2_32|wsock32|iphlpapi|iphlpwine|dnsapi|netapi32|wlanapi|winhttp|wininet|version|userenv|psapi|dbghelp|setupapi|cfgmgr32|wtsapi32|propsys|shcore|uxtheme|dwmapi|imm32|winmm|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+)\.dll$'

mapfile -d '' binaries < <(find "$engine" -type f \( -iname '*.dll' -o -iname '*.exe' \) -print0 | sort -z)
if [ ${#binaries[@]} -eq 0 ]; then
  echo "no Windows binaries under $engine" >&2
  exit 1
fi

status=0
for binary in "${binaries[@]}"; do
  if ! dump=$("$objdump" -p "$binary" 2>&1); then
    echo "$binary: objdump failed: $dump" >&2
    status=1
    continue
  fi
  while read -r name; do
    lower=${name,,}
    if [[ ! $lower =~ $allowed ]]; then
      echo "$binary imports $name, which is not a Windows system DLL" >&2
      status=1
    fi
  done < <(sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' <<<"$dump")
  echo "checked ${binary#"$engine"/}"
done
exit $status
