"""A live audio-analysis and light-show server: gRPC and gRPC-Web on one
port, the web pages on another."""

__version__: str

def sum_as_string(a: int, b: int) -> str:
    """Decimal text of a + b, in unsigned 64-bit arithmetic."""

class Server:
    def __init__(
        self,
        *,
        port: int = 9000,
        frontend_port: int = 8888,
        frontend_dir: str = "../../www/build",
        max_sessions: int | None = None,
        max_viewers: int | None = None,
        viewer_timeout: int = 30,
        host: str = "0.0.0.0",
        controller_key: str | None = None,
        serial_ports: list[str] | tuple[str, ...] | None = None,
        light_hosts: list[str] | tuple[str, ...] | None = None,
        realtime_audio: bool = False,
        cluster: str | None = None,
        node: str | None = None,
        cluster_ca: str | None = None,
        playout_delay_ms: int = 0,
    ) -> None:
        """Builds the server; starts nothing.

        port, frontend_port: 1 to 65535. frontend_dir: relative to the
        working directory at each request. max_sessions, max_viewers: None
        for no bound. viewer_timeout: seconds of failing heartbeats before a
        viewer is removed. host: the IP address both ports are bound on.
        controller_key: when set, every controller call needs the metadata
        "authorization: Bearer <key>". serial_ports: glob patterns of the
        serial ports lights may open (None: any). light_hosts: addresses,
        CIDR ranges and host name patterns network lights may reach, "*"
        for any (None: loopback, the private ranges and the E1.31 multicast
        range). realtime_audio: audio threads run real-time where the
        process may. cluster: NATS URLs, comma-separated, of the cluster to
        join (None: a single box); node: this server's name in it; cluster_ca:
        CA certificates that tls:// cluster URLs are checked against.
        playout_delay_ms: the playout delay new sessions start with, 0 to
        5000 (0: results go out as they come and viewers get no settings
        message until a controller sets a delay).

        Raises TypeError for an unknown keyword or a value of the wrong type
        and ValueError for a value out of range.
        """
    def start(self) -> None:
        """Starts serving in the background and returns at once."""
    def stop(self, *, grace: float | None = None) -> None:
        """Asks the gRPC endpoint to stop; does not wait. With a grace in
        seconds, calls still open after it end with UNAVAILABLE and the
        frontend port closes too."""
    def wait(self, timeout: float | None = None) -> bool:
        """Waits until serving has ended (True) or the timeout in seconds
        has passed (False); raises RuntimeError when serving failed."""

class Analyzer:
    def __init__(self) -> None: ...

class Parameterizer:
    def __init__(self) -> None: ...
