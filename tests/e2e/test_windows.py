"""Windows, zoom per window and the application menu, driven by real key presses: new and closed windows,
the end of the process, zoom that survives a reload, the two reloads, the Edit items and the help page
opened through the default browser."""
import os
import re
import stat
import tempfile
import time

import harness
from harness import page

OTHER_PATH = harness.START_PATH + "other.html"

# Reports the page's load and every change of the body's zoom style, with the whole history of this
# page, under names of the window's own so that the reports of two windows cannot be confused.
WATCH = """
<input id="field" autofocus>
<script>
var label = window.__TOVI__ ? window.__TOVI__.window.label : null;
var zooms = [];
new MutationObserver(function () {
  zooms.push(document.body.style.zoom);
  report("zoom:" + label, zooms.slice());
}).observe(document.body, {attributes: true, attributeFilter: ['style']});
var field = document.getElementById('field');
field.addEventListener('input', function () { report('field:' + label, field.value); });
report('loaded:' + label, {href: location.href, width: innerWidth, height: innerHeight,
                           navigation: performance.getEntriesByType('navigation')[0].type});
</script>
"""

HELP_URL = re.compile(r"^https://[^/]+/tovi/helper/index\.html$")


class WindowsTest(harness.ProgramTest):
    def setUp(self):
        super().setUp()
        self.site.start_page(page(WATCH))
        self.site.add(OTHER_PATH, page(WATCH))
        self.program = None

    def launch(self, env=None):
        self.program = self.start(env=env)
        loaded = self.site.wait("loaded:main")
        [window] = harness.wait_windows(self.program, 1)
        return window, loaded

    def new_window(self, from_window, label, open_before):
        """Ctrl+N in `from_window` while `open_before` windows are open; the X window and the load report
        of the window that it opens."""
        before = set(harness.wait_windows(self.program, open_before))
        harness.key(from_window, "ctrl+n")
        loaded = self.site.wait("loaded:" + label)
        [window] = set(harness.wait_windows(self.program, open_before + 1)) - before
        return window, loaded

    def wait_value(self, name, expected, timeout=20.0):
        """Takes reports `name` until one carries `expected`."""
        deadline = time.monotonic() + timeout
        seen = []
        while time.monotonic() < deadline:
            value = self.site.wait(name, timeout=max(0.1, deadline - time.monotonic()))
            if value == expected:
                return
            seen.append(value)
        raise AssertionError(f"no report {name!r} with {expected!r}; saw {seen}")

    def menu(self, window, *keys):
        """Opens the menu bar with F10 and walks it with the given keys."""
        harness.key(window, "F10")
        time.sleep(0.3)
        for k in keys:
            harness.xdotool("key", k)
            time.sleep(0.15)

    def assert_quiet_exit(self, window):
        harness.key(window, "ctrl+w")
        self.assertEqual(self.program.wait_exit(), 0)
        self.assertEqual(self.program.stderr(), "")


class Windows(WindowsTest):
    def test_open_number_close_and_end(self):
        main, first = self.launch()
        label1, loaded = self.new_window(main, "label1", 1)
        self.assertEqual(loaded["href"], harness.START_URL)
        self.assertEqual(loaded["href"], first["href"])
        self.assertEqual((loaded["width"], loaded["height"]), (320, 568))
        self.assertEqual(harness.window_name(label1), harness.TITLE)
        self.assertEqual(harness.window_geometry(label1), harness.window_geometry(main))

        # Numbered from a numbered window the same way; a closed number is taken again, lowest first.
        label2, _ = self.new_window(label1, "label2", 2)
        harness.key(label1, "ctrl+w")
        label1, _ = self.new_window(label2, "label1", 2)

        for window, left in ((label1, 2), (label2, 1)):
            harness.key(window, "ctrl+w")
            harness.wait_windows(self.program, left)
        self.assertTrue(self.program.running())
        self.assert_quiet_exit(main)

    def test_zoom_is_per_window_and_survives_a_reload(self):
        main, _ = self.launch()
        self.assertEqual(self.site.wait("zoom:main"), ["1"])
        label1, _ = self.new_window(main, "label1", 1)
        self.assertEqual(self.site.wait("zoom:label1"), ["1"])

        harness.key(label1, "ctrl+equal")
        self.assertEqual(self.site.wait("zoom:label1"), ["1", "1.1"])
        # main saw nothing of it: its next change is its first one.
        harness.key(main, "ctrl+minus")
        self.assertEqual(self.site.wait("zoom:main"), ["1", "0.9"])

        harness.key(label1, "ctrl+equal")
        self.assertEqual(self.site.wait("zoom:label1"), ["1", "1.1", "1.2"])
        harness.key(label1, "ctrl+shift+r")
        self.assertEqual(self.site.wait("loaded:label1")["navigation"], "reload")
        self.assertEqual(self.site.wait("zoom:label1"), ["1.2"])
        harness.key(label1, "ctrl+0")
        self.assertEqual(self.site.wait("zoom:label1"), ["1.2", "1"])

        harness.key(label1, "ctrl+w")
        # A window that takes the label over starts at level 1.
        self.new_window(main, "label1", 1)
        self.assertEqual(self.site.wait("zoom:label1"), ["1"])
        self.assertEqual(self.program.stderr(), "")

    def test_reload_returns_to_the_start_and_force_reload_stays(self):
        self.site.start_page(page(WATCH + "<script>if (!sessionStorage.went) { sessionStorage.went = 1; "
                                          "location.href = 'other.html'; }</script>"))
        main, _ = self.launch()
        other = self.site.wait("loaded:main")
        self.assertEqual(other["href"], harness.START_URL + "other.html")

        harness.key(main, "ctrl+shift+r")
        again = self.site.wait("loaded:main")
        self.assertEqual((again["href"], again["navigation"]), (other["href"], "reload"))

        harness.key(main, "ctrl+r")
        start = self.site.wait("loaded:main")
        self.assertEqual(start["href"], harness.START_URL)
        self.assert_quiet_exit(main)

    def test_edit_items_and_keys_act_on_the_page_input(self):
        main, _ = self.launch()
        harness.key(main, "a", "b", "c")
        self.wait_value("field:main", "abc")
        self.menu(main, "Right", "Down", "Down", "Down", "Down", "Return")  # Edit, Select All
        self.menu(main, "Right", "Down", "Down", "Return")  # Edit, Copy
        harness.key(main, "End")
        self.menu(main, "Right", "Down", "Down", "Down", "Return")  # Edit, Paste
        self.wait_value("field:main", "abcabc")
        # The same keys typed in the input still work: the menu shows them but leaves them to the page.
        harness.key(main, "ctrl+a", "ctrl+x")
        self.wait_value("field:main", "")
        harness.key(main, "ctrl+v", "ctrl+v")
        self.wait_value("field:main", "abcabcabcabc")
        self.assert_quiet_exit(main)


class Help(WindowsTest):
    def browser_env(self, handler):
        """An environment whose only applications are in a temporary folder: with `handler`, a desktop
        entry registered as the default for https links that records the URL it is given. The system's
        settings schemas and MIME database stay reachable; the program cannot start without the schemas."""
        root = tempfile.TemporaryDirectory(prefix="tovi-xdg-")
        self.addCleanup(root.cleanup)
        data, config, shared = (os.path.join(root.name, d) for d in ("data", "config", "shared"))
        for folder in (os.path.join(data, "applications"), config, shared):
            os.makedirs(folder)
        for name in ("glib-2.0", "mime"):
            os.symlink(os.path.join("/usr/share", name), os.path.join(shared, name))
        record = os.path.join(root.name, "opened-url")
        if handler:
            script = os.path.join(root.name, "browser.sh")
            with open(script, "w") as f:
                f.write(f"#!/bin/sh\nprintf '%s' \"$1\" > {record}.part && mv {record}.part {record}\n")
            os.chmod(script, stat.S_IRWXU)
            with open(os.path.join(data, "applications", "tovi-test-browser.desktop"), "w") as f:
                f.write("[Desktop Entry]\nType=Application\nName=Test browser\nNoDisplay=true\n"
                        f"Exec={script} %u\nMimeType=x-scheme-handler/https;\n")
            with open(os.path.join(config, "mimeapps.list"), "w") as f:
                f.write("[Default Applications]\nx-scheme-handler/https=tovi-test-browser.desktop\n")
        env = dict(os.environ, XDG_DATA_HOME=data, XDG_CONFIG_HOME=config, XDG_DATA_DIRS=shared,
                   XDG_CONFIG_DIRS=config)
        return env, record

    def open_help(self, window):
        self.menu(window, "Right", "Right", "Right", "Right", "Down")
        harness.screenshot("menu-help-open")
        harness.xdotool("key", "Return")

    def test_help_opens_the_default_browser(self):
        env, record = self.browser_env(handler=True)
        main, _ = self.launch(env)
        self.open_help(main)
        deadline = time.monotonic() + 20
        while not os.path.exists(record) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertTrue(os.path.exists(record), "the registered browser was not started")
        with open(record) as f:
            self.assertRegex(f.read(), HELP_URL)
        self.assert_quiet_exit(main)

    def test_help_without_a_browser_prints_the_reason(self):
        env, record = self.browser_env(handler=False)
        main, _ = self.launch(env)
        self.open_help(main)
        deadline = time.monotonic() + 20
        while "\n" not in self.program.stderr() and time.monotonic() < deadline:
            time.sleep(0.1)
        lines = self.program.stderr().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r"^Error opening URL: no application is registered for https URLs \(.+\)$")
        self.assertFalse(os.path.exists(record))
        harness.key(main, "ctrl+w")
        self.assertEqual(self.program.wait_exit(), 0)


if __name__ == "__main__":
    harness.main()
