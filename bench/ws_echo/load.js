// The load client of bench/ws_echo/run: CONNECTIONS ws clients on ws://127.0.0.1:PORT/relay,
// each sending a text message of SIZE bytes and waiting for its echo, again and again for
// SECONDS; prints the echoed messages per second. With "stop" it then sends "stop".
//   node load.js PORT CONNECTIONS SIZE SECONDS [stop]
'use strict';
const path = require('path');
const WebSocket = require(path.join(__dirname, '../../tests/network/peers/node_modules/ws'));

const [port, connections, size, seconds] = process.argv.slice(2, 6).map(Number);
const stop = process.argv[6] === 'stop';
const url = `ws://127.0.0.1:${port}/relay`;
const message = 'x'.repeat(size);
let echoed = 0;
let measuring = false;
const sockets = [];

function open() {
    return new Promise((resolve, reject) => {
        const socket = new WebSocket(url);
        socket.on('open', () => resolve(socket));
        socket.on('error', reject);
    });
}

(async () => {
    for (let i = 0; i < connections; i++) sockets.push(await open());
    for (const socket of sockets) {
        socket.on('message', () => {
            if (measuring) echoed++;
            socket.send(message);
        });
    }
    for (const socket of sockets) socket.send(message);
    await new Promise((r) => setTimeout(r, 300));
    echoed = 0;
    measuring = true;
    const start = process.hrtime.bigint();
    await new Promise((r) => setTimeout(r, seconds * 1000));
    measuring = false;
    const elapsed = Number(process.hrtime.bigint() - start) / 1e9;
    process.stdout.write(`${Math.round(echoed / elapsed)}\n`);
    if (stop) sockets[0].send('stop');
    setTimeout(() => process.exit(0), 200);
})().catch((error) => {
    process.stderr.write(`load: ${error.message}\n`);
    process.exit(1);
});
