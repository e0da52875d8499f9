"""Large HTTP bodies in the real program. Through evalNative("request") they reach the page by a response
of their own: text arrives exactly (a leading byte order mark and multi-byte characters kept), binary as
its bytes, with or without a length given, also in a page whose content security policy forbids that
response, which then sees no violation of it. The program's own memory does not grow with a body, unread
bodies are bounded, and a page that goes takes its fetches and unread bodies with it."""
import hashlib
import json
import select
import socket
import threading
import time

import harness
import bridge_support as support

# Longer than a piece of 4 MiB that the program hands the page, and split inside a character there.
TEXT = ("\ufeff" + "ä" + "äöü 中文 text\n" * 250000).encode()
assert TEXT[4 << 20] & 0xC0 == 0x80
BINARY = bytes(i * 7 % 256 for i in range(3 << 19))

PAGE = """
<script>
var violations = [];
document.addEventListener('securitypolicyviolation', function (e) { violations.push(e.blockedURI); });
function request(options) {
  return new Promise(function (resolve) { evalNative('request', options, resolve); });
}
async function digest(text) {
  var bytes = new TextEncoder().encode(text);
  var hash = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  return Array.from(hash, function (b) { return ('0' + b.toString(16)).slice(-2); }).join('');
}
function summary(text) {
  return digest(text.data).then(function (sha) {
    return {status: text.statusCode, encoding: text.encoding, length: text.data.length,
            first: text.data.charCodeAt(0), sha: sha};
  });
}
whenBridge(async function () {
  var text = await request({url: location.origin + '/tovi-helpers/text'});
  var chunked = await request({url: location.origin + '/tovi-helpers/chunked'});
  var binary = await request({url: location.origin + '/tovi-helpers/binary', responseType: 'binary'});
  var bytes = Uint8Array.from(atob(binary.data), function (c) { return c.charCodeAt(0); });
  var hash = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  // A request of the page's own that its policy forbids: its violation is the last one to come.
  await fetch('http://localhost:40127/tovi-helpers/forbidden').catch(function () {});
  for (var tries = 0; !violations.length && tries < 200; tries++) await new Promise(function (r) { setTimeout(r, 25); });
  report('bodies', {text: await summary(text), chunked: await summary(chunked),
                    binary: {status: binary.statusCode, encoding: binary.encoding, length: bytes.length,
                             sha: Array.from(hash, function (b) { return ('0' + b.toString(16)).slice(-2); }).join('')},
                    violations: violations});
});
</script>
"""

CSP = "connect-src 'self'; report-uri /csp"


def send_chunked(handler, body, content_type):
    """Answers without a length: the body in 64 KiB chunks."""
    handler.send_response(200)
    handler.send_header("Content-Type", content_type)
    handler.send_header("Transfer-Encoding", "chunked")
    handler.end_headers()
    for at in range(0, len(body), 1 << 16):
        piece = body[at:at + (1 << 16)]
        handler.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
    handler.wfile.write(b"0\r\n\r\n")


class FetchBodiesTest(harness.ProgramTest):
    def check_bodies(self, headers):
        self.site.add(harness.START_PATH + "text", TEXT, "text/plain; charset=utf-8")
        self.site.add(harness.START_PATH + "binary", BINARY, "application/octet-stream")
        self.site.routes[harness.START_PATH + "chunked"] = lambda h: send_chunked(h, TEXT, "text/plain")
        reports = []
        self.site.routes["/csp"] = lambda h: (reports.append(json.loads(h.request_body)), h.send(204, b"", "text/plain"))
        page = support.bridge_page(PAGE).encode()
        self.site.routes[harness.START_PATH] = lambda handler: handler.send(200, page, "text/html", headers)
        program = self.start()
        bodies = self.site.wait("bodies", timeout=60)
        text = {"status": 200, "encoding": "utf8", "length": len(TEXT.decode()), "first": 0xFEFF,
                "sha": hashlib.sha256(TEXT).hexdigest()}
        self.assertEqual(bodies["text"], text)
        self.assertEqual(bodies["chunked"], text)
        self.assertEqual(bodies["binary"], {"status": 200, "encoding": "base64", "length": len(BINARY),
                                            "sha": hashlib.sha256(BINARY).hexdigest()})
        self.assertEqual(program.stderr(), "")
        return bodies["violations"], reports

    def test_large_bodies_arrive_exactly(self):
        self.check_bodies({})

    def test_a_page_that_may_connect_to_its_own_origin_only_gets_them_without_a_violation(self):
        violations, reports = self.check_bodies({"Content-Security-Policy": CSP})
        # Only the page's own forbidden request is a violation, as event and as report.
        self.assertEqual(violations, ["http://localhost:40127/tovi-helpers/forbidden"])
        support.wait_until(lambda: reports, "the violation report")
        self.assertEqual([r["csp-report"]["blocked-uri"].startswith("http://localhost:40127") for r in reports], [True])


def memory_kib(pid):
    """The process's proportional set size, resident size and peak resident size, in KiB."""
    with open(f"/proc/{pid}/smaps_rollup") as f:
        pss = sum(int(line.split()[1]) for line in f if line.startswith("Pss:"))
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f)
    return pss, int(fields["VmRSS"].split()[0]), int(fields["VmHWM"].split()[0])


HUGE = 256 << 20
PIECE = b"0123456789abcdef" * (1 << 16)  # 1 MiB


def send_huge(handler, chunked):
    handler.send_response(200)
    handler.send_header("Content-Type", "text/plain")
    handler.send_header("Transfer-Encoding" if chunked else "Content-Length", "chunked" if chunked else str(HUGE))
    handler.end_headers()
    for _ in range(HUGE // len(PIECE)):
        handler.wfile.write(b"%x\r\n%s\r\n" % (len(PIECE), PIECE) if chunked else PIECE)
    if chunked:
        handler.wfile.write(b"0\r\n\r\n")


class Streams(harness.ProgramTest):
    def setUp(self):
        super().setUp()
        self.remote = support.Remote(self.site)
        self.site.start_page(support.bridge_page("<script>report('ready')</script>", remote=True))

    def test_a_huge_body_streams_through_without_growing_the_program(self):
        self.site.routes[harness.START_PATH + "huge"] = lambda h: send_huge(h, chunked=False)
        self.site.routes[harness.START_PATH + "huge-chunked"] = lambda h: send_huge(h, chunked=True)
        program = self.start()
        self.site.wait("ready")
        for path in ("huge", "huge-chunked"):
            with self.subTest(path):
                with open(f"/proc/{program.pid}/clear_refs", "w") as f:
                    f.write("5")  # starts the peak resident size afresh
                before, rss_before, _ = memory_kib(program.pid)
                peak = [before]
                done = threading.Event()

                def sample():
                    while not done.wait(0.05):
                        peak[0] = max(peak[0], memory_kib(program.pid)[0])

                sampler = threading.Thread(target=sample, daemon=True)
                sampler.start()
                try:
                    got = self.remote.run("main", f"""__TOVI__.http.fetch(location.origin + '/tovi-helpers/{path}')
                      .then(function (r) {{ return [r.status, r.data.length, r.data.slice(0, 16), r.data.slice(-16)]; }})""",
                                          timeout=120)
                finally:
                    done.set()
                    sampler.join(5)
                *_, hwm = memory_kib(program.pid)
                self.assertEqual(got, [200, HUGE, "0123456789abcdef", "0123456789abcdef"])
                growth = max(peak[0] - before, hwm - rss_before)
                self.assertLess(growth, 128 << 10, f"the program grew {growth >> 10} MiB for a {HUGE >> 20} MiB body")


def stalled_route(closed, size=16 << 20):
    """Announces `size` bytes and writes them as fast as the reader takes them; records whether the
    reader closed the connection before the end."""
    def route(handler):
        handler.send_response(200)
        handler.send_header("Content-Type", "application/octet-stream")
        handler.send_header("Content-Length", str(size))
        handler.end_headers()
        key = handler.path
        closed[key] = False
        try:
            for _ in range(size // len(PIECE)):
                handler.wfile.write(PIECE)
            handler.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            closed[key] = True
    return route


def silent_route(closed):
    """Never answers; records when the client closes the connection (within 60 s)."""
    def route(handler):
        key = handler.path
        closed[key] = False
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            ready, _, _ = select.select([handler.connection], [], [], 0.2)
            if ready and not handler.connection.recv(1, socket.MSG_PEEK):
                closed[key] = True
                break
        handler.close_connection = True
    return route


def halting_route(closed, size=8 << 20, sent=2 << 20):
    """Announces `size` bytes, sends `sent` of them and then nothing; records when the client closes the
    connection (within 60 s)."""
    def route(handler):
        handler.send_response(200)
        handler.send_header("Content-Type", "text/plain")
        handler.send_header("Content-Length", str(size))
        handler.end_headers()
        handler.wfile.write(PIECE * (sent // len(PIECE)))
        handler.wfile.flush()
        silent_route(closed)(handler)
    return route


HOLD = """(async function () {
  var held = [], failure = null;
  for (var i = 0; i < 40 && !failure; i++) {
    await __TOVI__.invoke('tovi|http.fetch', {url: location.origin + '/tovi-helpers/stalled?' + TAG + i})
      .then(function (r) { held.push(typeof r.body); }, function (e) { failure = String(e); });
  }
  return {held: held.length, kinds: held.filter(function (k, i, all) { return all.indexOf(k) === i; }), failure: failure};
})()"""


class Lifetimes(harness.ProgramTest):
    def setUp(self):
        super().setUp()
        self.remote = support.Remote(self.site)
        # The page that follows the reload holds bodies of its own at once (an order sent to it could be
        # taken by the old page's last poll).
        again = "<script>if (sessionStorage.again) HOLD.then(function (r) { report('again', r); });</script>"
        self.site.start_page(support.bridge_page(again.replace("HOLD", HOLD.replace("TAG", "'b'")) +
                                                 "<script>report('ready')</script>", remote=True))
        self.closed = {}
        self.site.routes[harness.START_PATH + "stalled"] = stalled_route(self.closed)
        self.site.routes[harness.START_PATH + "silent"] = silent_route(self.closed)
        self.site.routes[harness.START_PATH + "halting"] = halting_route(self.closed)

    def test_unread_bodies_are_bounded_and_go_with_their_page(self):
        program = self.start()
        self.site.wait("ready")
        self.remote.run("main", "window.pending = __TOVI__.invoke('tovi|http.fetch', "
                                "{url: location.origin + '/tovi-helpers/silent'}); null")
        support.wait_until(lambda: "/tovi-helpers/silent" in self.closed, "the fetch to reach the server")
        first = self.remote.run("main", HOLD.replace("TAG", "'a'"), timeout=120)
        self.assertEqual(first["kinds"], ["string"])
        self.assertLess(first["held"], 40, "unread bodies had no bound")
        self.assertRegex(first["failure"], "too many response bodies")
        # A new document: the old one's fetch in flight and its unread bodies end, their connections closed.
        self.remote.run("main", "sessionStorage.again = 1; setTimeout(function () { location.reload(); }); null")
        support.wait_until(lambda: self.closed["/tovi-helpers/silent"], "the fetch in flight to be cancelled")
        unread = [path for path in self.closed if path.startswith("/tovi-helpers/stalled?a")]
        support.wait_until(lambda: all(self.closed[path] for path in unread), "the unread bodies to be dropped")
        # What the old document held no longer counts against the new one.
        self.assertEqual(self.site.wait("again", timeout=120)["held"], first["held"])
        self.assertEqual(program.stderr(), "")

    def test_a_large_body_that_stops_coming_fails_with_its_time_out(self):
        self.start()
        self.site.wait("ready")
        outcome = self.remote.run("main", """__TOVI__.http.fetch(location.origin + '/tovi-helpers/halting', {timeout: 3})
          .then(function (r) { return 'read ' + r.data.length; }, function (e) { return e.message; })""", timeout=60)
        self.assertEqual(outcome, "request timed out")
        support.wait_until(lambda: self.closed.get("/tovi-helpers/halting"), "the connection to be closed")


if __name__ == "__main__":
    harness.main()
