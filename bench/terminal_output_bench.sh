#!/usr/bin/env bash
# Builds and runs the terminal-output benchmark against a build folder of the tree.
#   bench/terminal_output_bench.sh [build-dir] [size_mib] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
shift || true
cmake --build "$BUILD" --target tarnvale_backend tarnvale_test_support -j4 >/dev/null
g++ -std=c++20 -O2 -Isrc -Itests bench/terminal_output_bench.cpp \
  "$BUILD/tests/libtarnvale_test_support.a" "$BUILD/libtarnvale_backend.a" \
  $(pkg-config --libs libssh libsecret-1 uuid libargon2 libcurl glib-2.0 gio-2.0 gobject-2.0) \
  -lfmt -lspdlog -licuuc -licui18n -lssl -lcrypto -lgtest -lpthread \
  -o "$BUILD/terminal_output_bench"
exec "$BUILD/terminal_output_bench" "$@"
