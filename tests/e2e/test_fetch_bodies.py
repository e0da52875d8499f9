"""Large HTTP bodies through evalNative("request") in the real program, which reach the page by a response
of their own: text arrives exactly (a leading byte order mark and multi-byte characters kept), binary as
its bytes."""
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
    def test_large_bodies_arrive_exactly(self):
        self.site.add(harness.START_PATH + "text", TEXT, "text/plain; charset=utf-8")
        self.site.add(harness.START_PATH + "binary", BINARY, "application/octet-stream")
        self.site.start_page(support.bridge_page(PAGE))
        program = self.start()
        bodies = self.site.wait("bodies", timeout=60)
        text = TEXT.decode()
        self.assertEqual(bodies["text"], {"status": 200, "encoding": "utf8", "length": len(text), "first": 0xFEFF,
                                          "sha": hashlib.sha256(TEXT).hexdigest()})
        self.assertEqual(bodies["binary"], {"status": 200, "encoding": "base64", "length": len(BINARY),
                                            "sha": hashlib.sha256(BINARY).hexdigest()})
        self.assertEqual(program.stderr(), "")


if __name__ == "__main__":
    harness.main()
