// A node ws client driven by one JSON argument, reporting what happens as JSON lines:
//   {"url", "protocols": [...], "clients": n, "sequential": true|false, "origin", "steps": [...]}
// The n clients connect at once, or with "sequential" each once the one before has closed. Each
// runs the steps in order once open:
//   {"text": "..."}, {"binary": [bytes]}, {"fragments": ["a", "b", "c"]}, {"ping": "..."},
//   {"await": n} (n more messages), {"close": [code, reason]}, {"pause": true} (stop reading),
//   {"bulk": n, "size": bytes} (n text messages of that size, without waiting),
//   {"echo": n} (answer the next n messages with the same data),
//   {"fragmented": n, "size": bytes} (one text message of n fragments of that size).
// Lines: {"client", "event": "open"|"message"|"close"|"error"|"unexpected", ...}. A message
// over 65536 bytes is reported by its size and whether it equals the last fragmented message
// sent: {"size": n, "same": true|false}.
'use strict';
const path = require('path');
const WebSocket = require(path.join(__dirname, 'node_modules', 'ws'));

const spec = JSON.parse(process.argv[2]);
const count = spec.clients || 1;
let ended = 0;

function report(object) {
    process.stdout.write(JSON.stringify(object) + '\n');
}

function run(index) {
    const options = {};
    if (spec.origin) options.origin = spec.origin;
    const socket = new WebSocket(spec.url, spec.protocols || [], options);
    const inbox = [];
    let waiter = null;
    const nextMessage = () => new Promise((resolve) => {
        if (inbox.length > 0) resolve(inbox.shift());
        else waiter = resolve;
    });
    socket.on('unexpected-response', (request, response) => {
        report({client: index, event: 'unexpected', status: response.statusCode});
        socket.terminate();
    });
    socket.on('error', (error) => report({client: index, event: 'error', message: String(error.message)}));
    let fragmented = null;
    socket.on('message', (data, isBinary) => {
        const message = data.length > 65536
            ? {size: data.length, same: fragmented !== null && fragmented.equals(data)}
            : isBinary ? {binary: Array.from(data)} : {text: data.toString()};
        report({client: index, event: 'message', ...message});
        if (waiter) {
            const resolve = waiter;
            waiter = null;
            resolve({data, isBinary});
        } else {
            inbox.push({data, isBinary});
        }
    });
    socket.on('close', (code, reason) => {
        report({client: index, event: 'close', code, reason: reason.toString()});
        if (++ended === count) process.exit(0);
        if (spec.sequential) run(ended);
    });
    socket.on('open', async () => {
        report({client: index, event: 'open', protocol: socket.protocol});
        for (const step of spec.steps || []) {
            if (step.text !== undefined) socket.send(step.text.replace('%i', String(index)));
            if (step.binary !== undefined) socket.send(Buffer.from(step.binary));
            if (step.fragments !== undefined) {
                step.fragments.forEach((part, i) =>
                    socket.send(part, {fin: i === step.fragments.length - 1}));
            }
            if (step.ping !== undefined) socket.ping(step.ping);
            if (step.await !== undefined) {
                for (let i = 0; i < step.await; i++) await nextMessage();
            }
            if (step.echo !== undefined) {
                for (let i = 0; i < step.echo; i++) {
                    const m = await nextMessage();
                    socket.send(m.data, {binary: m.isBinary});
                }
            }
            if (step.fragmented !== undefined) {
                // Letters cycling through the whole message, so that a fragment out of place shows.
                fragmented = Buffer.alloc(step.fragmented * step.size);
                for (let i = 0; i < fragmented.length; i++) fragmented[i] = 97 + (i % 23);
                for (let i = 0; i < step.fragmented; i++) {
                    socket.send(fragmented.subarray(i * step.size, (i + 1) * step.size),
                                {binary: false, fin: i === step.fragmented - 1});
                }
            }
            if (step.bulk !== undefined) {
                const text = 'x'.repeat(step.size);
                for (let i = 0; i < step.bulk; i++) socket.send(text);
            }
            if (step.pause) socket._socket.pause();
            if (step.close !== undefined) socket.close(step.close[0], step.close[1]);
        }
    });
}

for (let i = 0; i < (spec.sequential ? 1 : count); i++) run(i);
