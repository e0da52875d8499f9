"""Fixtures of the page-bridge tests: the page helper that waits for the bridge, and small loopback HTTP
peers that record what reaches them and answer from a table of routes."""
import http.server
import itertools
import json
import os
import queue
import socket
import threading
import time
import urllib.parse

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BRIDGE_PARTS = [os.path.join(SOURCE_DIR, "src", "main", "bridge", name) for name in ("native.js", "click_mirroring.js")]


def bridge_script():
    """The page-bridge script as the program embeds it: its parts joined by a comma, one statement."""
    texts = []
    for part in BRIDGE_PARTS:
        with open(part, "rb") as f:
            texts.append(f.read())
    return b",\n".join(texts)

# The page-load hook evaluates the bridge once the page has loaded: test pages wait for it (bounded).
WHEN_BRIDGE_JS = """
<script>
function whenBridge(run) {
  var tries = 0;
  (function poll() {
    if (window.evalNative) return run();
    if (++tries > 400) return report('page-error', 'the page-bridge script never ran');
    setTimeout(poll, 25);
  })();
}
</script>
"""


# Lets a test run script in a window's page: the page long-polls for the next snippet, evaluates it (a
# promise is awaited) and reports the outcome under the snippet's own name.
def remote_js(label_js="window.__TOVI__ ? window.__TOVI__.window.label : 'none'"):
    """The remote loop, under the label that the script `label_js` gives."""
    return """
<script>
function remoteLoop() {
  var label = LABEL;
  fetch('/tovi-helpers/remote?label=' + label).then(function (r) { return r.text(); }).then(function (text) {
    if (text) {
      var order = JSON.parse(text);
      new Promise(function (resolve) { resolve((0, eval)(order.js)); }).then(
        function (value) { return report(order.name, {ok: value === undefined ? null : value}); },
        function (error) { return report(order.name, {err: String(error)}); });
    }
    remoteLoop();
  }, function () { setTimeout(remoteLoop, 100); });
}
remoteLoop();
</script>
""".replace("LABEL", label_js)


REMOTE_JS = remote_js()


class Remote:
    """Runs script in the pages of a test site, by window label."""

    def __init__(self, site):
        self.site = site
        self.orders = {}
        self.numbers = itertools.count(1)
        self.lock = threading.Lock()
        site.routes["/tovi-helpers/remote"] = self._serve

    def _queue(self, label):
        with self.lock:
            return self.orders.setdefault(label, queue.Queue())

    def _serve(self, handler):
        label = urllib.parse.parse_qs(urllib.parse.urlsplit(handler.path).query).get("label", [""])[0]
        try:
            body = self._queue(label).get(timeout=10).encode()
        except queue.Empty:
            body = b""
        try:
            handler.send(200, body, "application/json")
        except (BrokenPipeError, ConnectionResetError):
            pass  # the page went away (a reload, the end of the test) while waiting

    def run(self, label, js, timeout=20.0):
        """The value of the script in the window's page; a failure of the script fails the test."""
        name = f"remote-{next(self.numbers)}"
        self._queue(label).put(json.dumps({"name": name, "js": js}))
        outcome = self.site.wait(name, timeout=timeout)
        if "err" in outcome:
            raise AssertionError(f"script in {label} failed: {outcome['err']}\n{js}")
        return outcome.get("ok")  # a value JSON cannot carry (a function) reads as None

    def wait_for(self, label, js, what, timeout=20.0):
        """Runs `js` in the window until it gives a truthy value (bounded); returns that value."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = self.run(label, js)
            if value:
                return value
            time.sleep(0.1)
        raise AssertionError(f"{what} did not happen in {label} within {timeout}s")


class Exchange:
    """One request as a peer saw it."""

    def __init__(self, handler, body):
        self.method = handler.command
        self.path = handler.path
        self.headers = {k.lower(): v for k, v in handler.headers.items()}
        self.body = body

    def __repr__(self):
        return f"{self.method} {self.path} {self.body!r}"


class HttpPeer:
    """A loopback HTTP server. A route is a function (exchange) -> (status, headers, body bytes)."""

    def __init__(self, port, host="127.0.0.1"):
        self.routes = {}
        self.seen = []
        self.release = threading.Event()  # lets held requests go when the test ends
        peer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def handle_one(self):
                length = int(self.headers.get("Content-Length") or 0)
                exchange = Exchange(self, self.rfile.read(length) if length else b"")
                peer.seen.append(exchange)
                route = peer.routes.get(self.path.split("?", 1)[0])
                status, headers, body = route(exchange) if route else (404, {}, b"no such route")
                try:
                    self.send_response(status)
                    for name, value in headers.items():
                        for one in value if isinstance(value, list) else [value]:
                            self.send_header(name, one)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    if self.command != "HEAD":
                        self.wfile.write(body)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the client gave up, as a timed-out fetch does

            do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = handle_one

        http.server.ThreadingHTTPServer.allow_reuse_address = True
        self.server = http.server.ThreadingHTTPServer((host, port), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.origin = f"http://{host}:{port}"

    def hold(self, exchange):
        """A route that answers only when the test ends (or after 30 s)."""
        self.release.wait(30)
        return 200, {}, b"late"

    def paths(self):
        return [e.path for e in self.seen]

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


def tcp_server(handle, port=0):
    """A loopback TCP server that runs `handle(conn)` on a thread of its own for each connection; returns
    the listening socket (close it to stop)."""
    server = socket.create_server(("127.0.0.1", port))

    def accept():
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            threading.Thread(target=handle, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return server


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        piece = conn.recv(n - len(data))
        if not piece:
            raise EOFError
        data += piece
    return data


def bridge_page(body, head="", remote=False):
    """A test page that has the report helper and `whenBridge`, and, with `remote`, the remote loop."""
    import harness
    return harness.page(body + (REMOTE_JS if remote else ""), head=WHEN_BRIDGE_JS + head)


def wait_until(predicate, what, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError(f"{what} did not happen within {timeout}s")
