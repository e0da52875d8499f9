"""Large HTTP bodies through evalNative("request") in the real program, which reach the page by a response
of their own: text arrives exactly (a leading byte order mark and multi-byte characters kept), binary as
its bytes, also in a page whose content security policy forbids that response."""
import hashlib

import harness
import bridge_support as support

TEXT = ("\ufeff" + "äöü 中文 text\n" * 100000).encode()
BINARY = bytes(i * 7 % 256 for i in range(3 << 19))

PAGE = """
<script>
function request(options) {
  return new Promise(function (resolve) { evalNative('request', options, resolve); });
}
async function digest(text) {
  var bytes = new TextEncoder().encode(text);
  var hash = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  return Array.from(hash, function (b) { return ('0' + b.toString(16)).slice(-2); }).join('');
}
whenBridge(async function () {
  var text = await request({url: location.origin + '/tovi-helpers/text'});
  var binary = await request({url: location.origin + '/tovi-helpers/binary', responseType: 'binary'});
  var bytes = Uint8Array.from(atob(binary.data), function (c) { return c.charCodeAt(0); });
  var hash = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  report('bodies', {text: {status: text.statusCode, encoding: text.encoding, length: text.data.length,
                           first: text.data.charCodeAt(0), sha: await digest(text.data)},
                    binary: {status: binary.statusCode, encoding: binary.encoding, length: bytes.length,
                             sha: Array.from(hash, function (b) { return ('0' + b.toString(16)).slice(-2); }).join('')}});
});
</script>
"""


class FetchBodiesTest(harness.ProgramTest):
    def check_bodies(self, headers):
        self.site.add(harness.START_PATH + "text", TEXT, "text/plain; charset=utf-8")
        self.site.add(harness.START_PATH + "binary", BINARY, "application/octet-stream")
        page = support.bridge_page(PAGE).encode()
        self.site.routes[harness.START_PATH] = lambda handler: handler.send(200, page, "text/html", headers)
        program = self.start()
        bodies = self.site.wait("bodies", timeout=60)
        self.assertEqual(bodies["text"], {"status": 200, "encoding": "utf8", "length": len(TEXT.decode()),
                                          "first": 0xFEFF, "sha": hashlib.sha256(TEXT).hexdigest()})
        self.assertEqual(bodies["binary"], {"status": 200, "encoding": "base64", "length": len(BINARY),
                                            "sha": hashlib.sha256(BINARY).hexdigest()})
        self.assertEqual(program.stderr(), "")

    def test_large_bodies_arrive_exactly(self):
        self.check_bodies({})

    def test_a_page_that_may_connect_to_its_own_origin_only_gets_them_too(self):
        self.check_bodies({"Content-Security-Policy": "connect-src 'self'"})


if __name__ == "__main__":
    harness.main()
