#!/usr/bin/env bash
# SFTP through the whole Rescue path against OpenSSH on this machine, in one run:
#   ours:     sftp -> vexil-transport-helper (loopback port) -> development Bridge relay (TLS
#             WebSocket) -> Rescue-named vexil-host (relay -> SSH -> SFTP in-process)
#   OpenSSH:  sftp -> sshd with its sftp-server on a loopback port
# Get and put of one random file (default 256 MiB), best of REPEAT runs (default 2), checked
# byte for byte; prints MiB/s and the ratios ours/OpenSSH (goal: at least 0.6).
#
#   bench/rescue_sftp.sh [build-dir] [size-MiB]
#
# Environment: REPEAT=2; CIPHER (default chacha20-poly1305@openssh.com), MAC (default
# hmac-sha2-256-etm@openssh.com, used where the cipher needs one) and KEX (default
# curve25519-sha256) are forced on both sides and checked in the client's log before any figure
# is printed, so that the ratio compares the servers and not two different ciphers.
# Needs vexil-host, vexil-devbridge and vexil-transport-helper built, the Bridge's port free, and
# root for sshd (otherwise only our figures are printed).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:-$here/../build}" && pwd)"
size="${2:-256}"
repeat="${REPEAT:-2}"
cipher="${CIPHER:-chacha20-poly1305@openssh.com}"
mac="${MAC:-hmac-sha2-256-etm@openssh.com}"
kex="${KEX:-curve25519-sha256}"
host_bin="$build/src/app/host/vexil-host"
bridge_bin="$build/tools/devbridge/vexil-devbridge"
helper_bin="$build/src/app/helper/vexil-transport-helper"
for bin in "$host_bin" "$bridge_bin" "$helper_bin"; do
  [ -x "$bin" ] || { echo "no $bin (build it first)" >&2; exit 1; }
done

base=/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && base=/dev/shm
work=$(mktemp -d "$base/vexil-rescue-bench.XXXXXX")
pids=()
sshd_pid=""
cleanup() {
  set +e
  exec 4>&- 2>/dev/null
  for p in "${pids[@]}" $sshd_pid; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

json() { python3 -c 'import json,sys; print(json.loads(sys.stdin.readline())[sys.argv[1]])' "$1"; }
wait_for() {  # file, pattern, seconds
  for _ in $(seq $(( $3 * 10 ))); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "timed out waiting for '$2' in $1" >&2; cat "$1" >&2; exit 1
}

ssh-keygen -q -t ed25519 -N "" -f "$work/key"
head -c "${size}M" /dev/urandom >"$work/data"
want=$(sha256sum <"$work/data" | cut -d' ' -f1)

# --- the Rescue path
"$bridge_bin" serve --state-dir "$work/bridge" >"$work/bridge.out" 2>"$work/bridge.err" &
pids+=($!)
wait_for "$work/bridge.out" '"ready"' 30
export SSL_CERT_FILE; SSL_CERT_FILE=$(json ca_file <"$work/bridge.out")
"$bridge_bin" admin create-code --tech-key "$work/key.pub" >"$work/code.json"
mkdir -p "$work/ProgramData" "$work/files"
rescue="$work/vexil-rescue-$(json code <"$work/code.json").exe"
cp "$host_bin" "$rescue"
ProgramData="$work/ProgramData" "$rescue" >"$work/host.out" 2>&1 </dev/null &
pids+=($!)
wait_for "$work/host.out" 'rescue session is ready' 60
mkfifo "$work/controller.in"
"$bridge_bin" controller --session "$(json session_id <"$work/code.json")" --helper "$helper_bin" \
  <"$work/controller.in" >"$work/controller.out" 2>/dev/null &
pids+=($!)
exec 4>"$work/controller.in"
wait_for "$work/controller.out" '"ready"' 30
rescue_port=$(grep '"ready"' "$work/controller.out" | head -1 | json port)

# --- OpenSSH
# shellcheck source=openssh_server.sh
. "$here/openssh_server.sh"
start_openssh_server "$work" "$work/key.pub"

opts=(-F /dev/null -o KexAlgorithms="$kex" -c "$cipher" -o MACs="$mac" -o BatchMode=yes -o IdentitiesOnly=yes -o IdentityAgent=none
      -o LogLevel=ERROR -o StrictHostKeyChecking=accept-new -o UserKnownHostsFile="$work/known_hosts" -i "$work/key")
seconds() {  # port user batch
  local start end
  start=$(date +%s.%N)
  sftp -q "${opts[@]}" -P "$1" -b "$3" "$2@127.0.0.1" >"$work/sftp.out" 2>&1 ||
    { echo "sftp failed:" >&2; cat "$work/sftp.out" >&2; exit 1; }
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }'
}
check() { [ "$(sha256sum <"$1" | cut -d' ' -f1)" = "$want" ] || { echo "MISMATCH: $1" >&2; exit 1; }; rm -f "$1"; }
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }
mibs() { awk -v n="$size" -v t="$1" 'BEGIN { printf "%.1f", n / t }'; }

measure() {  # port user -> sets get_s put_s
  local port=$1 user=$2 g p
  get_s=""; put_s=""
  printf 'put %s %s\n' "$work/data" "$work/files/up.bin" >"$work/put.batch"
  printf 'get %s %s\n' "$work/data" "$work/files/down.bin" >"$work/get.batch"
  for _ in $(seq "$repeat"); do
    p=$(seconds "$port" "$user" "$work/put.batch"); check "$work/files/up.bin"; put_s=$(best "$put_s" "$p")
    g=$(seconds "$port" "$user" "$work/get.batch"); check "$work/files/down.bin"; get_s=$(best "$get_s" "$g")
  done
}

negotiated() {  # port user: "kex <name> cipher <name> MAC <name>" as the client and server agreed
  local log k c m
  log=$(ssh -v "${opts[@]/LogLevel=ERROR/LogLevel=DEBUG1}" -p "$1" "$2@127.0.0.1" true 2>&1 </dev/null | tr -d "\r" || true)
  k=$(sed -n 's/.*kex: algorithm: \([^ ]*\).*/\1/p' <<<"$log" | head -1)
  c=$(sed -n 's/.*kex: server->client cipher: \([^ ]*\).*/\1/p' <<<"$log" | head -1)
  m=$(sed -n 's/.*kex: server->client cipher: [^ ]* MAC: \([^ ]*\).*/\1/p' <<<"$log" | head -1)
  echo "kex ${k:-?} cipher ${c:-?} MAC ${m:-?}"
}
ours_alg=$(negotiated "$rescue_port" vexil-rescue)
case "$ours_alg" in
  "kex $kex cipher $cipher "*) ;;
  *) echo "the Rescue path negotiated \"$ours_alg\", not kex $kex cipher $cipher" >&2; exit 1 ;;
esac
if [ "$have_sshd" = 1 ]; then
  sshd_alg=$(negotiated "$sshd_port" "$(id -un)")
  [ "$sshd_alg" = "$ours_alg" ] ||
    { echo "the servers negotiated differently: ours \"$ours_alg\", OpenSSH \"$sshd_alg\"" >&2; exit 1; }
fi
echo "negotiated with both servers: $ours_alg"

measure "$rescue_port" vexil-rescue
ours_get=$get_s; ours_put=$put_s
printf '%-44s get %7s MiB/s   put %7s MiB/s\n' "Rescue path (helper, Bridge relay, host)" "$(mibs "$ours_get")" "$(mibs "$ours_put")"
if [ "$have_sshd" = 1 ]; then
  measure "$sshd_port" "$(id -un)"
  printf '%-44s get %7s MiB/s   put %7s MiB/s\n' "OpenSSH sshd + sftp-server (loopback)" "$(mibs "$get_s")" "$(mibs "$put_s")"
  awk -v og="$ours_get" -v op="$ours_put" -v g="$get_s" -v p="$put_s" \
    'BEGIN { printf "ratio ours/OpenSSH: get %.2f  put %.2f  (goal >= 0.6)\n", g / og, p / op }'
fi
