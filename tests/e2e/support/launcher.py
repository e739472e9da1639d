"""tools/zarbo-serve (or an installed zarbo-serve) in a child process, with
its console lines collected."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
LAUNCHER = os.path.normpath(os.path.join(HERE, "..", "..", "..", "tools", "zarbo-serve"))


KEY_IN_ADDRESS = re.compile(r"#key=([A-Za-z0-9_-]+)")


class Launcher:
    """`state` is the launcher's $XDG_STATE_HOME, where it keeps its
    controller key; by default a folder of its own, removed at the end, so
    no test reads or leaves a key in the home folder. `program`: the
    installed launcher to run instead of the checkout's."""

    def __init__(self, *args, env=None, cwd=None, state=None, program=None):
        self.out, self.err = [], []
        self._cond = threading.Condition()
        self._own_state = None
        if state is None:
            state = self._own_state = tempfile.mkdtemp(prefix="zarbo-launcher-state-")
        env = dict(os.environ if env is None else env)
        env.pop("STATE_DIRECTORY", None)
        env.pop("ZARBO_CONTROLLER_KEY", None)
        env["XDG_STATE_HOME"] = str(state)
        cmd = [str(program)] if program else [sys.executable, LAUNCHER]
        self.proc = subprocess.Popen(
            [*cmd, *args], stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=cwd,
            text=True, bufsize=1)
        self._pumps = [threading.Thread(target=self._pump, args=(s, sink), daemon=True)
                       for s, sink in ((self.proc.stdout, self.out), (self.proc.stderr, self.err))]
        for t in self._pumps:
            t.start()

    def _pump(self, stream, sink):
        for line in stream:
            with self._cond:
                sink.append(line.rstrip("\n"))
                self._cond.notify_all()

    def wait_line(self, text, stream="out", timeout=15.0):
        sink = self.out if stream == "out" else self.err
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for l in sink:
                    if text in l:
                        return l
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no line with {text!r} on std{stream}; "
                                         f"out={self.out[-20:]} err={self.err[-20:]}")
                self._cond.wait(min(left, 0.1))

    def printed_key(self, timeout=15.0):
        """The controller key in the printed controller address."""
        line = self.wait_line("controller address: ", timeout=timeout)
        found = KEY_IN_ADDRESS.search(line)
        assert found, line
        return found.group(1)

    def lines(self, stream="out"):
        with self._cond:
            return list(self.out if stream == "out" else self.err)

    def wait(self, timeout):
        """The exit status; fails when the process is still running."""
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError(f"launcher still running; out={self.out[-20:]} err={self.err[-20:]}")
        for t in self._pumps:
            t.join(5)
        self._remove_state()
        return code

    def signal(self, sig):
        self.proc.send_signal(sig)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._remove_state()

    def _remove_state(self):
        if self._own_state:
            shutil.rmtree(self._own_state, ignore_errors=True)
            self._own_state = None
