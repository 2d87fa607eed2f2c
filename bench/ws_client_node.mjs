// The node ws client's side of bench/ws_client: COUNT texts of SIZE bytes to an echo server and
// their echoes back, at most 2048 in flight, as ws_client_bench does. Prints messages per second.
//
//   node bench/ws_client_node.mjs URL [COUNT [SIZE]]
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(path.join(root, 'tests/network/peers/package.json'));
const WebSocket = require('ws');

const [url, countText, sizeText] = process.argv.slice(2);
const count = Number(countText || 100000);
const text = 'x'.repeat(Number(sizeText || 32));
const ws = new WebSocket(url, { perMessageDeflate: false });
let sent = 0;
let received = 0;
let start;
const fill = () => {
  while (sent < count && sent - received < 2048) {
    ws.send(text);
    sent += 1;
  }
};
ws.on('open', () => {
  start = process.hrtime.bigint();
  fill();
});
ws.on('message', () => {
  received += 1;
  if (received === count) {
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    console.log(Math.round(count / seconds));
    ws.close();
  } else {
    fill();
  }
});
