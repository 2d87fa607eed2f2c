// The managed DATABASE block at the end of a slots source: added, moved, removed, stable on a
// second run, refused when broken, and checked by compiling the result.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "database/tooling/managed_block.h"

namespace {

struct outcome {
    bool ok;
    std::string text;
    bool changed;
    std::string error;
};

outcome update(const std::string &source, const char *module = "slots") {
    zarno_database_component list[3] = {};
    list[0].id = const_cast<char *>("Customers");
    list[0].module = const_cast<char *>("slots");
    list[1].id = const_cast<char *>("Orders");
    list[1].module = const_cast<char *>("SLOTS");
    list[2].id = const_cast<char *>("Elsewhere");
    list[2].module = const_cast<char *>("other");
    char *text = nullptr;
    size_t length = 0;
    bool changed = false;
    char *error = nullptr;
    outcome result;
    result.ok = zarno_database_variables_update_source(list, 3, module, source.data(),
                                                       source.size(), &text, &length, &changed,
                                                       &error);
    result.text = text != nullptr ? std::string(text, length) : "";
    result.changed = changed;
    result.error = error != nullptr ? error : "";
    std::free(text);
    std::free(error);
    return result;
}

const std::string kBlock =
    "&& <ZARNO-AUTO-DATABASE-COMPONENTS-BEGIN>\n"
    "&& Generated from Database components. Do not edit this block.\n"
    "PUBLIC Customers AS DATABASE\n"
    "PUBLIC Orders AS DATABASE\n"
    "&& <ZARNO-AUTO-DATABASE-COMPONENTS-END>\n";

const std::string kRoutine = "PROCEDURE Hello()\n  ? 'hi'\nENDPROC\n";

TEST(ManagedDatabaseBlock, IsAddedAfterOneEmptyLineAndStaysOnASecondRun) {
    const outcome first = update(kRoutine + "\n\n");
    ASSERT_TRUE(first.ok) << first.error;
    EXPECT_TRUE(first.changed);
    EXPECT_EQ(first.text, kRoutine + "\n" + kBlock);
    const outcome second = update(first.text);
    ASSERT_TRUE(second.ok);
    EXPECT_FALSE(second.changed);
    EXPECT_EQ(second.text, first.text);
    EXPECT_EQ(update("").text, kBlock);
}

TEST(ManagedDatabaseBlock, MovesFromTheMiddleToTheEnd) {
    const std::string before = "PUBLIC counter AS INTEGER\n";
    const outcome moved = update(before + "\n\n" + kBlock + "\r\n\n" + kRoutine);
    ASSERT_TRUE(moved.ok) << moved.error;
    EXPECT_EQ(moved.text, before + "\n" + kRoutine + "\n" + kBlock);
}

TEST(ManagedDatabaseBlock, IsRemovedWithTheTrailingLineBreaksWhenTheModuleHasNone) {
    const outcome removed = update(kRoutine + "\n" + kBlock + "\n", "lonely");
    ASSERT_TRUE(removed.ok) << removed.error;
    EXPECT_TRUE(removed.changed);
    EXPECT_EQ(removed.text, kRoutine.substr(0, kRoutine.size() - 1));
}

TEST(ManagedDatabaseBlock, BrokenBlocksAndSourcesThatDoNotCompileAreRefused) {
    EXPECT_EQ(update(kRoutine + "&& <ZARNO-AUTO-DATABASE-COMPONENTS-END>\n").error,
              "slots source has an incomplete database-component block");
    EXPECT_EQ(update("&& <ZARNO-AUTO-DATABASE-COMPONENTS-BEGIN>\n" + kRoutine).error,
              "slots source has an incomplete database-component block");
    const outcome bad = update("PROCEDURE Broken(\n");
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.error.rfind("generated database-variable block does not compile: ", 0), 0u)
        << bad.error;
    EXPECT_TRUE(bad.text.empty());
}

}  // namespace
