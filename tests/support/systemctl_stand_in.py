#!/usr/bin/python3
# Test support: a stand-in for systemd's `systemctl`, found first on PATH by the code under test
# (tests/support/systemctl_stand_in.hpp installs it). It runs the services of the unit files in a
# private unit directory as real processes, the way systemd would, and records what it was asked.
#
# Directories:
#   units   $VEXIL_SYSTEMD_UNIT_DIR (as the product reads it; default /etc/systemd/system)
#   state   $VEXIL_SYSTEMCTL_STATE, default "systemctl-state" next to this script
#
# Files under the state directory:
#   calls                 every call, one line each: the arguments joined by single spaces
#   loaded/<unit>         the unit files as of the last "daemon-reload"; "start" runs the loaded
#                         copy when there is one, else the unit file (systemd loads an unknown unit
#                         on demand), so a changed unit without a reload keeps its old settings
#   <unit>/enabled        present while the unit is enabled
#   <unit>/state          ActiveState: activating, active, deactivating, inactive or failed
#   <unit>/main.pid       the service's process id while it runs
#   <unit>/monitor.pid    the id of the stand-in's monitor process while the service runs
#   <unit>/notify         every notification the service sent (READY=1, STOPPING=1, ...), one a line
#   <unit>/exits          one line per ended run: "status <n>" or "signal <n>"
#   <unit>/output         the service's standard output and standard error
#
# Behaviour:
#   daemon-reload                  snapshots the unit directory into loaded/
#   enable [--now] <unit>          marks it enabled (the unit file must exist); --now also starts it
#   disable [--now] <unit>         removes the mark; --now also stops it
#   start [--no-block] <unit>      runs ExecStart (split and unescaped as systemd does: quotes, C
#                                  escapes, "%%" and "$$") in the background: a monitor process in
#                                  its own session starts the service in its own process group with
#                                  NOTIFY_SOCKET set to a datagram socket the monitor listens on, and
#                                  the environment of this call otherwise. "start" returns once
#                                  READY=1 arrived (Type=notify) and fails with status 1 when the
#                                  service exits first; --no-block returns at once.
#   stop [--no-block] <unit>       SIGTERM to the service's main process; after TimeoutStopSec (from
#                                  the unit; 90 s by default) SIGKILL to its process group. Without
#                                  --no-block it returns once the service has ended. When the main
#                                  process ends, whatever it left running is killed (KillMode=mixed:
#                                  the monitor is a child subreaper, so orphans are found).
#   restart <unit>                 stop, then start
#   show [--property=P|-p P] [--value] <unit>   ActiveState, SubState, MainPID, ExecMainStatus,
#                                  UnitFileState (ActiveState of an unknown unit: "inactive")
#   is-active <unit>               prints the state; status 0 when active, else 3
#   is-enabled <unit>              prints "enabled" or "disabled"; status 0 or 1
#   reset-failed [<unit>]          failed → inactive
# Called as "systemd-run" (the same script under that name):
#   systemd-run [--unit=N] [--collect] [--quiet] [--working-directory=D] [-E NAME=VALUE]... [--] cmd
#                                  runs cmd as a transient unit: its own session, only the given
#                                  environment (and a default PATH), outside every service, so the
#                                  end of the service that called it does not end it (its process
#                                  id is kept in transient/<unit>/main.pid, its command line in
#                                  transient/<unit>/command); returns once cmd runs.
#   systemd-run --scope ... [--] cmd
#                                  the caller's process joins a transient scope of its own (with
#                                  its environment, directory and streams) and becomes cmd.
# Services are started with INVOCATION_ID set, as systemd does.
# A service that exits is not restarted (Restart= is not emulated): its exit is recorded and the
# unit becomes "inactive" (status 0, or SIGTERM during a stop) or "failed".
# Errors read like systemctl's own: "Unit X.service not found." (start, status 5), "Unit
# X.service not loaded." (stop, status 5), "Unit file X.service does not exist." (enable/disable,
# status 1).

import os
import select
import signal
import socket
import sys
import time

UNIT_DIR = os.environ.get("VEXIL_SYSTEMD_UNIT_DIR") or "/etc/systemd/system"
STATE_DIR = os.environ.get("VEXIL_SYSTEMCTL_STATE") or os.path.join(
    os.path.dirname(os.path.realpath(__file__)), "systemctl-state")
PR_SET_CHILD_SUBREAPER = 36


class Failure(Exception):
    def __init__(self, message, status):
        super().__init__(message)
        self.status = status


def unit_name(name):
    if "/" in name or name in ("", ".", ".."):
        raise Failure("Invalid unit name %r." % name, 1)
    return name if "." in name else name + ".service"


def unit_state_dir(unit):
    path = os.path.join(STATE_DIR, unit)
    os.makedirs(path, exist_ok=True)
    return path


def read_text(path, default=""):
    try:
        with open(path, "r", encoding="utf-8", errors="replace") as f:
            return f.read().strip()
    except FileNotFoundError:
        return default


def write_text(path, text):
    tmp = path + ".tmp.%d" % os.getpid()
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def append_line(path, line):
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
    try:
        os.write(fd, line.encode("utf-8", "surrogateescape") + b"\n")
    finally:
        os.close(fd)


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # A zombie counts as ended.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def monitor_pid(unit):
    text = read_text(os.path.join(unit_state_dir(unit), "monitor.pid"))
    if text and alive(int(text)):
        return int(text)
    return None


def active_state(unit):
    state = read_text(os.path.join(unit_state_dir(unit), "state"), "inactive")
    if state in ("activating", "active", "deactivating") and monitor_pid(unit) is None:
        return "failed"  # the monitor died without recording the end
    return state


def unit_file_text(unit):
    """The unit as systemd would run it: the loaded copy, else the file itself; None if unknown."""
    for path in (os.path.join(STATE_DIR, "loaded", unit), os.path.join(UNIT_DIR, unit)):
        try:
            with open(path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            continue
    return None


def unit_settings(text):
    """[section] key=value pairs; the last assignment of a key wins (ExecStart= alone resets)."""
    settings = {}
    section = ""
    for raw in text.split(b"\n"):
        line = raw.strip()
        if not line or line[:1] in (b"#", b";"):
            continue
        if line.startswith(b"[") and line.endswith(b"]"):
            section = line[1:-1].decode()
            continue
        key, sep, value = line.partition(b"=")
        if sep:
            settings[(section, key.strip().decode())] = value.strip()
    return settings


def expand_specifiers(line):
    out = bytearray()
    i = 0
    while i < len(line):
        c = line[i:i + 1]
        if c == b"%":
            if line[i + 1:i + 2] == b"%":
                out += b"%"
                i += 2
                continue
            raise Failure("unsupported specifier in %r" % line, 1)
        out += c
        i += 1
    return bytes(out)


ESCAPES = {b"a": b"\a", b"b": b"\b", b"f": b"\f", b"n": b"\n", b"r": b"\r", b"t": b"\t", b"v": b"\v",
           b"\\": b"\\", b"\"": b"\"", b"'": b"'", b"s": b" "}


def split_words(line):
    """systemd's word splitting: quotes anywhere in a word, C escapes inside and outside them."""
    words = []
    i = 0
    n = len(line)
    while True:
        while i < n and line[i:i + 1].isspace():
            i += 1
        if i >= n:
            return words
        word = bytearray()
        quote = None
        while i < n:
            c = line[i:i + 1]
            if c == b"\\":
                e = line[i + 1:i + 2]
                if e in ESCAPES:
                    word += ESCAPES[e]
                    i += 2
                elif e == b"x":
                    word.append(int(line[i + 2:i + 4], 16))
                    i += 4
                elif e.isdigit():
                    word.append(int(line[i + 1:i + 4], 8))
                    i += 4
                else:
                    raise Failure("bad escape in %r" % line, 1)
                continue
            if quote:
                if c == quote:
                    quote = None
                else:
                    word += c
            elif c in (b"\"", b"'"):
                quote = c
            elif c.isspace():
                break
            else:
                word += c
            i += 1
        if quote:
            raise Failure("unbalanced quotes in %r" % line, 1)
        words.append(bytes(word))


def expand_variables(word):
    out = bytearray()
    i = 0
    while i < len(word):
        if word[i:i + 2] == b"$$":
            out += b"$"
            i += 2
        elif word[i:i + 2] == b"${":
            end = word.index(b"}", i)
            out += os.environb.get(word[i + 2:end], b"")
            i = end + 1
        else:
            out += word[i:i + 1]
            i += 1
    return bytes(out)


def exec_argv(settings):
    line = settings.get(("Service", "ExecStart"))
    if not line:
        raise Failure("unit has no ExecStart=", 1)
    words = [expand_variables(w) for w in split_words(expand_specifiers(line))]
    if not words or not words[0].startswith(b"/"):
        raise Failure("ExecStart= is not an absolute path: %r" % line, 1)
    return words


def stop_timeout(settings):
    value = settings.get(("Service", "TimeoutStopSec"), b"90").decode()
    return float(value[:-1] if value.endswith("s") else value)


def bind_datagram(path):
    """A datagram socket at `path`, or at an abstract name when the path is too long."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    if len(path.encode()) < 100:
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        sock.bind(path)
        return sock, path
    name = "@vexil-systemctl-%d-%s" % (os.getpid(), os.path.basename(path))
    sock.bind("\0" + name[1:])
    return sock, name


def descendants(root):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    found = []
    todo = [root]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def transient_processes():
    """The processes of transient units ("systemd-run") and their descendants: systemd runs them
    in units of their own, so the end of the service that started them does not end them."""
    found = set()
    tdir = os.path.join(STATE_DIR, "transient")
    try:
        names = os.listdir(tdir)
    except FileNotFoundError:
        return found
    for name in names:
        pid = read_text(os.path.join(tdir, name, "main.pid")).strip()
        if pid.isdigit():
            found.add(int(pid))
            found.update(descendants(int(pid)))
    return found


def leftovers():
    keep = transient_processes()
    return [p for p in descendants(os.getpid()) if p not in keep]


def reap_all():
    """Waits for every child left (all of them were sent SIGKILL); the processes of transient
    units, which may have become children of this monitor, are left running."""
    while True:
        keep = transient_processes()
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        except InterruptedError:
            continue
        if pid != 0:
            continue
        if not [p for p in descendants(os.getpid()) if p not in keep]:
            return
        time.sleep(0.02)


def monitor(unit, settings, argv, report_fd):
    """Runs in its own session: starts the service, follows it, records its end."""
    sdir = unit_state_dir(unit)
    try:
        import ctypes
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    except Exception:
        pass
    out = os.open(os.path.join(sdir, "output"), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
    null = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null, 0)
    os.dup2(out, 1)
    os.dup2(out, 2)
    os.closerange(3, report_fd)
    os.closerange(report_fd + 1, 65536)

    notify, notify_name = bind_datagram(os.path.join(sdir, "notify.sock"))
    control, control_name = bind_datagram(os.path.join(sdir, "control.sock"))
    write_text(os.path.join(sdir, "control.address"), control_name)
    write_text(os.path.join(sdir, "state"), "activating")

    env = dict(os.environb)
    env[b"NOTIFY_SOCKET"] = notify_name.encode()
    env[b"INVOCATION_ID"] = os.urandom(16).hex().encode()
    pid = os.fork()
    if pid == 0:
        try:
            os.setpgid(0, 0)
            notify.close()
            control.close()
            os.close(report_fd)
            signal.pthread_sigmask(signal.SIG_SETMASK, [])
            os.execve(argv[0], argv, env)
        except BaseException as e:
            sys.stderr.write("systemctl stand-in: exec %r: %s\n" % (argv, e))
            sys.stderr.flush()
        os._exit(203)
    write_text(os.path.join(sdir, "main.pid"), str(pid))
    pidfd = os.pidfd_open(pid)

    reporting = report_fd
    stopping = False
    kill_at = None
    status = None
    while status is None:
        timeout = None if kill_at is None else max(0.0, kill_at - time.monotonic())
        readable, _, _ = select.select([notify, control, pidfd], [], [], timeout)
        if notify in readable:
            message = notify.recv(4096).decode("utf-8", "replace")
            for field in message.split("\n"):
                if not field:
                    continue
                append_line(os.path.join(sdir, "notify"), field)
                if field == "READY=1" and not stopping:
                    write_text(os.path.join(sdir, "state"), "active")
                    if reporting is not None:
                        os.write(reporting, b"ready\n")
                        os.close(reporting)
                        reporting = None
                elif field == "STOPPING=1":
                    write_text(os.path.join(sdir, "state"), "deactivating")
        if control in readable:
            request = control.recv(4096)
            if request == b"stop" and not stopping:
                stopping = True
                write_text(os.path.join(sdir, "state"), "deactivating")
                kill_at = time.monotonic() + stop_timeout(settings)
                try:
                    os.kill(pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        if pidfd in readable:
            _, raw = os.waitpid(pid, 0)
            status = raw
        elif kill_at is not None and time.monotonic() >= kill_at:
            kill_at = None
            for target in [pid] + leftovers():
                try:
                    os.kill(target, signal.SIGKILL)
                except ProcessLookupError:
                    pass

    # The main process ended: nothing it left behind outlives the unit.
    for target in leftovers():
        try:
            os.kill(target, signal.SIGKILL)
        except ProcessLookupError:
            pass
    reap_all()

    if os.WIFSIGNALED(status):
        ended = "signal %d" % os.WTERMSIG(status)
        clean = stopping and os.WTERMSIG(status) == signal.SIGTERM
    else:
        ended = "status %d" % os.WEXITSTATUS(status)
        clean = os.WEXITSTATUS(status) == 0
    # The end, in an order that a following call may overlap: the sockets go, the exit and the
    # final state are recorded, then the files that say a monitor runs, the monitor's id last
    # ("start" waits for a monitor that recorded its end to exit before it starts another).
    for sock, name in ((notify, notify_name), (control, control_name)):
        sock.close()
        if not name.startswith("@"):
            try:
                os.unlink(name)
            except FileNotFoundError:
                pass
    append_line(os.path.join(sdir, "exits"), ended)
    write_text(os.path.join(sdir, "state"), "inactive" if clean else "failed")
    for name in ("control.address", "main.pid", "monitor.pid"):
        try:
            os.unlink(os.path.join(sdir, name))
        except FileNotFoundError:
            pass
    if reporting is not None:
        os.write(reporting, ("exited %s\n" % ended).encode())
        os.close(reporting)


def start(unit, block=True):
    mpid = monitor_pid(unit)
    if mpid is not None:
        if read_text(os.path.join(unit_state_dir(unit), "state")) not in ("inactive", "failed"):
            return 0
        # The previous run's monitor is finishing: let it go first.
        pidfd = os.pidfd_open(mpid)
        select.select([pidfd], [], [], 30)
        os.close(pidfd)
    text = unit_file_text(unit)
    if text is None:
        raise Failure("Failed to start %s: Unit %s not found." % (unit, unit), 5)
    settings = unit_settings(text)
    argv = exec_argv(settings)
    sdir = unit_state_dir(unit)
    write_text(os.path.join(sdir, "state"), "activating")
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        os.setsid()
        try:
            monitor(unit, settings, argv, write_end)
        except BaseException:
            import traceback
            traceback.print_exc()
        finally:
            os._exit(0)
    os.close(write_end)
    write_text(os.path.join(sdir, "monitor.pid"), str(pid))
    if not block:
        os.close(read_end)
        return 0
    report = b""
    with os.fdopen(read_end, "rb") as r:
        report = r.readline().strip()
    if report == b"ready":
        return 0
    raise Failure("Job for %s failed because the control process exited with error code (%s)."
                  % (unit, report.decode() or "no report"), 1)


def stop(unit, block=True):
    mpid = monitor_pid(unit)
    if mpid is None:
        if unit_file_text(unit) is None:
            raise Failure("Failed to stop %s: Unit %s not loaded." % (unit, unit), 5)
        return 0
    settings = unit_settings(unit_file_text(unit) or b"")
    pidfd = os.pidfd_open(mpid)
    address = read_text(os.path.join(unit_state_dir(unit), "control.address"))
    while not address and alive(mpid):
        time.sleep(0.005)
        address = read_text(os.path.join(unit_state_dir(unit), "control.address"))
    if address:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        try:
            sock.sendto(b"stop", ("\0" + address[1:]) if address.startswith("@") else address)
        except OSError:
            pass  # the monitor went away meanwhile
        sock.close()
    if block:
        select.select([pidfd], [], [], stop_timeout(settings) + 15)
    os.close(pidfd)
    return 0


def enable(unit, now):
    if not os.path.exists(os.path.join(UNIT_DIR, unit)):
        raise Failure("Failed to enable unit: Unit file %s does not exist." % unit, 1)
    write_text(os.path.join(unit_state_dir(unit), "enabled"), "enabled")
    return start(unit) if now else 0


def disable(unit, now):
    marker = os.path.join(unit_state_dir(unit), "enabled")
    if not os.path.exists(os.path.join(UNIT_DIR, unit)) and not os.path.exists(marker):
        raise Failure("Failed to disable unit: Unit file %s does not exist." % unit, 1)
    try:
        os.unlink(marker)
    except FileNotFoundError:
        pass
    return stop(unit) if now else 0


def daemon_reload():
    loaded = os.path.join(STATE_DIR, "loaded")
    os.makedirs(loaded, exist_ok=True)
    present = set()
    if os.path.isdir(UNIT_DIR):
        for name in os.listdir(UNIT_DIR):
            path = os.path.join(UNIT_DIR, name)
            if name.startswith(".") or not os.path.isfile(path):
                continue
            present.add(name)
            with open(path, "rb") as f:
                data = f.read()
            with open(os.path.join(loaded, name), "wb") as f:
                f.write(data)
    for name in os.listdir(loaded):
        if name not in present:
            os.unlink(os.path.join(loaded, name))
    return 0


def show(args):
    properties = []
    value_only = False
    units = []
    i = 0
    while i < len(args):
        a = args[i]
        if a.startswith("--property="):
            properties += a.split("=", 1)[1].split(",")
        elif a in ("-p", "--property"):
            i += 1
            properties += args[i].split(",")
        elif a == "--value":
            value_only = True
        else:
            units.append(unit_name(a))
        i += 1
    for unit in units:
        sdir = unit_state_dir(unit)
        exits = read_text(os.path.join(sdir, "exits")).splitlines()
        last = exits[-1].split() if exits else ["status", "0"]
        values = {
            "ActiveState": active_state(unit),
            "SubState": {"active": "running", "activating": "start", "deactivating": "stop-sigterm",
                         "failed": "failed"}.get(active_state(unit), "dead"),
            "MainPID": read_text(os.path.join(sdir, "main.pid"), "0"),
            "ExecMainStatus": last[1] if last[0] == "status" else last[1],
            "UnitFileState": "enabled" if os.path.exists(os.path.join(sdir, "enabled")) else "disabled",
        }
        for p in properties or sorted(values):
            print(values.get(p, "") if value_only else "%s=%s" % (p, values.get(p, "")))
    return 0


def systemd_run(args):
    """systemd-run [--unit=N] [--collect] [--quiet] [--working-directory=D] [-E|--setenv=V=X]...
    [--] program args...: runs the command as a transient unit, outside every service: in its own
    session, with only the environment given (and a default PATH), standard streams on /dev/null.
    Returns once it runs."""
    unit = "run-%s.service" % os.urandom(8).hex()
    scope = False
    workdir = "/"
    env = {b"PATH": b"/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}
    i = 0
    while i < len(args) and args[i].startswith("-"):
        a = args[i]
        if a == "--":
            i += 1
            break
        value = None
        if a in ("-E", "--setenv", "--unit", "--working-directory", "-p", "--property"):
            i += 1
            value = args[i] if i < len(args) else ""
        elif "=" in a:
            a, value = a.split("=", 1)
        if a in ("-E", "--setenv"):
            name, _, text = value.partition("=")
            env[name.encode()] = text.encode()
        elif a == "--unit":
            unit = unit_name(value)
        elif a == "--working-directory":
            workdir = value
        elif a == "--scope":
            scope = True
        elif a in ("--collect", "-G", "--quiet", "-q", "--no-ask-password", "-p", "--property"):
            pass
        else:
            raise Failure("systemd-run: unrecognized option '%s'" % a, 1)
        i += 1
    argv = args[i:]
    if not argv:
        raise Failure("Command line to execute required.", 1)
    if scope:
        unit = unit[: -len(".service")] + ".scope" if unit.endswith(".service") else unit
    tdir = os.path.join(STATE_DIR, "transient", unit)
    os.makedirs(tdir, exist_ok=True)
    if scope:
        # A scope keeps the caller's process, environment, directory and streams: this process
        # joins the scope and becomes the command.
        write_text(os.path.join(tdir, "main.pid"), str(os.getpid()))
        write_text(os.path.join(tdir, "command"), " ".join(argv))
        os.execv(argv[0] if argv[0].startswith("/") else "/bin/" + argv[0], argv)
    ready_r, ready_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.setsid()
            os.chdir(workdir)
            null = os.open(os.devnull, os.O_RDWR)
            for fd in (0, 1, 2):
                os.dup2(null, fd)
            os.close(ready_r)
            os.set_inheritable(ready_w, False)
            signal.pthread_sigmask(signal.SIG_SETMASK, [])
            os.execve(argv[0] if argv[0].startswith("/") else "/bin/" + argv[0], argv, env)
        except BaseException:
            pass
        os._exit(203)
    os.close(ready_w)
    write_text(os.path.join(tdir, "main.pid"), str(pid))
    write_text(os.path.join(tdir, "command"), " ".join(argv))
    os.read(ready_r, 1)  # closed by the exec
    os.close(ready_r)
    return 0


def main(args):
    os.makedirs(STATE_DIR, exist_ok=True)
    append_line(os.path.join(STATE_DIR, "calls"), " ".join(args))
    flags = [a for a in args[1:] if a.startswith("--") and not a.startswith("--property")]
    names = [unit_name(a) for a in args[1:] if not a.startswith("-")]
    block = "--no-block" not in flags
    now = "--now" in flags
    verb = args[0] if args else ""
    if verb == "daemon-reload":
        return daemon_reload()
    if verb == "show":
        return show(args[1:])
    if verb == "reset-failed":
        for unit in names or [n for n in os.listdir(STATE_DIR) if "." in n and n != "calls"]:
            path = os.path.join(unit_state_dir(unit), "state")
            if read_text(path) == "failed":
                write_text(path, "inactive")
        return 0
    if not names:
        raise Failure("Too few arguments.", 1)
    status = 0
    for unit in names:
        if verb == "enable":
            status = enable(unit, now) or status
        elif verb == "disable":
            status = disable(unit, now) or status
        elif verb == "start":
            status = start(unit, block) or status
        elif verb == "stop":
            status = stop(unit, block) or status
        elif verb == "restart":
            stop(unit)
            status = start(unit, block) or status
        elif verb == "is-active":
            state = active_state(unit)
            print(state)
            status = status if state == "active" else 3
        elif verb == "is-enabled":
            enabled = os.path.exists(os.path.join(unit_state_dir(unit), "enabled"))
            print("enabled" if enabled else "disabled")
            status = status if enabled else 1
        else:
            raise Failure("Unknown command verb %s." % verb, 1)
    return status


if __name__ == "__main__":
    try:
        if os.path.basename(sys.argv[0]) == "systemd-run":
            os.makedirs(STATE_DIR, exist_ok=True)
            append_line(os.path.join(STATE_DIR, "calls"), "systemd-run " + " ".join(sys.argv[1:]))
            sys.exit(systemd_run(sys.argv[1:]))
        sys.exit(main(sys.argv[1:]))
    except Failure as failure:
        sys.stderr.write(str(failure) + "\n")
        sys.exit(failure.status)
