// The archive reader: every refusal with its status, code, offset and
// message, and the behaviour of a successfully opened archive.
#include <string.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "host/archive.h"
#include "host/support/archive_images.h"
#include "runtime/sha256.h"

using namespace archive_test;

namespace {

// Owns one open attempt: the archive, if there is one, and the error record. After a refusal the
// archive is null, and the destructor passes that null to ov_archive_free.
struct opened {
    ov_archive *archive = nullptr;
    ov_archive_error error;
    opened() { ov_archive_error_init(&error); }
    ~opened() {
        ov_archive_free(archive);
        ov_archive_error_free(&error);
    }
};

// The null argument is the origin name, which the archive then reports as "<memory>". Kind 0
// accepts either container kind; 1 or 2 demands that one.
void open_image(const bytes &image, uint32_t kind, opened *out) {
    out->archive = ov_archive_open_memory(image.data(), image.size(), nullptr, kind, &out->error);
}

// The assembler writes the path as given, without checking it, so malformed paths reach the
// reader. As the first record starts at table offset 0 and has 64 fixed bytes, the path ends at 64
// plus its length.
raw_archive single_entry(const std::string &path) {
    raw_archive archive;
    archive.entries = {{path, "x"}};
    return archive;
}

// One malformed image and the exact error it must produce. The image is a function, so it is built
// inside the loop, after the case name has been put on the trace.
struct refusal {
    const char *name;
    std::function<bytes()> image;
    uint32_t status;
    const char *code;
    // The base depends on the check. Header and metadata record errors count from the start of the
    // image; entry record errors from the entry table, digest errors from the data region, and
    // errors inside metadata or signature strings from their own region.
    uint64_t offset;
    std::string message;
};

// The regions of the sample are 128 bytes of header, 40 of metadata (4 + 16 + 20), 142 of entry
// table (69 + 73), 11 of data and 33 of signature block (16 + 7 + 6 + 4), 354 in all. The numbers
// in the cases below follow from these sizes.
bytes sample() {
    return assemble(sample_archive());
}

// The sample with one change made after assembly; `seal` recomputes the id
// so that the change reaches the checks behind it.
bytes changed(const std::function<void(bytes &)> &change, bool seal) {
    bytes image = sample();
    change(image);
    // Without a new id, a change in metadata, table or data stops at the checksum mismatch at
    // offset 64. Header cases pass false and still get their own error, since those checks come
    // before the id is compared.
    if (seal)
        reseal(image);
    return image;
}

// One message covers three problems: a path that breaks the rule, a duplicate, and a wrong order.
const std::string kBadPaths = "archive paths are invalid, duplicated, or not canonical";

TEST(ArchiveReader, RefusesMalformedImagesWithCodeAndOffset) {
    const refusal cases[] = {
        // Identity and digests.
        {"flipped data byte",
         [] { return changed([](bytes &b) { b[layout_of(b).data_at] ^= 1; }, false); }, 8,
         "OVA8009", 64, "archive identity checksum mismatch"},
        {"flipped metadata byte", [] { return changed([](bytes &b) { b[140] ^= 0x20; }, false); },
         8, "OVA8009", 64, "archive identity checksum mismatch"},
        {"wrong entry digest",
         [] { return changed([](bytes &b) { b[layout_of(b).data_at + 5] ^= 1; }, true); }, 8,
         "OVA8009", 5, "entry checksum mismatch for 'dir/b.bin'"},
        // Canonical order.
        {"unsorted keys",
         [] {
             // Each field takes 8 bytes of lengths plus two 1-byte texts, so two fields and the
             // 4-byte count end at 24. The offset is just behind the field that breaks the order,
             // not at its start.
             raw_archive a;
             a.fields = {{"b", "1"}, {"a", "2"}};
             return assemble(a);
         },
         6, "OVA8007", 128 + 24, "archive metadata keys are duplicated or not canonical"},
        {"duplicate keys",
         [] {
             raw_archive a;
             a.fields = {{"a", "1"}, {"a", "2"}};
             return assemble(a);
         },
         6, "OVA8007", 128 + 24, "archive metadata keys are duplicated or not canonical"},
        {"unsorted paths",
         [] {
             // The first record takes 64 + 1 = 65 bytes. The error points behind the second path,
             // at 65 + 64 + 1 = 130 in the table.
             raw_archive a;
             a.entries = {{"b", "1"}, {"a", "2"}};
             return assemble(a);
         },
         6, "OVA8007", 65 + 64 + 1, kBadPaths},
        {"duplicate paths",
         [] {
             // The data differs, so the path alone makes the two entries duplicates.
             raw_archive a;
             a.entries = {{"a", "1"}, {"a", "2"}};
             return assemble(a);
         },
         6, "OVA8007", 65 + 64 + 1, kBadPaths},
        // The relative path rule; the offset is just after the path.
        {"absolute path", [] { return assemble(single_entry("/etc/passwd")); }, 6, "OVA8007",
         64 + 11, kBadPaths},
        {"dot-dot segment", [] { return assemble(single_entry("a/../b")); }, 6, "OVA8007", 64 + 6,
         kBadPaths},
        {"dot-dot alone", [] { return assemble(single_entry("..")); }, 6, "OVA8007", 64 + 2,
         kBadPaths},
        {"dot segment", [] { return assemble(single_entry("a/./b")); }, 6, "OVA8007", 64 + 5,
         kBadPaths},
        {"empty segment", [] { return assemble(single_entry("a//b")); }, 6, "OVA8007", 64 + 4,
         kBadPaths},
        {"trailing slash", [] { return assemble(single_entry("a/")); }, 6, "OVA8007", 64 + 2,
         kBadPaths},
        {"backslash", [] { return assemble(single_entry("a\\b")); }, 6, "OVA8007", 64 + 3,
         kBadPaths},
        {"tab", [] { return assemble(single_entry("a\tb")); }, 6, "OVA8007", 64 + 3, kBadPaths},
        {"delete byte", [] { return assemble(single_entry("a\x7f")); }, 6, "OVA8007", 64 + 2,
         kBadPaths},
        // A NUL would hide bytes behind the visible path: refused at the record.
        {"NUL in path", [] { return assemble(single_entry(std::string("a\0b", 3))); }, 6, "OVA8007",
         0, kBadPaths},
        // Metadata texts and keys.
        {"invalid key",
         [] {
             // After the 4-byte count and 8 bytes of lengths come 7 bytes of key and 1 of value,
             // so the offset again lies behind the whole field.
             raw_archive a;
             a.fields = {{"bad key", "v"}};
             return assemble(a);
         },
         6, "OVA8007", 128 + 4 + 8 + 8, "invalid archive metadata key 'bad key'"},
        {"key of 256 bytes",
         [] {
             raw_archive a;
             // One byte longer than the longest accepted key. The message quotes just the first 64
             // characters, which keeps an oversized key from filling it.
             a.fields = {{std::string(256, 'k'), ""}};
             return assemble(a);
         },
         6, "OVA8007", 128 + 4 + 8 + 256,
         "invalid archive metadata key '" + std::string(64, 'k') + "...'"},
        {"NUL in value",
         [] {
             raw_archive a;
             // The explicit length of 3 keeps the NUL in the string; a plain literal would end at
             // "a". The offset 4 + 8 + 1 = 13 is where the value starts, not where the NUL sits.
             a.fields = {{"k", std::string("a\0b", 3)}};
             return assemble(a);
         },
         6, "OVA8007", 4 + 8 + 1, "embedded NUL in archive string"},
        {"value past the region",
         [] { return changed([](bytes &b) { put_u32(b, 128 + 4 + 4, 5000); }, true); }, 5,
         "OVA8006", 4 + 8 + 4, "truncated or oversized archive string"},
        {"field count above 4096",
         [] { return changed([](bytes &b) { put_u32(b, 128, 4097); }, true); }, 7, "OVA8008", 128,
         "archive metadata field count exceeds the limit"},
        {"field count past the region",
         [] { return changed([](bytes &b) { put_u32(b, 128, 3); }, true); }, 5, "OVA8006", 128 + 40,
         "truncated archive metadata record"},
        {"trailing metadata bytes",
         [] { return changed([](bytes &b) { put_u32(b, 128, 1); }, true); }, 6, "OVA8007", 128 + 20,
         "trailing bytes in archive metadata"},
        // Entry records.
        {"entry offset not contiguous",
         [] { return changed([](bytes &b) { put_u64(b, layout_of(b).table_at + 16, 1); }, true); },
         6, "OVA8007", 0, "invalid archive entry record 0"},
        {"entry size beyond the data region",
         [] {
             // The size field is at byte 24 of the second record, which starts at 69. This entry
             // has data offset 5, and 5 + (2^64 - 1) wraps to 4, so a bound check on the plain sum
             // would let it pass.
             return changed([](bytes &b) { put_u64(b, layout_of(b).table_at + 69 + 24, ~0ull); },
                            true);
         },
         6, "OVA8007", 69, "invalid archive entry record 1"},
        {"entry kind 5",
         [] { return changed([](bytes &b) { put_u32(b, layout_of(b).table_at + 4, 5); }, true); },
         6, "OVA8007", 0, "invalid archive entry record 0"},
        {"entry path of 4097 bytes",
         [] { return changed([](bytes &b) { put_u32(b, layout_of(b).table_at, 4097); }, true); }, 6,
         "OVA8007", 0, "invalid archive entry record 0"},
        {"entry path past the table",
         [] {
             // A length of 200 is within the 4096 limit for paths, but 69 + 64 + 200 = 333 is
             // beyond the 142 bytes of the table. The error points at 133, where the path begins.
             return changed([](bytes &b) { put_u32(b, layout_of(b).table_at + 69, 200); }, true);
         },
         5, "OVA8006", 69 + 64, "truncated archive entry path"},
        {"entry count past the table",
         [] { return changed([](bytes &b) { put_u32(b, 20, 3); }, true); }, 5, "OVA8006", 142,
         "truncated archive entry table"},
        {"fewer entries than the table holds",
         [] { return changed([](bytes &b) { put_u32(b, 20, 1); }, true); }, 6, "OVA8007", 69,
         "archive entry table or data region has trailing bytes"},
        // Header and region sizes.
        {"truncated below the header",
         [] {
             bytes b = sample();
             b.resize(100);
             return b;
         },
         5, "OVA8006", 0, "invalid or truncated archive image"},
        {"one byte cut off",
         [] {
             // The header still records the old total size, so the missing byte shows up in the
             // header check before any region is looked at.
             bytes b = sample();
             b.pop_back();
             return b;
         },
         6, "OVA8007", 12, "invalid Zarno archive header"},
        {"only the header",
         [] {
             bytes b = assemble(raw_archive{});
             b.resize(128);
             // Metadata size 0, content end 128 and total size 128 agree with each other, so the
             // size checks pass. The refusal then comes from the missing 4-byte field count, which
             // even an empty archive needs.
             put_u64(b, 24, 0);
             put_u64(b, 48, 128);
             put_u64(b, 56, 128);
             // The id has to be computed after the header edits, or the image could be refused for
             // its checksum instead.
             reseal(b);
             return b;
         },
         5, "OVA8006", 128, "truncated archive metadata"},
        {"wrong magic", [] { return changed([](bytes &b) { b[0] = 'X'; }, false); }, 3, "OVA8004",
         0, "wrong Zarno archive magic"},
        {"format 2.0", [] { return changed([](bytes &b) { b[8] = 2; }, false); }, 4, "OVA8005", 8,
         "unsupported Zarno archive format 2.0"},
        {"flags 2", [] { return changed([](bytes &b) { put_u32(b, 16, 2); }, false); }, 6,
         "OVA8007", 12, "invalid Zarno archive header"},
        {"entry count above 100000",
         [] { return changed([](bytes &b) { put_u32(b, 20, 100001); }, false); }, 6, "OVA8007", 12,
         "invalid Zarno archive header"},
        {"reserved header word", [] { return changed([](bytes &b) { b[120] = 1; }, false); }, 6,
         "OVA8007", 12, "invalid Zarno archive header"},
        {"region sizes overflow",
         [] { return changed([](bytes &b) { put_u64(b, 24, ~0ull); }, false); }, 6, "OVA8007", 24,
         "inconsistent archive region sizes"},
        {"region sum above 2^64 - 129",
         [] {
             return changed(
                 [](bytes &b) {
                     // Makes the three region sizes add up to 2^64 - 128. That sum does not
                     // overflow by itself, but adding the 128-byte header wraps it to 0.
                     put_u64(b, 24, ~0ull - 127 - get_u64(b, 32) - get_u64(b, 40));
                     // The recorded content end matches the wrapped result, so a reader that
                     // compares the two without watching for overflow would accept the image.
                     put_u64(b, 48, 0);
                 },
                 false);
         },
         6, "OVA8007", 24, "inconsistent archive region sizes"},
        // The signature size wraps around when the content end is past the
        // image; the id would then be hashed beyond the buffer.
        {"content end past the image",
         [] {
             return changed(
                 [](bytes &b) {
                     // The data size grows from 11 to 1011 and the content end from 321 to 1321,
                     // so these two fields still agree with each other.
                     put_u64(b, 40, get_u64(b, 40) + 1000);
                     put_u64(b, 48, get_u64(b, 48) + 1000);
                     put_u64(b, 96, get_u64(b, 48));
                     // 354 - 1321 wraps to 2^64 - 967. Adding that to the signature offset 1321
                     // gives 354 again, the true image size, so the sum alone looks right. This
                     // line and the one before it read the content end after it was raised.
                     put_u64(b, 104, b.size() - get_u64(b, 48));
                 },
                 false);
         },
         6, "OVA8007", 24, "inconsistent archive region sizes"},
        {"unsigned with a signature offset",
         [] {
             bytes b = assemble(single_entry("a"));
             // The offset is the correct content end, but this image has no signature, and an
             // unsigned image may not name a signature position.
             put_u64(b, 96, get_u64(b, 48));
             return b;
         },
         6, "OVA8007", 24, "inconsistent archive region sizes"},
        // Signature block.
        {"empty signer",
         [] {
             // The assembler writes the empty signer as told. Signature texts are not part of the
             // id, so no reseal is needed to reach this check.
             raw_archive a = sample_archive();
             a.signature = raw_signature{"ed25519", "", "SIG!"};
             return assemble(a);
         },
         6, "OVA8007", 0, "invalid archive signature block"},
        {"empty signature",
         [] {
             raw_archive a = sample_archive();
             a.signature = raw_signature{"ed25519", "me", ""};
             return assemble(a);
         },
         6, "OVA8007", 0, "invalid archive signature block"},
        {"signature block of 15 bytes",
         [] {
             raw_archive a = sample_archive();
             // Three empty texts leave just the 16 fixed bytes of the block, so removing one byte
             // makes it too short for its own lengths.
             a.signature = raw_signature{"", "", ""};
             bytes b = assemble(a);
             b.pop_back();
             // The total size and the signature size are corrected to the shorter image. Otherwise
             // the header checks would refuse it and the block would not be examined.
             put_u64(b, 56, b.size());
             put_u64(b, 104, 15);
             return b;
         },
         5, "OVA8006", 0, "truncated archive signature block"},
        {"NUL in signer name",
         [] {
             raw_archive a = sample_archive();
             // As with metadata values, the offset is the start of the text: 16 fixed bytes plus
             // the 7 of "ed25519".
             a.signature = raw_signature{"ed25519", std::string("t\0m", 3), "SIG!"};
             return assemble(a);
         },
         6, "OVA8007", 16 + 7, "embedded NUL in archive string"},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.name);
        opened result;
        bytes image = c.image();
        // Kind 0 keeps the container kind out of play, so a case cannot fail for a kind mismatch
        // instead of its own defect.
        open_image(image, 0, &result);
        EXPECT_EQ(result.archive, nullptr);
        EXPECT_EQ(result.error.status, c.status);
        EXPECT_STREQ(result.error.code, c.code);
        EXPECT_EQ(result.error.offset, c.offset);
        // A missing message is compared as an empty text, which turns it into a normal test
        // failure instead of a null being read as a string.
        EXPECT_EQ(result.error.message != nullptr ? result.error.message : "", c.message);
    }
}

// The buffer has 128 bytes but the claimed size is 2^30 + 1, so the size limit must be tested
// before the image is read.
TEST(ArchiveReader, RefusesSizesAboveOneGibibyteBeforeReading) {
    uint8_t small[128] = {};
    opened result;
    result.archive = ov_archive_open_memory(small, 1073741825, nullptr, 0, &result.error);
    EXPECT_EQ(result.archive, nullptr);
    EXPECT_EQ(result.error.status, 7u);
    EXPECT_STREQ(result.error.code, "OVA8008");
    opened none;
    // A null image with a non-zero size is reported with status 5, the same as a truncated one.
    none.archive = ov_archive_open_memory(nullptr, 200, nullptr, 0, &none.error);
    EXPECT_EQ(none.error.status, 5u);
}

TEST(ArchiveReader, OpensTheSampleWithEverythingInStoredOrder) {
    bytes image = sample();
    opened result;
    open_image(image, 0, &result);
    ASSERT_NE(result.archive, nullptr) << result.error.message;
    const ov_archive *a = result.archive;
    // Byte 200 lies in the first entry record, since the table runs from 168 to 310. It is flipped
    // after opening, and what follows must still see the original content.
    image[200] ^= 0xff;  // the archive keeps its own copy
    EXPECT_EQ(a->kind, 1u);
    EXPECT_EQ(a->flags, 1u);
    EXPECT_STREQ(a->origin, "<memory>");
    ASSERT_EQ(a->metadata_count, 2u);
    EXPECT_STREQ(ov_archive_metadata_get(a, "version"), "1.0.0");
    EXPECT_STREQ(ov_archive_metadata_get(a, "name"), "demo");
    // Keys match by exact case, so "Name" does not find "name". The next lookup, "zzz", sorts
    // behind the last key and covers a search that runs off the end.
    EXPECT_EQ(ov_archive_metadata_get(a, "Name"), nullptr);
    EXPECT_EQ(ov_archive_metadata_get(a, "zzz"), nullptr);
    ASSERT_EQ(a->entry_count, 2u);
    const ov_archive_entry *b = ov_archive_find_entry(a, "dir/b.bin");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->kind, 1u);
    EXPECT_EQ(b->attributes, 7u);
    // Offsets count from the start of the data region, where "a.txt" takes the first 5 bytes.
    EXPECT_EQ(b->offset, 5u);
    EXPECT_EQ(std::string((const char *)b->data, b->size), "bravo!");
    // "dir" is a prefix of a stored path but not an entry itself; there are no implied
    // directories.
    EXPECT_EQ(ov_archive_find_entry(a, "dir"), nullptr);
    // The result points into the archive's own entry array, so it must not be used after the
    // archive has been freed.
    EXPECT_EQ(ov_archive_find_entry(a, "a.txt"), &a->entries[0]);
    EXPECT_STREQ(a->signature_algorithm, "ed25519");
    EXPECT_STREQ(a->signer, "tester");
    EXPECT_EQ(std::string((const char *)a->signature, a->signature_length), "SIG!");

    // 32 bytes make 64 hex digits, and the terminating NUL needs one more.
    char hex[65];
    ov_archive_id_hex(a, hex);
    EXPECT_EQ(strlen(hex), 64u);
    // Compares with a fresh sample, because `image` was altered above. The id is stored at bytes
    // 64 to 95 of the header.
    EXPECT_EQ(memcmp(a->archive_id, sample().data() + 64, 32), 0);
    // A null archive is accepted and gives an empty string, overwriting the earlier digits.
    ov_archive_id_hex(nullptr, hex);
    EXPECT_STREQ(hex, "");
}

TEST(ArchiveReader, SigningIdHashesTheDomainAndTheId) {
    // Fixed vectors: a change of a signing domain would void every signature.
    bytes image = assemble(raw_archive{});
    ASSERT_EQ(image.size(), 132u);
    opened package;
    open_image(image, 0, &package);
    ASSERT_NE(package.archive, nullptr);
    raw_archive app;
    // Kind is the one setting in which the two archives differ, and their signing ids must not be
    // the same.
    app.kind = 2;
    bytes app_image = assemble(app);
    opened application;
    open_image(app_image, 0, &application);
    ASSERT_NE(application.archive, nullptr);
    char package_hex[65], application_hex[65];
    ov_archive_signing_id_hex(package.archive, package_hex);
    ov_archive_signing_id_hex(application.archive, application_hex);
    EXPECT_NE(std::string(package_hex), std::string(application_hex));
    // 21 bytes of domain text, without its NUL, and the 32 raw bytes of the archive id make 53.
    // The hash covers the binary id, not its hex form.
    uint8_t message[53];
    memcpy(message, "ZARNO-PKG-SIGNING-V1:", 21);
    memcpy(message + 21, package.archive->archive_id, 32);
    uint8_t expected[32];
    ov_sha256(message, sizeof message, expected);
    EXPECT_EQ(memcmp(expected, package.archive->signing_id, 32), 0);
}

// The sample has kind 1. Requesting 0 accepts it and 1 matches it. Kind 3, which no container has,
// is reported as a mismatch like 2, not as a bad argument.
TEST(ArchiveReader, RequestedKindSelectsTheContainer) {
    bytes package = sample();
    const struct {
        uint32_t requested;
        bool opens;
    } cases[] = {{0, true}, {1, true}, {2, false}, {3, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.requested);
        opened result;
        open_image(package, c.requested, &result);
        EXPECT_EQ(result.archive != nullptr, c.opens);
        if (!c.opens) {
            EXPECT_STREQ(result.error.code, "OVA8004");
            EXPECT_STREQ(result.error.message,
                         "archive kind does not match the requested container type");
        }
    }
}

TEST(ArchiveReader, AcceptsTheEdgesOfEachRule) {
    // Each archive lies just inside a rule that the refusal table tests from outside. Segments
    // such as ".b", "b..c" and "..." are allowed because just "." and ".." as whole segments are
    // refused. The empty last entry starts at offset 4, exactly at the end of the data region, and
    // has to pass the bounds check.
    const struct {
        const char *name;
        raw_archive archive;
    } cases[] = {
        {"smallest archive", raw_archive{}},
        {"dots inside names", single_entry("a/.b/b..c/...")},
        {"bytes above 127", single_entry("caf\xc3\xa9/\xff")},
        {"255-byte key", raw_archive{1, {{std::string(255, 'k'), ""}}, {}, {}}},
        {"keys differing in case", raw_archive{1, {{"A", "1"}, {"a", "2"}}, {}, {}}},
        {"empty last entry", raw_archive{2, {}, {{"a", "data"}, {"b", ""}}, {}}},
        {"entry kind 4", raw_archive{2, {}, {{"x", "1", 4, 0xffffffffu}}, {}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        opened result;
        open_image(assemble(c.archive), 0, &result);
        EXPECT_NE(result.archive, nullptr) << (result.error.message ? result.error.message : "");
        EXPECT_EQ(result.error.status, 0u);
    }
}

TEST(ArchiveReader, ChangingOnlyTheSignatureKeepsTheId) {
    raw_archive first = sample_archive();
    raw_archive second = sample_archive();
    // The longer texts also change the total size and the signature size, so the comparison shows
    // that neither of these enters the id.
    second.signature = raw_signature{"rsa-pss", "other", "SIGNATURE BYTES, LONGER"};
    opened a, b;
    open_image(assemble(first), 0, &a);
    open_image(assemble(second), 0, &b);
    ASSERT_NE(a.archive, nullptr);
    ASSERT_NE(b.archive, nullptr);
    EXPECT_EQ(memcmp(a.archive->archive_id, b.archive->archive_id, 32), 0);
    EXPECT_EQ(memcmp(a.archive->signing_id, b.archive->signing_id, 32), 0);
    // A same-length change of the signature bytes alone, no reseal.
    bytes image = assemble(first);
    // The signature bytes are the last thing in the image. Opening still succeeds, so a successful
    // open checks the form of the signature block and says nothing about whether the signature is
    // genuine.
    image.back() ^= 0x55;
    opened c;
    open_image(image, 0, &c);
    EXPECT_NE(c.archive, nullptr);
}

// Calls the path rule directly, on C strings. A null pointer counts as an invalid path, and so
// does an empty text.
TEST(ArchiveReader, RelativePathRuleOnTexts) {
    const struct {
        const char *path;
        bool valid;
    } cases[] = {
        {"a", true},     {"a/b/c.txt", true}, {"a/.b", true},  {"a/b..c", true},
        {"", false},     {"/a", false},       {"a/", false},   {"a//b", false},
        {".", false},    {"a/./b", false},    {"../a", false}, {"a\\b", false},
        {"a\tb", false}, {"a\x1f", false},    {"\x7f", false}, {nullptr, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path ? c.path : "(null)");
        EXPECT_EQ(ov_archive_valid_relative_path(c.path), c.valid);
    }
    // 4096 bytes is the longest valid path, not counting the NUL. Entry records have the same
    // limit: one with a path length of 4097 is refused above.
    std::string longest(4096, 'a');
    EXPECT_TRUE(ov_archive_valid_relative_path(longest.c_str()));
    longest.push_back('a');
    EXPECT_FALSE(ov_archive_valid_relative_path(longest.c_str()));
}

// Problems with the path or the file are reported before any archive check. An empty path is an
// argument error, OVA8001; a path that cannot be read as a regular file gives OVA8002.
TEST(ArchiveReader, OpenFileReportsPathProblems) {
    opened empty;
    empty.archive = ov_archive_open_file("", 0, &empty.error);
    EXPECT_STREQ(empty.error.code, "OVA8001");
    EXPECT_STREQ(empty.error.message, "archive path is required");

    std::string dir = scratch_directory("archive_read_open_file");
    std::string missing = dir + "/missing.zpkg";
    opened absent;
    absent.archive = ov_archive_open_file(missing.c_str(), 0, &absent.error);
    EXPECT_EQ(absent.error.status, 2u);
    EXPECT_STREQ(absent.error.code, "OVA8002");
    EXPECT_EQ(std::string(absent.error.message),
              "cannot open '" + missing + "': No such file or directory");

    // The directory exists, so the refusal comes from the file type and not from a failed lookup,
    // though the code is the same.
    opened directory;
    directory.archive = ov_archive_open_file(dir.c_str(), 0, &directory.error);
    EXPECT_STREQ(directory.error.code, "OVA8002");
    EXPECT_EQ(std::string(directory.error.message), "cannot open '" + dir + "': not a regular file");

    std::string path = dir + "/sample.zpkg";
    bytes image = sample();
    FILE *file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    fwrite(image.data(), 1, image.size(), file);
    // Closing writes out the buffered bytes; opening earlier could find a shorter file and refuse
    // it.
    fclose(file);
    opened present;
    present.archive = ov_archive_open_file(path.c_str(), 1, &present.error);
    ASSERT_NE(present.archive, nullptr);
    // An archive opened from a file reports that path as its origin, where one opened from memory
    // says "<memory>".
    EXPECT_EQ(std::string(present.archive->origin), path);
}

// The message must hold the whole formatted text, here 2003 characters, while the code is cut to
// its first 15: "OVA8002-AND-MOR".
TEST(ArchiveReader, ErrorMessagesAreWhole) {
    ov_archive_error error;
    ov_archive_error_init(&error);
    std::string long_text(2000, 'x');
    ov_archive_error_set(&error, 2, 9, "OVA8002-AND-MORE-TEXT", "%s|%d", long_text.c_str(), 42);
    EXPECT_EQ(std::string(error.message), long_text + "|42");
    EXPECT_STREQ(error.code, "OVA8002-AND-MOR");
    EXPECT_EQ(error.offset, 9u);
    // A null format selects the default text. The record still holds the long message from the
    // first call, so setting an error again replaces what was there.
    ov_archive_error_set(&error, 1, 0, "OVA8001", nullptr);
    EXPECT_STREQ(error.message, "archive error");
    // Freeing also resets the message to null and the status to 0, so the record no longer looks
    // like an error.
    ov_archive_error_free(&error);
    EXPECT_EQ(error.message, nullptr);
    EXPECT_EQ(error.status, 0u);
    // A null record is accepted and the error is dropped, which lets callers that want no details
    // pass null.
    ov_archive_error_set(nullptr, 1, 0, "OVA8001", "ignored");
}

}  // namespace
