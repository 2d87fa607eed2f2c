// The page side of the bridge example: each request is one JSON text sent with
// ZarnoBridge.send; a reply is either the application's JSON or the host's error object.
(function () {
  'use strict';

  var list = document.getElementById('items');
  var status = document.getElementById('status');
  var errorLine = document.getElementById('error');

  function show(replyText) {
    var reply = JSON.parse(replyText);
    if (reply.type === 'error') {
      errorLine.textContent = reply.code + ': ' + reply.message;
      return;
    }
    errorLine.textContent = '';
    list.textContent = '';
    reply.items.forEach(function (item) {
      var entry = document.createElement('li');
      entry.textContent = item;
      list.appendChild(entry);
    });
    status.textContent = reply.count + ' item(s)';
  }

  function request(text) {
    return window.ZarnoBridge.send(text).then(show);
  }

  document.getElementById('add').addEventListener('submit', function (event) {
    event.preventDefault();
    var input = document.getElementById('text');
    request(JSON.stringify({ op: 'add', text: input.value }));
    input.value = '';
  });
  document.getElementById('clear').addEventListener('click', function () {
    request(JSON.stringify({ op: 'clear' }));
  });
  document.getElementById('broken').addEventListener('click', function () {
    request('this is not JSON');
  });

  window.ZarnoBridge.ready.then(function () {
    return request(JSON.stringify({ op: 'list' }));
  });
}());
