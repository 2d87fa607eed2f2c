// An independent HPKE peer for the interoperability tests: @hpke/core with DHKEM(X25519,
// HKDF-SHA256), HKDF-SHA256 and AES-256-GCM, pinned by package-lock.json.
//
// Reads one JSON request per line on standard input and writes one JSON answer per line.
// Byte strings are lowercase hexadecimal.
//   {"op":"keypair"}                                   -> {"public","private"}
//   {"op":"seal","recipient","plaintext","info","aad","auth":bool}
//                                                      -> {"enc","ciphertext","sender_public"?}
//   {"op":"open","private","enc","ciphertext","info","aad","sender_public"?}
//                                                      -> {"plaintext"} or {"error"}
import { createInterface } from "node:readline";
import { Aes256Gcm, CipherSuite, HkdfSha256 } from "@hpke/core";
import { DhkemX25519HkdfSha256 } from "@hpke/dhkem-x25519";

const suite = new CipherSuite({
  kem: new DhkemX25519HkdfSha256(),
  kdf: new HkdfSha256(),
  aead: new Aes256Gcm(),
});

const hex = (buffer) => Buffer.from(buffer).toString("hex");
const bytes = (text) => new Uint8Array(Buffer.from(text ?? "", "hex"));

async function keypair() {
  const pair = await suite.kem.generateKeyPair();
  return {
    public: hex(await suite.kem.serializePublicKey(pair.publicKey)),
    private: hex(await suite.kem.serializePrivateKey(pair.privateKey)),
    pair,
  };
}

async function answer(request) {
  switch (request.op) {
    case "keypair": {
      const made = await keypair();
      return { public: made.public, private: made.private };
    }
    case "seal": {
      const params = {
        recipientPublicKey: await suite.kem.deserializePublicKey(bytes(request.recipient)),
        info: bytes(request.info),
      };
      const reply = {};
      if (request.auth) {
        const sender = await keypair();
        params.senderKey = sender.pair;
        reply.sender_public = sender.public;
      }
      const sealed = await suite.seal(params, bytes(request.plaintext), bytes(request.aad));
      reply.enc = hex(sealed.enc);
      reply.ciphertext = hex(sealed.ct);
      return reply;
    }
    case "open": {
      const params = {
        recipientKey: await suite.kem.deserializePrivateKey(bytes(request.private)),
        enc: bytes(request.enc),
        info: bytes(request.info),
      };
      if (request.sender_public) {
        params.senderPublicKey = await suite.kem.deserializePublicKey(bytes(request.sender_public));
      }
      try {
        return { plaintext: hex(await suite.open(params, bytes(request.ciphertext), bytes(request.aad))) };
      } catch (error) {
        return { error: String(error && error.name ? error.name : error) };
      }
    }
    default:
      return { error: "unknown op" };
  }
}

const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
for await (const line of lines) {
  if (line.trim() === "") {
    continue;
  }
  process.stdout.write(JSON.stringify(await answer(JSON.parse(line))) + "\n");
}
