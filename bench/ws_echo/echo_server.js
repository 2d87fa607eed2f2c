// The node side of bench/ws_echo/run: a ws echo server on the given port; "stop" ends it.
'use strict';
const path = require('path');
const WebSocket = require(path.join(__dirname, '../../tests/network/peers/node_modules/ws'));

const server = new WebSocket.WebSocketServer({host: '127.0.0.1', port: Number(process.argv[2]),
                                              path: '/relay'});
server.on('connection', (socket) => {
    socket.on('message', (data, isBinary) => {
        if (!isBinary && data.toString() === 'stop') process.exit(0);
        socket.send(data, {binary: isBinary});
    });
});
