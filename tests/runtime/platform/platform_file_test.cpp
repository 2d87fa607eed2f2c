// Files and directories of the platform layer: path joining, directory creation,
// atomic replacement, sibling temporaries, permission bits and the whole-file
// reader, and the open that takes regular files only.
#include "runtime/platform/platform.h"
#include "runtime/platform/regular_file.h"
#include "runtime/support/scratch_dir.h"

#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Follows symbolic links and keeps the set-id and sticky bits beside the permissions. A failed
// stat gives 0, a mode no test here expects, so a missing file fails the comparison.
mode_t mode_of(const std::string &path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        return 0;
    }
    return info.st_mode & 07777;
}

// The join hands back memory the caller frees, so the text is copied first. A null result becomes
// "<null>", which matches no row.
std::string joined(const char *left, const char *right) {
    char *text = ov_platform_path_join(left, right);
    std::string result = text != nullptr ? text : "<null>";
    std::free(text);
    return result;
}

// At most one slash is dropped at the seam: "a//" and "//b" bring four slashes and keep three, so
// longer runs are not collapsed. An empty or null side adds no slash, and two null sides give an
// empty string, not null.
TEST(PlatformPathJoin, InsertsOrDropsOneSlash) {
    struct {
        const char *left, *right, *expected;
    } cases[] = {
        {"a", "b", "a/b"},      {"a/", "/b", "a/b"},     {"a/", "b", "a/b"},  {"a", "/b", "a/b"},
        {"", "b", "b"},         {"a", "", "a"},          {nullptr, "b", "b"}, {"a", nullptr, "a"},
        {nullptr, nullptr, ""}, {"a//", "//b", "a///b"}, {"/", "/", "/"},     {"/", "etc", "/etc"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(joined(c.left, c.right), c.expected)
            << "left=" << (c.left ? c.left : "NULL") << " right=" << (c.right ? c.right : "NULL");
    }
}

TEST(PlatformCreateDirectories, CreatesEveryMissingLevel) {
    scratch_dir dir;
    ASSERT_TRUE(write_whole_file(dir.at("file"), "x"));
    // Made beforehand so that the first row has to pass through an existing level and create only
    // the two below it.
    ASSERT_EQ(mkdir(dir.at("x").c_str(), 0775), 0);

    // The rows share one tree and run in order: the second repeats the first to show that an
    // existing directory counts as success.
    struct {
        std::string path;
        bool ok;
        int error;
    } cases[] = {
        {dir.at("x/y/z"), true, 0},    // x exists: x/y then x/y/z
        {dir.at("x/y/z"), true, 0},    // already there
        {dir.at("p/q/"), true, 0},     // trailing slash
        {dir.at("r//s///"), true, 0},  // repeated slashes
        {dir.path(), true, 0},
        {dir.at("file"), false, ENOTDIR},      // a regular file is not a directory
        {dir.at("file/sub"), false, ENOTDIR},  // nor is a parent that is a file
        {"", false, EINVAL},
    };
    for (const auto &c : cases) {
        // Cleared for each row so that an error left by an earlier one cannot satisfy the check.
        // It is compared only after a failure, as success promises nothing about errno.
        errno = 0;
        EXPECT_EQ(ov_platform_create_directories(c.path.c_str()), c.ok) << c.path;
        if (c.ok) {
            EXPECT_TRUE(ov_platform_directory_exists(c.path.c_str())) << c.path;
        } else {
            EXPECT_EQ(errno, c.error) << c.path;
        }
    }
    EXPECT_TRUE(ov_platform_directory_exists(dir.at("x/y").c_str()));
    EXPECT_TRUE(ov_platform_directory_exists(dir.at("r/s").c_str()));
    EXPECT_FALSE(ov_platform_create_directories(nullptr));
}

TEST(PlatformCreateDirectories, UsesMode0775LessUmask) {
    scratch_dir dir;
    // The mask belongs to the whole process, so it is fixed here instead of taken from the
    // environment: 0775 without the bits of 022 is 0755.
    mode_t old = umask(022);
    bool made = ov_platform_create_directories(dir.at("m/n").c_str());
    // Put back before the assertion, which leaves the test when it fails and would pass the
    // changed mask on to later tests.
    umask(old);
    ASSERT_TRUE(made);
    EXPECT_EQ(mode_of(dir.at("m")), 0755u);
    EXPECT_EQ(mode_of(dir.at("m/n")), 0755u);
}

TEST(PlatformFileQueries, ExistsSizeAndKinds) {
    scratch_dir dir;
    ASSERT_TRUE(write_whole_file(dir.at("five"), "12345"));
    ASSERT_EQ(symlink(dir.at("five").c_str(), dir.at("link").c_str()), 0);

    EXPECT_TRUE(ov_platform_file_exists(dir.at("five").c_str()));
    EXPECT_TRUE(ov_platform_file_exists(dir.at("link").c_str()));
    // Only files count here: a link to a file is followed, while a directory is reported as absent
    // and has its own query.
    EXPECT_FALSE(ov_platform_file_exists(dir.path().c_str()));
    EXPECT_FALSE(ov_platform_file_exists(dir.at("missing").c_str()));
    EXPECT_FALSE(ov_platform_file_exists(nullptr));
    EXPECT_TRUE(ov_platform_directory_exists(dir.path().c_str()));
    EXPECT_FALSE(ov_platform_directory_exists(dir.at("five").c_str()));

    // The 99 is a marker that neither outcome produces, so 5 and later 0 prove that the function
    // wrote the size, on failure too.
    uint64_t size = 99;
    EXPECT_TRUE(ov_platform_file_size(dir.at("five").c_str(), &size));
    EXPECT_EQ(size, 5u);
    size = 99;
    EXPECT_FALSE(ov_platform_file_size(dir.path().c_str(), &size));
    EXPECT_EQ(size, 0u);

    EXPECT_TRUE(ov_platform_remove_file(dir.at("link").c_str()));
    // The name went with the first call, so removing it again must report failure.
    EXPECT_FALSE(ov_platform_remove_file(dir.at("link").c_str()));
    EXPECT_EQ(ov_platform_fopen(nullptr, "rb"), nullptr);
    EXPECT_EQ(ov_platform_fopen(dir.at("five").c_str(), nullptr), nullptr);
}

TEST(PlatformFileQueries, OpensOnlyRegularFilesForReading) {
    scratch_dir dir;
    ASSERT_TRUE(write_whole_file(dir.at("five"), "12345"));
    ASSERT_EQ(symlink(dir.at("five").c_str(), dir.at("link").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.at("fifo").c_str(), 0600), 0);
    struct {
        const char *name;
        int error;  // 0: opened
        // True where the path exists but is of the wrong kind. A missing file fails with its errno
        // alone and gets no refusal text.
        bool refused;
    } cases[] = {
        {"five", 0, false},
        {"link", 0, false},
        {".", EISDIR, true},
        {"fifo", EINVAL, true},  // no writer: an ordinary open would wait here
        {"missing", ENOENT, false},
    };
    for (const auto &c : cases) {
        // A marker the function has to overwrite in every row, success included. A stale "unset"
        // would fail the comparison at the end of the loop.
        const char *refusal = "unset";
        errno = 0;
        FILE *stream = ov_platform_fopen_regular(dir.at(c.name).c_str(), &refusal);
        if (c.error == 0) {
            ASSERT_NE(stream, nullptr) << c.name;
            // Eight zeroed bytes for five of content: the read can show extra bytes, and the text
            // stays terminated for the string comparison.
            char bytes[8] = {};
            EXPECT_EQ(std::fread(bytes, 1, sizeof bytes, stream), 5u) << c.name;
            EXPECT_STREQ(bytes, "12345");
            std::fclose(stream);
        } else {
            EXPECT_EQ(stream, nullptr) << c.name;
            EXPECT_EQ(errno, c.error) << c.name;
        }
        // Null and an empty string both pass as "no refusal".
        EXPECT_STREQ(refusal != nullptr ? refusal : "", c.refused ? "not a regular file" : "")
            << c.name;
    }
    EXPECT_EQ(ov_platform_fopen_regular(nullptr, nullptr), nullptr);
}

TEST(PlatformFileModes, CopyMakeExecutableAndSet) {
    scratch_dir dir;
    std::string source = dir.at("source"), target = dir.at("target");
    ASSERT_TRUE(write_whole_file(source, "s"));
    ASSERT_TRUE(write_whole_file(target, "t"));

    // Set-user-ID plus 0751: the copy takes only the lower nine bits, so the target ends at 0751.
    ASSERT_EQ(chmod(source.c_str(), 04751), 0);
    EXPECT_TRUE(ov_platform_copy_file_mode(source.c_str(), target.c_str()));
    EXPECT_EQ(mode_of(target), 0751u);  // set-id bit not copied
    EXPECT_FALSE(ov_platform_copy_file_mode(dir.path().c_str(), target.c_str()));

    // Execute is granted to exactly those who can read: 0640 becomes 0750, and 0200 stays as it is
    // and still succeeds. In 02604 the owner's 6 becomes 7, the group's 0 stays, the others' 4
    // becomes 5, and the set-group-ID bit is dropped, giving 0705.
    struct {
        mode_t before, after;
    } executable[] = {{0644, 0755}, {0600, 0700}, {0640, 0750}, {0200, 0200}, {02604, 0705}};
    for (const auto &c : executable) {
        ASSERT_EQ(chmod(target.c_str(), c.before), 0);
        EXPECT_TRUE(ov_platform_make_executable(target.c_str()));
        EXPECT_EQ(mode_of(target), c.after) << std::oct << c.before;
    }
    EXPECT_FALSE(ov_platform_make_executable(dir.path().c_str()));

    // A full st_mode is accepted: the 0100000 that marks a regular file is ignored and 0640 is
    // applied.
    EXPECT_TRUE(ov_file_set_mode(target.c_str(), 0100640));
    EXPECT_EQ(mode_of(target), 0640u);
    EXPECT_TRUE(ov_file_set_private_mode(target.c_str()));
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_FALSE(ov_file_set_private_mode(dir.at("missing").c_str()));
}

TEST(PlatformSiblingTemporary, PrivateUniqueAndBeside) {
    scratch_dir dir;
    std::string base = dir.at("out.zbc");
    // Each successful call gives the caller two things to release: the stream to close and the
    // name to free.
    char *first = nullptr;
    char *second = nullptr;
    FILE *a = ov_file_create_sibling_temporary(base.c_str(), "zarno-form", &first);
    FILE *b = ov_file_create_sibling_temporary(base.c_str(), nullptr, &second);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    std::string name_a = first, name_b = second;
    // rfind from position 0 is a prefix test. With the size check below it pins the form: base,
    // dot, tag, dot, six characters. A null tag becomes "tmp".
    EXPECT_EQ(name_a.rfind(base + ".zarno-form.", 0), 0u) << name_a;
    EXPECT_EQ(name_a.size(), base.size() + std::string(".zarno-form.XXXXXX").size());
    EXPECT_EQ(name_b.rfind(base + ".tmp.", 0), 0u) << name_b;
    EXPECT_EQ(mode_of(name_a), 0600u);

    // Open for reading and writing.
    ASSERT_GE(std::fputs("hello", a), 0);
    EXPECT_TRUE(ov_file_flush_durable(a));
    // C requires a flush or a reposition between writing and reading one stream. Offset 1 skips
    // the "h", leaving the four bytes "ello".
    EXPECT_TRUE(ov_file_seek_u64(a, 1));
    char got[8] = {};
    EXPECT_EQ(std::fread(got, 1, 4, a), 4u);
    EXPECT_STREQ(got, "ello");
    std::fclose(a);
    std::fclose(b);
    std::free(first);
    std::free(second);

    // A non-null marker that is never dereferenced or freed: finding null afterwards proves that a
    // refused call clears the output.
    char *out = reinterpret_cast<char *>(1);
    errno = 0;
    EXPECT_EQ(ov_file_create_sibling_temporary("", "t", &out), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(ov_file_create_sibling_temporary(base.c_str(), "t", nullptr), nullptr);
    EXPECT_EQ(ov_file_create_sibling_temporary(dir.at("missing/x").c_str(), "t", &out), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST(PlatformFileStreams, InvalidArgumentsSetEinval) {
    errno = 0;
    EXPECT_FALSE(ov_file_seek_u64(nullptr, 0));
    EXPECT_EQ(errno, EINVAL);
    FILE *stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    errno = 0;
    // 2^63 is one more than the largest signed 64-bit offset, so it has to be refused, not wrapped
    // to a negative position. The stream is valid, which leaves the offset as the only cause.
    EXPECT_FALSE(ov_file_seek_u64(stream, UINT64_C(1) << 63));
    EXPECT_EQ(errno, EINVAL);
    std::fclose(stream);
    errno = 0;
    EXPECT_FALSE(ov_file_flush_durable(nullptr));
    EXPECT_EQ(errno, EINVAL);
}

TEST(PlatformAtomicReplace, ReplacesAndRemovesTheTemporary) {
    scratch_dir dir;
    std::string target = dir.at("target"), temporary = dir.at("target.tmp");
    ASSERT_TRUE(write_whole_file(target, "old"));
    ASSERT_TRUE(write_whole_file(temporary, "new"));
    EXPECT_TRUE(ov_platform_atomic_replace(temporary.c_str(), target.c_str()));
    EXPECT_EQ(read_whole_file(target), "new");
    EXPECT_FALSE(ov_platform_file_exists(temporary.c_str()));

    // The first call consumed the temporary, so this one has no source. It must fail without
    // touching the target.
    errno = 0;
    EXPECT_FALSE(ov_platform_atomic_replace(temporary.c_str(), target.c_str()));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(read_whole_file(target), "new");
}

TEST(PlatformAtomicReplace, RelativeAndVeryLongTargets) {
    scratch_dir dir;
    // A relative target flushes "." as its directory.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    ASSERT_TRUE(write_whole_file("t.tmp", "relative"));
    bool relative = ov_platform_atomic_replace("t.tmp", "t");
    // The working directory is shared by the process, so it is restored before the results are
    // checked. The file is then read through its full path.
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_TRUE(relative);
    EXPECT_EQ(read_whole_file(dir.at("t")), "relative");

    // A target path beyond the directory-flush buffer still renames.
    std::string deep = dir.path();
    // Each pass adds 101 characters, so the path ends between 1100 and 1200: long as a whole, yet
    // with every name far below the usual 255-byte limit.
    while (deep.size() < 1100) {
        deep += "/" + std::string(100, 'd');
    }
    ASSERT_TRUE(ov_platform_create_directories(deep.c_str()));
    std::string long_target = deep + "/target";
    ASSERT_TRUE(write_whole_file(dir.at("long.tmp"), "long"));
    EXPECT_TRUE(ov_platform_atomic_replace(dir.at("long.tmp").c_str(), long_target.c_str()));
    EXPECT_EQ(read_whole_file(long_target), "long");
}

// Readers running beside a writer that keeps replacing the file must only ever
// see one complete version.
TEST(PlatformAtomicReplace, ReadersSeeOldOrNewNeverAMix) {
    scratch_dir dir;
    std::string target = dir.at("data");
    // The versions differ in byte and in length, so a blend, a cut-off read or an empty one equals
    // neither and is counted as mixed.
    const std::string versions[2] = {std::string(256 * 1024, 'A'), std::string(300 * 1024, 'B')};
    ASSERT_TRUE(write_whole_file(target, versions[0]));

    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!stop.load()) {
            std::string seen = read_whole_file(target);
            if (seen != versions[0] && seen != versions[1]) {
                mixed.fetch_add(1);
            }
            reads.fetch_add(1);
        }
    });
    for (int i = 0; i < 40; ++i) {
        char *temporary = nullptr;
        FILE *stream = ov_file_create_sibling_temporary(target.c_str(), "tmp", &temporary);
        ASSERT_NE(stream, nullptr);
        // Starts with the B version, so the first replacement already changes the content. The
        // last pass, i = 39, picks index 40 % 2 = 0, which is why the file must end as
        // versions[0].
        const std::string &bytes = versions[(i + 1) % 2];
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), stream), bytes.size());
        // Closed before the replacement, which works by path: bytes still in the stream's buffer
        // would be missing from the file readers see.
        ASSERT_EQ(std::fclose(stream), 0);
        EXPECT_TRUE(ov_platform_atomic_replace(temporary, target.c_str()));
        std::free(temporary);
    }
    // Has to come before the join, since the reader loops until it sees the flag.
    stop.store(true);
    reader.join();
    EXPECT_EQ(mixed.load(), 0);
    // Without one completed read, a count of zero mixed reads would prove nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(read_whole_file(target), versions[0]);
}

TEST(PlatformReadFile, WholeFileEmptyAndFailures) {
    scratch_dir dir;
    // The explicit length keeps the embedded NUL, which would otherwise end the string after "a".
    std::string bytes("a\0b\xff", 4);
    ASSERT_TRUE(write_whole_file(dir.at("bin"), bytes));
    ASSERT_TRUE(write_whole_file(dir.at("empty"), ""));

    size_t length = 99;
    char *data = ov_read_file(dir.at("bin").c_str(), &length);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(std::string(data, length), bytes);
    // A NUL follows the content without being counted in the length. An empty file therefore still
    // yields a buffer, and null is left to mean failure.
    EXPECT_EQ(data[4], '\0');
    std::free(data);

    data = ov_read_file(dir.at("empty").c_str(), &length);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(data[0], '\0');
    std::free(data);

    struct {
        std::string path, message;
    } failures[] = {
        {dir.at("missing"),
         "error: cannot open " + dir.at("missing") + ": No such file or directory\n"},
        {dir.path(), "error: cannot open " + dir.path() + ": not a regular file\n"},
    };
    for (const auto &f : failures) {
        // The reader reports failures on stderr itself, so each row captures its own output and
        // compares the whole line.
        testing::internal::CaptureStderr();
        length = 99;
        EXPECT_EQ(ov_read_file(f.path.c_str(), &length), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), f.message);
        EXPECT_EQ(length, 0u);
    }
}

// The whole-file reader takes a regular file whose content is its size, within the caller's
// bound, and says why it takes nothing else. None of these waits: a FIFO without a writer
// is refused at its open.
TEST(PlatformReadFile, RegularFilesWithinTheBoundOnly) {
    scratch_dir dir;
    ASSERT_TRUE(write_whole_file(dir.at("five"), "12345"));
    ASSERT_TRUE(write_whole_file(dir.at("empty"), ""));
    ASSERT_EQ(mkfifo(dir.at("fifo").c_str(), 0600), 0);
    struct {
        std::string path;
        // Inclusive: five bytes pass with 5 and fail with 4, and an empty file passes with 0. The
        // /proc row has ample room and fails for another reason: such files report size 0 but
        // deliver content.
        uint64_t bound;
        std::string expected;  // the bytes, or where and why it failed
    } cases[] = {
        {dir.at("five"), 5, "12345"},
        {dir.at("five"), 4, "read: File too large (too large)"},
        {dir.at("empty"), 0, ""},
        {dir.at("fifo"), 1024, "open: not a regular file"},
        {dir.path(), 1024, "open: not a regular file"},
        {"/dev/zero", 1024, "open: not a regular file"},
        {dir.at("missing"), 1024, "open: No such file or directory"},
        {"/proc/self/status", 1 << 20, "read: its content runs past its reported size"},
    };
    for (const auto &c : cases) {
        size_t length = 99;
        // Has no initial value, so it is read only in the branch where the call returned null.
        ov_platform_read_failure failure;
        char *bytes = ov_platform_read_regular(c.path.c_str(), c.bound, &length, &failure);
        std::string shown;
        if (bytes != nullptr) {
            shown.assign(bytes, length);
            EXPECT_EQ(bytes[length], '\0') << c.path;
            std::free(bytes);
        } else {
            shown = std::string(failure.at_open ? "open: " : "read: ") +
                    ov_platform_read_failure_text(&failure) + (failure.too_large ? " (too large)" : "");
            EXPECT_EQ(length, 0u) << c.path;
        }
        EXPECT_EQ(shown, c.expected) << c.path;
    }
}

TEST(PlatformExecutablePath, NamesThisTestProgram) {
    char path[4096];
    ASSERT_TRUE(ov_platform_executable_path(path, sizeof path));
    EXPECT_EQ(path[0], '/');
    EXPECT_NE(std::string(path).find("platform_file_test"), std::string::npos) << path;

    size_t length = std::string(path).size();
    char small[4096];
    // The count leaves out the terminator: a 30-character path needs a size of 31. A size too
    // small leaves an empty string, not a shortened path that could name another file.
    EXPECT_FALSE(ov_platform_executable_path(small, length));  // no room for the NUL
    EXPECT_STREQ(small, "");
    EXPECT_TRUE(ov_platform_executable_path(small, length + 1));
    EXPECT_FALSE(ov_platform_executable_path(small, 1));
    EXPECT_FALSE(ov_platform_executable_path(nullptr, 100));
}

}  // namespace
