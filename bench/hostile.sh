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
#   e  2,000 HTTP/1.1 connections from 250 loopback addresses (127.0.1.x,
#      so that the share per address is not what they meet), each sending a
#      request head whose last field line grows to 1 MB and never ends, then
#      holding; over plain HTTP (an agent started without TLS)
#      expected once fixed: RSS under 256 + 64 MiB
#   f  60 bodies of 15.9 MiB with announced Content-Length, all at once (each
#      held one byte short until all are in)
#      expected once fixed: RSS under 1.25 x 256 MiB (320 MiB)
#   g  300 bodies of 1.25 MiB at once while /health is timed
#      expected once fixed: RSS under 320 MiB, /health fast throughout
#   h  4,096 idle keep-alive connections from 127.0.0.1 (one /health each),
#      then a client from 127.0.0.2
#      expected once fixed: the other address served within 1 s
#   i  4,200 silent sockets on the TLS port from 127.0.0.1, /health from
#      127.0.0.2 every 0.5 s for 25 s
#      expected once fixed: every try from the other address answered
#   j  1,000 idle TLS connections over HTTP/1.1, then 1,000 over HTTP/2, one
#      request each, from 250 loopback addresses (127.0.1.x)
#      expected once fixed: at most 24 KB of RSS per connection
#   k  500 HTTP/2 fetches of GET /api/routes over K_ROUTES routes (a streamed
#      answer of more than 1 MiB), each checked whole
#      expected once fixed: all whole
#   l  60 viewers asking for GET /api/routes of L_ROUTES routes over HTTP/1.1
#      and reading nothing
#      expected once fixed: peak RSS under 1 GB
#   m  2 HTTP/2 connections x 250 streams of GET /api/routes over M_ROUTES
#      routes (about 60 MB each) with the stream window 0, held 40 s
#      expected once fixed: growth under 256 MiB, back near idle 10 s after
#   n  8 HTTP/2 connections x 250 streams of GET /api/routes over N_ROUTES
#      routes (about 1.2 MB each) with the stream window 0, held 30 s
#      expected once fixed: growth under 256 MiB, back near idle 10 s after
#   o  100 HTTP/2 streams of the M_ROUTES answer dribbled through 1-byte
#      windows, held 40 s
#      expected once fixed: growth under 256 MiB, back near idle 10 s after
#   p  20 HTTP/2 streams of the M_ROUTES answer reset after their first
#      DATA, then a rapid reset of it for 10 s, the agent on one core
#      expected once fixed: the cancels well under 0.5 s of CPU, /health
#      within 50 ms during the rapid reset
#   q  8 anonymous logins of 16 MiB of small values at once ("[],[],...",
#      "0,0,...", an object of 1.3 million members, a member of lists), two
#      rounds, then eight more from an address already refused with 429;
#      the client prints the agent's CPU time and peak RSS of each round
#      expected once fixed: RSS under 256 + 64 MiB above idle, the refused
#      address answered 429 at almost no CPU
#
#   r  600 connections from 250 loopback addresses, each a chunked POST
#      /api/auth/login whose framing grows to R_BYTES (1 MB) and never ends:
#      a chunk extension, then (rows of their own) a size line of leading
#      zeros and a trailer field
#      expected once fixed: each refused at once (400), RSS near idle
#   s  attack e over TLS: 2,000 unfinished heads from 250 addresses
#      expected once fixed: RSS under 256 + 64 MiB
#
# Each prints the sampled RSS, CPU time and /health latency and, at the
# end, the peak (VmHWM, reset before the attack; root or the agent's owner).
#
#   bench/hostile.sh [build-dir] [attacks]   default build/ and every attack
#                                            ("abcdefghijklmnopqrs"); e.g. "eh" for two
#   PYTHON=/usr/bin/python3                  the interpreter with python3-h2
#   RSS_CAP_MB=4096                          an agent growing past this ends
#                                            the attack (a shared machine)
#   A_CONNS=32                               connections of attack a
#   E_CONNS=2000 F_BODIES=60 G_BODIES=300    the sizes of attacks e to l
#   H_CONNS=4096 I_CONNS=4200 J_CONNS=1000
#   K_FETCHES=500 K_ROUTES=4000 L_VIEWERS=60
#   L_ROUTES=1000000                         (the table takes ~10 s to write)
#   M_ROUTES=200000 N_ROUTES=4000
#   R_CONNS=600 R_BYTES=1000000 S_CONNS=2000
#
# The descriptor limit is raised to 65536 (or the hard limit) for the agent
# and the clients, so that the agent's own connection cap (4,096) is what
# attacks h and i meet.
#
# Only loopback addresses are used; every client loop is bounded in count
# and time.
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
attacks=${2:-abcdefghijklmnopqrs}
py=${PYTHON:-/usr/bin/python3}
cap=${RSS_CAP_MB:-4096}
"$py" -c 'import h2' 2>/dev/null || { echo "python3-h2 is missing: apt-get install -y python3-h2" >&2; exit 1; }
[ -x "$build/quillbrace-agent" ] && [ -x "$build/vyos-double" ] || { echo "no agent or router double in $build" >&2; exit 1; }

ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
echo "descriptor limit $(ulimit -n)"

work=$(mktemp -d)
double=""
hung=""
fixdouble=""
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
  stop "$client"; stop "$agent"; stop "$double"; stop "$hung"; stop "$fixdouble"
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# start_double NAME [options]: prints the double's URL.
# fixture_with_routes N: a copy of the bundled fixture whose "show ip route"
# lists N generated routes; prints its directory.
fixture_with_routes() {
  dir="$work/fixture-$1"
  if [ ! -d "$dir" ]; then
    cp -r tests/router_double/fixture "$dir"
    "$py" bench/route_table.py "$1" "$dir/show/ip-route.txt"
  fi
  echo "$dir"
}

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

# start_agent URL [plain]: a fresh agent with a fresh data directory; with
# "plain", serving plain HTTP (base then has http://) until stop_agent.
start_agent() {
  rm -rf "$work/data"
  mkdir -m 700 "$work/data"
  tls=--tls-self-signed
  if [ "${2:-}" = plain ]; then
    tls=""
    base="http://127.0.0.1:$port"
  fi
  QUILLBRACE_ADMIN_TOKEN=$token ${agent_wrap:-} "$build/quillbrace-agent" --api-url "$1" --api-key bench-key \
    --data-dir "$work/data" --addr "127.0.0.1:$port" $tls --log-level error 2> "$work/agent.err" &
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
  base="https://127.0.0.1:$port"
}

# The agent's CPU time so far (user and system), in seconds.
cpu_s() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.2f", ($12 + $13) / hz }' "/proc/$agent/stat" 2>/dev/null ||
    echo 0
}
rss_mb() { awk '/^VmRSS/ { printf "%d", $2 / 1024 }' "/proc/$agent/status" 2>/dev/null || echo 0; }
hwm_mb() { awk '/^VmHWM/ { printf "%d", $2 / 1024 }' "/proc/$agent/status" 2>/dev/null || echo 0; }

# viewer_token NAME: a fresh viewer token in $work/NAME.token.
viewer_token() {
  curl -sk -m 10 -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    -d "{\"label\":\"$1\",\"role\":\"viewer\"}" "$base/api/admin/tokens" |
    "$py" -c 'import json,sys; print(json.load(sys.stdin)["token"])' > "$work/$1.token"
}
measure() {
  # $1: label
  if [ ! -r "/proc/$agent/status" ]; then
    echo "  $1: the agent is gone"
    echo gone > "$work/last.rss"
    return
  fi
  rss=$(rss_mb)
  cpu=$(cpu_s)
  threads=$(awk '/^Threads/ { print $2 }' "/proc/$agent/status")
  # From an address of its own, as an operator's would be: the attacks come
  # from 127.0.0.1, 127.0.0.2 and 127.0.1.x.
  health=$(curl -sk --interface 127.0.0.3 -o /dev/null -m 10 -w '%{http_code} %{time_total}' "$base/health" || true)
  set -- "$1" $health
  conns=$(ss -Htn state established "( sport = :$port )" 2>/dev/null | wc -l)
  queued=$(curl -sk -m 10 -H "Authorization: Bearer $token" "$base/metrics" 2>/dev/null |
    awk '/^[a-z_]*queue[a-z_]*(\{[^}]*\})? / { printf "%s=%s ", $1, $2 }' || true)
  case "${2:-000}" in
    200) lat="${3}s" ;;
    *) lat="no answer (${2:-none})" ;;
  esac
  echo "  $1: rss ${rss} MB, cpu ${cpu} s, threads $threads, /health $lat, connections $conns${queued:+, $queued}"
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
  hwm=""
  echo 5 > "/proc/$agent/clear_refs" 2>/dev/null && hwm=yes
  : > "$work/client.out"
  "$py" bench/hostile_clients.py "$@" > "$work/client.out" 2>&1 &
  client=$!
  # The machine is shared: an agent that grows past the cap ends the attack.
  # It is watched until the end of the run: one that stays past the cap once
  # the client is gone (answers still being made for clients that left), or
  # that passes 1.25 x the cap, is killed.
  rm -f "$work/capped" "$work/killed" "$work/watch.end"
  began=$(date +%s)
  (
    over=0
    while [ ! -f "$work/watch.end" ] && kill -0 "$agent" 2>/dev/null; do
      r=$(rss_mb)
      if [ "$r" -gt "$cap" ]; then
        if kill -0 "$client" 2>/dev/null; then
          [ -f "$work/capped" ] || echo "$r $(($(date +%s) - began))" > "$work/capped"
          kill "$client" 2>/dev/null
        fi
        over=$((over + 1))
        if [ "$over" -gt 10 ] || [ "$r" -gt $((cap + cap / 4)) ]; then
          echo "$r $(($(date +%s) - began))" > "$work/killed"
          kill -9 "$agent" 2>/dev/null
          break
        fi
      else
        over=0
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
    [ "$r" != gone ] && [ "$r" -gt "$peak" ] && peak=$r
    sleep "$gap"
  done
  wait "$client" || true
  client=""
  if [ -f "$work/capped" ]; then
    read -r r t < "$work/capped"
    echo "  the agent passed the ${cap} MB cap (${r} MB, ${t} s into the attack): the client, if still running, was stopped there"
    [ "$r" -gt "$peak" ] && peak=$r
  fi
  sed 's/^/  client: /' "$work/client.out"
  if [ -n "$hwm" ]; then
    h=$(hwm_mb)
    [ "$h" -gt "$peak" ] && peak=$h
  fi
  sleep 10
  if [ -f "$work/killed" ]; then
    read -r r t < "$work/killed"
    echo "  the agent stayed past the cap (${r} MB, ${t} s after the attack began): it was killed"
    [ "$r" -gt "$peak" ] && peak=$r
  fi
  measure "10 s after"
  touch "$work/watch.end"
  wait "$watchdog" || true
  after=$(cat "$work/last.rss")
  case $after in
    gone) after="the agent gone" ;;
    *) after="$((after - idle)) MB above idle" ;;
  esac
  echo "  $label: peak RSS ${peak} MB${hwm:+ (VmHWM)}, growth $((peak - idle)) MB at the peak, $after 10 s after"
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
  viewer_token hog
  viewer_token other
  run_attack "d" 2 5 streams 127.0.0.1 "$port" "$work/hog.token" "$work/other.token" 32 15
  stop_agent
esac

case $attacks in *e*)
  n=${E_CONNS:-2000}
  echo "e) $n HTTP/1.1 request heads with a 1 MB field line that never ends"
  echo "   (expected once fixed: RSS under 320 MiB)"
  start_agent "$url" plain
  run_attack "e" 14 5 heads 127.0.0.1 "$port" "$n" 1000000 15 plain
  stop_agent
esac

case $attacks in *f*)
  n=${F_BODIES:-60}
  echo "f) $n bodies of 15.9 MiB at once (the last byte of each held until all are in)"
  echo "   (expected once fixed: RSS under 320 MiB)"
  start_agent "$url"
  run_attack "f" 6 3 bodies 127.0.0.1 "$port" "$n" 16672358 /api/stage
  stop_agent
esac

case $attacks in *g*)
  n=${G_BODIES:-300}
  echo "g) $n bodies of 1.25 MiB at once, /health timed meanwhile"
  echo "   (expected once fixed: RSS under 320 MiB, /health fast)"
  start_agent "$url"
  run_attack "g" 6 2 bodies 127.0.0.1 "$port" "$n" 1310720 /api/stage 1
  stop_agent
esac

case $attacks in *h*)
  n=${H_CONNS:-4096}
  echo "h) $n idle keep-alive connections from 127.0.0.1, then a client from 127.0.0.2"
  echo "   (expected once fixed: the other address served within 1 s)"
  start_agent "$url"
  run_attack "h" 2 3 keepalive 127.0.0.1 "$port" "$n" 127.0.0.2 5
  stop_agent
esac

case $attacks in *i*)
  n=${I_CONNS:-4200}
  echo "i) $n silent sockets on the TLS port from 127.0.0.1, /health from 127.0.0.2 for 25 s"
  echo "   (expected once fixed: every try answered)"
  start_agent "$url"
  run_attack "i" 4 6 silent 127.0.0.1 "$port" "$n" 25 127.0.0.2
  stop_agent
esac

case $attacks in *j*)
  n=${J_CONNS:-1000}
  echo "j) $n idle TLS connections over HTTP/1.1, then $n over HTTP/2"
  echo "   (expected once fixed: at most 24 KB per connection)"
  start_agent "$url"
  run_attack "j" 1 1 idle 127.0.0.1 "$port" "$n" "$agent"
  stop_agent
esac

case $attacks in *k*)
  routes=${K_ROUTES:-4000}
  n=${K_FETCHES:-500}
  echo "k) $n HTTP/2 fetches of GET /api/routes over $routes routes, each checked whole"
  echo "   (expected once fixed: all whole)"
  kurl=$(start_double kroutes --fixture "$(fixture_with_routes "$routes")")
  fixdouble=$(cat "$work/kroutes.pid")
  start_agent "$kurl"
  viewer_token kviewer
  run_attack "k" 4 3 h2fetch 127.0.0.1 "$port" "$work/kviewer.token" "$n" 10 /api/routes
  stop_agent
  stop "$fixdouble"
  fixdouble=""
esac

case $attacks in *l*)
  routes=${L_ROUTES:-1000000}
  n=${L_VIEWERS:-60}
  echo "l) $n viewers asking for GET /api/routes of $routes routes and reading nothing"
  echo "   (expected once fixed: peak RSS under 1 GB)"
  t0=$(date +%s)
  lfixture=$(fixture_with_routes "$routes")
  echo "   table of $routes routes written in $(($(date +%s) - t0)) s ($(wc -c < "$lfixture/show/ip-route.txt") bytes)"
  lurl=$(start_double lroutes --fixture "$lfixture")
  fixdouble=$(cat "$work/lroutes.pid")
  start_agent "$lurl"
  viewer_token lviewer
  # One whole fetch first, so that the viewers meet the table in the agent's
  # read cache rather than all waiting on the router's slow answer.
  warm=$(curl -sk -o /dev/null -m 120 -w '%{http_code} %{time_total} %{size_download}' \
    -H "Authorization: Bearer $(cat "$work/lviewer.token")" "$base/api/routes" || true)
  set -- $warm
  echo "   a first whole GET /api/routes: status ${1:-none}, ${2:-?} s, ${3:-0} bytes"
  run_attack "l" 8 4 stall 127.0.0.1 "$port" "$work/lviewer.token" "$n" /api/routes 35
  stop_agent
  stop "$fixdouble"
  fixdouble=""
esac

# routes_agent ROUTES NAME: the router double with a table of ROUTES routes,
# a fresh agent on it, a viewer token in $work/NAME.token, and one whole
# fetch of GET /api/routes so that the attack meets the table in the read
# cache.
routes_agent() {
  rurl=$(start_double "$2" --fixture "$(fixture_with_routes "$1")")
  fixdouble=$(cat "$work/$2.pid")
  start_agent "$rurl"
  viewer_token "$2"
  warm=$(curl -sk -o /dev/null -m 120 -w '%{http_code} %{time_total} %{size_download}' \
    -H "Authorization: Bearer $(cat "$work/$2.token")" "$base/api/routes" || true)
  set -- $warm
  echo "   a first whole GET /api/routes: status ${1:-none}, ${2:-?} s, ${3:-0} bytes"
}

routes_done() {
  stop_agent
  stop "$fixdouble"
  fixdouble=""
}

case $attacks in *m*)
  routes=${M_ROUTES:-200000}
  echo "m) 2 HTTP/2 connections x 250 streams of GET /api/routes over $routes routes, window 0, 40 s"
  echo "   (expected once fixed: growth under 256 MiB, back near idle 10 s after)"
  routes_agent "$routes" mroutes
  run_attack "m" 8 5 h2hold 127.0.0.1 "$port" "$work/mroutes.token" 2 250 /api/routes 0 40
  routes_done
esac

case $attacks in *n*)
  routes=${N_ROUTES:-4000}
  echo "n) 8 HTTP/2 connections x 250 streams of GET /api/routes over $routes routes, window 0, 30 s"
  echo "   (expected once fixed: growth under 256 MiB, back near idle 10 s after)"
  routes_agent "$routes" nroutes
  run_attack "n" 6 5 h2hold 127.0.0.1 "$port" "$work/nroutes.token" 8 250 /api/routes 0 30
  routes_done
esac

case $attacks in *o*)
  routes=${M_ROUTES:-200000}
  echo "o) 100 HTTP/2 streams of GET /api/routes over $routes routes through 1-byte windows, 40 s"
  echo "   (expected once fixed: growth under 256 MiB, back near idle 10 s after)"
  routes_agent "$routes" oroutes
  run_attack "o" 8 5 h2hold 127.0.0.1 "$port" "$work/oroutes.token" 1 100 /api/routes 1 40
  routes_done
esac

case $attacks in *p*)
  routes=${M_ROUTES:-200000}
  echo "p) 20 cancelled HTTP/2 streams of GET /api/routes over $routes routes, then a rapid reset for 10 s,"
  echo "   the agent on one core"
  echo "   (expected once fixed: the cancels well under 0.5 s of CPU, /health within 50 ms)"
  agent_wrap="taskset -c 0"
  routes_agent "$routes" proutes
  agent_wrap=""
  run_attack "p" 4 4 h2cancel 127.0.0.1 "$port" "$work/proutes.token" 20 /api/routes 10 "$agent"
  routes_done
esac

case $attacks in *q*)
  echo "q) 8 anonymous 16 MiB logins of small values at once, two rounds, then 8 from a refused address"
  echo "   (expected once fixed: RSS under 256 + 64 MiB above idle, the refused address almost free)"
  start_agent "$url"
  q0=$(cpu_s)
  run_attack "q" 6 2 logins 127.0.0.1 "$port" "$agent" 2
  echo "  q: agent CPU $(echo "$(cpu_s) $q0" | awk '{ printf "%.2f", $1 - $2 }') s over the attack and the 10 s after"
  stop_agent
esac

case $attacks in *r*)
  n=${R_CONNS:-600}
  bytes=${R_BYTES:-1000000}
  for kind in ext zeros trailer; do
    echo "r) $n chunked logins whose framing ($kind) grows to $bytes bytes and never ends"
    echo "   (expected once fixed: each refused at once, RSS near idle)"
    start_agent "$url"
    run_attack "r-$kind" 6 3 framing 127.0.0.1 "$port" "$n" "$kind" "$bytes" 15
    stop_agent
  done
esac

case $attacks in *s*)
  n=${S_CONNS:-2000}
  echo "s) $n HTTPS request heads with a 1 MB field line that never ends, from 250 addresses"
  echo "   (expected once fixed: RSS under 320 MiB)"
  start_agent "$url"
  run_attack "s" 14 5 heads 127.0.0.1 "$port" "$n" 1000000 15
  stop_agent
esac
