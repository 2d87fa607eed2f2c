// Exclusive temporaries: unpredictable names, created new (never an existing
// file, never through a link), with the mode of an ordinary new file.
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "runtime/support/scratch_dir.h"
#include "runtime/temp_file.h"

namespace {

TEST(TempFile, NamesAreFreshAndFilesOrdinary) {
    scratch_dir dir;
    std::string stem = dir.at("out.zbc.tmp.1");
    // An ordinary new file asks for 0666; without the bits of 027 that leaves 0640, the mode
    // expected below.
    mode_t old_mask = umask(027);
    char *first = nullptr;
    char *second = nullptr;
    int a = ov_file_create_exclusive_temporary(stem.c_str(), &first);
    int b = ov_file_create_exclusive_temporary(stem.c_str(), &second);
    // The mask belongs to the whole process, so it is restored before the first ASSERT can leave
    // the test.
    umask(old_mask);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    close(a);
    close(b);
    std::string name = first;
    EXPECT_EQ(name.substr(0, stem.size() + 1), stem + ".");
    // The stem is followed by 1 + 16 = 17 characters.
    EXPECT_EQ(name.size(), stem.size() + 17);  // "." and 16 hex digits
    EXPECT_STRNE(first, second);
    struct stat info;
    ASSERT_EQ(stat(first, &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    free(first);
    free(second);
}

TEST(TempFile, RefusesBadArgumentsAndMissingDirectories) {
    // A non-null start value shows that the refused call itself sets the name to null.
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
    // A failed creation can still hand out a name, which the caller must free just as after a
    // success.
    free(name);
}

}  // namespace
