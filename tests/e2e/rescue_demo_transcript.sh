#!/usr/bin/env bash
# Runs the demo as a user would keep its transcript (scripts/run > demo.log 2>&1, here the demo
# script itself) and checks the file: the demo succeeded, and the transcript is whole, from its
# first section to its last line, with the close preparation's answer and no NUL bytes.
#
#   tests/e2e/rescue_demo_transcript.sh SOURCE-DIR BUILD-DIR
set -uo pipefail
src=${1:?usage: rescue_demo_transcript.sh SOURCE-DIR BUILD-DIR}
build=${2:?usage: rescue_demo_transcript.sh SOURCE-DIR BUILD-DIR}
log=$(mktemp "${TMPDIR:-/tmp}/vexil-demo-log.XXXXXX")
trap 'rm -f "$log"' EXIT

"$src/scripts/rescue-demo" "$build" >"$log" 2>&1
status=$?
fail() { echo "rescue-demo transcript: $*" >&2; echo "--- transcript (NUL bytes shown as ^@):" >&2; cat -v "$log" >&2; exit 1; }
[ "$status" -eq 0 ] || fail "the demo exited with $status"
nuls=$(tr -cd '\000' <"$log" | wc -c)
[ "$nuls" -eq 0 ] || fail "$nuls NUL bytes in the transcript"
[ "$(head -c 22 "$log")" = $'\n== development Bridge' ] || fail "the transcript does not begin with the first section"
grep -q '"status":"prepared"' "$log" || fail "the close preparation's answer is missing"
grep -q '^== two-phase close$' "$log" || fail "the close section is missing"
[ "$(tail -n 1 "$log")" = "demo complete" ] || fail "the transcript does not end with \"demo complete\""
echo "transcript of $(wc -l <"$log") lines is whole"
