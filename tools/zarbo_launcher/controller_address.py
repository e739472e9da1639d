"""The controller page's address on every address the box serves on, with
the key in the fragment (browsers never send a fragment to the server), and
as a QR code for a phone when a person watches the terminal."""
import ctypes
import ctypes.util
import ipaddress
import os
import socket

IFF_UP = 0x1


class _Sockaddr(ctypes.Structure):
    _fields_ = [("family", ctypes.c_ushort), ("data", ctypes.c_ubyte * 14)]


class _SockaddrIn6(ctypes.Structure):
    _fields_ = [("family", ctypes.c_ushort), ("port", ctypes.c_uint16),
                ("flowinfo", ctypes.c_uint32), ("addr", ctypes.c_ubyte * 16),
                ("scope_id", ctypes.c_uint32)]


class _Ifaddrs(ctypes.Structure):
    pass


_Ifaddrs._fields_ = [
    ("next", ctypes.POINTER(_Ifaddrs)), ("name", ctypes.c_char_p), ("flags", ctypes.c_uint),
    ("addr", ctypes.POINTER(_Sockaddr)), ("netmask", ctypes.POINTER(_Sockaddr)),
    ("dstaddr", ctypes.POINTER(_Sockaddr)), ("data", ctypes.c_void_p)]


def _interface_addresses():
    """(interface, address) of every interface that is up, in the kernel's order."""
    libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
    head = ctypes.POINTER(_Ifaddrs)()
    if libc.getifaddrs(ctypes.byref(head)) != 0:
        return []
    found = []
    try:
        node = head
        while node:
            entry = node.contents
            node = entry.next
            if not entry.addr or not entry.flags & IFF_UP:
                continue
            name = entry.name.decode(errors="replace")
            family = entry.addr.contents.family
            if family == socket.AF_INET:
                raw = bytes(entry.addr.contents.data[2:6])
                found.append((name, ipaddress.IPv4Address(raw)))
            elif family == socket.AF_INET6:
                raw = bytes(ctypes.cast(entry.addr, ctypes.POINTER(_SockaddrIn6)).contents.addr)
                found.append((name, ipaddress.IPv6Address(raw)))
    finally:
        libc.freeifaddrs(head)
    return found


def _default_route_interfaces():
    try:
        with open("/proc/net/route") as f:
            rows = [line.split() for line in f.readlines()[1:]]
    except OSError:
        return set()
    return {r[0] for r in rows if len(r) > 1 and r[1] == "00000000"}


def serving_hosts(bind):
    """The addresses a phone may use to reach a server bound on `bind`: all
    of the machine's for a wildcard, those of the default route's interface
    first and loopback last; IPv6 link-local ones need a zone no browser
    takes in an address, so they are left out."""
    if bind not in ("0.0.0.0", "::", ""):
        return [bind]
    # A server bound on :: also takes IPv4 unless the system says otherwise.
    families = (ipaddress.IPv4Address,) if bind != "::" else (
        ipaddress.IPv4Address, ipaddress.IPv6Address)
    routed = _default_route_interfaces()
    seen, ranked = set(), []
    for index, (name, addr) in enumerate(_interface_addresses()):
        if not isinstance(addr, families) or addr.is_link_local or addr in seen:
            continue
        seen.add(addr)
        rank = 2 if addr.is_loopback else 0 if name in routed else 1
        ranked.append((rank, index, str(addr)))
    hosts = [h for *_, h in sorted(ranked)]
    return hosts or (["127.0.0.1"] if bind != "::" else ["::1"])


def controller_url(host, frontend_port, grpc_port, key):
    """The controller page on `host`; the page finds a gRPC port other than
    9000 in its query."""
    name = f"[{host}]" if ":" in host else host
    query = "" if grpc_port == 9000 else f"?port={grpc_port}"
    fragment = f"#key={key}" if key else ""
    return f"http://{name}:{frontend_port}/control/{query}{fragment}"


def is_loopback(host):
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return host == "localhost"


def stdout_is_journal():
    """Whether standard output is the service manager's journal stream, which
    it announces in $JOURNAL_STREAM as "device:inode"."""
    stream = os.environ.get("JOURNAL_STREAM", "")
    try:
        info = os.fstat(1)
    except OSError:
        return False
    return stream == f"{info.st_dev}:{info.st_ino}"


def qr_lines(text):
    """`text` as a QR code of half-block characters, dark on light whatever
    the terminal's colours, with the quiet zone scanners need; None when
    the QR code library is missing."""
    try:
        import qrcode
    except ImportError:
        return None
    code = qrcode.QRCode(border=4, error_correction=qrcode.constants.ERROR_CORRECT_L)
    code.add_data(text)
    code.make(fit=True)
    rows = code.get_matrix()
    if len(rows) % 2:
        rows.append([False] * len(rows[0]))
    glyph = {(False, False): " ", (True, False): "\u2580", (False, True): "\u2584",
             (True, True): "\u2588"}
    dark_on_light = "\x1b[30;107m"
    reset = "\x1b[0m"
    return [dark_on_light + "".join(glyph[(top, bottom)] for top, bottom in zip(upper, lower))
            + reset for upper, lower in zip(rows[0::2], rows[1::2])]


def announce(say, bind, frontend_port, grpc_port, key, terminal, journal_hint):
    """Writes one "controller address:" line per serving address and, on a
    terminal, the QR code of the first one a phone can reach. Into the
    journal the key is not written: `journal_hint` says how to get it."""
    hosts = serving_hosts(bind)
    if key and stdout_is_journal():
        for host in hosts:
            say(f"controller address: {controller_url(host, frontend_port, grpc_port, None)}")
        say(f"controller key: not written to the journal; {journal_hint}")
        return
    for host in hosts:
        say(f"controller address: {controller_url(host, frontend_port, grpc_port, key)}")
    if not terminal:
        return
    reachable = [h for h in hosts if not is_loopback(h)]
    if not reachable:
        return
    lines = qr_lines(controller_url(reachable[0], frontend_port, grpc_port, key))
    if lines is None:
        say("(install python3-qrcode for a QR code of the controller address)")
        return
    for line in lines:
        say(line)
