#!/usr/bin/env bash
# Makes the packages of the builds there are and checks them: lintian finds
# no error in the .deb, which carries its copyright, changelog and systemd
# unit (in /lib/systemd/system, with no maintainer script that would enable
# or start it) and the unit's options, /etc/default/quorvel, a conffile that
# sets nothing as installed; systemd-analyze, offline, rates the unit's
# exposure at 2.5 or below; every package carries the licence, the user's
# guide (README.md), CHANGELOG.md and the man page, the .zip the licences of
# the OpenSSL and NATS C client linked into quorvel.exe too. A
# check whose tool is not here (lintian, systemd-analyze) is skipped, and
# says so. Nothing is installed, started or enabled.
#
#   scripts/check-packages.sh     the builds under ${QUORVEL_BUILD_ROOT:-build}
set -euo pipefail
cd "$(dirname "$0")/.."
root=${QUORVEL_BUILD_ROOT:-build}

# The highest exposure allowed, as systemd-analyze's --threshold counts it
# (ten times the figure it shows).
MostExposure=25
Unit=packaging/quorvel.service
UnitOptions=packaging/quorvel.default

say() { echo "check-packages: $*"; }
failures=0
fail() { say "FAILED: $*" >&2; failures=$((failures + 1)); }

# listed ARCHIVE PATH...: fails for each path the archive lacks.
listed() {
  local archive=$1 path contents
  shift
  contents=$(cmake -E tar tf "$archive")
  for path in "$@"; do
    grep -qxF "$path" <<<"$contents" || fail "$archive has no $path"
  done
}

# As installed, the options file is comments alone: the server runs without options.
if grep -Evq '^[[:space:]]*(#|$)' "$UnitOptions"; then
  fail "$UnitOptions sets something as installed: $(grep -Ev '^[[:space:]]*(#|$)' "$UnitOptions" | head -1)"
fi

if command -v systemd-analyze >/dev/null && systemd-analyze security --help 2>/dev/null | grep -q -- --offline; then
  if systemd-analyze security --offline=true --threshold="$MostExposure" "$Unit" >"$root/unit-security.txt" 2>&1; then
    say "$Unit: $(grep -o 'Overall exposure level.*' "$root/unit-security.txt")"
  else
    cat "$root/unit-security.txt" >&2
    fail "$Unit: exposure above 2.5 (see above)"
  fi
else
  say "no systemd-analyze with --offline here: the unit's exposure is not checked"
fi

if [ -x "$root/linux/server/quorvel" ]; then
  rm -f "$root"/linux/quorvel_*.deb "$root"/linux/quorvel-*-Linux.tar.gz
  # The .deb's dependencies come from dpkg-shlibdeps: without dpkg, the .tar.gz alone.
  generators="TGZ;DEB"
  if ! command -v dpkg-shlibdeps >/dev/null || ! command -v dpkg-deb >/dev/null; then
    say "no dpkg here: the .deb is neither made nor checked"
    generators=TGZ
  fi
  (cd "$root/linux" && cpack -G "$generators" >cpack.log 2>&1) ||
    { cat "$root/linux/cpack.log" >&2; fail "cpack in $root/linux"; }
  deb=$(ls "$root"/linux/quorvel_*.deb 2>/dev/null || true)
  tgz=$(ls "$root"/linux/quorvel-*-Linux.tar.gz 2>/dev/null || true)
  if [ -n "$deb" ]; then
    contents=$(dpkg-deb -c "$deb" | awk '{ print $NF }')
    for path in ./lib/systemd/system/quorvel.service ./etc/default/quorvel ./usr/share/doc/quorvel/copyright \
                ./usr/share/doc/quorvel/changelog.gz ./usr/share/doc/quorvel/README.md \
                ./usr/share/doc/quorvel/CHANGELOG.md ./usr/share/man/man1/quorvel.1.gz; do
      grep -qxF "$path" <<<"$contents" || fail "$deb has no $path"
    done
    dpkg-deb --info "$deb" conffiles 2>/dev/null | grep -qxF /etc/default/quorvel ||
      fail "$deb does not make /etc/default/quorvel a conffile"
    scripts=$(dpkg-deb --ctrl-tarfile "$deb" | tar t | grep -E 'inst$|rm$' || true)
    [ -z "$scripts" ] || fail "$deb has maintainer scripts: $scripts"
    if command -v lintian >/dev/null; then
      # Errors fail; warnings and notes are shown.
      if lintian --fail-on error --info "$deb" >"$root/lintian.txt" 2>&1; then
        say "$deb: lintian finds no error, $(grep -c '^W:' "$root/lintian.txt" || true) warnings"
        grep -E '^W:' "$root/lintian.txt" || true
      else
        grep -E '^[EW]:' "$root/lintian.txt" >&2 || cat "$root/lintian.txt" >&2
        fail "$deb: lintian finds errors (see above)"
      fi
    else
      say "no lintian here: the .deb is not checked by it"
    fi
  fi
  if [ -n "$tgz" ]; then
    top=$(basename "$tgz" .tar.gz)
    listed "$tgz" "$top/share/doc/quorvel/copyright" "$top/share/doc/quorvel/README.md" \
      "$top/share/doc/quorvel/CHANGELOG.md" "$top/share/man/man1/quorvel.1.gz"
  fi
fi

if [ -f "$root/windows/server/quorvel.exe" ]; then
  rm -f "$root"/windows/quorvel-*-win32.zip
  (cd "$root/windows" && cpack >cpack.log 2>&1) || { cat "$root/windows/cpack.log" >&2; fail "cpack in $root/windows"; }
  zip=$(ls "$root"/windows/quorvel-*-win32.zip 2>/dev/null || true)
  if [ -n "$zip" ]; then
    top=$(basename "$zip" .zip)
    listed "$zip" "$top/LICENSE.txt" "$top/quorvel.exe" "$top/OpenSSL-LICENSE.txt" "$top/NATS-C-LICENSE.txt" \
      "$top/README.md" "$top/CHANGELOG.md" "$top/quorvel.1"
  fi
fi

[ "$failures" -eq 0 ] || exit 1
say "packages checked"
