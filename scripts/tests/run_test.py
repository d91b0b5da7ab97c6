#!/usr/bin/python3
# scripts/run leaves nothing behind: it is run without a window against a
# build's daemon, ended one way (CASE), and afterwards none of the processes
# it recorded runs, nothing is left in its QA network namespace, its veth is
# gone, and no process of its tree survives (this test is their subreaper:
# whatever the run orphaned lands here). As root, network namespaces are made
# one after another while the run ends, as a parallel test would make them:
# the run leaves them alone, even one that gets its own namespace's number.
#   run_test.py BUILD_DIR CASE
# CASE: normal-end (no display: the run ends by itself), ctrl-c (SIGINT to
# its process group, as a terminal sends it), terminal-closed (SIGHUP to the
# group), sigterm (SIGTERM to the script alone), update (as root: the
# sample package handed to the daemon as "Install Update" hands it, then
# SIGTERM: the stand-in install restarts the daemon and the window's
# stand-in dpkg-query reports the offered version; the run removes the
# staged copy it made); on demand, not in CTest:
# window (the whole headless run with the window under Xvfb, on BUILD_DIR as
# scripts/run builds it, e.g. build/run, on the stand-ins' fixed ports).
import ctypes
import json
import os
import re
import selectors
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
PR_SET_CHILD_SUBREAPER = 36
SKIPPED = 77  # CTest's SKIP_RETURN_CODE for these cases
CASES = {
    "normal-end": (None, 0),
    "ctrl-c": ("group", signal.SIGINT),
    "terminal-closed": ("group", signal.SIGHUP),
    "sigterm": ("script", signal.SIGTERM),
    "update": ("update", signal.SIGTERM),
    "window": ("window", 0),
}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stat_fields(pid):
    """The fields of /proc/PID/stat after the name, from the state on (field 3), or []."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return []


def running(pid, start):
    """True while pid runs (a zombie has ended) as the process that started at
    `start` (field 22 of its stat): once that one has ended, the pid may name
    anybody's."""
    fields = stat_fields(pid)
    return len(fields) > 19 and fields[0] != "Z" and start is not None and int(fields[19]) == start


class Bystanders:
    """Network namespaces of another program's, made one after another while
    the run ends: one of them may get the number the run's own namespace had
    once that is freed. The run must leave them alone."""

    def __init__(self):
        self.made = []

    def make_one(self):
        self.made.append(subprocess.Popen(["unshare", "-n", "sleep", "600"], stdin=subprocess.DEVNULL,
                                          start_new_session=True))

    def end(self):
        """Ends them all; those that had ended already, as "PID: how"."""
        gone = [f"{p.pid}: exit {p.returncode}" for p in self.made if p.poll() is not None]
        for p in self.made:
            if p.poll() is None:
                p.kill()
            p.wait()
        return gone


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return "?"


def pids_in_namespace(ns):
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                if os.readlink(f"/proc/{name}/ns/net") == ns:
                    found.append(int(name))
            except OSError:
                pass
    return found


def parents():
    """{PID: PARENT} of every process that runs (a zombie has ended)."""
    found = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            fields = stat_fields(name)
            if len(fields) > 1 and fields[0] != "Z":
                found[int(name)] = int(fields[1])
    return found


def my_descendants():
    """Processes that still run below this one, at any depth."""
    parent = parents()
    me = os.getpid()
    found = []
    for pid in parent:
        up = parent[pid]
        while up > 1 and up != me:
            up = parent.get(up, 0)
        if up == me:
            found.append(pid)
    return found


def my_children():
    """Children of this process that still run; reaps those that ended."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            break
        if pid == 0:
            break
    me = os.getpid()
    return [pid for pid, parent in parents().items() if parent == me]


def read_record(path):
    """("NAME", PID, START) of each process the run recorded (START None when
    it had ended before its start time was read), its namespace and veth."""
    procs, ns, link = [], None, None
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) < 2:
                continue
            if fields[0] == "netns":
                ns = fields[1]
            elif fields[0] == "link":
                link = fields[1]
            elif fields[1].isdigit():
                start = int(fields[2]) if len(fields) > 2 and fields[2].isdigit() else None
                procs.append((fields[0], int(fields[1]), start))
    return procs, ns, link


def link_exists(name):
    return subprocess.run(["ip", "link", "show", name], capture_output=True).returncode == 0


def environ(pid):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            return dict(e.decode(errors="replace").partition("=")[::2] for e in f.read().split(b"\0") if e)
    except OSError:
        return {}


def staged_copies():
    try:
        return sorted(os.listdir("/var/lib/maelo/update"))
    except OSError:
        return []


def until(what, check, timeout):
    end = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.05)


def hand_over_update(output, record):
    """Hands the sample package to the daemon as the window does; the problems seen."""
    run_dir = next((m.group(1) for line in output for m in [re.search(r"(/tmp/maelo-run-[^/]+)/standins\.log", line)] if m), None)
    bus = next((line.split(": ", 1)[1] for line in output if line.startswith("Private system bus: ")), None)
    if not run_dir or not bus:
        return [f"the run printed no folder or bus address: {output}"]
    query = [os.path.join(run_dir, "window-bin", "dpkg-query"), "-W", "-f", "${Version}", "zorvik-maelo-table"]
    problems = []

    def installed():
        try:
            return subprocess.run(query, capture_output=True, text=True).stdout
        except OSError as e:
            return f"({e.strerror})"

    before = installed()
    if before != app_version():
        problems.append(f"before the update the stand-in dpkg-query answers '{before}', not the window's {app_version()}")
    drop = "/var/tmp/zorvik-maelo-table-update.deb"
    if os.path.exists(drop):
        return problems + [f"{drop} is there already (another run's?)"]
    subprocess.run(["cp", os.path.join(run_dir, "zorvik-maelo-table_0.3.9_all.deb"), drop], check=True)
    daemons = lambda: [(pid, start) for name, pid, start in read_record(record)[0] if name == "daemon"]
    first = daemons()
    call = subprocess.run(
        ["busctl", "--system", "call", "ai.zorvik.flashworker", "/ai/zorvik/flashworker",
         "ai.zorvik.flashworker.FlashInterface", "ExecuteCommand", "s",
         json.dumps({"command_type": "update_app_start", "payload": json.dumps({"file_name": "zorvik-maelo-table-update.deb"})})],
        env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus), capture_output=True, text=True)
    if call.returncode != 0:
        return problems + [f"update_app_start was refused: {call.stderr}"]
    try:
        # The stand-in install restarts the daemon: a second daemon is recorded and runs.
        until("the stand-in install to restart the daemon",
              lambda: any(d not in first and running(*d) for d in daemons()), 60)
        until("the stand-in dpkg-query to answer the offered version",
              lambda: installed() == "0.3.9", 10)
    except AssertionError as e:
        problems.append(str(e))
    return problems


def app_version():
    with open(os.path.join(ROOT, "station/config/app_config.hpp")) as f:
        return re.search(r'inline constexpr std::string_view VERSION = "([^"]*)";', f.read()).group(1)


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in CASES:
        print(f"usage: run_test.py BUILD_DIR {'|'.join(CASES)}", file=sys.stderr)
        return 2
    build, case = os.path.realpath(sys.argv[1]), sys.argv[2]
    target, sig = CASES[case]
    as_root = os.geteuid() == 0
    if target == "update" and not as_root:
        print("SKIP: needs root: the daemon opens the package with the caller's ids and stages it in /var/lib/maelo/update")
        return SKIPPED
    staged_before = staged_copies()
    staging_existed = os.path.exists("/var/lib/maelo")
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")
    work = tempfile.mkdtemp(prefix="maelo-run-test-")
    record = os.path.join(work, "pids")
    env = dict(os.environ)
    if target == "window":
        # The window's build holds the stand-ins' addresses: their own ports.
        env.update(MAELO_BUILD_DIR=build, MAELO_RUN_PIDS=record, DISPLAY="")
        for name in ("MAELO_RUN_WINDOW", "MAELO_RUN_BACKEND_PORT", "MAELO_RUN_IDP_PORT"):
            env.pop(name, None)
    else:
        env.update(
            MAELO_BUILD_DIR=build, MAELO_REBUILD="0", MAELO_RUN_WINDOW="0", MAELO_RUN_PIDS=record,
            MAELO_RUN_BACKEND_PORT=str(free_port()), MAELO_RUN_IDP_PORT=str(free_port()),
            # The run waits for a signal while there is a display; it opens none without a window.
            DISPLAY="" if target is None else ":maelo-run-test",
        )
    stderr = open(os.path.join(work, "stderr.txt"), "w+")
    # A session of its own, as a terminal's job has its own process group.
    run = subprocess.Popen(["bash", os.path.join(ROOT, "scripts/run")], env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=stderr, start_new_session=True)
    output = []
    problems = []
    try:
        sel = selectors.DefaultSelector()
        sel.register(run.stdout, selectors.EVENT_READ)
        pending = b""

        def read_some():
            nonlocal pending
            for _ in sel.select(0.1):
                chunk = os.read(run.stdout.fileno(), 65536)
                if not chunk:
                    return False
                pending += chunk
                *lines, pending = pending.split(b"\n")
                output.extend(line.decode(errors="replace") for line in lines)
            return True

        def up():
            read_some()
            return any("the daemon is on the bus" in line for line in output) or run.poll() is not None

        if target == "window":
            until("the headless run to end by itself", lambda: (read_some() or True) and run.poll() is not None, 1800)
        else:
            until("the run to bring everything up", up, 240)
        procs, ns, link = read_record(record)
        names = [name for name, _, _ in procs]
        wanted = ["bus", "standins", "daemon-loop", "daemon"] + (["qa-namespace", "qa-agent"] if as_root else [])
        if target == "window":
            wanted += ["xvfb", "window"]
            if not any(line.startswith("Screenshot after \"Sign In\"") for line in output):
                problems.append("the headless run did not sign in")
        for want in wanted:
            if want not in names:
                problems.append(f"the run recorded no {want} (recorded: {names})")
        if as_root and not (ns and link):
            problems.append(f"the run recorded no QA namespace or veth ({ns}, {link})")
        if target in ("group", "script", "update"):
            daemon_env = [environ(pid) for name, pid, _ in procs if name == "daemon"]
            runtime = daemon_env[0].get("RUNTIME_DIRECTORY", "") if daemon_env else ""
            if not runtime.startswith("/tmp/maelo-run-"):
                problems.append(f"the daemon records its process groups in '{runtime or '/run/maelo_daemon'}', outside the run's folder")
        if target == "update":
            problems += hand_over_update(output, record)
            procs, ns, link = read_record(record)
        if target in ("group", "script", "update"):
            if run.poll() is not None:
                problems.append(f"the run ended before it was signalled (exit {run.returncode})")
            # While it runs, what it recorded is what runs: the agent itself, not a shell around it.
            for name, pid, _ in procs:
                if name == "qa-agent" and "qa_agent.py" not in cmdline(pid):
                    problems.append(f"the recorded QA agent {pid} is '{cmdline(pid)}', not the agent")
            # (A daemon the stand-in install restarted has ended: its successor runs.)
            last_daemon = max((i for i, (name, _, _) in enumerate(procs) if name == "daemon"), default=-1)
            for i, (name, pid, start) in enumerate(procs):
                if not running(pid, start) and not (name == "daemon" and i != last_daemon):
                    problems.append(f"{name} ({pid}) was not running before the end")
            if ns and not pids_in_namespace(ns):
                problems.append(f"nothing runs in the QA namespace {ns} before the end")
            if target == "group":
                os.killpg(run.pid, sig)
            else:
                os.kill(run.pid, sig)
        bystanders = Bystanders()

        def ended():
            read_some()
            if ns and len(bystanders.made) < 60:
                bystanders.make_one()
            return run.poll() is not None

        until("the run to end", ended, 120)
        while read_some():
            pass
        gone = bystanders.end()
        if gone:
            problems.append(f"the run ended processes in namespaces not its own, made as it ended: {gone}")
        expected = 0 if sig == 0 else 128 + sig
        if run.returncode != expected:
            problems.append(f"the run ended with {run.returncode}, not {expected}")
        stderr.seek(0)
        if any("lost the connection to the bus" in line.lower() for line in output + stderr.read().splitlines()):
            problems.append("the daemon lost its bus at the run's end: the bus ended before the daemon")
        if target is None:
            # Without a window and a display nothing waits for a sign-in or a Ctrl-C.
            for said in ("Sign In", "Ctrl-C"):
                if any(said in line for line in output):
                    problems.append(f"a run that ends by itself says '{said}'")
        if target == "update":
            left_staged = [n for n in staged_copies() if n not in staged_before]
            if left_staged:
                problems.append(f"the run left its staged copies in /var/lib/maelo/update: {left_staged}")
            if not staging_existed and os.path.exists("/var/lib/maelo"):
                problems.append("the run left /var/lib/maelo, which it made")

        # Once the run's namespace is gone its number may name anybody's (a
        # parallel test's): what is in it counts only below this process, the
        # subreaper of everything the run started.
        def in_run_namespace():
            if not ns:
                return []
            mine = set(my_descendants())
            return [pid for pid in pids_in_namespace(ns) if pid in mine]

        # Nothing stays: ending processes are given a moment, not a pass.
        def left():
            survivors = [f"{name} {pid}: {cmdline(pid)}" for name, pid, start in procs if running(pid, start)]
            survivors += [f"in the QA namespace {pid}: {cmdline(pid)}" for pid in in_run_namespace()]
            survivors += [f"orphan {pid}: {cmdline(pid)}" for pid in my_children()]
            if link and link_exists(link):
                survivors.append(f"the veth {link}")
            return survivors

        try:
            until("nothing of the run to be left", lambda: not left(), 10)
        except AssertionError:
            problems += [f"left behind: {s}" for s in left()]
            # Reported, then ended here, so that a failing run leaves nothing either.
            for pid in {pid for _, pid, start in procs if running(pid, start)} | set(in_run_namespace()) | set(my_children()):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            if link:
                subprocess.run(["ip", "link", "del", link], capture_output=True)
    except AssertionError as e:
        problems.append(str(e))
    finally:
        if run.poll() is None:
            os.killpg(run.pid, signal.SIGKILL)
            run.wait()
    if problems:
        stderr.seek(0)
        print(f"FAIL: scripts/run ({case})")
        for p in problems:
            print(f"  {p}")
        print("  output:\n    " + "\n    ".join(output))
        print("  standard error:\n    " + "\n    ".join(stderr.read().splitlines()[-60:]))
        return 1
    print(f"PASS: scripts/run ({case}) ended everything it started: {', '.join(f'{n} {p}' for n, p, _ in procs)}")
    subprocess.run(["rm", "-rf", work])
    return 0


if __name__ == "__main__":
    sys.exit(main())
