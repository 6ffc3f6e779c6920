#!/usr/bin/env python3
"""Runs a command on a terminal of its own (a pseudo-terminal), as a terminal
window started by the desktop would:
  pty_run.py waits  PROMPT COMMAND...   the command shows PROMPT and then
                                       waits: once the prompt is out, it
                                       reads its terminal, and ends after Enter
  pty_run.py closes PROMPT COMMAND...   the command ends by itself, never
                                       showing PROMPT, with no key pressed
Prints what the command showed (without the terminal's CRs) on standard
output and exits with the command's status; exits 99 with the reason on
standard error when the command does not behave as told. A command that has
shown nothing new for 60 seconds is taken as hung and ends the check."""
import os
import pty
import select
import signal
import sys
import time

QUIET_LIMIT = 60.0
# The number of the read system call, by machine.
READ_CALL = {"x86_64": 0, "aarch64": 63, "riscv64": 63, "i686": 3, "i386": 3, "armv7l": 3}


def reads_its_terminal(pid):
    """Whether the process `pid` is in a read of its standard input, as its
    system call (/proc/PID/syscall) tells; where that cannot be read, whether
    it is still there at all."""
    try:
        with open("/proc/%d/syscall" % pid) as f:
            fields = f.read().split()
        number = READ_CALL[os.uname().machine]
    except (OSError, KeyError):
        return os.waitpid(pid, os.WNOHANG)[0] == 0
    return len(fields) > 1 and fields[0] == str(number) and int(fields[1], 16) == 0


def read_some(fd):
    """What the terminal shows next, b"" at its end, None when nothing comes
    within the limit."""
    ready, _, _ = select.select([fd], [], [], QUIET_LIMIT)
    if not ready:
        return None
    try:
        return os.read(fd, 4096)
    except OSError:  # EIO: the command and all it started are gone
        return b""


def main():
    mode, prompt, command = sys.argv[1], sys.argv[2].encode(), sys.argv[3:]
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(command[0], command)
    shown = b""

    def give_up(reason):
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        sys.stdout.write(shown.replace(b"\r", b"").decode(errors="replace"))
        print("FAILED: %s" % reason, file=sys.stderr)
        sys.exit(99)

    if mode == "waits":
        while prompt not in shown:
            chunk = read_some(fd)
            if chunk is None:
                give_up("no prompt within %d quiet seconds" % QUIET_LIMIT)
            if not chunk:
                give_up("the command ended without showing the prompt")
            shown += chunk
        # Once the prompt is out, the command either ends (it does not wait)
        # or comes to read its terminal (it waits for Enter).
        waited = 0.0
        while not reads_its_terminal(pid):
            ended, status = os.waitpid(pid, os.WNOHANG)
            if ended:
                sys.stdout.write(shown.replace(b"\r", b"").decode(errors="replace"))
                print("FAILED: the command ended after the prompt without waiting for Enter", file=sys.stderr)
                sys.exit(99)
            if waited > QUIET_LIMIT:
                give_up("the command neither ended nor read its terminal within %d seconds" % QUIET_LIMIT)
            time.sleep(0.05)
            waited += 0.05
        os.write(fd, b"\r")
    while True:
        chunk = read_some(fd)
        if chunk is None:
            give_up("the command did not end within %d quiet seconds" % QUIET_LIMIT)
        if not chunk:
            break
        shown += chunk
    _, status = os.waitpid(pid, 0)
    text = shown.replace(b"\r", b"").decode(errors="replace")
    sys.stdout.write(text)
    if mode == "closes" and prompt in shown:
        print("FAILED: the command showed the prompt", file=sys.stderr)
        sys.exit(99)
    sys.exit(os.waitstatus_to_exitcode(status) if os.WIFEXITED(status) else 98)


if __name__ == "__main__":
    main()
