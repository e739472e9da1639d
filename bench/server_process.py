"""Shared pieces of the bench/*.py drivers: a zarbo server in its own process
(read from /proc for memory and CPU), the viewer load client, machine load."""
import json
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")

# The server process. Commands on stdin: "heap" answers the C heap's bytes
# in use, free inside the heap, and in mmapped chunks (glibc mallinfo2);
# "trim" returns free heap memory to the system first (malloc_trim).
_SERVER_MAIN = """
import ctypes, json, sys, zarbo

class MallInfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
        "fsmblks", "uordblks", "fordblks", "keepcost")]

libc = ctypes.CDLL("libc.so.6")
libc.mallinfo2.restype = MallInfo2
kw = json.loads(sys.argv[1])
s = zarbo.Server(**kw)
s.start()
for line in sys.stdin:
    cmd = line.strip()
    if cmd == "trim":
        libc.malloc_trim(0)
    if cmd in ("heap", "trim"):
        m = libc.mallinfo2()
        print("heap", m.uordblks, m.fordblks, m.hblkhd, flush=True)
s.stop()
"""


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"port {port} never opened")


class Server:
    """`zarbo.Server(**settings)` in a child process; console lines go to files
    in `workdir` (stdout.log, stderr.log)."""

    def __init__(self, build_dir, workdir, env=None, cpus=None, **settings):
        self.settings = settings
        self.port = settings["port"]
        self.workdir = workdir
        full_env = dict(os.environ if env is None else env)
        full_env["PYTHONPATH"] = os.path.join(os.path.abspath(build_dir), "python")
        cmd = ["/usr/bin/python3", "-c", _SERVER_MAIN, json.dumps(settings)]
        if cpus:
            cmd = ["taskset", "-c", cpus] + cmd
        self.out_path = os.path.join(workdir, "stdout.log")
        self.err_path = os.path.join(workdir, "stderr.log")
        self._out = open(self.out_path, "wb")
        self._err = open(self.err_path, "wb")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=self._out,
                                     stderr=self._err, env=full_env, text=True)
        self.pid = self.proc.pid
        wait_port(self.port)

    def status(self, key):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        raise KeyError(key)

    def rss_kib(self):
        return self.status("VmRSS")

    def threads(self):
        return self.status("Threads")

    def cpu_seconds(self):
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK

    def thread_tids(self, name_prefix):
        out = []
        for tid in os.listdir(f"/proc/{self.pid}/task"):
            try:
                with open(f"/proc/{self.pid}/task/{tid}/comm") as f:
                    if f.read().startswith(name_prefix):
                        out.append(int(tid))
            except OSError:
                pass
        return out

    def heap(self, trim=False):
        """C heap of the server in KiB: in use, free in the heap, mmapped."""
        before = self._heap_lines()
        self.proc.stdin.write("trim\n" if trim else "heap\n")
        self.proc.stdin.flush()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            lines = self._heap_lines()
            if len(lines) > len(before):
                used, free, mapped = (int(x) // 1024 for x in lines[-1].split()[1:4])
                return {"in_use_kib": used, "free_kib": free, "mmapped_kib": mapped}
            time.sleep(0.05)
        raise RuntimeError("no heap answer")

    def _heap_lines(self):
        with open(self.out_path, errors="replace") as f:
            return [l for l in f.read().splitlines() if l.startswith("heap ")]

    def stderr_lines(self):
        with open(self.err_path, errors="replace") as f:
            return f.read().splitlines()

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=10)
            except (subprocess.TimeoutExpired, BrokenPipeError):
                self.proc.kill()
                self.proc.wait()
        self._out.close()
        self._err.close()


class Cpu:
    """CPU seconds of a process and of the whole machine over an interval."""

    def __init__(self, server):
        self.server = server
        self.t0 = time.monotonic()
        self.p0 = server.cpu_seconds()
        self.m0 = machine_busy_seconds()

    def stop(self):
        wall = time.monotonic() - self.t0
        proc = self.server.cpu_seconds() - self.p0
        machine = machine_busy_seconds() - self.m0
        return {"wall_s": wall, "server_cpu_pct": 100 * proc / wall,
                "machine_busy_pct": 100 * machine / wall}


def machine_busy_seconds():
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:]]
    idle = v[3] + v[4]
    return (sum(v[:8]) - idle) / CLK_TCK


def loadavg():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def build_client(tmp):
    """Compiles the viewer load client into `tmp`."""
    out = os.path.join(tmp, "viewer_load_client")
    subprocess.run(["g++", "-O2", "-std=c++20", os.path.join(HERE, "viewer_load_client.cc"),
                    "-lnghttp2", "-o", out], check=True)
    return out


class LoadClient:
    """The viewer load client, driven line by line."""

    def __init__(self, binary, port, token=None, cpus=None):
        cmd = [binary, "--port", str(port)]
        if token:
            cmd += ["--token", token]
        if cpus:
            cmd = ["taskset", "-c", cpus] + cmd
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)

    def _send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def _line(self):
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("load client ended")
        return line.split()

    def open(self, n, per_conn):
        """Opens n streams in one burst; (assigned, failed, seconds, connect
        latency percentiles p50, p90, p99, max in ms)."""
        self._send(f"open {n} {per_conn}")
        o = self._line()
        c = self._line()
        return (int(o[1]), int(o[2]), float(o[3]),
                {k: int(v) / 1000 for k, v in zip(("p50", "p90", "p99", "max"), c[1:])})

    def ids(self):
        self._send("ids")
        out = []
        while True:
            w = self._line()
            if w[0] == "ids":
                return out
            out.append((int(w[1]), w[2] if len(w) > 2 else ""))

    def measure(self, seconds, path):
        self._send(f"measure {seconds} {path}")
        w = self._line()
        return {"results": int(w[1]), "heartbeats": int(w[2]), "gaps": int(w[3]),
                "client_cpu_s": float(w[4])}

    def status(self):
        self._send("status")
        w = self._line()
        return {"streams": int(w[1]), "open": int(w[2]), "closed": int(w[3]),
                "heartbeats": int(w[4]), "results": int(w[5])}

    def close(self):
        self._send("close")
        self._line()

    def quit(self):
        if self.proc.poll() is None:
            self._send("quit")
            self.proc.wait(timeout=10)


def make_workdir(prefix):
    return tempfile.mkdtemp(prefix=prefix)


def remove_workdir(path):
    shutil.rmtree(path, ignore_errors=True)


def log(*args):
    print(*args, file=sys.stderr, flush=True)
