#!/bin/sh
# GET /health under load: the agent against nginx serving a static file of
# the same size, both on loopback, with wrk (64 keep-alive connections).
# Prints wrk's summary for each and the agent's resident memory idle and at
# the end of its load run.
#
#   bench/health_wrk.sh [path-to-quillbrace-agent]
set -eu

AGENT=${1:-build/quillbrace-agent}
WRK=${WRK:-wrk}
NGINX=${NGINX:-nginx}
DURATION=${DURATION:-10s}
LOG_LEVEL=${LOG_LEVEL:-error}  # "info" logs every request, as a deployed agent does

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers run as an unprivileged user
trap 'kill $agent_pid $nginx_pid 2>/dev/null || true; rm -rf "$work"' EXIT INT TERM
agent_pid=
nginx_pid=

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

agent_port=$(free_port)
"$AGENT" --demo --addr "127.0.0.1:$agent_port" --data-dir "$work/data" --log-level "$LOG_LEVEL" \
  >"$work/agent.log" 2>&1 &
agent_pid=$!
for _ in $(seq 50); do
  curl -fs "http://127.0.0.1:$agent_port/health" >"$work/health.json" 2>/dev/null && break
  sleep 0.1
done
size=$(wc -c <"$work/health.json")
echo "health body: $size bytes"
sleep 1
echo "agent idle RSS: $(rss_kb $agent_pid) kB"

nginx_port=$(free_port)
mkdir -p "$work/www" "$work/nginx"
cp "$work/health.json" "$work/www/health"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    location = /health { default_type application/json; }
  }
}
CONF
chmod -R a+rX "$work/www"
"$NGINX" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
sleep 0.5

echo "== agent"
"$WRK" -t2 -c64 -d"$DURATION" --latency "http://127.0.0.1:$agent_port/health" &
wrk_pid=$!
sleep $(( ${DURATION%s} - 1 ))
echo "agent RSS under load: $(rss_kb $agent_pid) kB"
wait $wrk_pid
echo "agent RSS after load: $(rss_kb $agent_pid) kB"

echo "== nginx"
"$WRK" -t2 -c64 -d"$DURATION" --latency "http://127.0.0.1:$nginx_port/health"
