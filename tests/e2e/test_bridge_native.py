"""The page-bridge script's native bridge in the real engine: evalNative's counter, ids, callback wrappers
and name conversion against the real command channel, and the same bridge routed to a foreign host
bridge (AwesomeEvent) that the page defines before the script runs."""
import json

import harness
import bridge_support as support

TRICKY = "it's a \\ \"test\"\n\r\u2028 tab\t ');window.pwned=1;('"

NATIVE_PAGE = """
<script>
var rejections = [];
window.addEventListener('unhandledrejection', function (e) {
  rejections.push(String(e.reason));
  if (rejections.length === 6) report('rejections', rejections.sort());
});
function echo(data, keep) {
  return new Promise(function (resolve) {
    var args = {data: data};
    evalNative('echo', args, function (text) {
      resolve({text: text, wrapper: typeof window[args.callbackName], name: args.callbackName});
    }, keep);
  });
}
whenBridge(async function () {
  var r = {init: window.__nimbra_init__, tovi: window.tovi};
  // A fresh document: "request" takes no number, commands count from 1.
  r.request = evalNative('request', {url: location.origin + '/tovi-helpers/plain'}, function () {}) === undefined;
  r.ids = [evalNative('n', {}), evalNative('n', {}, function () {})];
  r.wrappers = [typeof window.__nimbra_callback__1, typeof window.__nimbra_callback__2];
  r.ids.push(evalNative('n', {id: 'mine'}), evalNative('n', {id: ''}), evalNative('n', {id: 0}),
             evalNative('connect_socket', {host: 'h', port: 1, id: 7}));
  var args = {data: 'x', callbackName: 'overwritten'};
  evalNative('echo', args, function () {});
  r.callerObject = args;
  // Names the dispatcher refuses show how they were converted (unhandled rejections, reported above).
  evalNative('Request', {});
  evalNative('twoCapsName', {});
  evalNative('connectSocket', {host: 'h', port: '80'});
  evalNative('onSocket', {});
  evalNative('invokeSocket', {});
  // Failures before the command call reach the caller; the counter has moved on each time.
  var cyclic = {}; cyclic.self = cyclic;
  r.thrown = [[5, {}], ['n'], ['n', null], ['n', cyclic], ['echo', undefined, function () {}]].map(function (call) {
    try { evalNative.apply(null, call); return null; } catch (e) { return e.name; }
  });
  r.wrapperOfThrown = typeof window.__nimbra_callback__17;
  try { evalNative('request'); r.requestWithoutOptions = null; } catch (e) { r.requestWithoutOptions = e.name; }
  r.afterThrows = evalNative('n', {});
  // echo: called once, the wrapper gone before the callback runs; with the keep flag it stays.
  r.echo = await echo(TRICKY);
  r.pwned = window.pwned === undefined ? null : window.pwned;
  var keptCalls = [];
  var keptName = await new Promise(function (resolve) {
    var keptArgs = {data: 'first'};
    evalNative('echo', keptArgs, function (text) {
      keptCalls.push(text);
      // The page may name the kept wrapper itself.
      if (keptCalls.length === 1) evalNative('echo', {data: 'again', callbackName: keptArgs.callbackName});
      else resolve(keptArgs.callbackName);
    }, true);
  });
  r.kept = {calls: keptCalls, wrapper: typeof window[keptName]};
  // A second evaluation in the same document leaves the native bridge as it was.
  var saved = {evalNative: window.evalNative, server: window.toggleSyncServer};
  (0, eval)(await (await fetch('/tovi-helpers/bridge.js')).text());
  r.again = {sameEvalNative: window.evalNative === saved.evalNative, newServer: window.toggleSyncServer !== saved.server,
             next: evalNative('n', {}), keptWrapper: typeof window[keptName]};
  report('native', r);
});
</script>
"""

FOREIGN_PAGE = """
<script>
// The foreign host bridge exists before the page-bridge script runs.
var calls = [], listens = [], evalHandler = null, gotCalls = [];
window.AwesomeEvent = {
  invoke: function (command, args) { calls.push([command, args]); return 'ignored'; },
  listen: function (name, handler) { listens.push(name); evalHandler = handler; }
};
window.got = function () { gotCalls.push(Array.prototype.slice.call(arguments)); };
window.obj = {got: window.got};
whenBridge(function () {
  evalNative('connectSocket', {host: 'h', port: 1});
  evalNative('onSocket', {id: 'id1'}, function () {}, true);
  evalNative('invoke_socket', {id: 'id1', method: 'write', data: 'AQ=='});
  evalNative('rEQUEST', {});
  evalNative('echo', {gone: undefined, f: function () {}, d: new Date(0), n: NaN, nested: {a: [1, {b: null}]}});
  var echoed = null;
  var args = {data: 'x'};
  evalNative('echo', args, function (text) { echoed = {text: text, wrapper: typeof window[args.callbackName]}; });
  var outcomes = [];
  var texts = [
    "got('a\\\\'b')",
    'got({"event":"data","data":"AQ=="})',
    "got('')",
    'got()',
    "obj.got('a\\\\tb')",
    "got('a\\\\tb');",
    "got(\\n'a\\\\tb')",
    'got(typeof Base64, typeof callbackIndex, typeof request);',
    'var leaked = 1',
    "nothing('x')",
    args.callbackName + "('from the host')",
  ];
  texts.forEach(function (text) {
    try { evalHandler(text); outcomes.push('ok'); } catch (e) { outcomes.push(e.name); }
  });
  evalNative('request', {url: 'http://127.0.0.1:5920/'}, function (answer) {
    report('foreign', {calls: calls, listens: listens, got: gotCalls, outcomes: outcomes, echoed: echoed,
                       leaked: typeof window.leaked, request: answer});
  });
});
</script>
"""


FOREIGN_ORIGIN_PAGE = """
<script>
// A page of an origin that may not use the command channel: the shell's own services refuse it too.
var api = window.__TOVI__;
function message(promise) { return promise.then(function () { return 'answered'; }, function (e) { return e.message; }); }
Promise.all([message(api.event.emit('click', {})), message(api.event.listen('click', function () {})),
             message(api.http.fetch('http://127.0.0.1:40127/tovi-helpers/plain'))])
  .then(function (messages) { report('refused', messages); });
</script>
"""


class NativeBridge(harness.ProgramTest):
    def setUp(self):
        super().setUp()
        self.site.add("/tovi-helpers/bridge.js", support.bridge_script(), "text/javascript")
        self.site.add("/tovi-helpers/plain", "plain", "text/plain")

    def test_eval_native_against_the_command_channel(self):
        self.site.start_page(support.bridge_page(NATIVE_PAGE.replace("TRICKY", json.dumps(TRICKY))))
        self.start()
        r = self.site.wait("native")
        self.assertEqual((r["init"], r["tovi"]), (True, {"n": 5, "r": 1}))
        self.assertTrue(r["request"])
        self.assertEqual(r["ids"], ["id1", "id2", "mine", "id4", "id5", 7])
        self.assertEqual(r["wrappers"], ["undefined", "function"])
        # The caller's object gets callbackName (overwritten), never a default id.
        self.assertEqual(r["callerObject"], {"data": "x", "callbackName": "__nimbra_callback__7"})
        self.assertEqual(r["thrown"], ["TypeError", "SyntaxError", "TypeError", "TypeError", "TypeError"])
        self.assertEqual(r["wrapperOfThrown"], "function")
        self.assertEqual(r["requestWithoutOptions"], "TypeError")
        self.assertEqual(r["afterThrows"], "id18")
        self.assertEqual(r["echo"]["text"], TRICKY)
        self.assertEqual(r["echo"]["wrapper"], "undefined")
        self.assertIsNone(r["pwned"])
        self.assertEqual(r["kept"], {"calls": ["first", "again"], "wrapper": "function"})
        self.assertEqual(r["again"], {"sameEvalNative": True, "newServer": True, "next": "id22",
                                      "keptWrapper": "function"})
        self.assertEqual(self.site.wait("rejections"), sorted([
            "command _request not found",
            "command two_capsName not found",
            "invalid args `id` for command `connect_socket`: invalid type: integer `7`, expected a string",
            "invalid args `port` for command `connect_socket`: invalid type: string \"80\", expected i32",
            "invalid args `callbackName` for command `on_socket`: command on_socket missing required key callbackName",
            "invalid args `method` for command `invoke_socket`: command invoke_socket missing required key method",
        ]))

    def test_foreign_host_bridge_gets_commands_and_eval_texts(self):
        self.site.start_page(support.bridge_page("", head=FOREIGN_PAGE))
        self.start()
        r = self.site.wait("foreign")
        self.assertEqual(r["listens"], ["eval"])
        self.assertEqual(r["calls"], [
            ["connect_socket", {"host": "h", "port": 1, "id": "id1"}],
            ["on_socket", {"id": "id1", "callbackName": "__nimbra_callback__2"}],
            ["invoke_socket", {"id": "id1", "method": "write", "data": "AQ=="}],
            ["r_eQUEST", {"id": "id4"}],
            ["echo", {"d": "1970-01-01T00:00:00.000Z", "n": None, "nested": {"a": [1, {"b": None}]}, "id": "id5"}],
            ["echo", {"data": "x", "callbackName": "__nimbra_callback__6", "id": "id6"}],
        ])
        self.assertEqual(r["got"], [
            ["a\\'b"],                        # a quoted text, backslashes and all
            [{"event": "data", "data": "AQ=="}],  # a JSON object
            [],                               # got(): evaluated, no argument
            ["a\tb"],                         # dotted name: evaluated
            ["a\tb"],                         # trailing semicolon: evaluated
            ["a\tb"],                         # line break: evaluated
            ["object", "number", "function"],  # evaluation sees the bridge's private names
        ])
        self.assertEqual(r["outcomes"], ["ok", "ok", "SyntaxError", "ok", "ok", "ok", "ok", "ok", "ok", "TypeError",
                                         "ok"])
        self.assertEqual(r["leaked"], "undefined")
        self.assertEqual(r["echoed"], {"text": "from the host", "wrapper": "undefined"})
        # "request" still goes to the shell's fetch, which refuses a URL outside the scope.
        self.assertEqual(r["request"], {"error": "URL http://127.0.0.1:5920/ is outside the HTTP scope", "data": "",
                                        "headers": {}, "statusCode": 0})

    def test_pages_without_command_access_get_no_events_or_fetch(self):
        self.site.start_page(harness.page(
            "<script>location.href = 'http://localhost:40127/tovi-helpers/foreign.html';</script>"))
        self.site.add("/tovi-helpers/foreign.html", harness.page(FOREIGN_ORIGIN_PAGE))
        self.start()
        refused = "not allowed: pages of http://localhost:40127 in window `main` may not call commands"
        self.assertEqual(self.site.wait("refused"), [f"command tovi|event.emit {refused}",
                                                     f"command tovi|event.listen {refused}",
                                                     f"command tovi|http.fetch {refused}"])


if __name__ == "__main__":
    harness.main()
