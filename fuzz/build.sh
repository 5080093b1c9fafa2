#!/usr/bin/env bash
# Builds the libFuzzer targets with clang++-14 (AddressSanitizer + UndefinedBehaviorSanitizer).
# Not part of CI. Needs the Debian packages clang-14 and libclang-rt-14-dev besides the usual
# build dependencies.
#
#   fuzz/build.sh [output-dir]          # default: build-fuzz/ next to this folder
#   build-fuzz/capsule_decode_fuzzer -max_total_time=60 build-fuzz/corpus/capsule_decode fuzz/corpus/capsule_decode
#   build-fuzz/ssh_packet_fuzzer -max_total_time=60 build-fuzz/corpus/ssh_packet fuzz/corpus/ssh_packet
#   build-fuzz/ssh_message_fuzzer -max_total_time=60 build-fuzz/corpus/ssh_message fuzz/corpus/ssh_message
#   build-fuzz/sftp_request_fuzzer -max_total_time=60 build-fuzz/corpus/sftp_request fuzz/corpus/sftp_request
#   build-fuzz/grant_decode_fuzzer -max_total_time=60 build-fuzz/corpus/grant_decode fuzz/corpus/grant_decode
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
out="${1:-$root/build-fuzz}"
mkdir -p "$out" "$out/corpus/capsule_decode" "$out/corpus/ssh_packet" "$out/corpus/ssh_message" "$out/corpus/sftp_request" "$out/corpus/grant_decode"

CXX="${CXX:-clang++-14}"
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -I"$root/src" -Wall -Wextra)

base=("$root/src/base/error.cpp" "$root/src/base/encoding.cpp" "$root/src/base/time.cpp")

"$CXX" "${flags[@]}" -o "$out/capsule_decode_fuzzer" \
  "$here/capsule_decode_fuzzer.cpp" \
  "$root/src/capsule/capsule.cpp" "$root/src/capsule/mint.cpp" "$root/src/ssh/public_key.cpp" \
  "${base[@]}" -lboost_url -lcrypto

echo "built $out/capsule_decode_fuzzer"

ssh=("$root/src/ssh/wire.cpp" "$root/src/ssh/cipher.cpp" "$root/src/ssh/kex.cpp" "$root/src/ssh/public_key.cpp"
     "$root/src/ssh/private_key.cpp")
"$CXX" "${flags[@]}" -o "$out/ssh_packet_fuzzer" \
  "$here/ssh_packet_fuzzer.cpp" "${ssh[@]}" "${base[@]}" "$root/src/base/crypto.cpp" -lcrypto
echo "built $out/ssh_packet_fuzzer"

# clang 14 cannot emit UBSan's function-type checks for coroutines ("Cannot represent a
# difference across sections"); the engine runs on coroutines, so that one check is left out.
"$CXX" "${flags[@]}" -fno-sanitize=function -o "$out/ssh_message_fuzzer" \
  "$here/ssh_message_fuzzer.cpp" "${ssh[@]}" "$root/src/ssh/transport.cpp" "$root/src/ssh/channel.cpp" \
  "$root/src/ssh/connection.cpp" "$root/src/ssh/server.cpp" "$root/src/ssh/client.cpp" \
  "${base[@]}" "$root/src/base/crypto.cpp" "$root/src/base/context.cpp" "$root/src/base/task_group.cpp" \
  -lcrypto -lpthread
echo "built $out/ssh_message_fuzzer"

"$CXX" "${flags[@]}" -o "$out/sftp_request_fuzzer" \
  "$here/sftp_request_fuzzer.cpp" "$root/src/sftp/wire.cpp" "$root/src/sftp/path_map.cpp" "${base[@]}"
echo "built $out/sftp_request_fuzzer"

"$CXX" "${flags[@]}" -o "$out/grant_decode_fuzzer" \
  "$here/grant_decode_fuzzer.cpp" "$root/src/access/grant.cpp" "$root/src/ssh/public_key.cpp" \
  "$root/src/ssh/private_key.cpp" "$root/src/ssh/wire.cpp" "${base[@]}" "$root/src/base/json.cpp" \
  "$root/src/base/crypto.cpp" -lboost_json -lcrypto
echo "built $out/grant_decode_fuzzer"
