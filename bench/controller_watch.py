#!/usr/bin/python3
"""What a controller's view of a crowded session costs the server.

  /usr/bin/python3 bench/controller_watch.py BUILD_DIR [options]

A session holds --viewers viewers (the viewer load client, 125 streams per
HTTP/2 connection). Then, with the server pinned to core 0 and the clients
to core 1:

1. GetSessionGraph: --calls calls one after another from a gRPC client;
   latency percentiles and server CPU per call.
2. The server's CPU over --seconds with no watcher (the viewers idle), then
   with one WatchSession stream, then with --watchers streams. The
   difference to the idle figure is the cost of watching; it is divided by
   the status messages the first stream received to give the cost per
   message, and by the statuses built (one every 250 ms per watched session,
   whatever the number of watchers; idle viewers change nothing, so one is
   sent every 5 s).
"""
import argparse
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import server_process as sp  # noqa: E402


def percentile(sorted_values, p):
    return sorted_values[min(len(sorted_values) - 1, int(p / 100 * len(sorted_values)))]


class Watch:
    def __init__(self, channel, pb, md):
        fn = channel.unary_stream("/proto.grpc.RemoteController/WatchSession",
                                  request_serializer=pb.WatchSessionRequest.SerializeToString,
                                  response_deserializer=lambda b: b)
        self.stream = fn(pb.WatchSessionRequest(), metadata=md)
        self.messages = 0
        self.bytes = 0
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        try:
            for raw in self.stream:
                self.messages += 1
                self.bytes = len(raw)
        except Exception:  # cancelled at the end
            pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--viewers", type=int, default=1000)
    ap.add_argument("--calls", type=int, default=2000)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--watchers", type=int, default=10)
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    sys.path.insert(0, os.path.join(args.build_dir, "python", "zarbo_proto"))
    import grpc
    import remote_pb2 as pb

    sp.raise_fd_limit()
    port = args.port or sp.free_port()
    work = sp.make_workdir("zarbo-bench-watch-")
    client_bin = sp.build_client(work)
    server = sp.Server(args.build_dir, work, cpus="0", port=port,
                       frontend_port=sp.free_port(), max_sessions=None,
                       max_viewers=None, viewer_timeout=30)
    out = {"viewers": args.viewers, "loadavg_start": sp.loadavg()}
    load = None
    try:
        load = sp.LoadClient(client_bin, port, token="watched", cpus="1")
        assigned, failed, _, _ = load.open(args.viewers, 125)
        out["viewers_assigned"] = assigned
        channel = grpc.insecure_channel(f"127.0.0.1:{port}")
        md = [("session-token", "watched"), ("instance-id", "bench")]
        graph = channel.unary_unary("/proto.grpc.RemoteController/GetSessionGraph",
                                    request_serializer=pb.GetSessionGraphRequest.SerializeToString,
                                    response_deserializer=pb.SessionGraph.FromString)
        graph(pb.GetSessionGraphRequest(), metadata=md)
        os.sched_setaffinity(0, {1})

        latencies = []
        cpu = sp.Cpu(server)
        for _ in range(args.calls):
            t = time.perf_counter()
            graph(pb.GetSessionGraphRequest(), metadata=md)
            latencies.append(time.perf_counter() - t)
        c = cpu.stop()
        latencies.sort()
        out["get_session_graph"] = {
            "calls": args.calls,
            "server_cpu_us_per_call": 1e6 * c["server_cpu_pct"] / 100 * c["wall_s"] / args.calls,
            "latency_ms": {p: 1e3 * percentile(latencies, q)
                           for p, q in (("p50", 50), ("p90", 90), ("p99", 99))}}

        def server_cpu(watchers):
            streams = [Watch(channel, pb, md) for _ in range(watchers)]
            time.sleep(1)  # first messages out of the way
            start = [s.messages for s in streams]
            cpu = sp.Cpu(server)
            time.sleep(args.seconds)
            c = cpu.stop()
            got = [s.messages - m for s, m in zip(streams, start)]
            for s in streams:
                s.stream.cancel()
            time.sleep(1)
            return c, got, (streams[0].bytes if streams else 0)

        idle, _, _ = server_cpu(0)
        one, got_one, size = server_cpu(1)
        many, got_many, _ = server_cpu(args.watchers)
        idle_pct = idle["server_cpu_pct"]
        out["idle_server_cpu_pct"] = idle_pct
        out["one_watch"] = {
            "server_cpu_pct": one["server_cpu_pct"],
            "extra_cpu_pct": one["server_cpu_pct"] - idle_pct,
            "messages": got_one[0], "message_bytes": size,
            "extra_cpu_ms_per_message":
                (one["server_cpu_pct"] - idle_pct) / 100 * args.seconds * 1e3
                / max(got_one[0], 1),
            # A status is built and compared every 250 ms; it is sent when
            # it changed or 5 s passed.
            "extra_cpu_ms_per_status_built":
                (one["server_cpu_pct"] - idle_pct) / 100 * args.seconds * 1e3
                / (args.seconds * 4)}
        out[f"{args.watchers}_watches"] = {
            "server_cpu_pct": many["server_cpu_pct"],
            "extra_cpu_pct": many["server_cpu_pct"] - idle_pct,
            "messages_each": got_many}
        out["loadavg_end"] = sp.loadavg()
        channel.close()
    finally:
        if load:
            load.quit()
        server.stop()
        sp.remove_workdir(work)
    print(json.dumps(out, indent=2))


if __name__ == "__main__":
    main()
