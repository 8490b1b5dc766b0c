#!/usr/bin/env bash
# Builds the Linux server with its tests (build/linux) and the Windows x86
# server, quorvel.exe (build/windows). QUORVEL_BUILD_ROOT puts both elsewhere
# (default: build), so that two checkouts' work or two jobs never share one.
set -euo pipefail
cd "$(dirname "$0")/.."
root=${QUORVEL_BUILD_ROOT:-build}

cmake -S . -B "$root/windows" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE=cmake/i686-w64-mingw32.cmake
cmake --build "$root/windows"

cmake -S . -B "$root/linux" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVEL_WINDOWS_EXE="$(realpath -m "$root/windows/server/quorvel.exe")"
cmake --build "$root/linux"
