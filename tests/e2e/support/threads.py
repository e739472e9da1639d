"""The scheduling policy of a process's threads, read from /proc."""
import os
import subprocess
import sys
import time


def policies(pid, name_prefix, timeout=10.0):
    """{thread name: policy number} of the threads whose name starts so,
    once there is one."""
    deadline = time.monotonic() + timeout
    while True:
        found = _policies(pid, name_prefix)
        if found or time.monotonic() > deadline:
            return found
        time.sleep(0.05)


def _policies(pid, name_prefix):
    found = {}
    task = f"/proc/{pid}/task"
    for tid in os.listdir(task):
        try:
            with open(f"{task}/{tid}/stat") as f:
                stat = f.read()
        except OSError:
            continue  # ended meanwhile
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        if name.startswith(name_prefix):
            # Field 41 of stat; 39 of those after the name.
            found[f"{name} {tid}"] = int(stat[stat.rindex(")") + 2:].split()[38])
    return found


def process_may_run_realtime():
    """Whether a process of this user may make a thread real-time (root, or
    a raised RLIMIT_RTPRIO)."""
    try_it = "import os; os.sched_setscheduler(0, os.SCHED_RR, os.sched_param(1))"
    return subprocess.run([sys.executable, "-c", try_it],
                          capture_output=True).returncode == 0


def sanitized_tree(build_dir):
    """Whether the tree under test is built with sanitizers, where audio
    threads stay ordinary."""
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            return any(l.startswith("ZARBO_SANITIZE:") and l.strip().split("=", 1)[1]
                       for l in f)
    except OSError:
        return False
