#!/usr/bin/env bash
# Builds and runs the folder watcher benchmark against a build folder of the tree.
#   bench/watch_bench.sh [build-dir] [saves=100] [burst=1000]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
shift || true
cmake --build "$BUILD" --target tarnvale_backend tarnvale_test_support -j4 >/dev/null
g++ -std=c++20 -O2 -Isrc -Itests bench/watch_bench.cpp \
  "$BUILD/tests/libtarnvale_test_support.a" "$BUILD/libtarnvale_backend.a" \
  $(pkg-config --libs libssh libsecret-1 uuid libargon2 libcurl glib-2.0 gio-2.0 gobject-2.0) \
  -lfmt -lspdlog -licuuc -licui18n -lssl -lcrypto -lgtest -lpthread \
  -o "$BUILD/watch_bench"
exec "$BUILD/watch_bench" "$@"
