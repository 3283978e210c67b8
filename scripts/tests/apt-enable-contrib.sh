#!/usr/bin/env bash
# apt-enable-contrib.sh on copies of apt's sources without "contrib": a new
# Debian installation's deb822 file and a one-line sources.list with the
# entries found in the wild. Debian's own entries gain contrib after main;
# other repositories, comments and other systems stay byte for byte; a
# second run changes nothing; the files keep their mode.
# Usage: apt-enable-contrib.sh <the script under test>
set -uo pipefail
script=$1
failures=0
work=$(mktemp -d "${TMPDIR:-/tmp}/apt-contrib.XXXXXX")
trap 'rm -rf -- "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# A bookworm system; the codename is the fixture's own, not the machine's.
printf 'PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nID=debian\nVERSION_ID="12"\nVERSION_CODENAME=bookworm\n' \
  >"$work/os-release"
printf 'NAME="Ubuntu"\nID=ubuntu\nID_LIKE=debian\nVERSION_CODENAME=jammy\n' >"$work/os-release-ubuntu"

apt=$work/apt
mkdir -p "$apt/sources.list.d"

# What Debian 12's installer writes, as on the build machine.
cat >"$apt/sources.list.d/debian.sources" <<'EOF'
Types: deb
# http://snapshot.debian.org/archive/debian/20250520T000000Z
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
# http://snapshot.debian.org/archive/debian-security/20250520T000000Z
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
cat >"$work/debian.sources.expected" <<'EOF'
Types: deb
# http://snapshot.debian.org/archive/debian/20250520T000000Z
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main contrib
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
# http://snapshot.debian.org/archive/debian-security/20250520T000000Z
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main contrib
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF

# More stanzas: firmware after main, sources and binaries, a mirror, one
# that has contrib already, and other repositories that must stay.
cat >"$apt/sources.list.d/more.sources" <<'EOF'
Types: deb deb-src
URIs: https://mirror.example.edu/debian/
Suites: bookworm-backports
Components: main non-free-firmware

Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm-updates
Components: main contrib non-free

Types: deb
URIs: https://packages.example.com/apt
Suites: bookworm
Components: main

Types: deb
URIs: http://deb.debian.org/debian https://repo.example.com/debian-extra
Suites: bookworm
Components: main
EOF
cat >"$work/more.sources.expected" <<'EOF'
Types: deb deb-src
URIs: https://mirror.example.edu/debian/
Suites: bookworm-backports
Components: main contrib non-free-firmware

Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm-updates
Components: main contrib non-free

Types: deb
URIs: https://packages.example.com/apt
Suites: bookworm
Components: main

Types: deb
URIs: http://deb.debian.org/debian https://repo.example.com/debian-extra
Suites: bookworm
Components: main
EOF

cat >"$apt/sources.list" <<'EOF'
# The classic format.
deb http://deb.debian.org/debian bookworm main
deb-src http://deb.debian.org/debian bookworm main
# deb http://deb.debian.org/debian bookworm-backports main
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg arch=amd64] http://security.debian.org/debian-security bookworm-security main non-free-firmware
deb   http://ftp.de.debian.org/debian/   bookworm-updates   main   # a mirror, spaced out
deb http://deb.debian.org/debian bookworm-proposed-updates main contrib
deb http://mirror.example.edu/debian stable main
deb http://localhost:3142/main/debian bookworm main
deb http://deb.debian.org/debian trixie main
deb https://packages.example.com/php/ bookworm main
deb http://apt.example.org/pub/repos/apt bookworm-pgdg main
deb https://packages.example.net/debian/12/prod bookworm main
deb https://download.example.com/linux/debian bookworm stable
EOF
cat >"$work/sources.list.expected" <<'EOF'
# The classic format.
deb http://deb.debian.org/debian bookworm main contrib
deb-src http://deb.debian.org/debian bookworm main contrib
# deb http://deb.debian.org/debian bookworm-backports main
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg arch=amd64] http://security.debian.org/debian-security bookworm-security main contrib non-free-firmware
deb   http://ftp.de.debian.org/debian/   bookworm-updates   main contrib   # a mirror, spaced out
deb http://deb.debian.org/debian bookworm-proposed-updates main contrib
deb http://mirror.example.edu/debian stable main contrib
deb http://localhost:3142/main/debian bookworm main contrib
deb http://deb.debian.org/debian trixie main
deb https://packages.example.com/php/ bookworm main
deb http://apt.example.org/pub/repos/apt bookworm-pgdg main
deb https://packages.example.net/debian/12/prod bookworm main
deb https://download.example.com/linux/debian bookworm stable
EOF
printf 'deb http://deb.debian.org/debian bookworm-backports main\n' >"$apt/sources.list.d/backports.list"
printf 'deb http://deb.debian.org/debian bookworm-backports main contrib\n' >"$work/backports.list.expected"
# Neither a .list nor a .sources file: apt does not read it, nor do we.
printf 'deb http://deb.debian.org/debian bookworm main\n' >"$apt/sources.list.d/old.list.disabled"
cp "$apt/sources.list.d/old.list.disabled" "$work/old.list.disabled.expected"
chmod 0640 "$apt/sources.list.d/debian.sources"

run() {
  ORVANE_APT_DIR=$apt ORVANE_OS_RELEASE=$1 bash "$script" 2>"$work/stderr"
  local status=$?
  [ "$status" -eq 0 ] || fail "exit status $status: $(cat "$work/stderr")"
}

compare() {
  cmp -s "$work/$2.expected" "$1" || fail "$1 differs from what was expected:
$(diff -u "$work/$2.expected" "$1")"
}

# Another system's sources are left alone, even one that likes Debian.
cp -a "$apt" "$work/apt-before"
run "$work/os-release-ubuntu"
diff -r "$work/apt-before" "$apt" >/dev/null || fail "Ubuntu's sources were changed"

run "$work/os-release"
compare "$apt/sources.list.d/debian.sources" debian.sources
compare "$apt/sources.list.d/more.sources" more.sources
compare "$apt/sources.list" sources.list
compare "$apt/sources.list.d/backports.list" backports.list
compare "$apt/sources.list.d/old.list.disabled" old.list.disabled
for file in sources.list sources.list.d/debian.sources sources.list.d/more.sources sources.list.d/backports.list; do
  grep -qF "$apt/$file" "$work/stderr" || fail "the run did not name $file: $(cat "$work/stderr")"
done
[ "$(stat -c %a "$apt/sources.list.d/debian.sources")" = 640 ] ||
  fail "debian.sources lost its mode: $(stat -c %a "$apt/sources.list.d/debian.sources")"
leftovers=$(find "$apt" -type f -name '*.??????' -newer "$work/os-release")
[ -z "$leftovers" ] || fail "temporary copies left behind: $leftovers"

# A second run finds nothing to do and touches no file.
find "$apt" -type f -printf '%P %i %Y\n' | sort >"$work/inodes-before"
run "$work/os-release"
find "$apt" -type f -printf '%P %i %Y\n' | sort >"$work/inodes-after"
cmp -s "$work/inodes-before" "$work/inodes-after" || fail "the second run replaced files"
[ ! -s "$work/stderr" ] || fail "the second run reported changes: $(cat "$work/stderr")"

exit "$failures"
