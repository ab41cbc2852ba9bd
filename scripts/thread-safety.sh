#!/bin/sh
# Checks the lock rules written as annotations (src/core/base/thread_annotations.hpp):
# compiles, with clang's thread-safety analysis and every finding an error,
# each source under src/ that includes that header, itself or through the
# project's headers (headers are checked through the sources that include
# them). Syntax only, JOBS sources at a time (default: the processor count).
# Part of the test command (scripts/test.sh).
#
# Reads each file's flags from build/compile_commands.json (configure first:
# cmake -S . -B build), with GCC's compiler, precompiled header and output
# taken out. Usage: scripts/thread-safety.sh [build-dir]
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
clang=${CLANG:-clang++-14}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
command -v "$clang" >/dev/null 2>&1 || { echo "$clang is missing: run scripts/install-deps.sh" >&2; exit 1; }
[ -f "$build/compile_commands.json" ] || { echo "no $build/compile_commands.json: configure with cmake first" >&2; exit 1; }

python3 - "$build/compile_commands.json" "$clang" "$jobs" <<'PY'
import concurrent.futures, json, os, re, shlex, subprocess, sys

db_path, clang, jobs = sys.argv[1], sys.argv[2], int(sys.argv[3])
annotations = os.path.normpath("src/core/base/thread_annotations.hpp")
include = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)

# The project headers a file includes: named from src/ or from its own
# directory.
def includes(path):
    with open(path, encoding="utf-8") as f:
        names = include.findall(f.read())
    for name in names:
        for candidate in (os.path.join(os.path.dirname(path), name), os.path.join("src", name)):
            if os.path.isfile(candidate):
                yield os.path.normpath(candidate)
                break

def annotated(source):
    seen, todo = set(), [source]
    while todo:
        f = todo.pop()
        if f == annotations:
            return True
        if f not in seen:
            seen.add(f)
            todo.extend(includes(f))
    return False

sources = sorted(os.path.normpath(os.path.join(d, n)) for d, _, names in os.walk("src") for n in names if n.endswith(".cpp"))
files = [f for f in sources if annotated(f)]
if not files:
    sys.exit(f"no source under src/ includes {annotations}")

db = {os.path.realpath(e["file"]): e for e in json.load(open(db_path))}

def command(f, entry):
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
    return [clang, "-fsyntax-only", "-Wthread-safety", "-Werror=thread-safety", "-Wno-unknown-warning-option"] + keep + [os.path.realpath(f)]

def check(f):
    entry = db.get(os.path.realpath(f))
    if entry is None:
        return False, f"{f}: not in {db_path}\n"
    run = subprocess.run(command(f, entry), cwd=entry.get("directory", "."), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return run.returncode == 0, run.stdout

failed = []
with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
    for f, (ok, out) in zip(files, pool.map(check, files)):
        if out:
            sys.stdout.write(out)
        if not ok:
            failed.append(f)
print(f"thread-safety: {len(files)} sources, {len(failed)} with findings" + (": " + " ".join(failed) if failed else ""), flush=True)
sys.exit(1 if failed else 0)
PY
