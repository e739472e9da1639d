"""The static frontend, served by a started Server, as a browser reaches it."""
import http.client
import os

import pytest

from support.server import wait_port

SECRET = b"TOP SECRET"


@pytest.fixture
def site(tmp_path):
    """<tmp>/www/build is the frontend; <tmp>/a/b is a working directory
    from which the default "../../www/build" reaches it."""
    root = tmp_path / "www" / "build"
    (root / "sub").mkdir(parents=True)
    (root / "index.html").write_bytes(b"<h1>root</h1>")
    (root / "sub" / "index.html").write_bytes(b"<h1>sub</h1>")
    (root / "app.js").write_bytes(bytes(range(256)) * 40)
    (tmp_path / "www" / "secret.txt").write_bytes(SECRET)
    os.symlink("../secret.txt", root / "out")
    (tmp_path / "a" / "b").mkdir(parents=True)
    return tmp_path


def fetch(port, method, target, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request(method, target, headers=headers or {})
        res = conn.getresponse()
        return res.status, dict(res.getheaders()), res.read()
    finally:
        conn.close()


def test_default_directory_is_found_from_the_working_directory(make_server, site):
    s = make_server(cwd=str(site / "a" / "b"))
    assert wait_port(s.frontend_port)
    port = s.frontend_port

    status, headers, body = fetch(port, "GET", "/")
    assert (status, body) == (200, b"<h1>root</h1>")
    assert headers["Content-Type"].startswith("text/html")
    assert fetch(port, "GET", "/sub/")[::2] == (200, b"<h1>sub</h1>")
    # No fallback page.
    assert fetch(port, "GET", "/nowhere/page")[0] == 404
    status, headers, _ = fetch(port, "POST", "/", {"Content-Length": "0"})
    assert status == 405 and headers["Allow"] == "GET, HEAD"
    status, headers, body = fetch(port, "HEAD", "/app.js")
    assert (status, body) == (200, b"")
    assert headers["Content-Length"] == str(256 * 40)
    assert headers["Content-Type"].startswith("text/javascript")


@pytest.mark.parametrize("target,status", [
    ("/../secret.txt", 400),
    ("/%2e%2e/secret.txt", 400),
    ("/..%2fsecret.txt", 400),
    ("/out", 404),
])
def test_requests_do_not_leave_the_directory(make_server, site, target, status):
    s = make_server(frontend_dir=str(site / "www" / "build"))
    assert wait_port(s.frontend_port)
    got, _, body = fetch(s.frontend_port, "GET", target)
    assert got == status
    assert SECRET not in body


def test_conditional_and_range_requests(make_server, site):
    s = make_server(frontend_dir=str(site / "www" / "build"))
    assert wait_port(s.frontend_port)
    port = s.frontend_port
    whole = (site / "www" / "build" / "app.js").read_bytes()

    _, headers, _ = fetch(port, "GET", "/app.js")
    assert fetch(port, "GET", "/app.js", {"If-None-Match": headers["ETag"]})[0] == 304
    assert fetch(port, "GET", "/app.js",
                 {"If-Modified-Since": headers["Last-Modified"]})[0] == 304
    status, headers, body = fetch(port, "GET", "/app.js", {"Range": "bytes=100-199"})
    assert status == 206
    assert headers["Content-Range"] == f"bytes 100-199/{len(whole)}"
    assert body == whole[100:200]
    status, headers, _ = fetch(port, "GET", "/app.js", {"Range": f"bytes={len(whole)}-"})
    assert status == 416
    assert headers["Content-Range"] == f"bytes */{len(whole)}"


def test_missing_directory_answers_404_and_reports_nothing(make_server, tmp_path):
    s = make_server(frontend_dir=str(tmp_path / "absent"))
    assert wait_port(s.frontend_port)
    assert fetch(s.frontend_port, "GET", "/")[0] == 404
    assert fetch(s.frontend_port, "GET", "/index.html")[0] == 404
    assert s.lines("err") == []
