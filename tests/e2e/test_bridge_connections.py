"""Connections of evalNative in the real program against real loopback peers: no event lost before the
binding, none reaching a later document (after a reload, or a navigation to a page that defines the
callback wrappers' names and keeps its load open), every end reaching the peer (destroy while connecting or in a SOCKS5 handshake, a replaced id,
the last window closed), writes to a peer that reads nothing for seconds holding nothing up and arriving
whole, and floods that arrive whole or end at a destroy with the close event."""
import hashlib
import socket
import threading
import time

import harness
import bridge_support as support

# open(args, onEvent): connect and bind a kept callback; events are reported as words, data decoded.
OPEN_JS = """
<script>
function open(args, onEvent) {
  var id = evalNative('connectSocket', args);
  evalNative('onSocket', {id: id}, function (e) { onEvent(id, e); }, true);
  return id;
}
function collect(args, onConnect) {
  return new Promise(function (resolve) {
    var events = [];
    open(args, function (id, e) {
      events.push(e.event === 'data' ? 'data:' + atob(e.data) : e.event);
      if (e.event === 'connect' && onConnect) onConnect(id);
      if (e.event === 'close' || e.event === 'error') resolve(events);
    });
  });
}
function destroy(id) { evalNative('invokeSocket', {id: id, method: 'destroy'}); }
// The byte at offset i of the test patterns, as the peers make them.
function patternByte(i) { return (i * 7 + (i >> 10)) & 255; }
</script>
"""


def pattern(size):
    return bytes((i * 7 + (i >> 10)) & 255 for i in range(size))


class Peer:
    """A loopback TCP server running `serve(conn)` per connection, recording which connections ended."""

    def __init__(self, serve, backlog=None):
        self.ended = 0
        self.accepted = 0
        self.lock = threading.Lock()
        self.serve = serve
        if backlog is None:
            self.server = support.tcp_server(self._run)
        else:
            self.server = socket.create_server(("127.0.0.1", 0), backlog=backlog)
        self.port = self.server.getsockname()[1]

    def _run(self, conn):
        with self.lock:
            self.accepted += 1
        try:
            self.serve(conn)
        except OSError:
            pass
        finally:
            conn.close()

    def wait_ended(self, count=1, what="the peer to see its connection end"):
        support.wait_until(lambda: self.ended >= count, what)

    def read_to_end(self, conn):
        data = bytearray()
        while chunk := conn.recv(1 << 16):
            data += chunk
        with self.lock:
            self.ended += 1
        return bytes(data)

    def echo(self, conn):
        while chunk := conn.recv(1 << 16):
            conn.sendall(chunk)
        with self.lock:
            self.ended += 1

    def close(self):
        self.server.close()


class Connections(harness.ProgramTest):
    def peer(self, serve, **options):
        peer = Peer(serve, **options)
        self.addCleanup(peer.close)
        return peer

    def run_page(self, script, remote=False):
        self.site.start_page(support.bridge_page(f"<script>{script}</script>", head=OPEN_JS, remote=remote))
        return self.start()

    def test_events_before_the_binding_reach_the_page(self):
        echo = self.peer(lambda conn: echo.echo(conn))
        greeter = self.peer(lambda conn: conn.sendall(b"hello"))
        resetter = self.peer(lambda conn: conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0"))
        cases = {
            "connect, then destroy": ({"port": echo.port}, "destroy", ["connect", "close"]),
            "refused port": ({"port": harness.free_port()}, None, ["error"]),
            "negative port": ({"port": -1}, None, ["error"]),
            "port above 65535": ({"port": 70000}, None, ["error"]),
            "unresolvable host": ({"port": 80, "host": "peer.invalid"}, None, ["error"]),
            "greeting, then close": ({"port": greeter.port}, None, ["connect", "data:hello", "close"]),
            "error after the connect": ({"port": resetter.port}, None, ["connect", "error"]),
        }
        import json
        self.run_page("""
        whenBridge(function () {
          var cases = CASES, names = Object.keys(cases);
          Promise.all(names.map(function (name) {
            var args = Object.assign({host: '127.0.0.1'}, cases[name][0]);
            return collect(args, cases[name][1] === 'destroy' ? destroy : null);
          })).then(function (results) {
            var out = {};
            names.forEach(function (name, i) { out[name] = results[i]; });
            report('events', out);
          });
        });""".replace("CASES", json.dumps(cases)))
        got = self.site.wait("events")
        self.assertEqual(got, {name: case[2] for name, case in cases.items()})
        echo.wait_ended()

    def test_ends_reach_connections_still_being_made(self):
        # A proxy that accepts and then says nothing; a target whose backlog is full (its SYNs dropped).
        silent = self.peer(lambda conn: silent.read_to_end(conn))
        full = self.peer(None, backlog=0)
        filler = socket.create_connection(("127.0.0.1", full.port))
        self.addCleanup(filler.close)
        self.run_page(f"""
        whenBridge(function () {{
          var events = {{}};
          function track(name, args) {{
            events[name] = [];
            return open(args, function (id, e) {{
              events[name].push(e.event);
              if (Object.keys(events).every(function (n) {{ return events[n].length; }})) report('events', events);
            }});
          }}
          var shaking = track('handshake', {{host: 'peer.invalid', port: 7, proxy: '127.0.0.1:{silent.port}'}});
          var slow = track('slow connect', {{host: '127.0.0.1', port: {full.port}}});
          // The same id twice: the second connect ends the first.
          track('replaced', {{host: 'peer.invalid', port: 7, proxy: '127.0.0.1:{silent.port}', id: 'twice'}});
          evalNative('connectSocket', {{host: 'peer.invalid', port: 8, proxy: '127.0.0.1:{silent.port}', id: 'twice'}});
          setTimeout(function () {{ destroy(shaking); destroy(slow); destroy('twice'); report('destroyed'); }}, 300);
        }});""")
        self.site.wait("destroyed")
        silent.wait_ended(3, "the proxy to see the three handshakes end")
        # The connection being made comes up once the backlog has room, and ends at once.
        queued, _ = full.server.accept()
        queued.close()
        full.server.settimeout(20)
        conn, _ = full.server.accept()
        conn.settimeout(20)
        self.assertEqual(full.read_to_end(conn), b"")
        self.assertEqual(self.site.wait("events"), {"handshake": ["close"], "slow connect": ["close"],
                                                    "replaced": ["close"]})

    def test_a_peer_that_reads_nothing_for_seconds_holds_nothing_up(self):
        size = 48 << 20
        received = {}

        def paused(conn):
            time.sleep(8)
            received["data"] = paused_peer.read_to_end(conn)

        paused_peer = self.peer(paused)
        self.remote = support.Remote(self.site)
        self.run_page(f"""
        whenBridge(function () {{
          window.sock = open({{host: '127.0.0.1', port: {paused_peer.port}}}, function (id, e) {{
            if (e.event !== 'connect') return;
            var chunk = 1 << 20;
            for (var at = 0; at < {size}; at += chunk) {{
              var bytes = '';
              for (var i = at; i < at + chunk; i++) bytes += String.fromCharCode(patternByte(i));
              evalNative('invokeSocket', {{id: id, method: 'write', data: btoa(bytes)}});
            }}
            report('written');
          }});
        }});""", remote=True)
        self.site.wait("written", timeout=60)
        # The peer reads nothing yet; the program answers at once.
        round_trip = self.remote.run("main", """new Promise(function (resolve) {
          var start = performance.now();
          evalNative('echo', {data: 'x'}, function () { resolve(performance.now() - start); });
        })""")
        self.assertLess(round_trip, 2000, "echo waited for the peer")
        self.remote.run("main", "destroy(sock)")
        support.wait_until(lambda: "data" in received, "the peer to read everything", timeout=60)
        self.assertEqual(len(received["data"]), size)
        self.assertEqual(hashlib.sha256(received["data"]).hexdigest(), hashlib.sha256(pattern(size)).hexdigest())

    def test_one_write_far_past_the_bound_reaches_a_fast_reader_whole(self):
        # The bound on waiting bytes is for a peer that does not read; a single write bigger than it is
        # taken, and a peer that reads at full speed gets all of it, also through the destroy after it.
        size = 100 << 20
        received = {}
        peer = self.peer(lambda conn: received.setdefault("data", peer.read_to_end(conn)))
        program = self.run_page(f"""
        whenBridge(function () {{
          open({{host: '127.0.0.1', port: {peer.port}}}, function (id, e) {{
            if (e.event !== 'connect') return report('end', e.event);
            var bytes = new Uint8Array({size});
            for (var i = 0; i < bytes.length; i++) bytes[i] = patternByte(i);
            var parts = [];
            for (var at = 0; at < bytes.length; at += 32768)
              parts.push(String.fromCharCode.apply(null, bytes.subarray(at, at + 32768)));
            window.__TOVI__.invoke('invoke_socket', {{id: id, method: 'write', data: btoa(parts.join(''))}}).then(
              function (answer) {{ report('written', answer); destroy(id); }},
              function (error) {{ report('written', String(error)); }});
          }});
        }});""")
        self.assertIsNone(self.site.wait("written", timeout=180))
        self.assertEqual(self.site.wait("end", timeout=60), "close")
        support.wait_until(lambda: "data" in received, "the peer to read everything", timeout=60)
        self.assertEqual(len(received["data"]), size)
        self.assertEqual(hashlib.sha256(received["data"]).hexdigest(), hashlib.sha256(pattern(size)).hexdigest())
        self.assertEqual(program.stderr(), "")

    def test_a_flood_arrives_whole_and_a_destroy_ends_one_with_the_close(self):
        size = 16 << 20
        flood = pattern(size)
        endless = pattern(1 << 20)

        def send_flood(conn):
            conn.sendall(flood)

        def send_for_ever(conn):
            try:
                while True:
                    conn.sendall(endless)
            except OSError:
                pass

        whole = self.peer(send_flood)
        forever = self.peer(send_for_ever)
        self.run_page(f"""
        whenBridge(function () {{
          var at = 0, wrong = -1;
          open({{host: '127.0.0.1', port: {whole.port}}}, function (id, e) {{
            if (e.event === 'data') {{
              var bytes = atob(e.data);
              for (var i = 0; i < bytes.length; i++, at++)
                if (wrong < 0 && bytes.charCodeAt(i) !== patternByte(at)) wrong = at;
            }} else if (e.event !== 'connect') report('flood', {{end: e.event, bytes: at, wrong: wrong}});
          }});
          var seen = 0, after = [];
          open({{host: '127.0.0.1', port: {forever.port}}}, function (id, e) {{
            if (after.length || seen > (4 << 20)) after.push(e.event);
            if (e.event === 'data') seen += atob(e.data).length;
            if (seen > (4 << 20) && after.length === 0) {{ destroy(id); after.push('destroyed'); }}
            if (e.event === 'close' || e.event === 'error')
              setTimeout(function () {{ report('destroyed flood', after); }}, 500);
          }});
        }});""")
        self.assertEqual(self.site.wait("flood", timeout=120), {"end": "close", "bytes": size, "wrong": -1})
        after = self.site.wait("destroyed flood", timeout=60)
        self.assertEqual(after[0], "destroyed")
        self.assertEqual(after[-1], "close")
        self.assertNotIn("error", after)
        self.assertEqual(after.count("close"), 1)

    def leave_page_while_connections_send(self, leave):
        """The first page opens an echo connection and a flood, and leaves by `leave` amid the flood. The
        later page defines every callback wrapper name before the bridge runs and keeps its load open for
        seconds; on the start page's origin it also opens a connection of its own."""
        endless = pattern(1 << 16)

        def send_for_ever(conn):
            try:
                while True:
                    conn.sendall(endless)
                    time.sleep(0.001)
            except OSError:
                pass
            with flood.lock:
                flood.ended += 1

        flood = self.peer(send_for_ever)
        echo = self.peer(lambda conn: echo.echo(conn))
        self.site.routes["/tovi-helpers/slow.png"] = lambda handler: (time.sleep(3), handler.send(404, b"", "text/plain"))
        body = """
        <script>
        var later = sessionStorage.getItem('left') === '1' || location.pathname.endsWith('later.html');
        var own = location.host.indexOf('127.0.0.1') === 0, ownEvents = [];
        if (later) {
          for (var n = 1; n <= 40; n++) (function (n) {
            window['__nimbra_callback__' + n] = function (e) { report('leaked', {n: n, e: e}); };
          })(n);
          document.write('<img src="/tovi-helpers/slow.png">');
          window.addEventListener('load', function () {
            setTimeout(function () { report('quiet', own ? ownEvents : null); }, 1000);
          });
        }
        whenBridge(function () {
          if (later) {
            if (own) open({host: '127.0.0.1', port: ECHO}, function (id, e) {
              ownEvents.push(e.event === 'data' ? 'data:' + atob(e.data) : e.event);
              if (e.event === 'connect') evalNative('invokeSocket', {id: id, method: 'write', data: btoa('new')});
            });
            return;
          }
          var got = 0;
          open({host: '127.0.0.1', port: ECHO}, function () {});
          open({host: '127.0.0.1', port: FLOOD}, function (id, e) {
            if (e.event === 'data' && ++got === 20) { sessionStorage.setItem('left', '1'); LEAVE; }
          });
        });
        </script>""".replace("ECHO", str(echo.port)).replace("FLOOD", str(flood.port)).replace("LEAVE", leave)
        page = support.bridge_page(body, head=OPEN_JS)
        self.site.start_page(page)
        self.site.add("/tovi-helpers/later.html", page)
        self.start()
        own = self.site.wait("quiet", timeout=30)
        flood.wait_ended()
        echo.wait_ended()
        reports = []
        while not self.site.reports.empty():
            reports.append(self.site.reports.get_nowait())
        self.assertEqual([r for r in reports if r[0] in ("leaked", "page-error")], [])
        return own

    def test_after_a_reload_no_event_of_the_old_page_reaches_the_new_one(self):
        # The new page's own connection gets its own events only, not the old connections' ends.
        self.assertEqual(self.leave_page_while_connections_send("location.reload()"), ["connect", "data:new"])

    def test_after_a_navigation_no_event_reaches_the_other_site(self):
        self.leave_page_while_connections_send("location.href = 'http://localhost:40127/tovi-helpers/later.html'")

    def test_closing_the_last_window_while_readers_wait_ends_the_process(self):
        # One reader waits in a receive that nothing will end, one is still connecting.
        silent = self.peer(lambda conn: silent.read_to_end(conn))
        full = self.peer(None, backlog=0)
        filler = socket.create_connection(("127.0.0.1", full.port))
        self.addCleanup(filler.close)
        program = self.run_page(f"""
        whenBridge(function () {{
          open({{host: '127.0.0.1', port: {silent.port}}}, function (id, e) {{ report('waiting', e.event); }});
          open({{host: '127.0.0.1', port: {full.port}}}, function () {{}});
        }});""")
        self.assertEqual(self.site.wait("waiting"), "connect")
        [window] = harness.wait_windows(program, 1)
        harness.close_window(window)
        self.assertEqual(program.wait_exit(), 0)


if __name__ == "__main__":
    harness.main()
