"""Start-up, the first window, its menu and title drawn with real glyphs, the Edit items in the desktop's
language, the command channel and its access rule, and the end of the process."""
import ctypes
import os
import shutil
import subprocess
import tempfile
import time

import harness
from harness import page

TRICKY = "it's a \\ \"test\"\n\r\u2028\u2029 tab\t 中文 ');window.pwned=1;(' \\'"

COMMAND_CHECKS = """
<script>
var api = window.__TOVI__;
function settle(promise) {
  return promise.then(function (v) { return {ok: v}; }, function (e) { return {err: e}; });
}
window.got = function (text) {
  report('echo', {text: text, pwned: window.pwned === undefined ? null : window.pwned});
};
report('start', {href: location.href, width: innerWidth, height: innerHeight, label: api && api.window.label});
Promise.all([
  settle(api.invoke('n', {})),
  settle(api.invoke('n', [1, 2])),
  settle(api.invoke('nope', {})),
  settle(api.invoke('Echo', {data: 'x', callbackName: 'got'})),
  settle(api.invoke('echo ', {data: 'x', callbackName: 'got'})),
  settle(api.invoke('echo', {data: 'x'})),
  settle(api.invoke('connect_socket', {host: 'h', port: 1.5, id: 'a'})),
  settle(api.invoke('connect_socket', {host: 'h', port: '80', id: 'a'})),
  settle(api.invoke('invoke_socket', {id: 7, method: 'write'})),
]).then(function (answers) {
  report('answers', answers);
  return settle(api.invoke('echo', {data: TRICKY, callbackName: 'got'}));
}).then(function (answer) { report('echo-answer', answer); });
</script>
"""

FRAME_HOST_PAGE = """
<iframe id="f" src="http://localhost:40127/tovi-helpers/frame.html"></iframe>
<script>
// Once the frame has reported, this window goes on to a page of another origin.
window.addEventListener('message', function (e) {
  if (e.data === 'reported') location.href = 'http://localhost:40127/tovi-helpers/foreign.html';
});
</script>
"""

FRAME_PAGE = """
<script>
var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tovi;
var forged = handler ? handler.postMessage({s: 'guess', c: 'n', a: {}}) : Promise.resolve('no handler');
forged.then(function (answer) {
  return report('frame', {api: typeof window.__TOVI__, answer: answer});
}, function (e) { return report('frame', {api: typeof window.__TOVI__, failed: String(e)}); })
  .then(function () { parent.postMessage('reported', '*'); });
</script>
"""

FOREIGN_PAGE = """
<script>
window.__TOVI__.invoke('n', {}).then(function (v) { report('foreign', {ok: v}); },
                                      function (e) { report('foreign', {err: e}); });
</script>
"""


class Startup(harness.ProgramTest):
    def test_first_window_commands_and_exit(self):
        self.site.start_page(page(COMMAND_CHECKS.replace("TRICKY", repr_js(TRICKY))))
        program = self.start()

        start = self.site.wait("start")
        self.assertEqual(start["href"], harness.START_URL)
        self.assertEqual((start["width"], start["height"]), (320, 568))
        self.assertEqual(start["label"], "main")
        [window] = harness.wait_windows(program, 1)
        self.assertEqual(harness.window_name(window), "Quorin助手")

        answers = self.site.wait("answers")
        self.assertEqual(answers, [
            {"ok": 3},
            {"ok": 3},
            {"err": "command nope not found"},
            {"err": "command Echo not found"},
            {"err": "command echo  not found"},
            {"err": "invalid args `callbackName` for command `echo`: command echo missing required key callbackName"},
            {"err": "invalid args `port` for command `connect_socket`: invalid type: floating point `1.5`, expected i32"},
            {"err": "invalid args `port` for command `connect_socket`: invalid type: string \"80\", expected i32"},
            {"err": "invalid args `id` for command `invoke_socket`: invalid type: integer `7`, expected a string"},
        ])
        echo = self.site.wait("echo")
        self.assertEqual(echo, {"text": TRICKY, "pwned": None})
        self.assertEqual(self.site.wait("echo-answer"), {"ok": None})

        harness.close_window(window)
        self.assertEqual(program.wait_exit(), 0)
        self.assertEqual(program.stderr().strip(), "")

    def test_frames_and_other_origins_are_refused(self):
        self.site.start_page(page(FRAME_HOST_PAGE))
        self.site.add("/tovi-helpers/frame.html", page(FRAME_PAGE))
        self.site.add("/tovi-helpers/foreign.html", page(FOREIGN_PAGE))
        program = self.start()

        frame = self.site.wait("frame")
        self.assertEqual(frame["api"], "undefined")
        self.assertEqual(frame["answer"], {"err": "command calls are only allowed from the window's current top-level page"})

        # The same window, now showing a page of another origin.
        [window] = harness.wait_windows(program, 1)
        foreign = self.site.wait("foreign")
        self.assertIn("err", foreign)
        self.assertEqual(foreign["err"],
                         "command n not allowed: pages of http://localhost:40127 in window `main` may not call commands")
        harness.close_window(window)
        self.assertEqual(program.wait_exit(), 0)


BACK_AND_FORTH = """
<script>
var visit = +(sessionStorage.visit || 0);
sessionStorage.visit = visit + 1;
// The page-load hook hands every load the page-bridge script; wait for it, then report.
(function wait() {
  if (typeof window.evalNative !== 'function') return setTimeout(wait, 20);
  report('visit', visit).then(function () { if (visit === 0) location.href = 'away.html'; });
})();
</script>
"""


class PageLoads(harness.ProgramTest):
    def test_going_back_loads_the_page_afresh(self):
        self.site.start_page(page(BACK_AND_FORTH))
        self.site.add("/tovi-helpers/away.html", page("<script>setTimeout(function () { history.back(); }, 50)</script>"))
        program = self.start()
        self.assertEqual(self.site.wait("visit"), 0)
        # Not restored from a cache: the document is new and the hook served it again.
        self.assertEqual(self.site.wait("visit"), 1)
        [window] = harness.wait_windows(program, 1)
        harness.close_window(window)
        self.assertEqual(program.wait_exit(), 0)


# The menu as the program builds it (titles, then its own items; the Edit items are GTK's, in English).
MENU_TEXTS = ["文件", "编辑", "视图", "同步", "帮助", "新建窗口", "关闭窗口", "重新加载", "强制重载", "重置缩放", "缩小",
              "放大", "开关主控", "开关被控", "更多帮助"]


def boxes(texts):
    """For each text, how many of its characters GTK would draw as a box (Pango's unknown glyph) in a menu
    item: the font of a menu item on this display and the fallback fonts that fontconfig offers for it."""
    gtk = ctypes.CDLL("libgtk-3.so.0")
    pango = ctypes.CDLL("libpango-1.0.so.0")
    gobject = ctypes.CDLL("libgobject-2.0.so.0")
    gtk.gtk_init_check.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    gtk.gtk_menu_item_new_with_label.restype = ctypes.c_void_p
    gtk.gtk_menu_item_new_with_label.argtypes = [ctypes.c_char_p]
    gtk.gtk_widget_create_pango_layout.restype = ctypes.c_void_p
    gtk.gtk_widget_create_pango_layout.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    pango.pango_layout_get_unknown_glyphs_count.argtypes = [ctypes.c_void_p]
    gobject.g_object_ref_sink.restype = ctypes.c_void_p
    gobject.g_object_ref_sink.argtypes = [ctypes.c_void_p]
    gobject.g_object_unref.argtypes = [ctypes.c_void_p]
    gtk.gtk_disable_setlocale()  # the test process keeps its own locale
    if not gtk.gtk_init_check(None, None):
        raise AssertionError("GTK cannot open the display")
    item = gobject.g_object_ref_sink(gtk.gtk_menu_item_new_with_label(b""))
    counts = {}
    for text in texts:
        layout = gtk.gtk_widget_create_pango_layout(item, text.encode())
        counts[text] = pango.pango_layout_get_unknown_glyphs_count(layout)
        gobject.g_object_unref(layout)
    gobject.g_object_unref(item)
    return counts


class Glyphs(harness.ProgramTest):
    def test_menu_and_title_have_real_glyphs(self):
        # The open File menu, for a look by eye (also when the check below fails).
        self.site.start_page(page("<p>menu</p>"))
        program = self.start()
        [window] = harness.wait_windows(program, 1)
        self.assertEqual(harness.window_name(window), harness.TITLE)
        harness.key(window, "F10")
        time.sleep(0.3)
        harness.screenshot("menu-file-open")
        harness.xdotool("key", "Escape")
        harness.close_window(window)
        self.assertEqual(program.wait_exit(), 0)

        # Latin text has glyphs everywhere: the check itself works.
        self.assertEqual(boxes(["Select All"]), {"Select All": 0})
        texts = MENU_TEXTS + [harness.TITLE]
        self.assertEqual(boxes(texts), {text: 0 for text in texts},
                         "no installed font draws these characters (scripts/deps installs fonts-wqy-microhei)")


def screen_pixels():
    result = subprocess.run(["import", "-window", "root", "rgb:-"], capture_output=True, timeout=30)
    if result.returncode != 0 or not result.stdout:
        raise AssertionError(f"cannot take a screenshot: {result.stderr.decode(errors='replace')}")
    return result.stdout


def settled_screen(unlike=None, timeout=10.0):
    """The screen once two looks in a row agree (and, when given, it no longer shows `unlike`)."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        now = screen_pixels()
        if now == last and now != unlike:
            return now
        last = now
        time.sleep(0.2)
    raise AssertionError(f"the screen did not settle within {timeout}s")


class DesktopLanguage(harness.ProgramTest):
    def chinese_locale(self):
        """LOCPATH of a zh_CN.UTF-8 locale made in a temporary folder: a Chinese desktop has it installed."""
        if not harness.which("localedef") or not os.path.exists("/usr/share/i18n/locales/zh_CN"):
            self.fail("no locale sources to make zh_CN.UTF-8 from (scripts/deps installs the package locales)")
        folder = tempfile.mkdtemp(prefix="tovi-locale-")
        self.addCleanup(shutil.rmtree, folder, True)
        made = subprocess.run(["localedef", "-i", "zh_CN", "-f", "UTF-8", os.path.join(folder, "zh_CN.UTF-8")],
                              capture_output=True, text=True, timeout=300)
        self.assertTrue(os.path.isdir(os.path.join(folder, "zh_CN.UTF-8", "LC_MESSAGES")), made.stderr)
        return folder

    def edit_menu(self, name, env):
        """The screen with the window shown, and with its Edit menu open; a screenshot of the latter is kept."""
        program = self.start(env=env)
        self.site.wait("loaded")
        [window] = harness.wait_windows(program, 1)
        harness.focus(window)
        harness.xdotool("mousemove", 1270, 1010)  # no item under the pointer
        closed = settled_screen()
        harness.xdotool("key", "F10", "Right")  # the File menu, then the Edit menu
        opened = settled_screen(unlike=closed)
        harness.screenshot(name)
        harness.xdotool("key", "Escape", "Escape")
        harness.close_window(window)
        self.assertEqual(program.wait_exit(), 0)
        self.assertEqual(program.stderr(), "")
        return closed, opened

    def test_edit_items_follow_the_desktop_language(self):
        self.site.start_page(page("<script>report('loaded');</script>"))
        base = {k: v for k, v in os.environ.items() if not k.startswith("LC_") and k not in ("LANG", "LANGUAGE")}
        chinese = dict(base, LOCPATH=self.chinese_locale(), LANG="zh_CN.UTF-8", LANGUAGE="zh_CN")
        english = dict(base, LANG="C.UTF-8")
        chinese_window, chinese_menu = self.edit_menu("menu-edit-zh_CN", chinese)
        english_window, english_menu = self.edit_menu("menu-edit-C", english)
        # The menu bar and the page are drawn alike in both; only the Edit items' words may differ.
        # (Compared as truth values: a failure should not print the screens' bytes.)
        self.assertTrue(chinese_window == english_window, "the two runs draw the window differently")
        self.assertTrue(chinese_menu != english_menu, "the Edit menu of a Chinese desktop is the English one")


class WithoutDisplay(harness.ProgramTest):
    def test_failure_message_and_status_101(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        program = self.start(env=env)
        self.assertEqual(program.wait_exit(), 101)
        lines = program.stderr().splitlines()
        self.assertEqual(len([l for l in lines if l.startswith("error while running tovi-helper application: ")]), 1,
                         lines)
        self.assertIn("cannot open display", lines[-1])
        self.assertEqual(self.site.requests, [])


def repr_js(text):
    import json
    return json.dumps(text)


if __name__ == "__main__":
    harness.main()
