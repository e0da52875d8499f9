"""Click mirroring and the event bus between two windows (`main` and "label1", opened with Ctrl+N), with
real clicks made by xdotool: replay by selector, the trusted-click rule, no echo, the bars, the selectors."""
import time

import harness
import bridge_support as support

STYLE = """
<style>
  html { height: 100%; }
  body { margin: 0; font: 14px sans-serif; }
  li, button, section > *, p > * { display: block; height: 24px; margin: 2px; }
  .cases > * { display: inline-block; height: 24px; margin: 2px; }
</style>
"""

PAGE = """
<div id="app"><ul class="menu"><li>one</li><li>two</li><li>three</li></ul></div>
<div><button class="btn primary">both classes</button></div>
<p><span>a</span><span id="named">named</span><span>c</span></p>
<section><div><i>deep</i></div><i>target</i></section>
<div class="cases"><b id="1st">digit id</b><b id="v1.2">dotted id</b><b class="md:flex w-1/2">colon slash</b><b
  class=" card  wide ">spaces</b></div>
<script>
// What reached each element, in order: its text, and whether the user made the click.
window.clicks = [];
window.dblclicks = 0;
document.addEventListener('click', function (e) {
  clicks.push([e.target === document.documentElement ? 'html' : e.target.textContent, e.isTrusted]);
}, false);
document.addEventListener('dblclick', function () { dblclicks++; });
document.addEventListener('mousedown', function (e) { window.lastDown = [e.clientX, e.clientY]; });
// The fixed 3-pixel bars of the two switches, as [top, bottom, color].
window.bars = function () {
  return Array.prototype.filter.call(document.body.children, function (e) { return e.style.position === 'fixed'; })
    .map(function (e) { return [e.style.top, e.style.bottom, e.style.backgroundColor]; });
};
window.centre = function (selector) {
  var r = document.querySelector(selector).getBoundingClientRect();
  return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
};
</script>
"""

THIRD_LI = "li:nth-child(3)"


class ClickSync(harness.ProgramTest):
    def setUp(self):
        super().setUp()
        self.remote = support.Remote(self.site)
        self.site.start_page(support.bridge_page(PAGE, head=STYLE, remote=True))
        self.program = self.start()
        [self.main] = harness.wait_windows(self.program, 1)
        self.wait_bridge("main")
        harness.key(self.main, "ctrl+n")
        found = harness.wait_windows(self.program, 2)
        [self.second] = [w for w in found if w != self.main]
        # Without a window manager both windows open at the same place.
        harness.xdotool("windowmove", self.second, 400, 0)
        self.wait_bridge("label1")
        # Where the page sits inside each X window: one click on an empty spot, as the page saw it.
        self.offsets = {}
        for label, window in (("main", self.main), ("label1", self.second)):
            harness.click(window, 300, 500)
            down = self.remote.wait_for(label, "window.lastDown", "the calibration click")
            self.offsets[label] = (300 - down[0], 500 - down[1])
            self.remote.run(label, "clicks.length = 0")

    def wait_bridge(self, label):
        self.remote.wait_for(label, "typeof toggleSyncClient === 'function'", "the page-bridge script")

    def click(self, label, selector, repeat=1):
        """A real click (xdotool) on the centre of the element, in the window with this label."""
        window = self.main if label == "main" else self.second
        x, y = self.remote.run(label, f"centre({selector!r})")
        dx, dy = self.offsets[label]
        harness.focus(window)
        harness.xdotool("mousemove", "--window", window, x + dx, y + dy)
        time.sleep(0.1)
        harness.xdotool("click", "--repeat", repeat, "--delay", 60, 1)

    def clicks_until(self, label, count):
        return self.remote.wait_for(label, f"clicks.length >= {count} && clicks", f"{count} clicks")

    def test_event_bus_between_windows(self):
        js_listen = """__TOVI__.event.listen('ping', function (e) { (window.pings = window.pings || []).push(e.payload); })
                       .then(function (unlisten) { window.unlistenPing = unlisten; return typeof unlisten; })"""
        self.assertEqual(self.remote.run("main", js_listen), "function")
        self.assertEqual(self.remote.run("label1", js_listen), "function")
        self.remote.run("label1", "__TOVI__.event.emit('ping', {n: 1, text: 'caf\\u00e9'})")
        # The emitter's own window gets it too.
        for label in ("main", "label1"):
            self.assertEqual(self.remote.wait_for(label, "window.pings", "ping"), [{"n": 1, "text": "caf\u00e9"}])
        self.remote.run("label1", "unlistenPing()")
        self.remote.run("main", "__TOVI__.event.emit('ping', {n: 2})")
        self.remote.run("main", "__TOVI__.event.emit('other', {n: 3})")
        self.remote.run("label1", "__TOVI__.event.listen('ping', function (e) { window.after = e.payload; })")
        self.remote.run("main", "__TOVI__.event.emit('ping', {n: 4})")
        self.assertEqual(self.remote.wait_for("label1", "window.after", "ping 4"), {"n": 4})
        self.assertEqual(self.remote.run("label1", "pings"), [{"n": 1, "text": "caf\u00e9"}])
        self.assertEqual(self.remote.wait_for("main", "pings.length === 3 && pings", "3 pings"),
                         [{"n": 1, "text": "caf\u00e9"}, {"n": 2}, {"n": 4}])
        self.assertEqual(self.remote.run("main", "__TOVI__.event.listen('ping', 5).catch(function (e) { return e.name; })"),
                         "TypeError")

    def test_server_and_client_replay_real_clicks_only(self):
        self.remote.run("main", "toggleSyncServer()")
        self.remote.run("label1", "toggleSyncClient()")
        self.assertEqual(self.remote.run("main", "bars()"), [["0px", "", "red"]])
        self.assertEqual(self.remote.run("label1", "bars()"), [["", "0px", "green"]])
        harness.screenshot("click-sync-bars")

        self.click("main", "li:nth-child(3)")
        self.assertEqual(self.clicks_until("label1", 1), [["three", False]])
        # A script click in the server window is not broadcast; the real click after it is.
        self.remote.run("main", "document.querySelector('li:nth-child(2)').click()")
        self.click("main", "li")
        self.assertEqual(self.clicks_until("label1", 2), [["three", False], ["one", False]])
        # A double click: two events, replayed as two single clicks and no double click.
        self.click("main", "button", repeat=2)
        self.assertEqual(self.clicks_until("label1", 4)[2:], [["both classes", False], ["both classes", False]])
        self.assertEqual(self.remote.run("main", "dblclicks"), 1)
        self.assertEqual(self.remote.run("label1", "dblclicks"), 0)
        # A keyboard activation is trusted but has no click count: not broadcast.
        self.remote.run("main", "document.querySelector('button').focus()")
        harness.key(self.main, "space")
        self.remote.wait_for("main", "clicks.filter(function (c) { return c[0] === 'both classes'; }).length === 3",
                             "the keyboard click")
        self.click("main", "#named")
        self.assertEqual(self.clicks_until("label1", 5)[4:], [["named", False]])
        self.assertEqual([c[1] for c in self.remote.run("main", "clicks")], [True, False, True, True, True, True, True])

        # Both switches on in both windows: each replays the other's real clicks, and nothing echoes.
        self.remote.run("main", "toggleSyncClient()")
        self.remote.run("label1", "toggleSyncServer()")
        self.assertEqual(sorted(self.remote.run("label1", "bars()")), [["", "0px", "green"], ["0px", "", "red"]])
        self.remote.run("main", "clicks.length = 0")
        self.remote.run("label1", "clicks.length = 0")
        self.click("main", "li")
        self.assertEqual(self.clicks_until("label1", 1), [["one", False]])
        self.click("label1", THIRD_LI)
        self.assertEqual(self.clicks_until("main", 2), [["one", True], ["three", False]])
        self.assertEqual(self.remote.run("label1", "clicks"), [["one", False], ["three", True]])

        # Switched off, the bars go and nothing more is replayed.
        for label in ("main", "label1"):
            self.remote.run(label, "toggleSyncServer(); toggleSyncClient()")
            self.assertEqual(self.remote.run(label, "bars()"), [])
        self.remote.run("label1", "toggleSyncClient()")  # on again, so that it would see a broadcast
        self.click("main", "li")
        self.remote.run("main", "toggleSyncServer()")
        self.click("main", "#named")
        self.assertEqual(self.clicks_until("label1", 3)[2:], [["named", False]])

    def test_selectors_mirror_to_the_same_element(self):
        self.remote.run("main", """__TOVI__.event.listen('click', function (e) {
            (window.sent = window.sent || []).push(e.payload); }).then(function () { toggleSyncServer(); })""")
        self.remote.run("label1", "toggleSyncClient()")
        # The element clicked, the selector on the bus, and the element that the other window clicks.
        cases = [
            ("li:nth-child(3)", "body>div#app>ul.menu>li:nth-child(3)", "three"),
            ("li", "body>div#app>ul.menu>li", "one"),             # first element child: no count
            ("button", "body>div:nth-child(2)>button.btn.primary", "both classes"),
            ("#named", "body>p>span#named", "named"),               # an id: no count among siblings
            ("p > span:nth-child(3)", "body>p>span:nth-child(3)", "c"),
            ("section > i", "body>section>i:nth-child(2)", "target"),  # counted because of a deeper match
            ("[id='1st']", "body>div.cases>b#\\31 st", "digit id"),
            ("[id='v1.2']", "body>div.cases>b#v1\\.2", "dotted id"),
            ("[class='md:flex w-1/2']", "body>div.cases>b.md\\:flex.w-1\\/2", "colon slash"),
            ("[class=' card  wide ']", "body>div.cases>b.card.wide", "spaces"),
        ]
        for n, (target, selector, text) in enumerate(cases, 1):
            self.click("main", target)
            sent = self.remote.wait_for("main", f"window.sent && sent.length >= {n} && sent", f"click {n} on the bus")
            self.assertEqual(sent[n - 1], {"selector": selector, "label": "main"}, target)
            self.assertEqual(self.clicks_until("label1", n)[n - 1], [text, False], target)
        # A click on the root element itself (below the body) broadcasts nothing: the next click comes next.
        harness.click(self.main, 160, 550)
        self.remote.wait_for("main", "clicks.length && clicks[clicks.length - 1][0] === 'html'", "the root click")
        self.click("main", "li")
        sent = self.remote.wait_for("main", f"sent.length > {len(cases)} && sent", "the click after the root click")
        self.assertEqual(sent[len(cases):], [{"selector": "body>div#app>ul.menu>li", "label": "main"}])
        self.assertEqual(self.clicks_until("label1", len(cases) + 1)[len(cases):], [["one", False]])
        # The window's own clicks are not replayed to it.
        self.remote.run("main", "toggleSyncClient()")
        self.click("main", "li")
        self.assertEqual(self.clicks_until("label1", len(cases) + 2)[-1], ["one", False])
        self.assertEqual([c[1] for c in self.remote.run("main", "clicks")].count(False), 0)


if __name__ == "__main__":
    harness.main()
