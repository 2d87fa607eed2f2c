// Text files: modes, direction changes on one stream, READLINE's terminators and refusals, READ
// counts, positions, the path and data checks, and streams that are not regular files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "modules/file/file.h"
#include "modules/file/file_call.h"
#include "modules/file/file_internal.h"
#include "runtime/support/child_guard.h"
#include "runtime/support/entered_runtime.h"

namespace {

using file_call::call;
using file_call::scratch;
using file_call::str;
using file_call::text;

class FileModule : public EnteredRuntime {
protected:
    ov_value open(const std::string &path, const char *mode) {
        file_call::outcome opened = call(context_, "OPEN", {str(path), ov_value_string(mode)});
        EXPECT_TRUE(opened.ok) << opened.message;
        return opened.value;
    }
    std::string readline(ov_value &file) { return text(call(context_, "READLINE", {ov_value_copy(file)})); }
    std::string read(ov_value &file) { return text(call(context_, "READ", {ov_value_copy(file)})); }
    std::string read(ov_value &file, int64_t n) {
        return text(call(context_, "read", {ov_value_copy(file), ov_value_integer(n)}));
    }
    std::string write(ov_value &file, const char *name, const std::string &bytes) {
        return text(call(context_, name, {ov_value_copy(file), str(bytes)}));
    }
    void close(ov_value &file) {
        EXPECT_EQ(text(call(context_, "CLOSEFILE", {ov_value_copy(file)})), "<NULL>");
        ov_value_release(&file);
    }
    scratch dir_;
};

TEST_F(FileModule, ModesOpenWhatTheyNameAndRefuseTheRest) {
    struct row {
        const char *mode;
        bool readable;
        bool writable;
    };
    for (const row &r : {row{"r", true, false}, row{"r+", true, true}, row{"rw", true, true},
                         row{"w", false, true}, row{"w+", true, true}, row{"a", false, true},
                         row{"a+", true, true}}) {
        const std::string path = dir_.file("m.txt", "");
        ov_value file = open(path, r.mode);
        EXPECT_EQ(read(file) == "", r.readable) << r.mode;
        EXPECT_EQ(write(file, "WRITE", "x") == "1", r.writable) << r.mode;
        if (!r.readable) {
            // The mode is named as the caller wrote it.
            file_call::outcome refused = call(context_, "READ", {ov_value_copy(file)});
            EXPECT_EQ(refused.status, ZARNO_FILE_PERMISSION_ERROR);
            EXPECT_NE(refused.message.find(std::string("mode '") + r.mode + "'"), std::string::npos);
        }
        close(file);
    }
    for (const char *bad : {"R", "rb", "", "rwx", "x"}) {
        file_call::outcome refused = call(context_, "OPEN", {str(dir_.path("m.txt")), ov_value_string(bad)});
        EXPECT_EQ(refused.code, "ZFI6000") << bad;
        EXPECT_EQ(refused.status, ZARNO_FILE_INVALID_MODE) << bad;
    }
    EXPECT_EQ(call(context_, "OPEN", {str(dir_.path("missing")), ov_value_string("r")}).code,
              "ZFI6001");
}

TEST_F(FileModule, PathsAreCheckedBeforeTheSystemSeesThem) {
    // A NUL would cut the path at the system call and open another file than the one named.
    const std::string real = dir_.file("a", "secret");
    EXPECT_EQ(call(context_, "OPEN", {str(real + std::string("\0.txt", 5)), ov_value_string("r")}).code,
              "ZFI6000");
    EXPECT_EQ(call(context_, "OPEN", {str(""), ov_value_string("r")}).code, "ZFI6000");
    EXPECT_EQ(call(context_, "OPEN", {str(std::string(32769, 'p')), ov_value_string("r")}).code,
              "ZFI6000");
    // 32,768 bytes pass the checks; the system refuses the name.
    EXPECT_EQ(call(context_, "OPEN", {str(std::string(32768, 'p')), ov_value_string("r")}).code,
              "ZFI6001");
    EXPECT_EQ(call(context_, "OPEN", {str("\xff"), ov_value_string("r")}).code, "ZFI6005");
    EXPECT_EQ(call(context_, "OPEN", {str("a")}).code, "ZFI6000");
}

TEST_F(FileModule, ReadlineTerminatorsAndRefusedLines) {
    struct row {
        const char *name;
        std::string bytes;
        std::vector<std::string> lines;  // READLINE results in order
    };
    const std::vector<row> rows = {
        {"empty file", "", {"<NULL>"}},
        {"empty line", "\nb", {"", "b", "<NULL>"}},
        {"CR LF", "a\r\nb\n", {"a", "b", "<NULL>"}},
        {"CR CR LF keeps one CR", "a\r\r\n", {"a\r", "<NULL>"}},
        {"last line keeps its CR", "a\r", {"a\r", "<NULL>"}},
        {"a lone CR ends no line", "a\rb\n", {"a\rb", "<NULL>"}},
        {"NUL consumes its line", std::string("x\0y\nz\n", 6), {"error ZFI6005", "z", "<NULL>"}},
        {"invalid UTF-8 consumes its line", "\xff\xfe\nok", {"error ZFI6005", "ok", "<NULL>"}},
        {"surrogate", "\xed\xa0\x80\n", {"error ZFI6005", "<NULL>"}},
        {"multi-byte", "\xc3\xa9t\xc3\xa9\n", {"\xc3\xa9t\xc3\xa9", "<NULL>"}},
    };
    for (const row &r : rows) {
        ov_value file = open(dir_.file("l.txt", r.bytes), "r");
        for (const std::string &expected : r.lines) {
            EXPECT_EQ(readline(file), expected) << r.name;
        }
        close(file);
    }
}

TEST_F(FileModule, ReadlineHoldsALineOfTheWholeLimitAndNoMore) {
    const std::string full(ZARNO_FILE_TEXT_LIMIT, 'a');
    // The CR of the second line counts toward the limit: one byte more than a line may hold.
    // The third one's dropped tail holds NULs across several reads: the position after it is
    // still its end.
    std::string tail(10000, 'b');
    for (size_t i = 0; i < tail.size(); i += 3) {
        tail[i] = '\0';
    }
    const std::string path = dir_.path("big.txt");
    {
        std::ofstream out(path, std::ios::binary);
        out << full << "\n" << full << "\r\n" << full << tail << "\nnext\n";
    }
    ov_value file = open(path, "r");
    file_call::outcome first = call(context_, "READLINE", {ov_value_copy(file)});
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(ov_value_string_length(&first.value), ZARNO_FILE_TEXT_LIMIT);
    ov_value_release(&first.value);
    file_call::outcome second = call(context_, "READLINE", {ov_value_copy(file)});
    EXPECT_EQ(second.code, "ZFI6005");
    EXPECT_EQ(second.status, ZARNO_FILE_LIMIT_EXCEEDED);
    EXPECT_EQ(readline(file), "error ZFI6005");
    zarno_file_error error;
    zarno_file_error_init(&error);
    uint64_t position = 0;
    EXPECT_TRUE(zarno_file_position(context_, &file, &position, &error));
    EXPECT_EQ(position, 3 * ZARNO_FILE_TEXT_LIMIT + 4 + tail.size());
    zarno_file_error_free(&error);
    EXPECT_EQ(readline(file), "next");
    close(file);
}

// Lines around the stream buffer's size end, split a CR LF pair or a character, or hold a NUL
// at a refill; a READ of one byte after each line and the position after every call must find
// the stream exactly where a byte-at-a-time reader would have left it. A file that grows after
// its end was read gives READLINE the new lines.
TEST_F(FileModule, ReadlineSharesItsPositionWithReadAcrossBufferRefills) {
    std::string bytes;
    for (size_t length : {0, 1, 4094, 4095, 4096, 4097, 8191, 3, 9000, 12}) {
        std::string line = "L" + std::to_string(length) + ":";
        while (line.size() < length) {
            line += line.size() % 97 == 0 ? "\xc3\xa9" : "a";
        }
        bytes += line + (length % 2 == 0 ? "\r\n" : "\n");
    }
    bytes += std::string("bad\0line\n", 9) + "last";
    const std::string path = dir_.file("refills.txt", bytes);
    ov_value file = open(path, "r");
    uint64_t at = 0;
    auto position = [&] {
        zarno_file_error error;
        zarno_file_error_init(&error);
        uint64_t here = 0;
        EXPECT_TRUE(zarno_file_position(context_, &file, &here, &error));
        zarno_file_error_free(&error);
        return here;
    };
    while (at < bytes.size()) {
        const size_t feed = std::min(bytes.find('\n', at), bytes.size());
        std::string expected = bytes.substr(at, feed - at);
        if (feed < bytes.size() && !expected.empty() && expected.back() == '\r') {
            expected.pop_back();
        }
        if (expected.find('\0') != std::string::npos) {
            expected = "error ZFI6005";
        }
        ASSERT_EQ(readline(file), expected) << "at byte " << at;
        at = std::min(feed + 1, bytes.size());
        ASSERT_EQ(position(), at);
        if (at < bytes.size()) {
            ASSERT_EQ(read(file, 1), bytes.substr(at, 1)) << "at byte " << at;
            ASSERT_EQ(position(), ++at);
        }
    }
    EXPECT_EQ(readline(file), "<NULL>");
    {
        std::ofstream grow(path, std::ios::binary | std::ios::app);
        grow << "er\nmore\n";
    }
    EXPECT_EQ(readline(file), "er");
    EXPECT_EQ(readline(file), "more");
    EXPECT_EQ(readline(file), "<NULL>");
    EXPECT_EQ(position(), bytes.size() + 8);
    close(file);
}

TEST_F(FileModule, ReadCounts) {
    ov_value file = open(dir_.file("r.txt", "ab\xc3\xa9z"), "r");
    EXPECT_EQ(read(file, 0), "");
    EXPECT_EQ(read(file, 1), "a");
    // Two bytes end inside the two-byte character; they stay consumed.
    EXPECT_EQ(read(file, 2), "error ZFI6005");
    zarno_file_error error;
    zarno_file_error_init(&error);
    uint64_t position = 0;
    EXPECT_TRUE(zarno_file_position(context_, &file, &position, &error));
    EXPECT_EQ(position, 3u);
    zarno_file_error_free(&error);
    EXPECT_EQ(read(file), "error ZFI6005");  // the rest begins inside the character
    EXPECT_EQ(read(file), "");
    EXPECT_EQ(read(file, 5), "");
    EXPECT_EQ(read(file, -1), "error ZFI6000");
    EXPECT_EQ(read(file, ZARNO_FILE_TEXT_LIMIT + 1), "error ZFI6005");
    EXPECT_EQ(text(call(context_, "READ", {ov_value_copy(file), ov_value_number(1)})),
              "error ZFI6000");
    close(file);
}

TEST_F(FileModule, OneStreamServesBothDirections) {
    const std::string path = dir_.file("d.txt", "one\ntwo\nthree\n");
    ov_value file = open(path, "r+");
    EXPECT_EQ(write(file, "WRITE", "ONE\n"), "4");
    EXPECT_EQ(readline(file), "two");  // reading continues after the written bytes
    EXPECT_EQ(write(file, "WRITE", "THREE"), "5");  // writing at the position reached
    EXPECT_EQ(write(file, "APPEND", "four\n"), "5");
    close(file);
    EXPECT_EQ(scratch::contents(path), "ONE\ntwo\nTHREE\nfour\n");

    ov_value both = open(path, "a+");
    EXPECT_EQ(readline(both), "ONE");  // a+ reads from the first byte
    EXPECT_EQ(write(both, "WRITE", "five\n"), "5");  // and still writes at the end
    close(both);
    EXPECT_EQ(scratch::contents(path), "ONE\ntwo\nTHREE\nfour\nfive\n");
}

TEST_F(FileModule, WrittenDataIsText) {
    const std::string path = dir_.path("w.txt");
    ov_value file = open(path, "w");
    EXPECT_EQ(write(file, "WRITE", ""), "0");
    EXPECT_EQ(write(file, "WRITE", std::string("a\0b", 3)), "error ZFI6000");
    EXPECT_EQ(write(file, "APPEND", "\xed\xa0\x80"), "error ZFI6005");
    EXPECT_EQ(text(call(context_, "WRITE", {ov_value_copy(file), ov_value_integer(1)})),
              "error ZFI6000");
    close(file);
    EXPECT_EQ(scratch::contents(path), "");
}

TEST_F(FileModule, ClosingIsIdempotentAndAClosedFileRefusesUse) {
    EXPECT_EQ(text(call(context_, "CLOSEFILE", {ov_value_null()})), "<NULL>");
    EXPECT_EQ(text(call(context_, "CLOSEFILE", {ov_value_integer(1)})), "error ZFI6000");
    ov_value file = open(dir_.file("c.txt", "x"), "r");
    EXPECT_EQ(text(call(context_, "CLOSEFILE", {ov_value_copy(file)})), "<NULL>");
    EXPECT_EQ(text(call(context_, "CLOSEFILE", {ov_value_copy(file)})), "<NULL>");
    file_call::outcome refused = call(context_, "READ", {ov_value_copy(file)});
    EXPECT_EQ(refused.code, "ZFI6002");
    EXPECT_EQ(refused.status, ZARNO_FILE_NOT_OPEN);
    EXPECT_TRUE(zarno_file_value_is(&file));
    ov_value_release(&file);
    EXPECT_EQ(text(call(context_, "READ", {ov_value_integer(3)})), "error ZFI6000");
}

TEST_F(FileModule, ExtendedReadlineGivesBytePositions) {
    ov_value file = open(dir_.file("p.txt", "ab\r\n\xc3\xa9\nz"), "r");
    struct expected {
        std::string line;
        uint64_t start, end, next;
    };
    for (const expected &e : {expected{"ab", 0, 2, 4}, expected{"\xc3\xa9", 4, 6, 7},
                              expected{"z", 7, 8, 8}}) {
        ov_value line = ov_value_null();
        bool at_end = true;
        uint64_t start = 9, end = 9, next = 9;
        zarno_file_error error;
        zarno_file_error_init(&error);
        ASSERT_TRUE(zarno_file_readline_ex(context_, &file, &line, &at_end, &start, &end, &next,
                                           &error));
        EXPECT_FALSE(at_end);
        EXPECT_EQ(std::string(ov_value_string_data(&line), ov_value_string_length(&line)), e.line);
        EXPECT_EQ(start, e.start);
        EXPECT_EQ(end, e.end);
        EXPECT_EQ(next, e.next);
        ov_value_release(&line);
        zarno_file_error_free(&error);
    }
    ov_value line = ov_value_null();
    bool at_end = false;
    uint64_t start = 0, end = 0, next = 0;
    zarno_file_error error;
    zarno_file_error_init(&error);
    ASSERT_TRUE(zarno_file_readline_ex(context_, &file, &line, &at_end, &start, &end, &next, &error));
    EXPECT_TRUE(at_end);
    EXPECT_EQ(line.kind, OV_VALUE_NULL);
    EXPECT_EQ(start, 8u);
    EXPECT_EQ(end, 8u);
    EXPECT_EQ(next, 8u);
    uint64_t position = 1;
    EXPECT_TRUE(zarno_file_position(context_, &file, &position, &error));
    EXPECT_EQ(position, 8u);
    EXPECT_FALSE(zarno_file_readline_ex(context_, &file, nullptr, &at_end, &start, &end, &next, &error));
    EXPECT_STREQ(error.code, "ZFI6000");
    zarno_file_error_free(&error);
    close(file);
}

TEST_F(FileModule, ReadWithoutCountRefusesTooMuchAndConsumesNothing) {
    const std::string path = dir_.path("sparse.txt");
    ASSERT_EQ(truncate(dir_.file("sparse.txt", "").c_str(),
                       static_cast<off_t>(ZARNO_FILE_TEXT_LIMIT) + 1),
              0);
    ov_value file = open(path, "r");
    file_call::outcome refused = call(context_, "READ", {ov_value_copy(file)});
    EXPECT_EQ(refused.code, "ZFI6005");
    EXPECT_EQ(refused.status, ZARNO_FILE_LIMIT_EXCEEDED);
    zarno_file_error error;
    zarno_file_error_init(&error);
    uint64_t position = 1;
    EXPECT_TRUE(zarno_file_position(context_, &file, &position, &error));
    EXPECT_EQ(position, 0u);
    zarno_file_error_free(&error);
    close(file);
}

// A device without end is one endless line and one endless text: both stop at the limit. The
// reads run in a child so that a read that never ends fails the test instead of hanging it.
TEST_F(FileModule, DevZeroEndsAtTheLimit) {
    const std::string answer = run_in_child(120, [this] {
        ov_value file = open("/dev/zero", "r");
        file_call::outcome line = call(context_, "READLINE", {ov_value_copy(file)});
        file_call::outcome whole = call(context_, "READ", {ov_value_copy(file)});
        return line.code + " " + zarno_file_status_name(line.status) + ", " + whole.code + " " +
               zarno_file_status_name(whole.status);
    });
    EXPECT_EQ(answer, "ZFI6005 LIMIT_EXCEEDED, ZFI6005 LIMIT_EXCEEDED");
}

// A FIFO has no size to measure: READ takes what is in it up to its end, READLINE its lines.
// The child's own descriptor lets OPEN pass without waiting for a writer; closing it leaves the
// written bytes and an end of file behind them.
TEST_F(FileModule, FifoIsReadToItsEnd) {
    for (const char *builtin : {"READ", "READLINE"}) {
        const std::string path = dir_.path(std::string("fifo-") + builtin);
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        const std::string answer = run_in_child(60, [&]() -> std::string {
            const int writer = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
            if (writer < 0 || ::write(writer, "one\ntwo\n", 8) != 8) {
                return "<no writer>";
            }
            ov_value file = open(path, "r");
            ::close(writer);
            std::string shown = text(call(context_, builtin, {ov_value_copy(file)}));
            shown += "|" + text(call(context_, builtin, {ov_value_copy(file)}));
            return shown;
        });
        EXPECT_EQ(answer, std::string(builtin) == "READ" ? "one\ntwo\n|" : "one|two") << builtin;
    }
}

// Through a pipe a line over the limit fails once, as from a file, and the line after it is
// the next one READLINE returns, never the long line's tail. A pipe has no end to seek to, so
// one call drops at most a bounded part of the long line (lowered here to 1 MiB): the next call
// drops the rest before it reads a line, and fails again only when that rest runs past another
// drop. The long line holds NULs, so that the drop counts what fgets took by its own rule.
TEST_F(FileModule, PipeFailsAnOverLongLineOnceAndReturnsTheNextOne) {
    constexpr uint64_t limit = ZARNO_FILE_TEXT_LIMIT;
    constexpr uint64_t drop = 1 << 20;
    struct row {
        uint64_t long_line;
        uint64_t bound;  // 0: the default
        const char *expected;
    };
    const row rows[] = {
        {2 * limit + 1000, 0, "first|error ZFI6005|next|<NULL>|"},
        {limit + 1 + drop + 1000, drop, "first|error ZFI6005|next|<NULL>|"},
        {limit + 1 + 2 * drop + 1000, drop, "first|error ZFI6005|error ZFI6005|next|<NULL>|"},
    };
    for (const row &r : rows) {
        const std::string answer = run_in_child(300, [&]() -> std::string {
            zarno_file_set_drain_bound(r.bound);
            int ends[2];
            if (pipe(ends) != 0) {
                return "<no pipe>";
            }
            std::thread writer([&] {
                std::string chunk(1 << 20, 'a');
                for (size_t i = 4095; i < chunk.size(); i += 4096) {
                    chunk[i] = '\0';
                }
                (void)!::write(ends[1], "first\n", 6);
                for (uint64_t left = r.long_line; left > 0;) {
                    const size_t part = left < chunk.size() ? static_cast<size_t>(left) : chunk.size();
                    if (::write(ends[1], chunk.data(), part) != static_cast<ssize_t>(part)) {
                        break;
                    }
                    left -= part;
                }
                (void)!::write(ends[1], "\nnext\n", 6);
                ::close(ends[1]);
            });
            ov_value file = open("/dev/fd/" + std::to_string(ends[0]), "r");
            std::string shown;
            for (int i = 0; i < 6 && shown.find("<NULL>") == std::string::npos; ++i) {
                std::string line = text(call(context_, "READLINE", {ov_value_copy(file)}));
                shown += (line.size() > 16 ? "<" + std::to_string(line.size()) + " bytes>" : line) + "|";
            }
            writer.join();
            close(file);
            ::close(ends[0]);
            return shown;
        });
        EXPECT_EQ(answer, r.expected) << r.long_line;
    }
}

TEST_F(FileModule, ProcFilesReportNoSizeButHoldText) {
    if (access("/proc/self/status", R_OK) != 0) {
        GTEST_SKIP() << "no /proc";
    }
    ov_value file = open("/proc/self/status", "r");
    EXPECT_EQ(read(file).rfind("Name:", 0), 0u);
    EXPECT_EQ(read(file), "");
    close(file);
}

TEST_F(FileModule, DevNullTakesWrites) {
    ov_value sink = open("/dev/null", "w");
    EXPECT_EQ(write(sink, "WRITE", "gone\n"), "5");
    close(sink);
}

TEST(FileText, StatusNames) {
    EXPECT_STREQ(zarno_file_status_name(ZARNO_FILE_OUT_OF_MEMORY), "OUT_OF_MEMORY");
    EXPECT_STREQ(zarno_file_status_name(12), "UNKNOWN");
}

}  // namespace
