"""Runs a zarbo Server in its own process, driven by commands on stdin.

Usage: server_main.py '<json keyword settings>'
Commands, one per line: start, stop, grace-stop <seconds>, await <seconds or
none> (answers "[harness] waited <result>"), free (drop the Server object),
exit.
"""
import json
import os
import sys

import zarbo


def main():
    kwargs = json.loads(sys.argv[1]) if len(sys.argv) > 1 else {}
    server = zarbo.Server(**kwargs)
    print("[harness] ready", flush=True)
    for line in sys.stdin:
        cmd = line.strip()
        word, _, arg = cmd.partition(" ")
        if cmd == "start":
            server.start()
        elif cmd == "stop":
            server.stop()
        elif word == "grace-stop":
            server.stop(grace=float(arg))
        elif word == "await":
            try:
                result = server.wait(None if arg == "none" else float(arg))
            except RuntimeError as e:
                result = f"error: {e}"
            sys.stdout.write(f"[harness] waited {result}\n")
        elif cmd == "free":
            server = None
        elif cmd == "exit":
            break
        # One write: print() writes the text and its newline separately when
        # stdout is unbuffered, and a server log line could land in between.
        sys.stdout.write(f"[harness] done {cmd}\n")
        sys.stdout.flush()
    # Leave through the interpreter's normal exit path: that is what users do.


if __name__ == "__main__":
    main()
