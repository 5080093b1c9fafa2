#!/usr/bin/env bash
# Configures the source tree as a release build (-DVEXIL_RELEASE_BUILD=ON, no tests, no build)
# with each combination of the three settings a real deployment must give, and checks that
# configure fails naming exactly the missing ones, that development values do not count as
# given, and that a complete release configure compiles in the given values and generates no
# development keys.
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
url=https://bridge.example.com
# As Windows renders a subject whose organisation holds a comma.
publisher='CN=Example Support, O="Example Support, Ltd.", C=GB'
names=(VEXIL_BRIDGE_URL VEXIL_EXPECTED_PUBLISHER VEXIL_CAPSULE_ISSUER_KEY)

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

expect_missing "none given" "VEXIL_BRIDGE_URL VEXIL_EXPECTED_PUBLISHER VEXIL_CAPSULE_ISSUER_KEY"
expect_missing "no Bridge URL" "VEXIL_BRIDGE_URL" \
  "-DVEXIL_EXPECTED_PUBLISHER=$publisher" "-DVEXIL_CAPSULE_ISSUER_KEY=$key"
expect_missing "no publisher" "VEXIL_EXPECTED_PUBLISHER" \
  "-DVEXIL_BRIDGE_URL=$url" "-DVEXIL_CAPSULE_ISSUER_KEY=$key"
expect_missing "no issuer key" "VEXIL_CAPSULE_ISSUER_KEY" \
  "-DVEXIL_BRIDGE_URL=$url" "-DVEXIL_EXPECTED_PUBLISHER=$publisher"
expect_missing "empty values" "VEXIL_BRIDGE_URL VEXIL_EXPECTED_PUBLISHER" \
  "-DVEXIL_BRIDGE_URL=" "-DVEXIL_EXPECTED_PUBLISHER=" "-DVEXIL_CAPSULE_ISSUER_KEY=$key"
expect_missing "development values" "VEXIL_BRIDGE_URL VEXIL_EXPECTED_PUBLISHER" \
  "-DVEXIL_BRIDGE_URL=https://localhost:27443" "-DVEXIL_EXPECTED_PUBLISHER=CN=Vexil Development Publisher" \
  "-DVEXIL_CAPSULE_ISSUER_KEY=$key"

# A directory configured for development holds the development values in its cache: switching
# it to a release build without giving them must not take them.
dev="$work/development"
if configure "$dev"; then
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
           "VEXIL_CAPSULE_ISSUER_KEY=${key%=}" "VEXIL_CAPSULE_ISSUER_KEY=$off_curve"; do
  n=$((n + 1))
  setting=${bad%%=*}
  args=("-DVEXIL_BRIDGE_URL=$url" "-DVEXIL_EXPECTED_PUBLISHER=$publisher" "-DVEXIL_CAPSULE_ISSUER_KEY=$key" "-D$bad")
  if configure "$work/case$n" -DVEXIL_RELEASE_BUILD=ON "${args[@]}"; then
    fail "$bad" "configure succeeded"
  elif ! grep -q "$setting" "$work/case$n.log"; then
    fail "$bad" "the message does not name $setting: $(cat "$work/case$n.log")"
  fi
done

# All three given: configure succeeds, compiles them in, and generates nothing of development.
release="$work/release"
if configure "$release" -DVEXIL_RELEASE_BUILD=ON "-DVEXIL_BRIDGE_URL=$url" \
     "-DVEXIL_EXPECTED_PUBLISHER=$publisher" "-DVEXIL_CAPSULE_ISSUER_KEY=$key"; then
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
}
PROGRAM
  if c++ -std=c++20 -I "$release/generated" -o "$work/print" "$work/print.cpp" 2>"$work/print.log"; then
    got=$("$work/print")
    want=$(printf '%s\n%s\n%s\n[] 0' "$url" "$publisher" "$key")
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

if [ "$failures" -ne 0 ]; then
  echo "$failures failed checks" >&2
  exit 1
fi
echo "release configure: all cases behave"
