#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing Quorvel
# need and this machine lacks, for the purposes asked (default: all of them).
#
#   scripts/install-deps.sh [PURPOSE...]   install what those purposes lack
#   scripts/install-deps.sh --list         the packages of each purpose
#
# Without root it uses sudo; without sudo it names what to install and fails.
# On a system without dpkg it names the Debian packages by purpose, for the
# reader to find their equivalents, and fails only if a command the purposes
# need is missing.
set -euo pipefail

purposes=(build windows wine host room partitions tests sanitizers bench packages browser)

# packages PURPOSE: the Debian packages of that purpose.
# commands PURPOSE: the commands that show them present on another system.
packages() {
  case "$1" in
    # The Linux server: compiler, build tools, command-line options (CLI11),
    # the NATS client library of the multi-relay room, and OpenSSL 3 for TLS
    # and the room key's tags.
    build) echo cmake ninja-build g++ libcli11-dev libnats-dev libssl-dev ;;
    # The Windows x86 server, quorvel.exe: the MinGW-w64 cross compiler, and
    # what scripts/windows-libraries.sh builds OpenSSL and the NATS C client
    # from Debian's source packages with (dpkg-source, OpenSSL's Perl
    # Configure and its makefile, patch).
    windows) echo g++-mingw-w64-i686-posix dpkg-dev perl make patch ;;
    # Running quorvel.exe here: Wine for 32-bit programs (the tested Wine came
    # with its recommended packages).
    wine) echo wine wine32:i386 ;;
    # Private hosts (scripts/private-host.sh): namespaces, loopback, locks; and
    # a line client to talk to the server with.
    host) echo util-linux iproute2 hostname ncat ;;
    # The multi-relay room: a NATS server for the suites to join relays
    # through, and openssl to make the CA and certificate of its TLS test.
    room) echo nats-server openssl ;;
    # Network partitions between the test hosts.
    partitions) echo nftables ;;
    # The pure, seam, kernel and end-to-end suites.
    # promtool, from Debian's prometheus package, checks the metrics' form
    # (installing it may enable the prometheus service on a host with systemd);
    # python3-websockets is a browser of another's making beside ncat's clients.
    tests) echo libgtest-dev libgmock-dev unicode-data prometheus python3-websockets ;;
    # The sanitizer builds and the fuzz targets: clang and its runtimes.
    sanitizers) echo clang libclang-rt-14-dev ;;
    # The benchmark: ncat's broker to compare with, websockify to bridge
    # browsers to a relay, the plot, process figures, and openssl to make
    # the certificate of its TLS loads.
    bench) echo libbenchmark-dev ncat websockify gnuplot-nox procps openssl ;;
    # cpack's .deb: dpkg-shlibdeps and file find what the server links; the
    # packages' check (scripts/check-packages.sh) reads the .deb with lintian
    # and the service unit with systemd-analyze, offline.
    packages) echo dpkg-dev file lintian systemd ;;
    # The chat page's tests (tests/browser): a headless Chromium, and a font
    # with emoji for its screenshots. They also need Node.js 18 or later with
    # npm, which this list leaves alone: a machine often has a newer Node.js
    # than Debian's, with its own npm.
    browser) echo chromium fonts-noto-color-emoji ;;
    *) return 1 ;;
  esac
}

commands() {
  case "$1" in
    build) echo cmake ninja g++ ;;
    windows) echo i686-w64-mingw32-g++-posix dpkg-source perl make patch ;;
    wine) echo wine wineserver wineboot ;;
    host) echo unshare nsenter setpriv flock ip hostname ncat ;;
    room) echo nats-server openssl ;;
    partitions) echo nft ;;
    tests) echo promtool ;;
    sanitizers) echo clang++ ;;
    bench) echo ncat websockify gnuplot pgrep openssl ;;
    packages) echo dpkg-shlibdeps file lintian systemd-analyze ;;
    browser) echo chromium node npm ;;
  esac
}

usage() {
  sed -n '2,11s/^# \{0,1\}//p' "$0"
  echo "purposes: ${purposes[*]}"
}

listAll() {
  local purpose
  for purpose in "$@"; do printf '  %-11s %s\n' "$purpose:" "$(packages "$purpose")"; done
}

wanted=()
for argument in "$@"; do
  case "$argument" in
    -h|--help) usage; exit 0 ;;
    --list) listAll "${purposes[@]}"; exit 0 ;;
    -*) echo "install-deps.sh: unknown option: $argument" >&2; usage >&2; exit 2 ;;
    *) packages "$argument" >/dev/null || { echo "install-deps.sh: unknown purpose: $argument" >&2; exit 2; }
       wanted+=("$argument") ;;
  esac
done
[ ${#wanted[@]} -gt 0 ] || wanted=("${purposes[@]}")

if ! command -v dpkg-query >/dev/null; then
  echo "install-deps.sh: no dpkg here; these are the Debian 12 packages, by purpose:"
  listAll "${wanted[@]}"
  absent=()
  for purpose in "${wanted[@]}"; do
    for command in $(commands "$purpose"); do
      command -v "$command" >/dev/null || absent+=("$command ($purpose)")
    done
  done
  if [ ${#absent[@]} -gt 0 ]; then
    echo "install-deps.sh: missing commands: ${absent[*]}" >&2
    echo "install-deps.sh: install their equivalents, then run this again" >&2
    exit 1
  fi
  echo "install-deps.sh: their commands are here; headers and libraries are not checked"
  exit 0
fi

missing=()
for purpose in "${wanted[@]}"; do
  for package in $(packages "$purpose"); do
    [[ " ${missing[*]} " == *" $package "* ]] && continue
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
  done
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "install-deps.sh: missing packages: ${missing[*]}" >&2
    echo "install-deps.sh: as root: apt-get install ${missing[*]}" >&2
    [[ " ${missing[*]} " == *":i386 "* ]] && echo "install-deps.sh: (after dpkg --add-architecture i386 && apt-get update)" >&2
    exit 1
  fi
  sudo=(sudo)
fi

echo "installing: ${missing[*]}"
if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo[@]}" dpkg --add-architecture i386
fi
"${sudo[@]}" apt-get update -q
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
