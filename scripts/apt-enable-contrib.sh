#!/usr/bin/env bash
# Adds Debian's "contrib" component to apt's entries for the Debian archive
# that lack it: winetricks is packaged there, and a new Debian installation
# lists only "main". Usage: apt-enable-contrib.sh
#
# Only Debian's own archive is touched: an entry whose every suite belongs to
# this release (its codename or a release alias, plain or with -updates,
# -security, -backports or -proposed-updates), whose every address is a
# Debian archive (a host under debian.org, or a mirror path ending in
# "debian" or "debian-security"), and which lists "main" but not "contrib".
# Other repositories, commented-out lines and other systems stay as they are.
# Both formats are handled: one-line entries (sources.list, *.list) and
# deb822 stanzas (*.sources). Idempotent; says which files it changed.
#
# ORVANE_APT_DIR (default /etc/apt) and ORVANE_OS_RELEASE (default
# /etc/os-release) point it at copies, for the tests.
set -euo pipefail

apt_dir=${ORVANE_APT_DIR:-/etc/apt}
os_release=${ORVANE_OS_RELEASE:-/etc/os-release}

# os-release is made to be read by a shell; a subshell keeps its names out.
IFS='|' read -r os_id codename < <(. "$os_release" && echo "${ID:-}|${VERSION_CODENAME:-}") || true
if [ "${os_id:-}" != debian ] || [ -z "${codename:-}" ]; then
  echo "apt-enable-contrib: not a Debian release with a codename; apt sources left as they are" >&2
  exit 0
fi

# The rules of both formats, for any POSIX awk (Debian's default is mawk).
read -r -d '' rules <<'AWK' || true
function debian_suite(suite,   cut, base, rest) {
  cut = match(suite, /[-\/]/)
  if (cut) { base = substr(suite, 1, cut - 1); rest = substr(suite, cut) }
  else { base = suite; rest = "" }
  if (base != codename && base !~ /^(oldoldstable|oldstable|stable|testing|unstable|sid)$/)
    return 0
  return rest == "" || rest ~ /^(-updates|-security|-backports|-backports-sloppy|-proposed-updates|\/updates)$/
}
function debian_uri(uri,   rest, slash, host, path, count, parts) {
  rest = uri
  if (!sub(/^[A-Za-z][A-Za-z0-9+.-]*:\/\//, "", rest))
    return 0
  slash = index(rest, "/")
  host = slash ? substr(rest, 1, slash - 1) : rest
  path = slash ? substr(rest, slash) : ""
  sub(/^.*@/, "", host)
  sub(/:[0-9]+$/, "", host)
  host = tolower(host)
  if (host == "debian.org" || host ~ /\.debian\.org$/)
    return 1
  sub(/\/+$/, "", path)
  count = split(path, parts, "/")
  return count > 0 && (parts[count] == "debian" || parts[count] == "debian-security")
}
# Whether every word of `list` passes `test` ("suite" or "uri"); false for
# an empty list.
function all_debian(list, test,   count, words, i, seen) {
  count = split(list, words, /[ \t]+/)
  seen = 0
  for (i = 1; i <= count; i++) {
    if (words[i] == "") continue
    if (test == "suite" && !debian_suite(words[i])) return 0
    if (test == "uri" && !debian_uri(words[i])) return 0
    seen = 1
  }
  return seen
}
function has_word(list, word,   count, words, i) {
  count = split(list, words, /[ \t]+/)
  for (i = 1; i <= count; i++)
    if (words[i] == word) return 1
  return 0
}
# `text` with " contrib" after its word "main"; `text` itself without one.
function after_main(text,   rest, offset, end) {
  rest = text; offset = 0
  while (match(rest, /[^ \t]+/)) {
    end = offset + RSTART + RLENGTH - 1
    if (substr(rest, RSTART, RLENGTH) == "main")
      return substr(text, 1, end) " contrib" substr(text, end + 1)
    offset = end; rest = substr(text, offset + 1)
  }
  return text
}

# One-line entries: type, [options], address, suite, components, and
# perhaps a comment. Only the components' text is rewritten.
function oneline(line,   rest, count, words, ends, offset, i, components, k) {
  if (line ~ /^[ \t]*(#|$)/) return line
  rest = line; count = 0; offset = 0
  while (match(rest, /[^ \t]+/)) {
    words[++count] = substr(rest, RSTART, RLENGTH)
    offset += RSTART + RLENGTH - 1
    ends[count] = offset
    rest = substr(line, offset + 1)
  }
  if (words[1] != "deb" && words[1] != "deb-src") return line
  i = 2
  if (substr(words[i], 1, 1) == "[") {
    while (i <= count && words[i] !~ /\]$/) i++
    i++
  }
  if (i + 2 > count || !debian_uri(words[i]) || !debian_suite(words[i + 1])) return line
  components = ""
  for (k = i + 2; k <= count && substr(words[k], 1, 1) != "#"; k++)
    components = components " " words[k]
  if (!has_word(components, "main") || has_word(components, "contrib")) return line
  return substr(line, 1, ends[i + 1]) after_main(substr(line, ends[i + 1] + 1))
}

# deb822 stanzas: the lines up to a blank one; a field's value may go on in
# lines that start with a space or a tab. The first line of "Components"
# takes the word.
function flush(   i, field, value, types, uris, suites, components, at, colon) {
  types = ""; uris = ""; suites = ""; components = ""; at = 0; field = ""
  for (i = 1; i <= lines; i++) {
    if (stanza[i] ~ /^#/) continue
    if (stanza[i] ~ /^[ \t]/) {
      value = stanza[i]
    } else if (match(stanza[i], /^[A-Za-z0-9-]+:/)) {
      field = tolower(substr(stanza[i], 1, RLENGTH - 1))
      value = substr(stanza[i], RLENGTH + 1)
      if (field == "components") at = i
    } else {
      continue
    }
    if (field == "types") types = types " " value
    else if (field == "uris") uris = uris " " value
    else if (field == "suites") suites = suites " " value
    else if (field == "components") components = components " " value
  }
  if (at && (has_word(types, "deb") || has_word(types, "deb-src")) && all_debian(uris, "uri") \
      && all_debian(suites, "suite") && has_word(components, "main") && !has_word(components, "contrib")) {
    colon = index(stanza[at], ":")
    if (has_word(substr(stanza[at], colon + 1), "main"))
      stanza[at] = substr(stanza[at], 1, colon) after_main(substr(stanza[at], colon + 1))
    else
      stanza[at] = stanza[at] " contrib"
  }
  for (i = 1; i <= lines; i++) print stanza[i]
  lines = 0
}

format == "oneline" { print oneline($0); next }
format == "deb822" && /^[ \t]*$/ { flush(); print; next }
format == "deb822" { stanza[++lines] = $0; next }
END { if (format == "deb822") flush() }
AWK

# The edited copy is made beside the file and renamed over it, so apt never
# reads half a file; a copy left by a failure is removed on exit.
edited=
trap 'rm -f -- "${edited:-}"' EXIT
edit() {
  local file=$1 format=$2
  [ -f "$file" ] || return 0
  edited=$(mktemp "$file.XXXXXX")
  awk -v codename="$codename" -v format="$format" "$rules" "$file" >"$edited"
  if cmp -s "$file" "$edited"; then
    rm -f -- "$edited"
    return 0
  fi
  chmod --reference="$file" "$edited"
  chown --reference="$file" "$edited" 2>/dev/null || true
  mv -f -- "$edited" "$file"
  echo "apt-enable-contrib: added Debian's contrib component to $file" >&2
}

edit "$apt_dir/sources.list" oneline
shopt -s nullglob
for file in "$apt_dir"/sources.list.d/*.list; do edit "$file" oneline; done
for file in "$apt_dir"/sources.list.d/*.sources; do edit "$file" deb822; done
