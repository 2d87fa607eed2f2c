// The hash index of a large MAP.
//
// A map of kIndexThreshold entries or more keeps, beside its entry array, an open-addressing
// table (linear probing, at most half full) of {entry position + 1, 32-bit key hash, the key's
// bytes when it is a short text}, and a side list of the positions of ARRAY and MAP keys in
// increasing order. The entry array stays the
// single truth; the index only answers "where is the first equal key".
//
// Why the hash is shaped as it is:
// - Keys come from outside (JSON members, request fields, lines of a file), so the hash is
//   keyed: SipHash-1-3 under a key drawn from the system's random source once per process
//   (one-word keys, integers above all, take its rounds over the word alone; hash_word).
//   Keys that share a chain under one process's key are no such thing under another's, so
//   colliding keys cannot be worked out offline; an unkeyed mix, however good, can be inverted
//   and turns a linear probe into a quadratic walk. Iteration never looks at the hash (it
//   follows the entry array), so the key changes nothing a program can see.
// - Equality crosses numeric kinds but is not transitive (DECIMAL 1 = INTEGER 1 = NUMBER 1.0,
//   DECIMAL 1 != NUMBER 1.0). Every integral value in the signed 64-bit range hashes as that
//   integer whatever its kind, so all keys that may equal an integral key share its chain. A
//   lookup walks the whole chain and keeps the smallest equal position: the first equal key in
//   insertion order, as the linear scan answers. NUMBER -0.0 is integral (it hashes as 0, like
//   INTEGER 0); NaN equals nothing, so where it hashes does not matter.
// - A DECIMAL is hashed from its canonical digits (leading zeros and trailing fraction zeros
//   dropped), so unnormalised nodes still meet their equals.
// - ARRAY and MAP keys compare by content and may change after insertion: they are never
//   hashed. They can only equal keys of their own kind, which sit in the side list.
// - A text keeps its hash in its node (ov_string_node::hash), so a key used again and again,
//   stored or looked up, is hashed once. The bytes of a node change only where it grows in
//   place, for a single holder, which clears the hash.
//
// - A map whose keys are consecutive INTEGERs in insertion order (1, 2, 3, ... or any other first
//   key), a map used as an array, needs no table: the key's value less the first key is its
//   position. Such an index is dense: its table is one empty slot, read-only (kNoSlots), so
//   that a text key's probe and an append's test for growth take their usual ways and meet the
//   dense case only where it matters, until a key breaks the sequence and the table is built
//   from the entries. A keyed hash scatters consecutive keys across the table, so each store
//   into a large table missed the cache; a dense index reads only the entry. Lookups answer
//   exactly what the table would: only an integral key can equal an INTEGER key, and only the
//   entry of its value can equal it.
//
// Failure: the index lives in the runtime's allocator. An append whose entry the index cannot
// take (a table that cannot grow, a side list, the first table of a map that reached the
// threshold) is refused, the index as it was, and the store that made it gives the entry back:
// a map that went on without its index would scan on every store from then on, slower and
// slower while memory is already short. Only a removal that breaks a dense index, which cannot
// be refused, drops the index; the next append builds it again, or is refused.
//
// Lookups never allocate.
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "runtime/platform/platform.h"
#include "runtime/platform/socket.h"
#include "runtime/runtime_internal.h"
#include "runtime/value.h"

namespace {

constexpr uint64_t kIndexThreshold = 16;
// Positions are stored in 32 bits; a map this large stays linear (it cannot fit in memory).
constexpr uint64_t kIndexMaxEntries = 0x7FFFFFFFu;

struct index_slot {
    uint32_t position_plus_one;  // 0: empty
    uint32_t hash;
    uint64_t key_word;  // key_word_of the key
};

// The table of a dense index: one empty slot, in read-only memory.
const index_slot kNoSlots[1] = {{0, 0, 0}};

}  // namespace

struct ov_map_index {
    // Dense: the key at position p is the INTEGER dense_first + p; the slots are kNoSlots,
    // `used` 0, no side list.
    bool dense;
    int64_t dense_first;
    index_slot *slots;
    uint64_t slot_count;  // a power of two
    uint64_t used;
    uint64_t *side;  // positions of ARRAY and MAP keys, increasing
    uint64_t side_count;
    uint64_t side_capacity;
    // The last text key a lookup compared byte by byte and found, by node and object id (a
    // text's bytes change only with a new id), with the stored key it matched and where:
    // `m[k] = m[k] + 1` reads and then writes through a key made afresh, and the write meets
    // the very key again. Trusted only while the entry at that position still holds that
    // stored node under the same id, so a change of the map in between costs a probe, never
    // a wrong answer.
    const ov_heap_node *found_key;
    uint64_t found_key_id;
    const ov_heap_node *found_stored;
    uint64_t found_stored_id;
    uint64_t found_position;
    // The same for a short text key (found_key, found_key_id and found_kind; found_position
    // UINT64_MAX): its slot word and the slot that held it, trusted only while that slot (of
    // the table as it is now) still holds the word. A key's word changes only with its id.
    // found_word is 0 for a longer key.
    uint32_t found_kind;
    uint64_t found_word;
    uint64_t found_slot;
};

namespace {

uint64_t load32(const char *bytes) {
    uint32_t word;
    std::memcpy(&word, bytes, sizeof(word));
    return word;
}

uint64_t load64(const char *bytes) {
    uint64_t word;
    std::memcpy(&word, bytes, sizeof(word));
    return word;
}

// SipHash-1-3: one compression round per 8-byte block, three to finish. The state after the
// key is mixed in is kept, so a hash starts from four loads.
struct sip_state {
    uint64_t v0, v1, v2, v3;
};

inline uint64_t rotate(uint64_t x, int bits) {
    return (x << bits) | (x >> (64 - bits));
}

inline void sip_round(sip_state &s) {
    s.v0 += s.v1;
    s.v1 = rotate(s.v1, 13);
    s.v1 ^= s.v0;
    s.v0 = rotate(s.v0, 32);
    s.v2 += s.v3;
    s.v3 = rotate(s.v3, 16);
    s.v3 ^= s.v2;
    s.v0 += s.v3;
    s.v3 = rotate(s.v3, 21);
    s.v3 ^= s.v0;
    s.v2 += s.v1;
    s.v1 = rotate(s.v1, 17);
    s.v1 ^= s.v2;
    s.v2 = rotate(s.v2, 32);
}

inline void sip_block(sip_state &s, uint64_t block) {
    s.v3 ^= block;
    sip_round(s);
    s.v0 ^= block;
}

inline uint64_t sip_finish(sip_state &s) {
    s.v2 ^= 0xFF;
    sip_round(s);
    sip_round(s);
    sip_round(s);
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// The key, drawn once per process. Should the random source fail (no getrandom), the time, the
// process id and the addresses that address-space randomisation placed stand in: weaker, but
// still not known in advance.
sip_state draw_key() {
    uint64_t key[2] = {0, 0};
    if (!ov_socket_random_bytes(key, sizeof key)) {
        static int anchor;
        key[0] = ov_platform_monotonic_time_ns() ^ (static_cast<uint64_t>(getpid()) << 32) ^
                 reinterpret_cast<uintptr_t>(&anchor);
        key[1] = ov_platform_wall_time_ms() ^ reinterpret_cast<uintptr_t>(&key) ^
                 reinterpret_cast<uintptr_t>(&draw_key);
    }
    return sip_state{key[0] ^ 0x736F6D6570736575ULL, key[1] ^ 0x646F72616E646F6DULL,
                     key[0] ^ 0x6C7967656E657261ULL, key[1] ^ 0x7465646279746573ULL};
}

inline const sip_state &keyed_state() {
    static const sip_state state = draw_key();
    return state;
}

// The `length` (below 8) bytes at `data` as one little-endian word, zeros above them, read
// without a loop over single bytes: from 4 bytes on as two overlapping halves, below that as
// first, middle and last byte, which places every byte where a byte loop would.
inline uint64_t short_bytes(const char *data, uint64_t length) {
    if (length >= 4) {
        return load32(data) | (load32(data + length - 4) << ((length - 4) * 8));
    }
    if (length > 0) {
        return static_cast<uint64_t>(static_cast<unsigned char>(data[0])) |
               (static_cast<uint64_t>(static_cast<unsigned char>(data[length / 2]))
                << (length / 2 * 8)) |
               (static_cast<uint64_t>(static_cast<unsigned char>(data[length - 1]))
                << ((length - 1) * 8));
    }
    return 0;
}

// The keyed hash of `length` bytes (SipHash-1-3 exactly). Short keys, the common case, are
// read without a loop over single bytes (short_bytes).
uint64_t hash_bytes(const char *data, uint64_t length) {
    sip_state s = keyed_state();
    uint64_t last = length << 56;
    if (length < 8) {
        last |= short_bytes(data, length);
    } else {
        const uint64_t whole = length & ~uint64_t{7};
        for (uint64_t i = 0; i < whole; i += 8) {
            sip_block(s, load64(data + i));
        }
        const uint64_t rest = length - whole;
        if (rest != 0) {
            last |= load64(data + length - 8) >> ((8 - rest) * 8);
        }
    }
    sip_block(s, last);
    return sip_finish(s);
}

// hash_bytes of a text under eight bytes, from its one block (the bytes under the length in
// the top byte), for a caller that holds the block already.
inline uint64_t hash_short_block(uint64_t last) {
    sip_state s = keyed_state();
    sip_block(s, last);
    return sip_finish(s);
}

// The 32 bits of a key hash the index keeps.
inline uint32_t fold_hash(uint64_t h) {
    return static_cast<uint32_t>(h ^ (h >> 32));
}

// The keyed hash of one word under a tag that keeps the kinds of words apart (an integer, the
// bits of a NUMBER, a node's address): SipHash-1-3's compression of the word and its three
// finishing rounds, the tag mixed into the key's state in place of a length block (every word
// is eight bytes). One round fewer than SipHash-1-3 of the word would take: an INTEGER key is
// hashed at every store and lookup of a MAP it indexes.
uint64_t hash_word(uint64_t word, uint64_t tag) {
    sip_state s = keyed_state();
    s.v1 ^= tag;
    sip_block(s, word);
    return sip_finish(s);
}

constexpr uint64_t kTagInteger = 1;
constexpr uint64_t kTagNumber = 2;
constexpr uint64_t kTagLogical = 3;
constexpr uint64_t kTagDecimal = 4;
constexpr uint64_t kTagIdentity = 5;

// Byte equality of two texts of `length` bytes, short ones without a call.
inline bool same_bytes(const char *a, const char *b, uint64_t length) {
    if (length <= 16) {
        if (length >= 8) {
            return load64(a) == load64(b) && load64(a + length - 8) == load64(b + length - 8);
        }
        if (length >= 4) {
            return load32(a) == load32(b) && load32(a + length - 4) == load32(b + length - 4);
        }
        for (uint64_t i = 0; i < length; ++i) {
            if (a[i] != b[i]) {
                return false;
            }
        }
        return true;
    }
    return std::memcmp(a, b, static_cast<size_t>(length)) == 0;
}

bool is_text_kind(uint32_t kind) {
    return kind == OV_VALUE_STRING || kind == OV_VALUE_DATE || kind == OV_VALUE_DATETIME;
}

// A text of up to seven bytes (most words and field names) is held in its slot whole, as one
// word: the bytes from the lowest, zeros after them, and in the top byte kShortTextTag, the
// text's kind and its length. Two such words are equal exactly when the texts are (same kind,
// same bytes), so a probe answers a short key from the table alone: no load of the entry and of
// the stored key's node waiting on the slot's, which cost a cache miss each in a large map.
constexpr uint64_t kShortTextMax = 7;
constexpr uint64_t kShortTextTag = uint64_t{0x80} << 56;

// The slot word of a text node of kind `kind` (a text kind); 0 when the text is longer or has
// no bytes (such a key is compared through its entry). The bytes are read as the hash reads
// them, within the text.
inline uint64_t short_text_word(const ov_string_node *text, uint32_t kind) {
    const uint64_t length = text->length;
    const char *data = text->data;
    if (length > kShortTextMax || data == nullptr) {
        return 0;
    }
    // Data inside the node has a room of 16 bytes at least (ov_text_chunk_room): one load.
    const uint64_t bytes = data == reinterpret_cast<const char *>(text + 1)
                               ? load64(data) & ((uint64_t{1} << (length * 8)) - 1)
                               : short_bytes(data, length);
    static_assert(OV_VALUE_DATETIME < 16, "a text kind fits four bits of the tag byte");
    return bytes | kShortTextTag | (static_cast<uint64_t>(kind) << 59) | (length << 56);
}

// What a slot holds of its key beside the hash: a short text's slot word; for a longer text with
// bytes, its node, so that a probe reads the node straight from the slot and not through the
// entry (the map holds the node while the slot names it; the collector drops the index of a
// map whose keys it releases); 0 for any other key. A node's address has the top byte clear,
// so it never equals a short text's word.
inline uint64_t key_word_of(const ov_value *key) {
    if (!is_text_kind(key->kind) || key->as.node == nullptr) {
        return 0;
    }
    const auto *text = reinterpret_cast<const ov_string_node *>(key->as.node);
    const uint64_t word = short_text_word(text, key->kind);
    return word != 0 || text->data == nullptr ? word : reinterpret_cast<uintptr_t>(text);
}

// value_equal_depth(key, stored, 0), with texts (the common key) compared here: a text equals
// only a text of its own kind with the same bytes. A text looked up by the very node it was
// stored under (a key kept and used again) equals it without a look at its bytes, and two
// texts whose hashes are both known and differ are unequal without one either.
inline bool key_matches(const ov_value *key, const ov_value *stored) {
    if (is_text_kind(key->kind) && key->as.node != nullptr && stored->as.node != nullptr) {
        if (stored->kind != key->kind) {
            return false;
        }
        const auto *a = reinterpret_cast<const ov_string_node *>(key->as.node);
        const auto *b = reinterpret_cast<const ov_string_node *>(stored->as.node);
        if (a == b) {
            return true;
        }
        if (a->data != nullptr && b->data != nullptr) {
            return a->length == b->length && (a->hash == 0 || b->hash == 0 || a->hash == b->hash) &&
                   same_bytes(a->data, b->data, a->length);
        }
    }
    return value_equal_depth(key, stored, 0);
}

inline bool key_matches_at(const ov_value *key, const ov_value *stored, uint32_t depth) {
    return depth == 0 ? key_matches(key, stored) : value_equal_depth(key, stored, depth);
}

uint64_t hash_integer(int64_t value) {
    return hash_word(static_cast<uint64_t>(value), kTagInteger);
}

bool key_is_content_compared(uint32_t kind) {
    return kind == OV_VALUE_ARRAY || kind == OV_VALUE_MAP;
}

// A DECIMAL's canonical digits (leading zeros and trailing fraction zeros dropped): [start, end)
// of its digits, and the scale left.
struct decimal_digits {
    uint64_t start;
    uint64_t end;
    uint64_t scale;
};

decimal_digits canonical_digits(const ov_decimal_node *node) {
    const char *digits = node->digits;
    decimal_digits d{0, node->digit_count, node->scale};
    while (d.start < d.end && digits[d.start] == '0') {
        d.start++;
    }
    while (d.end > d.start && d.scale > 0 && digits[d.end - 1] == '0') {
        d.end--;
        d.scale--;
    }
    return d;
}

// True with the value in *out when the DECIMAL is integral and fits in 64 signed bits: such a
// DECIMAL hashes, and equals, as that integer.
bool decimal_integral(const ov_decimal_node *node, const decimal_digits &d, int64_t *out) {
    if (d.start == d.end) {
        *out = 0;
        return true;
    }
    if (d.scale != 0 || d.end - d.start > 19) {
        return false;
    }
    uint64_t magnitude = 0;
    for (uint64_t i = d.start; i < d.end; ++i) {
        const uint64_t digit = static_cast<uint64_t>(node->digits[i] - '0');
        if (magnitude > (UINT64_MAX - digit) / 10) {
            return false;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (node->sign == 0 && magnitude <= static_cast<uint64_t>(INT64_MAX)) {
        *out = static_cast<int64_t>(magnitude);
        return true;
    }
    if (node->sign != 0 && magnitude <= static_cast<uint64_t>(INT64_MAX) + 1) {
        *out = static_cast<int64_t>(0 - magnitude);
        return true;
    }
    return false;
}

uint64_t hash_decimal(const ov_value *key) {
    const auto *node = reinterpret_cast<const ov_decimal_node *>(key->as.node);
    if (node == nullptr || node->digits == nullptr) {
        return 0;  // equals nothing
    }
    const decimal_digits d = canonical_digits(node);
    int64_t integral = 0;
    if (decimal_integral(node, d, &integral)) {
        return hash_integer(integral);
    }
    return hash_word(
        hash_bytes(node->digits + d.start, d.end - d.start) ^ (d.scale * 2 + node->sign),
        kTagDecimal);
}

// True with the integer in *out when `number` is integral in the signed 64-bit range.
inline bool number_integral(double number, int64_t *out) {
    if (number >= -9223372036854775808.0 && number < 9223372036854775808.0 &&
        std::trunc(number) == number) {
        *out = static_cast<int64_t>(number);
        return true;
    }
    return false;
}

// True with the integer in *out when `key` is integral in the signed 64-bit range whatever its
// kind (the keys that hash as an integer); false for every other key, which no INTEGER equals.
bool key_integral(const ov_value *key, int64_t *out) {
    switch (key->kind) {
        case OV_VALUE_INTEGER:
            *out = key->as.integer;
            return true;
        case OV_VALUE_NUMBER:
            return number_integral(key->as.number, out);
        case OV_VALUE_DECIMAL: {
            const auto *node = reinterpret_cast<const ov_decimal_node *>(key->as.node);
            return node != nullptr && node->digits != nullptr &&
                   decimal_integral(node, canonical_digits(node), out);
        }
        default:
            return false;
    }
}

uint64_t hash_text(const char *text) {
    return text != nullptr ? hash_bytes(text, std::strlen(text)) : hash_bytes("", 0);
}

// The hash of a text key, kept in its node from now on.
inline uint32_t hash_text_key(const ov_value *key) {
    auto *node = reinterpret_cast<ov_string_node *>(key->as.node);
    if (node == nullptr || node->data == nullptr) {
        return fold_hash(hash_bytes("", 0));
    }
    const uint32_t folded = fold_hash(hash_bytes(node->data, node->length));
    node->hash = OV_TEXT_HASH_KNOWN | folded;
    return folded;
}

// Consistent with value_equal_depth: equal keys hash alike at every depth (identity, used past
// the depth limit, is finer than value equality). A text node keeps its hash once computed.
uint32_t hash_key_computed(const ov_value *key) {
    uint64_t h;
    switch (key->kind) {
        case OV_VALUE_NULL:
            h = 0x51ULL;
            break;
        case OV_VALUE_LOGICAL:
            h = hash_word(key->as.logical & 0xFF, kTagLogical);
            break;
        case OV_VALUE_INTEGER:
            h = hash_integer(key->as.integer);
            break;
        case OV_VALUE_NUMBER: {
            const double number = key->as.number;
            int64_t integral = 0;
            if (number_integral(number, &integral)) {
                h = hash_integer(integral);
            } else {
                uint64_t bits;
                std::memcpy(&bits, &number, sizeof(bits));
                h = hash_word(bits, kTagNumber);
            }
            break;
        }
        case OV_VALUE_DECIMAL:
            h = hash_decimal(key);
            break;
        case OV_VALUE_STRING:
        case OV_VALUE_DATE:
        case OV_VALUE_DATETIME:
            return hash_text_key(key);
        case OV_VALUE_ERROR: {
            const auto *node = reinterpret_cast<const ov_error_node *>(key->as.node);
            h = node != nullptr ? hash_text(node->code) * 31 + hash_text(node->message) : 0;
            break;
        }
        default:
            h = hash_word(key->as.word, kTagIdentity + (static_cast<uint64_t>(key->kind) << 8));
            break;
    }
    return fold_hash(h);
}

inline uint32_t hash_key(const ov_value *key) {
    if (is_text_kind(key->kind) && key->as.node != nullptr) {
        const uint64_t cached = reinterpret_cast<const ov_string_node *>(key->as.node)->hash;
        if (cached != 0) {
            return static_cast<uint32_t>(cached);
        }
    }
    return hash_key_computed(key);
}

void index_release(ov_runtime *runtime, ov_map_index *index) {
    if (index == nullptr) {
        return;
    }
    if (index->slots != kNoSlots) {
        ov_runtime_free(runtime, index->slots);
    }
    ov_runtime_free(runtime, index->side);
    ov_runtime_free(runtime, index);
}

void slot_insert(ov_map_index *index, uint64_t position, uint32_t hash, uint64_t key_word) {
    const uint64_t mask = index->slot_count - 1;
    uint64_t i = hash & mask;
    while (index->slots[i].position_plus_one != 0) {
        i = (i + 1) & mask;
    }
    index->slots[i].position_plus_one = static_cast<uint32_t>(position + 1);
    index->slots[i].hash = hash;
    index->slots[i].key_word = key_word;
    index->used++;
}

// slot_insert of the key just appended at `position`, with the hash `probe` holds when it holds
// one. Out of line: a store that appends under a dense index, the other common append, needs
// none of it.
[[gnu::noinline]] void slot_insert_key(ov_map_index *index, uint64_t position,
                                       const ov_map_probe *probe, const ov_value *key) {
    slot_insert(index, position, probe != nullptr && probe->hashed ? probe->hash : hash_key(key),
                key_word_of(key));
}

bool side_append(ov_runtime *runtime, ov_map_index *index, uint64_t position) {
    if (index->side_count == index->side_capacity) {
        void *side = index->side;
        if (!ov_runtime_grow_table(runtime, &side, &index->side_capacity, index->side_count,
                                   sizeof(uint64_t))) {
            return false;
        }
        index->side = static_cast<uint64_t *>(side);
    }
    index->side[index->side_count++] = position;
    return true;
}

// An empty table of `slot_count` slots, within the memory room; NULL when refused.
index_slot *new_slots(ov_runtime *runtime, uint64_t slot_count) {
    if (slot_count > SIZE_MAX / sizeof(index_slot)) {
        return nullptr;
    }
    // An empty slot is zero: cleared memory, which the system gives a large table without
    // writing it.
    if (!ov_memory_fits(slot_count * sizeof(index_slot))) {
        return nullptr;
    }
    return static_cast<index_slot *>(
        ov_runtime_callocate(runtime, static_cast<size_t>(slot_count), sizeof(index_slot)));
}

uint64_t slot_count_for(uint64_t entries) {
    uint64_t slots = 32;
    while (slots < entries * 2) {
        slots *= 2;
    }
    return slots;
}

// The key `first` + `position` of a run of consecutive INTEGER keys; false past the range.
bool consecutive_key(int64_t first, uint64_t position, int64_t *out) {
    return !__builtin_add_overflow(first, static_cast<int64_t>(position), out);
}

// True, with the first key, when the key at every position p of the map is the INTEGER
// first + p.
bool keys_consecutive(const ov_map_node *map, int64_t *first_out) {
    if (map->count == 0 || map->entries[0].key.kind != OV_VALUE_INTEGER) {
        return false;
    }
    const int64_t first = map->entries[0].key.as.integer;
    for (uint64_t i = 1; i < map->count; ++i) {
        const ov_value &key = map->entries[i].key;
        int64_t expected = 0;
        if (!consecutive_key(first, i, &expected) || key.kind != OV_VALUE_INTEGER ||
            key.as.integer != expected) {
            return false;
        }
    }
    *first_out = first;
    return true;
}

// The table (and side list) of an index that has none, filled from every entry of the map;
// false when refused (what was taken stays in the index for its release).
bool index_fill(ov_runtime *runtime, ov_map_index *index, const ov_map_node *map) {
    index->slot_count = slot_count_for(map->count + 1);
    index->slots = new_slots(runtime, index->slot_count);
    if (index->slots == nullptr) {
        return false;
    }
    for (uint64_t i = 0; i < map->count; ++i) {
        const ov_value *key = &map->entries[i].key;
        if (key_is_content_compared(key->kind)) {
            if (!side_append(runtime, index, i)) {
                return false;
            }
        } else {
            slot_insert(index, i, hash_key(key), key_word_of(key));
        }
    }
    return true;
}

// Out of line: it runs once per map, and inlined it would crowd the append every store makes.
// False, no index, when refused.
[[gnu::noinline]] bool index_build(ov_map_node *map) {
    ov_runtime *runtime = map->base.header.runtime;
    auto *index =
        static_cast<ov_map_index *>(ov_runtime_callocate(runtime, 1, sizeof(ov_map_index)));
    if (index == nullptr) {
        return false;
    }
    std::memset(static_cast<void *>(index), 0, sizeof(*index));
    int64_t first = 0;
    if (keys_consecutive(map, &first)) {
        index->dense = true;
        index->dense_first = first;
        index->slots = const_cast<index_slot *>(kNoSlots);
        index->slot_count = 1;
    } else if (!index_fill(runtime, index, map)) {
        index_release(runtime, index);
        return false;
    }
    map->index = index;
    return true;
}

bool index_grow(ov_runtime *runtime, ov_map_index *index) {
    const uint64_t grown_count = index->slot_count * 2;
    index_slot *grown = new_slots(runtime, grown_count);
    if (grown == nullptr) {
        return false;
    }
    index_slot *old = index->slots;
    const uint64_t old_count = index->slot_count;
    index->slots = grown;
    index->slot_count = grown_count;
    index->used = 0;
    for (uint64_t i = 0; i < old_count; ++i) {
        if (old[i].position_plus_one != 0) {
            slot_insert(index, old[i].position_plus_one - 1, old[i].hash, old[i].key_word);
        }
    }
    ov_runtime_free(runtime, old);
    return true;
}

void index_drop(ov_map_node *map) {
    index_release(map->base.header.runtime, map->index);
    map->index = nullptr;
}

// A dense index whose sequence a key breaks becomes a table of every entry, that key's
// included; refused, it is dense again as it was (false).
bool index_leave_dense(ov_map_node *map) {
    ov_runtime *runtime = map->base.header.runtime;
    ov_map_index *index = map->index;
    const int64_t first = index->dense_first;
    index->dense = false;
    index->slots = nullptr;
    if (index_fill(runtime, index, map)) {
        return true;
    }
    if (index->slots != nullptr) {
        ov_runtime_free(runtime, index->slots);
    }
    ov_runtime_free(runtime, index->side);
    *index = ov_map_index{};
    index->dense = true;
    index->dense_first = first;
    index->slots = const_cast<index_slot *>(kNoSlots);
    index->slot_count = 1;
    return false;
}

// ov_map_find_position in a map with a dense index: only an integral key can equal an INTEGER
// key, and only the key of its own value.
[[gnu::noinline]] uint64_t find_dense(const ov_map_node *map, const ov_value *key, uint32_t depth) {
    int64_t value = 0;
    if (!key_integral(key, &value)) {
        return UINT64_MAX;
    }
    const uint64_t position =
        static_cast<uint64_t>(value) - static_cast<uint64_t>(map->index->dense_first);
    if (position >= map->count) {
        return UINT64_MAX;
    }
    const ov_value *stored = &map->entries[position].key;
    if (key->kind == OV_VALUE_INTEGER) {
        return stored->kind == OV_VALUE_INTEGER && stored->as.integer == value ? position
                                                                               : UINT64_MAX;
    }
    return key_matches_at(key, stored, depth) ? position : UINT64_MAX;
}

}  // namespace

void ov_map_index_free(ov_runtime *runtime, ov_map_node *map) {
    index_release(runtime, map->index);
    map->index = nullptr;
}

uint64_t ov_map_index_probe_total(const ov_map_node *map) {
    const ov_map_index *index = map != nullptr ? map->index : nullptr;
    if (index == nullptr) {
        return 0;
    }
    const uint64_t mask = index->slot_count - 1;
    uint64_t total = 0;
    for (uint64_t i = 0; i < index->slot_count; ++i) {
        if (index->slots[i].position_plus_one != 0) {
            total += ((i - index->slots[i].hash) & mask) + 1;
        }
    }
    return total;
}

namespace {

// ov_map_find_position for everything the text path below does not take.
// `probe`, when given, keeps the hash worked out for ov_map_index_note_append.
[[gnu::noinline]] uint64_t find_position_general(const ov_map_node *map, const ov_value *key,
                                                 uint32_t depth, ov_map_probe *probe = nullptr) {
    const ov_map_index *index = map->index;
    if (index == nullptr) {
        for (uint64_t i = 0; i < map->count; ++i) {
            if (key_matches_at(key, &map->entries[i].key, depth)) {
                return i;
            }
        }
        return UINT64_MAX;
    }
    if (index->dense) {
        return find_dense(map, key, depth);
    }
    if (key_is_content_compared(key->kind)) {
        for (uint64_t i = 0; i < index->side_count; ++i) {
            const uint64_t position = index->side[i];
            if (value_equal_depth(key, &map->entries[position].key, depth)) {
                return position;
            }
        }
        return UINT64_MAX;
    }
    const uint32_t hash = hash_key(key);
    if (probe != nullptr) {
        probe->hash = hash;
        probe->hashed = true;
    }
    const uint64_t mask = index->slot_count - 1;
    uint64_t best = UINT64_MAX;
    for (uint64_t i = hash & mask; index->slots[i].position_plus_one != 0; i = (i + 1) & mask) {
        const index_slot &slot = index->slots[i];
        const uint64_t position = slot.position_plus_one - 1;
        if (slot.hash == hash && position < best &&
            key_matches_at(key, &map->entries[position].key, depth)) {
            if (is_text_kind(key->kind)) {
                return position;  // a text equals one stored key at most: keys are unique
            }
            best = position;
        }
    }
    return best;
}

// A text key's probe from slot i on, with the whole comparison. A key with bytes is compared
// here as key_matches would (same kind, same length, same bytes; an equal hash is given), and a
// match is remembered for the store that may follow.
[[gnu::noinline]] uint64_t find_text_from(const ov_map_node *map, const ov_value *key,
                                          uint32_t hash, uint64_t i) {
    ov_map_index *index = map->index;
    const uint64_t mask = index->slot_count - 1;
    const auto *text = reinterpret_cast<const ov_string_node *>(key->as.node);
    if (text->data == nullptr) {
        for (; index->slots[i].position_plus_one != 0; i = (i + 1) & mask) {
            const index_slot &slot = index->slots[i];
            if (slot.hash == hash &&
                key_matches(key, &map->entries[slot.position_plus_one - 1].key)) {
                return slot.position_plus_one - 1;
            }
        }
        return UINT64_MAX;
    }
    // A key with bytes comes here only when it is too long for a slot word: no short text
    // equals it, a longer one is compared through the node its slot names (whose kind is its
    // value's), any other key through its entry.
    for (; index->slots[i].position_plus_one != 0; i = (i + 1) & mask) {
        const index_slot &slot = index->slots[i];
        if (slot.hash != hash || (slot.key_word & kShortTextTag) != 0) {
            continue;
        }
        const uint64_t position = slot.position_plus_one - 1;
        if (slot.key_word == 0) {
            if (key_matches(key, &map->entries[position].key)) {
                return position;
            }
            continue;
        }
        const auto *other = reinterpret_cast<const ov_string_node *>(slot.key_word);
        if (other->base.header.kind == key->kind && other->length == text->length &&
            same_bytes(text->data, other->data, text->length)) {
            index->found_key = key->as.node;
            index->found_key_id = key->as.node->object_id;
            index->found_word = 0;
            index->found_stored = &other->base.header;
            index->found_stored_id = other->base.header.object_id;
            index->found_position = position;
            return position;
        }
    }
    return UINT64_MAX;
}

// The position of the key find_text_from found last when `key` is that very key and the map
// still holds the stored key it matched there; UINT64_MAX otherwise.
inline uint64_t found_again(const ov_map_node *map, const ov_map_index *index,
                            const ov_value *key) {
    if (key->as.node != index->found_key || key->as.node->object_id != index->found_key_id) {
        return UINT64_MAX;
    }
    const uint64_t position = index->found_position;
    if (position >= map->count) {
        return UINT64_MAX;
    }
    const ov_value *stored = &map->entries[position].key;
    return stored->kind == key->kind && stored->as.node == index->found_stored &&
                   stored->as.node->object_id == index->found_stored_id
               ? position
               : UINT64_MAX;
}

// The rest of a short text key's probe (its slot word `word`) from slot i on, where a slot of the
// same hash holds a key that is no short text: one without bytes may still equal it.
[[gnu::noinline]] uint64_t find_short_text_rest(const ov_map_node *map, const ov_value *key,
                                                uint32_t hash, uint64_t word, uint64_t i) {
    const ov_map_index *index = map->index;
    const uint64_t mask = index->slot_count - 1;
    for (; index->slots[i].position_plus_one != 0; i = (i + 1) & mask) {
        const index_slot &slot = index->slots[i];
        if (slot.key_word == word ||
            (slot.hash == hash && slot.key_word == 0 &&
             key_matches(key, &map->entries[slot.position_plus_one - 1].key))) {
            return slot.position_plus_one - 1;
        }
    }
    return UINT64_MAX;
}

// The probe of a short text key whose node does not know its hash yet (a key made for this
// lookup), remembering a match for the store that may follow. The hash (kept in the node from
// now on) is hash_bytes of the text, taken from its slot word: the word holds the bytes as
// hash_bytes reads them, and its last block is those bytes under the length.
[[gnu::noinline]] uint64_t find_new_short_text(const ov_map_node *map, const ov_value *key,
                                               uint64_t word) {
    const uint64_t last =
        (word & ((uint64_t{1} << 56) - 1)) | (((word >> 56) & kShortTextMax) << 56);
    const uint32_t hash = fold_hash(hash_short_block(last));
    reinterpret_cast<ov_string_node *>(key->as.node)->hash = OV_TEXT_HASH_KNOWN | hash;
    ov_map_index *index = map->index;
    const uint64_t mask = index->slot_count - 1;
    for (uint64_t i = hash & mask; index->slots[i].position_plus_one != 0; i = (i + 1) & mask) {
        const index_slot &slot = index->slots[i];
        if (slot.key_word == word) {
            index->found_key = key->as.node;
            index->found_key_id = key->as.node->object_id;
            index->found_kind = key->kind;
            index->found_position = UINT64_MAX;
            index->found_word = word;
            index->found_slot = i;
            return slot.position_plus_one - 1;
        }
        if (slot.hash == hash && slot.key_word == 0) {
            return find_short_text_rest(map, key, hash, word, i);
        }
    }
    return UINT64_MAX;
}

// The lookup of a text key too long for a slot word, or without bytes, with the whole comparison:
// a key whose node does not know its hash yet (a key made for this lookup) has it worked out and
// kept; a key met last time may be found again without a probe.
[[gnu::noinline]] uint64_t find_text(const ov_map_node *map, const ov_value *key) {
    const ov_map_index *index = map->index;
    const auto *text = reinterpret_cast<const ov_string_node *>(key->as.node);
    uint32_t hash;
    if (text->hash == 0) {
        hash = hash_text_key(key);
    } else {
        const uint64_t again = found_again(map, index, key);
        if (again != UINT64_MAX) {
            return again;
        }
        hash = static_cast<uint32_t>(text->hash);
    }
    return find_text_from(map, key, hash, hash & (index->slot_count - 1));
}

// The lookup of a text key whose hash its node knows, from slot i on (a slot of its hash that
// does not hold the very node): a short key met last time (the store after a read) is found
// again in its slot; otherwise find_short_text_rest or find_text.
[[gnu::noinline]] uint64_t find_hashed_text_from(const ov_map_node *map, const ov_value *key,
                                                 uint32_t hash, uint64_t i) {
    const ov_map_index *index = map->index;
    if (key->as.node == index->found_key && index->found_word != 0 &&
        key->as.node->object_id == index->found_key_id && key->kind == index->found_kind) {
        const index_slot &slot = index->slots[index->found_slot & (index->slot_count - 1)];
        if (slot.key_word == index->found_word) {
            return slot.position_plus_one - 1;
        }
    }
    const uint64_t word =
        short_text_word(reinterpret_cast<const ov_string_node *>(key->as.node), key->kind);
    return word != 0 ? find_short_text_rest(map, key, hash, word, i) : find_text(map, key);
}

}  // namespace

// A text key in an indexed map (the common lookup) is probed here without the general path's
// set-up: the same hash (kept in the node from now on), the same chain, the same comparison, the
// first match (texts are unique among the keys). A short key made for the lookup is answered by
// the slots alone, and so is the store that follows its read.
uint64_t ov_map_find_position(const ov_map_node *map, const ov_value *key, uint32_t depth) {
    if (map == nullptr || key == nullptr) {
        return UINT64_MAX;
    }
    const ov_map_index *index = map->index;
    if (index != nullptr && depth == 0 && is_text_kind(key->kind) && key->as.node != nullptr) {
        const auto *text = reinterpret_cast<const ov_string_node *>(key->as.node);
        const uint64_t cached = text->hash;
        // A key whose hash is not known yet was not met before (a key on the stack, whose object
        // id is 0 and whose address serves again, never has its hash on entry).
        if (cached == 0) {
            const uint64_t word = short_text_word(text, key->kind);
            return word != 0 ? find_new_short_text(map, key, word) : find_text(map, key);
        }
        // A key kept and used again meets the very node it was stored under: a longer key's
        // slot names it, a short key's entry holds it. Any other slot of the same hash takes the
        // rest of the lookup.
        const auto hash = static_cast<uint32_t>(cached);
        const uint64_t mask = index->slot_count - 1;
        for (uint64_t i = hash & mask; index->slots[i].position_plus_one != 0; i = (i + 1) & mask) {
            const index_slot &slot = index->slots[i];
            if (slot.hash != hash) {
                continue;
            }
            if (slot.key_word == reinterpret_cast<uintptr_t>(text) ||
                ((slot.key_word & kShortTextTag) != 0 &&
                 map->entries[slot.position_plus_one - 1].key.as.node == key->as.node &&
                 map->entries[slot.position_plus_one - 1].key.kind == key->kind)) {
                return slot.position_plus_one - 1;
            }
            return find_hashed_text_from(map, key, hash, i);
        }
        return UINT64_MAX;
    }
    return find_position_general(map, key, depth);
}

uint64_t ov_map_find_indexed_for_set(const ov_map_node *map, const ov_value *key,
                                     ov_map_probe *probe) {
    return map->index->dense ? find_dense(map, key, 0)
                             : find_position_general(map, key, 0, probe);
}

namespace {

// The entry just appended, taken back when the index was refused the memory to take it. False.
[[gnu::cold, gnu::noinline]] bool take_back_entry(ov_map_node *map) {
    map->count--;
    ov_map_entry &taken = map->entries[map->count];
    ov_value_release(&taken.key);
    ov_value_release(&taken.value);
    return false;
}

// ov_map_index_note_append for an entry the index takes no plain slot for: a key that breaks a
// dense index's sequence, an ARRAY or MAP key, a table that must grow first.
[[gnu::noinline]] bool note_append_rare(ov_map_node *map, uint64_t position,
                                        const ov_map_probe *probe) {
    ov_runtime *runtime = map->base.header.runtime;
    ov_map_index *index = map->index;
    const ov_value *key = &map->entries[position].key;
    if (index->dense) {
        // Its table or side list holds the new entry too.
        return index_leave_dense(map) || take_back_entry(map);
    }
    if (key_is_content_compared(key->kind)) {
        return side_append(runtime, index, position) || take_back_entry(map);
    }
    if (!index_grow(runtime, index)) {
        return take_back_entry(map);
    }
    slot_insert_key(index, position, probe, key);
    return true;
}

// The first index of a map without one. A map has none below the threshold, past the largest
// count an index holds, or after a removal dropped it.
[[gnu::noinline]] bool note_append_unindexed(ov_map_node *map) {
    if (map->count < kIndexThreshold || map->count > kIndexMaxEntries) {
        return true;
    }
    return index_build(map) || take_back_entry(map);
}

}  // namespace

bool ov_map_index_note_append(ov_map_node *map, const ov_map_probe *probe) {
    const uint64_t position = map->count - 1;
    if (map->index == nullptr) {
        return map->count < kIndexThreshold || note_append_unindexed(map);
    }
    if (map->count > kIndexMaxEntries) {
        index_drop(map);
        return true;
    }
    ov_map_index *index = map->index;
    const ov_value *key = &map->entries[position].key;
    // A dense index's one slot always asks for growth, so a text key's append tests nothing
    // more than before.
    if (key_is_content_compared(key->kind) || (index->used + 1) * 2 > index->slot_count) {
        int64_t expected = 0;
        if (index->dense && key->kind == OV_VALUE_INTEGER &&
            consecutive_key(index->dense_first, position, &expected) &&
            key->as.integer == expected) {
            return true;
        }
        return note_append_rare(map, position, probe);
    }
    slot_insert_key(index, position, probe, key);
    return true;
}

void ov_map_index_note_remove(ov_map_node *map, uint64_t position) {
    ov_map_index *index = map->index;
    if (index == nullptr) {
        return;
    }
    if (index->dense) {
        if (position + 1 == map->count) {
            return;  // the last key: the others stay consecutive
        }
        if (position == 0) {
            index->dense_first++;  // the next key is first now (it fits: it is a key)
            return;
        }
        if (!index_leave_dense(map)) {
            index_drop(map);  // a removal is not refused: the next append builds a table
            return;
        }
        index = map->index;
    }
    const ov_value *key = &map->entries[position].key;
    if (key_is_content_compared(key->kind)) {
        uint64_t kept = 0;
        for (uint64_t i = 0; i < index->side_count; ++i) {
            if (index->side[i] != position) {
                index->side[kept++] = index->side[i];
            }
        }
        index->side_count = kept;
    } else {
        // Backward-shift deletion keeps every chain free of holes, so probes can stop at the
        // first empty slot.
        const uint64_t mask = index->slot_count - 1;
        uint64_t i = hash_key(key) & mask;
        while (index->slots[i].position_plus_one != position + 1) {
            i = (i + 1) & mask;
        }
        uint64_t j = i;
        for (;;) {
            j = (j + 1) & mask;
            if (index->slots[j].position_plus_one == 0) {
                break;
            }
            const uint64_t home = index->slots[j].hash & mask;
            const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
            if (!stays) {
                index->slots[i] = index->slots[j];
                i = j;
            }
        }
        index->slots[i] = index_slot{0, 0, 0};
        index->used--;
    }
    // Every entry after the removed one moves down by one.
    for (uint64_t i = 0; i < index->slot_count; ++i) {
        if (index->slots[i].position_plus_one > position + 1) {
            index->slots[i].position_plus_one--;
        }
    }
    for (uint64_t i = 0; i < index->side_count; ++i) {
        if (index->side[i] > position) {
            index->side[i]--;
        }
    }
}
