#!/usr/bin/env bash
# Connection set-up time for each key exchange method, against curve25519-sha256, on three paths:
#   rescue: client -> vexil-transport-helper -> development Bridge relay -> Rescue-named vexil-host
#   direct: client -> our SSH server alone (tests/transport/transport_test_server)
#   OpenSSH: client -> sshd on a loopback port (the reference; needs root)
# and with two clients: OpenSSH's `ssh ... true`, and our own engine's client (bench/ssh_setup):
# connect, key exchange, login, one exec of `true`, close. OpenSSH's client generates its
# sntrup761 key with the slow portable code, which shows in every path alike (OpenSSH's own
# server included); our client's key generation is cheap, so its rows show what the server and
# the path add. The methods take turns within each round so that the machine's other load falls
# on all of them. Prints the median and the quartiles in milliseconds and each method's median
# minus curve25519's, then the in-process key exchange rates (bench/kex_rate).
#
#   bench/kex_setup.sh [build-dir] [runs-per-method]        (default build/, 30 runs)
#
# OpenSSH 9.2 knows no ML-KEM: that method is measured with our client only (and not against
# sshd). Environment: MODE=rescue|direct|"rescue direct" (default both).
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
setup_bin="$build/bench/ssh_setup"
for bin in "$host_bin" "$bridge_bin" "$helper_bin" "$direct_bin" "$rate_bin" "$setup_bin"; do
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

all_methods=(mlkem768x25519-sha256 sntrup761x25519-sha512 sntrup761x25519-sha512@openssh.com curve25519-sha256)
openssh_methods=()
for m in "${all_methods[@]}"; do
  ssh -Q kex | grep -qx "$m" && openssh_methods+=("$m")
done

opts=(-F /dev/null -o BatchMode=yes -o IdentitiesOnly=yes -o IdentityAgent=none -o StrictHostKeyChecking=accept-new
      -o UserKnownHostsFile="$work/known_hosts" -i "$work/key")
once() {  # port user method: milliseconds of one connection, after checking the method was used
  local start end log
  start=$(date +%s%N)
  log=$(ssh "${opts[@]}" -o LogLevel=DEBUG1 -o KexAlgorithms="$3" -p "$1" "$2@127.0.0.1" true 2>&1 </dev/null) ||
    { echo "ssh failed ($3):" >&2; echo "$log" >&2; exit 1; }
  end=$(date +%s%N)
  grep -q "kex: algorithm: $3\$" <<<"${log//$'\r'/}" || { echo "did not negotiate $3" >&2; exit 1; }
  echo $(( (end - start) / 1000 ))
}

echo "client $(ssh -V 2>&1) and ours; $runs runs per method, path and client; milliseconds (median, quartiles)"
declare -A times=()
for i in "${!targets[@]}"; do
  once "${ports[$i]}" "${users[$i]}" curve25519-sha256 >/dev/null  # warm up: host keys, caches
done
for _ in $(seq "$runs"); do
  for i in "${!targets[@]}"; do
    for m in "${openssh_methods[@]}"; do
      times[$i.ssh.$m]+=" $(once "${ports[$i]}" "${users[$i]}" "$m")"
    done
    ours=("${all_methods[@]}")
    [ "${targets[$i]}" = OpenSSH ] && ours=("${openssh_methods[@]}")
    while read -r m us; do
      times[$i.ours.$m]+=" $us"
    done < <("$setup_bin" "${ports[$i]}" "${users[$i]}" "$work/key" 1 "${ours[@]}")
  done
done
stats() {  # microseconds... -> "median q1 q3" in ms
  printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END {
    printf "%.2f %.2f %.2f", v[int((NR + 1) / 2)] / 1000, v[int((NR + 3) / 4)] / 1000, v[int((3 * NR + 3) / 4)] / 1000 }'
}
for i in "${!targets[@]}"; do
  for client in ssh ours; do
    # shellcheck disable=SC2086 # one word per run
    read -r base_median _ _ <<<"$(stats ${times[$i.$client.curve25519-sha256]})"
    for m in "${all_methods[@]}"; do
      [ -n "${times[$i.$client.$m]:-}" ] || continue
      # shellcheck disable=SC2086
      read -r median q1 q3 <<<"$(stats ${times[$i.$client.$m]})"
      printf '%-8s %-5s %-36s %8.2f ms (%.2f-%.2f)  %+7.2f ms vs curve25519-sha256\n' "${targets[$i]}" "$client" "$m" \
        "$median" "$q1" "$q3" "$(awk -v a="$median" -v b="$base_median" 'BEGIN { print a - b }')"
    done
  done
done
echo
"$rate_bin" 2
