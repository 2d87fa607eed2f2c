// A VornDB server for the client's tests (its texts are those of src/database/vorndb/vorndb_protocol.h):
// it speaks the handshake and the records, looks keys
// up by id in the folder it is given, and answers each SQL text with a canned response, some of
// them deliberately broken. The database name picks a broken handshake.
// Usage: node peer.mjs <key folder>; prints the port it listens on.
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

const keyFolder = process.argv[2];
const SERVER_LABEL = Buffer.from('ZFD1-srvproof');
const CLIENT_LABEL = Buffer.from('ZFD1-cliproof');
const READY = Buffer.from('ZFD1-session-ready');

const hmac = (key, data) => crypto.createHmac('sha256', key).update(data).digest();
const proof = (key, label, cn, sn, id, db) =>
  hmac(key, Buffer.concat([label, cn, sn, Buffer.from([0]), id, Buffer.from([0]), db]));

function u32(n) { const b = Buffer.alloc(4); b.writeUInt32BE(n >>> 0); return b; }
function u64(n) { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(n)); return b; }

function response({ status = 0, kind = 0, message = '', affected = 0, names = [], rows = [], trailing = Buffer.alloc(0) }) {
  const msg = Buffer.from(message);
  const parts = [Buffer.from([status, kind, 0, 0]), u32(msg.length), msg];
  if (status === 0) {
    parts.push(u64(affected), u32(names.length), u32(rows.length));
    for (const n of names) { const b = Buffer.from(n); const l = Buffer.alloc(2); l.writeUInt16BE(b.length); parts.push(l, b); }
    for (const row of rows) for (const c of row) parts.push(c);
  }
  parts.push(trailing);
  return Buffer.concat(parts);
}
const cell = (type, data) => Buffer.concat([Buffer.from([type]), u32(data.length), data]);
const int = (n) => cell(1, u64(BigInt.asUintN(64, BigInt(n))));
const num = (x) => { const b = Buffer.alloc(8); b.writeDoubleBE(x); return cell(2, b); };
const str = (s) => cell(3, Buffer.from(s));
const nul = () => cell(0, Buffer.alloc(0));

const answers = {
  'INSERT': () => response({ affected: 3 }),
  'HUGE': () => response({ affected: 2n ** 63n }),
  'SELECT people': () => response({ kind: 1, names: ['id', 'name', 'score'],
    rows: [[int(1), str('ann'), num(1.5)], [int(-2), cell(3, Buffer.from('b\0c')), nul()]] }),
  'SELECT empty': () => response({ kind: 1, names: ['a', 'b'], rows: [] }),
  'SELECT nocols': () => response({ kind: 1, names: [], rows: [[], [], []] }),
  'SELECT manyempty': () => response({ kind: 1, names: [], rows: Array(1000).fill([]) }),
  'SELECT dup': () => response({ kind: 1, names: ['a', 'b', 'a'], rows: [[int(1), int(2), int(3)]] }),
  'FAIL': () => response({ status: 1, message: 'no such table: t' }),
  'FAIL EMPTY': () => response({ status: 1 }),
  'KIND1': () => response({ kind: 1 }),
  'COLS1': () => response({ kind: 0, names: ['x'] }),
  'TRAIL': () => response({ kind: 1, names: ['a'], rows: [[int(1)]], trailing: Buffer.from([0]) }),
  'INT4': () => response({ kind: 1, names: ['a'], rows: [[cell(1, u32(7))]] }),
};

let open = 0;
function serve(socket) {
  open += 1;
  socket.on('close', () => { open -= 1; });
  let buffer = Buffer.alloc(0);
  let waiting = null;
  socket.on('data', (chunk) => { buffer = Buffer.concat([buffer, chunk]); if (waiting) waiting(); });
  socket.on('error', () => {});
  const take = async (n) => {
    while (buffer.length < n) await new Promise((resolve) => { waiting = resolve; });
    waiting = null;
    const out = buffer.subarray(0, n);
    buffer = buffer.subarray(n);
    return out;
  };
  (async () => {
    const hello = await take(44);
    if (hello.subarray(0, 4).toString() !== 'ZFD1' || hello[4] !== 1) return socket.destroy();
    const id = await take(hello.readUInt16BE(6));
    const db = await take(hello.readUInt16BE(8));
    const cn = hello.subarray(12, 44);
    const file = path.join(keyFolder, id.toString());
    if (id.includes('/') || !fs.existsSync(file)) return socket.destroy();
    const key = fs.readFileSync(file);
    const sn = crypto.randomBytes(32);
    const dbName = db.toString();
    const proofKey = dbName === 'wrongkey.db' ? crypto.randomBytes(32) : key;
    const magic = dbName === 'badmagic.db' ? 'ZFX1' : 'ZFS1';
    socket.write(Buffer.concat([Buffer.from(magic), sn, proof(proofKey, SERVER_LABEL, cn, sn, id, db)]));
    const clientProof = await take(36);
    if (clientProof.subarray(0, 4).toString() !== 'ZFC1' ||
        !crypto.timingSafeEqual(clientProof.subarray(4), proof(key, CLIENT_LABEL, cn, sn, id, db))) {
      return socket.destroy();
    }
    const prk = hmac(Buffer.concat([cn, sn]), key);
    const expand = (label, n) => hmac(prk, Buffer.concat([Buffer.from(label), Buffer.from([1])])).subarray(0, n);
    const receiveKey = expand('ZFD1-c2s-key-1', 32), sendKey = expand('ZFD1-s2c-key-1', 32);
    const receivePrefix = expand('ZFD1-c2s-nonce-1', 4), sendPrefix = expand('ZFD1-s2c-nonce-1', 4);
    let sent = 0n, received = 0n;
    const record = (message, { sequence, badTag = false, extraN = 0 } = {}) => {
      const seq = sequence ?? ++sent;
      const header = Buffer.concat([u64(seq), u32(message.length)]);
      const cipher = crypto.createCipheriv('aes-256-gcm', sendKey, Buffer.concat([sendPrefix, u64(seq)]));
      cipher.setAAD(header);
      const body = Buffer.concat([cipher.update(message), cipher.final()]);
      const tag = cipher.getAuthTag();
      if (badTag) tag[0] ^= 1;
      return Buffer.concat([u32(message.length + 28 + extraN), header, body, tag, Buffer.alloc(extraN)]);
    };
    socket.write(record(READY));
    for (;;) {
      const n = (await take(4)).readUInt32BE(0);
      const raw = await take(n);
      const seq = raw.readBigUInt64BE(0);
      const m = raw.readUInt32BE(8);
      if (seq !== received + 1n || m !== n - 28) return socket.destroy();
      received = seq;
      const decipher = crypto.createDecipheriv('aes-256-gcm', receiveKey, Buffer.concat([receivePrefix, u64(seq)]));
      decipher.setAAD(raw.subarray(0, 12));
      decipher.setAuthTag(raw.subarray(12 + m));
      const request = Buffer.concat([decipher.update(raw.subarray(12, 12 + m)), decipher.final()]);
      const sql = request.subarray(8, 8 + request.readUInt32BE(4)).toString();
      if (sql === 'DROP') return socket.destroy();
      if (sql === 'OPEN COUNT') { socket.write(record(response({ affected: open }))); continue; }
      const ok = response({ affected: 1 });
      if (sql === 'REPEAT') { socket.write(record(ok, { sequence: sent })); continue; }
      if (sql === 'SKIP') { sent += 1n; socket.write(record(ok)); continue; }
      if (sql === 'BADTAG') { socket.write(record(ok, { badTag: true })); continue; }
      if (sql === 'BADN') { socket.write(record(ok, { extraN: 1 })); continue; }
      const answer = answers[sql];
      socket.write(record(answer ? answer() : response({ status: 1, message: `unknown statement ${sql}` })));
    }
  })().catch(() => socket.destroy());
}

const server = net.createServer(serve);
server.listen(0, '127.0.0.1', () => { process.stdout.write(`${server.address().port}\n`); });
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
