#!/bin/sh
# Instructions per transit MSU in the in-process transit benchmark, counted
# by callgrind: the inclusive cost of transfer_card_L2_to_L3 (64 MSUs per
# call) per MSU, with the destination's route first and last of 248; and the
# same less the fake card's own work (bench_backend: it copies each received
# record into the buffer, as the card module does inside its ioctl, outside
# the daemon).
#
#   bench/callgrind_transit.sh [VELARN-BENCH-BINARY]
set -eu
bin=${1:-build/velarn_bench}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for pos in 0 247; do
    out=$tmp/cg.$pos
    valgrind --tool=callgrind --callgrind-out-file="$out" "$bin" \
        --benchmark_filter="BM_TransitCardToCard/$pos\$" --benchmark_min_time=0.05 >/dev/null 2>&1
    callgrind_annotate --inclusive=yes --tree=caller "$out" 2>/dev/null |
        grep -B1 '^ *[0-9,]* .*\*  .*transfer_card_L2_to_L3' | head -1 > "$tmp/incl"
    callgrind_annotate "$out" 2>/dev/null | grep 'bench_backend' | head -1 > "$tmp/backend"
    awk -v pos="$pos" '
        FNR == 1 && FILENAME ~ /incl$/ { v = $1; gsub(",", "", v); incl = v; match($0, /\([0-9]+x\)/);
                                         calls = substr($0, RSTART + 1, RLENGTH - 3) }
        FNR == 1 && FILENAME ~ /backend$/ { v = $1; gsub(",", "", v); be = v }
        END { n = calls * 64;
              printf "route %3d of 248: %6.1f instructions per MSU, %6.1f without the fake card (%d MSUs)\n",
                     pos, incl / n, (incl - be) / n, n }' "$tmp/incl" "$tmp/backend"
done
