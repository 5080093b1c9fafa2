#!/usr/bin/env bash
# Builds the libFuzzer targets with clang++-14 (AddressSanitizer + UndefinedBehaviorSanitizer).
# Not part of CI. Needs the Debian packages clang-14 and libclang-rt-14-dev besides the usual
# build dependencies.
#
#   fuzz/build.sh [output-dir]          # default: build-fuzz/ next to this folder
#   build-fuzz/capsule_decode_fuzzer -max_total_time=60 build-fuzz/corpus/capsule_decode fuzz/corpus/capsule_decode
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
out="${1:-$root/build-fuzz}"
mkdir -p "$out" "$out/corpus/capsule_decode"

CXX="${CXX:-clang++-14}"
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -I"$root/src" -Wall -Wextra)

base=("$root/src/base/error.cpp" "$root/src/base/encoding.cpp" "$root/src/base/time.cpp")

"$CXX" "${flags[@]}" -o "$out/capsule_decode_fuzzer" \
  "$here/capsule_decode_fuzzer.cpp" \
  "$root/src/capsule/capsule.cpp" "$root/src/capsule/mint.cpp" "$root/src/ssh/public_key.cpp" \
  "${base[@]}" -lboost_url -lcrypto

echo "built $out/capsule_decode_fuzzer"
