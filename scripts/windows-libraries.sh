#!/usr/bin/env bash
# Builds the two libraries quorvel.exe links statically, OpenSSL (TLS for
# clients, the room key's tags, the NATS client's tls://) and the NATS C
# client, from Debian's own source packages, since Debian has no MinGW build
# of either. scripts/build.sh windows (and through it scripts/test.sh) and
# scripts/run.sh --windows run it; the windows preset finds what it made.
#
#   scripts/windows-libraries.sh            build them unless they are up to date
#   scripts/windows-libraries.sh --prefix   the same, then print where they are
#   scripts/windows-libraries.sh --help     this text
#
# What it takes: OpenSSL 3.0 from Debian 12's security suite (the version
# Debian's libssl-dev of the Linux build has) and the NATS C client from
# Debian 13 (Debian 12's source package is no longer served). apt fetches
# them with a list and a state of this script's own, so the machine's apt
# set-up is left as it was, from the archives and with the keyrings that the
# machine's own enabled apt sources name; apt checks the signed index and
# the files' checksums against it, dpkg-source -x the .dsc's checksums.
# They are built with the compilers of cmake/i686-w64-mingw32.cmake (OpenSSL
# with its own Configure, the NATS client with CMake and that toolchain
# file: static, without NATS Streaming, TLS through that OpenSSL) into
#
#   ${QUORVEL_BUILD_ROOT:-build}/windows-libraries/prefix   (include/, lib/,
#                                                           share/licenses/)
#
# whose file "versions" names what it holds. It is kept while the index
# offers the same versions and this script and the toolchain file are
# unchanged; 15 s to build anew on 15 cores, a minute on two. When the index
# cannot be refreshed, what was built before serves, with a line that says so.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//p}' "$0"; }

printPrefix=0
for argument in "$@"; do
  case "$argument" in
    --prefix) printPrefix=1 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "windows-libraries.sh: unknown option: $argument (see --help)" >&2; exit 2 ;;
  esac
done

# Debian's suites of the two source packages.
opensslSuite=bookworm-security
natsSuite=trixie

say() { echo "windows-libraries: $*" >&2; }
fail() { say "$*"; exit 1; }

root=${QUORVEL_BUILD_ROOT:-build}
cache=$(realpath -m "$root/windows-libraries")
prefix=$cache/prefix
work=$cache/work
apt=$cache/apt
logs=$cache/logs
toolchain=$PWD/cmake/i686-w64-mingw32.cmake

# The compilers are the toolchain file's: i686-w64-mingw32-gcc-posix is the
# prefix i686-w64-mingw32- and the compiler gcc-posix, as OpenSSL takes them.
compiler=$(sed -n 's/^set(CMAKE_C_COMPILER \([^ )]*\))$/\1/p' "$toolchain")
crossPrefix=${compiler%%gcc*}
if [ -z "$compiler" ] || [ "$crossPrefix" = "$compiler" ]; then fail "no C compiler named in $toolchain"; fi

for command in apt-get dpkg-source perl make patch cmake ninja "$compiler"; do
  command -v "$command" >/dev/null ||
    fail "$command is missing: scripts/install-deps.sh windows installs what this script needs"
done

mkdir -p "$cache" "$logs"
exec {lock}>"$cache/lock"
flock "$lock"

# run LOG COMMAND...: runs it with its output in the log; on failure shows
# the log's end and fails.
run() {
  local log=$logs/$1
  shift
  if ! "$@" >"$log" 2>&1; then
    say "failed: $*"
    say "the end of $log:"
    tail -20 "$log" >&2
    exit 1
  fi
}

# Writes the private source list: a deb-src entry for each suite, on the URI
# and with the keyring of the machine's own enabled entry for the same
# archive (its release, or its release's security suite).
writeSources() {
  local codename sourceList sourceParts
  codename=$(sed -n 's/^VERSION_CODENAME="\{0,1\}\([a-z]*\)"\{0,1\}$/\1/p' /etc/os-release 2>/dev/null || true)
  [ -n "$codename" ] || fail "/etc/os-release names no release (VERSION_CODENAME)"
  eval "$(apt-config shell sourceList Dir::Etc::sourcelist/f sourceParts Dir::Etc::sourceparts/d)"
  mkdir -p "$apt/parts" "$apt/lists/partial" "$apt/cache/archives/partial"
  : >"$apt/sources.list"
  perl - "$codename" "$opensslSuite" "$natsSuite" "$sourceList" "$sourceParts"/*.list "$sourceParts"/*.sources \
    >"$apt/parts/quorvel.sources" <<'PERL' || fail "the machine's apt sources give no archive for $opensslSuite and $natsSuite"
use strict;
use warnings;
my ($codename, @wanted) = splice(@ARGV, 0, 3);
# Each enabled entry: its types, URIs, suites and Signed-By as deb822 text.
my @entries;
sub entry { my ($types, $uris, $suites, $signedBy) = @_;
  push @entries, { types => $types, uris => $uris, suites => $suites, signedBy => $signedBy }; }
for my $file (@ARGV) {
  next unless -f $file;
  open(my $in, '<', $file) or next;
  if ($file =~ /\.sources$/) {
    my @stanzas = ({});
    my $last;
    while (my $line = <$in>) {
      next if $line =~ /^#/;
      if ($line =~ /^\s*$/) { push @stanzas, {}; next; }
      if ($line =~ /^\s/ && defined $last) { $stanzas[-1]{$last} .= $line; next; }
      next unless $line =~ /^([\w-]+):[ \t]*(.*\n?)/;
      $last = lc $1;
      $stanzas[-1]{$last} = $2;
    }
    for my $s (@stanzas) {
      next unless $s->{types} && $s->{uris} && $s->{suites};
      next if ($s->{enabled} // 'yes') =~ /^\s*no\s*$/i;
      entry([split ' ', $s->{types}], [split ' ', $s->{uris}], [split ' ', $s->{suites}], $s->{'signed-by'});
    }
  } else {
    while (my $line = <$in>) {
      $line =~ s/#.*//;
      my ($type, $options, $rest) = $line =~ /^\s*(deb|deb-src)\s+(?:\[([^\]]*)\]\s*)?(\S.*)$/ or next;
      my ($uri, $suite) = split ' ', $rest;
      my ($signedBy) = ($options // '') =~ /(?:^|\s)signed-by=(\S+)/;
      entry([$type], [$uri], [$suite], defined $signedBy ? "$signedBy\n" : undef);
    }
  }
}
for my $suite (@wanted) {
  my $archive = $suite =~ /-security$/ ? "$codename-security" : $codename;
  my ($found) = grep { my $e = $_; grep({ $_ eq $archive } @{$e->{suites}}) &&
                       grep({ /^deb(-src)?$/ } @{$e->{types}}) } @entries;
  die "no enabled apt source of this machine lists $archive\n" unless $found;
  print "Types: deb-src\nURIs: $found->{uris}[0]\nSuites: $suite\nComponents: main\n";
  print "Signed-By: $found->{signedBy}" if defined $found->{signedBy};
  print "\n";
}
PERL
}

aptOptions=()
privateApt() {
  aptOptions=(-o "Dir::Etc::sourcelist=$apt/sources.list" -o "Dir::Etc::sourceparts=$apt/parts"
    -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache")
  apt-get "${aptOptions[@]}" "$@"
}

# sourceVersion PACKAGE/SUITE: the version the index offers, from its .dsc's name.
sourceVersion() {
  local dsc
  dsc=$(privateApt source --print-uris "$1" 2>/dev/null | sed -n "s/^'[^']*' \([^ ]*\)\.dsc .*/\1/p")
  [ -n "$dsc" ] || fail "the index offers no source package $1"
  echo "${dsc#*_}"
}

writeSources
# A suite that could not be fetched fails the update, not a warning.
if ! privateApt update --error-on=any >"$logs/apt-update.log" 2>&1; then
  if [ -f "$prefix/versions" ]; then
    say "the index could not be refreshed ($logs/apt-update.log); keeping what was built:" \
      "$(grep -v '^recipe ' "$prefix/versions" | paste -sd, - | sed 's/,/, /g') in $prefix"
    [ "$printPrefix" -eq 0 ] || echo "$prefix"
    exit 0
  fi
  say "apt-get update failed on the private list $apt/parts/quorvel.sources; the end of its log:"
  tail -10 "$logs/apt-update.log" >&2
  exit 1
fi
opensslVersion=$(sourceVersion "openssl/$opensslSuite")
natsVersion=$(sourceVersion "nats.c/$natsSuite")
recipe=$(cat scripts/windows-libraries.sh "$toolchain" | sha256sum | cut -c1-16)
versions=$(printf 'openssl %s\nnats.c %s\nrecipe %s\n' "$opensslVersion" "$natsVersion" "$recipe")

if [ "$(cat "$prefix/versions" 2>/dev/null)" = "$versions" ]; then
  say "up to date: OpenSSL $opensslVersion, nats.c $natsVersion in $prefix"
  [ "$printPrefix" -eq 0 ] || echo "$prefix"
  exit 0
fi

say "building OpenSSL $opensslVersion and nats.c $natsVersion from Debian's source packages into $prefix (15 s to a minute)"
started=$SECONDS
jobs=$(nproc 2>/dev/null || echo 2)
rm -rf "$work" "$prefix.new"
mkdir -p "$work/sources" "$prefix.new/lib" "$prefix.new/include/openssl"
(cd "$work/sources" && run apt-source.log privateApt source --download-only "openssl/$opensslSuite" "nats.c/$natsSuite")
run unpack-openssl.log dpkg-source -x "$work/sources/openssl_${opensslVersion#*:}.dsc" "$work/openssl"
run unpack-nats.log dpkg-source -x "$work/sources/nats.c_${natsVersion#*:}.dsc" "$work/nats"

# OpenSSL. Debian's pic.patch makes the x86 assembly position-independent
# for ELF shared libraries; COFF cannot hold those relocations, so it is
# taken out again. OPENSSLDIR (openssl.cnf, and where engines would load
# from) is a folder only an administrator may create, not the /usr/local/ssl
# of a build without a prefix, which on Windows is C:\usr\local\ssl.
(
  cd "$work/openssl"
  run unpatch-openssl.log patch -R -p1 -i debian/patches/pic.patch
  run configure-openssl.log env CC="${compiler#"$crossPrefix"}" ./Configure mingw no-shared no-tests \
    --cross-compile-prefix="$crossPrefix" "--prefix=C:/Program Files/OpenSSL"
  run build-openssl.log make -j"$jobs" build_libs
  cp libssl.a libcrypto.a "$prefix.new/lib/"
  cp include/openssl/*.h "$prefix.new/include/openssl/"
)

# The NATS C client, found the toolchain's way: its root path holds the new prefix.
printf 'include("%s")\nlist(APPEND CMAKE_FIND_ROOT_PATH "%s")\n' "$toolchain" "$prefix.new" >"$work/toolchain.cmake"
run configure-nats.log cmake -S "$work/nats" -B "$work/nats-build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix.new" \
  -DNATS_BUILD_STREAMING=OFF -DNATS_BUILD_LIB_SHARED=OFF -DNATS_BUILD_LIB_STATIC=ON -DNATS_BUILD_EXAMPLES=OFF \
  -DBUILD_TESTING=OFF -DNATS_BUILD_WITH_TLS=ON -DNATS_BUILD_OPENSSL_STATIC_LIBS=ON -DOPENSSL_ROOT_DIR="$prefix.new"
run build-nats.log cmake --build "$work/nats-build" --target nats_static
run install-nats.log cmake --install "$work/nats-build"

# quorvel.exe's package carries their licences (Apache 2.0 both).
mkdir -p "$prefix.new/share/licenses"
cp "$work/openssl/LICENSE.txt" "$prefix.new/share/licenses/OpenSSL-LICENSE.txt"
cp "$work/nats/LICENSE" "$prefix.new/share/licenses/NATS-C-LICENSE.txt"
echo "$versions" >"$prefix.new/versions"
rm -rf "$prefix"
mv "$prefix.new" "$prefix"
rm -rf "$work"
say "built in $((SECONDS - started)) s"
[ "$printPrefix" -eq 0 ] || echo "$prefix"
