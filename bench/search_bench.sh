#!/usr/bin/env bash
# Builds and runs the remote content search benchmark against a build folder of the tree.
#   bench/search_bench.sh [build-dir] [files] [bytes_per_file] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
shift || true
cmake --build "$BUILD" --target tarnvale_backend tarnvale_test_support -j4 >/dev/null
g++ -std=c++20 -O2 -Isrc -Itests bench/search_bench.cpp \
  "$BUILD/tests/libtarnvale_test_support.a" "$BUILD/libtarnvale_backend.a" \
  $(pkg-config --libs libssh libsecret-1 uuid libargon2 libcurl glib-2.0 gio-2.0 gobject-2.0) \
  -lfmt -lspdlog -licuuc -licui18n -lssl -lcrypto -lgtest -lpthread \
  -o "$BUILD/search_bench"
exec "$BUILD/search_bench" "$@"
