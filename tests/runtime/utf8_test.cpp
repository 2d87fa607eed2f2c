#include "runtime/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Fault {
    const char *name;
    std::string tail;  // follows the ASCII run
    size_t at;         // offset of the fault within `tail`; npos: none
};

// The ASCII stride reads eight bytes at a time, so every fault is placed after ASCII runs of
// each length around a stride's end: the fault must be found at the same byte wherever the
// stride stops.
TEST(Utf8, FaultFoundAtItsByteAfterAnyAsciiRun) {
    const Fault faults[] = {
        {"valid two-byte", "\xC3\xA9", std::string::npos},
        {"valid four-byte", "\xF0\x9F\x98\x80x", std::string::npos},
        {"stray continuation", "\x80", 0},
        {"overlong", "\xC0\xAF", 0},
        {"surrogate", "\xED\xA0\x80", 0},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 0},
        {"cut short at the end", "\xE2\x82", 0},
        {"lead then ASCII", "\xE2" "a", 1},
        {"fault after a valid sequence", "\xC3\xA9" "abcdefgh\xFF", 10},
    };
    for (const Fault &fault : faults) {
        for (size_t run = 0; run <= 17; ++run) {
            const std::string text = std::string(run, 'a') + fault.tail;
            const size_t expected = fault.at == std::string::npos ? text.size() : run + fault.at;
            EXPECT_EQ(ov_utf8_invalid_at(text.data(), text.size()), expected)
                << fault.name << " after " << run << " ASCII bytes";
            EXPECT_EQ(ov_utf8_valid(text.data(), text.size()), fault.at == std::string::npos)
                << fault.name << " after " << run << " ASCII bytes";
        }
    }
}

TEST(Utf8, AsciiOfEveryLengthAndEmbeddedNulAreValid) {
    for (size_t length = 0; length <= 33; ++length) {
        std::string text(length, 'z');
        if (length > 3) {
            text[3] = '\0';
        }
        EXPECT_EQ(ov_utf8_invalid_at(text.data(), length), length) << length;
    }
}

}  // namespace
