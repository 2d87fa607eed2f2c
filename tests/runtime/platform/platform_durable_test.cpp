// Atomic replacement when the disk refuses the flush. This executable replaces
// the C library's fsync with one the tests can make fail, since a real disk
// error cannot be provoked on demand.
#include "runtime/platform/platform.h"
#include "runtime/support/scratch_dir.h"

#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>

#include <gtest/gtest.h>

namespace {

// Errors handed out by the next fsync calls, in order; 0 means "really flush".
int scripted_errors[4] = {};
int scripted_count = 0;
int fsync_calls = 0;

void script_fsync(std::initializer_list<int> errors) {
    scripted_count = 0;
    for (int error : errors) {
        scripted_errors[scripted_count++] = error;
    }
    fsync_calls = 0;
}

}  // namespace

extern "C" int fsync(int descriptor) {
    int index = fsync_calls++;
    if (index < scripted_count && scripted_errors[index] != 0) {
        errno = scripted_errors[index];
        return -1;
    }
    return static_cast<int>(syscall(SYS_fsync, descriptor));
}

namespace {

TEST(PlatformAtomicReplaceFlush, FailedFlushKeepsTheOldTarget) {
    struct {
        std::initializer_list<int> errors;
        bool replaced;
        int error;
    } cases[] = {
        {{EIO}, false, EIO},
        {{ENOSPC}, false, ENOSPC},
        {{EINTR, EIO}, false, EIO},
        {{EINTR, 0}, true, 0},
        // The file system has nothing to flush: not a risk to the data.
        {{EINVAL}, true, 0},
        {{ENOTSUP}, true, 0},
        {{ENOTTY}, true, 0},
        // The directory flush after the rename is best effort.
        {{0, EIO}, true, 0},
    };
    for (const auto &c : cases) {
        scratch_dir dir;
        std::string target = dir.at("target"), temporary = dir.at("target.tmp");
        ASSERT_TRUE(write_whole_file(target, "old"));
        ASSERT_TRUE(write_whole_file(temporary, "new"));
        script_fsync(c.errors);
        errno = 0;
        bool replaced = ov_platform_atomic_replace(temporary.c_str(), target.c_str());
        int error = errno;
        script_fsync({});
        SCOPED_TRACE(testing::Message() << "first scripted error " << *c.errors.begin());
        EXPECT_EQ(replaced, c.replaced);
        EXPECT_EQ(read_whole_file(target), c.replaced ? "new" : "old");
        // A failed replacement removes its temporary: nobody else will.
        EXPECT_FALSE(ov_platform_file_exists(temporary.c_str()));
        if (!c.replaced) {
            EXPECT_EQ(error, c.error);
        }
    }
}

TEST(PlatformFlushDurable, ReportsTheFlushError) {
    scratch_dir dir;
    FILE *stream = std::fopen(dir.at("f").c_str(), "wb");
    ASSERT_NE(stream, nullptr);
    ASSERT_GE(std::fputs("data", stream), 0);
    script_fsync({EIO});
    errno = 0;
    EXPECT_FALSE(ov_file_flush_durable(stream));
    EXPECT_EQ(errno, EIO);
    script_fsync({EINTR});
    EXPECT_TRUE(ov_file_flush_durable(stream));
    EXPECT_EQ(fsync_calls, 2);
    script_fsync({});
    std::fclose(stream);
}

}  // namespace
