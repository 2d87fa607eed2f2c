/*
 * Checks the SHA-256 functions against known digests, in one call, in pieces and through the
 * portable code, and then the hex encoder's handling of small buffers. One shared table of
 * messages and digests feeds the hash tests, and digests are compared as hex text so that a
 * failure prints readably. Since the hash tests read their results through the encoder, a fault in
 * it makes them fail too; look at the HexEncode test first when everything breaks at once.
 */
#include "runtime/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Two digits a byte plus one for the terminator: a 32-byte digest needs 65. The result is read
// back as a C string, so it ends at the terminator the encoder wrote.
std::string hex(const uint8_t *bytes, size_t length) {
    std::vector<char> text(2 * length + 1);
    ov_hex_encode(bytes, length, text.data(), text.size());
    return text.data();
}

// Passes the size explicitly, so a message may hold zero bytes.
std::string digest_hex(const std::string &message) {
    uint8_t digest[OV_SHA256_DIGEST_SIZE];
    ov_sha256(message.data(), message.size(), digest);
    return hex(digest, sizeof digest);
}

// Bytes i*7+3: no repeating 64-byte pattern, so a block fed twice or skipped
// changes the digest.
std::string patterned(size_t length) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        // The mask keeps the value within one byte before the cast. Bytes 64 apart differ by 7 *
        // 64 = 448, which is 192 modulo 256, so neighbouring blocks are never equal.
        bytes[i] = static_cast<char>((i * 7 + 3) & 0xff);
    }
    return bytes;
}

// A message with its expected digest in lowercase hex, the form the encoder writes; the label
// appears in failure messages.
struct Vector {
    const char *what;
    std::string message;
    const char *digest;
};

// FIPS 180-4 examples, and messages around the padding boundaries (digests
// from an independent implementation, Python's hashlib).
const std::vector<Vector> &vectors() {
    // Built once, on the first call, and shared by reference. Other tests rely on the order: entry
    // 0 is the empty message, entry 1 is "abc" and the last is the 128-byte one. The lengths
    // follow from the padding, which adds at least 9 bytes (a marker and an 8-byte length): 55 + 9
    // = 64 fills one block, 56 + 9 = 65 spills into a second, and 119 and 120 repeat this one
    // block later.
    static const std::vector<Vector> table = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"896 bits",
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
         "lmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {"one million a", std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"55 bytes: padding fits one block", patterned(55),
         "e7313d333c272e639f790978283f9eb392e843d0f29b7016828bb1daa4aac70b"},
        {"56 bytes: length needs a second block", patterned(56),
         "4324d65f3c103567f5589c710bc08f8523f929a9272e3af36fc968e52abc6c27"},
        {"63 bytes", patterned(63),
         "81c80242132f230c3bd41b3e63bbcff16107339549214a99614ff26664625055"},
        {"64 bytes", patterned(64),
         "39e3d7b6b5d075d37d053ad89b24b41bef4f3c29760c84447cab3f3be1882241"},
        {"65 bytes", patterned(65),
         "aacca6ff74fdbb296d165a45cecfa04e5127bc008770fbbdd48006f2d2fae95e"},
        {"119 bytes", patterned(119),
         "9ce7368e4daf32341631b492e80359dc9f594b48453cd0dd5bf0b19279cc177e"},
        {"120 bytes", patterned(120),
         "7836b787757e95e58b3ca5aec90b1b004e8deba1e50e9675af9cabf1a13a04b5"},
        {"128 bytes", patterned(128),
         "d2742f1f4ac6bb7ca2b239ee18402ba8b3f9f8e652d2a72973c2b9ba11c08cf6"},
    };
    return table;
}

TEST(Sha256, OneShotDigests) {
    for (const Vector &v : vectors()) {
        EXPECT_EQ(digest_hex(v.message), v.digest) << v.what;
    }
    uint8_t digest[OV_SHA256_DIGEST_SIZE];
    // The length of 10 must be disregarded, not read through the null pointer.
    ov_sha256(nullptr, 10, digest);
    EXPECT_EQ(hex(digest, sizeof digest), vectors()[0].digest) << "null data is the empty message";
}

// The same message fed in pieces of every size that straddles the buffer's
// boundaries (and some that do not) must give the one-shot digest.
TEST(Sha256, ChunkedInputMatchesOneShot) {
    for (const Vector &v : vectors()) {
        // Leaves out the million-byte message, which in pieces of 1 would alone take three million
        // update calls.
        if (v.message.size() > 1000) {
            continue;
        }
        for (size_t piece : {1u, 3u, 55u, 56u, 63u, 64u, 65u, 127u}) {
            ov_sha256_context context;
            ov_sha256_init(&context);
            // For the empty message this loop never runs, which covers a final call straight after
            // init.
            for (size_t at = 0; at < v.message.size(); at += piece) {
                // The last piece may be short: 65 bytes in pieces of 63 are fed as 63 and 2.
                size_t take = std::min(piece, v.message.size() - at);
                ov_sha256_update(&context, v.message.data() + at, take);
                ov_sha256_update(&context, v.message.data(), 0);  // ignored
                // Had this added its 5 to the running byte count, the length in the padding, and
                // so the digest, would be wrong.
                ov_sha256_update(&context, nullptr, 5);           // ignored
            }
            uint8_t digest[OV_SHA256_DIGEST_SIZE];
            ov_sha256_final(&context, digest);
            EXPECT_EQ(hex(digest, sizeof digest), v.digest) << v.what << ", pieces of " << piece;
        }
    }
    // Uneven pieces: a partial buffer topped up across a block boundary, then
    // whole blocks straight from the input.
    const Vector &v = vectors().back();
    ov_sha256_context context;
    ov_sha256_init(&context);
    ov_sha256_update(&context, v.message.data(), 1);
    // The 63 bytes complete the block begun with 1 byte, and the 64 after them form a block of
    // their own. The sum 1 + 63 + 64 is the 128 bytes of the table's last entry, so these numbers
    // must change with that entry.
    ov_sha256_update(&context, v.message.data() + 1, 63 + 64);
    uint8_t digest[OV_SHA256_DIGEST_SIZE];
    ov_sha256_final(&context, digest);
    EXPECT_EQ(hex(digest, sizeof digest), v.digest);
}

// Where the processor's SHA instructions compute the digests, the portable code must agree
// with them on every length around the padding boundaries and on long runs of blocks (and
// give the known digests itself, so the comparison is with a correct reference).
TEST(Sha256, PortableAndProcessorDigestsAgree) {
    for (const Vector &v : vectors()) {
        uint8_t portable[OV_SHA256_DIGEST_SIZE];
        ov_sha256_portable(v.message.data(), v.message.size(), portable);
        EXPECT_EQ(hex(portable, sizeof portable), v.digest) << v.what;
    }
    const std::string long_message = patterned(1000003);
    // Each length is a prefix of the same long message. The largest, 1000003, is 15625 whole
    // blocks and 3 bytes over; 4113 is 64 blocks and 17 bytes.
    for (size_t length : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 127u, 128u, 129u, 4113u, 1000003u}) {
        uint8_t portable[OV_SHA256_DIGEST_SIZE];
        uint8_t chosen[OV_SHA256_DIGEST_SIZE];
        ov_sha256_portable(long_message.data(), length, portable);
        ov_sha256(long_message.data(), length, chosen);
        EXPECT_EQ(hex(chosen, sizeof chosen), hex(portable, sizeof portable))
            << length << " bytes, processor instructions " << ov_sha256_uses_processor();
    }
}

TEST(Sha256, FinalLeavesTheContextUsable) {
    ov_sha256_context context;
    ov_sha256_init(&context);
    ov_sha256_update(&context, "ab", 2);
    uint8_t first[OV_SHA256_DIGEST_SIZE];
    uint8_t again[OV_SHA256_DIGEST_SIZE];
    ov_sha256_final(&context, first);
    // A second final without new input must repeat the digest, so the padding of the first may not
    // remain in the context.
    ov_sha256_final(&context, again);
    EXPECT_EQ(hex(first, sizeof first), hex(again, sizeof again));
    EXPECT_EQ(hex(first, sizeof first), digest_hex("ab"));
    // Continues the message after two finals: "ab" and then "c" must hash as "abc", entry 1 of the
    // table.
    ov_sha256_update(&context, "c", 1);
    ov_sha256_final(&context, first);
    EXPECT_EQ(hex(first, sizeof first), vectors()[1].digest);

    // Null arguments are ignored.
    ov_sha256_init(nullptr);
    // These calls have no result to compare; the test passes if they return without touching the
    // null pointers.
    ov_sha256_update(nullptr, "x", 1);
    ov_sha256_final(nullptr, first);
    ov_sha256_final(&context, nullptr);
}

TEST(HexEncode, WritesWholeBytesOnly) {
    uint8_t bytes[32];
    for (size_t i = 0; i < sizeof bytes; ++i) {
        // The cast keeps the low 8 bits, so the values wrap: byte 0 is 0f, byte 28 is 28 * 17 + 15
        // = 491, kept as eb.
        bytes[i] = static_cast<uint8_t>(i * 0x11 + 0x0f);
    }
    std::string full = hex(bytes, sizeof bytes);
    ASSERT_EQ(full.size(), 64u);
    EXPECT_EQ(full.substr(0, 8), "0f203142");
    EXPECT_EQ(full.substr(56), "ebfc0d1e");

    const struct {
        size_t capacity;
        // Digits expected besides the terminator, in whole pairs: (capacity - 1) / 2 * 2, at most
        // 64. Capacity 64 leaves room for 63 digits, so 62 are written; capacity 2 has no room for
        // a pair and gives an empty string.
        size_t digits;
    } cases[] = {{65, 64}, {100, 64}, {64, 62}, {63, 62}, {4, 2}, {3, 2}, {2, 0}, {1, 0}};
    for (const auto &c : cases) {
        // Four marker characters lie beyond the stated capacity and must survive the call.
        std::string out(c.capacity + 4, '#');
        ov_hex_encode(bytes, sizeof bytes, out.data(), c.capacity);
        EXPECT_EQ(std::string(out.c_str()), full.substr(0, c.digits)) << c.capacity;
        EXPECT_EQ(out.substr(c.capacity), "####") << "wrote past the capacity " << c.capacity;
    }

    std::string untouched = "####";
    // With capacity 0 not even a terminator may be written.
    ov_hex_encode(bytes, sizeof bytes, untouched.data(), 0);
    EXPECT_EQ(untouched, "####");
    ov_hex_encode(bytes, sizeof bytes, nullptr, 10);
    // Null input still terminates the output. The std::string keeps its length of 4, so the check
    // below reads it as a C string.
    ov_hex_encode(nullptr, 5, untouched.data(), untouched.size());
    EXPECT_STREQ(untouched.c_str(), "");
    // Covers zero high digits, which must not be dropped, and the step from 9 to a.
    const uint8_t edge[] = {0x00, 0x09, 0x0a, 0xf0, 0xff};
    EXPECT_EQ(hex(edge, sizeof edge), "00090af0ff");
}

}  // namespace
