"""Reads a show file: one named session that the launcher sets up at start.

    [session]
    name = "stage"                      # the session token

    [input]
    device = "default"                  # optional: the default capture device
    analyzers = ["spectral", "tempo"]   # optional

    [output]                            # optional: play the input
    device = "default"                  # optional

    [[lights]]                          # any number of LED boards
    serial_port = "/dev/ttyUSB0"
    analyzer = "spectral"               # optional; colours come from spectral results
    strips = [{ num_lights = 60, pin = 6 }]

Every error names the file, the line and the key.
"""
import re
import tomllib
from dataclasses import dataclass, field

ANALYZERS = ("spectral", "tempo")


class ShowError(Exception):
    """A show file that cannot be used; the text names line and key."""


@dataclass
class Strip:
    num_lights: int
    pin: int


@dataclass
class Lights:
    serial_port: str
    analyzer: str
    strips: list


@dataclass
class Show:
    path: str
    session: str
    input_device: str = ""              # empty: the default device
    analyzers: list = field(default_factory=list)
    output: bool = False
    output_device: str = ""
    lights: list = field(default_factory=list)


_HEADER = re.compile(r"^\[\s*([^\[\]]+?)\s*\]")
_ARRAY_HEADER = re.compile(r"^\[\[\s*([^\[\]]+?)\s*\]\]")
_KEY = re.compile(r'^("[^"]*"|[A-Za-z0-9_-]+)\s*=')


def _parts(dotted):
    return tuple(p.strip().strip('"') for p in dotted.split("."))


def key_lines(text):
    """The line where each table and key is written, by path: ("input",
    "device"), or ("lights", 0, "strips") for the first [[lights]]."""
    lines, table, seen = {}, (), {}
    for number, raw in enumerate(text.splitlines(), 1):
        s = raw.strip()
        if m := _ARRAY_HEADER.match(s):
            name = _parts(m.group(1))
            seen[name] = seen.get(name, -1) + 1
            table = name + (seen[name],)
        elif m := _HEADER.match(s):
            table = _parts(m.group(1))
        elif m := _KEY.match(s):
            lines.setdefault(table + (m.group(1).strip('"'),), number)
            continue
        else:
            continue
        lines.setdefault(table, number)
    return lines


def _dotted(path):
    text = ""
    for p in path:
        text += f"[{p}]" if isinstance(p, int) else (f".{p}" if text else p)
    return text


class _Reader:
    def __init__(self, path, text):
        self.path = path
        self.lines = key_lines(text)

    def error(self, key, problem):
        line = 1
        for n in range(len(key), 0, -1):  # the nearest written ancestor
            if key[:n] in self.lines:
                line = self.lines[key[:n]]
                break
        return ShowError(f"{self.path}:{line}: {_dotted(key) or '(top)'}: {problem}")

    def table(self, value, key, known):
        if not isinstance(value, dict):
            raise self.error(key, "must be a table")
        for k in value:
            if k not in known:
                raise self.error(key + (k,), f"unknown key (known: {', '.join(known)})")
        return value

    def text(self, table, key, name, default=None):
        if name not in table:
            if default is None:
                raise self.error(key, f"missing key {name!r}")
            return default
        v = table[name]
        if not isinstance(v, str) or (default is None and not v):
            raise self.error(key + (name,), "must be a non-empty string" if default is None
                             else "must be a string")
        return v

    def integer(self, table, key, name, low, high):
        if name not in table:
            raise self.error(key, f"missing key {name!r}")
        v = table[name]
        if not isinstance(v, int) or isinstance(v, bool) or not low <= v <= high:
            raise self.error(key + (name,), f"must be an integer from {low} to {high}")
        return v


def parse_show(path, text):
    """The Show of `text` (read from `path`); raises ShowError."""
    r = _Reader(path, text)
    try:
        doc = tomllib.loads(text)
    except tomllib.TOMLDecodeError as e:
        m = re.search(r"\(at line (\d+), column \d+\)", str(e))
        line = int(m.group(1)) if m else 1
        problem = re.sub(r"\s*\(at line \d+, column \d+\)", "", str(e))
        written = text.splitlines()[line - 1].strip() if line <= len(text.splitlines()) else ""
        k = _KEY.match(written)
        raise ShowError(f"{path}:{line}: {k.group(1) if k else '(line)'}: {problem}") from None

    r.table(doc, (), ("session", "input", "output", "lights"))
    if "session" not in doc:
        raise r.error((), "missing table [session]")
    session = r.table(doc["session"], ("session",), ("name",))
    show = Show(path=path, session=r.text(session, ("session",), "name"))

    if "input" in doc:
        inp = r.table(doc["input"], ("input",), ("device", "analyzers"))
        show.input_device = r.text(inp, ("input",), "device", "")
        kinds = inp.get("analyzers", [])
        if not isinstance(kinds, list):
            raise r.error(("input", "analyzers"), f"must be a list of {' or '.join(ANALYZERS)}")
        for i, k in enumerate(kinds):
            if k not in ANALYZERS:
                raise r.error(("input", "analyzers", i),
                              f"unknown analyzer {k!r} (known: {', '.join(ANALYZERS)})")
            if k in show.analyzers:
                raise r.error(("input", "analyzers", i), f"analyzer {k!r} named twice")
            show.analyzers.append(k)

    if "output" in doc:
        if "input" not in doc:
            raise r.error(("output",), "an output plays the input: add [input]")
        out = r.table(doc["output"], ("output",), ("device",))
        show.output = True
        show.output_device = r.text(out, ("output",), "device", "")

    lights = doc.get("lights", [])
    if not isinstance(lights, list):
        raise r.error(("lights",), "must be written [[lights]], one per board")
    ports = set()
    for i, item in enumerate(lights):
        key = ("lights", i)
        item = r.table(item, key, ("serial_port", "analyzer", "strips"))
        port = r.text(item, key, "serial_port")
        if port in ports:
            raise r.error(key + ("serial_port",), f"serial port {port!r} used twice")
        ports.add(port)
        analyzer = r.text(item, key, "analyzer", "spectral")
        if analyzer != "spectral":
            raise r.error(key + ("analyzer",), "colours come from the spectral analyzer only")
        if analyzer not in show.analyzers:
            raise r.error(key + ("analyzer",),
                          f"analyzer {analyzer!r} is not in [input] analyzers")
        strips = item.get("strips")
        if not isinstance(strips, list) or not strips:
            raise r.error(key + ("strips",), "must be a non-empty list of "
                          "{ num_lights = N, pin = P }")
        parsed = []
        for j, s in enumerate(strips):
            skey = key + ("strips", j)
            s = r.table(s, skey, ("num_lights", "pin"))
            parsed.append(Strip(r.integer(s, skey, "num_lights", 1, 2**31 - 1),
                                r.integer(s, skey, "pin", -128, 127)))
        show.lights.append(Lights(port, analyzer, parsed))
    return show


def read_show(path):
    """The Show in the file at `path`; raises ShowError."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise ShowError(f"{path}: cannot read: {e.strerror}") from None
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise ShowError(f"{path}:1: (file): not UTF-8 text") from None
    return parse_show(path, text)
