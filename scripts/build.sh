#!/usr/bin/env bash
# Builds the Windows x86 server, quorvel.exe, and the Linux server with its
# tests, as the presets "windows" and "linux" of CMakePresets.json describe
# them, and the benchmark programs of both. The Windows build first builds the
# OpenSSL and NATS C client it links, or finds them built
# (scripts/windows-libraries.sh). The suites need GoogleTest
# (scripts/install-deps.sh tests); scripts/run.sh and the package presets
# build the server alone. QUORVEL_BUILD_ROOT puts both elsewhere (default:
# build, so build/windows and build/linux), so that two checkouts' work or
# two jobs never share one.
#
#   scripts/build.sh [windows|linux]...   (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."
root=${QUORVEL_BUILD_ROOT:-build}

builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=(windows linux)
for build in "${builds[@]}"; do
  case "$build" in
    # The Windows build's own checks are run by the Linux build's suites.
    windows) libraries=$(scripts/windows-libraries.sh --prefix)
             cmake --preset windows -B "$root/windows" -DBUILD_TESTING=ON -DQUORVEL_BENCH=ON \
               -DQUORVEL_WINDOWS_LIBRARIES="$libraries" ;;
    # The Linux build's suites also run the Windows build's quorvel.exe.
    linux) cmake --preset linux -B "$root/linux" -DBUILD_TESTING=ON -DQUORVEL_BENCH=ON \
             -DQUORVEL_WINDOWS_EXE="$(realpath -m "$root/windows/server/quorvel.exe")" ;;
    *) echo "build.sh: unknown build: $build (windows or linux)" >&2; exit 2 ;;
  esac
  cmake --build "$root/$build"
done
