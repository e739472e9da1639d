"""What to print when a test hangs: the Python stacks of this process and
the native stacks of every process the test started, so that a hang in CI
says where it is without a second run."""
import faulthandler
import os
import shutil
import subprocess
import sys

from support.sanitizer import without_preload


def _children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def _descendants(pid):
    found = []
    for child in _children(pid):
        found.append(child)
        found.extend(_descendants(child))
    return found


def _command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return "?"


def report_hang(test, out=sys.stderr):
    print(f"\n==== {test} hangs: stacks of the test process", file=out, flush=True)
    faulthandler.dump_traceback(file=out, all_threads=True)
    gdb = shutil.which("gdb")
    for pid in _descendants(os.getpid()):
        print(f"==== process {pid}: {_command_line(pid)}", file=out, flush=True)
        if gdb is None:
            continue
        try:
            r = subprocess.run(
                [gdb, "-batch", "-nx", "-p", str(pid), "-ex", "thread apply all bt 30"],
                capture_output=True, text=True, timeout=30, env=without_preload())
            print(r.stdout[-40000:], file=out, flush=True)
        except subprocess.TimeoutExpired:
            print("(gdb did not answer in time)", file=out, flush=True)
