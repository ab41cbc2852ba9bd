#!/bin/sh
# Installs what is needed, builds everything, starts the router double in the
# background and the agent in the foreground against it. The agent listens
# on 127.0.0.1:8090 (try: curl http://127.0.0.1:8090/health); Ctrl-C stops
# both. QB_DEV_ROUTER_PORT picks the double's port (default 8443).
set -eu
cd "$(dirname "$0")/.."
./scripts/build.sh

port="${QB_DEV_ROUTER_PORT:-8443}"
# A fresh key for every run; the agent reads it from its environment so
# that it does not show up in the process list.
key="$(openssl rand -hex 16)"

./build/vyos-double --addr "127.0.0.1:$port" --key "$key" &
double=$!
trap 'kill "$double" 2>/dev/null || true; wait "$double" 2>/dev/null || true' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Give the double a moment to listen.
i=0
while [ "$i" -lt 50 ]; do
  if curl -s -o /dev/null "http://127.0.0.1:$port/"; then break; fi
  if ! kill -0 "$double" 2>/dev/null; then
    echo "run-dev: the router double did not start" >&2
    exit 1
  fi
  sleep 0.1
  i=$((i + 1))
done

VYOS_API_KEY="$key" ./build/quillbrace-agent \
  --api-url "http://127.0.0.1:$port" \
  --addr 127.0.0.1:8090 \
  --data-dir build/dev-data
