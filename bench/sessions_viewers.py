#!/usr/bin/python3
"""Idle viewers and connect bursts against the real server process.

  /usr/bin/python3 bench/sessions_viewers.py BUILD_DIR [options]

1. Connect bursts: on a fresh server, N viewers connect at once (one HTTP/2
   connection each, as phones do, and also 125 streams per connection);
   latency is from the client submitting its Connect call to its
   Assignment arriving.
2. Idle viewers: a new server; its resident memory before and after
   --viewers streams over --conns connections, all in one session; the
   server's CPU while they idle (heartbeats only); a connect burst on top of
   them; then the client disconnects and, once the server has removed every
   viewer (after --viewer-timeout seconds of failed heartbeats), memory
   again. This cycle runs --cycles times, to tell memory that is kept for
   reuse from memory that grows. Memory is read as resident memory (RSS)
   and as the C heap's bytes in use (glibc's mallinfo2, asked inside the
   server process); at the end the server returns its free heap to the
   system (malloc_trim) and RSS is read once more.

The server is pinned to core 0 and the load client to core 1 unless
--no-pin is given."""
import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import server_process as sp  # noqa: E402


def removed_count(server):
    return sum(1 for line in server.stderr_lines() if line.startswith("removed "))


def wait_removed(server, n, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if removed_count(server) >= n:
            return True
        time.sleep(0.5)
    return False


def bursts(args, client_bin, pins):
    work = sp.make_workdir("zarbo-bench-burst-")
    server = sp.Server(args.build_dir, work, cpus=pins[0], port=args.port,
                       frontend_port=args.frontend_port, max_sessions=None,
                       max_viewers=None, viewer_timeout=args.viewer_timeout)
    out = []
    try:
        time.sleep(1)
        for shape, per_conn in (("one connection per viewer", 1),
                                ("125 streams per connection", 125)):
            for r in range(args.rounds):
                client = sp.LoadClient(client_bin, args.port, token=f"burst{per_conn}x{r}",
                                       cpus=pins[1])
                cpu = sp.Cpu(server)
                assigned, failed, secs, lat = client.open(args.burst, per_conn)
                c = cpu.stop()
                client.close()
                client.quit()
                row = {"shape": shape, "round": r + 1, "assigned": assigned,
                       "failed": failed, "burst_s": round(secs, 3), "latency_ms": lat,
                       "server_cpu_s": round(c["server_cpu_pct"] * c["wall_s"] / 100, 3),
                       "machine_busy_pct": round(c["machine_busy_pct"], 1),
                       "loadavg": sp.loadavg()}
                sp.log(json.dumps(row))
                out.append(row)
                time.sleep(1)
    finally:
        server.stop()
        sp.remove_workdir(work)
    return out


def idle(args, client_bin, pins):
    work = sp.make_workdir("zarbo-bench-idle-")
    server = sp.Server(args.build_dir, work, cpus=pins[0], port=args.port,
                       frontend_port=args.frontend_port, max_sessions=None,
                       max_viewers=None, viewer_timeout=args.viewer_timeout)
    cycles = []
    try:
        time.sleep(2)
        base_heap = server.heap()["in_use_kib"]
        base = server.rss_kib()
        sp.log(f"baseline RSS {base} KiB, heap in use {base_heap} KiB, {server.threads()} threads")
        total_removed = 0
        for cycle in range(args.cycles):
            row = {"cycle": cycle + 1, "rss_before_kib": server.rss_kib()}
            client = sp.LoadClient(client_bin, args.port, token="idle", cpus=pins[1])
            per_conn = -(-args.viewers // args.conns)
            cpu = sp.Cpu(server)
            assigned, failed, secs, lat = client.open(args.viewers, per_conn)
            c = cpu.stop()
            row.update({"viewers": assigned, "failed": failed, "open_s": round(secs, 2),
                        "open_server_cpu_s": round(c["server_cpu_pct"] * c["wall_s"] / 100, 2),
                        "open_latency_ms": lat})
            # Two heartbeat periods: every stream must still be open and fed.
            time.sleep(2)
            cpu = sp.Cpu(server)
            time.sleep(args.idle_seconds)
            c = cpu.stop()
            st = client.status()
            heap_idle = server.heap()["in_use_kib"]
            row.update({"rss_idle_kib": server.rss_kib(), "heap_in_use_idle_kib": heap_idle,
                        "threads": server.threads(),
                        "open_after_idle": st["open"], "heartbeats": st["heartbeats"],
                        "idle_server_cpu_pct": round(c["server_cpu_pct"], 2),
                        "idle_machine_busy_pct": round(c["machine_busy_pct"], 1),
                        "loadavg": sp.loadavg()})
            row["kib_per_viewer"] = round((row["rss_idle_kib"] - base) / max(1, assigned), 2)
            row["heap_kib_per_viewer"] = round((heap_idle - base_heap) / max(1, assigned), 2)
            row["kib_per_viewer_this_cycle"] = round(
                (row["rss_idle_kib"] - row["rss_before_kib"]) / max(1, assigned), 2)
            if args.burst:
                b = sp.LoadClient(client_bin, args.port, token="idle", cpus=pins[1])
                ba, bf, bs, blat = b.open(args.burst, 1)
                row["burst_on_top"] = {"assigned": ba, "failed": bf, "burst_s": round(bs, 3),
                                       "latency_ms": blat}
                b.close()
                b.quit()
                assigned += ba
            client.close()
            client.quit()
            total_removed += assigned
            t0 = time.monotonic()
            ok = wait_removed(server, total_removed, args.viewer_timeout + 60)
            row["removed_all"] = ok
            row["removed_after_s"] = round(time.monotonic() - t0, 1)
            time.sleep(2)
            row["heap_in_use_after_removal_kib"] = server.heap()["in_use_kib"]
            row["rss_after_removal_kib"] = server.rss_kib()
            row["baseline_kib"] = base
            row["baseline_heap_in_use_kib"] = base_heap
            sp.log(json.dumps(row))
            cycles.append(row)
        server.heap(trim=True)
        cycles.append({"rss_after_malloc_trim_kib": server.rss_kib()})
        sp.log(json.dumps(cycles[-1]))
        lags = [l for l in server.stderr_lines() if not l.startswith(("removed ", "can no longer"))]
        if lags:
            sp.log("other stderr lines:", *lags[:10], sep="\n  ")
    finally:
        server.stop()
        sp.remove_workdir(work)
    return cycles


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("build_dir")
    p.add_argument("--viewers", type=int, default=10000)
    p.add_argument("--conns", type=int, default=80)
    p.add_argument("--burst", type=int, default=1000)
    p.add_argument("--rounds", type=int, default=3, help="bursts per shape")
    p.add_argument("--cycles", type=int, default=2)
    p.add_argument("--idle-seconds", type=float, default=10)
    p.add_argument("--viewer-timeout", type=int, default=1)
    p.add_argument("--port", type=int, default=19400)
    p.add_argument("--frontend-port", type=int, default=19401)
    p.add_argument("--phases", default="bursts,idle")
    p.add_argument("--no-pin", action="store_true")
    args = p.parse_args()
    sp.raise_fd_limit()
    pins = (None, None) if args.no_pin else ("0", "1")
    tmp = sp.make_workdir("zarbo-bench-client-")
    try:
        client_bin = sp.build_client(tmp)
        result = {"loadavg_start": sp.loadavg()}
        phases = args.phases.split(",")
        if "bursts" in phases:
            result["bursts"] = bursts(args, client_bin, pins)
        if "idle" in phases:
            result["idle"] = idle(args, client_bin, pins)
        result["loadavg_end"] = sp.loadavg()
        print(json.dumps(result, indent=1))
    finally:
        sp.remove_workdir(tmp)


if __name__ == "__main__":
    main()
