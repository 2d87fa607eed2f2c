// The load client of bench/ws_echo/pace: how fast an echo server keeps up with one busy
// connection that sends a large message in small fragments, and how evenly it serves many
// connections at once. Prints one JSON line: the wall time the client saw and the processor
// time (user + system) the server process spent meanwhile, read from /proc.
//   node pace.js PORT SERVER_PID fragments COUNT SIZE REPEAT [binary]
//       one connection sends a message of COUNT fragments of SIZE bytes and waits for the echo,
//       REPEAT times; "wallMs" and "cpuMs" are medians per echo. The frames are made before the
//       clock starts and written in one go, so that the time is the server's, not the time ws
//       takes to frame and mask 65,536 sends one by one (which is longer).
//   node pace.js PORT SERVER_PID many CONNECTIONS MESSAGES SIZE
//       CONNECTIONS clients connect at once; each sends MESSAGES texts of SIZE bytes as soon as
//       it is open and closes after the last echo; "wallMs" is the whole run, "serviceMs" the
//       fastest, median and slowest time from a client's open to its last echo
// Then sends "stop" on a connection of its own, which ends both echo servers.
'use strict';
const fs = require('fs');
const path = require('path');
const WebSocket = require(path.join(__dirname, '../../tests/network/peers/node_modules/ws'));

const [port, pid, mode] = [Number(process.argv[2]), Number(process.argv[3]), process.argv[4]];
const numbers = process.argv.slice(5, 8).map(Number);
const binary = process.argv[8] === 'binary';
const url = `ws://127.0.0.1:${port}/relay`;

function cpuMs() {
    // Fields after the command name: state is field 3, utime 14 and stime 15 (clock ticks).
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return (Number(fields[11]) + Number(fields[12])) * 10;
}

function open() {
    return new Promise((resolve, reject) => {
        const socket = new WebSocket(url, {maxPayload: 256 * 1024 * 1024});
        socket.on('open', () => resolve(socket));
        socket.on('error', reject);
    });
}

function median(values) {
    const sorted = [...values].sort((a, b) => a - b);
    return sorted[Math.floor(sorted.length / 2)];
}

// COUNT masked client frames of SIZE payload bytes each (a text or binary message's first
// fragment, continuations, FIN on the last), as ws would write them.
function frames(count, size) {
    const header = size <= 125 ? 6 : 8;
    const key = [0x12, 0x34, 0x56, 0x78];
    const bytes = Buffer.alloc(count * (header + size));
    for (let i = 0, at = 0; i < count; i++, at += header + size) {
        bytes[at] = (i === count - 1 ? 0x80 : 0) | (i === 0 ? (binary ? 2 : 1) : 0);
        if (size <= 125) {
            bytes[at + 1] = 0x80 | size;
        } else {
            bytes[at + 1] = 0x80 | 126;
            bytes.writeUInt16BE(size, at + 2);
        }
        const payload = at + header;
        for (let k = 0; k < 4; k++) bytes[payload - 4 + k] = key[k];
        for (let k = 0; k < size; k++) bytes[payload + k] = 0x78 ^ key[k & 3];  // 'x'
    }
    return bytes;
}

async function fragments(count, size, repeat) {
    const socket = await open();
    const message = frames(count, size);
    const walls = [];
    const cpus = [];
    for (let round = 0; round < repeat; round++) {
        const echoed = new Promise((resolve, reject) => {
            socket.once('message', (data) => resolve(data.length));
            socket.once('close', (code, reason) => reject(new Error(`closed ${code} ${reason}`)));
        });
        const cpu = cpuMs();
        const start = process.hrtime.bigint();
        socket._socket.write(message);
        const length = await echoed;
        walls.push(Number(process.hrtime.bigint() - start) / 1e6);
        cpus.push(cpuMs() - cpu);
        socket.removeAllListeners('close');
        if (length !== count * size) throw new Error(`echo of ${length} bytes`);
    }
    socket.close();
    return {wallMs: Math.round(median(walls)), cpuMs: median(cpus)};
}

async function many(connections, messages, size) {
    const text = 'x'.repeat(size);
    const cpu = cpuMs();
    const start = process.hrtime.bigint();
    const one = () => new Promise((resolve, reject) => {
        const socket = new WebSocket(url);
        let opened = 0n;
        let echoed = 0;
        socket.on('error', reject);
        socket.on('open', () => {
            opened = process.hrtime.bigint();
            for (let i = 0; i < messages; i++) socket.send(text);
        });
        socket.on('message', () => {
            if (++echoed === messages) {
                resolve(Number(process.hrtime.bigint() - opened) / 1e6);
                socket.close();
            }
        });
    });
    const services = await Promise.all(Array.from({length: connections}, one));
    const wallMs = Math.round(Number(process.hrtime.bigint() - start) / 1e6);
    services.sort((a, b) => a - b);
    return {wallMs, cpuMs: cpuMs() - cpu,
            serviceMs: [services[0], median(services), services[services.length - 1]].map(Math.round)};
}

setTimeout(() => {
    process.stderr.write('pace: no result within 120 s\n');
    process.exit(1);
}, 120000).unref();

(async () => {
    const result = mode === 'fragments' ? await fragments(...numbers) : await many(...numbers);
    process.stdout.write(JSON.stringify(result) + '\n');
    const stopper = await open();
    stopper.send('stop');
    setTimeout(() => process.exit(0), 200);
})().catch((error) => {
    process.stderr.write(`pace: ${error.message}\n`);
    process.exit(1);
});
