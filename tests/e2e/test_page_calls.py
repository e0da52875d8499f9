"""Socket events as page calls under load, in the real program: a flood faster than the page arrives whole
and in order across the batches it goes over in; a callback that throws, or stops the global `event`,
still has the next events come (the throw reaching the page's error handlers); a page that resolves one promise per event and awaits it (behind an
async function) loses nothing; callback names that are no plain global property are called as the
script `name(argument)` would call them."""
import harness
import bridge_support as support

FLOOD = 4 << 20

# The peer sends only once the page has bound its callback and written "g": events before the binding
# are no concern here. The page writes once connected: on the connect event, or after a while should that
# event have come before the binding.
GO = """
function go(event) {
  if (go.done || (event && event.event !== 'connect')) return;
  go.done = true;
  evalNative('invokeSocket', {id: 's', method: 'write', data: btoa('g')});
}
setTimeout(go, 500);
"""
FLOOD_PAGE = """
<script>
whenBridge(function () {
  var errors = [];
  window.addEventListener('error', function (e) { errors.push(String(e.message)); });
  var resolveNext = null;
  function nextEvent() { return new Promise(function (resolve) { resolveNext = resolve; }); }
  async function take() { return await nextEvent(); }
  var events = 0;
  evalNative('connectSocket', {host: '127.0.0.1', port: PORT, id: 's'});
  evalNative('onSocket', {id: 's'}, function (event) {
    go(event);
    events += 1;
    resolveNext(event);
    // Handler code of old pages stops the global `event`: that must not cost the calls after it.
    if (events === 5 && window.event) window.event.stopImmediatePropagation();
    if (events === 3) throw new Error('boom in the third event');
  }, true);
  var expected = 0, mismatch = -1, afterThrow = 0;
  (async function consume() {
    for (;;) {
      var event = await take();
      if (event.event === 'connect') continue;
      if (event.event !== 'data') break;
      var text = atob(event.data);
      for (var i = 0; i < text.length; i++, expected++)
        if (mismatch < 0 && text.charCodeAt(i) !== expected % 251) mismatch = expected;
      if (events > 3) afterThrow += 1;
    }
    report('flood', {bytes: expected, mismatch: mismatch, end: event.event, errors: errors, afterThrow: afterThrow});
  })();
  GO
});
</script>
"""

# Callback names that are no plain global property still get each call as `name(argument)` would: a
# method (its `this` the holder) and a global const that no property names.
NAMES_PAGE = """
<script>
var got = {method: 0, lexical: 0, wrongThis: 0};
var holder = {take: function (event) { if (this !== holder) got.wrongThis++; if (event.data) got.method += atob(event.data).length; }};
const lexicalTake = function (event) { if (event.data) got.lexical += atob(event.data).length; };
whenBridge(function () {
  var api = window.__TOVI__;
  var names = {a: 'holder.take', b: 'lexicalTake'};
  Object.keys(names).forEach(function (id) {
    evalNative('connectSocket', {host: '127.0.0.1', port: PORT, id: id});
    api.invoke('on_socket', {id: id, callbackName: names[id]});
  });
  setTimeout(function () {
    ['a', 'b'].forEach(function (id) {
      evalNative('invokeSocket', {id: id, method: 'write', data: btoa('g')});
    });
  }, 500);
  (function poll() {
    if (got.method + got.lexical >= 2 * SIZE) return report('names', got);
    setTimeout(poll, 50);
  })();
});
</script>
"""

def flood_peer(total):
    """A loopback TCP peer that, once it reads "g", sends `total` bytes of the pattern i % 251 and closes.
    Returns the listening socket."""
    pattern = bytes(i % 251 for i in range(251 * 256))

    def serve(conn):
        with conn:
            try:
                if support.recv_exact(conn, 1) != b"g":
                    return
                for start in range(0, total, len(pattern)):
                    conn.sendall(pattern[:min(len(pattern), total - start)])
            except (OSError, EOFError):
                pass

    return support.tcp_server(serve)


class PageCallsTest(harness.ProgramTest):
    def test_a_flood_arrives_whole_and_in_order_past_a_throwing_callback_and_awaited_promises(self):
        server = flood_peer(FLOOD)
        self.addCleanup(server.close)
        port = server.getsockname()[1]
        self.site.start_page(support.bridge_page(FLOOD_PAGE.replace("GO", GO).replace("PORT", str(port))))
        program = self.start()
        result = self.site.wait("flood", timeout=120)
        self.assertEqual(result["mismatch"], -1, "a byte came out of order")
        self.assertEqual(result["bytes"], FLOOD)
        self.assertEqual(result["end"], "close")
        self.assertEqual(len(result["errors"]), 1, result["errors"])
        self.assertIn("boom in the third event", result["errors"][0])
        self.assertGreater(result["afterThrow"], 0)
        self.assertEqual(program.stderr(), "")

    def test_callbacks_that_are_no_plain_global_property_are_called_as_their_script_would(self):
        size = 256 << 10
        server = flood_peer(size)
        self.addCleanup(server.close)
        page = NAMES_PAGE.replace("PORT", str(server.getsockname()[1])).replace("SIZE", str(size))
        self.site.start_page(support.bridge_page(page))
        program = self.start()
        self.assertEqual(self.site.wait("names", timeout=60),
                         {"method": size, "lexical": size, "wrongThis": 0})
        self.assertEqual(program.stderr(), "")


if __name__ == "__main__":
    harness.main()
