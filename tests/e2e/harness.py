"""Helpers for the end-to-end tests: the real program under X, a loopback test site in place of the
development server, reports posted back by the test pages, and real input through xdotool.

A test page reports with `report(name, value)` (see REPORT_JS); the test waits with `site.wait(name)`.
Every wait is bounded and fails the test with a message.
"""
import argparse
import ctypes
import http.server
import json
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

DEV_HOST = "127.0.0.1"
DEV_PORT = 40127
START_PATH = "/tovi-helpers/"
START_URL = f"http://{DEV_HOST}:{DEV_PORT}{START_PATH}"
TITLE = "Quorin助手"

REPORT_JS = """
<script>
function report(name, value) {
  return fetch('/report', {method: 'POST', body: JSON.stringify({name: name, value: value === undefined ? null : value})});
}
window.addEventListener('error', function (e) { report('page-error', String(e.message)); });
</script>
"""

OPTIONS = argparse.Namespace(program=None, artifacts=None)


def page(body, head=""):
    """A test page: the report helper, then the given markup."""
    return f"<!doctype html><html><head><meta charset='utf-8'>{REPORT_JS}{head}</head><body>{body}</body></html>"


class Site:
    """A loopback HTTP server on the development server's address that serves test pages by path
    (any Host header, so http://localhost:40127/ is the same server under another origin)."""

    def __init__(self, host=DEV_HOST, port=DEV_PORT):
        self.routes = {}
        self.reports = queue.Queue()
        self.requests = []
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _route(self):
                path = self.path.split("?", 1)[0]
                site.requests.append((self.command, self.path, self.headers.get("Host")))
                return site.routes.get(path)

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length)
                self.request_body = body
                if self.path == "/report":
                    try:
                        message = json.loads(body)
                        site.reports.put((message.get("name"), message.get("value")))
                    except ValueError:
                        site.reports.put(("bad-report", body.decode("utf-8", "replace")))
                    self._send(204, b"", "text/plain")
                    return
                self.do_GET()

            def do_GET(self):
                route = self._route()
                if route is None:
                    self._send(404, b"not found", "text/plain")
                elif callable(route):
                    route(self)
                else:
                    content_type, body = route
                    self._send(200, body, content_type)

            def _send(self, status, body, content_type, headers=None):
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                for name, value in (headers or {}).items():
                    self.send_header(name, value)
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(body)

            send = _send

        http.server.ThreadingHTTPServer.allow_reuse_address = True
        self.server = http.server.ThreadingHTTPServer((host, port), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def add(self, path, html, content_type="text/html; charset=utf-8"):
        body = html.encode("utf-8") if isinstance(html, str) else html
        self.routes[path] = (content_type, body)

    def start_page(self, html):
        self.add(START_PATH, html)

    def wait(self, name, timeout=20.0):
        """The value of the next report called `name`; other reports that come first are kept."""
        deadline = time.monotonic() + timeout
        kept = []
        try:
            while True:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(f"no report {name!r} within {timeout}s (others: {kept})")
                try:
                    got, value = self.reports.get(timeout=remaining)
                except queue.Empty:
                    continue
                if got == "page-error" and name != "page-error":
                    kept.append((got, value))
                    continue
                if got == name:
                    return value
                kept.append((got, value))
        finally:
            for item in kept:
                self.reports.put(item)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Program:
    """The program under test, with its standard error kept in a file."""

    def __init__(self, env=None, args=(), wrapper=()):
        """`wrapper`: a command that runs the program, as prlimit does (it execs it, keeping the pid)."""
        self.log = tempfile.NamedTemporaryFile(prefix="tovi-stderr-", suffix=".log", delete=False)
        self.process = subprocess.Popen([*wrapper, OPTIONS.program, *args], stdout=subprocess.DEVNULL, stderr=self.log,
                                        env=env if env is not None else os.environ.copy())

    @property
    def pid(self):
        return self.process.pid

    def stderr(self):
        with open(self.log.name, "r", encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_exit(self, timeout=15.0):
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the program did not exit within {timeout}s")

    def running(self):
        return self.process.poll() is None

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=5)
        if os.path.exists(self.log.name):
            os.unlink(self.log.name)


def xdotool(*args, check=True):
    result = subprocess.run(["xdotool", *map(str, args)], capture_output=True, text=True, timeout=20)
    if check and result.returncode != 0:
        raise AssertionError(f"xdotool {' '.join(map(str, args))} failed: {result.stderr.strip()}")
    return result.stdout.strip()


def windows_of(program, name=TITLE):
    """The visible top-level windows of the program with the given title, in stacking order."""
    out = xdotool("search", "--onlyvisible", "--pid", program.pid, "--name", name, check=False)
    return [int(w) for w in out.split()] if out else []


def wait_windows(program, count, timeout=20.0, name=TITLE):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = windows_of(program, name)
        if len(found) == count:
            return found
        if not program.running():
            raise AssertionError(f"the program ended early:\n{program.stderr()}")
        time.sleep(0.1)
    raise AssertionError(f"expected {count} windows, found {windows_of(program, name)}")


def window_name(window):
    return xdotool("getwindowname", window)


def window_geometry(window):
    """(width, height) of the window's client area in pixels."""
    out = xdotool("getwindowgeometry", "--shell", window)
    values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
    return int(values["WIDTH"]), int(values["HEIGHT"])


def focus(window):
    xdotool("windowraise", window)
    xdotool("windowfocus", window)
    time.sleep(0.2)


def key(window, *keys):
    """Real key presses (XTEST) in the window, after focusing it."""
    focus(window)
    xdotool("key", "--clearmodifiers", *keys)


def click(window, x, y):
    """A real mouse click (XTEST) at window coordinates."""
    focus(window)
    xdotool("mousemove", "--window", window, x, y)
    time.sleep(0.1)
    xdotool("click", 1)


def close_window(window):
    """Asks the window to close the way a window manager does: a WM_DELETE_WINDOW message."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("message", ClientMessage), ("pad", ctypes.c_long * 24)]

    display = x11.XOpenDisplay(None)
    if not display:
        raise AssertionError("cannot open the X display")
    try:
        event = Event()
        event.message.type = 33  # ClientMessage
        event.message.window = window
        event.message.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.message.format = 32
        event.message.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.message.data[1] = 0  # CurrentTime
        x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
        x11.XFlush(display)
    finally:
        x11.XCloseDisplay(display)


def screenshot(name, window=None):
    """Saves a PNG of the screen (or of one window) to the artifacts folder; returns its path."""
    if not OPTIONS.artifacts:
        return None
    os.makedirs(OPTIONS.artifacts, exist_ok=True)
    path = os.path.join(OPTIONS.artifacts, name + ".png")
    target = str(window) if window else "root"
    subprocess.run(["import", "-window", target, path], capture_output=True, timeout=30)
    return path


def descendants(root):
    """(pid, name) of every process below `root`, children first."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        parents[int(entry)] = (int(stat[stat.rindex(")") + 2:].split()[1]), stat[stat.index("(") + 1:stat.rindex(")")])
    found, level = [], [root]
    while level:
        level = [pid for pid, (parent, _) in parents.items() if parent in level]
        found += [(pid, parents[pid][1]) for pid in level]
    return found


def pss_kib(root):
    """The proportional set size of a process and every process below it, in KiB."""
    total = 0
    for pid in [root] + [pid for pid, _ in descendants(root)]:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                total += sum(int(line.split()[1]) for line in f if line.startswith("Pss:"))
        except OSError:
            pass
    return total


def free_port(host="127.0.0.1"):
    with socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


class PrivateX:
    """An Xvfb of our own, for runs without a display."""

    def __init__(self):
        self.process = None
        for number in range(120, 160):
            if os.path.exists(f"/tmp/.X11-unix/X{number}") or os.path.exists(f"/tmp/.X{number}-lock"):
                continue
            self.process = subprocess.Popen(["Xvfb", f":{number}", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and not os.path.exists(f"/tmp/.X11-unix/X{number}"):
                time.sleep(0.05)
            os.environ["DISPLAY"] = f":{number}"
            return
        raise RuntimeError("no free X display number")

    def stop(self):
        if self.process:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=10)


def isolate_network():
    """Re-runs this test in a network namespace of its own (as root, where unshare is there), so that its
    loopback ports, the development server's port among them, cannot collide with other runs."""
    if os.environ.get("TOVI_E2E_ISOLATED") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=False, capture_output=True)
        return
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("ip"):
        return
    probe = subprocess.run(["unshare", "-n", "true"], capture_output=True)
    if probe.returncode != 0:
        return
    env = dict(os.environ, TOVI_E2E_ISOLATED="1")
    os.execvpe("unshare", ["unshare", "-n", "--", sys.executable, *sys.argv], env)


def main():
    """Runs the unittest cases of the calling module with --program and --artifacts taken off argv."""
    isolate_network()
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--artifacts", default=None)
    known, rest = parser.parse_known_args()
    OPTIONS.program = os.path.abspath(known.program)
    OPTIONS.artifacts = known.artifacts
    private_x = PrivateX() if not os.environ.get("DISPLAY") else None
    try:
        program = unittest.main(module="__main__", argv=[sys.argv[0], *rest], exit=False, verbosity=2)
        ok = program.result.wasSuccessful()
    finally:
        if private_x:
            private_x.stop()
    sys.exit(0 if ok else 1)


class ProgramTest(unittest.TestCase):
    """A test case with a fresh test site and helpers to start the program once per test."""

    def setUp(self):
        self.site = Site()
        self.addCleanup(self.site.close)

    def start(self, env=None, wrapper=()):
        program = Program(env=env, wrapper=wrapper)
        self.addCleanup(program.stop)
        return program


def which(name):
    return shutil.which(name)
