"""The controller key the launcher makes once and keeps in its state folder,
so a box is guarded from its first start and its operator's link keeps
working across restarts.

Messages never carry the key itself: they end up on consoles and in logs.
"""
import errno
import os
import re
import secrets
import stat
from typing import NamedTuple, Optional

KEY_FILE = "controller-key"
KEY_BYTES = 16  # 128 random bits
# What token_urlsafe writes; anything else would need escaping in an address.
_KEY_TEXT = re.compile(r"[A-Za-z0-9_-]{16,}")


class KeyFileError(Exception):
    pass


def state_folder(explicit=None):
    """The launcher's state folder: the one given, else the service manager's
    ($STATE_DIRECTORY, its first entry), else $XDG_STATE_HOME/zarbo, else
    ~/.local/state/zarbo."""
    if explicit:
        return os.path.abspath(explicit)
    managed = os.environ.get("STATE_DIRECTORY", "").split(":")[0]
    if managed:
        return managed
    xdg = os.environ.get("XDG_STATE_HOME", "")
    # Relative values are invalid by the base directory rules and ignored.
    base = xdg if os.path.isabs(xdg) else os.path.join(os.path.expanduser("~"), ".local", "state")
    return os.path.join(base, "zarbo")


def key_path(folder):
    return os.path.join(folder, KEY_FILE)


def read_key(folder):
    """The key kept in `folder`, or None when there is none yet."""
    path = key_path(folder)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except FileNotFoundError:
        return None
    except OSError as e:
        raise KeyFileError(f"cannot read the controller key file {path}: {e.strerror}") from None
    with os.fdopen(fd, "rb") as f:
        info = os.fstat(f.fileno())
        if not stat.S_ISREG(info.st_mode):
            raise KeyFileError(f"controller key file {path} is not a regular file")
        if info.st_mode & 0o077 and info.st_uid == os.geteuid():
            os.fchmod(f.fileno(), 0o600)  # a copy may have loosened it
        text = f.read(4096).decode("ascii", "replace").strip()
    if not _KEY_TEXT.fullmatch(text):
        raise KeyFileError(f"controller key file {path} holds no key (letters, digits, '-' "
                           "and '_', at least 16); remove it to have a new one made")
    return text


def _make_folder(folder):
    os.makedirs(folder, mode=0o700, exist_ok=True)
    info = os.stat(folder)
    if info.st_uid == os.geteuid() and info.st_mode & 0o077:
        os.chmod(folder, 0o700)


def _write_new_key(folder):
    """Writes a fresh key beside the final name and links it into place, so
    no reader ever sees a half-written file and two starts at once agree."""
    path = key_path(folder)
    temp = f"{path}.{os.getpid()}.new"
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write((secrets.token_urlsafe(KEY_BYTES) + "\n").encode("ascii"))
            f.flush()
            os.fsync(f.fileno())
        try:
            os.link(temp, path)
        except FileExistsError:
            pass  # another start made one first: use that
    finally:
        os.unlink(temp)


def kept_key(folder):
    """The key kept in `folder`, made at the first call. Returns (key, made).
    Raises KeyFileError, with the path but never the key."""
    key = read_key(folder)
    if key is not None:
        return key, False
    try:
        _make_folder(folder)
        _write_new_key(folder)
    except OSError as e:
        reason = e.strerror or errno.errorcode.get(e.errno, str(e.errno))
        raise KeyFileError(f"cannot keep a controller key in {folder}: {reason}") from None
    key = read_key(folder)
    if key is None:
        raise KeyFileError(f"controller key file {key_path(folder)} vanished while made")
    return key, True


class ControllerAccess(NamedTuple):
    key: Optional[str]  # None: anyone may control
    summary: str        # the start-up line saying where the key comes from
    hint: Optional[str]  # how to get the address with the key where it is not written


def controller_access(given, open_controller, state_dir, make):
    """The key controller calls need: none when open, else the one given
    (flag, then $ZARBO_CONTROLLER_KEY), else the kept one, made now when
    `make`. Raises KeyFileError when the kept key cannot be read or made,
    or there is none yet and `make` is false."""
    if open_controller:
        return ControllerAccess(
            None, "controller key: none, anyone who reaches the port may control sessions", None)
    given = given or os.environ.get("ZARBO_CONTROLLER_KEY")
    if given:
        return ControllerAccess(given, "controller key: required",
                                "it is the key the launcher was given")
    folder = state_folder(state_dir)
    if make:
        key, made = kept_key(folder)
    else:
        key, made = read_key(folder), False
        if key is None:
            raise KeyFileError(f"no controller key kept in {folder} yet: the first start makes one")
    return ControllerAccess(
        key, f"controller key: required, {'made and ' if made else ''}kept in {key_path(folder)}",
        f"zarbo-serve --print-controller-url --state-dir {folder} prints the address with it")
