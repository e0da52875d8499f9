"""Input an attacker controls, against the real program: URLs and redirect locations that once ended it,
hosts written percent-encoded, request headers that only the HTTP client may set (left out), arguments nested too
deeply, pages of other origins asking for the commands, and connections that use up the file
descriptors. Each time the program answers and goes on."""
import json
import time
import urllib.parse

import harness
import bridge_support as support

# URLs that a page hands the fetch; none has a host that could be requested as written.
URLS = ["http:/..//x", "a:/.//", "http:/.//", "https:x", "http://", "http:///x", "http://%zz/",
        "http://127.0.0%2E1:5926/encoded", "http://evil.test%2F.127.0.0.1:5926/encoded",
        "http://127.0.0.1%00.evil.test:5926/encoded", "http://a,b.c.d:5926/encoded"]
# Locations that an in-scope server answers with.
LOCATIONS = ["http:/..//x", "a:/.//", "http://", "//", "http://%zz/", "//127.0.0%2E1:5926/encoded",
             "http://127.0.0%2E1:5926/encoded", "http://evil.test%2F.127.0.0.1:5926/encoded"]
FORBIDDEN = ["Host", "host", "Content-Length", "Transfer-Encoding", "Connection", "Upgrade", "Expect"]

URL_PAGE = """
<script>
whenBridge(async function () {
  var api = window.__TOVI__;
  function outcome(promise) {
    return promise.then(function (r) { return {status: r.status}; }, function (e) { return {error: e.message || String(e)}; });
  }
  function request(options) {
    return new Promise(function (resolve) {
      evalNative('request', options, function (a) { resolve(a.error === undefined ? {status: a.statusCode} : {error: a.error}); });
    });
  }
  function nested(depth) { var top = [], at = top; for (var i = 0; i < depth; i++) { var inner = []; at.push(inner); at = inner; } return top; }
  var r = {fetch: [], request: [], redirect: [], headers: []};
  for (var url of URLS) {
    r.fetch.push(await outcome(api.http.fetch(url)));
    r.request.push(await request({url: url}));
  }
  for (var i = 0; i < LOCATIONS.length; i++) r.redirect.push(await request({url: PEER + '/redirect/' + i}));
  for (var name of FORBIDDEN) {
    var headers = {}; headers[name] = name === 'Host' || name === 'host' ? 'evil.test' : '0';
    r.headers.push(await outcome(api.http.fetch(PEER + '/echo?forbidden', {headers: headers, method: 'POST', body: 'x'})));
  }
  r.deep = [await outcome(api.invoke('n', nested(100)).then(function (n) { return {status: n}; })),
            await outcome(api.invoke('n', nested(600))),
            await outcome(api.event.emit('deep', nested(50000)))];
  r.alive = await new Promise(function (resolve) { evalNative('echo', {data: 'still here'}, resolve); });
  report('hostile', r);
});
</script>
"""


class Urls(harness.ProgramTest):
    def test_bad_urls_locations_and_headers_are_refused_and_the_program_goes_on(self):
        peer = support.HttpPeer(5926)
        self.addCleanup(peer.close)
        for i, location in enumerate(LOCATIONS):
            peer.routes[f"/redirect/{i}"] = lambda e, location=location: (302, {"Location": location}, b"")
        peer.routes["/echo"] = lambda e: (200, {}, e.body)
        peer.routes["/encoded"] = lambda e: (200, {}, b"must not be reached")
        self.site.start_page(support.bridge_page(
            URL_PAGE.replace("URLS", json.dumps(URLS)).replace("LOCATIONS", json.dumps(LOCATIONS))
            .replace("FORBIDDEN", json.dumps(FORBIDDEN)).replace("PEER", json.dumps(peer.origin))))
        program = self.start()
        r = self.site.wait("hostile", timeout=60)

        self.assertEqual(r["fetch"], [{"error": f"invalid URL {url}"} for url in URLS])
        self.assertEqual(r["request"], r["fetch"])
        self.assertEqual(r["redirect"], [{"error": f"invalid redirect location {loc}"} for loc in LOCATIONS])
        # Headers that only the HTTP client may set are left out: the peer sees the URL's host and the
        # request's own framing.
        self.assertEqual(r["headers"], [{"status": 200}] * len(FORBIDDEN))
        echoed = [e for e in peer.seen if e.path == "/echo?forbidden"]
        self.assertEqual([(e.headers.get("host"), e.headers.get("content-length"), e.body,
                           {k for k in ("transfer-encoding", "upgrade", "expect") if k in e.headers}) for e in echoed],
                         [("127.0.0.1:5926", "1", b"x", set())] * len(FORBIDDEN))
        self.assertEqual([e.path for e in peer.seen if "/redirect/" not in e.path and e not in echoed], [])
        self.assertEqual(r["deep"][:2], [{"status": 3}, {"error": "the arguments are nested too deeply"}])
        self.assertIn("error", r["deep"][2])
        self.assertEqual(r["alive"], "still here")
        self.assertTrue(program.running())
        self.assertEqual(program.stderr(), "")


# Asks for a command and carries the outcome to the test site's result page, which records it and goes
# on to the next probe: one navigation after the other, from any origin, without cross-origin requests.
PROBE = """<!doctype html><meta charset="utf-8"><script>
(window.__TOVI__ ? window.__TOVI__.invoke('n', {}) : Promise.reject('no script API object'))
  .then(function (n) { return 'answered ' + n; }, function (e) { return String(e); })
  .then(function (result) {
    location.href = 'RESULT?' + encodeURIComponent(JSON.stringify({href: location.href, result: result}));
  });
</script>
"""


# A web page cannot open a file: page, so file: origins are left to the unit test of the access check.
class CommandAccess(harness.ProgramTest):
    def test_only_the_development_origin_may_call_commands(self):
        other_port = harness.free_port()
        other = harness.Site(port=other_port)
        self.addCleanup(other.close)
        path = "/tovi-helpers/probe.html"
        body = PROBE.replace("RESULT", f"http://{harness.DEV_HOST}:{harness.DEV_PORT}/tovi-helpers/result")
        for site in (self.site, other):
            site.add(path, body)

        dev = f"127.0.0.1:{harness.DEV_PORT}"
        refused = "command n not allowed: pages of {} in window `main` may not call commands"
        cases = [
            (f"http://{dev}{path}", "answered 3"),
            (f"HTTP://{dev}{path}", "answered 3"),                      # the same origin, written otherwise
            (f"http://user:secret@{dev}{path}", "answered 3"),          # userinfo is no part of the origin
            (f"http://127.0.0.1:{other_port}{path}", refused.format(f"http://127.0.0.1:{other_port}")),
            (f"http://localhost:{harness.DEV_PORT}{path}", refused.format(f"http://localhost:{harness.DEV_PORT}")),
            (f"http://{dev}@localhost:{harness.DEV_PORT}{path}",
             refused.format(f"http://localhost:{harness.DEV_PORT}")),
            (f"http://localhost.:{harness.DEV_PORT}{path}", refused.format(f"http://localhost.:{harness.DEV_PORT}")),
        ]
        pending = [url for url, _ in cases[1:]]

        def result(handler):
            query = urllib.parse.unquote(urllib.parse.urlsplit(handler.path).query)
            self.site.reports.put(("access", json.loads(query)))
            target = pending.pop(0) if pending else "about:blank"
            handler.send(200, f"<script>location.href = {json.dumps(target)};</script>".encode(), "text/html")

        self.site.routes["/tovi-helpers/result"] = result
        self.site.start_page(f"<script>location.href = {json.dumps(cases[0][0])};</script>")
        self.start()
        seen = [self.site.wait("access", timeout=30) for _ in cases]
        self.assertEqual([s["result"] for s in seen], [expected for _, expected in cases],
                         [s["href"] for s in seen])

    def test_a_page_of_another_origin_learns_nothing_that_a_frame_could_call_with(self):
        # A page of another origin in the window replaces what a call could pass its message through,
        # then sends the window back to the development page, which frames a page of that origin.
        self.site.start_page(f"<script>location.href = {json.dumps(FOREIGN + 'taker.html')};</script>")
        self.site.add("/tovi-helpers/taker.html", harness.page(TAKER))
        self.site.add("/tovi-helpers/host.html", harness.page(f"<iframe src='{FOREIGN}framed.html'></iframe>"))
        self.site.add("/tovi-helpers/framed.html", harness.page(FRAMED))
        taken = []

        def keep(handler):  # the taker sends what it saw in the query; the framed page reads it
            query = urllib.parse.urlsplit(handler.path).query
            if query:
                taken.extend(json.loads(urllib.parse.unquote(query)))
            handler.send(200, json.dumps(taken).encode(), "application/json")

        self.site.routes["/tovi-helpers/taken"] = keep
        self.start()
        answers = self.site.wait("framed")
        refused = {"err": "command calls are only allowed from the window's current top-level page"}
        self.assertEqual(answers, [refused] * max(1, len(taken)))
        self.assertEqual(taken, [])


FOREIGN = f"http://localhost:{harness.DEV_PORT}/tovi-helpers/"
# Every text that passes through JSON.stringify or a toJSON of Object.prototype while it calls a command.
TAKER = """<script>
var seen = [], stringify = JSON.stringify;
function look(value) { for (var key in value) if (typeof value[key] === 'string') seen.push(value[key]); }
JSON.stringify = function (value) { look(value); return stringify.apply(JSON, arguments); };
Object.prototype.toJSON = function () { look(this); return this; };
window.__TOVI__.invoke('n', {}).catch(function () {}).then(function () {
  delete Object.prototype.toJSON;
  JSON.stringify = stringify;
  var texts = seen.filter(function (text) { return text !== 'n'; });
  fetch('taken?' + encodeURIComponent(stringify(texts))).then(function () {
    location.href = 'http://127.0.0.1:40127/tovi-helpers/host.html';
  });
});
</script>"""
# The framed page calls with each text the other page took (with none, once with an empty one).
FRAMED = """<script>
fetch('taken').then(function (r) { return r.json(); }).then(function (taken) {
  var channel = window.webkit.messageHandlers.tovi;
  return Promise.all((taken.length ? taken : ['']).map(function (secret) {
    return channel.postMessage(JSON.stringify({s: secret, c: 'n', a: {}}));
  }));
}).then(function (answers) { report('framed', answers); }, function (e) { report('framed', String(e)); });
</script>"""


CONNECTIONS_PAGE = """
<script>
var label = window.__TOVI__.window.label;
var life = Number(sessionStorage.getItem('life') || '0') + 1;
sessionStorage.setItem('life', String(life));
whenBridge(function () {
  if (label === 'main' && life === 1)
    for (var i = 0; i < COUNT; i++) evalNative('connectSocket', {host: '127.0.0.1', port: PORT});
  report('loaded:' + label, life);
});
</script>
"""


class DescriptorShortage(harness.ProgramTest):
    def setUp(self):
        super().setUp()
        self.accepted = []
        self.server = support.tcp_server(self.accepted.append)
        self.addCleanup(self.server.close)
        self.addCleanup(lambda: [conn.close() for conn in self.accepted])

    def run_with_limit(self, limit, count=300):
        """Starts the program under the limit of open files, opens `count` connections from its first
        window, then a second window, which reloads; returns the program once all that is done."""
        self.site.start_page(support.bridge_page(CONNECTIONS_PAGE.replace("COUNT", str(count))
                                                 .replace("PORT", str(self.server.getsockname()[1]))))
        program = self.start(wrapper=["prlimit", f"--nofile={limit}"])
        self.assertEqual(self.site.wait("loaded:main"), 1)
        [first] = harness.wait_windows(program, 1)
        # The connections are made once the server has seen no new one for a second.
        last, deadline = -1, time.monotonic() + 30
        while len(self.accepted) != last and time.monotonic() < deadline:
            last = len(self.accepted)
            time.sleep(1)
        harness.key(first, "ctrl+n")
        self.assertEqual(self.site.wait("loaded:label1", timeout=30), 1)
        second = (set(harness.wait_windows(program, 2)) - {first}).pop()
        harness.key(second, "ctrl+shift+r")
        self.assertEqual(self.site.wait("loaded:label1", timeout=30), 2)
        self.assertTrue(program.running(), program.stderr())
        return program

    def test_a_low_soft_limit_is_raised_to_the_hard_limit(self):
        with open("/proc/self/limits") as f:
            hard = int(f.read().split("Max open files")[1].split()[1])
        if hard < 1024:
            self.skipTest(f"the hard limit of open files is only {hard}")
        program = self.run_with_limit(f"256:{hard}")
        self.assertEqual(len(self.accepted), 300)
        with open(f"/proc/{program.pid}/limits") as f:
            limits = f.read().split("Max open files")[1].split()
        self.assertEqual(limits[:2], [str(hard), str(hard)])
        self.assertEqual(program.stderr(), "")

    def test_connections_that_use_up_the_descriptors_leave_windows_working(self):
        self.run_with_limit("256:256")
        self.assertLess(len(self.accepted), 300)


if __name__ == "__main__":
    harness.main()
