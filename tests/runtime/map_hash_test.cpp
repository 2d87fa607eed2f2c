// The keyed hash of the MAP index: keys built offline to share one chain under the unkeyed
// hash the index once used (integers as mix64(v ^ 0x1234567), eight-byte texts as mix64 of
// their two halves under a seed of kind and length) must spread like random keys. The cost is
// read from the index itself, as the probes finding every key takes, so the test does not time
// anything.
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/decimal.h"
#include "runtime/runtime_internal.h"
#include "runtime/value.h"
#include "support/entered_runtime.h"

namespace {

constexpr uint64_t kKeys = 4096;

// The inverse of an odd multiplier modulo 2^64 (Newton's iteration doubles the correct bits).
uint64_t multiplicative_inverse(uint64_t odd) {
    uint64_t inverse = odd;
    for (int i = 0; i < 6; ++i) {
        inverse *= 2 - odd * inverse;
    }
    return inverse;
}

// The inverse of the old finaliser: x ^= x >> 33 undoes itself, the multipliers are odd.
uint64_t unmix64(uint64_t x) {
    x ^= x >> 33;
    x *= multiplicative_inverse(0xc4ceb9fe1a85ec53ULL);
    x ^= x >> 33;
    x *= multiplicative_inverse(0xff51afd7ed558ccdULL);
    x ^= x >> 33;
    return x;
}

// Mixed words whose 32-bit fold (x ^ x >> 32), the hash the index keeps and its home slot,
// is the same for all.
uint64_t colliding_mix(uint64_t i) {
    return (i << 32) | (i ^ 0x5EED5EEDu);
}

uint64_t old_colliding_integer(uint64_t i) {
    return unmix64(colliding_mix(i)) ^ 0x1234567ULL;
}

// An eight-byte text: the old hash read it as (first four bytes << 32 | last four bytes) and
// mixed that with kind ^ length * 0x9E3779B97F4A7C15.
std::string old_colliding_text(uint64_t i) {
    const uint64_t seed = static_cast<uint64_t>(OV_VALUE_STRING) ^ (8 * 0x9E3779B97F4A7C15ULL);
    const uint64_t word = unmix64(colliding_mix(i)) ^ seed;
    const auto high = static_cast<uint32_t>(word >> 32);
    const auto low = static_cast<uint32_t>(word);
    std::string text(8, '\0');
    std::memcpy(&text[0], &high, 4);
    std::memcpy(&text[4], &low, 4);
    return text;
}

// The average probes per key of a map holding `keys`, each stored once.
double probes_per_key(const std::vector<ov_value> &keys) {
    ov_value map = ov_value_map();
    for (const ov_value &key : keys) {
        EXPECT_TRUE(ov_map_set(&map, ov_value_copy(key), ov_value_integer(1)));
    }
    EXPECT_EQ(ov_map_count(&map), keys.size());
    for (const ov_value &key : keys) {
        EXPECT_TRUE(ov_map_has(&map, &key));
    }
    const auto *node = reinterpret_cast<const ov_map_node *>(map.as.node);
    const double average =
        static_cast<double>(ov_map_index_probe_total(node)) / static_cast<double>(keys.size());
    ov_value_release(&map);
    return average;
}

void release_all(std::vector<ov_value> &keys) {
    for (ov_value &key : keys) {
        ov_value_release(&key);
    }
}

using MapHash = EnteredRuntime;

TEST_F(MapHash, KeysThatSharedAChainUnderTheUnkeyedHashSpreadLikeRandomKeys) {
    std::mt19937_64 random(7);
    std::vector<ov_value> colliding_integers;
    std::vector<ov_value> random_integers;
    std::vector<ov_value> colliding_texts;
    std::vector<ov_value> random_texts;
    for (uint64_t i = 0; i < kKeys; ++i) {
        colliding_integers.push_back(
            ov_value_integer(static_cast<int64_t>(old_colliding_integer(i))));
        random_integers.push_back(ov_value_integer(static_cast<int64_t>(random())));
        const std::string text = old_colliding_text(i);
        colliding_texts.push_back(ov_value_string_n(text.data(), text.size()));
        const uint64_t bits = random();
        random_texts.push_back(ov_value_string_n(reinterpret_cast<const char *>(&bits), 8));
    }
    // Under the old hash every one of these keys had the same home slot: finding them all took
    // kKeys * (kKeys + 1) / 2 probes, about 2,000 per key here.
    const double integers = probes_per_key(colliding_integers);
    const double texts = probes_per_key(colliding_texts);
    const double random_integer_cost = probes_per_key(random_integers);
    const double random_text_cost = probes_per_key(random_texts);
    // A linear-probing table at most half full averages about 1.5 probes a key.
    EXPECT_LT(random_integer_cost, 4.0);
    EXPECT_LT(random_text_cost, 4.0);
    EXPECT_LT(integers, 2.0 * random_integer_cost);
    EXPECT_LT(texts, 2.0 * random_text_cost);
    release_all(colliding_integers);
    release_all(random_integers);
    release_all(colliding_texts);
    release_all(random_texts);
}

// Equal keys of the kinds that share the integer hash still meet under the keyed hash: an
// integral NUMBER and a DECIMAL find the INTEGER key, texts of every length up to two blocks
// find their copies (the short and long ways of reading the bytes).
TEST_F(MapHash, EqualKeysHashAlikeUnderTheKey) {
    ov_value map = ov_value_map();
    for (int64_t i = 0; i < 64; ++i) {
        ASSERT_TRUE(ov_map_set(&map, ov_value_integer(i * 1000003), ov_value_integer(i)));
    }
    for (int64_t i = 0; i < 64; ++i) {
        ov_value number = ov_value_number(static_cast<double>(i * 1000003));
        const ov_value *found = ov_map_get(&map, &number);
        ASSERT_NE(found, nullptr) << i;
        EXPECT_EQ(found->as.integer, i);
        bool ok = false;
        ov_value decimal =
            ov_value_decimal(std::to_string(i * 1000003).append(".000").c_str(), &ok);
        ASSERT_TRUE(ok);
        found = ov_map_get(&map, &decimal);
        ASSERT_NE(found, nullptr) << i;
        EXPECT_EQ(found->as.integer, i);
        ov_value_release(&decimal);
    }
    const std::string bytes = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (size_t length = 0; length <= 17; ++length) {
        ASSERT_TRUE(ov_map_set(&map, ov_value_string_n(bytes.data(), length),
                               ov_value_integer(static_cast<int64_t>(1000 + length))));
    }
    for (size_t length = 0; length <= 17; ++length) {
        ov_value copy = ov_value_string_n(bytes.data(), length);
        const ov_value *found = ov_map_get(&map, &copy);
        ASSERT_NE(found, nullptr) << length;
        EXPECT_EQ(found->as.integer, static_cast<int64_t>(1000 + length));
        ov_value_release(&copy);
    }
    ov_value_release(&map);
}

}  // namespace
