"""HTTP requests of pages through evalNative("request") in the real engine: text and binary answers (the
bridge's Base64 both ways), error statuses, failures, and the HTTP scope with its redirects, against
loopback peers on the scope's ports."""
import base64
import json

import harness
import bridge_support as support

PAGE = """
<script>
function request(options) {
  return new Promise(function (resolve) {
    evalNative('request', options, function (answer) { resolve({answer: answer, keys: Object.keys(answer)}); });
  });
}
whenBridge(async function () {
  var cases = CASES, names = Object.keys(cases);
  // All at once: several fetches are in flight together, the held one among them.
  var answers = await Promise.all(names.map(function (name) { return request(cases[name]); }));
  var results = {};
  names.forEach(function (name, i) { results[name] = answers[i]; });
  // A callback that throws is called once all the same; its exception reaches the page as its own.
  results.throwing = await new Promise(function (resolve) {
    var calls = [];
    window.addEventListener('unhandledrejection', function (e) {
      // A second call would have come before the rejection went unhandled: give it one more task.
      setTimeout(function () {
        resolve({reason: e.reason.message, calls: calls.map(function (a) {
          return a.error === undefined ? a.statusCode : a.error; })});
      }, 50);
    }, {once: true});
    evalNative('request', {url: cases.text.url}, function (answer) {
      calls.push(answer);
      throw new Error('boom');
    });
  });
  // The shell's fetch itself: its binary data, and options it refuses before anything goes out.
  var fetch = window.__TOVI__.http.fetch;
  var bytes = await fetch(cases.bytes5.url, {responseType: 'binary'});
  results.direct = {data: bytes.data, status: bytes.status};
  results.refusals = await Promise.all(REFUSED.map(function (options) {
    return fetch(cases.text.url.replace('/text', '/refused'), options).then(function (r) { return r.status; },
                                                                           function (e) { return e.message; });
  }));
  // Base64 bodies of the command itself that are not exactly base64: refused, nothing sent.
  results.badBase64 = await Promise.all(BAD_BASE64.map(function (text) {
    return window.__TOVI__.invoke('tovi|http.fetch', {url: cases.text.url.replace('/text', '/refused'), method: 'PUT',
                                                      body: {base64: text}}).then(function () { return 'sent'; },
                                                                                   function (e) { return String(e); });
  }));
  report('requests', results);
});
</script>
"""

# Base64 texts that a lenient decoder would turn into other bytes than meant.
BAD_BASE64 = ["%%%", "%%%%", "AQ", "AQ\nI", "AR==", "AQID=", "AQ=\n"]

# Options the shell's fetch refuses, and its messages.
REFUSED = [
    ({"method": "GET /x HTTP/1.1\r\nX-Injected: 1\r\n"}, "invalid HTTP method"),
    ({"method": ""}, "invalid HTTP method"),
    ({"headers": {"X-Test": "v\r\nX-Injected: 1"}}, "invalid header X-Test"),
    ({"headers": {"Bad Name": "v"}}, "invalid header Bad Name"),
    ({"headers": {"X-List": ["a"]}}, "the value of header X-List is no text"),
    ({"headers": "X-Test: v"}, "the headers must be an object of names to values"),
    ({"body": {"not": "bytes"}}, "the body must be a text or bytes"),
    ({"timeout": -1}, "the timeout must be a number of seconds"),
    ({"timeout": "5"}, "the timeout must be a number of seconds"),
    ({"responseType": "json"}, "the response type must be text or binary"),
]

TEXT = "h\u00e9llo w\u00f6rld \u4e2d"
BYTES = bytes([0xFF, 0x00, 0x80, 0x01, 0x02, 0x7F])

# Base64 texts the bridge decodes into request bodies, and the bytes the peer must receive.
DECODED = {
    "=": b"",
    "AQID": b"\x01\x02\x03",
    "AQI=": b"\x01\x02",
    "AQI": b"\x01\x02",
    "AQ==": b"\x01",
    "AQ": b"\x01",
    "AQ\nI": b"\x01\x00\x08",  # a line break counts as a 6-bit zero
    "/+8=": b"\xff\xef",
}


def failure(message):
    return {"error": message, "data": "", "headers": {}, "statusCode": 0}


class Requests(harness.ProgramTest):
    def setUp(self):
        super().setUp()
        self.site.add("/tovi-helpers/plain", "plain text", "text/plain")
        self.peers = {}
        for port in (5926, 5919, 592, 5920, 40128):
            self.peers[port] = support.HttpPeer(port)
            self.addCleanup(self.peers[port].close)
        self.alias = support.HttpPeer(5920, host="127.0.0.2")
        self.addCleanup(self.alias.close)

        main = self.peers[5926]
        main.routes.update({
            "/text": lambda e: (200, {"Content-Type": "text/plain; charset=utf-8", "X-Multi": ["a", "b"]},
                                TEXT.encode()),
            "/missing": lambda e: (404, {"Content-Type": "text/plain"}, b"gone"),
            "/echo": lambda e: (200, {"X-Method": e.method}, e.body),
            "/slow": main.hold,
            "/hop-out": lambda e: (302, {"Location": "http://127.0.0.1:5920/landed"}, b""),
            "/hop-in": lambda e: (307, {"Location": "http://127.0.0.1:5919/landed"}, b""),
            "/see-other": lambda e: (303, {"Location": "/echo?after=303"}, b""),
        })
        for n in range(len(BYTES)):
            main.routes[f"/bytes/{n}"] = lambda e, n=n: (200, {}, BYTES[:n])
        self.peers[5919].routes["/landed"] = lambda e: (200, {}, e.method.encode() + b" " + e.body)
        self.peers[5919].routes["/any/path"] = lambda e: (200, {}, b"5919")
        self.peers[592].routes["/"] = lambda e: (200, {}, b"592")
        for peer in (self.peers[5920], self.peers[40128], self.alias):
            peer.routes["/"] = peer.routes["/landed"] = lambda e: (200, {}, b"must not be reached")

    def test_answers_scope_and_redirects(self):
        o = "http://127.0.0.1:5926"
        cases = {
            "text": {"url": o + "/text"},
            "emptyType": {"url": o + "/text", "responseType": ""},
            "textType": {"url": o + "/text", "responseType": "text"},
            "jsonType": {"url": o + "/text", "responseType": "json"},
            "missing": {"url": o + "/missing"},
            "post": {"url": o + "/echo?case=post", "method": "POST", "headers": {"X-Test": "v"}, "data": "body text"},
            "notBase64": {"url": o + "/echo?case=notBase64", "method": "PUT", "data": "AQ==", "encoding": "utf8"},
            "emptyData": {"url": o + "/echo?case=emptyData", "method": "PUT", "data": "", "encoding": "base64"},
            "timeout": {"url": o + "/slow", "timeout": 1},
            "port5919": {"url": "http://127.0.0.1:5919/any/path?q=1"},
            "port592": {"url": "http://127.0.0.1:592/"},
            "devHost": {"url": harness.START_URL + "plain"},
            "port5920": {"url": "http://127.0.0.1:5920/"},
            "https5926": {"url": "https://127.0.0.1:5926/text"},
            "devOtherPort": {"url": "http://127.0.0.1:40128/"},
            "userinfo": {"url": "http://127.0.0.1:5926@127.0.0.2:5920/"},
            "hopOut": {"url": o + "/hop-out"},
            "hopIn": {"url": o + "/hop-in", "method": "POST", "data": "payload"},
            "seeOther": {"url": o + "/see-other", "method": "POST", "data": "dropped"},
            # Headers copied from a browser's request: the framing ones are left out, the rest goes.
            "browserHeaders": {"url": o + "/echo?case=browserHeaders", "method": "POST", "data": "copied",
                               "headers": {"Connection": "keep-alive", "Host": "127.0.0.1:5926", "content-length": "6",
                                           "Transfer-Encoding": "chunked", "Upgrade": "h2c", "Expect": "100-continue",
                                           "Accept": "*/*", "X-Kept": "1"}},
        }
        for n in range(len(BYTES)):
            cases[f"bytes{n}"] = {"url": f"{o}/bytes/{n}", "responseType": "binary"}
        for i, text in enumerate(DECODED):
            cases[f"decode{i}"] = {"url": f"{o}/echo?case=decode{i}", "method": "PUT", "data": text,
                                   "encoding": "base64", "responseType": "binary"}
        self.site.start_page(support.bridge_page(PAGE.replace("CASES", json.dumps(cases)).replace(
            "REFUSED", json.dumps([options for options, _ in REFUSED])).replace("BAD_BASE64", json.dumps(BAD_BASE64))))
        self.start()
        r = self.site.wait("requests", timeout=40)

        text = r["text"]
        self.assertEqual(text["keys"], ["encoding", "data", "headers", "statusCode"])
        self.assertEqual((text["answer"]["encoding"], text["answer"]["data"], text["answer"]["statusCode"]),
                         ("utf8", TEXT, 200))
        self.assertEqual(text["answer"]["headers"]["content-type"], "text/plain; charset=utf-8")
        self.assertEqual(text["answer"]["headers"]["x-multi"], "a, b")
        for name in ("emptyType", "textType"):
            self.assertEqual(r[name]["answer"]["encoding"], "utf8", name)
            self.assertEqual(r[name]["answer"]["data"], TEXT, name)
        self.assertEqual((r["jsonType"]["answer"]["encoding"], r["jsonType"]["answer"]["data"]),
                         ("base64", base64.b64encode(TEXT.encode()).decode()))
        # An HTTP error status is an answer, not a failure.
        self.assertEqual({k: r["missing"]["answer"][k] for k in ("encoding", "data", "statusCode")},
                         {"encoding": "utf8", "data": "gone", "statusCode": 404})

        # Base64.encode of 0 to 5 bytes: "==", "=", no padding.
        for n in range(len(BYTES)):
            answer = r[f"bytes{n}"]["answer"]
            self.assertEqual((answer["encoding"], answer["data"]), ("base64", base64.b64encode(BYTES[:n]).decode()), n)
        # Base64.decode of the request bodies: what the peer received, and what came back.
        bodies = {e.path.split("case=", 1)[1]: e for e in self.peers[5926].seen if "case=" in e.path}
        for i, (text_in, expected) in enumerate(DECODED.items()):
            self.assertEqual(bodies[f"decode{i}"].body, expected, repr(text_in))
            self.assertEqual(r[f"decode{i}"]["answer"]["data"], base64.b64encode(expected).decode(), repr(text_in))
        self.assertEqual((bodies["post"].method, bodies["post"].headers.get("x-test"), bodies["post"].body),
                         ("POST", "v", b"body text"))
        self.assertEqual(r["post"]["answer"]["headers"]["x-method"], "POST")
        self.assertEqual(bodies["notBase64"].body, b"AQ==")
        self.assertEqual(bodies["emptyData"].body, b"")

        # The scope: admitted URLs reach their peers, refused ones reach nothing.
        self.assertEqual(r["port5919"]["answer"]["data"], "5919")
        self.assertEqual(r["port592"]["answer"]["data"], "592")
        self.assertEqual(r["devHost"]["answer"]["data"], "plain text")
        self.assertEqual(r["port5920"]["answer"], failure("URL http://127.0.0.1:5920/ is outside the HTTP scope"))
        self.assertEqual(r["port5920"]["keys"], ["error", "data", "headers", "statusCode"])
        self.assertEqual(r["https5926"]["answer"], failure("URL https://127.0.0.1:5926/text is outside the HTTP scope"))
        self.assertEqual(r["devOtherPort"]["answer"], failure("URL http://127.0.0.1:40128/ is outside the HTTP scope"))
        self.assertEqual(r["userinfo"]["answer"]["error"],
                         "URL http://127.0.0.1:5926@127.0.0.2:5920/ is outside the HTTP scope")
        self.assertEqual(r["timeout"]["answer"], failure("request timed out"))
        # Redirects: each hop is held to the scope; 307 keeps the method and body, 303 goes on as a GET.
        self.assertEqual(r["hopOut"]["answer"],
                         failure("redirect to http://127.0.0.1:5920/landed is outside the HTTP scope"))
        self.assertEqual((r["hopIn"]["answer"]["data"], r["hopIn"]["answer"]["statusCode"]), ("POST payload", 200))
        after = [e for e in self.peers[5926].seen if e.path == "/echo?after=303"]
        self.assertEqual([(e.method, e.body) for e in after], [("GET", b"")])
        for peer in (self.peers[5920], self.peers[40128], self.alias):
            self.assertEqual(peer.seen, [], peer.origin)

        self.assertEqual(r["throwing"], {"reason": "boom", "calls": [200]})
        self.assertEqual(r["direct"], {"data": list(BYTES[:5]), "status": 200})
        self.assertEqual(r["refusals"], [message for _, message in REFUSED])
        self.assertEqual(r["badBase64"], ["the body is not valid base64"] * len(BAD_BASE64))
        # The target sees the URL's host and a framing of the request's own, never the page's.
        copied = bodies["browserHeaders"]
        self.assertEqual((r["browserHeaders"]["answer"]["statusCode"], copied.body), (200, b"copied"))
        self.assertEqual({k: copied.headers.get(k) for k in ("host", "content-length", "x-kept", "accept", "upgrade",
                                                             "expect", "transfer-encoding")},
                         {"host": "127.0.0.1:5926", "content-length": "6", "x-kept": "1", "accept": "*/*",
                          "upgrade": None, "expect": None, "transfer-encoding": None})
        self.assertNotIn("/refused", self.peers[5926].paths())


if __name__ == "__main__":
    harness.main()
