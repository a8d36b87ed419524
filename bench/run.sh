#!/usr/bin/env bash
# Runs every benchmark of bench/ against one build folder; each prints its own ratios.
#   bench/run.sh [build-dir]
# Over loopback by default; after `bench/delay_link.sh up`, TARNVALE_BENCH_NETNS=tvsrv makes the
# transfer benchmarks (SFTP and FTP) use the 50 ms link.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
bench/transfer_bench.sh "$BUILD"
bench/transfer_crawl_bench.sh "$BUILD"
bench/terminal_output_bench.sh "$BUILD"
bench/sftp_bench.sh "$BUILD"
bench/search_bench.sh "$BUILD"
bench/ftp_bench.sh "$BUILD"
