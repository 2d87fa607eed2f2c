// The archive builder: canonical images whatever the input order, the same
// bytes as the independent test assembler, and its refusals in order.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/archive.h"
#include "host/support/archive_images.h"

using namespace archive_test;

namespace {

// Owns the result of one build: the image, released with free, and the error record. It is handed
// around by pointer, because a copy would share both pointers and each destructor would free them.
struct built {
    uint8_t *image = nullptr;
    uint64_t size = 0;
    bool ok = false;
    ov_archive_error error;
    // The error record is initialised before a build runs, so the destructor can release it
    // whatever the build did.
    built() { ov_archive_error_init(&error); }
    ~built() {
        free(image);
        ov_archive_error_free(&error);
    }
    // Copies the image into a value that compares byte by byte. After a refused build the pointer
    // is null and the size 0, which gives an empty range.
    bytes data() const { return bytes(image, image + size); }
};

// Runs the builder and stores all its outputs in `out`. Callers pass a fresh `built` per call,
// since the object holds one image at a time.
void build(const ov_archive_build_spec &spec, built *out) {
    out->ok = ov_archive_build_memory(&spec, &out->image, &out->size, &out->error);
}

// These are character arrays without a terminating NUL, so sizeof gives exactly the payload sizes:
// 5, 6 and 4. A string literal would count one byte more and change the images.
const uint8_t kAlpha[] = {'a', 'l', 'p', 'h', 'a'};
const uint8_t kBravo[] = {'b', 'r', 'a', 'v', 'o', '!'};
const uint8_t kSig[] = {'S', 'I', 'G', '!'};

// Gives the builder the same content in two orders. Equality of the two images shows that sorting
// happens inside the builder; equality with the assembler shows that the shared result is also the
// right one.
TEST(ArchiveBuilder, ShuffledSpecificationsGiveTheCanonicalImage) {
    const ov_archive_metadata_field fields[] = {{"version", "1.0.0"}, {"name", "demo"}};
    const ov_archive_metadata_field fields_sorted[] = {{"name", "demo"}, {"version", "1.0.0"}};
    // The values are path, kind, attributes, data, size and source file. The 7 on the first entry
    // is a marker that is looked for again after sorting.
    const ov_archive_entry_spec entries[] = {{"dir/b.bin", 1, 7, kBravo, sizeof kBravo, nullptr},
                                             {"a.txt", 2, 0, kAlpha, sizeof kAlpha, nullptr}};
    // Reuses the same two records in reverse, so order is the one difference between the two
    // specifications.
    const ov_archive_entry_spec entries_sorted[] = {entries[1], entries[0]};
    const ov_archive_signature_spec signature = {"ed25519", "tester", kSig, sizeof kSig};
    built shuffled, sorted;
    // A build specification lists kind, fields, field count, entries, entry count and signature.
    build({1, fields, 2, entries, 2, &signature}, &shuffled);
    build({1, fields_sorted, 2, entries_sorted, 2, &signature}, &sorted);
    ASSERT_TRUE(shuffled.ok) << shuffled.error.message;
    ASSERT_TRUE(sorted.ok);
    EXPECT_EQ(shuffled.data(), sorted.data());
    // Byte for byte what an independent encoder of the format produces.
    EXPECT_EQ(shuffled.data(), assemble(sample_archive()));

    ov_archive_error error;
    ov_archive_error_init(&error);
    ov_archive *archive = ov_archive_open_memory(shuffled.image, shuffled.size, nullptr, 1, &error);
    ASSERT_NE(archive, nullptr);
    // "a.txt" was given second but sorts before "dir/b.bin", so it becomes entry 0.
    EXPECT_STREQ(archive->entries[0].path, "a.txt");
    // The 7 was given with "dir/b.bin", so finding it at index 1 shows that whole records move,
    // not just their paths.
    EXPECT_EQ(archive->entries[1].attributes, 7u);
    ov_archive_free(archive);
}

// With no fields, no entries and no signature, what remains is the 128-byte header and the 4-byte
// field count: 128 + 4 = 132. Both kinds give the same size.
TEST(ArchiveBuilder, SmallestArchiveIs132Bytes) {
    for (uint32_t kind : {1u, 2u}) {
        built empty;
        build({kind, nullptr, 0, nullptr, 0, nullptr}, &empty);
        ASSERT_TRUE(empty.ok);
        raw_archive expected;
        expected.kind = kind;
        EXPECT_EQ(empty.size, 132u);
        EXPECT_EQ(empty.data(), assemble(expected));
    }
}

// A signature length of 0 means no signature, and the null algorithm and signer are then not held
// against the specification. The entry covers a similar case: a non-null data pointer with size 0
// is a valid empty entry.
TEST(ArchiveBuilder, SignatureOfLengthZeroBuildsAnUnsignedImage) {
    const ov_archive_signature_spec none = {nullptr, nullptr, nullptr, 0};
    const ov_archive_entry_spec entry = {"x", 2, 0, kAlpha, 0, nullptr};
    built a, b;
    build({2, nullptr, 0, &entry, 1, &none}, &a);
    build({2, nullptr, 0, &entry, 1, nullptr}, &b);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.data(), b.data());
    // Offset 16 holds the header flags. An unsigned image has 0 there, while the signed sample of
    // the reader tests opens with flags 1.
    EXPECT_EQ(get_u32(a.data(), 16), 0u);
}

// Keys and paths are compared as bytes, so "key" and "KEY" are not duplicates. Upper case sorts
// first ('K' is 0x4B, 'k' is 0x6B), which is why both upper-case names end up at index 0.
TEST(ArchiveBuilder, KeepsNamesThatDifferOnlyInCase) {
    const ov_archive_metadata_field fields[] = {{"key", "lower"}, {"KEY", "upper"}};
    const ov_archive_entry_spec entries[] = {{"readme", 2, 0, kAlpha, 1, nullptr},
                                             {"README", 2, 0, kBravo, 1, nullptr}};
    built image;
    build({2, fields, 2, entries, 2, nullptr}, &image);
    ASSERT_TRUE(image.ok);
    ov_archive *archive = ov_archive_open_memory(image.image, image.size, nullptr, 2, nullptr);
    ASSERT_NE(archive, nullptr);
    EXPECT_STREQ(archive->metadata[0].key, "KEY");
    EXPECT_STREQ(archive->entries[0].path, "README");
    // Lookup also respects case: "key" must find "lower", although "KEY" is stored before it.
    EXPECT_STREQ(ov_archive_metadata_get(archive, "key"), "lower");
    // The first bytes tell the two entries apart: "readme" was built from kAlpha and starts with
    // 'a', "README" from kBravo and starts with 'b'.
    EXPECT_EQ(*ov_archive_find_entry(archive, "readme")->data, 'a');
    ov_archive_free(archive);
}

TEST(ArchiveBuilder, ReadsEntriesFromSourceFiles) {
    std::string dir = scratch_directory("archive_build_source");
    std::string source = dir + "/payload.bin";
    FILE *file = fopen(source.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    fputs("from a file", file);
    // The file must be closed before the build, because until then the text may still sit in the
    // stdio buffer and the builder would read an empty file.
    fclose(file);
    // An entry with null data and a source path takes its bytes and size from the file, so the 0
    // given here becomes 11 in the image. The path string has to outlive the build call.
    const ov_archive_entry_spec entries[] = {{"lib/payload.bin", 3, 0, nullptr, 0, source.c_str()},
                                             {"empty", 2, 0, kAlpha, 0, nullptr}};
    built image;
    build({1, nullptr, 0, entries, 2, nullptr}, &image);
    ASSERT_TRUE(image.ok) << image.error.message;
    raw_archive expected;
    // The raw entries list path, data, kind and attributes, already in sorted order. The image
    // must not reveal which entry came from a file and which from memory.
    expected.entries = {{"empty", "", 2, 0}, {"lib/payload.bin", "from a file", 3, 0}};
    EXPECT_EQ(image.data(), assemble(expected));

    std::string missing = dir + "/missing";
    const ov_archive_entry_spec bad = {"m", 2, 0, nullptr, 0, missing.c_str()};
    built failed;
    build({1, nullptr, 0, &bad, 1, nullptr}, &failed);
    EXPECT_FALSE(failed.ok);
    // A failed read leaves no image behind, even though the specification itself was valid.
    EXPECT_EQ(failed.image, nullptr);
    EXPECT_STREQ(failed.error.code, "OVA8002");
    EXPECT_EQ(std::string(failed.error.message),
              "cannot open '" + missing + "': No such file or directory");
}

// Each case names the one refusal expected. Where a specification has two problems, the expected
// message fixes which check comes first.
TEST(ArchiveBuilder, RefusesBadSpecificationsInOrder) {
    // One-element arrays that some cases pass with a count of 4097 or 100001. The count limit must
    // therefore be tested before the array is walked, or the builder would read past its end.
    static const ov_archive_metadata_field good_field[] = {{"name", "x"}};
    static const ov_archive_entry_spec good_entry[] = {{"a", 2, 0, kAlpha, 1, nullptr}};
    // The length of 4 makes this a real signature, so the empty signer counts. With length 0 it
    // would be taken as unsigned.
    static const ov_archive_signature_spec empty_signer = {"ed25519", "", kSig, 4};
    static const ov_archive_signature_spec no_bytes = {"ed25519", "me", nullptr, 4};
    // "bad key" would sort before "name", yet the expected message says index 1. The index refers
    // to the caller's order, not the sorted one.
    static const ov_archive_metadata_field blank_key[] = {{"name", "x"}, {"bad key", "y"}};
    static const ov_archive_metadata_field null_value[] = {{"name", nullptr}};
    // The two "b" keys are not neighbours as given, so comparing adjacent fields before sorting
    // would miss them.
    static const ov_archive_metadata_field duplicate_key[] = {{"b", "1"}, {"a", "2"}, {"b", "3"}};
    static const ov_archive_entry_spec both_sources[] = {{"a", 2, 0, kAlpha, 1, "/etc/hostname"}};
    // Null data with no source path is refused even at size 0; an empty entry needs a non-null
    // data pointer.
    static const ov_archive_entry_spec no_source[] = {{"a", 2, 0, nullptr, 0, nullptr}};
    static const ov_archive_entry_spec bad_kind[] = {{"a", 2, 0, kAlpha, 1, nullptr},
                                                     {"b", 0, 0, kAlpha, 1, nullptr}};
    static const ov_archive_entry_spec bad_path[] = {{"../a", 2, 0, kAlpha, 1, nullptr}};
    static const ov_archive_entry_spec duplicate_path[] = {{"x/y", 2, 0, kAlpha, 1, nullptr},
                                                           {"x/y", 2, 0, kBravo, 1, nullptr}};
    // The size is 2^30 + 1, one byte above the limit, while kAlpha holds 5 bytes. The refusal has
    // to come before the data is read.
    static const ov_archive_entry_spec oversized[] = {
        {"big", 2, 0, kAlpha, 1073741825ull, nullptr}};
    // The second size passes the total before its bytes would be read.
    static const ov_archive_entry_spec overflowing[] = {
        {"a", 2, 0, kAlpha, 1, nullptr}, {"b", 2, 0, kAlpha, 1073741824ull, nullptr}};
    const struct {
        const char *name;
        ov_archive_build_spec spec;
        uint32_t status;
        const char *message;
    } cases[] = {
        {"kind 3", {3, nullptr, 0, nullptr, 0, nullptr}, 1, "invalid archive build specification"},
        {"count without array",
         {1, nullptr, 1, nullptr, 0, nullptr},
         1,
         "invalid archive build specification"},
        {"empty signer",
         {1, good_field, 1, good_entry, 1, &empty_signer},
         1,
         "invalid archive signature specification"},
        {"signature without bytes",
         {1, good_field, 1, good_entry, 1, &no_bytes},
         1,
         "invalid archive signature specification"},
        {"too many fields",
         {1, good_field, 4097, good_entry, 1, nullptr},
         7,
         "archive metadata field count exceeds 4096"},
        // Field problems come before entry problems.
        {"key with a blank",
         {1, blank_key, 2, bad_path, 1, nullptr},
         1,
         "invalid archive metadata field at index 1"},
        {"missing value",
         {1, null_value, 1, nullptr, 0, nullptr},
         1,
         "invalid archive metadata field at index 0"},
        {"duplicate key",
         {1, duplicate_key, 3, nullptr, 0, nullptr},
         1,
         "duplicate archive metadata key 'b'"},
        {"too many entries",
         {1, nullptr, 0, good_entry, 100001, nullptr},
         7,
         "archive entry count exceeds 100000"},
        {"both sources",
         {1, nullptr, 0, both_sources, 1, nullptr},
         1,
         "invalid archive entry specification at index 0"},
        {"no source",
         {1, nullptr, 0, no_source, 1, nullptr},
         1,
         "invalid archive entry specification at index 0"},
        {"kind 0",
         {1, nullptr, 0, bad_kind, 2, nullptr},
         1,
         "invalid archive entry specification at index 1"},
        {"dot-dot path",
         {1, nullptr, 0, bad_path, 1, nullptr},
         1,
         "invalid archive entry specification at index 0"},
        {"duplicate path",
         {1, nullptr, 0, duplicate_path, 2, nullptr},
         1,
         "duplicate archive entry path 'x/y'"},
        {"entry above 1 GiB",
         {1, nullptr, 0, oversized, 1, nullptr},
         7,
         "archive entry 'big' exceeds the file-size limit"},
        {"data above 1 GiB",
         {1, nullptr, 0, overflowing, 2, nullptr},
         7,
         "archive data exceeds the file-size limit"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        built image;
        build(c.spec, &image);
        EXPECT_FALSE(image.ok);
        // A refusal leaves the image null and the size 0, so the caller has nothing to release.
        EXPECT_EQ(image.image, nullptr);
        EXPECT_EQ(image.size, 0u);
        EXPECT_EQ(image.error.status, c.status);
        // The table uses two statuses: 1 for an invalid specification, with OVA8001, and 7 for an
        // exceeded limit, with OVA8008.
        EXPECT_STREQ(image.error.code, c.status == 1 ? "OVA8001" : "OVA8008");
        EXPECT_EQ(image.error.offset, 0u);
        EXPECT_STREQ(image.error.message, c.message);
    }
}

TEST(ArchiveBuilder, RefusesAnImageAboveOneGibibyte) {
    // 65 values of 16 MiB pass every per-field limit, but not the image limit;
    // the refusal comes before anything of that size is allocated.
    std::string value(16777216, 'v');
    std::vector<std::string> keys;
    std::vector<ov_archive_metadata_field> fields;
    for (int i = 0; i < 65; ++i)
        keys.push_back("k" + std::to_string(i));
    // The pointers are taken in a second loop, once `keys` has stopped growing. Growth can move
    // the strings, and a short string keeps its text inside the object, so earlier c_str()
    // pointers would dangle. All fields share the one 16 MiB value.
    for (const std::string &key : keys)
        fields.push_back({key.c_str(), value.c_str()});
    built image;
    // 64 values of 16 MiB already make 1073741824 bytes, exactly 1 GiB, so the 65th passes the
    // limit whatever the keys and header add.
    build({1, fields.data(), fields.size(), nullptr, 0, nullptr}, &image);
    EXPECT_FALSE(image.ok);
    EXPECT_STREQ(image.error.code, "OVA8008");
    EXPECT_STREQ(image.error.message, "archive size overflow or configured size limit exceeded");
}

}  // namespace
