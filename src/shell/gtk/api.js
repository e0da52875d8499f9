// The shell's script API object, injected into every top-level page at document start.
(function () {
  'use strict';
  if (window.__TOVI__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.tovi;
  if (!channel) return;
  // Bound now, before page code runs, so that later changes to the page's globals cannot reroute calls.
  var post = channel.postMessage.bind(channel);
  var secret = "@SECRET@";
  var label = "@LABEL@";

  function call(command, args) {
    var message = { s: secret, c: String(command), a: args === undefined ? null : args };
    return post(message).then(function (envelope) {
      if (envelope && Object.prototype.hasOwnProperty.call(envelope, 'ok')) return envelope.ok;
      throw envelope && typeof envelope.err === 'string' ? envelope.err : 'malformed answer';
    });
  }

  // The shell's own services fail with Error objects, like the web platform's.
  function serve(command, args) {
    try {
      return call(command, args).catch(function (text) {
        throw text instanceof Error ? text : new Error(String(text));
      });
    } catch (e) {
      return Promise.reject(e);
    }
  }

  // Event bus: the shell delivers each event by calling __deliver with the listener's id.
  var listeners = {};
  var event = Object.freeze({
    emit: function (name, payload) {
      return serve('tovi|event.emit', { event: name, payload: payload === undefined ? null : payload })
        .then(function () {});
    },
    listen: function (name, handler) {
      if (typeof handler !== 'function') return Promise.reject(new TypeError('the event handler must be a function'));
      return serve('tovi|event.listen', { event: name }).then(function (id) {
        listeners[id] = handler;
        return function unlisten() {
          delete listeners[id];
          return serve('tovi|event.unlisten', { id: id }).then(function () {});
        };
      });
    }
  });
  function deliver(id, message) {
    var handler = listeners[id];
    if (handler) handler(message);
  }

  // HTTP fetch: bodies and binary answers cross the channel as base64.
  function bytesOf(body) {
    if (body instanceof ArrayBuffer) return new Uint8Array(body);
    if (ArrayBuffer.isView(body)) return new Uint8Array(body.buffer, body.byteOffset, body.byteLength);
    if (Array.isArray(body)) return Uint8Array.from(body, function (n) { return n & 255; });
    return null;
  }
  function toBase64(bytes) {
    var text = '';
    for (var i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }
  function fromBase64(text) {
    var binary = atob(text);
    var out = new Array(binary.length);
    for (var i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
    return out;
  }
  function encodeBody(body) {
    if (typeof body === 'string') return { text: body };
    if (!body) return null;
    var bytes = bytesOf(body);
    if (!bytes) throw new TypeError('the body must be a text or bytes');
    return { base64: toBase64(bytes) };
  }
  var http = Object.freeze({
    // options: method (default GET), headers, body (text or bytes), timeout (seconds),
    // responseType ("text" or "binary"). Answers {data, headers, status}; binary data as byte values.
    fetch: function (url, options) {
      options = options || {};
      var binary = options.responseType === 'binary';
      var args;
      try {
        args = { url: String(url), method: options.method, headers: options.headers, timeout: options.timeout,
                 responseType: options.responseType, body: encodeBody(options.body) };
      } catch (e) {
        return Promise.reject(e);
      }
      return serve('tovi|http.fetch', args).then(function (response) {
        return { data: binary ? fromBase64(response.data) : response.data, headers: response.headers,
                 status: response.status };
      });
    }
  });

  var api = {
    invoke: function (command, args) { return call(command, args); },
    window: Object.freeze({ label: label }),
    event: event,
    http: http
  };
  Object.defineProperty(api, '__deliver', { value: deliver });
  Object.defineProperty(window, '__TOVI__', { value: Object.freeze(api), enumerable: false });
})();
