// The floor for bench/web_roundtrip.mjs: a WebSocket echo server of the fewest lines (one short
// masked text frame in, the same text out) and an empty page, on 127.0.0.1. Prints its port.
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';

function startEchoServer() {
  const page = '<!doctype html><meta charset="utf-8"><title>echo</title>';
  const server = createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end(page);
  });
  server.on('upgrade', (request, socket) => {
    const accept = createHash('sha1')
      .update(request.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11')
      .digest('base64');
    socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n' +
      `Connection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    socket.setNoDelay(true);
    let pending = Buffer.alloc(0);
    socket.on('data', (chunk) => {
      pending = Buffer.concat([pending, chunk]);
      while (pending.length >= 6) {
        const length = pending[1] & 0x7f;  // the benchmark's messages are short
        if (pending.length < 6 + length) {
          break;
        }
        const mask = pending.subarray(2, 6);
        const payload = Buffer.from(pending.subarray(6, 6 + length));
        for (let i = 0; i < payload.length; i += 1) {
          payload[i] ^= mask[i % 4];
        }
        pending = pending.subarray(6 + length);
        socket.write(Buffer.concat([Buffer.from([0x81, payload.length]), payload]));
      }
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

const server = await startEchoServer();
console.log(server.address().port);
