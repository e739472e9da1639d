"""Runs a zarbo server in the foreground until Ctrl-C or SIGTERM.

Controller calls need a key: the one given, else one made at the first
start and kept in the state folder. The controller page's address with the
key is printed at every start, and again by --print-controller-url.

Exits 0 after a clean stop (calls still open after one second end with
UNAVAILABLE "server is stopping"), 1 when serving failed (a port that cannot
be bound, a cluster that refuses this server's credentials), 2 for bad
options, a bad show file or a key that cannot be kept.
"""
import argparse
import os
import signal
import socket
import sys
import threading

import zarbo

HERE = os.path.dirname(os.path.realpath(__file__))

# The messages generated from proto/ at build time, for the show's calls.
sys.path.insert(0, os.path.join(os.path.dirname(zarbo.__file__), "zarbo_proto"))

from zarbo_launcher import controller_address  # noqa: E402
from zarbo_launcher.console import stamped_if_terminal  # noqa: E402
from zarbo_launcher.controller_key import KeyFileError, controller_access  # noqa: E402
from zarbo_launcher.show_file import ShowError, read_show  # noqa: E402

SERIAL_PORTS = "/dev/serial/by-id/*,/dev/ttyUSB*,/dev/ttyACM*"
# Loopback, the private ranges and the E1.31 multicast range.
LIGHT_HOSTS = "127.0.0.0/8,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,239.255.0.0/16"
STOP_GRACE = 1.0  # seconds open calls get before they are ended
STOP_WAIT = 2.5   # seconds after which the launcher leaves anyway


def default_frontend_dir():
    """This checkout's www/build (which scripts/build.sh fills), the pages
    installed with this package, or those installed under its prefix."""
    checkout = os.path.join(HERE, "..", "..")
    if os.path.isfile(os.path.join(checkout, "web", "build.mjs")):
        return os.path.normpath(os.path.join(checkout, "www", "build"))
    bundled = os.path.join(HERE, "www")  # a wheel carries them inside
    if os.path.isdir(bundled):
        return bundled
    # PREFIX/lib/python3*/dist-packages/zarbo_launcher -> PREFIX/share/zarbo/www
    return os.path.normpath(os.path.join(HERE, "..", "..", "..", "..", "share", "zarbo", "www"))


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def warn(line):
    sys.stderr.write(line + "\n")
    sys.stderr.flush()


def loopback(host, port):
    """Where this process reaches its own gRPC port."""
    if host in ("0.0.0.0", ""):
        return f"127.0.0.1:{port}"
    if host == "::":
        return f"[::1]:{port}"
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def parse_args():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--version", action="version", version=f"%(prog)s {zarbo.__version__}")
    p.add_argument("--port", type=int, default=9000, help="gRPC and gRPC-Web port")
    p.add_argument("--frontend-port", type=int, default=8888, help="static frontend port")
    p.add_argument("--frontend-dir", default=default_frontend_dir(),
                   help="frontend files (default: %(default)s)")
    p.add_argument("--bind", default="0.0.0.0", metavar="ADDRESS",
                   help="address both ports listen on (default: all IPv4 interfaces)")
    p.add_argument("--controller-key", metavar="KEY",
                   help="require 'authorization: Bearer KEY' on every controller call "
                   "(default: $ZARBO_CONTROLLER_KEY, else a key made at the first start and "
                   "kept in the state folder)")
    p.add_argument("--open-controller", action="store_true",
                   help="no controller key: anyone who reaches the port may control sessions")
    p.add_argument("--state-dir", metavar="DIR",
                   help="where the made controller key is kept (default: $STATE_DIRECTORY, "
                   "else $XDG_STATE_HOME/zarbo, else ~/.local/state/zarbo)")
    p.add_argument("--print-controller-url", action="store_true",
                   help="print the controller page's address with the key, and exit")
    p.add_argument("--serial-ports", default=SERIAL_PORTS, metavar="GLOBS",
                   help="comma-separated patterns of serial ports lights may open "
                   "(default: %(default)s; '*' for any)")
    p.add_argument("--light-hosts", default=LIGHT_HOSTS, metavar="HOSTS",
                   help="comma-separated addresses, CIDR ranges and host name patterns "
                   "network lights may reach (default: %(default)s; '*' for any)")
    p.add_argument("--show", metavar="FILE", help="TOML show file set up at start")
    p.add_argument("--max-sessions", type=int, default=None)
    p.add_argument("--max-viewers", type=int, default=None)
    p.add_argument("--viewer-timeout", type=int, default=30,
                   help="seconds of failed heartbeats before a viewer is removed")
    p.add_argument("--realtime-audio", action=argparse.BooleanOptionalAction, default=True,
                   help="run the audio threads real-time where the process may: as root "
                   "or under a real-time limit of 5 or more (default: on)")
    p.add_argument("--playout-delay-ms", type=int, default=100, metavar="MS",
                   help="how long after capture new sessions' viewers paint a result and "
                   "their sinks play it, 0 to 5000 (default: %(default)s); controllers "
                   "change it per session")
    p.add_argument("--cluster", default=os.environ.get("ZARBO_CLUSTER") or None, metavar="URLS",
                   help="join the cluster at these NATS URLs, comma-separated; they may carry "
                   "credentials (nats://user:password@host:4222) and are never printed "
                   "(default: $ZARBO_CLUSTER, else a single box)")
    p.add_argument("--node", metavar="NAME",
                   help="this server's name in the cluster (default: host name and gRPC port)")
    p.add_argument("--cluster-ca", metavar="FILE",
                   help="CA certificates that tls:// cluster URLs are checked against")
    return p, p.parse_args()


def redacted(urls):
    """The cluster URLs with any user and password shown as ***."""
    out = []
    for url in urls.split(","):
        url = url.strip()
        scheme, sep, rest = url.partition("://")
        authority, slash, path = rest.partition("/")
        if sep and "@" in authority:
            url = f"{scheme}://***@{authority.rpartition('@')[2]}{slash}{path}"
        out.append(url)
    return ",".join(out)


def print_controller_url(a, terminal):
    try:
        access = controller_access(a.controller_key, a.open_controller, a.state_dir, make=False)
    except KeyFileError as e:
        warn(str(e))
        return 1
    controller_address.announce(say, a.bind, a.frontend_port, a.port, access.key, terminal,
                                access.hint)
    return 0


def serve(p, a, terminal):
    show = None
    if a.show:
        try:
            show = read_show(a.show)
        except ShowError as e:
            warn(f"bad show file: {e}")
            return 2
    try:
        access = controller_access(a.controller_key, a.open_controller, a.state_dir, make=True)
    except KeyFileError as e:
        warn(f"{e}; or give --controller-key, or --open-controller")
        return 2
    key = access.key
    serial_ports = None if a.serial_ports.strip() == "*" else [
        g.strip() for g in a.serial_ports.split(",") if g.strip()]
    light_hosts = [h.strip() for h in a.light_hosts.split(",") if h.strip()]
    cluster = {}
    if a.cluster:
        cluster = dict(cluster=a.cluster, node=a.node or f"{socket.gethostname()}:{a.port}",
                       cluster_ca=a.cluster_ca)
    try:
        server = zarbo.Server(**cluster, port=a.port, frontend_port=a.frontend_port,
                              frontend_dir=a.frontend_dir, host=a.bind,
                              controller_key=key, serial_ports=serial_ports,
                              light_hosts=light_hosts,
                              max_sessions=a.max_sessions, max_viewers=a.max_viewers,
                              viewer_timeout=a.viewer_timeout,
                              realtime_audio=a.realtime_audio,
                              playout_delay_ms=a.playout_delay_ms)
    except (TypeError, ValueError) as e:
        p.error(str(e))

    folder = os.path.abspath(a.frontend_dir)
    if os.path.isdir(folder):
        say(f"frontend folder: {folder}")
    else:
        warn(f"frontend folder {folder} does not exist: every page will be not found")
    say(f"show: {os.path.abspath(show.path)}, session {show.session!r}" if show else "show: none")
    say(access.summary)
    if cluster:
        say(f"cluster: {redacted(a.cluster)}, node {cluster['node']}")
    say(f"serial ports allowed: {', '.join(serial_ports) if serial_ports is not None else 'any'}")
    say(f"light hosts allowed: {', '.join(light_hosts)}")

    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())

    runner = None
    announced = False
    server.start()
    try:
        while not stop.is_set():
            if server.wait(0.2):
                warn("serving ended")
                return 1
            if not announced:
                controller_address.announce(say, a.bind, a.frontend_port, a.port, key,
                                             terminal, access.hint)
                announced = True
            if show and runner is None:
                from zarbo_launcher.show_runner import ShowRunner
                runner = ShowRunner(show, loopback(a.bind, a.port), key, say, warn)
                runner.start()
    except RuntimeError as e:  # the serving error, already on standard error
        return 1
    if runner:
        runner.stop()
    server.stop(grace=STOP_GRACE)
    try:
        if not server.wait(STOP_WAIT):
            warn("connections still open; leaving anyway")
    except RuntimeError:
        pass
    return 0


def main():
    p, a = parse_args()
    if a.open_controller and a.controller_key:
        p.error("--open-controller and --controller-key exclude each other")
    # Asked before the console may put a pipe in its place.
    terminal = os.isatty(1)
    if a.print_controller_url:
        sys.exit(print_controller_url(a, terminal))
    console = stamped_if_terminal()
    try:
        code = serve(p, a, terminal)
    finally:
        if console:
            console.stop()
    sys.exit(code)
