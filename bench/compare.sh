#!/usr/bin/env bash
# The agent's HTTP frame side by side with a plain Go net/http server and
# nginx with one worker, all answering GET /health with the same body and
# Content-Type, each pinned to the same CPUs while the load generator runs
# on others. Runs are interleaved (agent, go, nginx, agent, ...) over
# several rounds; the summary gives the median of the rounds and the ratios
# agent/go and agent/nginx. Run by hand, never in CI:
#
#   bench/compare.sh [STAGE...]          default: all
#
# Stages:
#   plain    wrk over HTTP/1.1 at each of CONNS connections
#   tls      wrk over HTTPS (HTTP/1.1) at each of TLS_CONNS connections
#   h2       h2load over TLS with HTTP/2 (H2_CONNS clients, H2_STREAMS streams
#            each); the agent is skipped, saying so, while it does not offer h2
#   memory   the agent's private memory idle, under and right after a -c256
#            run and SETTLE seconds later; its threads under that load
#   held     threads while HELD view requests wait on a router double that
#            does not answer, and how long /health takes meanwhile
#   idletls  memory per idle TLS connection (IDLE_TLS connections from 250 loopback
#            addresses, over HTTP/1.1 and over HTTP/2)
#   frame    bench/server_bench --serve (the HTTP frame with a trivial route,
#            no middleware) under wrk, when that binary is built
#   all      plain tls h2 memory held idletls frame
#
# Environment (defaults in brackets):
#   DURATION [10s] per run, in seconds ("10" or "10s")   ROUNDS [3]
#   CONNS ["1 64 256"]  TLS_CONNS [$CONNS]  H2_CONNS [64]  H2_STREAMS [10]
#   SERVER_CPUS [6,7] for the servers   LOAD_CPUS [4,5] for wrk/h2load/clients
#   SETTLE [60] seconds   HELD [1000]   HELD_PATH [/api/interfaces]
#   IDLE_TLS [1000]   LOG_LEVEL [error] ("info" logs every request)
#   PYTHON [/usr/bin/python3] the interpreter with python3-h2 (the idle clients)
#   AGENT [build/quillbrace-agent]  DOUBLE [build/vyos-double]
#   FRAME [build-bench/server_bench, else build/server_bench]
#   RESULTS [build/compare-<time>.tsv] one line per run
#
# Bench-only tools (wrk, nginx, golang-go, nghttp2-client) are installed with
# apt-get when missing; they stay out of scripts/install-deps.sh. Every server
# listens on 127.0.0.1 only.
set -eu

cd "$(dirname "$0")/.."
repo=$PWD

DURATION=${DURATION:-10s}
ROUNDS=${ROUNDS:-3}
CONNS=${CONNS:-1 64 256}
TLS_CONNS=${TLS_CONNS:-$CONNS}
H2_CONNS=${H2_CONNS:-64}
H2_STREAMS=${H2_STREAMS:-10}
SERVER_CPUS=${SERVER_CPUS:-6,7}
LOAD_CPUS=${LOAD_CPUS:-4,5}
SETTLE=${SETTLE:-60}
HELD=${HELD:-1000}
HELD_PATH=${HELD_PATH:-/api/interfaces}
IDLE_TLS=${IDLE_TLS:-1000}
PYTHON=${PYTHON:-/usr/bin/python3}
LOG_LEVEL=${LOG_LEVEL:-error}
AGENT=${AGENT:-build/quillbrace-agent}
DOUBLE=${DOUBLE:-build/vyos-double}
if [ -z "${FRAME:-}" ]; then
  FRAME=build-bench/server_bench
  [ -x "$FRAME" ] || FRAME=build/server_bench
fi
RESULTS=${RESULTS:-build/compare-$(date -u +%Y%m%dT%H%M%SZ).tsv}

secs=${DURATION%s}
case $secs in '' | *[!0-9]*) echo "DURATION wants whole seconds, e.g. 10s" >&2; exit 2 ;; esac
[ "$secs" -ge 1 ] || { echo "DURATION must be at least 1s" >&2; exit 2; }

stages=${*:-all}
[ "$stages" = all ] && stages="plain tls h2 memory held idletls frame"
for s in $stages; do
  case $s in plain | tls | h2 | memory | held | idletls | frame) ;;
    *) echo "unknown stage $s (plain tls h2 memory held idletls frame all)" >&2; exit 2 ;;
  esac
done

# ---- tools -------------------------------------------------------------------

apt_updated=
need() {  # need COMMAND DEBIAN-PACKAGE
  command -v "$1" >/dev/null 2>&1 && return 0
  echo "installing $2 (bench only)"
  if [ -z "$apt_updated" ]; then apt-get update -qq; apt_updated=1; fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$2" >/dev/null
}
need curl curl
need taskset util-linux
need python3 python3
need openssl openssl
need wrk wrk
need nginx nginx
need go golang-go
case " $stages " in *" h2 "*) need h2load nghttp2-client ;; esac
[ -x "$AGENT" ] || { echo "no agent at $AGENT: run ./scripts/build.sh" >&2; exit 2; }

ulimit -n 65536 2>/dev/null || ulimit -n 8192 2>/dev/null || true

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers run as an unprivileged user
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$(dirname "$RESULTS")"
printf 'stage\tcase\tround\tserver\trps\tp99_ms\terrors\tcpu_us_per_req\tthreads\tload1\n' >"$RESULTS"

# Pinning runs through taskset directly (not a shell function) so that $! of
# a command started in the background is the pid of that command.
spin=(taskset -c "$SERVER_CPUS")
lpin=(taskset -c "$LOAD_CPUS")
load1() { cut -d' ' -f1 /proc/loadavg; }
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_for() {  # wait_for URL: until it answers 2xx, at most 10 s
  for _ in $(seq 100); do
    curl -fsk -o /dev/null "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "no answer from $1" >&2
  return 1
}
status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
private_dirty_kb() { awk '$1 == "Private_Dirty:" {print $2}' "/proc/$1/smaps_rollup"; }
threads_of() { ls "/proc/$1/task" | wc -l; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
mem_line() {
  echo "Private_Dirty $(private_dirty_kb "$1") kB  RssAnon $(status_kb "$1" RssAnon) kB" \
    " VmRSS $(status_kb "$1" VmRSS) kB  threads $(threads_of "$1")"
}

# ---- the body every server answers -------------------------------------------

# A throw-away agent tells the body and Content-Type of /health; the Go
# server and nginx answer those bytes.
probe_body() {
  local port dir pid
  port=$(free_port)
  dir=$work/probe
  "$AGENT" --demo --addr "127.0.0.1:$port" --data-dir "$dir" --log-level error >"$work/probe.log" 2>&1 &
  pid=$!
  wait_for "http://127.0.0.1:$port/health"
  curl -fs -D "$work/health.headers" -o "$work/health.body" "http://127.0.0.1:$port/health"
  kill "$pid"; wait "$pid" 2>/dev/null || true
  content_type=$(awk 'tolower($1) == "content-type:" {sub(/^[^:]*: */, ""); sub(/\r$/, ""); print}' \
    "$work/health.headers")
  echo "GET /health: $(wc -c <"$work/health.body") bytes, Content-Type: $content_type"
  echo "  body: $(cat "$work/health.body")"
}
probe_body

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1,DNS:localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1
chmod 644 "$work/key.pem"  # read by nginx's master (root) only, but the directory is private anyway

# ---- servers -----------------------------------------------------------------

# Starts an agent pinned to the server CPUs; sets agent_pid and agent_url.
# start_agent NAME tls|plain [more flags]
agent_seq=0
start_agent() {
  local name=$1 mode=$2 port scheme=http
  shift 2
  port=$(free_port)
  agent_seq=$((agent_seq + 1))
  local args=(--addr "127.0.0.1:$port" --data-dir "$work/agent-$agent_seq" --log-level "$LOG_LEVEL")
  if [ "$mode" = tls ]; then
    args+=(--tls-cert "$work/cert.pem" --tls-key "$work/key.pem")
    scheme=https
  fi
  "${spin[@]}" "$AGENT" "${args[@]}" "$@" >"$work/$name.log" 2>&1 &
  agent_pid=$!
  pids+=("$agent_pid")
  agent_url=$scheme://127.0.0.1:$port
  wait_for "$agent_url/health"
}
stop_pid() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

go_pid=
start_go() {
  [ -n "$go_pid" ] && return 0
  local port tport
  (cd bench/go && GO111MODULE=on GOFLAGS='' GOPROXY=off go build -o "$work/health-go" .)
  port=$(free_port); tport=$(free_port)
  "${spin[@]}" "$work/health-go" -addr "127.0.0.1:$port" -tls-addr "127.0.0.1:$tport" \
    -cert "$work/cert.pem" -key "$work/key.pem" -body "$work/health.body" \
    -content-type "$content_type" >"$work/go.log" 2>&1 &
  go_pid=$!
  pids+=("$go_pid")
  go_url=http://127.0.0.1:$port
  go_tls_url=https://127.0.0.1:$tport
  wait_for "$go_url/health"
  wait_for "$go_tls_url/health"
}

nginx_pid=
start_nginx() {
  [ -n "$nginx_pid" ] && return 0
  local port tport body
  port=$(free_port); tport=$(free_port)
  body=$(cat "$work/health.body")
  case $body in *"'"* | *'$'* | *'\'*) echo "the body needs quoting nginx does not take" >&2; exit 1 ;; esac
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
worker_rlimit_nofile 65536;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 8192; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  default_type $content_type;
  server {
    listen 127.0.0.1:$port;
    location = /health { return 200 '$body'; }
  }
  server {
    listen 127.0.0.1:$tport ssl http2;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    location = /health { return 200 '$body'; }
  }
}
CONF
  "${spin[@]}" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  nginx_pid=$!
  pids+=("$nginx_pid")
  nginx_url=http://127.0.0.1:$port
  nginx_tls_url=https://127.0.0.1:$tport
  wait_for "$nginx_url/health"
  wait_for "$nginx_tls_url/health"
  nginx_worker=$(pgrep -P "$nginx_pid" | head -n1)
}

agent_plain_pid=
start_agent_plain() {
  [ -n "$agent_plain_pid" ] && return 0
  start_agent agent-plain plain --demo
  agent_plain_pid=$agent_pid
  agent_plain_url=$agent_url
}
agent_tls_pid=
start_agent_tls() {
  [ -n "$agent_tls_pid" ] && return 0
  start_agent agent-tls tls --demo
  agent_tls_pid=$agent_pid
  agent_tls_url=$agent_url
}

# ---- load --------------------------------------------------------------------

# to_ms VALUE-WITH-UNIT (wrk's 812.00us, 1.20ms, 2.00s, 1.00m)
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000
    printf "%.3f", n }'
}

# One measured run. measure STAGE CASE ROUND SERVER PID TOOL URL CONNS
# TOOL is wrk or h2load; PID is the process whose CPU time and threads count.
measure() {
  local stage=$1 case=$2 round=$3 server=$4 pid=$5 tool=$6 url=$7 c=$8
  local t=2 out=$work/run.out rps p99 errors threads c0 c1 cpu la span=$secs
  [ "$c" -lt 2 ] && t=1
  la=$(load1)
  c0=$(cpu_ticks "$pid")
  if [ "$tool" = wrk ]; then
    "${lpin[@]}" wrk -t"$t" -c"$c" -d"${secs}s" --latency "$url/health" >"$out" 2>&1 &
  else
    span=$((secs + 1))  # the warm-up second burns CPU too
    "${lpin[@]}" h2load -t"$t" -c"$c" -m"$H2_STREAMS" -D "${secs}" --warm-up-time=1 --log-file="$work/h2.log" \
      "$url/health" >"$out" 2>&1 &
  fi
  local lp=$!
  sleep "$(awk -v s="$secs" 'BEGIN {print s / 2}')"
  threads=$(threads_of "$pid")
  wait "$lp" || true
  c1=$(cpu_ticks "$pid")
  if [ "$tool" = wrk ]; then
    rps=$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' "$out")
    p99=$(to_ms "$(awk '$1 == "99%" {print $2}' "$out")")
    errors=$(awk '/Socket errors:/ {gsub(/,/, ""); e += $4 + $6 + $8 + $10} /Non-2xx/ {e += $5} END {print e + 0}' "$out")
  else
    rps=$(awk '/^finished in/ {gsub(/,/, ""); printf "%.0f", $4}' "$out")
    p99=$(cut -f3 "$work/h2.log" | sort -n | awk '{v[NR] = $1} END {
      if (NR == 0) {print "0"; exit} i = int(NR * 0.99); if (i < 1) i = 1; printf "%.3f", v[i] / 1000 }')
    errors=$(awk '/^requests:/ {gsub(/,/, ""); e += $10 + $12 + $14}
      /^status codes:/ {gsub(/,/, ""); e += $5 + $7 + $9} END {print e + 0}' "$out")
    rm -f "$work/h2.log"
  fi
  [ -n "$rps" ] || { echo "  $server: the load run failed:"; sed 's/^/    /' "$out"; rps=0; p99=0; }
  cpu=$(awk -v d=$((c1 - c0)) -v r="$rps" -v s="$span" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { if (r > 0) printf "%.1f", d / hz * 1e6 / (r * s); else print "0" }')
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$stage" "$case" "$round" "$server" "$rps" "$p99" \
    "$errors" "$cpu" "$threads" "$la" >>"$RESULTS"
  printf '  round %s %-10s %-6s %8s req/s  p99 %8s ms  errors %s  cpu %6s us/req  threads %4s  load %s\n' \
    "$round" "$case" "$server" "$rps" "$p99" "$errors" "$cpu" "$threads" "$la"
}

# warm SERVER-URL: a short run so that first-touch costs stay out of round 1
warm() { "${lpin[@]}" wrk -t1 -c8 -d1s "$1/health" >/dev/null 2>&1 || true; }

# compare STAGE TOOL CONNS-LIST then triples of NAME PID URL
compare() {
  local stage=$1 tool=$2 conns=$3
  shift 3
  local servers=("$@") r c i
  echo "== $stage ($tool, $DURATION per run, $ROUNDS rounds, servers on CPUs $SERVER_CPUS, load on $LOAD_CPUS; $(uptime | sed 's/.*load/load/'))"
  for ((i = 0; i < ${#servers[@]}; i += 3)); do warm "${servers[i + 2]}"; done
  for r in $(seq "$ROUNDS"); do
    for c in $conns; do
      for ((i = 0; i < ${#servers[@]}; i += 3)); do
        local case=c$c
        [ "$tool" = h2load ] && case=c$c-m$H2_STREAMS
        measure "$stage" "$case" "$r" "${servers[i]}" "${servers[i + 1]}" "$tool" "${servers[i + 2]}" "$c"
      done
    done
  done
}

# ---- stages ------------------------------------------------------------------

stage_plain() {
  start_agent_plain; start_go; start_nginx
  compare plain wrk "$CONNS" agent "$agent_plain_pid" "$agent_plain_url" go "$go_pid" "$go_url" \
    nginx "$nginx_worker" "$nginx_url"
}

stage_tls() {
  start_agent_tls; start_go; start_nginx
  compare tls wrk "$TLS_CONNS" agent "$agent_tls_pid" "$agent_tls_url" go "$go_pid" "$go_tls_url" \
    nginx "$nginx_worker" "$nginx_tls_url"
}

alpn_of() { curl -sk --http2 -o /dev/null -w '%{http_version}' "$1/health"; }

stage_h2() {
  start_agent_tls; start_go; start_nginx
  local set=() v
  v=$(alpn_of "$agent_tls_url")
  if [ "$v" = 2 ]; then
    set+=(agent "$agent_tls_pid" "$agent_tls_url")
  else
    echo "== h2: the agent does not offer h2 (curl --http2 got HTTP/$v); measuring go and nginx only"
  fi
  for s in go:"$go_tls_url" nginx:"$nginx_tls_url"; do
    v=$(alpn_of "${s#*:}")
    [ "$v" = 2 ] || { echo "${s%%:*} does not offer h2 (HTTP/$v)" >&2; exit 1; }
  done
  set+=(go "$go_pid" "$go_tls_url" nginx "$nginx_worker" "$nginx_tls_url")
  compare h2 h2load "$H2_CONNS" "${set[@]}"
}

stage_memory() {
  echo "== memory: a fresh agent, -c256 for $DURATION, then $SETTLE s idle ($(uptime | sed 's/.*load/load/'))"
  start_agent agent-memory plain --demo
  local pid=$agent_pid url=$agent_url lp
  sleep 2
  echo "  idle:                $(mem_line "$pid")"
  "${lpin[@]}" wrk -t2 -c256 -d"${secs}s" "$url/health" >"$work/memory.wrk" 2>&1 &
  lp=$!
  sleep "$(awk -v s="$secs" 'BEGIN {print s / 2}')"
  echo "  under -c256:         $(mem_line "$pid")"
  wait "$lp" || true
  echo "  right after:         $(mem_line "$pid")   ($(awk '/^Requests\/sec:/ {printf "%.0f req/s", $2}' "$work/memory.wrk"))"
  sleep "$SETTLE"
  printf '  %-21s%s\n' "$SETTLE s after:" "$(mem_line "$pid")"
  stop_pid "$pid"
}

stage_held() {
  [ -x "$DOUBLE" ] || { echo "== held: no router double at $DOUBLE; skipped"; return 0; }
  echo "== held: $HELD requests of $HELD_PATH waiting on a router that does not answer ($(uptime | sed 's/.*load/load/'))"
  local dport dpid token=$work/admin-token key=$work/api-key hp max=0 n i t
  "$DOUBLE" --addr 127.0.0.1:0 --quiet --delay 600000 >"$work/double.out" 2>"$work/double.err" &
  dpid=$!
  pids+=("$dpid")
  for _ in $(seq 100); do grep -q '^listening on ' "$work/double.out" && break; sleep 0.1; done
  dport=$(sed -n 's|^listening on http://127.0.0.1:||p' "$work/double.out")
  [ -n "$dport" ] || { echo "the router double did not start" >&2; cat "$work/double.err" >&2; exit 1; }
  python3 -c 'import secrets; print(secrets.token_hex(24))' >"$token"
  echo test-key >"$key"
  chmod 600 "$token" "$key"
  start_agent agent-held plain --api-url "http://127.0.0.1:$dport" --api-key-file "$key" \
    --admin-token-file "$token"
  local pid=$agent_pid url=$agent_url
  sleep 1
  echo "  before:              $(mem_line "$pid")"
  "${lpin[@]}" python3 bench/hold_clients.py views 127.0.0.1 "${url##*:}" "$HELD" "$HELD_PATH" "$token" 25 \
    >"$work/held.out" 2>&1 &
  hp=$!
  for _ in $(seq 300); do grep -q '^sent ' "$work/held.out" && break; sleep 0.1; done
  # The requests reach the pool over a few moments; take the most threads seen.
  for i in $(seq 16); do
    n=$(threads_of "$pid")
    [ "$n" -gt "$max" ] && max=$n
    sleep 0.5
  done
  echo "  held:                $(mem_line "$pid")  (most threads seen: $max)"
  for i in 1 2 3; do
    t=$(curl -fs -o /dev/null -w '%{time_total}' "$url/health" || echo failed)
    echo "  GET /health meanwhile: $t s"
  done
  stop_pid "$hp"
  echo "  clients: $(tr '\n' ' ' <"$work/held.out")"
  stop_pid "$pid"
  stop_pid "$dpid"
}

# idle_tls NAME PID URL [h2]: memory of PID before and while IDLE_TLS
# connections idle (over HTTP/1.1, or HTTP/2 with h2), the clients spread
# over loopback addresses so that the agent's share per address is not what
# they meet
idle_tls() {
  local name=$1 pid=$2 url=$3 proto=${4:-http/1.1} cp a0 a1 p0 p1
  a0=$(status_kb "$pid" RssAnon); p0=$(private_dirty_kb "$pid")
  printf '  %-22s%s\n' "$name before:" "$(mem_line "$pid")"
  "${lpin[@]}" "$PYTHON" bench/hold_clients.py tls 127.0.0.1 "${url##*:}" "$IDLE_TLS" 4 "$proto" >"$work/idle.out" 2>&1 &
  cp=$!
  for _ in $(seq 600); do grep -q '^open ' "$work/idle.out" && break; sleep 0.1; done
  sleep 1
  a1=$(status_kb "$pid" RssAnon); p1=$(private_dirty_kb "$pid")
  printf '  %-22s%s\n' "$name $IDLE_TLS open ($proto):" "$(mem_line "$pid")"
  printf '  %-22s%s\n' "$name per connection:" "RssAnon $(((a1 - a0) * 1024 / IDLE_TLS)) B  Private_Dirty $(((p1 - p0) * 1024 / IDLE_TLS)) B"
  wait "$cp" || true
  printf '  %-22s%s\n' "$name clients:" "$(tr '\n' ' ' <"$work/idle.out")"
  sleep 1
}

stage_idletls() {
  echo "== idletls: $IDLE_TLS idle TLS connections after one request each, over HTTP/1.1 and over HTTP/2 ($(uptime | sed 's/.*load/load/'))"
  local proto pid url
  # A fresh process of each server for each protocol, so that neither run
  # reuses memory that the other freed.
  for proto in http/1.1 h2; do
    start_agent agent-idletls tls --demo
    pid=$agent_pid url=$agent_url
    sleep 2
    idle_tls agent "$pid" "$url" "$proto"
    printf '  %-22s%s\n' "agent after closing:" "$(mem_line "$pid")"
    stop_pid "$pid"
    [ -n "$go_pid" ] && stop_pid "$go_pid"
    [ -n "$nginx_pid" ] && stop_pid "$nginx_pid"
    go_pid= nginx_pid=
    start_go; start_nginx
    idle_tls go "$go_pid" "$go_tls_url" "$proto"
    idle_tls nginx "$nginx_worker" "$nginx_tls_url" "$proto"
  done
}

stage_frame() {
  [ -x "$FRAME" ] || { echo "== frame: no $FRAME (build with -DQB_BUILD_BENCH=ON); skipped"; return 0; }
  echo "== frame: $FRAME --serve, wrk -c64 ($(uptime | sed 's/.*load/load/'))"
  local fifo=$work/frame.fifo out=$work/frame.out pid port lp
  mkfifo "$fifo"
  "${spin[@]}" "$FRAME" --serve <"$fifo" >"$out" 2>&1 &
  pid=$!
  pids+=("$pid")
  exec 3>"$fifo"  # holding the pipe open keeps the server running
  for _ in $(seq 100); do grep -q '^port ' "$out" && break; sleep 0.1; done
  port=$(sed -n 's/^port //p' "$out")
  echo "  idle:                $(mem_line "$pid")"
  measure frame c64 1 frame "$pid" wrk "http://127.0.0.1:$port" 64
  echo "  after load:          $(mem_line "$pid")"
  exec 3>&-
  wait "$pid" 2>/dev/null || true
}

# ---- summary -----------------------------------------------------------------

summary() {
  python3 - "$RESULTS" <<'PY'
import csv, statistics, sys
rows = list(csv.DictReader(open(sys.argv[1]), delimiter="\t"))
if not rows:
    sys.exit()
cases, med = [], {}
for r in rows:
    key = (r["stage"], r["case"])
    if key not in cases:
        cases.append(key)
    med.setdefault(key + (r["server"],), []).append(r)
def m(key, field):
    rs = med.get(key)
    return statistics.median(float(r[field]) for r in rs) if rs else None
def ratio(a, b):
    return f"{a / b:.2f}" if a and b else "n/a"
print("\n== medians of the rounds")
print(f"{'stage':6} {'case':10} {'server':6} {'req/s':>9} {'p99 ms':>9} {'us/req':>7} {'threads':>7}")
for key in cases:
    for s in ("agent", "go", "nginx", "frame"):
        if key + (s,) in med:
            print(f"{key[0]:6} {key[1]:10} {s:6} {m(key + (s,), 'rps'):9.0f} {m(key + (s,), 'p99_ms'):9.3f}"
                  f" {m(key + (s,), 'cpu_us_per_req'):7.1f} {m(key + (s,), 'threads'):7.0f}")
print(f"\n{'stage':6} {'case':10} {'agent/go':>9} {'agent/nginx':>12} {'p99 agent/go':>13}"
      f" {'cpu agent/go':>13} {'cpu agent/nginx':>16}")
for key in cases:
    a, g, n = (m(key + (s,), "rps") for s in ("agent", "go", "nginx"))
    pa, pg = m(key + ("agent",), "p99_ms"), m(key + ("go",), "p99_ms")
    ca, cg, cn = (m(key + (s,), "cpu_us_per_req") for s in ("agent", "go", "nginx"))
    if g or n:
        print(f"{key[0]:6} {key[1]:10} {ratio(a, g):>9} {ratio(a, n):>12} {ratio(pa, pg):>13}"
              f" {ratio(ca, cg):>13} {ratio(ca, cn):>16}")
PY
  echo "one line per run: $RESULTS"
}

echo "machine: $(nproc) CPUs, $(uptime | sed 's/^ *//')"
echo "agent: $AGENT ($(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo '?'))"
for s in $stages; do "stage_$s"; done
summary
