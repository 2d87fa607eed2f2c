// Lines taken from what a shell hands over: where a line ends and when it is too long for its
// room, and how reading ends for each kind of path (a FIFO without a writer after the wait, a
// directory at the open, a file past the bound).
#include "runtime/platform/line_source.h"
#include "runtime/support/scratch_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace {

// Each line as "text|", then "END", "TOO_LONG" or "FAILED".
std::string lines(ov_line_source *source, size_t room) {
    std::string shown;
    std::string line(room, '\0');
    for (;;) {
        size_t length = 0;
        switch (ov_line_source_next(source, line.data(), room, &length)) {
        case OV_LINE:
            shown += line.substr(0, length) + "|";
            continue;
        case OV_LINE_END:
            return shown + "END";
        case OV_LINE_TOO_LONG:
            return shown + "TOO_LONG";
        case OV_LINE_FAILED:
            return shown + "FAILED";
        }
    }
}

TEST(LineSource, LinesEndAtTheirFeedOrTheEndAndFitTheirRoom) {
    struct row {
        std::string bytes;
        size_t room;
        std::string expected;
    };
    const row rows[] = {
        {"", 8, "END"},
        {"a\nb\r\n\nc", 8, "a\n|b\r\n|\n|c|END"},
        {std::string("a\0b\n", 4), 8, std::string("a\0b\n|", 5) + "END"},
        {"abc", 4, "abc|END"},           // the room's bytes, and the end right after them
        {"abc\n", 4, "TOO_LONG"},        // the line feed is one byte more
        {"ab\nabcd\n", 4, "ab\n|TOO_LONG"},
    };
    for (const row &r : rows) {
        ov_line_source source;
        ov_line_source_from_bytes(&source, r.bytes.data(), r.bytes.size());
        EXPECT_EQ(lines(&source, r.room), r.expected) << r.bytes;
    }
}

TEST(LineSource, EveryPathEndsItsReading) {
    scratch_dir dir;
    ASSERT_TRUE(write_whole_file(dir.at("file"), std::string(100, 'x') + "\ny\n"));
    ov_line_source source;
    ASSERT_TRUE(ov_line_source_open(&source, dir.at("file").c_str(), 103, 50));
    EXPECT_EQ(lines(&source, 200), std::string(100, 'x') + "\n|y\n|END");
    ov_line_source_close(&source);
    ASSERT_TRUE(ov_line_source_open(&source, dir.at("file").c_str(), 102, 50));
    EXPECT_EQ(lines(&source, 200), "FAILED");
    EXPECT_EQ(source.system_error, EFBIG);
    ov_line_source_close(&source);

    errno = 0;
    EXPECT_FALSE(ov_line_source_open(&source, dir.path().c_str(), 100, 50));
    EXPECT_EQ(errno, EISDIR);

    // No writer ever comes: the open does not wait for one, the read waits 50 ms for bytes.
    ASSERT_EQ(mkfifo(dir.at("fifo").c_str(), 0600), 0);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(ov_line_source_open(&source, dir.at("fifo").c_str(), 100, 50));
    EXPECT_EQ(lines(&source, 200), "FAILED");
    EXPECT_EQ(source.system_error, ETIMEDOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    char text[64];
    EXPECT_STREQ(ov_line_source_failure_text(&source, text, sizeof text),
                 "no bytes arrived within 50 ms");
    ov_line_source_close(&source);

    // A device that never ends stops at the bound of what may be read.
    ASSERT_TRUE(ov_line_source_open(&source, "/dev/zero", 1 << 20, 50));
    EXPECT_EQ(lines(&source, 2 << 20), "FAILED");
    EXPECT_EQ(source.system_error, EFBIG);
    ov_line_source_close(&source);
}

}  // namespace
