"""Commands and page calls belong to one document, in the real program. A page of another origin that
keeps chains of command calls going from the reactions to their replies, and then sends the window back
to an admitted page, acts on nothing there: no connection, no callback script. Page calls run each as a
separate evaluation would, every promise job of one before the next, so a consumer that awaits each
event several async functions deep loses none, and the close comes too. Callback names that are a
method or a global const are called without the page's eval, which a content security policy may
forbid. A page whose callback is slow holds a flood back instead of piling it up in memory."""
import os
import time

import harness
import bridge_support as support

FOREIGN = "http://localhost:40127/tovi-helpers/foreign.html"

# The admitted start page sends the window to a page of another origin; that page comes back here.
START = """
<script>
if (location.search === '?back') {
  window.__TOVI__.invoke('n', {}).then(function (n) { report('back', n); }, function (e) { report('back', String(e)); });
} else {
  location.href = 'FOREIGN';
}
</script>
"""

# The foreign page: chains of calls, each made from the reaction to the reply of the one before, so that
# they go on in this document after the next one has committed; a callback that is a script; then back.
ATTACK = """
<script>
var api = window.__TOVI__;
var calls = 0;
function chain() {
  calls++;
  api.invoke('connect_socket', {host: '127.0.0.1', port: PORT, id: 'c' + Math.random()}).then(chain, chain);
}
for (var k = 0; k < 8; k++) chain();
function echoes() {
  api.invoke('echo', {data: 'x', callbackName: "fetch('/steal', {method: 'POST', body: document.cookie}); void"})
    .then(echoes, echoes);
}
echoes();
setTimeout(function () { location.href = 'BACK'; }, 300);
</script>
"""


def counting_peer():
    """A TCP server that counts the connections it accepts."""
    accepted = []
    server = support.tcp_server(lambda conn: (accepted.append(1), conn.close()))
    return server, accepted


class ForeignDocumentTest(harness.ProgramTest):
    def test_a_foreign_pages_reply_chains_act_on_nothing_in_the_admitted_page_it_returns_to(self):
        server, accepted = counting_peer()
        self.addCleanup(server.close)
        stolen = []
        self.site.routes["/steal"] = lambda handler: (stolen.append(1), handler.send(204, b"", "text/plain"))
        self.site.start_page(harness.page(START.replace("FOREIGN", FOREIGN)))
        self.site.add("/tovi-helpers/foreign.html", harness.page(
            ATTACK.replace("PORT", str(server.getsockname()[1])).replace("BACK", harness.START_URL + "?back")))
        program = self.start()
        self.assertEqual(self.site.wait("back", timeout=30), 3, "the admitted page lost its commands")
        time.sleep(3)  # the departed page's reactions go on for a while
        self.assertEqual(accepted, [], "a departed page's calls made connections")
        self.assertEqual(stolen, [], "a departed page's callback ran in the admitted page")
        self.assertTrue(program.running())


# 64 KiB wait before the binding and go over at once; the page hands each event to its consumer through
# one promise per event, which the consumer awaits DEPTH async functions deep, as an async iterator's
# consumer does: an event that comes before the consumer asks again finds no promise and is lost.
DEEP_PAGE = """
<script>
var resolveNext = null, lost = 0;
window.onEvent = function (event) { var resolve = resolveNext; resolveNext = null; if (resolve) resolve(event); else lost++; };
function next() { return new Promise(function (resolve) { resolveNext = resolve; }); }
var layer = next;
for (var d = 0; d < DEPTH; d++) layer = (function (inner) { return async function () { return await inner(); }; })(layer);
whenBridge(function () {
  evalNative('connectSocket', {host: '127.0.0.1', port: PORT, id: 's'});
  setTimeout(function () { window.__TOVI__.invoke('on_socket', {id: 's', callbackName: 'onEvent'}); }, 1500);
  (async function consume() {
    var bytes = 0, events = [];
    for (;;) {
      var event = await layer();
      events.push(event.event);
      if (event.event === 'data') bytes += atob(event.data).length;
      if (event.event === 'close' || event.event === 'error') break;
    }
    report('deep', {bytes: bytes, first: events[0], last: events[events.length - 1], lost: lost});
  })();
});
</script>
"""

# A page whose policy forbids eval: callbacks named by a method path and by a global const still get
# every event, `this` kept, and the page sees no violation and no error.
POLICY = "script-src 'self' 'unsafe-inline'"
NAMES_PAGE = """
<script>
var got = {method: 0, lexical: 0, wrongThis: 0, closes: 0, violations: []};
document.addEventListener('securitypolicyviolation', function (e) { got.violations.push(e.violatedDirective); });
var holder = {take: function (event) {
  if (this !== holder) got.wrongThis++;
  if (event.data) got.method += atob(event.data).length;
  if (event.event === 'close') got.closes++;
}};
const lexicalTake = function (event) {
  if (event.data) got.lexical += atob(event.data).length;
  if (event.event === 'close') got.closes++;
};
whenBridge(function () {
  var names = {a: 'holder.take', b: 'lexicalTake'};
  Object.keys(names).forEach(function (id) {
    evalNative('connectSocket', {host: '127.0.0.1', port: PORT, id: id});
    window.__TOVI__.invoke('on_socket', {id: id, callbackName: names[id]});
  });
  (function poll() {
    if (got.closes === 2) return report('names', got);
    setTimeout(poll, 50);
  })();
});
</script>
"""

# A callback that takes a millisecond an event, under a flood much larger than the page keeps up with.
SLOW_PAGE = """
<script>
var bytes = 0;
window.slow = function (event) {
  var until = performance.now() + 1;
  while (performance.now() < until) {}
  if (event.data) bytes += atob(event.data).length;
};
whenBridge(function () {
  evalNative('connectSocket', {host: '127.0.0.1', port: PORT, id: 's'});
  window.__TOVI__.invoke('on_socket', {id: 's', callbackName: 'slow'});
  setInterval(function () { report('slow', bytes); }, 1000);
});
</script>
"""


def sending_peer(total):
    """A TCP server that sends `total` bytes of the pattern i % 251 as soon as it accepts, then closes.
    Returns the listening socket and a list that gets the bytes sent so far."""
    pattern = bytes(i % 251 for i in range(251 * 64))
    sent = [0]

    def serve(conn):
        with conn:
            try:
                for start in range(0, total, len(pattern)):
                    piece = pattern[:min(len(pattern), total - start)]
                    conn.sendall(piece)
                    sent[0] += len(piece)
            except OSError:
                pass

    return support.tcp_server(serve), sent


class PageCallTasksTest(harness.ProgramTest):
    def test_a_consumer_several_async_layers_deep_gets_every_event_and_the_close(self):
        size = 64 << 10
        for depth in (3, 6):
            with self.subTest(depth=depth):
                server, _ = sending_peer(size)
                self.addCleanup(server.close)
                page = DEEP_PAGE.replace("PORT", str(server.getsockname()[1])).replace("DEPTH", str(depth))
                self.site.start_page(support.bridge_page(page))
                program = self.start()
                self.assertEqual(self.site.wait("deep", timeout=30), {"bytes": size, "first": "connect", "last": "close", "lost": 0})
                program.stop()

    def test_method_and_const_callback_names_under_a_policy_that_forbids_eval(self):
        size = 256 << 10
        server, _ = sending_peer(size)
        self.addCleanup(server.close)
        body = support.bridge_page(NAMES_PAGE.replace("PORT", str(server.getsockname()[1]))).encode()
        self.site.routes[harness.START_PATH] = lambda handler: handler.send(
            200, body, "text/html; charset=utf-8", {"Content-Security-Policy": POLICY})
        program = self.start()
        self.assertEqual(self.site.wait("names", timeout=60),
                         {"method": size, "lexical": size, "wrongThis": 0, "closes": 2, "violations": []})
        self.assertEqual(program.stderr(), "")

    def test_a_slow_callback_holds_a_flood_back_with_memory_bounded(self):
        total = 256 << 20
        server, sent = sending_peer(total)
        self.addCleanup(server.close)
        self.site.start_page(support.bridge_page(SLOW_PAGE.replace("PORT", str(server.getsockname()[1]))))
        program = self.start()
        self.site.wait("slow", timeout=30)
        before = harness.pss_kib(program.pid)
        for _ in range(8):
            got = self.site.wait("slow", timeout=30)
        grown = (harness.pss_kib(program.pid) - before) >> 10
        self.assertGreater(got, 0, "the slow page got nothing")
        # What the peer could send is what TCP and the program's bounded backlog hold, not the flood.
        self.assertLess(sent[0], 64 << 20, "the program read ahead of the page without bound")
        self.assertLess(grown, 64, f"the program's processes grew {grown} MiB under a slow page")


if __name__ == "__main__":
    harness.main()
