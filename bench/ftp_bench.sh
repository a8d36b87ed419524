#!/usr/bin/env bash
# Builds and runs the FTP benchmark (one large file and a tree of small files, both ways, against
# lftp on the same vsftpd) against a build folder of the tree. Needs root (vsftpd's system login).
#   bench/ftp_bench.sh [build-dir] [file_mib] [files] [rounds]
# Over the 50 ms link: bench/delay_link.sh up, then TARNVALE_BENCH_NETNS=tvsrv (see ftp_bench.cpp).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
shift || true
command -v lftp >/dev/null || { echo "lftp is missing: run scripts/setup.sh" >&2; exit 1; }
cmake --build "$BUILD" --target tarnvale_backend tarnvale_test_support -j4 >/dev/null
g++ -std=c++20 -O2 -Isrc -Itests bench/ftp_bench.cpp \
  "$BUILD/tests/libtarnvale_test_support.a" "$BUILD/libtarnvale_backend.a" \
  $(pkg-config --libs libssh libsecret-1 uuid libargon2 libcurl glib-2.0 gio-2.0 gobject-2.0) \
  -lfmt -lspdlog -licuuc -licui18n -lssl -lcrypto -lgtest -lpthread \
  -o "$BUILD/ftp_bench"
exec "$BUILD/ftp_bench" "$@"
