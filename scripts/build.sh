#!/usr/bin/env bash
# Builds the Linux server with its tests (build/linux) and the Windows x86
# server, quorvel.exe (build/windows).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build/windows -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE=cmake/i686-w64-mingw32.cmake
cmake --build build/windows

cmake -S . -B build/linux -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVEL_WINDOWS_EXE="$PWD/build/windows/server/quorvel.exe"
cmake --build build/linux
