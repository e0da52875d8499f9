// The page-bridge script, evaluated in every page on every load, is this file, a comma, and
// click_mirroring.js: one statement. This part is the native bridge: evalNative, Base64 and HTTP requests.
//
// Pages rely on the names this part defines, so they stay as they are: `evalNative`, the marker object
// `window.tovi` ({n: 5, r: 1}), the run-once guard `window.__nimbra_init__`, the page callbacks
// `__nimbra_callback__N`, and `AwesomeEvent`, the host bridge of another platform that a page may bring.
(function () {
  // The native bridge runs once per document; later evaluations keep its state as it is.
  if (window.__nimbra_init__) return;
  window.__nimbra_init__ = true;
  var AwesomeEvent = window.AwesomeEvent;
  var shellApi = window.__TOVI__;
  window.tovi = { n: 5, r: 1 };

  // Lenient on purpose: it never fails, and unknown characters count as zero.
  var Base64 = {
    chars: 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/',
    lookup: null,
    encode: function (input) {
      var bytes = input instanceof ArrayBuffer ? new Uint8Array(input) : input;
      var chars = Base64.chars;
      var out = [];
      var length = bytes.length;
      for (var i = 0; i < length; i += 3) {
        var a = bytes[i] & 255;
        var b = i + 1 < length ? bytes[i + 1] & 255 : 0;
        var c = i + 2 < length ? bytes[i + 2] & 255 : 0;
        out.push(chars[a >> 2], chars[((a & 3) << 4) | (b >> 4)],
                 i + 1 < length ? chars[((b & 15) << 2) | (c >> 6)] : '=',
                 i + 2 < length ? chars[c & 63] : '=');
      }
      return out.join('');
    },
    decode: function (text) {
      if (!Base64.lookup) {
        Base64.lookup = new Uint8Array(256);
        for (var k = 0; k < Base64.chars.length; k++) Base64.lookup[Base64.chars.charCodeAt(k)] = k;
      }
      var lookup = Base64.lookup;
      var size = text.length * 0.75;
      if (text[text.length - 1] === '=') {
        size--;
        if (text[text.length - 2] === '=') size--;
      }
      var bytes = new Uint8Array(size > 0 ? Math.floor(size) : 0);
      var p = 0;
      for (var i = 0; i < text.length; i += 4) {
        var a = lookup[text.charCodeAt(i)] | 0;
        var b = lookup[text.charCodeAt(i + 1)] | 0;
        var c = lookup[text.charCodeAt(i + 2)] | 0;
        var d = lookup[text.charCodeAt(i + 3)] | 0;
        if (p < bytes.length) bytes[p] = (a << 2) | (b >> 4);
        p++;
        if (p < bytes.length) bytes[p] = ((b & 15) << 4) | (c >> 2);
        p++;
        if (p < bytes.length) bytes[p] = ((c & 3) << 6) | d;
        p++;
      }
      return bytes.buffer;
    }
  };

  var callbackIndex = 0;

  function failure(error) {
    return { error: error === null || error === undefined ? undefined : error.message, data: '', headers: {},
             statusCode: 0 };
  }

  function request(options, callback) {
    var url = options.url;
    var timeout = options.timeout;
    var headers = options.headers;
    var method = options.method;
    var data = options.data;
    var encoding = options.encoding;
    var responseType = options.responseType;
    var binary = !!responseType && responseType !== 'text';
    var fetchOptions = { responseType: binary ? 'binary' : 'text' };
    if (method !== undefined) fetchOptions.method = method;
    if (timeout !== undefined) fetchOptions.timeout = timeout;
    if (headers !== undefined) fetchOptions.headers = headers;
    fetchOptions.body = !data ? data : encoding === 'base64' ? Base64.decode(data) : data;
    // The callback is called exactly once: an exception of its own stays its own (an unhandled rejection in
    // the page) and never turns a request that succeeded into a second, failed answer.
    shellApi.http.fetch(url, fetchOptions).then(function (response) {
      var answer;
      try {
        answer = { encoding: 'utf8', data: response.data || '', headers: response.headers,
                   statusCode: response.status };
        if (binary) {
          answer.data = Base64.encode(answer.data);
          answer.encoding = 'base64';
        }
      } catch (error) {
        answer = failure(error);
      }
      callback(answer);
    }, function (error) {
      callback(failure(error));
    });
  }

  // echo answers with the text, and the callback is called as the native side's call of it would be:
  // by its global name, an exception reported as an uncaught one.
  function echoByReply(args, callbackName) {
    args.byReply = true;
    shellApi.invoke('echo', args).then(function (text) {
      try {
        window[callbackName](text);
      } catch (e) {
        if (typeof window.reportError === 'function') window.reportError(e);
        else setTimeout(function () { throw e; });
      }
    });
  }

  window.evalNative = function (name, args, callback, keep) {
    if (name === 'request') return request(args, callback);
    callbackIndex += 1;
    var callbackName = '__nimbra_callback__' + callbackIndex;
    if (typeof callback === 'function') {
      window[callbackName] = function (value) {
        if (!keep) delete window[callbackName];
        return callback(value);
      };
      args.callbackName = callbackName;
    }
    if (typeof name !== 'string') throw new TypeError('evalNative: the name must be a text');
    var command = name.replace(/[A-Z]/, function (letter) { return '_' + letter.toLowerCase(); });
    var copy = JSON.parse(JSON.stringify(args));
    var id = copy.id ? copy.id : 'id' + callbackIndex;
    copy.id = id;
    try {
      if (AwesomeEvent) AwesomeEvent.invoke(command, copy);
      else if (command === 'echo' && typeof callback === 'function') echoByReply(copy, callbackName);
      else shellApi.invoke(command, copy);
    } catch (e) {
      return;
    }
    return id;
  };

  // Texts from a foreign host bridge: page callback calls in the two shapes the native side writes,
  // anything else as script in this scope.
  if (AwesomeEvent) {
    AwesomeEvent.listen('eval', function (text) {
      var call = /^([a-z_A-Z0-9]+)[(](.+?)[)]$/.exec(text);
      if (!call) return eval(text);
      var argument = /^'.+'$/.test(call[2]) ? call[2].slice(1, -1) : JSON.parse(call[2]);
      window[call[1]](argument);
    });
  }
})()
