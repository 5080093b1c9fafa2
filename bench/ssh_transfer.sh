#!/usr/bin/env bash
# End-to-end transfer figures of our SSH server against the OpenSSH client on this machine:
# upload and download of a file (default 200 MiB) per cipher, with and without frequent key
# re-exchange, checked byte for byte.
#
#   bench/ssh_transfer.sh [build-dir] [size-MiB]
# Needs a built tests/ssh/ssh_test_server in the build directory (default: build).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:-$here/../build}"
size="${2:-200}"
server="$build/tests/ssh/ssh_test_server"
[ -x "$server" ] || { echo "no $server (build the ssh_test_server target)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vexil-ssh-bench.XXXXXX")
fifo="$work/stdin"
cleanup() { exec 3>&- 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

ssh-keygen -q -t ed25519 -N "" -f "$work/key"
head -c "${size}M" /dev/urandom >"$work/data"
want=$(sha256sum <"$work/data" | cut -d' ' -f1)

mkfifo "$fifo"
"$server" "$work/key.pub" - >"$work/server.out" 2>&1 <"$fifo" &
exec 3>"$fifo"  # the server runs until this closes
for _ in $(seq 100); do grep -q '^port' "$work/server.out" && break; sleep 0.1; done
port=$(awk '/^port/{print $2}' "$work/server.out")
echo "[127.0.0.1]:$port $(sed -n 's/^hostkey //p' "$work/server.out")" >"$work/known_hosts"
sshc=(ssh -F /dev/null -o BatchMode=yes -o UserKnownHostsFile="$work/known_hosts" -o IdentitiesOnly=yes
      -o IdentityAgent=none -o LogLevel=ERROR -i "$work/key" -p "$port")

measure() {  # label, ssh options..., -- command, input file or -, output check
  local label=$1; shift
  local start end
  start=$(date +%s.%N)
  "$@"
  end=$(date +%s.%N)
  awk -v l="$label" -v s="$start" -v e="$end" -v n="$size" 'BEGIN { printf "%-58s %6.2f s  %7.1f MiB/s\n", l, e - s, n / (e - s) }'
}
check() { [ "$1" = "$want" ] || { echo "MISMATCH: $2" >&2; exit 1; }; }

for cipher in chacha20-poly1305@openssh.com aes128-gcm@openssh.com aes256-gcm@openssh.com aes256-ctr; do
  for rekey in default 16M; do
    up() { got=$("${sshc[@]}" -c "$cipher" -o RekeyLimit=$rekey tech@127.0.0.1 sha256sum <"$work/data" | cut -d' ' -f1); check "$got" "up $cipher"; }
    down() { got=$("${sshc[@]}" -c "$cipher" -o RekeyLimit=$rekey tech@127.0.0.1 "cat $work/data" </dev/null | sha256sum | cut -d' ' -f1); check "$got" "down $cipher"; }
    measure "upload   ${size} MiB $cipher RekeyLimit=$rekey" up
    measure "download ${size} MiB $cipher RekeyLimit=$rekey" down
  done
done
