// Owned formatted texts: whole at every length, the fallback where there is
// nothing to format.
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "runtime/text_format.h"

namespace {

std::string take(char *text) {
    std::string copy = text != nullptr ? text : "<null>";
    free(text);
    return copy;
}

TEST(TextFormat, TextsAreWholeAcrossTheStackBuffer) {
    // Lengths around the first buffer's size: a text one byte too long for it
    // must not lose its last byte.
    for (size_t length : {0u, 1u, 510u, 511u, 512u, 513u, 4096u, 100000u}) {
        std::string name(length, 'n');
        std::string expected = "module '" + name + "' not found";
        EXPECT_EQ(take(ov_text_format("fallback", "module '%s' not found", name.c_str())), expected)
            << length;
    }
}

TEST(TextFormat, NullFormatGivesTheFallback) {
    EXPECT_EQ(take(ov_text_format("archive error", nullptr)), "archive error");
    EXPECT_EQ(take(ov_text_format(nullptr, nullptr)), "<null>");
}

}  // namespace
