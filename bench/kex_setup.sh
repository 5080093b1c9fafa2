#!/usr/bin/env bash
# Connection set-up time for each key exchange method, against curve25519-sha256, on three paths:
#   rescue: ssh -> vexil-transport-helper -> development Bridge relay -> Rescue-named vexil-host
#   direct: ssh -> our SSH server alone (tests/transport/transport_test_server)
#   OpenSSH: ssh -> sshd on a loopback port (the reference; needs root)
# Each run is `ssh ... true` (connect, key exchange, login, one exec, close); the methods take
# turns within each round so that the machine's other load falls on all of them. Prints the
# median and the quartiles in milliseconds and each method's median minus curve25519's, then the
# in-process key exchange rates (bench/kex_rate).
#
#   bench/kex_setup.sh [build-dir] [runs-per-method]        (default build/, 30 runs)
#
# Only methods the local ssh knows are measured (OpenSSH 9.2 has no ML-KEM: its set-up cost is
# kex_rate's figure). Environment: MODE=rescue|direct|"rescue direct" (default both).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:-$here/../build}" && pwd)"
runs="${2:-30}"
modes="${MODE:-rescue direct}"
rtt=0 half_ms=0
host_bin="$build/src/app/host/vexil-host"
bridge_bin="$build/tools/devbridge/vexil-devbridge"
helper_bin="$build/src/app/helper/vexil-transport-helper"
direct_bin="$build/tests/transport/transport_test_server"
rate_bin="$build/bench/kex_rate"
for bin in "$host_bin" "$bridge_bin" "$helper_bin" "$direct_bin" "$rate_bin"; do
  [ -x "$bin" ] || { echo "no $bin (build it first)" >&2; exit 1; }
done

# shellcheck source=rescue_path.sh
. "$here/rescue_path.sh"
start_work_dir vexil-kex-bench
# shellcheck source=openssh_server.sh
. "$here/openssh_server.sh"

ssh-keygen -q -t ed25519 -N "" -f "$work/key"
mkdir -p "$work/files"
start_openssh_server "$work" "$work/key.pub"

targets=() ports=() users=()
if [ "$have_sshd" = 1 ]; then targets+=(OpenSSH); ports+=("$sshd_port"); users+=("$(id -un)"); fi
for mode in $modes; do
  case "$mode" in
    rescue) start_rescue; targets+=(rescue); ports+=("$rescue_port"); users+=(vexil-rescue) ;;
    direct) start_direct; targets+=(direct); ports+=("$direct_port"); users+=("$(id -un)") ;;
    *) echo "MODE: rescue or direct, not \"$mode\"" >&2; exit 2 ;;
  esac
done

methods=()
for m in mlkem768x25519-sha256 sntrup761x25519-sha512 sntrup761x25519-sha512@openssh.com curve25519-sha256; do
  ssh -Q kex | grep -qx "$m" && methods+=("$m")
done

opts=(-F /dev/null -o BatchMode=yes -o IdentitiesOnly=yes -o IdentityAgent=none -o StrictHostKeyChecking=accept-new
      -o UserKnownHostsFile="$work/known_hosts" -i "$work/key")
once() {  # port user method: milliseconds of one connection, after checking the method was used
  local start end log
  start=$(date +%s%N)
  log=$(ssh "${opts[@]}" -o LogLevel=DEBUG1 -o KexAlgorithms="$3" -p "$1" "$2@127.0.0.1" true 2>&1 </dev/null) ||
    { echo "ssh failed ($3):" >&2; echo "$log" >&2; exit 1; }
  end=$(date +%s%N)
  grep -q "kex: algorithm: $3\$" <<<"$log" || { echo "did not negotiate $3" >&2; exit 1; }
  echo $(( (end - start) / 1000 ))
}

echo "client $(ssh -V 2>&1); $runs runs per method and path; milliseconds (median, quartiles)"
declare -A times=()
for i in "${!targets[@]}"; do
  once "${ports[$i]}" "${users[$i]}" curve25519-sha256 >/dev/null  # warm up: host keys, caches
done
for _ in $(seq "$runs"); do
  for i in "${!targets[@]}"; do
    for m in "${methods[@]}"; do
      times[$i.$m]+=" $(once "${ports[$i]}" "${users[$i]}" "$m")"
    done
  done
done
stats() {  # microseconds... -> "median q1 q3" in ms
  printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END {
    printf "%.2f %.2f %.2f", v[int((NR + 1) / 2)] / 1000, v[int((NR + 3) / 4)] / 1000, v[int((3 * NR + 3) / 4)] / 1000 }'
}
for i in "${!targets[@]}"; do
  # shellcheck disable=SC2086 # one word per run
  read -r base_median _ _ <<<"$(stats ${times[$i.curve25519-sha256]})"
  for m in "${methods[@]}"; do
    # shellcheck disable=SC2086
    read -r median q1 q3 <<<"$(stats ${times[$i.$m]})"
    printf '%-8s %-36s %8.2f ms (%.2f-%.2f)  %+7.2f ms vs curve25519-sha256\n' "${targets[$i]}" "$m" "$median" "$q1" "$q3" \
      "$(awk -v a="$median" -v b="$base_median" 'BEGIN { print a - b }')"
  done
done
echo
"$rate_bin" 2
