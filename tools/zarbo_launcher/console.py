"""Stamps console lines with time and level when a person is watching.

The server writes its lines straight to file descriptors 1 and 2. On a
terminal, both are routed through pipes and every line comes out with a
timestamp and a level (standard output "info", standard error "warn").
Under a service manager, which stamps lines itself, nothing changes.
"""
import os
import sys
import threading
import time

LEVELS = {1: "info ", 2: "warn "}


def _write_all(fd, data):
    while data:
        data = data[os.write(fd, data):]


def _stamp():
    now = time.time()
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(now)) + f".{int(now % 1 * 1000):03d}"


class StampedConsole:
    """While active, lines written to fds 1 and 2 reach the terminal stamped."""

    def __init__(self):
        self._saved = {}
        self._threads = []

    def start(self):
        sys.stdout.flush()
        sys.stderr.flush()
        for fd in (1, 2):
            read_end, write_end = os.pipe()
            self._saved[fd] = os.dup(fd)
            os.dup2(write_end, fd)
            os.close(write_end)
            t = threading.Thread(target=self._pump, args=(read_end, self._saved[fd], LEVELS[fd]),
                                 name=f"console {fd}", daemon=True)
            t.start()
            self._threads.append(t)

    @staticmethod
    def _pump(read_end, target, level):
        pending = b""
        with os.fdopen(read_end, "rb", buffering=0) as src:
            while chunk := src.read(65536):
                pending += chunk
                *lines, pending = pending.split(b"\n")
                if lines:
                    out = b"".join(f"{_stamp()} {level}".encode() + l + b"\n" for l in lines)
                    _write_all(target, out)
        if pending:
            _write_all(target, f"{_stamp()} {level}".encode() + pending + b"\n")

    def stop(self):
        """Puts the original descriptors back and writes what is left."""
        sys.stdout.flush()
        sys.stderr.flush()
        for fd, saved in self._saved.items():
            os.dup2(saved, fd)  # closes the pipe's last write end
        for t in self._threads:
            t.join(timeout=1)
        for saved in self._saved.values():
            os.close(saved)
        self._saved.clear()


def stamped_if_terminal():
    """A started StampedConsole when standard error is a terminal, else None."""
    if not os.isatty(2):
        return None
    console = StampedConsole()
    console.start()
    return console
