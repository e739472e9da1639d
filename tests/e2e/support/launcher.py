"""tools/zarbo-serve (or an installed zarbo-serve) in a child process, with
its console lines collected."""
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
LAUNCHER = os.path.normpath(os.path.join(HERE, "..", "..", "..", "tools", "zarbo-serve"))


class Launcher:
    def __init__(self, *args, env=None, cwd=None, program=None):
        """`program`: the installed launcher to run instead of the checkout's."""
        self.out, self.err = [], []
        self._cond = threading.Condition()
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
        return code

    def signal(self, sig):
        self.proc.send_signal(sig)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
