"""Fixtures of the page-bridge tests: the page helper that waits for the bridge, and small loopback HTTP
peers that record what reaches them and answer from a table of routes."""
import http.server
import os
import threading
import time

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BRIDGE_JS = os.path.join(SOURCE_DIR, "src", "main", "bridge.js")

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


def bridge_page(body, head=""):
    """A test page that has the report helper and `whenBridge`."""
    import harness
    return harness.page(body, head=WHEN_BRIDGE_JS + head)


def wait_until(predicate, what, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError(f"{what} did not happen within {timeout}s")
