/*
 * Checks a bundle's Ed25519 seal against the files on disk and the publisher of the running
 * package. SealHolds parses the seal, verifies the signature over SealMessage, then compares
 * SealFiles of a fresh inventory with the signed map. The first bundle to pass sets OwnSealKey,
 * and later ones must carry that key, so the running package has to be verified before others,
 * with OwnManifest already loaded.
 */
#include "seal.h"

#include <openssl/evp.h>

#include "files.h"
#include "inventory.h"
#include "own.h"

namespace quorvelan {

namespace {

constexpr const char *kInvalid = "The application code signature or publisher identity is invalid.";

// Takes exactly size * 2 lowercase digits: "a3" gives 10 * 16 + 3 = 163. Refusing upper case
// leaves each key one spelling, which matters because keys are compared as text. After a failure
// out may be partly written.
bool HexBytes(const std::string &text, size_t size, unsigned char *out) {
    if (text.size() != size * 2) return false;
    for (size_t i = 0; i < size; ++i) {
        int value = 0;
        for (int k = 0; k < 2; ++k) {
            char c = text[i * 2 + k];
            int digit;
            if (c >= '0' && c <= '9') digit = c - '0';
            else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
            else return false;
            value = value * 16 + digit;
        }
        out[i] = static_cast<unsigned char>(value);
    }
    return true;
}

bool Ed25519Verify(const unsigned char *key, const std::string &message, const unsigned char *signature) {
    EVP_PKEY *pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, 32);
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    // Ed25519 hashes internally, so no digest is named and the message goes in as one piece. Both
    // free functions accept null, which covers a failed allocation.
    bool ok = pkey && context && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, pkey) == 1 &&
              EVP_DigestVerify(context, signature, 64, reinterpret_cast<const unsigned char *>(message.data()),
                               message.size()) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(pkey);
    return ok;
}

bool TeamText(const std::string &text) {
    if (text.size() != 10) return false;
    for (char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

bool SealHolds(const std::string &app) {
    Failure ignored;
    std::optional<std::string> bytes = ReadBytes(app + "/" + kSealPath, kMaxRecordBytes, ignored);
    JsonValue seal;
    if (!bytes || !JsonParse(*bytes, seal) || !seal.IsObject()) return false;
    const std::string *identifier = seal.FindString("identifier");
    const std::string *key = seal.FindString("public_key");
    const std::string *signature = seal.FindString("signature");
    const JsonValue *files = seal.Find("files");
    unsigned char raw_key[32];
    unsigned char raw_signature[64];
    // Four members in total, with these four names present, means that nothing else can stand in
    // the seal.
    if (!identifier || *identifier != kClientIdentifier || !key || !HexBytes(*key, 32, raw_key) || !signature ||
        !HexBytes(*signature, 64, raw_signature) || !files || !files->IsObject() || seal.members.size() != 4)
        return false;
    if (!OwnSealKey.empty() && *key != OwnSealKey) return false;
    if (!Ed25519Verify(raw_key, SealMessage(seal), raw_signature)) return false;
    std::optional<JsonValue> inventory = Inventory(app, ignored);
    // Equality works both ways: an added, a missing or a changed file each breaks the seal.
    if (!inventory || !JsonEqual(SealFiles(*inventory), *files)) return false;
    // The rule comes from the running package's manifest, so the bundle being checked cannot relax
    // it for itself.
    const JsonValue *require = OwnManifest.Find("require_developer_id");
    if (require && require->kind == JsonKind::Bool && require->boolean) {
        const std::string *team = OwnManifest.FindString("signing_team");
        if (!team || !TeamText(*team) || *team != SealTeam(*key)) return false;
    }
    // Set only after every check, so a refused bundle never becomes the pinned publisher.
    if (OwnSealKey.empty()) OwnSealKey = *key;
    return true;
}

}  // namespace

std::string SealTeam(const std::string &public_key_hex) {
    unsigned char raw[32];
    if (!HexBytes(public_key_hex, 32, raw)) return std::string();
    unsigned char digest[32];
    unsigned int size = 0;
    EVP_Digest(raw, sizeof raw, digest, &size, EVP_sha256(), nullptr);
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string team;
    // 10 characters take 50 bits: the first 7 bytes are enough.
    uint64_t bits = 0;
    for (int i = 0; i < 7; ++i) bits = (bits << 8) | digest[i];
    // The 56 bits are read from the top in groups of five: the first character shifts by 51, the
    // tenth by 6, and the lowest 6 bits go unused.
    for (int i = 0; i < 10; ++i) team += alphabet[(bits >> (56 - 5 * (i + 1))) & 31];
    return team;
}

std::string SealMessage(const JsonValue &seal) {
    // Works on a copy, so the caller's seal keeps its signature.
    JsonValue signed_part = seal;
    signed_part.members.erase("signature");
    return JsonWrite(signed_part);
}

JsonValue SealFiles(const JsonValue &inventory) {
    JsonValue files = JsonValue::Object();
    for (const auto &[path, entry] : inventory.members) {
        // The seal cannot list its own digest, since that would change with the signature it
        // contains.
        if (path == kSealPath) continue;
        JsonValue item = JsonValue::Object();
        if (const JsonValue *bytes = entry.Find("bytes")) item.members["bytes"] = *bytes;
        if (const JsonValue *sha = entry.Find("sha256")) item.members["sha256"] = *sha;
        files.members[path] = std::move(item);
    }
    return files;
}

bool VerifySignature(const std::string &app, Failure &failure) {
    if (SealHolds(app)) return true;
    Fail(kInvalid, failure);
    return false;
}

}  // namespace quorvelan
