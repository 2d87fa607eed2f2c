// System names, environment lookup, the ASCII helpers and the allocation
// helpers.
#include "runtime/platform/platform.h"
#include "runtime/platform/text_copy.h"

#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>

#include <gtest/gtest.h>

// The sanitizer's allocator aborts on impossible sizes by default; the helpers
// must see the NULL that the system allocator gives, to print their own line.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char *__asan_default_options() {
    return "allocator_may_return_null=1";
}
#endif

namespace {

TEST(PlatformNames, ReportTheRealHost) {
    EXPECT_STREQ(ov_platform_os_name(), "Linux");
    EXPECT_STREQ(ov_platform_os_id(), "linux");
#if defined(__x86_64__)
    EXPECT_STREQ(ov_platform_arch_name(), "x86_64");
#endif
#if defined(__clang__)
    EXPECT_STREQ(ov_platform_compiler_name(), "Clang");
#else
    EXPECT_STREQ(ov_platform_compiler_name(), "GCC");
#endif
}

TEST(PlatformProcess, InitializeIgnoresSigpipe) {
    std::signal(SIGPIPE, SIG_DFL);
    ov_platform_process_initialize();
    struct sigaction now {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    ov_platform_process_shutdown();
}

TEST(PlatformGetenvCompat, NewNameHidesTheOldOneEvenWhenEmpty) {
    unsetenv("ZARNO_PLATFORM_TEST_X");
    unsetenv("ORVEL_PLATFORM_TEST_X");
    EXPECT_EQ(ov_platform_getenv_compat("ZARNO_PLATFORM_TEST_X", "ORVEL_PLATFORM_TEST_X"), nullptr);
    setenv("ORVEL_PLATFORM_TEST_X", "old", 1);
    EXPECT_STREQ(ov_platform_getenv_compat("ZARNO_PLATFORM_TEST_X", "ORVEL_PLATFORM_TEST_X"),
                 "old");
    EXPECT_EQ(ov_platform_getenv_compat("ZARNO_PLATFORM_TEST_X", nullptr), nullptr);
    setenv("ZARNO_PLATFORM_TEST_X", "", 1);
    EXPECT_STREQ(ov_platform_getenv_compat("ZARNO_PLATFORM_TEST_X", "ORVEL_PLATFORM_TEST_X"), "");
    setenv("ZARNO_PLATFORM_TEST_X", "new", 1);
    EXPECT_STREQ(ov_platform_getenv_compat("ZARNO_PLATFORM_TEST_X", "ORVEL_PLATFORM_TEST_X"),
                 "new");
    unsetenv("ZARNO_PLATFORM_TEST_X");
    unsetenv("ORVEL_PLATFORM_TEST_X");
}

TEST(PlatformGetenvNumber, DigitsWithinTheRangeOrTheDefault) {
    const std::pair<const char *, uint64_t> rows[] = {
        {nullptr, 7}, {"", 7}, {"1", 1}, {"100", 100}, {"0", 7},   {"101", 7},
        {"+5", 7},    {" 5", 7}, {"5 ", 7}, {"-1", 7}, {"99999999999999999999", 7},
    };
    for (const auto &[text, expected] : rows) {
        if (text == nullptr) {
            unsetenv("ZARNO_PLATFORM_TEST_N");
        } else {
            setenv("ZARNO_PLATFORM_TEST_N", text, 1);
        }
        EXPECT_EQ(ov_platform_getenv_number("ZARNO_PLATFORM_TEST_N", nullptr, 1, 100, 7), expected)
            << (text != nullptr ? text : "<unset>");
    }
    unsetenv("ZARNO_PLATFORM_TEST_N");
}

TEST(PlatformAscii, CaseInsensitiveComparison) {
    struct {
        const char *a, *b;
        int order;
    } cases[] = {
        {"abc", "ABD", -1},
        {"ABD", "abc", 1},
        {"ab", "abc", -1},
        {"abc", "ab", 1},
        {"Len", "LEN", 0},
        {"", "", 0},
        {nullptr, "a", -1},
        {"a", nullptr, 1},
        {nullptr, nullptr, 0},
        // Only A-Z fold: '[' (0x5B) sorts after 'Z' but before 'a' unfolded; with
        // folding 'a' becomes 'A' and sorts before '['.
        {"a", "[", -1},
        {"_", "a", 1},
        // Bytes above 127 are never letters, whatever the locale says.
        {"\xe9", "\xc9", 1},
        {"\xe4x", "\xe4X", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.a ? c.a : "NULL") << " vs " << (c.b ? c.b : "NULL"));
        EXPECT_EQ(ov_ascii_casecmp(c.a, c.b), c.order);
        EXPECT_EQ(ov_ascii_iequal(c.a, c.b), c.order == 0);  // NULL, NULL: the same pointer
    }
    const char *same = "x";
    EXPECT_TRUE(ov_ascii_iequal(same, same));
}

// The counted forms against the text form: a length stops a comparison (never a NUL of the
// bytes), and a text ends at its NUL without a byte past it being read.
TEST(PlatformAscii, CountedComparisons) {
    struct {
        const char *bytes;
        size_t length;
        const char *text;
        bool equal;
    } cases[] = {
        {"Content-Length: 5", 14, "content-length", true},
        {"GET", 3, "get", true},
        {"GET", 2, "get", false},    // fewer bytes than the text
        {"GETS", 4, "get", false},   // more
        {"a\0b", 3, "a", false},     // a NUL among the bytes is a byte, not an end
        {"\xe9", 1, "\xc9", false},  // nothing above 127 folds
        {"[", 1, "{", false},        // nor punctuation 0x20 apart
        {"", 0, "", true},
        {nullptr, 0, "", true},
        {nullptr, 1, "a", false},
        {"a", 1, nullptr, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.text ? c.text : "NULL") << " / " << c.length);
        EXPECT_EQ(ov_ascii_iequal_text(c.bytes, c.length, c.text), c.equal);
        if (c.bytes != nullptr && c.text != nullptr) {
            EXPECT_EQ(ov_ascii_iequal_bytes(c.bytes, c.length, c.text, std::strlen(c.text)),
                      c.equal);
        }
    }
    EXPECT_TRUE(ov_ascii_iequal_bytes("a\0B", 3, "A\0b", 3));
    // A text shorter than the length: its NUL ends it (under ASan a read past it would fail).
    const char shorter[] = {'a', '\0'};
    EXPECT_FALSE(ov_ascii_iequal_text("ab", 2, shorter));
    for (const auto &[text, prefix, starts] : {std::tuple{"Route /x", "route", true},
                                               {"rout", "route", false},
                                               {"x", "", true},
                                               {"ROUTE", "route", true},
                                               {"r\xc3", "R\xe3", false}}) {
        EXPECT_EQ(ov_ascii_istarts_with(text, prefix), starts) << text << " / " << prefix;
    }
    EXPECT_FALSE(ov_ascii_istarts_with(nullptr, "a"));
    EXPECT_FALSE(ov_ascii_istarts_with("a", nullptr));
}

TEST(PlatformAscii, IgnoresTheProcessLocale) {
    // A Latin-1 locale would fold 0xE9 to 0xC9 through toupper; the helpers
    // must not. The test holds whether or not the locale is installed.
    const char *previous = std::setlocale(LC_CTYPE, nullptr);
    std::string saved = previous != nullptr ? previous : "C";
    std::setlocale(LC_CTYPE, "de_DE.ISO-8859-1");
    std::setlocale(LC_CTYPE, "tr_TR.UTF-8");
    EXPECT_FALSE(ov_ascii_iequal("\xe9", "\xc9"));
    EXPECT_TRUE(ov_ascii_iequal("title", "TITLE"));  // no dotless-i surprises
    char *upper = ov_ascii_upper_dup("iz\xe9-9");
    EXPECT_STREQ(upper, "IZ\xe9-9");
    std::free(upper);
    std::setlocale(LC_CTYPE, saved.c_str());
    EXPECT_EQ(ov_ascii_upper_dup(nullptr), nullptr);
}

TEST(PlatformAscii, ClassifiesOnlyAsciiBytes) {
    int letters = 0, digits = 0, spaces = 0, hex = 0;
    for (int byte = 0; byte < 256; ++byte) {
        auto c = static_cast<unsigned char>(byte);
        letters += ov_ascii_is_alpha(c);
        digits += ov_ascii_is_digit(c);
        spaces += ov_ascii_is_space(c);
        hex += ov_ascii_is_xdigit(c);
        EXPECT_EQ(ov_ascii_is_alnum(c), ov_ascii_is_alpha(c) || ov_ascii_is_digit(c));
        if (byte >= 128) {
            EXPECT_EQ(ov_ascii_to_upper(c), c);
            EXPECT_EQ(ov_ascii_to_lower(c), c);
        }
    }
    EXPECT_EQ(letters, 52);
    EXPECT_EQ(digits, 10);
    EXPECT_EQ(spaces, 6);
    EXPECT_EQ(hex, 22);
    EXPECT_EQ(ov_ascii_to_upper('q'), 'Q');
    EXPECT_EQ(ov_ascii_to_lower('Q'), 'q');
    // A plain char holding a high byte converts without sign trouble.
    char high = static_cast<char>(0xC9);
    EXPECT_FALSE(ov_ascii_is_alpha(high));
}

TEST(PlatformAlloc, SmallAndExactBlocks) {
    auto *one = static_cast<unsigned char *>(ov_xmalloc(0));
    ASSERT_NE(one, nullptr);
    one[0] = 1;  // a usable byte
    one = static_cast<unsigned char *>(ov_xrealloc(one, 0));
    ASSERT_NE(one, nullptr);
    std::free(one);

    auto *zeroed = static_cast<unsigned char *>(ov_xcalloc(0, 0));
    ASSERT_NE(zeroed, nullptr);
    EXPECT_EQ(zeroed[0], 0);
    std::free(zeroed);

    char *copy = ov_xstrndup("a\0bc", 3);  // exactly three bytes, NUL included
    EXPECT_EQ(std::memcmp(copy, "a\0b\0", 4), 0);
    std::free(copy);
    copy = ov_xstrdup("text");
    EXPECT_STREQ(copy, "text");
    std::free(copy);
    EXPECT_EQ(ov_xstrdup(nullptr), nullptr);
}

TEST(PlatformAlloc, TryCopiesKeepTheCallersRuleForNull) {
    struct Case {
        const char *text;
        const char *if_null;
        const char *expected;  // nullptr: no copy
    };
    const Case cases[] = {
        {"text", nullptr, "text"}, {"text", "", "text"}, {"", nullptr, ""},
        {nullptr, "", ""},         {nullptr, "x", "x"},  {nullptr, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        char *copy = ov_try_strdup(c.text, c.if_null);
        if (c.expected == nullptr) {
            EXPECT_EQ(copy, nullptr);
        } else {
            ASSERT_NE(copy, nullptr);
            EXPECT_STREQ(copy, c.expected);
            EXPECT_NE(copy, c.text);
        }
        std::free(copy);
    }
    char *bytes = ov_try_strndup("a\0bc", 3);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::memcmp(bytes, "a\0b\0", 4), 0);
    std::free(bytes);
    bytes = ov_try_strndup(nullptr, 0);
    ASSERT_NE(bytes, nullptr);
    EXPECT_STREQ(bytes, "");
    std::free(bytes);
    // Refused instead of wrapping to a zero-byte block or reading from NULL.
    EXPECT_EQ(ov_try_strndup("x", SIZE_MAX), nullptr);
    EXPECT_EQ(ov_try_strndup(nullptr, 1), nullptr);
}

TEST(PlatformAllocDeathTest, FailuresEndTheProcessWithStatus2) {
    EXPECT_EXIT((void)ov_xcalloc(SIZE_MAX / 2, 3), testing::ExitedWithCode(2),
                "^fatal: allocation size overflow\n$");
    // Sizes no allocator can satisfy.
    EXPECT_EXIT((void)ov_xmalloc(SIZE_MAX - 8), testing::ExitedWithCode(2),
                "fatal: out of memory allocating [0-9]+ bytes");
    EXPECT_EXIT((void)ov_xrealloc(nullptr, SIZE_MAX - 8), testing::ExitedWithCode(2),
                "fatal: out of memory reallocating [0-9]+ bytes");
}

}  // namespace
