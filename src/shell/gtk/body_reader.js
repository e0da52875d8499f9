// Reads a held body for the window's page, evaluated by the shell in a script world of its own: the
// page's content security policy governs only the page's own world, and the page cannot replace the
// functions used here. The body comes in pieces, each asked for when the last has come, so that the
// program reads from the network only as fast as the page takes it. The bytes go to the script API
// object in an event whose name only it knows.
(function (address, reply, piece) {
  'use strict';
  var pieces = [];
  function answer(detail) { window.dispatchEvent(new CustomEvent(reply, { detail: detail })); }
  function next() {
    return fetch(address, { cache: 'no-store' }).then(function (response) {
      if (!response.ok) throw new Error('not found');
      return response.arrayBuffer();
    }).then(function (buffer) {
      pieces.push(new Uint8Array(buffer));
      if (buffer.byteLength === piece) return next();
      var size = pieces.reduce(function (sum, p) { return sum + p.length; }, 0);
      var whole = new Uint8Array(size);
      for (var i = 0, at = 0; i < pieces.length; at += pieces[i].length, i++) whole.set(pieces[i], at);
      pieces = null;
      return whole.buffer;
    });
  }
  next().then(function (buffer) { answer({ buffer: buffer }); }, function () { answer({ error: true }); });
})
