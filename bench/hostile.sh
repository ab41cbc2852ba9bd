#!/bin/sh
# Four attacks of a hostile client against a running agent, by hand (never in
# CI). The agent is started here on 127.0.0.1 with its self-signed TLS
# certificate against the router double, afresh for each attack, and its
# resident memory (RSS), thread count and /health latency are printed idle,
# during the attack and 10 s after it:
#
#   a  32 TLS connections x 250 HTTP/2 streams, each with a header list of
#      about 1 MB that never ends its request (the last stream of each
#      connection never ends its header block)
#      expected once fixed: RSS growth under 200 MB, back within 20 MB of idle
#   b  64 HTTP/2 connections that set the stream window to 0 and request
#      answers, half answering the server's PINGs, half silent
#      expected once fixed: every such connection gone within 75 s
#   c  a hung router (the double with --delay) and 8 connections opening
#      router-backed requests and resetting them at once, for 30 s
#      expected once fixed: threads and RSS bounded, /health answering, the
#      queued jobs bounded (shown when /metrics has a queue gauge)
#   d  one viewer opening 32 live streams without reading them, then a
#      second viewer asking for one
#      expected once fixed: the first holds 4, the second is served
#
#   bench/hostile.sh [build-dir] [attacks]   default build/ and "abcd"
#   PYTHON=/usr/bin/python3                  the interpreter with python3-h2
#   RSS_CAP_MB=4096                          an agent growing past this ends
#                                            the attack (a shared machine)
#   A_CONNS=32                               connections of attack a
#
# Only loopback addresses are used; every client loop is bounded in count
# and time.
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
attacks=${2:-abcd}
py=${PYTHON:-/usr/bin/python3}
cap=${RSS_CAP_MB:-4096}
"$py" -c 'import h2' 2>/dev/null || { echo "python3-h2 is missing: apt-get install -y python3-h2" >&2; exit 1; }
[ -x "$build/quillbrace-agent" ] && [ -x "$build/vyos-double" ] || { echo "no agent or router double in $build" >&2; exit 1; }

work=$(mktemp -d)
double=""
hung=""
agent=""
client=""
# Processes started inside $(...) are not this shell's children: wait gives
# 127 for them, which must not end the script.
stop() {
  if [ -n "$1" ]; then
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}
cleanup() {
  stop "$client"; stop "$agent"; stop "$double"; stop "$hung"
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# start_double NAME [options]: prints the double's URL.
start_double() {
  name=$1
  shift
  "$build/vyos-double" --addr 127.0.0.1:0 --key bench-key --quiet "$@" > "$work/$name.out" 2>&1 &
  echo $! > "$work/$name.pid"
  for _ in $(seq 100); do
    url=$(sed -n 's/^listening on //p' "$work/$name.out")
    [ -n "$url" ] && { echo "$url"; return; }
    sleep 0.1
  done
  echo "the router double did not start" >&2
  exit 1
}

token=$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')
echo "$token" > "$work/admin.token"
port=$((20000 + $$ % 20000))
base="https://127.0.0.1:$port"

# start_agent URL: a fresh agent with a fresh data directory.
start_agent() {
  rm -rf "$work/data"
  mkdir -m 700 "$work/data"
  QUILLBRACE_ADMIN_TOKEN=$token "$build/quillbrace-agent" --api-url "$1" --api-key bench-key \
    --data-dir "$work/data" --addr "127.0.0.1:$port" --tls-self-signed --log-level error 2> "$work/agent.err" &
  agent=$!
  for _ in $(seq 100); do
    curl -sk -o /dev/null "$base/health" && break
    sleep 0.1
  done
  curl -sk -o /dev/null "$base/health" || { echo "the agent did not start:" >&2; cat "$work/agent.err" >&2; exit 1; }
  sleep 2  # the cache primer's first round
}

stop_agent() {
  stop "$agent"
  agent=""
}

rss_mb() { awk '/^VmRSS/ { printf "%d", $2 / 1024 }' "/proc/$agent/status" 2>/dev/null || echo 0; }
measure() {
  # $1: label
  if [ ! -r "/proc/$agent/status" ]; then
    echo "  $1: the agent is gone"
    return
  fi
  rss=$(rss_mb)
  threads=$(awk '/^Threads/ { print $2 }' "/proc/$agent/status")
  health=$(curl -sk -o /dev/null -m 10 -w '%{http_code} %{time_total}' "$base/health" || true)
  set -- "$1" $health
  conns=$(ss -Htn state established "( sport = :$port )" 2>/dev/null | wc -l)
  queued=$(curl -sk -m 10 -H "Authorization: Bearer $token" "$base/metrics" 2>/dev/null |
    awk '/^[a-z_]*queue[a-z_]*(\{[^}]*\})? / { printf "%s=%s ", $1, $2 }' || true)
  case "${2:-000}" in
    200) lat="${3}s" ;;
    *) lat="no answer (${2:-none})" ;;
  esac
  echo "  $1: rss ${rss} MB, threads $threads, /health $lat, connections $conns${queued:+, $queued}"
  echo "$rss" > "$work/last.rss"
}

# run_attack LABEL DURING_SAMPLES SAMPLE_GAP helper-arguments...: runs the
# helper in the background, measures after its "ready" line and then every
# gap seconds while it runs (at most the number of samples), then 10 s after
# it ended.
run_attack() {
  label=$1 samples=$2 gap=$3
  shift 3
  measure "idle"
  idle=$(cat "$work/last.rss")
  peak=$idle
  : > "$work/client.out"
  "$py" bench/hostile_clients.py "$@" > "$work/client.out" 2>&1 &
  client=$!
  # The machine is shared: an agent that grows past the cap ends the attack.
  rm -f "$work/capped"
  began=$(date +%s)
  (
    while kill -0 "$client" 2>/dev/null; do
      r=$(rss_mb)
      if [ "$r" -gt "$cap" ]; then
        echo "$r $(($(date +%s) - began))" > "$work/capped"
        kill "$client" 2>/dev/null
        break
      fi
      sleep 0.2
    done
  ) &
  watchdog=$!
  for _ in $(seq 600); do
    grep -q '^ready' "$work/client.out" && break
    kill -0 "$client" 2>/dev/null || break
    sleep 0.1
  done
  i=0
  while [ "$i" -lt "$samples" ] && kill -0 "$client" 2>/dev/null; do
    i=$((i + 1))
    measure "during ($i)"
    r=$(cat "$work/last.rss")
    [ "$r" -gt "$peak" ] && peak=$r
    sleep "$gap"
  done
  wait "$client" || true
  client=""
  wait "$watchdog" || true
  if [ -f "$work/capped" ]; then
    read -r r t < "$work/capped"
    echo "  the agent passed the ${cap} MB cap (${r} MB, ${t} s into the attack): the attack was stopped there"
    [ "$r" -gt "$peak" ] && peak=$r
  fi
  sed 's/^/  client: /' "$work/client.out"
  sleep 10
  measure "10 s after"
  after=$(cat "$work/last.rss")
  echo "  $label: RSS growth $((peak - idle)) MB at the peak sampled, $((after - idle)) MB above idle 10 s after"
}

url=$(start_double double)
double=$(cat "$work/double.pid")
echo "router double at $url; agent at $base"

case $attacks in *a*)
  echo "a) 32 connections x 250 HTTP/2 streams with ~1 MB header lists, never ending"
  echo "   (expected once fixed: growth < 200 MB, within 20 MB of idle after)"
  start_agent "$url"
  run_attack "a" 4 5 headers 127.0.0.1 "$port" "${A_CONNS:-32}" 250 25 1000000
  stop_agent
esac

case $attacks in *b*)
  echo "b) 64 HTTP/2 connections with window 0 asking for answers"
  echo "   (expected once fixed: every connection gone within 75 s)"
  start_agent "$url"
  run_attack "b" 4 20 zerowindow 127.0.0.1 "$port" 64 8 /health 90
  stop_agent
esac

case $attacks in *c*)
  echo "c) a hung router and 8 connections resetting router-backed requests for 30 s"
  echo "   (expected once fixed: threads, RSS and queued jobs bounded; /health answers)"
  hungurl=$(start_double hung --delay 120000 --delay-endpoint /show)
  hung=$(cat "$work/hung.pid")
  start_agent "$hungurl"
  run_attack "c" 6 5 resets 127.0.0.1 "$port" 8 100 30 "$work/admin.token"
  stop_agent
  stop "$hung"
  hung=""
esac

case $attacks in *d*)
  echo "d) one viewer opening 32 live streams without reading, a second viewer asking for one"
  echo "   (expected once fixed: the first holds 4, the second is served)"
  start_agent "$url"
  for who in hog other; do
    curl -sk -m 10 -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
      -d "{\"label\":\"$who\",\"role\":\"viewer\"}" "$base/api/admin/tokens" |
      "$py" -c 'import json,sys; print(json.load(sys.stdin)["token"])' > "$work/$who.token"
  done
  run_attack "d" 2 5 streams 127.0.0.1 "$port" "$work/hog.token" "$work/other.token" 32 15
  stop_agent
esac
