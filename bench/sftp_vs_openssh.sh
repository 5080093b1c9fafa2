#!/usr/bin/env bash
# SFTP throughput, connection round trips and memory of our SSH access server against OpenSSH's
# own sshd + sftp-server, in one run on this machine, with the stock OpenSSH client on both.
#
#   bench/sftp_vs_openssh.sh [build-dir] [size-MiB=256]
#
# Environment:
#   REPEAT=2          runs of each throughput figure (the best one is reported)
#   CIPHERS="..."     ciphers to measure (default chacha20-poly1305@openssh.com, what the
#                     OpenSSH client picks with either server), e.g.
#                     "chacha20-poly1305@openssh.com aes128-gcm@openssh.com aes128-ctr"
#   MAC=...           the MAC forced with ciphers that need one (default hmac-sha2-256-etm@openssh.com)
#   KEX=...           the key exchange forced on both (default curve25519-sha256)
#   ROUNDTRIPS=20     sequential `ssh host true` per server
#   BUSY=8 IDLE=8     connections for the memory figures
#   BENCH_DIR=dir     where the files go (default /dev/shm when it is there, else $TMPDIR)
#
# Needs tests/transport/transport_test_server in the build directory (default: build) and, for
# the OpenSSH side, root (sshd runs on 127.0.0.1 with a generated configuration and host key).
# Both servers are run with the same cipher, MAC and key exchange, forced on the client and
# checked in its log before any figure is printed (a ratio of two different ciphers would say
# nothing about the servers); the table names them.
# Every byte is checked (sha256). Nothing is left running: the servers and any client still
# alive are ended by their process ids on exit.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:-$here/../build}"
size="${2:-256}"
repeat="${REPEAT:-2}"
ciphers="${CIPHERS:-chacha20-poly1305@openssh.com}"
mac="${MAC:-hmac-sha2-256-etm@openssh.com}"
kex="${KEX:-curve25519-sha256}"
roundtrips="${ROUNDTRIPS:-20}"
busy_n="${BUSY:-8}"
idle_n="${IDLE:-8}"
server="$build/tests/transport/transport_test_server"
[ -x "$server" ] || { echo "no $server (build the transport_test_server target)" >&2; exit 1; }

base="${BENCH_DIR:-}"
if [ -z "$base" ]; then
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then base=/dev/shm; else base="${TMPDIR:-/tmp}"; fi
fi
work=$(mktemp -d "$base/vexil-sftp-bench.XXXXXX")
fifo="$work/stdin"
pids=()       # every background process we start
server_pid=""
sshd_pid=""

cleanup() {
  set +e
  exec 3>&- 2>/dev/null
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  [ -n "$sshd_pid" ] && kill "$sshd_pid" 2>/dev/null
  if [ -n "$server_pid" ]; then
    # The server ends when its standard input closes; give it a moment, then make sure.
    for _ in $(seq 30); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill "$server_pid" 2>/dev/null
  fi
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

ssh-keygen -q -t ed25519 -N "" -f "$work/key"
head -c "${size}M" /dev/urandom >"$work/data"
want=$(sha256sum <"$work/data" | cut -d' ' -f1)
user=$(id -un)

# --- our server
mkfifo "$fifo"
"$server" "$work/key.pub" - >"$work/server.out" 2>"$work/server.err" <"$fifo" &
server_pid=$!
exec 3>"$fifo"  # the server runs until this closes
for _ in $(seq 100); do grep -q '^hostkey' "$work/server.out" && break; sleep 0.1; done
our_port=$(awk '/^port/{print $2}' "$work/server.out")
[ -n "$our_port" ] || { echo "our server did not start:" >&2; cat "$work/server.err" >&2; exit 1; }
echo "[127.0.0.1]:$our_port $(sed -n 's/^hostkey //p' "$work/server.out")" >"$work/known_hosts"

# --- OpenSSH's sshd
# shellcheck source=openssh_server.sh
. "$here/openssh_server.sh"
start_openssh_server "$work" "$work/key.pub"

# Our engine does curve25519 only; OpenSSH would pick sntrup761x25519 with its own sshd. The
# same key exchange (and below, the same cipher and MAC) on both keeps the comparison about the
# servers.
client_opts=(-F /dev/null -o KexAlgorithms="$kex" -o MACs="$mac" -o BatchMode=yes -o UserKnownHostsFile="$work/known_hosts" -o IdentitiesOnly=yes
             -o IdentityAgent=none -o LogLevel=ERROR -i "$work/key")

now() { date +%s.%N; }
# sftp_time <port> <batch file> [cipher]: runs the batch, prints the seconds it took.
sftp_time() {
  local port=$1 batch=$2 cipher=${3:-} start end
  local copts=()
  [ -n "$cipher" ] && copts=(-c "$cipher")
  start=$(now)
  sftp -q "${client_opts[@]}" "${copts[@]}" -P "$port" -b "$batch" "$user@127.0.0.1" >"$work/sftp.out" 2>&1 ||
    { echo "sftp failed:" >&2; cat "$work/sftp.out" >&2; exit 1; }
  end=$(now)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }'
}
check() { # file, label
  local got
  got=$(sha256sum <"$1" | cut -d' ' -f1)
  [ "$got" = "$want" ] || { echo "MISMATCH: $2" >&2; exit 1; }
  rm -f "$1"
}
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }
mibs() { awk -v n="$size" -v t="$1" 'BEGIN { printf "%.1f", n / t }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }'; }

negotiated() {  # port [cipher]: "kex <name> cipher <name> MAC <name>" as the client and server agreed
  # (ssh ends its debug lines with a carriage return)
  local port=$1 cipher=${2:-} copts=() log k c m
  [ -n "$cipher" ] && copts=(-c "$cipher")
  log=$(ssh -v "${client_opts[@]/LogLevel=ERROR/LogLevel=DEBUG1}" "${copts[@]}" -p "$port" "$user@127.0.0.1" true 2>&1 </dev/null | tr -d "\r" || true)
  k=$(sed -n 's/.*kex: algorithm: \([^ ]*\).*/\1/p' <<<"$log" | head -1)
  c=$(sed -n 's/.*kex: server->client cipher: \([^ ]*\).*/\1/p' <<<"$log" | head -1)
  m=$(sed -n 's/.*kex: server->client cipher: [^ ]* MAC: \([^ ]*\).*/\1/p' <<<"$log" | head -1)
  echo "kex ${k:-?} cipher ${c:-?} MAC ${m:-?}"
}
# same_algorithms <cipher>: prints what both servers negotiate; fails unless it is the same and
# the one forced.
same_algorithms() {
  local cipher=$1 ours theirs
  ours=$(negotiated "$our_port" "$cipher")
  case "$ours" in
    "kex $kex cipher $cipher "*) ;;
    *) echo "our server negotiated \"$ours\", not kex $kex cipher $cipher" >&2; exit 1 ;;
  esac
  if [ "$have_sshd" = 1 ]; then
    theirs=$(negotiated "$sshd_port" "$cipher")
    [ "$theirs" = "$ours" ] || { echo "the servers negotiated differently: ours \"$ours\", OpenSSH \"$theirs\"" >&2; exit 1; }
  fi
  echo "$ours"
}

# --- memory of our server process (idle figures first, on a fresh server)
rss_kib() { awk '/^VmRSS:/{print $2}' "/proc/$server_pid/status"; }
pss_kib() { awk '/^Pss:/{print $2}' "/proc/$server_pid/smaps_rollup"; }
children() { ps -o pid= --ppid "$server_pid" | wc -l; }
kib_mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
per_conn() { awk -v a="$1" -v b="$2" -v n="$3" 'BEGIN { printf "%.2f", (a - b) / 1024 / n }'; }

echo "our server: transport_test_server (pid $server_pid); files in $base; client $(ssh -V 2>&1)"
echo "forced on both servers: key exchange $kex; ciphers $ciphers; MAC $mac (where the cipher needs one)"
# One connection first, so that what every process pays once (thread pools, first-use tables)
# is not counted against the idle connections.
ssh "${client_opts[@]}" -p "$our_port" "$user@127.0.0.1" true </dev/null
sleep 0.3
idle_rss=$(rss_kib) idle_pss=$(pss_kib)
echo "memory, idle: VmRSS $(kib_mib "$idle_rss") MiB, Pss $(kib_mib "$idle_pss") MiB"
idle_pids=()
for _ in $(seq "$idle_n"); do
  ssh "${client_opts[@]}" -p "$our_port" "$user@127.0.0.1" 'sleep 300' </dev/null >/dev/null 2>&1 &
  idle_pids+=($!)
  pids+=($!)
done
for _ in $(seq 100); do [ "$(children)" -ge "$idle_n" ] && break; sleep 0.1; done
[ "$(children)" -ge "$idle_n" ] || { echo "the idle sessions did not start" >&2; exit 1; }
sleep 0.5
i_rss=$(rss_kib) i_pss=$(pss_kib)
echo "memory, $idle_n connections each with an open session: VmRSS $(kib_mib "$i_rss") MiB, Pss $(kib_mib "$i_pss") MiB;" \
  "per connection VmRSS $(per_conn "$i_rss" "$idle_rss" "$idle_n") MiB, Pss $(per_conn "$i_pss" "$idle_pss" "$idle_n") MiB"
kill "${idle_pids[@]}" 2>/dev/null || true
wait "${idle_pids[@]}" 2>/dev/null || true
for _ in $(seq 100); do [ "$(children)" -eq 0 ] && break; sleep 0.1; done

# --- throughput
# sftp_time <port> <batch file> [cipher]: runs the batch, prints the seconds it took.
sftp_time() {
  local port=$1 batch=$2 cipher=${3:-} start end
  local copts=()
  [ -n "$cipher" ] && copts=(-c "$cipher")
  start=$(now)
  sftp -q "${client_opts[@]}" "${copts[@]}" -P "$port" -b "$batch" "$user@127.0.0.1" >"$work/sftp.out" 2>&1 ||
    { echo "sftp failed:" >&2; cat "$work/sftp.out" >&2; exit 1; }
  end=$(now)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }'
}
printf 'get %s %s\n' "$work/data" "$work/got" >"$work/get.batch"
printf 'put %s %s\n' "$work/data" "$work/put" >"$work/put.batch"
printf 'pwd\n' >"$work/empty.batch"
servers=(ours)
ports=("$our_port")
if [ "$have_sshd" = 1 ]; then servers+=(openssh); ports+=("$sshd_port"); fi

echo
echo "sftp get/put of ${size} MiB over loopback (best of $repeat; every copy checked by sha256)."
echo "\"total\": the whole sftp run; \"net\": minus the same server's session setup (an sftp run of \`pwd\`)."
printf '%-38s %-4s | %-8s %8s %8s | %-8s %8s %8s | %6s %6s\n' "cipher (kex, MAC: see above each)" "dir" "ours s" "total" "net" \
  "OpenSSH" "total" "net" "ratio" "net"
printf '%-38s %-4s | %-8s %8s %8s | %-8s %8s %8s | %6s %6s\n' "" "" "" "MiB/s" "MiB/s" "s" "MiB/s" "MiB/s" "total" "ratio"
for cipher in $ciphers; do
  algorithms=$(same_algorithms "$cipher")  # a mismatch ends the run here
  echo "negotiated with both servers: $algorithms"
  label=$cipher
  declare -A best=()
  for _ in $(seq "$repeat"); do
    for i in "${!servers[@]}"; do
      s=${servers[$i]} port=${ports[$i]}
      t=$(sftp_time "$port" "$work/empty.batch" "$cipher"); best[$s.setup]=$(min "${best[$s.setup]:-}" "$t")
      t=$(sftp_time "$port" "$work/get.batch" "$cipher"); check "$work/got" "$s get $label"; best[$s.get]=$(min "${best[$s.get]:-}" "$t")
      t=$(sftp_time "$port" "$work/put.batch" "$cipher"); check "$work/put" "$s put $label"; best[$s.put]=$(min "${best[$s.put]:-}" "$t")
    done
  done
  for dir in get put; do
    o=${best[ours.$dir]} on=$(awk -v a="${best[ours.$dir]}" -v b="${best[ours.setup]}" 'BEGIN { printf "%.3f", a - b }')
    if [ "$have_sshd" = 1 ]; then
      x=${best[openssh.$dir]} xn=$(awk -v a="${best[openssh.$dir]}" -v b="${best[openssh.setup]}" 'BEGIN { printf "%.3f", a - b }')
      printf '%-38s %-4s | %-8s %8s %8s | %-8s %8s %8s | %6s %6s\n' "$label" "$dir" "$o" "$(mibs "$o")" "$(mibs "$on")" \
        "$x" "$(mibs "$x")" "$(mibs "$xn")" "$(ratio "$x" "$o")" "$(ratio "$xn" "$on")"
    else
      printf '%-38s %-4s | %-8s %8s %8s |\n' "$label" "$dir" "$o" "$(mibs "$o")" "$(mibs "$on")"
    fi
  done
  printf '%-38s %-4s | setup %s s%*s| setup %s s\n' "" "" "${best[ours.setup]}" 14 "" "${best[openssh.setup]:--}"
  unset best
done
echo "(ratio = ours/OpenSSH throughput; above 1 means ours is faster)"

# --- round trips: connect, authenticate, run `true`, disconnect
roundtrip_ms() {  # port
  local port=$1 start end
  start=$(now)
  for _ in $(seq "$roundtrips"); do
    ssh "${client_opts[@]}" -p "$port" "$user@127.0.0.1" true </dev/null
  done
  end=$(now)
  awk -v s="$start" -v e="$end" -v n="$roundtrips" 'BEGIN { printf "%.1f", (e - s) * 1000 / n }'
}
best_our_rt="" best_ssh_rt=""
for _ in $(seq "$repeat"); do
  best_our_rt=$(min "$best_our_rt" "$(roundtrip_ms "$our_port")")
  if [ "$have_sshd" = 1 ]; then best_ssh_rt=$(min "$best_ssh_rt" "$(roundtrip_ms "$sshd_port")"); fi
done
echo
echo "ssh host true, mean of $roundtrips sequential (best of $repeat): ours ${best_our_rt} ms, OpenSSH ${best_ssh_rt:--} ms," \
  "OpenSSH/ours time $(ratio "${best_ssh_rt:-0}" "$best_our_rt")"

# --- busy connections: concurrent sftp gets of the file
echo
base_rss=$(rss_kib) base_pss=$(pss_kib)
echo "memory after the runs above: VmRSS $(kib_mib "$base_rss") MiB, Pss $(kib_mib "$base_pss") MiB"
busy_pids=()
for i in $(seq "$busy_n"); do
  printf 'get %s %s\n' "$work/data" "$work/busy$i" >"$work/busy$i.batch"
  sftp -q "${client_opts[@]}" -P "$our_port" -b "$work/busy$i.batch" "$user@127.0.0.1" >"$work/busy$i.out" 2>&1 &
  busy_pids+=($!)
  pids+=($!)
done
peak_rss=0 peak_pss=0
while :; do
  alive=0
  for p in "${busy_pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
  [ "$alive" = 1 ] || break
  r=$(rss_kib) s=$(pss_kib)
  [ "$r" -gt "$peak_rss" ] && peak_rss=$r
  [ "$s" -gt "$peak_pss" ] && peak_pss=$s
  sleep 0.05
done
for i in $(seq "$busy_n"); do
  wait "${busy_pids[$((i - 1))]}" || { echo "busy sftp $i failed:" >&2; cat "$work/busy$i.out" >&2; exit 1; }
  check "$work/busy$i" "busy get $i"
done
echo "memory, $busy_n concurrent sftp gets (peak): VmRSS $(kib_mib "$peak_rss") MiB, Pss $(kib_mib "$peak_pss") MiB;" \
  "per connection VmRSS $(per_conn "$peak_rss" "$idle_rss" "$busy_n") MiB, Pss $(per_conn "$peak_pss" "$idle_pss" "$busy_n") MiB (above idle)"
# What one busy download may hold on our side (sftp/server.hpp, ssh/channel.hpp): the SFTP
# engine's bytes in flight (4 MiB), one request beyond them (0.5 MiB), spare reply buffers
# (1 MiB), its framing buffer, and the SSH send side (about 2 MiB).
cap_mib=8
per=$(per_conn "$peak_rss" "$idle_rss" "$busy_n")
if awk -v p="$per" -v c="$cap_mib" 'BEGIN { exit !(p <= c) }'; then
  echo "per busy connection ${per} MiB: within the in-flight cap of a download (${cap_mib} MiB)"
else
  echo "per busy connection ${per} MiB: ABOVE the in-flight cap of a download (${cap_mib} MiB)" >&2
  exit 1
fi
hwm=$(awk '/^VmHWM:/{print $2}' "/proc/$server_pid/status")
echo "our server's VmHWM over the whole run: $(kib_mib "$hwm") MiB"
