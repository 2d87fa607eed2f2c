// Dynamic libraries, opened through a system library that every host has.
#include "runtime/platform/platform.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// Opens the C math library by its soname, calls a function looked up in it and closes it, then
// drives opening and lookup into failure. A failed call must return null and, when it is given a
// buffer, leave a reason there, which the assertions compare or search.
TEST(PlatformLibrary, OpensFindsAndCloses) {
    char message[256] = "untouched";
    ov_platform_library *library = ov_platform_library_open("libm.so.6", message, sizeof message);
    ASSERT_NE(library, nullptr) << message;
    auto cosine = reinterpret_cast<double (*)(double)>(
        ov_platform_library_symbol(library, "cos", message, sizeof message));
    ASSERT_NE(cosine, nullptr) << message;
    // The cosine of zero is exactly 1, so an exact comparison is enough to show that the pointer
    // reaches the real function.
    EXPECT_EQ(cosine(0.0), 1.0);

    EXPECT_EQ(ov_platform_library_symbol(library, "no_such_symbol_here", message, sizeof message),
              nullptr);
    EXPECT_NE(std::string(message).find("no_such_symbol_here"), std::string::npos) << message;
    ov_platform_library_close(library);
    ov_platform_library_close(nullptr);
}

TEST(PlatformLibrary, FailureMessages) {
    char message[256];
    EXPECT_EQ(ov_platform_library_open("", message, sizeof message), nullptr);
    EXPECT_STREQ(message, "empty dynamic-library path");
    EXPECT_EQ(ov_platform_library_open(nullptr, message, sizeof message), nullptr);
    EXPECT_STREQ(message, "empty dynamic-library path");

    EXPECT_EQ(ov_platform_library_open("/nonexistent/libzarno-none.so", message, sizeof message),
              nullptr);
    EXPECT_NE(std::string(message).find("libzarno-none.so"), std::string::npos) << message;

    // The message is cut to the buffer, never overrun.
    char tiny[6];
    // Six bytes hold five characters and the NUL, so "empty dynamic-library path" is cut to
    // "empty".
    EXPECT_EQ(ov_platform_library_open(nullptr, tiny, sizeof tiny), nullptr);
    EXPECT_STREQ(tiny, "empty");
    // A caller that wants no message passes a null buffer with size 0 and still gets the null
    // result.
    EXPECT_EQ(ov_platform_library_open(nullptr, nullptr, 0), nullptr);

    EXPECT_EQ(ov_platform_library_symbol(nullptr, "cos", message, sizeof message), nullptr);
    EXPECT_STREQ(message, "invalid dynamic-library symbol request");
    // A valid handle leaves the empty name as the only reason for the next lookup to fail.
    ov_platform_library *library = ov_platform_library_open("libm.so.6", nullptr, 0);
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(ov_platform_library_symbol(library, "", message, sizeof message), nullptr);
    EXPECT_STREQ(message, "invalid dynamic-library symbol request");
    ov_platform_library_close(library);
}

}  // namespace
