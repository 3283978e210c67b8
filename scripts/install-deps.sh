#!/usr/bin/env bash
# Installs what Orvane needs on Debian 12. Usage: install-deps.sh [run|all]
#   run  what building and starting Orvane needs: the host, linkwell, the
#        Windows-side components and shipped fonts, and Wine to run them in;
#   all  (the default) also the tests, the fuzzers and the benchmarks.
# Idempotent: when every package is present it only checks and returns.
# winetricks comes from Debian's contrib component: when it is missing, the
# Debian archive's entries in apt's sources get "contrib" where they lack it
# (apt-enable-contrib.sh), before apt-get update.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

mode=${1:-all}
case "$mode" in
  run|all) ;;
  *) echo "usage: install-deps.sh [run|all]" >&2; exit 2 ;;
esac

run_packages=(
  build-essential cmake ninja-build pkg-config ca-certificates
  # qmlcachegen (qt6-declarative-dev-tools) compiles the views' QML into the program.
  qt6-base-dev qt6-declarative-dev qt6-declarative-dev-tools qt6-svg-dev qcoro-qt6-dev
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-window
  qml6-module-qtquick-layouts qml6-module-qtquick-templates
  qml6-module-qtqml-workerscript qt6-qpa-plugins
  libssl-dev libzip-dev libxcb1-dev procps zlib1g-dev libnl-genl-3-dev
  libftdi1-dev libusb-1.0-0-dev nlohmann-json3-dev libsystemd-dev
  gcc-mingw-w64-i686-win32 g++-mingw-w64-i686-win32
  gcc-mingw-w64-x86-64-win32 g++-mingw-w64-x86-64-win32
  python3 python3-fonttools fonts-inter adwaita-icon-theme
  wine wine64 winetricks
  # xdg-open: how Qt opens folders and web pages with the desktop's own handler.
  xdg-utils
  # gio: the move into ~/Applications sends the old copy to the trash with it.
  libglib2.0-bin
)
# Test tools and stand-in makers, the fuzzers' clang, the benchmark library,
# and the load that scripts/test-under-load.sh runs the tests under.
# Qt's private headers let a test switch accessibility on as a screen reader
# would, which the offscreen platform cannot. bench_linkwell measures the
# bridge's round trip beside ser2net's on the same pty.
test_packages=(
  git openssl zip unzip qt6-base-private-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  msitools wixl osslsigncode python3-impacket
  xvfb openbox xdotool x11-utils xclip xauth psmisc socat dbus-daemon xz-utils e2fsprogs
  # The desktop tests wait for a window's first paint with the DAMAGE extension.
  libxcb-damage0-dev
  util-linux ser2net
  stress-ng
)
foreign_packages=(wine32:i386)

packages=("${run_packages[@]}" "${foreign_packages[@]}")
if [ "$mode" = all ]; then
  packages+=("${test_packages[@]}")
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo_cmd[@]}" dpkg --add-architecture i386
fi
if printf '%s\n' "${missing[@]}" | grep -qx winetricks; then
  "${sudo_cmd[@]}" bash "$here/apt-enable-contrib.sh"
fi

echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
