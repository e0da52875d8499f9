// The shell's script API object, injected into every top-level page at document start.
(function () {
  'use strict';
  if (window.__TOVI__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.tovi;
  if (!channel) return;
  // Bound now, before page code runs, so that later changes to the page's globals cannot reroute calls.
  var post = channel.postMessage.bind(channel);
  var stringify = JSON.stringify;
  var secret = "@SECRET@";
  var label = "@LABEL@";

  function call(command, args) {
    // Sent as JSON text: the engine's own copy of an object gives up on deep nesting without a word, and
    // the promise would never settle.
    // The secret never passes through code that the page can replace (JSON.stringify, a toJSON of
    // Object.prototype): a page of any origin in this window could hand it to a frame of its own.
    var message;
    try {
      var argsText = stringify(args === undefined ? null : args);
      message = '{"s":"' + secret + '","c":' + stringify(String(command)) +
                (argsText === undefined ? '' : ',"a":' + argsText) + '}';
    } catch (e) {
      return Promise.reject(String(e && e.message || e));
    }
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
  // A large body comes by address, read once, by a script that the shell runs in a world of its own (the
  // page's content security policy would forbid the address here): its bytes come back in an event whose
  // name is made for each read. Text is decoded as UTF-8 with a leading byte order mark kept, as the
  // answer's own text would have it.
  var addListener = Function.prototype.call.bind(EventTarget.prototype.addEventListener);
  var removeListener = Function.prototype.call.bind(EventTarget.prototype.removeEventListener);
  var detailOf = Function.prototype.call.bind(Object.getOwnPropertyDescriptor(CustomEvent.prototype, 'detail').get);
  var randomValues = crypto.getRandomValues.bind(crypto);
  var Words = Uint32Array;
  var hexDigits = '0123456789abcdef';
  // 128 random bits as hex digits, made without methods that the page could replace and so learn them.
  function randomHex() {
    var words = randomValues(new Words(4)), text = '';
    for (var i = 0; i < 4; i++) for (var shift = 28; shift >= 0; shift -= 4) text += hexDigits[(words[i] >>> shift) & 15];
    return text;
  }
  var Decoder = TextDecoder;
  var Bytes = Uint8Array;
  var arrayFrom = Array.from;
  function readBody(address, binary) {
    var reply = 'tovi-body-' + randomHex();
    return new Promise(function (resolve, reject) {
      // Pieces arrive in order; text is decoded as they come, so that the page holds the body once.
      var decoder = new Decoder('utf-8', { ignoreBOM: true });
      var text = '', pieces = [], size = 0;
      function arrived(e) {
        var detail = detailOf(e);
        if (detail && detail.piece instanceof ArrayBuffer) {
          if (binary) pieces[pieces.length] = new Bytes(detail.piece), size += detail.piece.byteLength;
          else text += decoder.decode(detail.piece, { stream: true });
          return;
        }
        removeListener(window, reply, arrived);
        if (detail && detail.end === true) {
          if (!binary) return resolve(text + decoder.decode());
          var whole = new Bytes(size);
          for (var i = 0, at = 0; i < pieces.length; at += pieces[i].length, i++) whole.set(pieces[i], at);
          pieces = null;
          return resolve(arrayFrom(whole));
        }
        // The shell tells why the body failed (a time-out, the connection lost), asked once more.
        serve('tovi|http.body', { address: address, reply: reply }).then(function () {
          throw new Error('the response body could not be read');
        }).catch(reject);
      }
      addListener(window, reply, arrived);
      serve('tovi|http.body', { address: address, reply: reply }).catch(function (e) {
        removeListener(window, reply, arrived);
        reject(e);
      });
    });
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
        if (typeof response.body === 'string') {
          return readBody(response.body, binary).then(function (data) {
            return { data: data, headers: response.headers, status: response.status };
          });
        }
        return { data: binary ? fromBase64(response.data) : response.data, headers: response.headers,
                 status: response.status };
      });
    }
  });

  // Page calls from the shell. One evaluation, shaped name([...]) so that the engine reads its argument
  // as plain data, carries the calls queued for this document: [token, batch, previous batch, name,
  // argument, ...]. The token names the document, so calls that reach a later document run nowhere. A
  // batch that comes before the one it follows (the engine failed that one's evaluation, which goes
  // again) waits for it. Each call runs as a separate evaluation of name(argument) would: its exception
  // is reported as an uncaught one, and every promise job it queued has run before the next call. A
  // timer per call would give that, at several microseconds each; instead the calls are listeners of one
  // timer's event. The engine enters script afresh for each listener of an event it dispatches itself,
  // so the promise jobs run between them. The timers are all set from the batch's evaluation, never from
  // one another, since nested timers are slowed in hidden pages. Once the batch's last call has run, the
  // shell hears of it and counts its calls as run. A name that is no identifier path comes as 0 and the
  // script text itself.
  var global = window;
  var apply = Reflect.apply;
  var evaluate = window.eval;
  var setTimer = window.setTimeout;
  var report = typeof window.reportError === 'function' ? window.reportError.bind(window)
                                                        : function (e) { apply(setTimer, global, [function () { throw e; }, 0]); };
  var token = randomHex();
  var ran = handlers.toviRan ? handlers.toviRan.postMessage.bind(handlers.toviRan) : function () {};
  // Callers the shell made for names like `holder.take` or a global const: they reach the name without
  // eval, which a page's content security policy may forbid, and keep `this` for a method.
  var callers = Object.create(null);
  // Calls waiting for their turn, in order, three slots a call: name, argument, batch or -1. Each turn
  // takes the next one; the batch array is let go at once, so that its texts do not outlive their calls.
  var waiting = [];
  var next = 0;
  var timeoutSignal = typeof AbortSignal.timeout === 'function' ? AbortSignal.timeout.bind(AbortSignal) : null;
  var defineProperty = Object.defineProperty;
  var ignore = function () {};
  // A signal takes each listener once, so a signal carries at most this many calls, one runner each.
  var runnersPerSignal = 64;
  var runners = [function (e) {
    // A callback that stops the event with the global `event` must not drop the calls after it.
    defineProperty(e, 'stopImmediatePropagation', { value: ignore });
    step();
  }];
  while (runners.length < runnersPerSignal) runners[runners.length] = function () { step(); };
  var schedule = Function.prototype.bind.call(setTimer, global, step, 0);

  function callOne(name, argument) {
    try {
      if (typeof name !== 'string') {
        evaluate(argument);
      } else if (callers[name]) {
        callers[name](argument);
      } else if (name in global) {
        var f = global[name];
        if (typeof f !== 'function') throw new TypeError(name + ' is not a function');
        apply(f, undefined, [argument]);
      } else {
        evaluate(name + '(' + stringify(argument) + ')');
      }
    } catch (e) {
      report(e);
    }
  }
  function step() {
    var name = waiting[next], argument = waiting[next + 1], batch = waiting[next + 2];
    waiting[next] = waiting[next + 1] = undefined;
    next += 3;
    if (next === waiting.length) {
      waiting.length = 0;
      next = 0;
    } else if (next >= 3072 && next * 2 >= waiting.length) {
      // Batches overlap under a steady stream, so the array may never run empty: drop the spent front.
      waiting.copyWithin(0, next);
      waiting.length -= next;
      next = 0;
    }
    callOne(name, argument);
    if (batch >= 0) ran(secret + ' ' + batch);
  }
  var lastTaken = 0;
  var held = Object.create(null);  // batches by the batch they follow
  function deliverCalls(batch) {
    if (batch[0] !== token) return false;
    if (batch[1] <= lastTaken) return true;  // again, though its first evaluation had reached the page
    while (batch) {
      if (batch[2] !== lastTaken) {
        held[batch[2]] = batch;
        return true;
      }
      lastTaken = batch[1];
      take(batch);
      batch = held[lastTaken];
      held[lastTaken] = undefined;
    }
    return true;
  }
  function take(batch) {
    var last = batch.length - 2, signal = null, runner = 0;
    for (var i = 3; i < batch.length; i += 2) {
      var end = waiting.length;
      waiting[end] = batch[i];
      waiting[end + 1] = batch[i + 1];
      waiting[end + 2] = i === last ? batch[1] : -1;
      if (!timeoutSignal) {
        schedule();
        continue;
      }
      if (!signal || runner === runnersPerSignal) { signal = timeoutSignal(0); runner = 0; }
      addListener(signal, 'abort', runners[runner++]);
    }
  }
  function nameCallers(list) {
    if (list[0] !== token) return false;
    for (var i = 1; i < list.length; i += 2) callers[list[i]] = list[i + 1];
    return true;
  }
  Object.defineProperty(window, '__tovi_calls__', { value: deliverCalls });
  Object.defineProperty(window, '__tovi_callers__', { value: nameCallers });
  if (handlers.toviDocument) handlers.toviDocument.postMessage(secret + ' ' + token);

  var api = {
    invoke: function (command, args) { return call(command, args); },
    window: Object.freeze({ label: label }),
    event: event,
    http: http
  };
  Object.defineProperty(api, '__deliver', { value: deliver });
  Object.defineProperty(window, '__TOVI__', { value: Object.freeze(api), enumerable: false });
})();
