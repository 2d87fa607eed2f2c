// Exclusive temporaries: unpredictable names, created new (never an existing
// file, never through a link), with the mode of an ordinary new file.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "runtime/platform/temp_file.h"
#include "runtime/support/scratch_dir.h"

namespace {

TEST(TempFile, NamesAreFreshAndFilesOrdinary) {
    scratch_dir dir;
    std::string stem = dir.at("out.zbc.tmp.1");
    mode_t old_mask = umask(027);
    char *first = nullptr;
    char *second = nullptr;
    int a = ov_file_create_exclusive_temporary(stem.c_str(), &first);
    int b = ov_file_create_exclusive_temporary(stem.c_str(), &second);
    umask(old_mask);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    close(a);
    close(b);
    std::string name = first;
    EXPECT_EQ(name.substr(0, stem.size() + 1), stem + ".");
    EXPECT_EQ(name.size(), stem.size() + 17);  // "." and 16 hex digits
    EXPECT_STRNE(first, second);
    struct stat info;
    ASSERT_EQ(stat(first, &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    free(first);
    free(second);
}

TEST(TempFile, RefusesBadArgumentsAndMissingDirectories) {
    char *name = reinterpret_cast<char *>(1);
    EXPECT_EQ(ov_file_create_exclusive_temporary("", &name), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(ov_file_create_exclusive_temporary("x", nullptr), -1);

    scratch_dir dir;
    std::string stem = dir.at("missing/out");
    EXPECT_EQ(ov_file_create_exclusive_temporary(stem.c_str(), &name), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_NE(name, nullptr);  // the name tried, for messages
    EXPECT_EQ(std::string(name).substr(0, stem.size()), stem);
    free(name);
}

TEST(TempFile, WriteAllReportsWhatReachedTheFile) {
    scratch_dir dir;
    std::string path = dir.at("whole");
    std::string bytes(3 * 65536 + 17, 'z');
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    uint64_t written = 1;
    EXPECT_TRUE(ov_file_write_all(fd, bytes.data(), bytes.size(), &written));
    EXPECT_TRUE(ov_file_write_all(fd, nullptr, 0, nullptr));
    close(fd);
    EXPECT_EQ(written, bytes.size());
    EXPECT_EQ(read_whole_file(path), bytes);

    // A device that is always full: the failure and its errno come back, and
    // nothing counts as written.
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full >= 0) {
        written = 1;
        EXPECT_FALSE(ov_file_write_all(full, bytes.data(), bytes.size(), &written));
        EXPECT_EQ(errno, ENOSPC);
        EXPECT_EQ(written, 0u);
        close(full);
    }
}

}  // namespace
