// The page side of the Zarno web bridge: one WebSocket to the host, no dependencies, nothing
// evaluated or inlined, so it runs under the host's Content-Security-Policy.
//
//   ZarnoBridge.ready          a promise of the application's name, once the host said ready
//   ZarnoBridge.send(text)     a promise of the reply text; replies come back in send order
//   ZarnoBridge.shutdown()     asks the application to end; a promise kept on its answer
//   ZarnoBridge.onstate        optional callback: "open", "reconnecting", "closed"
//
// The socket's address is taken from the page's own: the launch token is the first path
// segment. When the connection drops the bridge reconnects at once and a few times more within
// the host's grace period (two seconds), so a reload or a short interruption keeps the
// application; requests that were waiting when it dropped are rejected.
(function () {
  'use strict';

  var GRACE_ATTEMPTS = [0, 250, 500, 1000];
  var SHUTDOWN_ACK = '{"type":"shutdown-ack"}';

  var token = window.location.pathname.split('/')[1] || '';
  var socketUrl = (window.location.protocol === 'https:' ? 'wss://' : 'ws://') +
    window.location.host + '/' + token + '/__zarno/ws';

  var socket = null;
  var pending = [];     // resolvers of sent messages, oldest first
  var outbox = [];      // texts waiting for an open socket
  var attempt = 0;
  var greeted = false;  // the current socket's greeting has arrived
  var stopped = false;
  var resolveReady;
  var shutdownWaiter = null;

  var bridge = {
    application: null,
    ready: new Promise(function (resolve) { resolveReady = resolve; }),
    onstate: null,
    send: function (text) {
      if (stopped) {
        return Promise.reject(new Error('the application has ended'));
      }
      return new Promise(function (resolve, reject) {
        pending.push({ resolve: resolve, reject: reject });
        transmit(String(text));
      });
    },
    shutdown: function () {
      if (shutdownWaiter) {
        return shutdownWaiter.promise;
      }
      var waiter = {};
      waiter.promise = new Promise(function (resolve) { waiter.resolve = resolve; });
      shutdownWaiter = waiter;
      transmit('{"type":"shutdown"}');
      return waiter.promise;
    }
  };

  function state(name) {
    if (typeof bridge.onstate === 'function') {
      bridge.onstate(name);
    }
  }

  function transmit(text) {
    if (socket && socket.readyState === WebSocket.OPEN) {
      socket.send(text);
    } else {
      outbox.push(text);
    }
  }

  function failPending(reason) {
    var waiting = pending;
    pending = [];
    waiting.forEach(function (entry) { entry.reject(new Error(reason)); });
  }

  function onMessage(event) {
    var text = String(event.data);
    if (!greeted && text.indexOf('{"type":"ready"') === 0) {
      // Every channel begins with the host's greeting, a reconnected one too.
      greeted = true;
      if (bridge.application === null) {
        try {
          bridge.application = JSON.parse(text).application;
        } catch (ignored) {
          bridge.application = '';
        }
        resolveReady(bridge.application);
      }
      return;
    }
    if (text === SHUTDOWN_ACK && shutdownWaiter) {
      stopped = true;
      shutdownWaiter.resolve();
      return;
    }
    var entry = pending.shift();
    if (entry) {
      entry.resolve(text);
    }
  }

  function connect() {
    greeted = false;
    socket = new WebSocket(socketUrl);
    socket.onopen = function () {
      attempt = 0;
      state('open');
      var queued = outbox;
      outbox = [];
      queued.forEach(function (text) { socket.send(text); });
    };
    socket.onmessage = onMessage;
    socket.onclose = function () {
      failPending('the connection to the application was lost');
      if (stopped || attempt >= GRACE_ATTEMPTS.length) {
        state('closed');
        return;
      }
      state('reconnecting');
      window.setTimeout(connect, GRACE_ATTEMPTS[attempt++]);
    };
  }

  window.ZarnoBridge = bridge;
  connect();
})();
