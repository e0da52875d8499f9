"""Documents as the program counts them: a navigation that commits no new document (a 204 answer, a
download) ends none of the page's connections and the page-load hook does not run again in the page it
left as it was. A document's connections end where the next one commits, not at its load's end, so a
page's own early connection outlives its load. A web process that dies takes its document with it at
once: its connections end, the page is loaded afresh, and after a second death the reload accelerator
loads it natively. A page stuck in a script is recovered by the reload accelerator, and its web process
ends with its window."""
import os
import signal
import time
import tempfile
import threading

import harness
import bridge_support as support

# The page drives itself: a navigation stops the page's own requests, so a remote loop would lose orders.
PAGE = """
<a id="nothing" href="/tovi-helpers/nothing">nothing</a>
<a id="file" href="/tovi-helpers/file.bin">file</a>
<script>
whenBridge(function () {
  var firstBridge = window.toggleSyncServer;
  evalNative('connectSocket', {host: '127.0.0.1', port: PORT, id: 's'});
  var links = ['nothing', 'file'];
  (function next() {
    var link = links.shift();
    if (!link) return;
    document.getElementById(link).click();
    // What a page load would do, it has done by then.
    setTimeout(function () {
      // The next click would stop this report's request, so it waits for the answer.
      report('after:' + link, {hookAgain: window.toggleSyncServer !== firstBridge, path: location.pathname})
        .then(next, next);
    }, 1500);
  })();
});
</script>
"""


CONNECTING_PAGE = """
<script>
whenBridge(function () {
  evalNative('connectSocket', {host: '127.0.0.1', port: PORT, id: 's'});
  report('loaded', location.pathname);
});
</script>
"""


def web_processes(program):
    """The pids of the program's web processes."""
    return [pid for pid, name in harness.descendants(program.pid) if name.startswith("WebKitWebProces")]


class PeerLine:
    """A loopback TCP server that records whether each of its connections has ended, and answers "ping"
    with "pong"."""

    def __init__(self):
        self.ended = []
        self.count = 0
        self.accepted = threading.Event()
        self.server = support.tcp_server(self._serve)
        self.port = self.server.getsockname()[1]

    def _serve(self, conn):
        self.count += 1
        self.accepted.set()
        with conn:
            try:
                while True:
                    data = conn.recv(4096)
                    if not data:
                        break
                    if b"ping" in data:
                        conn.sendall(b"pong")
            except OSError:
                pass
        self.ended.append(True)

    def wait_ended(self, count, timeout=5.0):
        """Whether `count` connections have ended within the time."""
        deadline = time.monotonic() + timeout
        while len(self.ended) < count and time.monotonic() < deadline:
            time.sleep(0.05)
        return len(self.ended) >= count

    def wait_count(self, count, timeout=20.0):
        deadline = time.monotonic() + timeout
        while self.count < count and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.count >= count


class NoNewDocumentTest(harness.ProgramTest):
    def test_a_204_answer_and_a_download_end_nothing_and_announce_no_load(self):
        served = []

        def nothing(handler):
            served.append("nothing")
            handler.send(204, b"", "text/plain")

        def file(handler):
            served.append("file")
            handler.send(200, b"\0" * 4096, "application/octet-stream",
                         {"Content-Disposition": 'attachment; filename="file.bin"'})

        self.site.routes[harness.START_PATH + "nothing"] = nothing
        self.site.routes[harness.START_PATH + "file.bin"] = file
        peer = PeerLine()
        self.addCleanup(peer.server.close)
        self.site.start_page(support.bridge_page(PAGE.replace("PORT", str(peer.port))))
        home = tempfile.TemporaryDirectory()  # where a download may land
        self.addCleanup(home.cleanup)
        program = self.start(env=dict(os.environ, HOME=home.name))
        self.assertTrue(peer.accepted.wait(20), "the page's connection never reached the peer")
        for link in ("nothing", "file"):
            after = self.site.wait("after:" + link)
            self.assertIn(link, served)
            self.assertEqual(after, {"hookAgain": False, "path": harness.START_PATH}, link)
            self.assertEqual(peer.ended, [], f"the {link} link ended the page's connection")
        self.assertEqual(program.stderr(), "")



# A connection opened while the page still loads (its image comes late), through the script API object,
# since the page bridge comes only at the load's end; once loaded, the page talks over it.
EARLY_PAGE = """
<script>
var got = '';
window.onEarly = function (event) { if (event.data) got += atob(event.data); };
window.__TOVI__.invoke('connect_socket', {host: '127.0.0.1', port: PORT, id: 'early'});
window.__TOVI__.invoke('on_socket', {id: 'early', callbackName: 'onEarly'});
window.addEventListener('load', function () {
  setTimeout(function () {
    window.__TOVI__.invoke('invoke_socket', {id: 'early', method: 'write', data: btoa('ping')});
    setTimeout(function () { report('early', got); }, 1000);
  }, 1500);
});
</script>
<img src="/tovi-helpers/late.png">
"""

# The page connects, then goes to a page whose answer takes a while to finish after it has begun.
LEAVING_PAGE = """
<script>
whenBridge(function () {
  evalNative('connectSocket', {host: '127.0.0.1', port: PORT, id: 's'});
  setTimeout(function () { location.href = '/tovi-helpers/slow.html'; }, 1000);
});
</script>
"""

# Each load of the page reports, then sticks in a script for good.
STUCK_PAGE = """
<script>
report('loaded', location.pathname).then(function () { setTimeout(function () { while (true) {} }, 200); });
</script>
"""


class DocumentEndTest(harness.ProgramTest):
    def test_an_early_connection_outlives_its_own_load(self):
        peer = PeerLine()
        self.addCleanup(peer.server.close)

        def late(handler):
            time.sleep(2)
            handler.send(200, b"", "image/png")

        self.site.routes["/tovi-helpers/late.png"] = late
        self.site.start_page(harness.page(EARLY_PAGE.replace("PORT", str(peer.port))))
        program = self.start()
        self.assertEqual(self.site.wait("early", timeout=30), "pong")
        self.assertEqual(peer.ended, [], "the page's own load ended its connection")
        self.assertEqual(program.stderr(), "")

    def test_the_departed_documents_connections_end_where_the_next_commits(self):
        peer = PeerLine()
        self.addCleanup(peer.server.close)
        finished = threading.Event()

        def slow(handler):
            head = harness.page("<p>slow</p>").encode()
            handler.send_response(200)
            handler.send_header("Content-Type", "text/html; charset=utf-8")
            handler.send_header("Content-Length", str(len(head) + 4096))
            handler.end_headers()
            handler.wfile.write(head + b" " * 1024)
            handler.wfile.flush()
            time.sleep(6)  # the document has committed; its load ends only now
            finished.set()
            handler.wfile.write(b" " * 3072)

        self.site.routes["/tovi-helpers/slow.html"] = slow
        self.site.start_page(support.bridge_page(LEAVING_PAGE.replace("PORT", str(peer.port))))
        self.start()
        self.assertTrue(peer.accepted.wait(20), "the page's connection never reached the peer")
        self.assertTrue(peer.wait_ended(1, timeout=5), "the departed page's connection outlived the next commit")
        self.assertFalse(finished.is_set(), "the connection ended only with the next page's load")


class StuckPageTest(harness.ProgramTest):
    def test_ctrl_r_recovers_a_stuck_page_and_ctrl_w_ends_its_web_process(self):
        self.site.start_page(harness.page(STUCK_PAGE))
        program = self.start()
        self.site.wait("loaded")
        window = harness.wait_windows(program, 1)[0]
        time.sleep(1)
        stuck = web_processes(program)
        harness.key(window, "ctrl+r")
        self.assertEqual(self.site.wait("loaded", timeout=20), harness.START_PATH, "Ctrl+R did not recover the page")
        self.assertIn("does not answer; loading it afresh", program.stderr())
        support.wait_until(lambda: not any(os.path.exists(f"/proc/{pid}") for pid in stuck),
                           "the end of the stuck web process", timeout=5)
        time.sleep(1)
        stuck = web_processes(program)
        self.assertTrue(stuck, "the program has no web process")
        harness.key(window, "ctrl+w")
        program.wait_exit()
        support.wait_until(lambda: not any(os.path.exists(f"/proc/{pid}") for pid in stuck),
                           "the end of the stuck page's web process", timeout=5)


class CrashedWebProcessTest(harness.ProgramTest):
    def test_a_killed_web_process_reloads_the_page_and_ends_its_connections(self):
        peer = PeerLine()
        self.addCleanup(peer.server.close)
        self.site.start_page(support.bridge_page(CONNECTING_PAGE.replace("PORT", str(peer.port))))
        program = self.start()
        self.site.wait("loaded")
        self.assertTrue(peer.accepted.wait(20), "the page's connection never reached the peer")
        deadline = time.monotonic() + 10
        while not web_processes(program) and time.monotonic() < deadline:
            time.sleep(0.1)
        pids = web_processes(program)
        self.assertTrue(pids, "the program has no web process")
        for pid in pids:
            os.kill(pid, signal.SIGKILL)
        self.assertEqual(self.site.wait("loaded"), harness.START_PATH, "the page was not loaded again")
        deadline = time.monotonic() + 10
        while not peer.ended and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(peer.ended, "the crashed page's connection was not ended")
        self.assertTrue(program.running())
        self.assertIn("ended its web process; reloading it", program.stderr())

        # Again at once: the page stays blank, its new connection ends at once, and Ctrl+R brings it back.
        self.assertTrue(peer.wait_count(2), "the reloaded page did not connect")
        for pid in web_processes(program):
            os.kill(pid, signal.SIGKILL)
        self.assertTrue(peer.wait_ended(2), "the second crashed page's connection was not ended")
        self.assertIn("ended its web process again; not reloading it", program.stderr())
        harness.key(harness.wait_windows(program, 1)[0], "ctrl+r")
        self.assertEqual(self.site.wait("loaded"), harness.START_PATH, "Ctrl+R did not bring the page back")


if __name__ == "__main__":
    harness.main()
