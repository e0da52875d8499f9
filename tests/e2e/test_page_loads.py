"""Page loads as the program counts them: a navigation that commits no new document (a 204 answer, a
download) is no page load, so it ends none of the page's connections and the page-load hook does not run
again in the page it left as it was. A web process that dies takes its document with it: the page is
loaded afresh, which ends the old page's connections."""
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
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        parent = int(stat[stat.rindex(")") + 2:].split()[1])
        if parent == program.pid and name.startswith("WebKitWebProces"):
            found.append(int(entry))
    return found


class PeerLine:
    """A loopback TCP server that records whether each of its connections has ended."""

    def __init__(self):
        self.ended = []
        self.accepted = threading.Event()
        self.server = support.tcp_server(self._serve)
        self.port = self.server.getsockname()[1]

    def _serve(self, conn):
        self.accepted.set()
        with conn:
            try:
                while conn.recv(4096):
                    pass
            except OSError:
                pass
        self.ended.append(True)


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


if __name__ == "__main__":
    harness.main()
