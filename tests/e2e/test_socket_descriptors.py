"""Many connections from one page under a low limit of open files, in the real program: each one ends
with its connect or its error event, none is lost, the refused ones are said on standard error, and the
web engine keeps what it needs: echo and a fetch are still answered afterwards."""
import socket
import threading

import harness
import bridge_support as support

# Opens COUNT connections at once and binds a kept callback to each; once every one has had its first
# event (connect or error), asks for an echo and a fetch and reports it all.
PAGE = """
<script>
whenBridge(function () {
  var count = COUNT, first = {}, words = {connect: 0, data: 0, close: 0, error: 0}, settled = 0, done = false;
  function finish(timedOut) {
    if (done) return;
    done = true;
    evalNative('echo', {data: 'still here'}, function (echoed) {
      evalNative('request', {url: location.origin + '/tovi-helpers/ping'}, function (answer) {
        report('outcome', {words: words, settled: settled, timedOut: timedOut, echo: echoed,
                           fetch: answer.error === undefined ? answer.statusCode + ' ' + answer.data : answer.error});
      });
    });
  }
  for (var i = 0; i < count; i++) {
    var id = evalNative('connectSocket', {host: '127.0.0.1', port: PORT});
    evalNative('onSocket', {id: id}, (function (id) {
      return function (e) {
        words[e.event] += 1;
        if (first[id]) return;
        first[id] = e.event;
        if (++settled === count) finish(false);
      };
    })(id), true);
  }
  // The counts tell what was missing when not every connection has its event by then.
  setTimeout(function () { finish(true); }, 60000);
});
</script>
"""

REFUSED = r"^Error connecting: too few file descriptors are free \(\d+ of LIMIT, \d+ kept for the web engine\)$"


class Holder:
    """A loopback TCP server that accepts every connection and holds it open, without a thread each."""

    def __init__(self):
        self.server = socket.create_server(("127.0.0.1", 0), backlog=4096)
        self.port = self.server.getsockname()[1]
        self.accepted = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            self.accepted.append(conn)

    def close(self):
        self.server.close()
        for conn in self.accepted:
            conn.close()


class ManyConnections(harness.ProgramTest):
    def test_a_limit_that_the_connections_soon_reach(self):
        words = self.check(256, 300)
        self.assertGreater(words["error"], 0)

    def test_a_limit_with_room_for_all_of_them(self):
        words = self.check(1024, 200)
        self.assertEqual(words["error"], 0)

    def check(self, limit, count):
        holder = Holder()
        self.addCleanup(holder.close)
        self.site.add(harness.START_PATH + "ping", "pong", "text/plain")
        self.site.start_page(support.bridge_page(PAGE.replace("COUNT", str(count)).replace("PORT", str(holder.port))))
        program = self.start(wrapper=["prlimit", f"--nofile={limit}:{limit}"])
        outcome = self.site.wait("outcome", timeout=90)
        words = outcome["words"]
        self.assertFalse(outcome["timedOut"], outcome)
        self.assertEqual(outcome["settled"], count)
        self.assertEqual(words["connect"] + words["error"], count, outcome)
        self.assertEqual(words["close"] + words["data"], 0, outcome)
        self.assertGreater(words["connect"], 0, outcome)
        self.assertEqual(outcome["echo"], "still here")
        self.assertEqual(outcome["fetch"], "200 pong")
        support.wait_until(lambda: len(holder.accepted) == words["connect"], "the peer to accept every connect")
        # Every refusal is said once, and nothing else is.
        lines = program.stderr().splitlines()
        self.assertEqual(len(lines), words["error"], lines[:5])
        for line in lines:
            self.assertRegex(line, REFUSED.replace("LIMIT", str(limit)))
        self.assertTrue(program.running())
        return words


if __name__ == "__main__":
    harness.main()
