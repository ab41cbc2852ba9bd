#!/bin/sh
# Installs what is needed, refuses an unformatted tree and one that breaks
# its lock rules (scripts/thread-safety.sh), builds everything and runs every
# test.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/check-format.sh
# The lock check reads each source's flags from the configured build.
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
./scripts/thread-safety.sh build
./scripts/build.sh
jobs=$(nproc 2>/dev/null || echo 2)
ctest --test-dir build --output-on-failure -j"$jobs"
