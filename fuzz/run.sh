#!/bin/sh
# Builds the op-mode parser fuzz targets with clang's libFuzzer, ASan and
# UBSan, and runs each for a number of seconds.
#
#   fuzz/run.sh [seconds] [target ...]
#
# seconds defaults to 60; targets default to every fuzz/*_fuzz.cpp (named
# without the suffix, e.g. parse_routes). Runs JOBS targets at a time
# (default 3). Builds and corpora go to build-fuzz/ in the source tree; the
# corpora start from tests/fixtures/vyos-samples. Needs clang++ with its
# libFuzzer runtime (Debian: clang-14, libclang-rt-14-dev).
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
secs=${1:-60}
[ $# -gt 0 ] && shift
jobs=${JOBS:-3}
cxx=${CXX_FUZZ:-clang++}
out=$root/build-fuzz
mkdir -p "$out/obj" "$out/bin" "$out/corpus" "$out/logs"

flags="-std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined -I$root/src $(pkg-config --cflags re2 yaml-0.1 fmt)"
libs="$(pkg-config --libs re2 yaml-0.1 fmt)"

# The sources under test, built once with coverage instrumentation.
objs=""
for src in src/views/parse.cpp src/views/wan.cpp src/views/wan_balance.cpp src/views/ipaddr.cpp src/core/base/text.cpp src/core/base/json.cpp src/config/desired.cpp; do
  obj=$out/obj/$(echo "$src" | tr / _).o
  if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ src/views/parse.hpp -nt "$obj" ]; then
    echo "compile $src"
    $cxx $flags -fsanitize=fuzzer-no-link -c "$src" -o "$obj"
  fi
  objs="$objs $obj"
done

if [ $# -eq 0 ]; then
  set -- $(cd fuzz && ls *_fuzz.cpp | sed 's/_fuzz\.cpp$//')
fi

for t in "$@"; do
  echo "link $t"
  $cxx $flags -fsanitize=fuzzer "fuzz/${t}_fuzz.cpp" $objs $libs -o "$out/bin/$t"
  corpus=$out/corpus/$t
  if [ ! -d "$corpus" ]; then
    mkdir -p "$corpus"
    if [ "$t" = desired_doc ]; then
      printf 'interfaces:\n  ethernet:\n    eth0: {mtu: 1500, address: [a, b]}\nbase: &b {x: 1}\nuse: {<<: *b, y: ~}\n' >"$corpus/seed1"
      printf '%s' '{"system":{"host-name":"edge","name-server":["1.1.1.1",2.5,true,null]}}' >"$corpus/seed2"
      printf 'a: &a [x, x]\nb: &b [*a, *a]\nc: [*b, *b]\n---\nd: 1\n' >"$corpus/seed3"
    elif [ "$t" = cfg_readers ]; then
      printf '%s' '{"protocols":{"static":{"route":{"0.0.0.0/0":{"next-hop":{"10.0.0.1":{"distance":"5"}}}}}}}' >"$corpus/seed1"
      printf '%s' '{"rule":{"10":{},"9":{},"1a":{},"eth1":"x","100":["1","2",3]},"a":[true,null,1.5]}' >"$corpus/seed2"
    else
      cp tests/fixtures/vyos-samples/*.txt "$corpus/"
    fi
  fi
done

status=0
run() {
  t=$1
  log=$out/logs/$t.log
  if "$out/bin/$t" -max_total_time="$secs" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
      -dict=fuzz/parsers.dict -print_final_stats=1 -artifact_prefix="$out/logs/$t-" \
      "$out/corpus/$t" >"$log" 2>&1; then
    result=ok
  else
    result=FAILED
  fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  echo "$t: $result, $runs runs in ${secs}s (log $log)"
  [ "$result" = ok ]
}

pids=""
n=0
for t in "$@"; do
  run "$t" &
  pids="$pids $!"
  n=$((n + 1))
  if [ "$n" -ge "$jobs" ]; then
    for p in $pids; do wait "$p" || status=1; done
    pids=""
    n=0
  fi
done
for p in $pids; do wait "$p" || status=1; done
exit $status
