#!/usr/bin/python3
# Runs a command in a terminal of its own (a new pseudo-terminal as its
# controlling terminal and standard streams), as a maker runs it, and types
# ANSWER followed by Enter once the terminal has shown PROMPT (the whole of
# it, as a dialog draws it last). Everything the terminal shows is copied to
# standard output; the exit status is the command's.
#   in_terminal.py PROMPT ANSWER -- COMMAND...
import os
import pty
import select
import sys
import time

LIMIT_S = 900


def main():
    if len(sys.argv) < 5 or sys.argv[3] != "--":
        print("usage: in_terminal.py PROMPT ANSWER -- COMMAND...", file=sys.stderr)
        return 2
    prompt, answer, command = sys.argv[1].encode(), sys.argv[2].encode(), sys.argv[4:]
    pid, master = pty.fork()
    if pid == 0:
        os.execvp(command[0], command)
    seen = b""
    answered = False
    end = time.monotonic() + LIMIT_S
    while time.monotonic() < end:
        ready, _, _ = select.select([master], [], [], 1.0)
        if not ready:
            continue
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the terminal's other side closed: the command ended
            break
        if not chunk:
            break
        sys.stdout.buffer.write(chunk)
        sys.stdout.flush()
        if not answered:
            seen = (seen + chunk)[-65536:]
            if prompt in seen:
                os.write(master, answer + b"\r")
                answered = True
    else:
        os.kill(pid, 9)
        print(f"\nin_terminal.py: the command did not end within {LIMIT_S} s", file=sys.stderr)
    _, status = os.waitpid(pid, 0)
    if not answered:
        print(f"\nin_terminal.py: the terminal never showed {prompt.decode()!r}", file=sys.stderr)
    return os.waitstatus_to_exitcode(status)


if __name__ == "__main__":
    sys.exit(main())
