#!/usr/bin/env python3
"""Stand-in daemon for tests of commands that signal the daemon.

This is NOT the daemon: it only answers the way callers rely on. Run it as

  fakedaemon.py zelkctl daemon

with ZELK_DATA set (its command line then holds "zelkctl" and "daemon", so
the controller takes it for the daemon). It writes its pid to
$ZELK_DATA/run/daemon.pid and, when state.json is missing, a state with
phase "running" (or the held phase).

On SIGUSR1 or SIGUSR2 it appends one line to run/fakedaemon.log:
  "USR1 lock=free" or "USR2 lock=busy"
where lock tells whether a non-blocking flock of run/store.lock succeeded
inside the handler, and rewrites state.json with a new gen and its own pid
as daemon_pid (callers take only that as the answer). Control file
run/fakedaemon.json (read at each signal):
  {"reload_error": "text",   written into the new state
   "hold": "starting",       phase written instead of "running"
   "silent": true}           log the signal but write no new state
SIGTERM ends it (phase "stopped" written, daemon.pid removed).
"""
import fcntl
import json
import os
import signal
import sys
import time

RUN = os.path.join(os.environ.get("ZELK_DATA", "/data/adb/Zelkarn"), "run")


def path(name):
    return os.path.join(RUN, name)


def control():
    try:
        with open(path("fakedaemon.json")) as f:
            c = json.load(f)
        return c if isinstance(c, dict) else {}
    except (OSError, ValueError):
        return {}


def read_state():
    try:
        with open(path("state.json")) as f:
            s = json.load(f)
        return s if isinstance(s, dict) else {}
    except (OSError, ValueError):
        return {}


def write_state(s):
    tmp = path("state.json.fake")
    with open(tmp, "w") as f:
        json.dump(s, f)
    os.replace(tmp, path("state.json"))


def lock_free():
    fd = os.open(path("store.lock"), os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        fcntl.flock(fd, fcntl.LOCK_UN)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


def on_reload(signum):
    name = "USR1" if signum == signal.SIGUSR1 else "USR2"
    free = lock_free()
    with open(path("fakedaemon.log"), "a") as f:
        f.write("%s lock=%s\n" % (name, "free" if free else "busy"))
    c = control()
    if c.get("silent"):
        return
    s = read_state()
    s["phase"] = c.get("hold") or "running"
    s["gen"] = time.time_ns()
    s["daemon_pid"] = os.getpid()
    s["reload_error"] = c.get("reload_error", "")
    write_state(s)


def on_term():
    s = read_state()
    s["phase"] = "stopped"
    write_state(s)
    try:
        os.unlink(path("daemon.pid"))
    except OSError:
        pass
    os._exit(0)


SIGNALS = {signal.SIGUSR1, signal.SIGUSR2, signal.SIGHUP, signal.SIGTERM}


def main():
    # Blocked before anyone can learn the pid: a signal that comes at any
    # moment stays pending until the loop below takes it.
    signal.pthread_sigmask(signal.SIG_BLOCK, SIGNALS)
    os.makedirs(RUN, exist_ok=True)
    if not os.path.exists(path("state.json")):
        write_state({"phase": control().get("hold") or "running", "gen": time.time_ns(),
                     "started_at": int(time.time()), "daemon_pid": os.getpid()})
    with open(path("daemon.pid"), "w") as f:
        f.write(str(os.getpid()))
    while True:
        info = signal.sigwaitinfo(SIGNALS)
        if info.si_signo == signal.SIGTERM:
            on_term()
        else:
            on_reload(info.si_signo)


if __name__ == "__main__":
    sys.exit(main())
