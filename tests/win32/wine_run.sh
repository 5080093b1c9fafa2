#!/usr/bin/env bash
# Runs one Windows program under Wine (scripts/windows-wine run) for a CTest test: its standard
# output as it comes, its standard error after it has ended, and its exit code.
#
#   wine_run.sh <windows-wine> <prefix> <program> [args...]
#
# A wineserver started by the program inherits its standard error and keeps it open until the
# server exits, seconds after the last program of the prefix; CTest reads a test's output until
# every holder has closed it, so each test would wait out that delay and the next one would
# start a server again. Standard error is therefore a file the server may keep.
set -uo pipefail
wine=${1:?usage: wine_run.sh <windows-wine> <prefix> <program> [args...]}
prefix=${2:?usage: wine_run.sh <windows-wine> <prefix> <program> [args...]}
shift 2
err=$(mktemp "${TMPDIR:-/tmp}/vexil-wine-stderr.XXXXXX")
trap 'rm -f "$err"' EXIT
"$wine" run "$prefix" "$@" 2>"$err"
code=$?
cat "$err" >&2
exit "$code"
