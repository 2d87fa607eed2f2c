// A WebSocket server of the ws package on a free loopback port, for the client's tests.
// Usage: node ws_peer.mjs [--cert FILE --key FILE [--client-ca FILE]]
// Prints "ready <port>" once listening. perMessageDeflate is off. What a connection gets is
// chosen by the request path:
//   any path      echoes text and binary messages; a ping from the client is reported as the
//                 text "ping:<payload>" after ws answered it
//   /record       first sends {"target", "headers"} of the upgrade request as JSON
//   /drop         ends the TCP connection right after the upgrade (no Close frame)
//   /droplater    the same 200 ms after the upgrade
//   /close        closes with the code and reason of the query (code=4001&reason=bye), after
//                 sending the text of say=TEXT when the query has one
//   /drop and /close with on=TEXT in the query wait for the text message TEXT (echoing it)
//   /fragments    sends "alpha beta gamma" as three fragments
//   /burst        sends n texts "m<i>" (query n=...)
//   /nul          sends "a\u0000b" as one text
//   /serverping   pings with payload "hello" and reports the pong as "pong:<payload>"
//   /reject       refuses the upgrade with 403
//   /tally        keeps the texts the connection receives under the key of the query (key=K)
//                 and echoes nothing; /report then sends every key's texts as one JSON object
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { WebSocketServer } from 'ws';

const args = process.argv.slice(2);
const option = (name) => {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : undefined;
};

let server;
if (option('--cert')) {
  const tls = { cert: fs.readFileSync(option('--cert')), key: fs.readFileSync(option('--key')) };
  if (option('--client-ca')) {
    tls.ca = fs.readFileSync(option('--client-ca'));
    tls.requestCert = true;
    tls.rejectUnauthorized = true;
  }
  server = https.createServer(tls);
} else {
  server = http.createServer();
}

const wss = new WebSocketServer({
  server,
  perMessageDeflate: false,
  handleProtocols: (protocols) => (protocols.size > 0 ? [...protocols][0] : false),
  verifyClient: (info, done) => {
    if (info.req.url.startsWith('/reject')) {
      done(false, 403, 'Forbidden');
    } else {
      done(true);
    }
  },
});

const tallies = {};

wss.on('connection', (ws, req) => {
  const url = new URL(req.url, 'http://peer');
  if (url.pathname === '/tally') {
    const texts = (tallies[url.searchParams.get('key')] = []);
    ws.on('message', (data, isBinary) => {
      if (!isBinary) texts.push(data.toString());
    });
    return;
  }
  if (url.pathname === '/report') {
    ws.send(JSON.stringify(tallies));
    return;
  }
  ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
  ws.on('ping', (payload) => ws.send('ping:' + payload.toString()));
  ws.on('pong', (payload) => ws.send('pong:' + payload.toString()));
  const trigger = url.searchParams.get('on');
  const end = () => {
    if (url.pathname === '/drop') {
      ws._socket.destroy();
    } else {
      if (url.searchParams.get('say') !== null) ws.send(url.searchParams.get('say'));
      ws.close(Number(url.searchParams.get('code') || 1000), url.searchParams.get('reason') || '');
    }
  };
  if (trigger !== null && (url.pathname === '/drop' || url.pathname === '/close')) {
    ws.on('message', (data, isBinary) => {
      if (!isBinary && data.toString() === trigger) end();
    });
    return;
  }
  switch (url.pathname) {
    case '/record':
      ws.send(JSON.stringify({ target: req.url, headers: req.rawHeaders }));
      break;
    case '/drop':
      end();
      break;
    case '/droplater':
      setTimeout(() => ws._socket.destroy(), 200);
      break;
    case '/close':
      end();
      break;
    case '/fragments':
      ws.send('alpha ', { fin: false });
      ws.send('beta ', { fin: false });
      ws.send('gamma', { fin: true });
      break;
    case '/burst': {
      const n = Number(url.searchParams.get('n') || 1);
      for (let i = 0; i < n; i++) ws.send('m' + i);
      break;
    }
    case '/nul':
      ws.send('a\u0000b');
      break;
    case '/serverping':
      ws.ping('hello');
      break;
    default:
      break;
  }
});

server.listen(0, '127.0.0.1', () => {
  console.log('ready ' + server.address().port);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
