#!/bin/sh
# Builds the agent and its test suite under the sanitizers and runs every
# test. Run by hand; CI does not call it (a sanitizer build takes long).
#
#   scripts/sanitize.sh [asan|tsan|all] [ctest arguments ...]
#
#   asan  AddressSanitizer + UndefinedBehaviorSanitizer in build-asan/
#   tsan  ThreadSanitizer in build-tsan/
#   all   both, one after the other (the default)
#
# g++ builds both (-O1 -g, frame pointers kept); undefined behaviour halts the
# test that hit it. JOBS sets the build and ctest parallelism (default 4).
# Suppressions for library noise live in scripts/sanitizers/; the code under
# test gets none.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
mode=${1:-all}
[ $# -gt 0 ] && shift
jobs=${JOBS:-4}
cxx=${CXX_SANITIZE:-g++}
launcher=""
command -v ccache >/dev/null 2>&1 && launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"

build() {
  dir=$1 flags=$2
  # Precompiled headers are off: ccache cannot reuse them and they hide
  # nothing from the sanitizers.
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" $launcher \
    -DQB_PCH=OFF -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
    -DCMAKE_CXX_FLAGS="$flags -fno-omit-frame-pointer" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

run_asan() {
  build build-asan "-fsanitize=address,undefined -fno-sanitize-recover=undefined"
  ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:abort_on_error=0" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$root/scripts/sanitizers/ubsan.supp" \
  LSAN_OPTIONS="suppressions=$root/scripts/sanitizers/lsan.supp:print_suppressions=0" \
    ctest --test-dir build-asan --output-on-failure -j"$jobs" "$@"
}

run_tsan() {
  build build-tsan "-fsanitize=thread"
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/sanitizers/tsan.supp:print_suppressions=0" \
    ctest --test-dir build-tsan --output-on-failure -j"$jobs" "$@"
}

case $mode in
  asan) run_asan "$@" ;;
  tsan) run_tsan "$@" ;;
  all) run_asan "$@"; run_tsan "$@" ;;
  *) echo "usage: $0 [asan|tsan|all] [ctest arguments ...]" >&2; exit 2 ;;
esac
