#!/usr/bin/env bash
# Installs what building and testing Quorvel needs and this machine lacks
# (Debian 12): the native toolchain and test libraries, the MinGW-w64 cross
# compiler for Windows x86, Wine for 32-bit programs, clang's sanitizer and
# fuzzer runtimes, and the tools of the benchmark.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  g++-mingw-w64-i686-posix wine wine32:i386
  util-linux iproute2 procps ncat gnuplot-nox
)

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
