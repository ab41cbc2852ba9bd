#!/bin/sh
# Checks the lock rules written as annotations (src/core/base/thread_annotations.hpp):
# compiles the sources that carry them with clang's thread-safety analysis,
# every finding an error. A developer check, not part of the test command.
#
# Reads each file's flags from build/compile_commands.json (configure first:
# cmake -S . -B build), with GCC's compiler, precompiled header and output
# taken out. Usage: scripts/thread-safety.sh [build-dir]
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
clang=${CLANG:-clang++-14}
command -v "$clang" >/dev/null 2>&1 || { echo "$clang is missing (apt-get install clang-14)" >&2; exit 1; }
[ -f "$build/compile_commands.json" ] || { echo "no $build/compile_commands.json: configure with cmake first" >&2; exit 1; }

# The sources whose mutexes are annotated: headers are checked through them.
files="
src/core/base/log.cpp
src/core/base/stop.cpp
src/core/state/store.cpp
src/core/metrics.cpp
src/core/vyos/cache.cpp
src/core/vyos/client.cpp
src/core/vyos/pending_confirm.cpp
src/core/vyos/staging.cpp
src/core/http/server.cpp
src/core/http/dispatch.cpp
src/core/http/http1_conn.cpp
src/core/http/h2_link.cpp
src/core/http/ws_conn.cpp
src/core/http/ws_conn_tls.cpp
src/core/http/worker_pool.cpp
src/core/http/budget.cpp
src/core/http/answer_budget.cpp
src/core/http/http_wire.cpp
src/core/http/security.cpp
src/identity/account.cpp
src/identity/oidc.cpp
src/identity/passwords.cpp
src/config/drift.cpp
src/views/history.cpp
src/views/stream.cpp
src/apps/apps.cpp
src/apps/actions.cpp
"

python3 - "$build/compile_commands.json" "$clang" $files <<'PY'
import json, os, shlex, subprocess, sys

db_path, clang, files = sys.argv[1], sys.argv[2], sys.argv[3:]
db = {os.path.realpath(e["file"]): e for e in json.load(open(db_path))}
failed = False
for f in files:
    entry = db.get(os.path.realpath(f))
    if entry is None:
        print(f"{f}: not in {db_path}", file=sys.stderr)
        failed = True
        continue
    args = entry.get("arguments") or shlex.split(entry["command"])
    # Drop the launcher (ccache) and the compiler, the output, the source and
    # the precompiled header, which is GCC's.
    while args and not args[0].startswith("-") and (os.path.basename(args[0]).startswith(("ccache", "g++", "c++", "clang", "gcc"))):
        args = args[1:]
    keep, skip = [], False
    for i, a in enumerate(args):
        if skip:
            skip = False
            continue
        if a in ("-o", "-c"):
            skip = a == "-o"
            continue
        if a == "-include" and i + 1 < len(args) and "cmake_pch" in args[i + 1]:
            skip = True
            continue
        if a.startswith("-Winvalid-pch") or os.path.realpath(os.path.join(entry["directory"], a)) == os.path.realpath(f):
            continue
        keep.append(a)
    cmd = [clang, "-fsyntax-only", "-Wthread-safety", "-Werror=thread-safety", "-Wno-unknown-warning-option"] + keep
    cmd.append(os.path.realpath(f))
    print(f"thread-safety: {f}", flush=True)
    if subprocess.run(cmd, cwd=entry.get("directory", ".")).returncode != 0:
        failed = True
sys.exit(1 if failed else 0)
PY
