#!/bin/sh
# Requests per second of a trivial route over 64 keep-alive connections, with
# the server's resident memory idle and under load. Run by hand:
#   bench/server_wrk.sh build-bench/server_bench [seconds]
set -eu
bin=${1:-build-bench/server_bench}
secs=${2:-10}
fifo=$(mktemp -u)
mkfifo "$fifo"
out=$(mktemp)
"$bin" --serve <"$fifo" >"$out" &
pid=$!
exec 3>"$fifo"   # holding the pipe open keeps the server running
rm -f "$fifo"
while ! grep -q '^port ' "$out"; do sleep 0.1; done
port=$(sed -n 's/^port //p' "$out")
echo "idle:       $(grep VmRSS /proc/$pid/status)"
wrk -t2 -c64 -d"${secs}s" "http://127.0.0.1:$port/health" &
wrkpid=$!
sleep $((secs / 2))
echo "under load: $(grep VmRSS /proc/$pid/status)  threads: $(grep Threads /proc/$pid/status | tr -s ' \t' ' ')"
wait $wrkpid
echo "after load: $(grep VmRSS /proc/$pid/status)"
exec 3>&-
wait $pid
rm -f "$out"
