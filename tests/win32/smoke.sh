#!/usr/bin/env bash
# The real Windows executables under Wine.
#
#   smoke.sh <windows-wine> <prefix> rescue-refusal <vexil-host.exe> <work dir>
#   smoke.sh <windows-wine> <prefix> helper-ready <vexil-transport-helper.exe> <work dir>
set -euo pipefail
wine=$1 prefix=$2 mode=$3 exe=$4 work=$5
mkdir -p "$work"

check() {  # name, got, want
  if [ "$2" != "$3" ]; then
    printf 'FAILED: %s\n  got:  %q\n  want: %q\n' "$1" "$2" "$3" >&2
    exit 1
  fi
}

case "$mode" in
  rescue-refusal)
    # A Rescue-named copy given any argument refuses it, before contacting anything.
    copy="$work/vexil-rescue-abc.exe"
    cp "$exe" "$copy"
    set +e
    out=$(timeout 120 "$wine" run "$prefix" "$copy" status </dev/null 2>"$work/rescue.err"; rc=$?; printf x; exit $rc)
    code=$?
    set -e
    out=${out%x}
    check "exit code" "$code" 2
    check "standard output" "$out" $'{"error":"enrolled Host commands are not allowed through a Rescue-named executable","ok":false}\n'
    echo "vexil-rescue-abc.exe status: exit 2 with the refusal line"
    ;;
  helper-ready)
    # A start message with a loopback Bridge URL that is never dialed before a connection needs
    # it: the helper listens, answers ready, and ends cleanly at the end of its input.
    start='{"version":1,"type":"start","request_id":"req-1","payload":{"transport":"relay-v1","bridge_url":"https://localhost:1","grant_expires_at":"2099-01-01T00:00:00Z"}}'
    set +e
    out=$(printf '%s\n' "$start" | timeout 120 "$wine" run "$prefix" "$exe" 2>"$work/helper.err"; rc=$?; printf x; exit $rc)
    code=$?
    set -e
    out=${out%x}
    check "exit code" "$code" 0
    check "standard error" "$(cat "$work/helper.err")" ""
    # Exactly one line: the start's request id, the bound loopback address, the device name.
    re='^\{"version":1,"type":"ready","request_id":"req-1","payload":\{"local_address":"127\.0\.0\.1:[1-9][0-9]*","device_address":"vexil-relay"\}\}$'
    if [ "${out: -1}" != $'\n' ] || ! [[ "${out%$'\n'}" =~ $re ]]; then
      printf 'FAILED: ready line\n  got: %q\n' "$out" >&2
      exit 1
    fi
    echo "vexil-transport-helper.exe: answered ready and ended at the end of its input"
    ;;
  *)
    echo "smoke.sh: unknown mode $mode" >&2
    exit 2
    ;;
esac
