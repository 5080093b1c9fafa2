#!/usr/bin/env bash
# SFTP through our server against OpenSSH on this machine, in one run, at a chosen distance:
#   rescue (default): sftp -> vexil-transport-helper (loopback port) -> development Bridge relay
#             (TLS WebSocket) -> Rescue-named vexil-host (relay -> SSH -> SFTP in-process)
#   direct:   sftp -> our SSH server alone (tests/transport/transport_test_server), the engine
#             without helper and relay
#   OpenSSH:  sftp -> sshd with its sftp-server on a loopback port
# Get and put of one random file (default 256 MiB), best of REPEAT runs (default 2), checked
# byte for byte; prints MiB/s and the ratios ours/OpenSSH, and the CPU seconds each process spent
# per GiB moved (the mean over the runs): on a shared machine the wall clock follows the other
# load, the CPU time much less, and a process that is mostly idle while throughput is low points
# at a stall rather than at work.
#
#   bench/rescue_sftp.sh [build-dir] [size-MiB] [round-trip-ms]
#
# A round trip above 0 puts both servers equally far from the client: OpenSSH and the direct
# server behind bench/delay_proxy.py (each direction delayed by half the round trip); the Rescue
# path through a Bridge started with --relay-delay-ms of half the round trip, and OpenSSH behind
# the same proxy. At 0 nothing is delayed and no proxy is in the path.
#
# Environment: MODE=rescue|direct|"rescue direct" (default rescue); REPEAT=2; CIPHER (default
# chacha20-poly1305@openssh.com), MAC (default hmac-sha2-256-etm@openssh.com, used where the
# cipher needs one) and KEX (default curve25519-sha256) are forced on both sides and checked in
# the client's log before any figure is printed, so that the ratio compares the servers and not
# two different ciphers.
# Needs vexil-host, vexil-devbridge and vexil-transport-helper (rescue) or transport_test_server
# (direct) built, the Bridge's port free, and root for sshd (otherwise only our figures are
# printed).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:-$here/../build}" && pwd)"
size="${2:-256}"
rtt="${3:-0}"
modes="${MODE:-rescue}"
repeat="${REPEAT:-2}"
cipher="${CIPHER:-chacha20-poly1305@openssh.com}"
mac="${MAC:-hmac-sha2-256-etm@openssh.com}"
kex="${KEX:-curve25519-sha256}"
host_bin="$build/src/app/host/vexil-host"
bridge_bin="$build/tools/devbridge/vexil-devbridge"
helper_bin="$build/src/app/helper/vexil-transport-helper"
direct_bin="$build/tests/transport/transport_test_server"
case "$rtt" in ''|*[!0-9]*) echo "round trip: whole milliseconds, not \"$rtt\"" >&2; exit 2 ;; esac
half_ms=$(awk -v r="$rtt" 'BEGIN { printf "%g", r / 2 }')
for mode in $modes; do
  case "$mode" in
    rescue) need=("$host_bin" "$bridge_bin" "$helper_bin") ;;
    direct) need=("$direct_bin") ;;
    *) echo "MODE: rescue or direct, not \"$mode\"" >&2; exit 2 ;;
  esac
  for bin in "${need[@]}"; do
    [ -x "$bin" ] || { echo "no $bin (build it first)" >&2; exit 1; }
  done
done

# shellcheck source=rescue_path.sh
. "$here/rescue_path.sh"
start_work_dir vexil-rescue-bench

ssh-keygen -q -t ed25519 -N "" -f "$work/key"
head -c "${size}M" /dev/urandom >"$work/data"
want=$(sha256sum <"$work/data" | cut -d' ' -f1)
mkdir -p "$work/files"

# --- OpenSSH
# shellcheck source=openssh_server.sh
. "$here/openssh_server.sh"
start_openssh_server "$work" "$work/key.pub"

opts=(-F /dev/null -o KexAlgorithms="$kex" -c "$cipher" -o MACs="$mac" -o BatchMode=yes -o IdentitiesOnly=yes -o IdentityAgent=none
      -o LogLevel=ERROR -o StrictHostKeyChecking=accept-new -o UserKnownHostsFile="$work/known_hosts" -i "$work/key")
# ticks name:pid...: "name ticks" per process, its CPU time so far with that of its reaped
# children (sshd's sessions and their sftp-server are children of the listener).
ticks() {
  local item stat
  for item in "$@"; do
    stat=$(cat "/proc/${item#*:}/stat" 2>/dev/null) || continue
    awk -v n="${item%%:*}" '{ print n, $12 + $13 + $14 + $15 }' <<<"${stat##*) }"
  done
}
# Sets reaped to the CPU ticks of this shell's reaped children, without starting a process.
reaped_ticks() {
  local stat
  read -r stat <"/proc/$BASHPID/stat"
  local -a f
  read -r -a f <<<"${stat##*) }"
  reaped=$(( f[13] + f[14] ))
}
seconds() {  # port user batch cpu-file procs: the run's seconds; appends "name ticks" per process
  local start end before after reaped client
  # shellcheck disable=SC2086 # one word per process
  before=$(ticks $5)
  start=$(date +%s.%N)
  reaped_ticks; client=$reaped
  sftp -q "${opts[@]}" -P "$1" -b "$3" "$2@127.0.0.1" >"$work/sftp.out" 2>&1 ||
    { echo "sftp failed:" >&2; cat "$work/sftp.out" >&2; exit 1; }
  reaped_ticks; client=$(( reaped - client ))  # sftp and its ssh
  end=$(date +%s.%N)
  # sshd's session for this run counts once the listener has reaped it.
  local item
  for item in $5; do
    for _ in $(seq 100); do pgrep -P "${item#*:}" >/dev/null || break; sleep 0.05; done
  done
  # shellcheck disable=SC2086
  after=$(ticks $5)
  echo "client $client" >>"$4"
  awk -v b="$before" 'BEGIN { n = split(b, l, "\n"); for (i = 1; i <= n; i++) { split(l[i], f, " "); t[f[1]] = f[2] } }
    { print $1, $2 - t[$1] }' <<<"$after" >>"$4"
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }'
}
cpu_per_gib() {  # cpu-file: "name s/GiB ..." in the order the processes came, client included
  awk -v hz="$(getconf CLK_TCK)" -v gib="$(awk -v n="$size" -v r="$repeat" 'BEGIN { print n * r / 1024 }')" \
    '!($1 in t) { order[++k] = $1 } { t[$1] += $2 }
     END { for (i = 1; i <= k; i++) printf "%s %.2f  ", order[i], t[order[i]] / hz / gib }' "$1"
}
check() { [ "$(sha256sum <"$1" | cut -d' ' -f1)" = "$want" ] || { echo "MISMATCH: $1" >&2; exit 1; }; rm -f "$1"; }
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }
mibs() { awk -v n="$size" -v t="$1" 'BEGIN { printf "%.1f", n / t }'; }

negotiated() {  # port user: "kex <name> cipher <name> MAC <name>" as the client and server agreed
  local log k c m
  log=$(ssh -v "${opts[@]/LogLevel=ERROR/LogLevel=DEBUG1}" -p "$1" "$2@127.0.0.1" true 2>&1 </dev/null | tr -d "\r" || true)
  k=$(sed -n 's/.*kex: algorithm: \([^ ]*\).*/\1/p' <<<"$log" | head -1)
  c=$(sed -n 's/.*kex: server->client cipher: \([^ ]*\).*/\1/p' <<<"$log" | head -1)
  m=$(sed -n 's/.*kex: server->client cipher: [^ ]* MAC: \([^ ]*\).*/\1/p' <<<"$log" | head -1)
  echo "kex ${k:-?} cipher ${c:-?} MAC ${m:-?}"
}
check_algorithms() {  # port user label: fails unless the forced algorithms were negotiated
  local alg
  alg=$(negotiated "$1" "$2")
  case "$alg" in
    "kex $kex cipher $cipher "*) ;;
    *) echo "$3 negotiated \"$alg\", not kex $kex cipher $cipher" >&2; exit 1 ;;
  esac
  echo "$alg"
}
mibs_range() {  # seconds of each run -> "best MiB/s (slowest-fastest)"
  printf '%s\n' "$@" | awk -v n="$size" 'NR == 1 || $1 < lo { lo = $1 } NR == 1 || $1 > hi { hi = $1 }
    END { printf "%6.1f (%.1f-%.1f)", n / lo, n / hi, n / lo }'
}

echo "round trip ${rtt} ms; ${size} MiB; best of $repeat runs (range in brackets); client $(ssh -V 2>&1)"
targets=() ports=() users=() labels=() procs=()
if [ "$have_sshd" = 1 ]; then
  delayed "$sshd_port" openssh
  targets+=(openssh); ports+=("$delayed_port"); users+=("$(id -un)"); procs+=("sshd:$sshd_pid $delayed_proc")
  labels+=("OpenSSH sshd + sftp-server")
fi
for mode in $modes; do
  case "$mode" in
    rescue) start_rescue; ports+=("$rescue_port"); users+=(vexil-rescue); procs+=("$rescue_procs")
            labels+=("Rescue path (helper, Bridge relay, host)") ;;
    direct) start_direct; ports+=("$direct_port"); users+=("$(id -un)"); procs+=("$direct_procs")
            labels+=("our SSH server alone (transport_test_server)") ;;
  esac
  targets+=("$mode")
done
for i in "${!targets[@]}"; do
  echo "negotiated with ${targets[$i]}: $(check_algorithms "${ports[$i]}" "${users[$i]}" "${targets[$i]}")"
done

# The servers take turns in each repeat, so that the machine's other load falls on all of them.
printf 'put %s %s\n' "$work/data" "$work/files/up.bin" >"$work/put.batch"
printf 'get %s %s\n' "$work/data" "$work/files/down.bin" >"$work/get.batch"
declare -A runs=()
for _ in $(seq "$repeat"); do
  for i in "${!targets[@]}"; do
    t=${targets[$i]}
    runs[$t.put]+=" $(seconds "${ports[$i]}" "${users[$i]}" "$work/put.batch" "$work/cpu.$t.put" "${procs[$i]}")"
    check "$work/files/up.bin"
    runs[$t.get]+=" $(seconds "${ports[$i]}" "${users[$i]}" "$work/get.batch" "$work/cpu.$t.get" "${procs[$i]}")"
    check "$work/files/down.bin"
  done
done
# shellcheck disable=SC2086 # one word per run
fastest() { printf '%s\n' $1 | sort -g | head -1; }
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  # shellcheck disable=SC2086
  printf '%-46s get %s MiB/s   put %s MiB/s\n' "${labels[$i]}" "$(mibs_range ${runs[$t.get]})" "$(mibs_range ${runs[$t.put]})"
done
for t in "${targets[@]}"; do
  printf 'CPU s/GiB %-8s get: %s\n' "$t" "$(cpu_per_gib "$work/cpu.$t.get")"
  printf 'CPU s/GiB %-8s put: %s\n' "$t" "$(cpu_per_gib "$work/cpu.$t.put")"
done
if [ "$have_sshd" = 1 ]; then
  for mode in $modes; do
    awk -v og="$(fastest "${runs[$mode.get]}")" -v op="$(fastest "${runs[$mode.put]}")" \
        -v g="$(fastest "${runs[openssh.get]}")" -v p="$(fastest "${runs[openssh.put]}")" -v m="$mode" -v r="$rtt" \
      'BEGIN { printf "ratio %s/OpenSSH at %s ms round trip: get %.2f  put %.2f\n", m, r, g / og, p / op }'
  done
fi
