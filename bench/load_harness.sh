#!/bin/sh
# Process-level load harness: one velarnd node on the software card (4 links
# in, 4 out, rate 0) and a plain UDP relay carry the same numbered 20-octet
# ISUP MSUs from a Q.703 far end, alternately, over a ramp of offered loads up
# to the node's highest loss-free rate; prints one table (README, "Load
# harness").  Builds velarnd and the harness first.
#
#   bench/load_harness.sh [--quick] [--phase S] [--drain S] [--loads N,N,...]
#                         [--step N] [--max N] [--retries N] [--csv FILE] [--keep]
#                         [--rt] [--shared] [--latency N]
#
# BUILD names the build directory (default: build/ of this tree).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$here/build}
if [ -f "$build/CMakeCache.txt" ]; then
    cmake -S "$here" -B "$build" -DVELARN_BENCH=ON >/dev/null
else
    cmake -S "$here" -B "$build" -G Ninja -DVELARN_BENCH=ON >/dev/null
fi
cmake --build "$build" -j2 --target velarnd velarn_load_harness >/dev/null
exec "$build/velarn_load_harness" --velarnd "$build/velarnd" "$@"
