#!/bin/sh
# CPU of an idle node on the software card: two nodes A and B joined by one
# link set of 8 links (velarn-net, one relay per link), every link in service
# and no traffic.  After a settling time the user and system CPU time of each
# node (utime + stime in /proc/PID/stat) is read over SECONDS and printed as
# a share of one core, with the main thread's (the main loop's) part; the
# rest is the logger thread, which looks at its queue every 5 ms.
#
#   bench/idle_cpu.sh [BINDIR] [SECONDS]
#
# BINDIR holds velarnd, velarn-net, velarnctl and l4_peer (default build).
set -eu
bin=${1:-build}
secs=${2:-15}
dir=$(mktemp -d)
topo=$dir/idle.topo
net=$dir/net
cleanup() {
    "$bin/velarn-net" -d "$net" down >/dev/null 2>&1 || true
    rm -rf "$dir"
}
trap cleanup EXIT
printf 'node A 1\nnode B 2\nlinkset A B 8\n' > "$topo"
"$bin/velarn-net" -d "$net" up "$topo" > "$dir/up.txt"
pid_a=$(sed -n 's/^node A .* pid \([0-9]*\) .*/\1/p' "$dir/up.txt")
pid_b=$(sed -n 's/^node B .* pid \([0-9]*\) .*/\1/p' "$dir/up.txt")
[ -n "$pid_a" ] && [ -n "$pid_b" ] || { echo "idle_cpu: node pids not found" >&2; cat "$dir/up.txt" >&2; exit 1; }
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
sleep 3
a0=$(ticks "$pid_a"); b0=$(ticks "$pid_b"); ma0=$(ticks "$pid_a/task/$pid_a"); mb0=$(ticks "$pid_b/task/$pid_b")
t0=$(date +%s.%N)
sleep "$secs"
a1=$(ticks "$pid_a"); b1=$(ticks "$pid_b"); ma1=$(ticks "$pid_a/task/$pid_a"); mb1=$(ticks "$pid_b/task/$pid_b")
t1=$(date +%s.%N)
awk -v a="$((a1 - a0))" -v b="$((b1 - b0))" -v ma="$((ma1 - ma0))" -v mb="$((mb1 - mb0))" -v hz="$hz" \
    -v t0="$t0" -v t1="$t1" 'BEGIN {
    s = t1 - t0; k = 100 / hz / s
    printf "idle node, 8 links in service, %.1f s: A %.2f %% of a core (main loop %.2f %%), B %.2f %% (main loop %.2f %%)\n",
        s, a * k, ma * k, b * k, mb * k
}'
