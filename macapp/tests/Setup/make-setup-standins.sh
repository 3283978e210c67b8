#!/usr/bin/env bash
# Builds the stand-ins of the maker's software that the setup run installs:
# NSP.exe (with a version resource), the updater service NexusUpdater.exe and
# DataLogViewer.exe, made with mingw; their three MSI packages made with wixl
# (the updater's registers the service "NexusUpdaterAWS"); broken variants of
# two packages; and a signed installer that carries the good packages as
# footer records, signed under the installer tests' test authority.
#
# Usage: make-setup-standins.sh OUTDIR INSTALLER-FIXTURES-DIR
# Runs once per build tree: a stamp with this script's digest skips the work.
set -euo pipefail

out=${1:?usage: make-setup-standins.sh OUTDIR INSTALLER-FIXTURES-DIR}
fixtures=${2:?usage: make-setup-standins.sh OUTDIR INSTALLER-FIXTURES-DIR}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
assemble="$here/fixtures/assemble-installer.py"
# The stand-in of the maker's updater service, shared with the Wine runner tests.
service="$here/../support/StandInUpdaterService.c"
# The stand-in program with a version resource, shared with the installer tests.
program="$here/../support/StandInProgram.c"
program_rc="$here/../support/StandInProgram.rc"
# Every package's source, shared with the installer fixtures.
make_msi="$here/../support/make-standin-msi.sh"
mkdir -p "$(dirname "$out")"
exec 9>"$out.lock"
flock 9
digest=$(cat "$here/make-setup-standins.sh" "$assemble" "$service" "$program" "$program_rc" "$make_msi" | sha256sum | cut -d' ' -f1)
if [ -f "$out/.complete" ] && [ "$(cat "$out/.complete")" = "$digest" ]; then
  exit 0
fi

rm -rf "$out"
mkdir -p "$out/build" "$out/good" "$out/nsp-without-program" "$out/updater-without-service" "$out/viewer-removes-nsp" "$out/large"
work="$out/build"

# --- programs -----------------------------------------------------------------
cc=i686-w64-mingw32-gcc-win32
i686-w64-mingw32-windres "$program_rc" -O coff -o "$work/nsp.res.o"
$cc -O2 -s -o "$work/NSP.exe" "$program" "$work/nsp.res.o" -static-libgcc
$cc -O2 -s -o "$work/NexusUpdater.exe" "$service" -static-libgcc -ladvapi32
$cc -O2 -s -o "$work/DataLogViewer.exe" "$program" -static-libgcc
printf 'Release notes of the stand-in NSP package\n' > "$work/ReadMe.txt"
cp "$work/NSP.exe" "$out/NSP.exe"
cp "$work/NexusUpdater.exe" "$out/NexusUpdater.exe"

# --- packages -------------------------------------------------------------------
msi() {  # output product version upgrade-code folder file [service]
  local output=$1 product=$2 version=$3 upgrade=$4 folder=$5 file=$6 service=${7:-}
  local extra=()
  if [ -n "$service" ]; then
    extra=(--service "$service" --service-display "Haltech Nexus Updater")
  fi
  bash "$make_msi" "$output" "$work/$file" --product "$product" --version "$version" --upgrade-code "$upgrade" \
    --folder Haltech --folder "$folder" "${extra[@]}"
}
msi "$out/good/NSPSetup_5.4.3.21.msi" "Haltech NSP" 5.4.3.21 2E1A4B77-2C55-4F3C-9D8E-3A1B5C6D7E81 \
  "Haltech NSP" NSP.exe
msi "$out/good/NexusUpdaterSetup_2.1.0.msi" "Haltech Nexus Updater" 2.1.0 5B9C1D22-7E44-4A1B-8C3D-9E0F1A2B3C4D \
  "Nexus Updater" NexusUpdater.exe NexusUpdaterAWS
msi "$out/good/DLVSetup_1.9.7.msi" "Haltech Datalog Viewer" 1.9.7 7C3E2F11-1A22-4B33-9C44-5D6E7F8091A2 \
  "Haltech Datalog Viewer" DataLogViewer.exe
# A package that installs into NSP's folder but leaves no NSP.exe.
msi "$out/nsp-without-program/NSPSetup_5.4.3.20.msi" "Haltech NSP Notes" 5.4.3.20 \
  4F2B6C88-3D66-4A4D-8E9F-4B2C6D7E8F92 "Haltech NSP" ReadMe.txt
# The updater's program without its service registration.
msi "$out/updater-without-service/NexusUpdaterSetup_2.0.9.msi" "Haltech Nexus Updater Files" 2.0.9 \
  6A0D2E33-8F55-4B2C-9D4E-0F1A2B3C4D5E "Nexus Updater Files" NexusUpdater.exe

# A viewer package whose installation runs its program, which takes NSP's
# folder away again, as a misbehaving installer of the maker's could.
mkdir -p "$work/remover"
cat > "$work/remover/remover.c" <<'C'
#include <stdlib.h>
int main(void)
{
    return system("cmd /c rmdir /s /q \"C:\\Program Files (x86)\\Haltech\\Haltech NSP\"");
}
C
$cc -O2 -s -o "$work/remover/DataLogViewer.exe" "$work/remover/remover.c" -static-libgcc
bash "$make_msi" "$out/viewer-removes-nsp/DLVSetup_1.9.8.msi" "$work/remover/DataLogViewer.exe" \
  --product "Haltech Datalog Viewer Cleaner" --version 1.9.8 --upgrade-code 8D4F3A22-2B33-4C44-8D55-6E7F8091A2B3 \
  --folder Haltech --folder "Haltech Datalog Viewer" --run-after-install

# --- the installer ----------------------------------------------------------------
# Resources before the packages lift it above the downloader's size floor.
head -c 1500000 /dev/urandom > "$work/resources.bin"
python3 "$assemble" "$fixtures/standin-pe32.exe" "$work/installer.exe" "$work/resources.bin" \
  "$out/good/NSPSetup_5.4.3.21.msi" "$out/good/NexusUpdaterSetup_2.1.0.msi" "$out/good/DLVSetup_1.9.7.msi"
osslsigncode sign -certs "$fixtures/pki/leaf-rsa-chain.pem" -key "$fixtures/pki/leaf-rsa.key" -h sha256 \
  -n "Haltech NSP" -i "https://installer.invalid/" -in "$work/installer.exe" \
  -out "$out/NexusInstallPackageWeb_5.4.3.21.exe" > /dev/null

# The same software above the size a cached installer must have.
head -c 100500000 /dev/zero > "$work/large-resources.bin"
python3 "$assemble" "$fixtures/standin-pe32.exe" "$work/installer-large.exe" "$work/large-resources.bin" \
  "$out/good/NSPSetup_5.4.3.21.msi" "$out/good/NexusUpdaterSetup_2.1.0.msi" "$out/good/DLVSetup_1.9.7.msi"
osslsigncode sign -certs "$fixtures/pki/leaf-rsa-chain.pem" -key "$fixtures/pki/leaf-rsa.key" -h sha256 \
  -n "Haltech NSP" -i "https://installer.invalid/" -in "$work/installer-large.exe" \
  -out "$out/large/NexusInstallPackageWeb_5.4.3.21.exe" > /dev/null

rm -rf "$work"
echo "$digest" > "$out/.complete"
