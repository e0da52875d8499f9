// Reads a held body for the window's page, evaluated by the shell in a script world of its own: the
// page's content security policy governs only the page's own world, and the page cannot replace the
// functions used here. The body comes in pieces, each asked for when the last has come, so that the
// program reads from the network only as fast as the page takes it. Each piece goes at once to the
// script API object, in an event whose name only it knows, so that no world holds the body twice.
(function (address, reply, piece) {
  'use strict';
  function answer(detail) { window.dispatchEvent(new CustomEvent(reply, { detail: detail })); }
  function next() {
    return fetch(address, { cache: 'no-store' }).then(function (response) {
      if (!response.ok) throw new Error('not found');
      return response.arrayBuffer();
    }).then(function (buffer) {
      answer({ piece: buffer });
      if (buffer.byteLength === piece) return next();
    });
  }
  next().then(function () { answer({ end: true }); }, function () { answer({ error: true }); });
})
