"""Debian's headless Chromium, driven through playwright-core under Node.

`Browser` starts `browser_driver.mjs` and sends it one command at a time;
every command is bounded in time, so a page that never gets where a test
waits fails the test instead of hanging it.
"""
import json
import os
import shutil
import subprocess
import threading

import pytest

from support.sanitizer import without_preload

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
WEB = os.path.join(REPO, "web")
SITE = os.path.join(REPO, "www", "build")
CHROMIUM = "/usr/bin/chromium"


def require_browser():
    """Fails (not skips) when a part the test command installs is missing."""
    missing = [what for what, ok in (
        ("node", shutil.which("node")),
        ("chromium", os.access(CHROMIUM, os.X_OK)),
        ("web/node_modules (scripts/build.sh runs npm ci)",
         os.path.isdir(os.path.join(WEB, "node_modules", "playwright-core"))),
        ("www/build (scripts/build.sh builds it)",
         os.path.isfile(os.path.join(SITE, "index.html"))),
    ) if not ok]
    if missing:
        pytest.fail("missing: " + ", ".join(missing))


class BrowserError(AssertionError):
    pass


class Browser:
    def __init__(self):
        require_browser()
        self._proc = subprocess.Popen(
            ["node", os.path.join(HERE, "browser_driver.mjs"), WEB, CHROMIUM],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, bufsize=1, env=without_preload())
        self._err = []
        threading.Thread(target=self._pump_err, daemon=True).start()
        self._lock = threading.Lock()

    def _pump_err(self):
        for line in self._proc.stderr:
            self._err.append(line.rstrip("\n"))

    def _call(self, op, timeout=40, **args):
        with self._lock:
            self._proc.stdin.write(json.dumps({"op": op, **args}) + "\n")
            self._proc.stdin.flush()
            answer = [None]
            reader = threading.Thread(
                target=lambda: answer.__setitem__(0, self._proc.stdout.readline()), daemon=True)
            reader.start()
            reader.join(timeout)
            if not answer[0]:
                self.close()
                raise BrowserError(f"browser gave no answer to {op}; stderr: {self._err[-20:]}")
        reply = json.loads(answer[0])
        if not reply.pop("ok"):
            raise BrowserError(f"{op} {args}: {reply['error']}")
        return reply

    def open(self, name, url, width=None, height=None, answer=None):
        self._call("open", name=name, url=url, width=width, height=height, answer=answer)

    def url(self, name):
        return self._call("url", name=name)["url"]

    def log(self, name):
        return self._call("log", name=name)["log"]

    def text(self, name, selector):
        return self._call("text", name=name, selector=selector)["text"]

    def attr(self, name, selector, attribute):
        return self._call("attr", name=name, selector=selector, attribute=attribute)["value"]

    def wait_for(self, name, selector, pattern, attribute=None, timeout=15):
        """Waits until the text (or attribute) matches the regular expression;
        returns what matched."""
        try:
            return self._call("waitFor", timeout=timeout + 10, name=name, selector=selector,
                              pattern=pattern, attribute=attribute, ms=timeout * 1000)["value"]
        except BrowserError as e:
            raise BrowserError(f"{e}; page log: {self.log(name)[-10:]}") from None

    def click(self, name, selector):
        self._call("click", name=name, selector=selector)

    def fill(self, name, selector, value):
        self._call("fill", name=name, selector=selector, value=value)

    def select(self, name, selector, value=None, label=None):
        self._call("select", name=name, selector=selector, value=value, label=label)

    def evaluate(self, name, expression):
        return self._call("evaluate", name=name, expression=expression)["value"]

    def screenshot(self, name, path):
        self._call("screenshot", name=name, path=path)

    def metrics(self, name):
        return self._call("metrics", name=name)["metrics"]

    def close_page(self, name):
        self._call("close", name=name)

    @property
    def pid(self):
        """The driver's process id: the browser's processes run below it."""
        return self._proc.pid

    def close(self):
        if self._proc.poll() is None:
            try:
                self._proc.stdin.close()
                self._proc.wait(15)
            except (OSError, subprocess.TimeoutExpired):
                self._proc.kill()
                self._proc.wait()
