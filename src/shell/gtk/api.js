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

  var api = {
    invoke: function (command, args) { return call(command, args); },
    window: Object.freeze({ label: label })
  };
  Object.defineProperty(window, '__TOVI__', { value: Object.freeze(api), enumerable: false });
})();
