#!/usr/bin/env bash
# A whole attended Rescue session of the cross-built host under Wine, against the development
# Bridge on Linux, reached by stock ssh and sftp through the Linux transport helper:
#
#   rescue_session.sh <windows-wine> <prefix> <linux build dir> <host.exe> <issuer key> \
#                     <powershell.exe stand-in> <win32_platform_tests.exe> <work dir>
#
# The prefix's machine root store gets the development CA (the host trusts nothing else: no
# SSL_CERT_FILE reaches it; the Linux helper trusts it through SSL_CERT_FILE); the stand-in
# answers for powershell.exe; the host runs as
# C:\users\Public\Downloads\vexil-rescue-<code>.exe. Checked: a command's output and exit status,
# the drive list at "/", a put and a get of 4 MiB under /C:/, the two-phase close, and that the
# executable and the session directory are gone afterwards.
set -euo pipefail
wine=$1 prefix=$2 linux=$3 host_exe=$4 issuer=$5 powershell=$6 platform_tests=$7 work=$8
bridge_bin="$linux/tools/devbridge/vexil-devbridge"
helper_bin="$linux/src/app/helper/vexil-transport-helper"
for bin in "$bridge_bin" "$helper_bin"; do
  [ -x "$bin" ] || { echo "rescue_session: $bin is not built (build the Linux side first)" >&2; exit 1; }
done
unset SSL_CERT_FILE SSL_CERT_DIR

rm -rf "$work"
mkdir -p "$work"
pids=()
cleanup() {
  exec 4>&- 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

logs() {
  for f in bridge.err host.out host.err controller.out controller.err; do
    [ -s "$work/$f" ] && { echo "--- $f"; tail -c 4000 "$work/$f"; }
  done
  return 0
}
fail() { echo "FAILED: $*" >&2; logs >&2; exit 1; }
json() { /usr/bin/python3 -c 'import json,sys; print(json.loads(sys.stdin.readline())[sys.argv[1]])' "$1"; }
wait_for() {  # file, pattern, seconds
  for _ in $(seq $(($3 * 10))); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  fail "timed out waiting for '$2' in $1"
}

# The development Bridge, signing capsules with the key the Windows build trusts.
"$bridge_bin" serve --state-dir "$work/bridge" --issuer-key "$issuer" >"$work/bridge.out" 2>"$work/bridge.err" &
pids+=($!)
wait_for "$work/bridge.out" '"ready"' 30
admin_port=$(json admin_port <"$work/bridge.out")
ca_file=$(json ca_file <"$work/bridge.out")
helper_env=(env SSL_CERT_FILE="$ca_file")

# The development CA becomes a root of the prefix's machine store.
"$wine" run "$prefix" "$platform_tests" --vexil-child trust-root add "Z:$ca_file" || fail "trust-root add"

# The stand-in where the runner finds powershell.exe first on Wine's PATH.
ps_dir="$prefix/drive_c/windows/system32/WindowsPowerShell/v1.0"
mkdir -p "$ps_dir"
cp "$powershell" "$ps_dir/powershell.exe"

ssh-keygen -q -t ed25519 -N "" -C technician -f "$work/technician"
"$bridge_bin" admin --admin-port "$admin_port" create-code --tech-key "$work/technician.pub" >"$work/code.json"
code=$(json code <"$work/code.json")
session_id=$(json session_id <"$work/code.json")

downloads="$prefix/drive_c/users/Public/Downloads"
mkdir -p "$downloads"
rescue="$downloads/vexil-rescue-$code.exe"
cp "$host_exe" "$rescue"
"$wine" run "$prefix" "C:\\users\\Public\\Downloads\\vexil-rescue-$code.exe" \
  >"$work/host.out" 2>"$work/host.err" </dev/null &
host_pid=$!
pids+=($host_pid)
wait_for "$work/host.out" 'rescue session is ready' 120
echo "host: rescue session is ready"

mkfifo "$work/controller.in"
"${helper_env[@]}" "$bridge_bin" controller --session "$session_id" --helper "$helper_bin" --admin-port "$admin_port" \
  <"$work/controller.in" >"$work/controller.out" 2>"$work/controller.err" &
pids+=($!)
exec 4>"$work/controller.in"
wait_for "$work/controller.out" '"ready"' 30
port=$(grep '"ready"' "$work/controller.out" | head -1 | json port)

sshopts=(-F /dev/null -o BatchMode=yes -o IdentitiesOnly=yes -o IdentityAgent=none -o LogLevel=ERROR
         -o StrictHostKeyChecking=accept-new -o UserKnownHostsFile="$work/known_hosts" -i "$work/technician"
         -o ConnectTimeout=60)

# A command: the stand-in decodes it, answers on both streams (with Windows line ends) and exits
# with its status.
set +e
out=$(timeout 120 ssh "${sshopts[@]}" -p "$port" vexil-rescue@127.0.0.1 'Get-ChildItem C:\; exit 3' 2>"$work/ssh.err")
status=$?
set -e
out=${out%$'\r'}
[ "$status" -eq 3 ] || fail "ssh exit status $status, want 3 ($(cat "$work/ssh.err"))"
[ "$out" = 'powershell stand-in ran: Get-ChildItem C:\; exit 3' ] || fail "ssh standard output: $out"
grep -qx $'stand-in stderr\r' "$work/ssh.err" || fail "ssh standard error: $(cat "$work/ssh.err")"
echo "ssh: the command ran through powershell.exe with exit status 3"

# The drive list at "/", then a put and a get under C:.
head -c 4M /dev/urandom >"$work/payload.bin"
target="/C:/users/Public/payload.bin"
printf 'ls -1 /\nput %s %s\nget %s %s\n' "$work/payload.bin" "$target" "$target" "$work/back.bin" >"$work/batch"
timeout 300 sftp "${sshopts[@]}" -P "$port" -b "$work/batch" vexil-rescue@127.0.0.1 >"$work/sftp.out" 2>&1 ||
  fail "sftp: $(cat "$work/sftp.out")"
grep -qx '/C:' "$work/sftp.out" || fail "no drive C: in the listing of /: $(cat "$work/sftp.out")"
cmp "$work/payload.bin" "$prefix/drive_c/users/Public/payload.bin" || fail "the uploaded file differs"
cmp "$work/payload.bin" "$work/back.bin" || fail "the downloaded file differs"
echo "sftp: / lists drive C:; 4 MiB put to and got from $target byte-exact"

# The two-phase close.
prepared=$(timeout 120 ssh "${sshopts[@]}" -p "$port" vexil-rescue@127.0.0.1 'vexil-rescue-close prepare')
nonce=$(printf '%s\n' "$prepared" | json nonce) || fail "close prepare answered: $prepared"
timeout 120 ssh "${sshopts[@]}" -p "$port" vexil-rescue@127.0.0.1 "vexil-rescue-close commit $nonce" >/dev/null ||
  fail "close commit"
for _ in $(seq 600); do kill -0 "$host_pid" 2>/dev/null || break; sleep 0.1; done
set +e
wait "$host_pid"
host_status=$?
set -e
[ "$host_status" -eq 0 ] || fail "the host exited with $host_status"
echo "close: prepared and committed; the host exited with 0"

# The self-delete helper removes the executable once the host has ended; the session directory
# went with the close.
for _ in $(seq 600); do [ -e "$rescue" ] || break; sleep 0.1; done
[ ! -e "$rescue" ] || fail "the Rescue executable is still present"
session_dir="$prefix/drive_c/ProgramData/VexilRescue/sessions/$(json session_code <"$work/code.json" | tr A-Z a-z)"
[ ! -e "$session_dir" ] || fail "the session directory is still present: $(find "$session_dir")"
echo "cleanup: the Rescue executable and the session directory are gone"

"$wine" run "$prefix" "$platform_tests" --vexil-child trust-root remove "Z:$ca_file" || fail "trust-root remove"
