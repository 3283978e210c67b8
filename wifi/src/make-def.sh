#!/bin/sh
# Writes the shim's module-definition file from the export table of Wine's
# i386 IP Helper library: every export keeps Wine's name and ordinal, the
# shim's five overrides are its own and the rest forward to "iphlpwine".
# Usage: make-def.sh [wine-i386-iphlpapi.dll] > cvn-iphlpapi.def
set -eu
dll=${1:-/usr/lib/i386-linux-gnu/wine/i386-windows/iphlpapi.dll}
objdump=${OBJDUMP:-i686-w64-mingw32-objdump}
table=$("$objdump" -p "$dll")
base=$(printf '%s\n' "$table" | sed -n 's/^Ordinal Base[[:space:]]*//p' | head -n 1)
printf 'LIBRARY "iphlpapi.dll"\n'
printf 'EXPORTS\n'
printf '%s\n' "$table" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' \
  | sed -n 's/^[[:space:]]*\[[[:space:]]*\([0-9]*\)\][[:space:]]*\([^[:space:]]*\)$/\1 \2/p' \
  | LC_ALL=C sort -k2 \
  | while read -r index name; do
      ordinal=$((index + base))
      case $name in
      GetAdaptersAddresses | GetAdaptersInfo | GetIfEntry2 | GetIfTable2 | GetIfTable2Ex)
        printf '  %s @%d\n' "$name" "$ordinal" ;;
      *)
        printf '  %s = iphlpwine.%s @%d\n' "$name" "$name" "$ordinal" ;;
      esac
    done
