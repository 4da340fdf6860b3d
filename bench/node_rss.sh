#!/bin/sh
# Resident memory of a node at its largest: 248 links (8 facilities of 31
# timeslots) on the software card, 248 link sets of one link each, 248 paths
# and 248 routes.  The node runs in a private root for a few seconds (its far
# ends are absent, so the links keep trying to align); then VmRSS and VmHWM
# are read from /proc and the node is stopped.
#
#   bench/node_rss.sh [VELARND-BINARY] [SECONDS]
#
# Local ends are 127.77.0.1:21000.., far ends 127.77.0.2:21000.. (ports below
# the ephemeral range, on an address of their own).
set -eu
bin=${1:-build/velarnd}
secs=${2:-3}
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/etc/velarn" "$root/var/run" "$root/var/lock" "$root/usr/local/velarn"
conf=$root/etc/velarn/velarn.conf
card=$root/card.conf
{
    echo "[GLOBAL]"; echo "0.8 ITU 100 0"
    echo "[CLI]"; echo "127.77.0.1 20998"; echo "127.77.0.1 20999"
    echo "[CROSSLINK]"; echo "SIMPLEX"
    echo "[FACILITIES]"
    for f in 0 1 2 3 4 5 6 7; do echo "$f 1 4 no"; done
    echo "end"
    echo "[MTP2LINKS]"
    i=0
    for f in 0 1 2 3 4 5 6 7; do
        s=0
        while [ $s -lt 31 ]; do
            echo "$i $f $s $i 0 0 45.00 5.00 1.50 0.60 8.20 3.00 1.50 0.10"
            i=$((i + 1)); s=$((s + 1))
        done
    done
    echo "end"
    echo "[MTP3TIMERS]"
    for t in $(seq 1 37); do echo "$t 1.00"; done
    echo "[MTP3LINKSETS]"
    for i in $(seq 0 247); do echo "$i $((1000 + i)) 4 0 2 $i na na na na na na na na na na na na na na na"; done
    echo "end"
    echo "[PATHS]"
    for i in $(seq 0 247); do echo "$i $i na"; done
    echo "end"
    echo "[OUTB_ROUTES]"
    for i in $(seq 0 247); do echo "$i $((1000 + i)) MTP3 $i na no"; done
    echo "end"
    echo "[INB_ROUTES_ISUP]"; echo "end"
    echo "[INB_ROUTES_SCCP]"; echo "end"
} > "$conf"
{
    i=0
    for f in 0 1 2 3 4 5 6 7; do
        s=0
        while [ $s -lt 31 ]; do
            echo "link $f $s 127.77.0.1:$((21000 + i)) 127.77.0.2:$((21000 + i))"
            i=$((i + 1)); s=$((s + 1))
        done
    done
} > "$card"
VELARN_ROOT=$root VELARN_TARNEL_EMU=$card "$bin" -i > "$root/out.txt" 2>&1 &
pid=$!
sleep "$secs"
if ! kill -0 $pid 2>/dev/null; then
    echo "node ended early:"; tail -5 "$root/out.txt"; exit 1
fi
grep -E "^(VmRSS|VmHWM|VmLck)" /proc/$pid/status
if [ -n "${NODE_RSS_SMAPS:-}" ]; then awk '/^[0-9a-f]+-/{name=$6} /^Rss:/{if ($2 > 1000) print $2 " kB " name}' /proc/$pid/smaps; fi
kill $pid
wait $pid 2>/dev/null || true
