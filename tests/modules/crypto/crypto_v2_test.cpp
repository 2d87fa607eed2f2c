// The second generation through its entry point: the RFC known answers for HKDF, Ed25519,
// X25519 and AES-256-GCM, the byte limits and key checks with their codes, and keys that are
// closed or used on another thread.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "modules/crypto/crypto_call.h"
#include "runtime/support/entered_runtime.h"

namespace {

using crypto_call::bytes;
using crypto_call::call;
using crypto_call::code;
using crypto_call::copy;
using crypto_call::hex;
using crypto_call::octets;

// Takes one byte as two hex digits: repeat("0b", 22) gives 44 digits, or 22 bytes. A count of 0
// gives an empty string.
std::string repeat(const std::string &hex_byte, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += hex_byte;
    }
    return text;
}

// Both ends are included: run(0x00, 0x0c) gives 13 bytes, "000102" up to "0c". Values must not
// exceed 0xff, since v >> 4 indexes 16 digits. The wide counter lets a range ending at 0xff
// finish, where an 8-bit one would wrap to 0 and loop forever.
std::string run(unsigned from, unsigned to) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned v = from; v <= to; ++v) {
        text += kDigits[v >> 4];
        text += kDigits[v & 15];
    }
    return text;
}

class CryptoV2 : public EnteredRuntime {
protected:
    // Imports raw key material given as hex. The caller owns the returned value: the tests pass
    // copy(key) to each call and release the original once at the end.
    ov_value key(const char *algorithm, const std::string &raw) {
        crypto_call::outcome made =
            call("CRYPTOKEYIMPORT", {ov_value_string(algorithm), bytes(raw)});
        EXPECT_TRUE(made.ok) << made.code;
        return made.value;
    }
};

TEST_F(CryptoV2, HkdfMatchesRfc5869) {
    struct row {
        std::string ikm, salt, info;
        int64_t length;
        const char *okm;
    };
    // The lengths exercise the block-wise expansion: 42 bytes take one 32-byte block and 10 bytes
    // of a second, 82 take two blocks and 18 bytes of a third. A length of 0 is accepted and gives
    // an empty result.
    const row rows[] = {
        {repeat("0b", 22), run(0x00, 0x0c), run(0xf0, 0xf9), 42,
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {run(0x00, 0x4f), run(0x60, 0xaf), run(0xb0, 0xff), 82,
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c"
         "65e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {repeat("0b", 22), "", "", 42,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
        {repeat("0b", 22), repeat("00", 32), "", 42,  // an empty salt is 32 zero bytes
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
        {"00", "", "", 0, ""},
    };
    for (const row &r : rows) {
        EXPECT_EQ(hex("CRYPTOHKDF", {bytes(r.ikm), bytes(r.salt), bytes(r.info),
                                     ov_value_integer(r.length)}),
                  r.okm);
    }
    // HKDF numbers its blocks with a single byte starting at 1, so SHA-256 can give at most 255 *
    // 32 = 8160 bytes. One byte more is refused, and so is a length of kind number, whatever its
    // value.
    EXPECT_EQ(hex("CRYPTOHKDF", {bytes(""), bytes(""), bytes(""), ov_value_integer(8160)}).size(),
              2u * 8160);
    EXPECT_EQ(code("CRYPTOHKDF", {bytes(""), bytes(""), bytes(""), ov_value_integer(8161)}),
              "ZCRYPTO2201");
    EXPECT_EQ(code("CRYPTOHKDF", {bytes(""), bytes(""), bytes(""), ov_value_number(1.0)}),
              "ZCRYPTO2201");
}

TEST_F(CryptoV2, Ed25519MatchesRfc8032) {
    struct row {
        const char *secret, *public_key, *message, *signature;
    };
    // The messages are 0, 1, 2 and 64 bytes long. Ed25519 signing is deterministic, which is why a
    // signature can be compared with a fixed string at all.
    const row rows[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701"
         "cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d"
         "0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f7609"
         "84dc6594a7c15e9716ed28dc027beceea1ec40a"},
        {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
         "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23"
         "a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
         "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66"
         "431e0303dca179c138ac17ad9bef1177331a704"},
    };
    for (const row &r : rows) {
        ov_value signer = key("ed25519", r.secret);
        EXPECT_EQ(hex("CRYPTOPUBLICKEY", {copy(signer)}), r.public_key);
        EXPECT_EQ(hex("CRYPTOSIGN", {copy(signer), bytes(r.message)}), r.signature);
        // Verification takes the raw public key bytes and not a key value, so it works without
        // importing anything.
        crypto_call::outcome verdict =
            call("CRYPTOVERIFY", {bytes(r.public_key), bytes(r.message), bytes(r.signature)});
        EXPECT_TRUE(verdict.ok && verdict.value.kind == OV_VALUE_LOGICAL &&
                    verdict.value.as.logical == 1);
        std::string changed = r.signature;
        // The replacement always differs from the digit it replaces: '0' becomes '1' and any other
        // digit becomes '0'. Index 10 is in the sixth byte of the signature, so its length stays
        // valid.
        changed[10] = changed[10] == '0' ? '1' : '0';
        verdict = call("CRYPTOVERIFY", {bytes(r.public_key), bytes(r.message), bytes(changed)});
        // A signature that does not match is an ordinary answer, a successful call returning
        // logical 0. Only malformed input, such as a 63-byte signature, is an error.
        EXPECT_TRUE(verdict.ok && verdict.value.kind == OV_VALUE_LOGICAL &&
                    verdict.value.as.logical == 0);
        ov_value_release(&signer);
    }
}

TEST_F(CryptoV2, X25519MatchesRfc7748) {
    struct row {
        const char *scalar, *u, *out;
    };
    const row rows[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
        // Section 6.1: Alice with Bob's public key, then Bob with Alice's.
        {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
         "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
         "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
        {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
         "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
         "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
    };
    for (const row &r : rows) {
        ov_value agreeing = key("X25519", r.scalar);
        EXPECT_EQ(hex("CRYPTOX25519", {copy(agreeing), bytes(r.u)}), r.out);
        ov_value_release(&agreeing);
    }
    // This relies on the order of the table: rows[2] holds Alice's scalar and rows[3].u her public
    // key, so moving or inserting rows before them breaks the check.
    ov_value alice = key("X25519", rows[2].scalar);
    EXPECT_EQ(hex("CRYPTOPUBLICKEY", {copy(alice)}), rows[3].u);
    // Low-order points give an all-zero secret, which is refused.
    EXPECT_EQ(code("CRYPTOX25519", {copy(alice), bytes(repeat("00", 32))}), "ZCRYPTO2205");
    // Coordinates are little-endian, so "01" followed by 31 zero bytes is u = 1. These points have
    // the right length and fail only after the agreement (2205), while the 31-byte input below
    // fails the length check (2201).
    EXPECT_EQ(code("CRYPTOX25519", {copy(alice), bytes("01" + repeat("00", 31))}), "ZCRYPTO2205");
    EXPECT_EQ(code("CRYPTOX25519", {copy(alice), bytes(repeat("00", 31))}), "ZCRYPTO2201");
    ov_value_release(&alice);
}

TEST_F(CryptoV2, AesGcmMatchesThePublishedGcmTestCases) {
    const std::string k15 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
    const std::string p15 =
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
        "49a6b525b16aedf5aa0de657ba637b391aafd255";
    const std::string c15 =
        "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
        "56828838c5f61e6393ba7a0abcc9f662898015ad";
    struct row {
        std::string key, iv, plaintext, aad, sealed;
    };
    // The sealed value is the ciphertext followed by a 16-byte tag, so an empty plaintext gives
    // just the 32 digits of the tag. The last row cuts the text to 120 digits, 60 bytes, which
    // ends in a partial block of 12. Its ciphertext is a prefix of c15 because the counter-mode
    // key stream does not depend on length; only the tag changes.
    const row rows[] = {
        {repeat("00", 32), repeat("00", 12), "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
        {repeat("00", 32), repeat("00", 12), repeat("00", 16), "",
         "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
        {k15, "cafebabefacedbaddecaf888", p15, "", c15 + "b094dac5d93471bdec1a502270e3cc6c"},
        {k15, "cafebabefacedbaddecaf888", p15.substr(0, 120),
         "feedfacedeadbeeffeedfacedeadbeefabaddad2",
         c15.substr(0, 120) + "76fc6ece0f4e1768cddf8853bb2d551b"},
    };
    for (const row &r : rows) {
        ov_value aes = key("AES-256-GCM", r.key);
        EXPECT_EQ(hex("CRYPTOAEADSEAL", {copy(aes), bytes(r.iv), bytes(r.plaintext), bytes(r.aad)}),
                  r.sealed);
        EXPECT_EQ(hex("CRYPTOAEADOPEN", {copy(aes), bytes(r.iv), bytes(r.sealed), bytes(r.aad)}),
                  r.plaintext);
        // One flipped bit anywhere fails authentication.
        auto flip = [](std::string text, size_t at) {
            text[at] = text[at] == '0' ? '1' : '0';
            return text;
        };
        // Index 0 falls in the ciphertext, or in the tag when the plaintext is empty, and the last
        // index always falls in the tag. With the changed nonce and the longer associated data,
        // every input the tag covers is tried. All have valid lengths, so the code is 2204 and not
        // 2201.
        EXPECT_EQ(code("CRYPTOAEADOPEN",
                       {copy(aes), bytes(r.iv), bytes(flip(r.sealed, 0)), bytes(r.aad)}),
                  "ZCRYPTO2204");
        EXPECT_EQ(code("CRYPTOAEADOPEN", {copy(aes), bytes(r.iv),
                                          bytes(flip(r.sealed, r.sealed.size() - 1)), bytes(r.aad)}),
                  "ZCRYPTO2204");
        EXPECT_EQ(code("CRYPTOAEADOPEN",
                       {copy(aes), bytes(flip(r.iv, 3)), bytes(r.sealed), bytes(r.aad)}),
                  "ZCRYPTO2204");
        EXPECT_EQ(code("CRYPTOAEADOPEN",
                       {copy(aes), bytes(r.iv), bytes(r.sealed), bytes(r.aad + "00")}),
                  "ZCRYPTO2204");
        ov_value_release(&aes);
    }
}

TEST_F(CryptoV2, ArgumentAndKeyRefusalsCarryTheirCodes) {
    // One key of each algorithm, so that rows below can hand a working key to the wrong operation.
    // The rows hold copies, and the originals are released after the loop.
    ov_value aes = key("AES-256-GCM", repeat("11", 32));
    ov_value x = key("X25519", repeat("22", 32));
    ov_value ed = key("ED25519", repeat("33", 32));
    const std::string k32 = repeat("00", 32);
    struct row {
        const char *name;
        std::vector<ov_value> arguments;
        const char *code;
    };
    std::vector<row> rows;
    rows.push_back({"CRYPTOKEYGEN", {ov_value_string("AES256GCM")}, "ZCRYPTO2201"});
    rows.push_back({"CRYPTOKEYGEN", {ov_value_string("")}, "ZCRYPTO2201"});
    rows.push_back({"CRYPTOKEYGEN", {ov_value_integer(1)}, "ZCRYPTO2201"});
    rows.push_back({"CRYPTOKEYGEN", {}, "ZCRYPTO2201"});
    rows.push_back({"CRYPTOKEYIMPORT", {ov_value_string("X25519"), bytes(repeat("00", 31))},
                    "ZCRYPTO2201"});
    rows.push_back({"CRYPTOKEYIMPORT", {ov_value_string("X25519"), bytes(repeat("00", 33))},
                    "ZCRYPTO2201"});
    // The list has the right length, 32, and one element just above the byte range of 0 to 255. It
    // is built from integers because a pair of hex digits cannot express 256.
    std::vector<int64_t> with_256(32, 0);
    with_256[5] = 256;
    rows.push_back({"CRYPTOKEYIMPORT", {ov_value_string("X25519"), octets(with_256)},
                    "ZCRYPTO2201"});
    // An open key whose algorithm has no public half is an argument error (2201), while a value
    // that is no key at all is a key error (2203). CRYPTOKEYCLOSE differs: it answers a string
    // with 2201.
    rows.push_back({"CRYPTOPUBLICKEY", {copy(aes)}, "ZCRYPTO2201"});
    rows.push_back({"CRYPTOPUBLICKEY", {ov_value_string("key")}, "ZCRYPTO2203"});
    rows.push_back({"CRYPTOKEYCLOSE", {ov_value_string("key")}, "ZCRYPTO2201"});
    // 15 bytes cannot hold the 16-byte tag, so this is refused for its length before
    // authentication and does not give 2204.
    rows.push_back({"CRYPTOAEADOPEN",
                    {copy(aes), bytes(repeat("00", 12)), bytes(repeat("00", 15)), bytes("")},
                    "ZCRYPTO2201"});
    rows.push_back({"CRYPTOAEADSEAL",
                    {copy(aes), bytes(repeat("00", 11)), bytes(""), bytes("")}, "ZCRYPTO2201"});
    // The nonce is valid here, so the refusal is about the key: it is open but made for another
    // algorithm. The two rows after this do the same for signing and agreement.
    rows.push_back({"CRYPTOAEADSEAL",
                    {copy(x), bytes(repeat("00", 12)), bytes(""), bytes("")}, "ZCRYPTO2203"});
    rows.push_back({"CRYPTOSIGN", {copy(x), bytes("")}, "ZCRYPTO2203"});
    rows.push_back({"CRYPTOX25519", {copy(ed), bytes(k32)}, "ZCRYPTO2203"});
    rows.push_back({"CRYPTOVERIFY", {bytes(k32), bytes(""), bytes(repeat("00", 63))},
                    "ZCRYPTO2201"});
    rows.push_back({"CRYPTOSHA", {bytes("")}, "ZCRYPTO2201"});
    for (row &r : rows) {
        EXPECT_EQ(code(r.name, std::move(r.arguments)), r.code) << r.name;
    }
    ov_value_release(&aes);
    ov_value_release(&x);
    ov_value_release(&ed);
}

TEST_F(CryptoV2, GeneratedKeysWorkAndClosedKeysAreRefused) {
    crypto_call::outcome aes = call("CRYPTOKEYGEN", {ov_value_string("aes-256-gcm")});
    ASSERT_TRUE(aes.ok);
    const std::string sealed =
        hex("CRYPTOAEADSEAL", {copy(aes.value), bytes(repeat("00", 12)), bytes(""), bytes("")});
    // With an empty plaintext only the 16-byte tag remains, hence 32 digits.
    EXPECT_EQ(sealed.size(), 32u);
    EXPECT_EQ(hex("CRYPTOAEADOPEN",
                  {copy(aes.value), bytes(repeat("00", 12)), bytes(sealed), bytes("")}),
              "");
    // Closing acts on the key itself and not on the copy passed in: after a copy is closed,
    // further copies of aes.value are refused. Closing again still returns TRUE, so callers may
    // close a key twice.
    crypto_call::outcome closed = call("CRYPTOKEYCLOSE", {copy(aes.value)});
    EXPECT_TRUE(closed.ok && closed.value.kind == OV_VALUE_LOGICAL && closed.value.as.logical == 1);
    closed = call("CRYPTOKEYCLOSE", {copy(aes.value)});
    EXPECT_TRUE(closed.ok && closed.value.kind == OV_VALUE_LOGICAL && closed.value.as.logical == 1);
    EXPECT_EQ(code("CRYPTOAEADSEAL",
                   {copy(aes.value), bytes(repeat("00", 12)), bytes(""), bytes("")}),
              "ZCRYPTO2203");
    // An open AES key gives 2201 here, as the refusal table shows, so 2203 proves that the closed
    // state is checked before the algorithm.
    EXPECT_EQ(code("CRYPTOPUBLICKEY", {copy(aes.value)}), "ZCRYPTO2203");
    // Closing ends the use of the key but not the ownership of the value, which still has to be
    // released.
    ov_value_release(&aes.value);

    crypto_call::outcome a = call("CRYPTOKEYGEN", {ov_value_string("X25519")});
    crypto_call::outcome b = call("CRYPTOKEYGEN", {ov_value_string("X25519")});
    const std::string a_public = hex("CRYPTOPUBLICKEY", {copy(a.value)});
    const std::string b_public = hex("CRYPTOPUBLICKEY", {copy(b.value)});
    // Each side combines its own private key with the other's public key, and both must reach the
    // same secret. No fixed answer is possible because the keys are random.
    EXPECT_EQ(hex("CRYPTOX25519", {copy(a.value), bytes(b_public)}),
              hex("CRYPTOX25519", {copy(b.value), bytes(a_public)}));
    ov_value_release(&a.value);
    ov_value_release(&b.value);
}

TEST_F(CryptoV2, KeysStayOnTheirThreadAndCallsNeedAnEnteredContext) {
    ov_value signer = key("ED25519", repeat("44", 32));
    std::string other_thread;
    std::string no_context;
    std::thread([&] {
        // Without an entered context the dispatcher refuses before looking at the key.
        zarno_builtin_error error{};
        ov_value out = ov_value_null();
        // A plain struct copy of signer, not one made with copy, so the thread owns nothing and
        // must not release it. The join keeps signer valid until the thread is done.
        ov_value argument = signer;
        EXPECT_FALSE(zarno_crypto_v2_builtin_invoke(nullptr, "CRYPTOPUBLICKEY", &argument, 1, &out,
                                                    &error));
        // Copied into a string at once, since error is used again for the second call.
        no_context = error.code != nullptr ? error.code : "";
        // In a runtime of its own the key is not reachable.
        ov_status status = OV_STATUS_OK;
        ov_runtime *runtime = ov_runtime_create(nullptr, &status);
        ov_execution_context *context = ov_execution_context_create(runtime, &status);
        ASSERT_EQ(ov_execution_context_enter(context), OV_STATUS_OK);
        // The context argument is null as before, yet the code changes from 2208 to 2203 once a
        // context is entered. The dispatcher therefore goes by the context entered on the calling
        // thread.
        EXPECT_FALSE(zarno_crypto_v2_builtin_invoke(nullptr, "CRYPTOPUBLICKEY", &argument, 1, &out,
                                                    &error));
        other_thread = error.code != nullptr ? error.code : "";
        // Teardown runs in reverse order of setup: leave the context, destroy it, then destroy the
        // runtime it belongs to.
        EXPECT_EQ(ov_execution_context_leave(context), OV_STATUS_OK);
        ov_execution_context_destroy(context);
        EXPECT_EQ(ov_runtime_destroy(runtime), OV_STATUS_OK);
    }).join();
    // The codes are compared here, after the join, when the thread no longer writes to the
    // strings. A string left empty because the thread stopped early fails the comparison.
    EXPECT_EQ(no_context, "ZCRYPTO2208");
    EXPECT_EQ(other_thread, "ZCRYPTO2203");
    ov_value_release(&signer);
}

}  // namespace
