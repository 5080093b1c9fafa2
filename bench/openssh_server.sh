# OpenSSH's own sshd with its sftp-server on a loopback port, for comparisons (sourced).
#
#   start_openssh_server WORK-DIR AUTHORIZED-KEY-FILE
#
# Sets have_sshd (1 when it runs), sshd_port and sshd_pid, and appends the server's host key to
# WORK-DIR/known_hosts. Needs root (sshd) and openssh-server; otherwise have_sshd=0 and a note.
# The caller kills $sshd_pid when done.
start_openssh_server() {
  local work=$1 authorized=$2
  local sshd_bin=/usr/sbin/sshd sftp_server=/usr/lib/openssh/sftp-server
  have_sshd=0
  sshd_pid=""
  if [ "$(id -u)" != 0 ] || [ ! -x "$sshd_bin" ] || [ ! -x "$sftp_server" ]; then
    echo "note: not root or no OpenSSH server installed: OpenSSH figures skipped" >&2
    return 0
  fi
  ssh-keygen -q -t ed25519 -N "" -f "$work/sshd_host_key"
  sshd_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$work/sshd_config" <<CONFIG
ListenAddress 127.0.0.1
HostKey $work/sshd_host_key
AuthorizedKeysFile $authorized
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PidFile none
MaxStartups 64
MaxSessions 64
# root's login shell is bash, which reads ~/.bashrc for commands run over SSH unless it is
# nested: without this every OpenSSH session (sftp-server included) would pay for the profile.
SetEnv SHLVL=1
Subsystem sftp $sftp_server
CONFIG
  mkdir -p /run/sshd  # privilege separation directory
  "$sshd_bin" -D -e -f "$work/sshd_config" -p "$sshd_port" 2>"$work/sshd.err" &
  sshd_pid=$!
  for _ in $(seq 50); do
    (exec 9<>"/dev/tcp/127.0.0.1/$sshd_port") 2>/dev/null && break
    sleep 0.1
  done
  echo "[127.0.0.1]:$sshd_port $(cat "$work/sshd_host_key.pub")" >>"$work/known_hosts"
  have_sshd=1
}
