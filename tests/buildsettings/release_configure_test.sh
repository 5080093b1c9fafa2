#!/usr/bin/env bash
# Configures the source tree as a release build (-DVEXIL_RELEASE_BUILD=ON, no tests, no build)
# with each combination of the settings a real deployment must give (for Linux five: the Bridge
# URL, the publisher, the capsule issuer key, the release manifest key and its id), and checks
# that configure fails naming exactly the missing ones, that development values do not count as
# given, that a complete release configure compiles in the given values and generates no
# development keys, that a development configure generates and compiles in a release manifest
# key pair, and that a Windows configure leaves the release manifest settings empty.
#
#   tests/buildsettings/release_configure_test.sh CMAKE SOURCE-DIR
set -uo pipefail
cmake=${1:?usage: release_configure_test.sh CMAKE SOURCE-DIR}
src=${2:?usage: release_configure_test.sh CMAKE SOURCE-DIR}
work=$(mktemp -d "${TMPDIR:-/tmp}/vexil-release-configure.XXXXXX")
trap 'rm -rf "$work"' EXIT

openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/issuer.pem" 2>/dev/null ||
  { echo "cannot generate a P-256 key with openssl" >&2; exit 1; }
key=$(openssl pkey -in "$work/issuer.pem" -pubout -outform DER | tail -c 65 | base64 -w0)
off_curve=${key:0:40}A${key:41}                 # same form, one coordinate changed
[ "$off_curve" != "$key" ] || off_curve=${key:0:40}B${key:41}
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/release.pem" 2>/dev/null &&
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out "$work/p384.pem" 2>/dev/null ||
  { echo "cannot generate EC keys with openssl" >&2; exit 1; }
rkey=$(openssl pkey -in "$work/release.pem" -pubout -outform DER | base64 -w0)
rkey_p384=$(openssl pkey -in "$work/p384.pem" -pubout -outform DER | base64 -w0)
rkey_off_curve=${rkey:0:60}A${rkey:61}
[ "$rkey_off_curve" != "$rkey" ] || rkey_off_curve=${rkey:0:60}B${rkey:61}
rid=release-2026.1
url=https://bridge.example.com
# As Windows renders a subject whose organisation holds a comma.
publisher='CN=Example Support, O="Example Support, Ltd.", C=GB'
names=(VEXIL_BRIDGE_URL VEXIL_EXPECTED_PUBLISHER VEXIL_CAPSULE_ISSUER_KEY VEXIL_RELEASE_MANIFEST_KEY VEXIL_RELEASE_KEY_ID)
release_args=("-DVEXIL_RELEASE_MANIFEST_KEY=$rkey" "-DVEXIL_RELEASE_KEY_ID=$rid")

failures=0
n=0
fail() { echo "FAIL [$1]: $2" >&2; failures=$((failures + 1)); }

# configure DIR ARGS...: configure output in DIR.log, exit status returned.
configure() {
  local dir=$1
  shift
  "$cmake" -S "$src" -B "$dir" -G Ninja -DVEXIL_BUILD_TESTS=OFF "$@" >"$dir.log" 2>&1
}

# expect_missing CASE "NAMES MISSING" ARGS...: configure fails, naming every missing setting as
# missing and no other one.
expect_missing() {
  local name=$1 missing=$2
  shift 2
  n=$((n + 1))
  local dir="$work/case$n"
  if configure "$dir" -DVEXIL_RELEASE_BUILD=ON "$@"; then
    fail "$name" "configure succeeded"
    return
  fi
  # CMake wraps the message; join its lines before reading the list.
  local list
  list=$(tr '\n' ' ' <"$dir.log" | sed -n 's/.*missing: \(.*\)\. *Give each.*/\1/p' | tr -s ' ')
  [ -n "$list" ] || { fail "$name" "no list of missing settings in: $(cat "$dir.log")"; return; }
  for setting in "${names[@]}"; do
    if [[ " $missing " == *" $setting "* ]]; then
      [[ "$list" == *"$setting"* ]] || fail "$name" "$setting is not named as missing: $list"
    else
      [[ "$list" != *"$setting"* ]] || fail "$name" "$setting was given but is named as missing: $list"
    fi
  done
  [ ! -e "$dir/devkeys" ] || fail "$name" "development keys were generated"
}

expect_missing "none given" "${names[*]}"
expect_missing "no Bridge URL" "VEXIL_BRIDGE_URL" \
  "-DVEXIL_EXPECTED_PUBLISHER=$publisher" "-DVEXIL_CAPSULE_ISSUER_KEY=$key" "${release_args[@]}"
expect_missing "no publisher" "VEXIL_EXPECTED_PUBLISHER" \
  "-DVEXIL_BRIDGE_URL=$url" "-DVEXIL_CAPSULE_ISSUER_KEY=$key" "${release_args[@]}"
expect_missing "no issuer key" "VEXIL_CAPSULE_ISSUER_KEY" \
  "-DVEXIL_BRIDGE_URL=$url" "-DVEXIL_EXPECTED_PUBLISHER=$publisher" "${release_args[@]}"
expect_missing "no release manifest key" "VEXIL_RELEASE_MANIFEST_KEY" \
  "-DVEXIL_BRIDGE_URL=$url" "-DVEXIL_EXPECTED_PUBLISHER=$publisher" "-DVEXIL_CAPSULE_ISSUER_KEY=$key" \
  "-DVEXIL_RELEASE_KEY_ID=$rid"
expect_missing "no release key id" "VEXIL_RELEASE_KEY_ID" \
  "-DVEXIL_BRIDGE_URL=$url" "-DVEXIL_EXPECTED_PUBLISHER=$publisher" "-DVEXIL_CAPSULE_ISSUER_KEY=$key" \
  "-DVEXIL_RELEASE_MANIFEST_KEY=$rkey"
expect_missing "empty values" "VEXIL_BRIDGE_URL VEXIL_EXPECTED_PUBLISHER VEXIL_RELEASE_KEY_ID" \
  "-DVEXIL_BRIDGE_URL=" "-DVEXIL_EXPECTED_PUBLISHER=" "-DVEXIL_CAPSULE_ISSUER_KEY=$key" \
  "-DVEXIL_RELEASE_MANIFEST_KEY=$rkey" "-DVEXIL_RELEASE_KEY_ID="
expect_missing "development values" "VEXIL_BRIDGE_URL VEXIL_EXPECTED_PUBLISHER" \
  "-DVEXIL_BRIDGE_URL=https://localhost:27443" "-DVEXIL_EXPECTED_PUBLISHER=CN=Vexil Development Publisher" \
  "-DVEXIL_CAPSULE_ISSUER_KEY=$key" "${release_args[@]}"

# A directory configured for development holds the development values in its cache: switching
# it to a release build without giving them must not take them.
dev="$work/development"
if configure "$dev"; then
  # A development configure makes a release manifest key pair and compiles in its public half and
  # an id derived from it.
  settings="$dev/generated/base/build_settings.hpp"
  dev_key=$(sed -n 's/.*kReleaseManifestKey = "\(.*\)";/\1/p' "$settings")
  dev_id=$(sed -n 's/.*kReleaseKeyID = "\(.*\)";/\1/p' "$settings")
  dev_private=$(sed -n 's/.*kDevReleasePrivateKey = "\(.*\)";/\1/p' "$settings")
  if [ "$dev_private" != "$dev/devkeys/release-manifest.pem" ] || [ ! -f "$dev_private" ]; then
    fail "development release key" "no private key in the build tree: \"$dev_private\""
  else
    der_b64=$(openssl pkey -in "$dev_private" -pubout -outform DER | base64 -w0)
    der_id=dev-$(openssl pkey -in "$dev_private" -pubout -outform DER | sha256sum | cut -c1-16)
    [ "$dev_key" = "$der_b64" ] || fail "development release key" "compiled-in key \"$dev_key\" is not the private key's public half"
    [ "$dev_id" = "$der_id" ] || fail "development release key" "key id \"$dev_id\", not \"$der_id\""
  fi
  rm -rf "$dev/devkeys"
  n=$((n + 1))
  if configure "$dev" -DVEXIL_RELEASE_BUILD=ON "-DVEXIL_CAPSULE_ISSUER_KEY=$key"; then
    fail "development cache" "configure succeeded"
  else
    log=$(tr '\n' ' ' <"$dev.log" | tr -s ' ')
    [[ "$log" == *VEXIL_BRIDGE_URL*VEXIL_EXPECTED_PUBLISHER* ]] ||
      fail "development cache" "the cached development values were taken: $log"
  fi
  [ ! -e "$dev/devkeys" ] || fail "development cache" "development keys were generated"
else
  fail "development configure" "$(cat "$dev.log")"
fi

# Values of the wrong form are refused by name.
for bad in "VEXIL_BRIDGE_URL=http://bridge.example.com" "VEXIL_BRIDGE_URL=$url/api" "VEXIL_BRIDGE_URL=https://:443" \
           "VEXIL_BRIDGE_URL=https://user@bridge.example.com" \
           "VEXIL_CAPSULE_ISSUER_KEY=${key%=}" "VEXIL_CAPSULE_ISSUER_KEY=$off_curve" \
           "VEXIL_RELEASE_MANIFEST_KEY=${rkey%==}" "VEXIL_RELEASE_MANIFEST_KEY=$rkey_off_curve" \
           "VEXIL_RELEASE_MANIFEST_KEY=$rkey_p384" "VEXIL_RELEASE_MANIFEST_KEY=$key" \
           "VEXIL_RELEASE_KEY_ID=release key" "VEXIL_RELEASE_KEY_ID=-release" 'VEXIL_RELEASE_KEY_ID=a"b'; do
  n=$((n + 1))
  setting=${bad%%=*}
  args=("-DVEXIL_BRIDGE_URL=$url" "-DVEXIL_EXPECTED_PUBLISHER=$publisher" "-DVEXIL_CAPSULE_ISSUER_KEY=$key"
        "${release_args[@]}" "-D$bad")
  if configure "$work/case$n" -DVEXIL_RELEASE_BUILD=ON "${args[@]}"; then
    fail "$bad" "configure succeeded"
  elif ! grep -q "$setting" "$work/case$n.log"; then
    fail "$bad" "the message does not name $setting: $(cat "$work/case$n.log")"
  fi
done

# All given: configure succeeds, compiles them in, and generates nothing of development.
release="$work/release"
if configure "$release" -DVEXIL_RELEASE_BUILD=ON "-DVEXIL_BRIDGE_URL=$url" \
     "-DVEXIL_EXPECTED_PUBLISHER=$publisher" "-DVEXIL_CAPSULE_ISSUER_KEY=$key" "${release_args[@]}"; then
  # What a program built in this tree reads: the given texts byte for byte, no development key.
  cat >"$work/print.cpp" <<'PROGRAM'
#include <cstdio>
#include "base/build_settings.hpp"
using namespace vexil::build;
int main() {
  std::printf("%.*s\n%.*s\n%.*s\n[%.*s] %d\n", int(kBridgeURL.size()), kBridgeURL.data(),
              int(kExpectedPublisher.size()), kExpectedPublisher.data(), int(kCapsuleIssuerKey.size()),
              kCapsuleIssuerKey.data(), int(kDevIssuerPrivateKey.size()), kDevIssuerPrivateKey.data(),
              int(kDevBridgeAvailable));
  std::printf("%.*s\n%.*s\n[%.*s]\n", int(kReleaseManifestKey.size()), kReleaseManifestKey.data(),
              int(kReleaseKeyID.size()), kReleaseKeyID.data(), int(kDevReleasePrivateKey.size()),
              kDevReleasePrivateKey.data());
}
PROGRAM
  if c++ -std=c++20 -I "$release/generated" -o "$work/print" "$work/print.cpp" 2>"$work/print.log"; then
    got=$("$work/print")
    want=$(printf '%s\n%s\n%s\n[] 0\n%s\n%s\n[]' "$url" "$publisher" "$key" "$rkey" "$rid")
    [ "$got" = "$want" ] || fail "all given" "the built-in settings read \"$got\", not \"$want\""
  else
    fail "all given" "the generated settings do not compile: $(cat "$work/print.log")"
  fi
  [ ! -e "$release/devkeys" ] || fail "all given" "development keys were generated"
  if grep -rlq "PRIVATE KEY" "$release" 2>/dev/null; then
    fail "all given" "a private key was written into the build tree"
  fi
else
  fail "all given" "configure failed: $(cat "$release.log")"
fi

# The Windows build trusts releases by their publisher alone: a Windows release configure needs no
# release manifest settings and compiles in empty ones, even when they are given. Configuring
# for Windows needs the MinGW-w64 cross compiler and its OpenSSL; without them the case is left out.
if command -v x86_64-w64-mingw32-g++ >/dev/null && compgen -G "/var/cache/vexil/openssl-mingw64-*" >/dev/null; then
  windows="$work/windows"
  if configure "$windows" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64-x86_64.cmake" -DVEXIL_RELEASE_BUILD=ON \
       "-DVEXIL_BRIDGE_URL=$url" "-DVEXIL_EXPECTED_PUBLISHER=$publisher" "-DVEXIL_CAPSULE_ISSUER_KEY=$key" \
       "-DVEXIL_RELEASE_MANIFEST_KEY=$rkey"; then
    grep -q 'kReleaseManifestKey = "";' "$windows/generated/base/build_settings.hpp" &&
      grep -q 'kReleaseKeyID = "";' "$windows/generated/base/build_settings.hpp" ||
      fail "Windows" "release manifest settings compiled in: $(grep Release "$windows/generated/base/build_settings.hpp")"
    [ ! -e "$windows/devkeys/release-manifest.pem" ] || fail "Windows" "a release manifest key was generated"
  else
    fail "Windows" "configure failed: $(cat "$windows.log")"
  fi
else
  echo "release configure: no MinGW-w64 cross build here, the Windows case is left out"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failed checks" >&2
  exit 1
fi
echo "release configure: all cases behave"
