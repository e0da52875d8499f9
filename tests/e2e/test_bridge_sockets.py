"""evalNative end to end to a loopback TCP echo server, by the camel-case command names: connect, a base64
write and its data back, destroy and the close event; the keep flag on socket callbacks; a reload closes
the window's sockets, and their close events do not reach the new page, not even a function of it named
like the callback bound before the reload.

The pages connect through a SOCKS5 proxy of the test that holds the CONNECT answer until the page has
seen its binding done (an echo round trip after on_socket), so that these events come after the binding;
test_bridge_connections covers the events that come before it."""
import socket
import threading

import harness
import bridge_support as support


class TcpEcho:
    """A loopback TCP echo server that counts the connections it has seen end."""

    def __init__(self):
        self.ended = 0
        self.lock = threading.Lock()
        self.server = support.tcp_server(self._echo)
        self.port = self.server.getsockname()[1]

    def _echo(self, conn):
        with conn:
            try:
                while data := conn.recv(4096):
                    conn.sendall(data)
            except OSError:
                pass
        with self.lock:
            self.ended += 1

    def close(self):
        self.server.close()


class GatedSocks5:
    """A SOCKS5 proxy (no authentication, CONNECT to an IPv4 address) that answers each CONNECT only once
    the gate is open, then relays both ways."""

    def __init__(self):
        self.gate = threading.Event()
        self.sockets = []
        self.server = support.tcp_server(self._serve)
        self.address = f"127.0.0.1:{self.server.getsockname()[1]}"

    def _serve(self, client):
        self.sockets.append(client)
        try:
            greeting = support.recv_exact(client, 2)
            support.recv_exact(client, greeting[1])
            client.sendall(b"\x05\x00")
            request = support.recv_exact(client, 4)
            assert request[:2] == b"\x05\x01" and request[3] == 1, request
            host = socket.inet_ntoa(support.recv_exact(client, 4))
            port = int.from_bytes(support.recv_exact(client, 2), "big")
            target = socket.create_connection((host, port))
            self.sockets.append(target)
            if not self.gate.wait(20):
                raise TimeoutError("the gate never opened")
            client.sendall(b"\x05\x00\x00\x01" + bytes(6))
        except (OSError, EOFError, TimeoutError):
            client.close()
            return
        for source, sink in ((client, target), (target, client)):
            threading.Thread(target=self._relay, args=(source, sink), daemon=True).start()

    @staticmethod
    def _relay(source, sink):
        try:
            while data := source.recv(4096):
                sink.sendall(data)
        except OSError:
            pass
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        self.gate.set()
        self.server.close()
        for conn in self.sockets:
            conn.close()


# connect() binds a callback and makes sure the binding is done before the proxy lets the connect through.
CONNECT_JS = """
<script>
function connect(args, keep, onEvent) {
  args.host = '127.0.0.1'; args.port = PORT; args.proxy = 'PROXY';
  var id = evalNative('connectSocket', args);
  evalNative('onSocket', {id: id}, function (e) { onEvent(id, e); }, keep);
  evalNative('echo', {data: id}, function (bound) { report('bound', bound); });
  return id;
}
</script>
"""

ECHO_PAGE = """
<script>
whenBridge(function () {
  var events = [];
  connect({}, true, function (id, e) {
    events.push(e);
    if (e.event === 'connect') evalNative('invokeSocket', {id: id, method: 'write', data: btoa('hello, \\u00ff')});
    else if (e.event === 'data') evalNative('invokeSocket', {id: id, method: 'destroy'});
    else report('kept', events);
  });
  // Without the keep flag only the first event reaches the callback.
  window.once = [];
  window.onceId = connect({}, false, function (id, e) { once.push(e); });
});
</script>
"""

RELOAD_PAGE = """
<script>
var life = Number(sessionStorage.getItem('life') || '0') + 1;
sessionStorage.setItem('life', String(life));
if (life === 2) {
  // Defined before the bridge runs: the name the first page's socket callback was bound to.
  window.__nimbra_callback__2 = function (e) { report('reached new page', e); };
  whenBridge(function () { setTimeout(function () { report('quiet'); }, 1500); });
}
whenBridge(function () {
  if (life !== 1) return;
  connect({id: 'sock'}, true, function (id, e) {
    if (e.event === 'connect') report('connected', id).then(function () { location.reload(); });
  });
});
</script>
"""


class Sockets(harness.ProgramTest):
    def setUp(self):
        super().setUp()
        self.echo = TcpEcho()
        self.addCleanup(self.echo.close)
        self.proxy = GatedSocks5()
        self.addCleanup(self.proxy.close)

    def page(self, body, remote=False):
        head = CONNECT_JS.replace("PORT", str(self.echo.port)).replace("PROXY", self.proxy.address)
        return support.bridge_page(body, head=head, remote=remote)

    def open_gate_when_bound(self, *ids):
        self.assertEqual(sorted(self.site.wait("bound") for _ in ids), sorted(ids))
        self.proxy.gate.set()

    def test_connect_write_data_destroy_close(self):
        self.remote = support.Remote(self.site)
        self.site.start_page(self.page(ECHO_PAGE, remote=True))
        self.start()
        self.open_gate_when_bound("id1", "id4")
        self.assertEqual(self.site.wait("kept"), [
            {"event": "connect"},
            {"data": "aGVsbG8sIP8=", "event": "data"},
            {"event": "close"},
        ])
        support.wait_until(lambda: self.echo.ended >= 1, "the destroyed connection's end at the server")
        # The second connection's callback saw its connect event only, and its wrapper is gone; a write
        # still reaches the server and comes back, to a callback name that no longer exists.
        self.remote.run("main", "evalNative('invokeSocket', {id: onceId, method: 'write', data: 'AQ=='})")
        # A write whose data is not canonical base64 sends nothing and is not answered as done.
        self.assertEqual(self.remote.run("main", """window.__TOVI__.invoke('invoke_socket', {id: onceId, method: 'write',
            data: 'AQ='}).then(function (answer) { return ['answered', answer]; }, function (e) { return String(e); })"""),
                         "the data is not valid base64")
        self.remote.run("main", "evalNative('invokeSocket', {id: onceId, method: 'destroy'})")
        support.wait_until(lambda: self.echo.ended >= 2, "the second connection's end at the server")
        self.assertEqual(self.remote.run("main", "[once, typeof window.__nimbra_callback__5]"),
                         [[{"event": "connect"}], "undefined"])

    def test_reload_closes_the_windows_sockets(self):
        self.site.start_page(self.page(RELOAD_PAGE))
        self.start()
        self.open_gate_when_bound("sock")
        self.assertEqual(self.site.wait("connected"), "sock")
        support.wait_until(lambda: self.echo.ended >= 1, "the connection's end at the server")
        self.site.wait("quiet")
        reports = []
        while not self.site.reports.empty():
            reports.append(self.site.reports.get_nowait())
        self.assertNotIn("reached new page", [name for name, _ in reports])


if __name__ == "__main__":
    harness.main()
