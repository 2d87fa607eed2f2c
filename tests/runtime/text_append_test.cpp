// Appends that report exhausted memory: a failed append leaves the buffer exactly as it was, so
// the caller can still report and free what it built.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>

#include "runtime/text_append.h"

namespace {

TEST(TextAppend, FailureLeavesTheBufferUnchanged) {
    ov_text_buffer buffer = {};
    ASSERT_TRUE(ov_text_buffer_try_append(&buffer, "abc"));
    ASSERT_TRUE(ov_text_buffer_try_append_n(&buffer, "de\0f", 4));
    EXPECT_EQ(buffer.length, 7u);
    EXPECT_EQ(buffer.capacity, 512u);
    const ov_text_buffer before = buffer;

    // Sizes that cannot be represented.
    EXPECT_FALSE(ov_text_buffer_try_append_n(&buffer, "x", UINT64_MAX - 3));
    EXPECT_FALSE(ov_text_buffer_try_reserve(&buffer, UINT64_MAX - 7, 512));
    EXPECT_FALSE(ov_text_buffer_try_append_n(&buffer, nullptr, 1));
    EXPECT_FALSE(ov_text_buffer_try_append(nullptr, "x"));
    EXPECT_EQ(buffer.data, before.data);
    EXPECT_EQ(buffer.length, before.length);
    EXPECT_EQ(buffer.capacity, before.capacity);
    EXPECT_EQ(std::string(buffer.data, buffer.length), std::string("abcde\0f", 7));
    EXPECT_EQ(buffer.data[buffer.length], '\0');

    EXPECT_TRUE(ov_text_buffer_try_append(&buffer, nullptr));
    free(buffer.data);
}

}  // namespace
