"""A TCP proxy that delays every chunk each way by a fixed time plus
uniform jitter, keeping the byte order: what a phone's Wi-Fi does to it."""
import heapq
import itertools
import random
import socket
import threading
import time


class DelayProxy:
    def __init__(self, target_port, delay_s, jitter_s, seed=0):
        self.target_port = target_port
        self.delay_s = delay_s
        self.jitter_s = jitter_s
        self.random = random.Random(seed)
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.closed = False
        self.sockets = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closed:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.target_port))
            for s in (client, upstream):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.sockets += [client, upstream]
            self._pipe(client, upstream)
            self._pipe(upstream, client)

    def _pipe(self, src, dst):
        """Reads `src` on one thread and writes `dst` on another, each chunk
        at its release time, never before an earlier chunk."""
        queue, cond = [], threading.Condition()
        last = [0.0]
        order = itertools.count()

        def read():
            while True:
                try:
                    data = src.recv(65536)
                except OSError:
                    data = b""
                with cond:
                    jitter = self.random.uniform(-self.jitter_s, self.jitter_s)
                    at = max(last[0], time.monotonic() + self.delay_s + jitter)
                    last[0] = at
                    heapq.heappush(queue, (at, next(order), data))
                    cond.notify()
                if not data:
                    return

        def write():
            while True:
                with cond:
                    while not queue:
                        cond.wait()
                    at, _, data = queue[0]
                    wait = at - time.monotonic()
                    if wait > 0:
                        cond.wait(wait)
                        continue
                    heapq.heappop(queue)
                try:
                    if not data:
                        dst.shutdown(socket.SHUT_WR)
                        return
                    dst.sendall(data)
                except OSError:
                    return

        threading.Thread(target=read, daemon=True).start()
        threading.Thread(target=write, daemon=True).start()

    def close(self):
        self.closed = True
        for s in [self.listener, *self.sockets]:
            try:
                s.close()
            except OSError:
                pass
