// Click mirroring, the second part of the page-bridge script (after native.js and a comma): the click
// server broadcasts the user's clicks to the other windows, the click client replays theirs. Pages call
// the two switches by these names: `toggleSyncServer` and `toggleSyncClient`.
(function () {
  // A bar along one edge of the page, which never takes a click.
  function edgeBar(edge, color) {
    var bar = document.createElement('div');
    var style = { position: 'fixed', left: '0', right: '0', height: '3px', backgroundColor: color, opacity: '0.8',
                  zIndex: '999', pointerEvents: 'none' };
    style[edge] = '0';
    for (var property in style) bar.style[property] = style[property];
    return bar;
  }

  (function () {
    // Click server: broadcasts the user's own clicks, by the clicked element's selector.
    var api = window.__TOVI__;
    var on = false;
    // A bar along the top edge while the server is on.
    var bar = edgeBar('top', 'red');

    function listener(event) {
      // Script clicks, replays among them, and keyboard activations are not the user's clicks.
      if (!event.isTrusted || !event.detail) return;
      var root = document.body.parentElement;
      var segments = [];
      for (var node = event.target; node && node !== root; node = node.parentNode) {
        var segment = node.tagName.toLowerCase();
        // Ids and class names are escaped, so that "1st", "md:flex" or "w-1/2" make a selector that every
        // window reads as the same element.
        if (node.id) {
          segment += '#' + CSS.escape(node.id);
        } else {
          // An SVG element's className is no text; such an element counts as having no class.
          var classes = typeof node.className === 'string' ? node.className.split(/[ \t\n\f\r]+/) : [];
          for (var c = 0; c < classes.length; c++) {
            if (classes[c]) segment += '.' + CSS.escape(classes[c]);
          }
          if (node.parentNode.querySelectorAll(segment).length > 1) {
            var index = Array.prototype.indexOf.call(node.parentNode.children, node);
            if (index !== 0) segment += ':nth-child(' + (index + 1) + ')';
          }
        }
        segments.unshift(segment);
      }
      // A click on the root element itself has no selector that any window could find.
      if (!segments.length) return;
      api.event.emit('click', { selector: segments.join('>'), label: api.window.label });
    }

    window.toggleSyncServer = function () {
      on = !on;
      if (on) {
        document.addEventListener('click', listener, true);
        document.body.appendChild(bar);
      } else {
        document.removeEventListener('click', listener, true);
        bar.remove();
      }
    };
  })();
  (function () {
    // Click client: replays the clicks that other windows broadcast.
    var api = window.__TOVI__;
    var on = false;
    // A bar along the bottom edge while the client is on.
    var bar = edgeBar('bottom', 'green');
    // The registration of the current switch-on; one switched off before the shell answered is ended
    // as soon as its unlisten function arrives, and replays nothing meanwhile.
    var registration = null;

    function replay(owner, event) {
      if (!owner.live) return;
      var payload = event.payload;
      if (payload.label === api.window.label) return;
      var element = document.querySelector(payload.selector);
      if (!element) return;
      // SVG elements have no click(); they get the same synthetic click.
      if (typeof element.click === 'function') element.click();
      else element.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, composed: true }));
    }

    window.toggleSyncClient = function () {
      on = !on;
      if (on) {
        var owner = { live: true, unlisten: null };
        registration = owner;
        api.event.listen('click', function (event) { replay(owner, event); }).then(function (unlisten) {
          if (owner.live) owner.unlisten = unlisten;
          else unlisten();
        });
        document.body.appendChild(bar);
      } else {
        var ending = registration;
        registration = null;
        if (ending) {
          ending.live = false;
          if (ending.unlisten) ending.unlisten();
        }
        bar.remove();
      }
    };
  })();
})();
