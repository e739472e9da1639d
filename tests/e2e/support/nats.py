"""Real nats-server processes with JetStream, on free loopback ports."""
import os
import shutil
import signal
import subprocess
import tempfile
import time

from .server import free_port, wait_port

NATS_SERVER = shutil.which("nats-server") or "/usr/sbin/nats-server"


class NatsServer:
    """One nats-server with JetStream in a temporary store folder. `user`
    and `password` turn on authorization; `routes` (a list of cluster
    ports) joins a NATS cluster."""

    def __init__(self, user=None, password=None, cluster_port=None, routes=(), name=None):
        self.port = free_port()
        self.dir = tempfile.mkdtemp(prefix="zarbo-nats-")
        self.user, self.password = user, password
        self.cluster_port, self.routes = cluster_port, list(routes)
        self.name = name or f"n{self.port}"
        self.proc = None
        self.start()

    def url(self, user=None, password=None):
        user = self.user if user is None else user
        password = self.password if password is None else password
        auth = f"{user}:{password}@" if user else ""
        return f"nats://{auth}127.0.0.1:{self.port}"

    def start(self):
        conf = os.path.join(self.dir, "nats.conf")
        with open(conf, "w") as f:
            if self.user:
                f.write(f'authorization {{ user: "{self.user}", password: "{self.password}" }}\n')
            if self.cluster_port:
                routes = ", ".join(f"nats-route://127.0.0.1:{p}" for p in self.routes)
                f.write(f'cluster {{ name: "zarbo", listen: "127.0.0.1:{self.cluster_port}", '
                        f'routes: [{routes}] }}\n')
        self.log = open(os.path.join(self.dir, "nats.log"), "a")
        self.proc = subprocess.Popen(
            [NATS_SERVER, "-a", "127.0.0.1", "-p", str(self.port), "-js",
             "-sd", os.path.join(self.dir, "store"), "-n", self.name, "-c", conf],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        assert wait_port(self.port), "nats-server never listened"

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
        self.proc = None

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def wait_until(predicate, timeout=10.0, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()
