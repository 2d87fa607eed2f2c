// Writing archives and files: atomic replacement, re-signing, extraction and
// copies, and what a failed write leaves behind.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "host/archive.h"
#include "host/support/archive_images.h"

using namespace archive_test;
namespace fs = std::filesystem;

namespace {

// Owns one C error record for the length of a test. The overloaded & hands out the inner record,
// so "&error" can go straight to the C calls, and one object serves several calls in a row.
struct error_record {
    ov_archive_error error;
    error_record() { ov_archive_error_init(&error); }
    ~error_record() { ov_archive_error_free(&error); }
    ov_archive_error *operator&() { return &error; }
    // A record without a message reads as an empty string, because building a std::string from a
    // null pointer is undefined.
    std::string message() const { return error.message != nullptr ? error.message : ""; }
};

const uint8_t kAlpha[] = {'a', 'l', 'p', 'h', 'a'};
const uint8_t kBravo[] = {'b', 'r', 'a', 'v', 'o', '!'};
const uint8_t kSig[] = {'S', 'I', 'G', '!'};

// The fields and entries here must describe the same archive as sample_archive(): the first test
// compares the written file with that image byte for byte.
const ov_archive_metadata_field kFields[] = {{"name", "demo"}, {"version", "1.0.0"}};
const ov_archive_entry_spec kEntries[] = {{"a.txt", 2, 0, kAlpha, sizeof kAlpha, nullptr},
                                          {"dir/b.bin", 1, 7, kBravo, sizeof kBravo, nullptr}};

// Every name in `dir`, to see that no temporary is left behind.
std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &item : fs::directory_iterator(dir))
        names.push_back(item.path().filename());
    // Directory iteration has no fixed order, so the names are sorted and callers list theirs
    // alphabetically. Subdirectories are named but not entered.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ArchiveWriter, WritesAndResignsKeepingTheArchiveId) {
    std::string dir = scratch_directory("archive_write_resign");
    std::string path = dir + "/app.zpkg";
    const ov_archive_signature_spec first = {"ed25519", "tester", kSig, sizeof kSig};
    error_record error;
    const ov_archive_build_spec spec = {1, kFields, 2, kEntries, 2, &first};
    ASSERT_TRUE(ov_archive_write_file(&spec, path.c_str(), &error)) << error.message();
    // Comparing the whole file also pins layout and padding, which reading the fields back would
    // not show.
    bytes expected = assemble(sample_archive());
    EXPECT_EQ(read_whole(path), std::string(expected.begin(), expected.end()));

    ov_archive *signed_archive = ov_archive_open_file(path.c_str(), 1, &error);
    ASSERT_NE(signed_archive, nullptr);

    // A new signature of another length, then none at all.
    const uint8_t longer[] = "a rather longer signature";
    const ov_archive_signature_spec second = {"rsa-pss-sha256", "release-key", longer,
                                              sizeof longer};
    std::string resigned = dir + "/resigned.zpkg";
    std::string unsigned_path = dir + "/unsigned.zpkg";
    // Both rewrites start from the same open archive and go to new paths, so the original stays
    // available for the id comparisons below.
    ASSERT_TRUE(ov_archive_rewrite_signature(signed_archive, &second, resigned.c_str(), &error));
    ASSERT_TRUE(
        ov_archive_rewrite_signature(signed_archive, nullptr, unsigned_path.c_str(), &error));
    ov_archive *a = ov_archive_open_file(resigned.c_str(), 0, &error);
    ov_archive *b = ov_archive_open_file(unsigned_path.c_str(), 0, &error);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The id must not depend on the signature: replaced or removed, all 32 bytes stay the same.
    EXPECT_EQ(memcmp(a->archive_id, signed_archive->archive_id, 32), 0);
    EXPECT_EQ(memcmp(b->archive_id, signed_archive->archive_id, 32), 0);
    EXPECT_STREQ(a->signer, "release-key");
    EXPECT_EQ(b->flags, 0u);
    EXPECT_EQ(b->signer, nullptr);
    // Without a signature, the two 64-bit values at byte offsets 96 and 104 of the image must be
    // zero.
    EXPECT_EQ(get_u64(bytes(b->image, b->image + b->image_size), 96), 0u);
    EXPECT_EQ(get_u64(bytes(b->image, b->image + b->image_size), 104), 0u);
    // Same content without a signature: exactly the unsigned build.
    raw_archive plain = sample_archive();
    plain.signature.reset();
    EXPECT_EQ(bytes(b->image, b->image + b->image_size), assemble(plain));
    ov_archive_free(a);
    ov_archive_free(b);
    ov_archive_free(signed_archive);
    // The list is exact, so a temporary left by any of the three writes would appear as a fourth
    // name.
    EXPECT_EQ(names_in(dir),
              (std::vector<std::string>{"app.zpkg", "resigned.zpkg", "unsigned.zpkg"}));
}

TEST(ArchiveWriter, ExtractsEntriesCreatingDirectories) {
    std::string dir = scratch_directory("archive_write_extract");
    bytes image = assemble(sample_archive());
    error_record error;
    ov_archive *archive = ov_archive_open_memory(image.data(), image.size(), nullptr, 0, &error);
    ASSERT_NE(archive, nullptr);
    const ov_archive_entry *entry = ov_archive_find_entry(archive, "dir/b.bin");
    // Neither "one" nor "two" exists yet, so the extraction has to create two levels of parents.
    std::string nested = dir + "/one/two/b.bin";
    ASSERT_TRUE(ov_archive_extract_entry(archive, entry, nested.c_str(), &error))
        << error.message();
    EXPECT_EQ(read_whole(nested), "bravo!");

    // Replacing an existing file, and a path with no directory part, which
    // lands in the current directory.
    std::string previous = fs::current_path();
    fs::current_path(dir);
    ASSERT_TRUE(ov_archive_extract_entry(archive, &archive->entries[0], "plain.txt", &error));
    // This goes over the result of the line above, so the file must end as "bravo!" with nothing
    // left of "alpha".
    ASSERT_TRUE(ov_archive_extract_entry(archive, &archive->entries[1], "plain.txt", &error));
    fs::current_path(previous);
    EXPECT_EQ(read_whole(dir + "/plain.txt"), "bravo!");
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"one", "plain.txt"}));

    EXPECT_FALSE(ov_archive_extract_entry(archive, entry, "", &error));
    EXPECT_STREQ(error.error.code, "OVA8001");
    EXPECT_EQ(error.message(), "archive entry and destination are required");
    ov_archive_free(archive);
}

TEST(ArchiveWriter, CopiesFilesAtomically) {
    std::string dir = scratch_directory("archive_write_copy");
    std::string source = dir + "/source.bin";
    // The length is given because the text holds a zero byte: 6 + 1 + 7 + 1 = 15. Without it the
    // string would stop after "binary".
    std::string content("binary\0content\xff", 15);
    {
        FILE *file = fopen(source.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        fwrite(content.data(), 1, content.size(), file);
        // Closing flushes the buffered bytes; the copy below opens the file by path and would
        // otherwise miss them.
        fclose(file);
    }
    std::string target = dir + "/copies/target.bin";
    error_record error;
    ASSERT_TRUE(ov_archive_copy_file_atomic(source.c_str(), target.c_str(), &error));
    EXPECT_EQ(read_whole(target), content);

    std::string empty = dir + "/empty";
    fclose(fopen(empty.c_str(), "wb"));
    // The target still holds the 15 bytes of the first copy, so an empty source must replace them
    // and not count as nothing to do.
    ASSERT_TRUE(ov_archive_copy_file_atomic(empty.c_str(), target.c_str(), &error));
    EXPECT_EQ(read_whole(target), "");

    EXPECT_FALSE(ov_archive_copy_file_atomic(nullptr, target.c_str(), &error));
    EXPECT_EQ(error.message(), "source and destination paths are required");
    std::string missing = dir + "/missing";
    // A source that cannot be read is reported with its own code, and the failure must come before
    // the target is replaced.
    EXPECT_FALSE(ov_archive_copy_file_atomic(missing.c_str(), target.c_str(), &error));
    EXPECT_STREQ(error.error.code, "OVA8002");
    EXPECT_EQ(read_whole(target), "");  // untouched
}

TEST(ArchiveWriter, NewFilesGetTheOrdinaryModeAndNoTemporaryRemains) {
    std::string dir = scratch_directory("archive_write_mode");
    std::string path = dir + "/file";
    // With this mask an ordinary new file gets 0666 & ~027 = 0640. A private temporary of mode
    // 0600, renamed as it is, would fail the check below.
    mode_t previous = umask(027);
    error_record error;
    bool written = write_bytes_atomic(path.c_str(), "x", 1, &error);
    // The mask is process-wide, so it is restored before the first assertion that could leave the
    // test early.
    umask(previous);
    ASSERT_TRUE(written);
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // The mask 07777 drops the file type bits from st_mode and keeps the permission and special
    // bits.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"file"});
}

TEST(ArchiveWriter, ReplacesALinkAtTheTargetWithoutWritingThroughIt) {
    // The rename puts a new file in the link's place; the file the link
    // pointed at is left alone.
    std::string dir = scratch_directory("archive_write_link");
    std::string victim = dir + "/victim";
    std::string link = dir + "/out.zpkg";
    // The victim starts empty, so a write that followed the link would show up as "new" in it.
    fclose(fopen(victim.c_str(), "wb"));
    fs::create_symlink(victim, link);
    error_record error;
    ASSERT_TRUE(write_bytes_atomic(link.c_str(), "new", 3, &error));
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(read_whole(link), "new");
    EXPECT_EQ(read_whole(victim), "");
}

TEST(ArchiveWriter, FailuresNameTheTargetAndLeaveNothingBehind) {
    std::string dir = scratch_directory("archive_write_failures");
    std::string blocker = dir + "/blocker";
    fclose(fopen(blocker.c_str(), "wb"));
    error_record error;
    // A file stands where the parent directory should be.
    std::string below_file = blocker + "/sub/out";
    // The blocker is a regular file, so "sub" cannot be made under it. The message must name the
    // full target, not the directory that failed.
    EXPECT_FALSE(write_bytes_atomic(below_file.c_str(), "x", 1, &error));
    EXPECT_EQ(error.error.status, 2u);
    EXPECT_EQ(error.message(), "cannot create destination directory for '" + below_file + "'");
    // A directory stands at the target: the rename fails, the temporary goes.
    std::string occupied = dir + "/occupied";
    // The inner directory keeps the target from being empty, so neither a rename nor a plain rmdir
    // could clear the way.
    fs::create_directories(occupied + "/inside");
    EXPECT_FALSE(write_bytes_atomic(occupied.c_str(), "x", 1, &error));
    EXPECT_EQ(error.message(), "cannot atomically write '" + occupied + "'");
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"blocker", "occupied"}));

    const ov_archive_build_spec spec = {1, nullptr, 0, nullptr, 0, nullptr};
    EXPECT_FALSE(ov_archive_write_file(&spec, "", &error));
    EXPECT_EQ(error.message(), "archive output path is required");
    // A null signature is valid here and means removal, as in the first test; the refusal comes
    // from the null archive.
    EXPECT_FALSE(ov_archive_rewrite_signature(nullptr, nullptr, "x", &error));
    EXPECT_EQ(error.message(), "archive and output path are required");
}

}  // namespace
