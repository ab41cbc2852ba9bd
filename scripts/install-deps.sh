#!/bin/sh
# Installs the Debian 12 packages needed to build and test the agent.
# Idempotent: when every package is already present it returns at once.
set -eu
PKGS="g++ cmake pkg-config libboost1.81-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libyaml-dev libargon2-dev libre2-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev libnghttp2-dev libsimdjson-dev nghttp2-client curl openssl prometheus python3-h2 clang-format clang-14"
missing=""
for p in $PKGS; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
command -v node >/dev/null 2>&1 || missing="$missing nodejs"
command -v npm >/dev/null 2>&1 || missing="$missing npm"
if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  if ! $SUDO apt-get install -y --no-install-recommends $missing; then
    $SUDO apt-get update
    $SUDO apt-get install -y --no-install-recommends $missing
  fi
fi

# The single sign-on tests run a real OpenID provider: the npm package
# pinned by tests/identity/oidc-provider/package-lock.json. Installed again
# only when the lock file changed since the last install.
idp="$(dirname "$0")/../tests/identity/oidc-provider"
if ! cmp -s "$idp/package-lock.json" "$idp/node_modules/.installed-lock.json"; then
  (cd "$idp" && npm ci --ignore-scripts --no-audit --no-fund && cp package-lock.json node_modules/.installed-lock.json)
fi
