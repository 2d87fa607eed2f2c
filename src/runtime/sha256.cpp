// SHA-256 as published in FIPS 180-4.
//
// Padding of the last block (offsets within the final 64-byte block):
//
//   | offset      | size      | meaning                                   |
//   |-------------|-----------|-------------------------------------------|
//   | 0           | n         | the message's remaining bytes (n < 64)    |
//   | n           | 1         | 0x80                                      |
//   | n + 1       | to 56     | zeros                                     |
//   | 56          | 8         | message length in bits, big-endian        |
//
// When n > 55 there is no room for the 0x80 byte and the length, so the block
// is completed with zeros and the length goes into one further block.
#include "runtime/sha256.h"

#include <string.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

// Computes SHA-256 digests, whole or streamed, and writes bytes as hex text. Input passes through
// update_with, which feeds full 64-byte blocks to a compression function and keeps the tail in the
// context; final_with pads that tail and emits the digest. The compression function is passed in
// as a pointer, so the buffering and padding code is the same for the portable and the processor
// version. A context must go through ov_sha256_init before its first update, since the later steps
// trust its state, bit count and buffered count.
const uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

const uint32_t kInitialState[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// count must stay within 1 to 31: a count of 0 would shift left by 32, which is undefined for a
// 32-bit value.
inline uint32_t rotate_right(uint32_t value, unsigned count) {
    return (value >> count) | (value << (32 - count));
}

// Assembling the word from single bytes makes the result independent of the host's byte order and
// of the pointer's alignment. Each byte is widened to uint32_t first, because a byte of 0x80 or
// more shifted by 24 as a signed int would overflow.
inline uint32_t load_be32(const uint8_t *bytes) {
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
           uint32_t{bytes[3]};
}

inline void store_be32(uint8_t *bytes, uint32_t value) {
    bytes[0] = static_cast<uint8_t>(value >> 24);
    bytes[1] = static_cast<uint8_t>(value >> 16);
    bytes[2] = static_cast<uint8_t>(value >> 8);
    bytes[3] = static_cast<uint8_t>(value);
}

// One round on the state held in a..h. Eight rounds in a row name the state
// in rotated order, so no value moves between registers to shift the state along.
inline void round_step(uint32_t a, uint32_t b, uint32_t c, uint32_t &d, uint32_t e, uint32_t f,
                       uint32_t g, uint32_t &h, uint32_t constant_and_word) {
    uint32_t sum1 = rotate_right(e, 6) ^ rotate_right(e, 11) ^ rotate_right(e, 25);
    // Bitwise select: where a bit of e is 1 the result takes f's bit (g ^ f ^ g), where it is 0 it
    // takes g's.
    uint32_t choose = g ^ (e & (f ^ g));
    // Sums here wrap modulo 2^32, which the algorithm requires, so the operands must stay
    // unsigned.
    uint32_t t1 = h + sum1 + choose + constant_and_word;
    uint32_t sum0 = rotate_right(a, 2) ^ rotate_right(a, 13) ^ rotate_right(a, 22);
    uint32_t majority = ((a | b) & c) | (a & b);
    // Only d and h change in a round. The caller's next call passes this h in the position of a,
    // and this d in the position of e.
    d += t1;
    h = t1 + sum0 + majority;
}

void sha256_compress(uint32_t state[8], const uint8_t block[OV_SHA256_BLOCK_SIZE]) {
    uint32_t schedule[64];
    for (int i = 0; i < 16; ++i) {
        schedule[i] = load_be32(block + 4 * i);
    }
    // Each later word depends on the words 2, 7, 15 and 16 places back, so the schedule has to be
    // filled in ascending order.
    for (int i = 16; i < 64; ++i) {
        uint32_t w15 = schedule[i - 15];
        uint32_t w2 = schedule[i - 2];
        uint32_t s0 = rotate_right(w15, 7) ^ rotate_right(w15, 18) ^ (w15 >> 3);
        uint32_t s1 = rotate_right(w2, 17) ^ rotate_right(w2, 19) ^ (w2 >> 10);
        schedule[i] = schedule[i - 16] + s0 + schedule[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    // The argument list rotates by one place per round, so after eight rounds every variable is
    // back in its original role. That is why the loop advances by 8.
    for (int i = 0; i < 64; i += 8) {
        round_step(a, b, c, d, e, f, g, h, kRoundConstants[i] + schedule[i]);
        round_step(h, a, b, c, d, e, f, g, kRoundConstants[i + 1] + schedule[i + 1]);
        round_step(g, h, a, b, c, d, e, f, kRoundConstants[i + 2] + schedule[i + 2]);
        round_step(f, g, h, a, b, c, d, e, kRoundConstants[i + 3] + schedule[i + 3]);
        round_step(e, f, g, h, a, b, c, d, kRoundConstants[i + 4] + schedule[i + 4]);
        round_step(d, e, f, g, h, a, b, c, kRoundConstants[i + 5] + schedule[i + 5]);
        round_step(c, d, e, f, g, h, a, b, kRoundConstants[i + 6] + schedule[i + 6]);
        round_step(b, c, d, e, f, g, h, a, kRoundConstants[i + 7] + schedule[i + 7]);
    }
    // The block's result is added to the state it started from, not stored over it; this chains
    // one block to the next.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

// Compresses `count` consecutive 64-byte blocks into the state.
using compress_blocks = void (*)(uint32_t state[8], const uint8_t *blocks, size_t count);

void compress_portable(uint32_t state[8], const uint8_t *blocks, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        sha256_compress(state, blocks + i * OV_SHA256_BLOCK_SIZE);
    }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZARNO_SHA256_PROCESSOR 1

// The x86 SHA extensions: four rounds per pair of sha256rnds2, the schedule four words at a time
// by sha256msg1/msg2. The instructions keep the state as the halves ABEF and CDGH, so it is
// rearranged on the way in and out.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_processor(uint32_t state[8],
                                                                    const uint8_t *blocks,
                                                                    size_t count) {
    // Reverses the bytes within each 32-bit lane, turning the big-endian message words into native
    // ones while keeping word 0 in the lowest lane.
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    // The vector names list lanes from highest to lowest, so dcba has state[0] in its lowest lane.
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state + 4));
    __m128i cdab = _mm_shuffle_epi32(dcba, 0xb1);
    __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1b);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xf0);
    for (; count > 0; --count, blocks += OV_SHA256_BLOCK_SIZE) {
        const __m128i abef_before = abef;
        const __m128i cdgh_before = cdgh;
        __m128i words[4];
        for (int i = 0; i < 4; ++i) {
            __m128i loaded = _mm_loadu_si128(reinterpret_cast<const __m128i *>(blocks + 16 * i));
            words[i] = _mm_shuffle_epi8(loaded, byte_swap);
        }
        // Group g is rounds 4g to 4g + 3; words[g % 4] holds their schedule words, and the
        // groups in between finish the words of the next ones. Unrolled whole, every test of g
        // is settled when compiling and the four words stay in registers.
#pragma GCC unroll 16
        for (int g = 0; g < 16; ++g) {
            __m128i &current = words[g % 4];
            __m128i message = _mm_add_epi32(
                current, _mm_loadu_si128(reinterpret_cast<const __m128i *>(kRoundConstants + 4 * g)));
            // Does two rounds using the low two words of message. The result is the new ABEF half,
            // while the old ABEF serves as the new CDGH, so the two variables have swapped roles
            // until the second call below swaps them back.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
            // Completes the words of group g + 1 by adding the words 7 back and then applying
            // sha256msg2. At g = 3, words[0] becomes W16 to W19, with W9 to W12 taken across
            // words[2] and words[3]. Groups 0 to 3 use the loaded message directly, and after g =
            // 14 no group is left to prepare.
            if (g >= 3 && g <= 14) {
                __m128i &next = words[(g + 1) % 4];
                next = _mm_add_epi32(next, _mm_alignr_epi8(current, words[(g + 3) % 4], 4));
                next = _mm_sha256msg2_epu32(next, current);
            }
            // Moves the upper two words down, where the second sha256rnds2 reads them.
            message = _mm_shuffle_epi32(message, 0x0e);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, message);
            // Starts the words needed three groups later: words[0] gets this step at g = 1 and is
            // completed at g = 3. It must follow the block above, which still reads the same
            // slot's unmodified words through (g + 3) % 4.
            if (g >= 1 && g <= 12) {
                __m128i &previous = words[(g + 3) % 4];
                previous = _mm_sha256msg1_epu32(previous, current);
            }
        }
        abef = _mm_add_epi32(abef, abef_before);
        cdgh = _mm_add_epi32(cdgh, cdgh_before);
    }
    // Undoes the rearrangement: feba and dchg recombine into dcba for state[0..3] and hgfe for
    // state[4..7].
    __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
    __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state), _mm_blend_epi16(feba, dchg, 0xf0));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

bool processor_has_sha() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) {
        return false;
    }
    // The leaf 1 flags are saved before the next query, which overwrites c. The SSSE3 and SSE4.1
    // checks are needed because compress_processor also uses byte shuffles, alignr and blends from
    // those sets.
    const bool ssse3 = (c & bit_SSSE3) != 0;
    const bool sse41 = (c & bit_SSE4_1) != 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) {
        return false;
    }
    return ssse3 && sse41 && (b & bit_SHA) != 0;
}
#endif

// The processor's instructions where it has them, asked once.
compress_blocks chosen_compress() {
#ifdef ZARNO_SHA256_PROCESSOR
    // A function-local static is initialized once, even when several threads make the first call
    // together.
    static const compress_blocks chosen =
        processor_has_sha() ? compress_processor : compress_portable;
    return chosen;
#else
    return compress_portable;
#endif
}

// Between calls, buffered stays below 64, because a block is compressed as soon as it fills. For
// example, with 60 bytes buffered and 200 arriving, 4 complete the buffer, 192 are compressed as
// three blocks directly, and 4 remain buffered.
void update_with(compress_blocks compress, ov_sha256_context *context, const void *data,
                 size_t length) {
    if (context == nullptr || data == nullptr || length == 0) {
        return;
    }
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    // Counts the entire input up front, in bits, because length is reduced below.
    context->bit_count += static_cast<uint64_t>(length) * 8;
    if (context->buffered != 0) {
        size_t room = OV_SHA256_BLOCK_SIZE - static_cast<size_t>(context->buffered);
        size_t take = length < room ? length : room;
        memcpy(context->buffer + context->buffered, bytes, take);
        context->buffered += take;
        bytes += take;
        length -= take;
        // The input ran out before the block filled, so nothing can be compressed yet.
        if (context->buffered < OV_SHA256_BLOCK_SIZE) {
            return;
        }
        compress(context->state, context->buffer, 1);
        context->buffered = 0;
    }
    // Whole blocks go straight from the caller's bytes.
    const size_t whole = length / OV_SHA256_BLOCK_SIZE;
    if (whole > 0) {
        compress(context->state, bytes, whole);
        bytes += whole * OV_SHA256_BLOCK_SIZE;
        length -= whole * OV_SHA256_BLOCK_SIZE;
    }
    memcpy(context->buffer, bytes, length);
    context->buffered = length;
}

// Works on copies of the state and the buffered bytes, leaving the context untouched. A caller can
// therefore take a digest midway and continue updating the same context.
void final_with(compress_blocks compress, const ov_sha256_context *context,
                uint8_t out[OV_SHA256_DIGEST_SIZE]) {
    if (context == nullptr || out == nullptr) {
        return;
    }
    uint32_t state[8];
    memcpy(state, context->state, sizeof state);
    // Two blocks long, for the case where the padding spills over.
    uint8_t block[2 * OV_SHA256_BLOCK_SIZE];
    size_t used = static_cast<size_t>(context->buffered);
    memcpy(block, context->buffer, used);
    block[used++] = 0x80;
    // Without room for the length after the 0x80 byte, the length goes into one further block.
    const size_t end = used > OV_SHA256_BLOCK_SIZE - 8 ? 2 * OV_SHA256_BLOCK_SIZE
                                                       : OV_SHA256_BLOCK_SIZE;
    memset(block + used, 0, end - 8 - used);
    store_be32(block + end - 8, static_cast<uint32_t>(context->bit_count >> 32));
    store_be32(block + end - 4, static_cast<uint32_t>(context->bit_count));
    compress(state, block, end / OV_SHA256_BLOCK_SIZE);
    for (int i = 0; i < 8; ++i) {
        store_be32(out + 4 * i, state[i]);
    }
}

// Null data is skipped by update_with, so the result is then the digest of the empty message.
void digest_with(compress_blocks compress, const void *data, size_t length,
                 uint8_t out[OV_SHA256_DIGEST_SIZE]) {
    ov_sha256_context context;
    ov_sha256_init(&context);
    update_with(compress, &context, data, length);
    final_with(compress, &context, out);
}

}  // namespace

void ov_sha256_init(ov_sha256_context *context) {
    if (context == nullptr) {
        return;
    }
    memcpy(context->state, kInitialState, sizeof kInitialState);
    context->bit_count = 0;
    memset(context->buffer, 0, sizeof context->buffer);
    context->buffered = 0;
}

void ov_sha256_update(ov_sha256_context *context, const void *data, size_t length) {
    update_with(chosen_compress(), context, data, length);
}

void ov_sha256_final(const ov_sha256_context *context, uint8_t out[OV_SHA256_DIGEST_SIZE]) {
    final_with(chosen_compress(), context, out);
}

void ov_sha256(const void *data, size_t length, uint8_t out[OV_SHA256_DIGEST_SIZE]) {
    digest_with(chosen_compress(), data, length, out);
}

// Bypasses the processor choice but yields the same digest as ov_sha256.
void ov_sha256_portable(const void *data, size_t length, uint8_t out[OV_SHA256_DIGEST_SIZE]) {
    digest_with(compress_portable, data, length, out);
}

// Compares the chosen function itself, so it is also false in builds where the processor version
// is not compiled in.
bool ov_sha256_uses_processor(void) {
    return chosen_compress() != compress_portable;
}

// Output is cut to whole bytes that fit and is NUL-terminated whenever capacity is at least 1.
// With capacity 10, at most (10 - 1) / 2 = 4 bytes are written as 8 digits, then the NUL at
// out[8]. A null source gives an empty string.
void ov_hex_encode(const void *bytes, size_t length, char *out, size_t capacity) {
    if (out == nullptr || capacity == 0) {
        return;
    }
    static const char kDigits[] = "0123456789abcdef";
    const uint8_t *source = static_cast<const uint8_t *>(bytes);
    size_t fits = (capacity - 1) / 2;
    size_t count = source == nullptr ? 0 : (length < fits ? length : fits);
    for (size_t i = 0; i < count; ++i) {
        out[2 * i] = kDigits[source[i] >> 4];
        out[2 * i + 1] = kDigits[source[i] & 0x0f];
    }
    out[2 * count] = '\0';
}
