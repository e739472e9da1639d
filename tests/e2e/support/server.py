"""A zarbo server in a child process, with its console lines collected."""
import json
import os
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.02)
    return False


class ServerProcess:
    """Starts `support/server_main.py` with the given keyword settings."""

    def __init__(self, env=None, cwd=None, cpus=None, **kwargs):
        self.kwargs = kwargs
        self.port = kwargs.get("port", 9000)
        self.frontend_port = kwargs.get("frontend_port", 8888)
        self.out = []
        self.err = []
        self._cond = threading.Condition()
        full_env = dict(os.environ)
        full_env.update(env or {})
        cmd = [sys.executable, os.path.join(HERE, "server_main.py"), json.dumps(kwargs)]
        if cpus is not None:  # confine the process to these CPUs
            cmd = ["taskset", "-c", cpus] + cmd
        self.proc = subprocess.Popen(
            cmd,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=full_env, cwd=cwd, text=True, bufsize=1)
        for stream, sink in ((self.proc.stdout, self.out), (self.proc.stderr, self.err)):
            threading.Thread(target=self._pump, args=(stream, sink), daemon=True).start()
        self.wait_line("[harness] ready")

    def _pump(self, stream, sink):
        for line in stream:
            with self._cond:
                sink.append(line.rstrip("\n"))
                self._cond.notify_all()

    def command(self, cmd):
        before = self._done_count(cmd)
        self.proc.stdin.write(cmd + "\n")
        self.proc.stdin.flush()
        self.wait_line(f"[harness] done {cmd}", count=before + 1)

    def _done_count(self, cmd):
        with self._cond:
            return sum(1 for l in self.out if l == f"[harness] done {cmd}")

    def start(self, wait=True):
        self.command("start")
        if wait:
            assert wait_port(self.port), "gRPC port never opened"

    def stop(self, grace=None):
        self.command("stop" if grace is None else f"grace-stop {grace}")

    def wait(self, timeout=None):
        """What Server.wait answered: "True", "False" or "error: ..."."""
        cmd = f"await {'none' if timeout is None else timeout}"
        self.command(cmd)  # its answer comes before its "done" line
        return [l for l in self.lines() if l.startswith("[harness] waited ")][-1].split(" ", 2)[2]

    def wait_line(self, text, timeout=10.0, stream="out", start=0, count=1):
        """Waits until `count` lines of `stream` contain `text`."""
        sink = self.out if stream == "out" else self.err
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [l for l in sink[start:] if text in l]
                if len(found) >= count:
                    return found[count - 1]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        f"no line with {text!r} on std{stream}; out={self.out[-30:]} err={self.err[-30:]}")
                self._cond.wait(min(left, 0.1))

    def lines(self, stream="out"):
        with self._cond:
            return list(self.out if stream == "out" else self.err)

    def exit(self, timeout=15.0):
        """Asks the interpreter to exit normally and returns its exit code."""
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("exit\n")
                self.proc.stdin.flush()
            except BrokenPipeError:
                pass
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("server process did not exit")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
