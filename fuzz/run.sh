#!/bin/sh
# Builds the fuzz targets (fuzz/*_fuzz.cpp: the op-mode parsers and the
# inputs that come from the network) with clang's libFuzzer, ASan and UBSan,
# and runs each for a number of seconds.
#
#   fuzz/run.sh [seconds] [target ...]
#
# seconds defaults to 60; targets default to every fuzz/*_fuzz.cpp (named
# without the suffix, e.g. parse_routes). Runs JOBS targets at a time
# (default 3). The build is the CMake option QB_BUILD_FUZZ in build-fuzz/
# (BUILD_JOBS compile jobs, default 4); corpora and logs go to build-fuzz/
# too, the parser corpora starting from tests/fixtures/vyos-samples. A target
# uses fuzz/<target>.dict when there is one, else fuzz/parsers.dict. Needs
# clang++ with its libFuzzer runtime (Debian: clang-14, libclang-rt-14-dev).
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
secs=${1:-60}
[ $# -gt 0 ] && shift
jobs=${JOBS:-3}
cxx=${CXX_FUZZ:-clang++}
out=$root/build-fuzz
mkdir -p "$out/corpus" "$out/logs"

if [ $# -eq 0 ]; then
  set -- $(cd fuzz && ls *_fuzz.cpp | sed 's/_fuzz\.cpp$//')
fi

launcher=""
command -v ccache >/dev/null 2>&1 && launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
cmake -S . -B "$out" -DCMAKE_CXX_COMPILER="$cxx" $launcher -DQB_BUILD_FUZZ=ON -DQB_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" >/dev/null
targets=""
for t in "$@"; do targets="$targets fuzz_$t"; done
cmake --build "$out" -j"${BUILD_JOBS:-4}" --target $targets

for t in "$@"; do
  corpus=$out/corpus/$t
  if [ ! -d "$corpus" ]; then
    mkdir -p "$corpus"
    case $t in
      desired_doc)
        printf 'interfaces:\n  ethernet:\n    eth0: {mtu: 1500, address: [a, b]}\nbase: &b {x: 1}\nuse: {<<: *b, y: ~}\n' >"$corpus/seed1"
        printf '%s' '{"system":{"host-name":"edge","name-server":["1.1.1.1",2.5,true,null]}}' >"$corpus/seed2"
        printf 'a: &a [x, x]\nb: &b [*a, *a]\nc: [*b, *b]\n---\nd: 1\n' >"$corpus/seed3" ;;
      cfg_readers)
        printf '%s' '{"protocols":{"static":{"route":{"0.0.0.0/0":{"next-hop":{"10.0.0.1":{"distance":"5"}}}}}}}' >"$corpus/seed1"
        printf '%s' '{"rule":{"10":{},"9":{},"1a":{},"eth1":"x","100":["1","2",3]},"a":[true,null,1.5]}' >"$corpus/seed2" ;;
      h2_session)
        # chunk byte, SETTINGS, HEADERS GET / (END_STREAM), HEADERS POST / then DATA "hello"
        printf '\020\0\0\0\004\0\0\0\0\0\0\0\016\001\005\0\0\0\001\202\206\204\101\011localhost' >"$corpus/seed1"
        printf '\001\0\0\0\004\0\0\0\0\0\0\0\016\001\004\0\0\0\003\203\206\204\101\011localhost\0\0\005\0\001\0\0\0\003hello' >"$corpus/seed2" ;;
      json_body)
        printf '%s' '{"a":[1,2.5,-0.0,1e400,"x\u00e9\ud83d\ude00",true,null,{"b":{}}],"a":3}' >"$corpus/seed1"
        printf '%s' '[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]' >"$corpus/seed2"
        printf '%s' '{"name": "bob", "role": "viewer", "password": "long enough pass"}' >"$corpus/seed3" ;;
      http1_head)
        printf 'GET /api/auth/status?x=1 HTTP/1.1\r\nHost: 127.0.0.1:8090\r\nCookie: session=abc\r\n\r\n' >"$corpus/seed1"
        printf 'POST /api/auth/login HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\nhello' >"$corpus/seed2"
        printf 'PUT /x HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n5;a=b\r\nhello\r\n0\r\nT: v\r\n\r\n' >"$corpus/seed3" ;;
      cookie)
        printf 'session=abc; qb_csrf="x y"; a=b\nother=1;;=; =v\000session\nqb_csrf\na\n' >"$corpus/seed1" ;;
      oidc_jose)
        printf '\000%s' 'eyJhbGciOiJSUzI1NiJ9' >"$corpus/seed1"
        printf '\001%s' 'eyJhbGciOiJSUzI1NiIsImtpZCI6InIxIn0.eyJzdWIiOiJ4IiwiYXVkIjoiYyJ9.c2ln' >"$corpus/seed2"
        printf '\002%s' 'eyJhbGciOiJFUzI1NiJ9.e30.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA' >"$corpus/seed3"
        printf '\003%s' '{"keys":[{"kty":"EC","crv":"P-256","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU","y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"},{"kty":"RSA","n":"AQAB","e":"AQAB","use":"enc"}]}' >"$corpus/seed4" ;;
      *)
        cp tests/fixtures/vyos-samples/*.txt "$corpus/" ;;
    esac
  fi
done

status=0
run() {
  t=$1
  log=$out/logs/$t.log
  dict=fuzz/$t.dict
  [ -f "$dict" ] || dict=fuzz/parsers.dict
  if "$out/bin/$t" -max_total_time="$secs" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
      -dict="$dict" -print_final_stats=1 -artifact_prefix="$out/logs/$t-" \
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
