# The servers the benchmarks compare, started in the caller's shell (sourced).
#
#   start_rescue   sets rescue_port and rescue_procs: a Rescue-named vexil-host behind the
#                  development Bridge's relay, reached through vexil-transport-helper
#   start_direct   sets direct_port and direct_procs: our SSH server alone (transport_test_server)
#
#   start_work_dir NAME   sets work (a fresh directory, in memory where it can), pids and
#                  sshd_pid, and on exit kills the processes in pids and sshd_pid and removes work
#
# The caller sets here, rtt (0: no delay) and half_ms, host_bin, bridge_bin, helper_bin and
# direct_bin, and puts key and key.pub into work. rescue_procs and direct_procs are "name:pid"
# words for CPU accounting.

start_work_dir() {
  local base=/tmp
  [ -d /dev/shm ] && [ -w /dev/shm ] && base=/dev/shm
  work=$(mktemp -d "$base/$1.XXXXXX")
  pids=()
  sshd_pid=""
  trap cleanup EXIT
  trap 'exit 130' INT TERM
}
cleanup() {
  set +e
  exec 4>&- 2>/dev/null
  exec 5>&- 2>/dev/null
  for p in "${pids[@]}" $sshd_pid; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}

json() { python3 -c 'import json,sys; print(json.loads(sys.stdin.readline())[sys.argv[1]])' "$1"; }
wait_for() {  # file, pattern, seconds
  for _ in $(seq $(( $3 * 10 ))); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "timed out waiting for '$2' in $1" >&2; cat "$1" "${1%.out}.err" >&2 2>/dev/null; exit 1
}
# delayed <port> <name>: sets delayed_port to the port of a delaying proxy in front of port (or
# port itself at 0 ms). Not for $(...): the proxy's pid must reach pids in this shell.
delayed() {
  delayed_port=$1
  delayed_proc=""
  [ "$rtt" = 0 ] && return
  /usr/bin/python3 "$here/delay_proxy.py" --delay-ms "$half_ms" --target "127.0.0.1:$1" >"$work/proxy-$2.out" 2>&1 &
  pids+=($!)
  delayed_proc="proxy:$!"
  wait_for "$work/proxy-$2.out" '^port' 10
  delayed_port=$(awk '/^port/{print $2}' "$work/proxy-$2.out")
}

start_rescue() {  # sets rescue_port and rescue_procs
  local delay_args=()
  [ "$rtt" = 0 ] || delay_args=(--relay-delay-ms "$half_ms")
  # The Bridge's port is the build's; a test run elsewhere may hold it for a while.
  local bridge_pid
  for _ in $(seq 60); do
    "$bridge_bin" serve --state-dir "$work/bridge" "${delay_args[@]}" >"$work/bridge.out" 2>"$work/bridge.err" &
    bridge_pid=$!
    for _ in $(seq 300); do
      grep -q '"ready"' "$work/bridge.out" 2>/dev/null && break
      kill -0 "$bridge_pid" 2>/dev/null || break
      sleep 0.1
    done
    grep -q '"ready"' "$work/bridge.out" && break
    wait "$bridge_pid" 2>/dev/null || true
    grep -q "Address already in use" "$work/bridge.err" || break
    sleep 2
  done
  pids+=("$bridge_pid")
  wait_for "$work/bridge.out" '"ready"' 1
  export SSL_CERT_FILE; SSL_CERT_FILE=$(json ca_file <"$work/bridge.out")
  "$bridge_bin" admin create-code --tech-key "$work/key.pub" >"$work/code.json"
  mkdir -p "$work/ProgramData"
  rescue="$work/vexil-rescue-$(json code <"$work/code.json").exe"
  cp "$host_bin" "$rescue"
  ProgramData="$work/ProgramData" "$rescue" >"$work/host.out" 2>&1 </dev/null &
  pids+=($!)
  rescue_procs="host:$! bridge:$bridge_pid"
  wait_for "$work/host.out" 'rescue session is ready' 60
  mkfifo "$work/controller.in"
  "$bridge_bin" controller --session "$(json session_id <"$work/code.json")" --helper "$helper_bin" \
    <"$work/controller.in" >"$work/controller.out" 2>/dev/null &
  pids+=($!)
  exec 4>"$work/controller.in"
  wait_for "$work/controller.out" '"ready"' 30
  rescue_port=$(grep '"ready"' "$work/controller.out" | head -1 | json port)
  local helper_pid
  helper_pid=$(pgrep -P "${pids[-1]}" | head -1 || true)
  [ -z "$helper_pid" ] || rescue_procs+=" helper:$helper_pid"
}

start_direct() {  # sets direct_port and direct_procs; the server runs until its standard input closes
  mkfifo "$work/direct.in"
  (cd "$work/files" && exec "$direct_bin" "$work/key.pub" - <"$work/direct.in" >"$work/direct.out" 2>"$work/direct.err") &
  pids+=($!)
  exec 5>"$work/direct.in"
  wait_for "$work/direct.out" '^hostkey' 30
  direct_procs="server:${pids[-1]}"
  delayed "$(awk '/^port/{print $2}' "$work/direct.out")" direct
  direct_port=$delayed_port
  direct_procs+=" $delayed_proc"
}
