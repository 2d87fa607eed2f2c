// The provider layer: versions, the provider table, status names, the error setter, the text
// buffers and the folder part of a path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "database/core/database.h"
#include "database/core/db_text.h"

namespace {

// Pins the version number, the order and content of the provider table, and how a lookup behaves
// when its index or output structure is unsuitable.
TEST(DatabaseProviders, VersionsAndTable) {
    EXPECT_EQ(zarno_database_abi_version(), 0x00010003u);
    // The accepted versions share the upper half 1 and have a lower half of up to 3, the current
    // one. A newer lower half, a different upper half and 0x0000FFFF are refused.
    for (uint32_t version : {0x00010000u, 0x00010001u, 0x00010002u, 0x00010003u}) {
        EXPECT_TRUE(zarno_database_abi_is_compatible(version)) << std::hex << version;
    }
    for (uint32_t version : {0x00010004u, 0x00020000u, 0x0000FFFFu}) {
        EXPECT_FALSE(zarno_database_abi_is_compatible(version)) << std::hex << version;
    }

    struct row {
        uint32_t index;
        const char *name;
        const char *display;
        uint32_t flags;
    };
    // The index is part of what is checked, so reordering the providers breaks this test even when
    // their data stays the same.
    const row rows[] = {{0, "sqlite", "SQLite", 0x3d},
                        {1, "ostradb", "OstraDB", 0x36},
                        {2, "postgresql", "PostgreSQL", 0x3e}};
    ASSERT_EQ(zarno_database_provider_count(), 3u);
    for (const row &r : rows) {
        zarno_database_provider_info info = {};
        // The size must be filled in before the call, and it has to come back unchanged.
        info.size = sizeof(info);
        ASSERT_TRUE(zarno_database_provider_at(r.index, &info));
        EXPECT_STREQ(info.name, r.name);
        EXPECT_STREQ(info.display_name, r.display);
        EXPECT_EQ(info.flags, r.flags);
        EXPECT_EQ(info.size, sizeof(info));
    }

    zarno_database_provider_info untouched = {};
    untouched.size = sizeof(untouched);
    // Index 3 is one past the last provider. This refusal and the one for a short size must leave
    // the structure unwritten, which the null name shows.
    EXPECT_FALSE(zarno_database_provider_at(3, &untouched));
    EXPECT_EQ(untouched.name, nullptr);
    untouched.size = sizeof(untouched) - 1;
    EXPECT_FALSE(zarno_database_provider_at(0, &untouched));
    EXPECT_EQ(untouched.name, nullptr);
    EXPECT_FALSE(zarno_database_provider_at(0, nullptr));
}

// Names and aliases match without regard to case, and an alias reports the main name: PGSQL is
// found as postgresql.
TEST(DatabaseProviders, FindByNameAndAlias) {
    struct row {
        const char *asked;
        const char *found;  // nullptr: not found
    };
    const row rows[] = {{"PGSQL", "postgresql"}, {"Postgres", "postgresql"},
                        {"PostgreSQL", "postgresql"}, {"SQLITE", "sqlite"},
                        {"ostraDB", "ostradb"}, {"mysql", nullptr}, {"", nullptr}};
    for (const row &r : rows) {
        zarno_database_provider_info info = {};
        info.size = sizeof(info);
        EXPECT_EQ(zarno_database_provider_find(r.asked, &info), r.found != nullptr) << r.asked;
        if (r.found != nullptr) {
            EXPECT_STREQ(info.name, r.found) << r.asked;
        }
    }
    zarno_database_provider_info info = {};
    info.size = sizeof(info);
    ASSERT_TRUE(zarno_database_provider_find("PGSQL", &info));
    // A lookup through an alias returns the same flags as the table row for postgresql.
    EXPECT_EQ(info.flags, 0x3eu);
    EXPECT_FALSE(zarno_database_provider_find(nullptr, &info));

    EXPECT_TRUE(zdb_is_postgresql_provider("pgSQL"));
    EXPECT_FALSE(zdb_is_postgresql_provider(nullptr));
    // Only whole names count, so a mere beginning of postgresql is not enough.
    EXPECT_FALSE(zdb_is_postgresql_provider("postgre"));
}

TEST(DatabaseProviders, StatusNames) {
    EXPECT_STREQ(zarno_database_status_name(0), "ok");
    EXPECT_STREQ(zarno_database_status_name(2), "I/O error");
    EXPECT_STREQ(zarno_database_status_name(10), "runtime error");
    // 10 is the last status with a name of its own here; the next number gets the fallback text.
    EXPECT_STREQ(zarno_database_status_name(11), "unknown database status");
}

// Follows one record through repeated use: each call replaces all fields, a long message is kept
// whole, a long code is cut, and null arguments get substitutes.
TEST(DatabaseErrors, SetterReplacesAndBounds) {
    zarno_database_error error;
    zarno_database_error_init(&error);
    zarno_database_error_set_internal(&error, 6, 1, "ZDB4106", "first %d", 1);
    zarno_database_error_set_internal(&error, 2, 5, "ZDB4002", "second %s", "one");
    EXPECT_STREQ(error.message, "second one");
    EXPECT_STREQ(error.code, "ZDB4002");
    EXPECT_EQ(error.status, 2u);
    EXPECT_EQ(error.native_code, 5);

    const std::string long_text(2000, 'x');
    zarno_database_error_set_internal(&error, 1, 0, "ABCDEFGHIJKLMNOPQRST", "%s",
                                      long_text.c_str());
    EXPECT_EQ(std::string(error.message), long_text);
    // The code passed in has 20 letters and only the first 15 are kept, unlike the message, whose
    // 2000 characters all survive.
    EXPECT_STREQ(error.code, "ABCDEFGHIJKLMNO");

    zarno_database_error_set_internal(&error, 3, 0, nullptr, nullptr);
    EXPECT_STREQ(error.message, "database error");
    EXPECT_STREQ(error.code, "");

    zarno_database_error_free(&error);
    EXPECT_EQ(error.size, 0u);
    EXPECT_EQ(error.message, nullptr);
    // There is no record to inspect, so the check is simply that the call returns.
    zarno_database_error_set_internal(nullptr, 1, 0, "X", "ignored");
}

TEST(DatabaseText, BufferGrowthAndFormat) {
    ov_text_buffer buffer = {};
    // Even an append of zero bytes allocates, which gives the buffer a terminated empty string and
    // its first 512 bytes.
    ASSERT_TRUE(zpg_buffer_append_n(&buffer, nullptr, 0));
    EXPECT_EQ(buffer.capacity, 512u);
    EXPECT_STREQ(buffer.data, "");
    // A null pointer with a non-zero count is refused, while the C-string form treats null as
    // nothing to add.
    EXPECT_FALSE(zpg_buffer_append_n(&buffer, nullptr, 1));
    EXPECT_TRUE(zpg_buffer_append(&buffer, nullptr));

    const std::string chunk(700, 'a');
    ASSERT_TRUE(zpg_buffer_append(&buffer, chunk.c_str()));
    // 700 characters and the terminator do not fit in 512 bytes, so the capacity doubles once.
    EXPECT_EQ(buffer.capacity, 1024u);
    const std::string wide(1500, 'b');
    ASSERT_TRUE(zdb_buffer_printf(&buffer, "[%s]%d", wide.c_str(), 7));
    // The brackets make 1502 characters of the 1500, and the digit adds one, for a length of 2203.
    // With the terminator that exceeds 2048 as well, so the capacity goes from 1024 to 4096 in one
    // call.
    EXPECT_EQ(buffer.length, 700u + 1502u + 1u);
    EXPECT_EQ(buffer.capacity, 4096u);
    EXPECT_EQ(std::string(buffer.data + 700), "[" + wide + "]7");
    std::free(buffer.data);
}

TEST(DatabaseText, PathDirectory) {
    struct row {
        const char *path;
        const char *folder;
    };
    // Either slash separates folders and the last one of either kind decides. A root keeps its
    // slash, as in /x giving /, and a path without any separator belongs to the current folder.
    const row rows[] = {{nullptr, "."},         {"", "."},          {"db.sqlite", "."},
                        {"/x", "/"},            {"C:\\db", "C:\\"}, {"a/b/c.db", "a/b"},
                        {"a\\b/c", "a\\b"},     {"a/b\\c", "a/b"},  {"C:/", "C:/"}};
    for (const row &r : rows) {
        char *folder = zdb_path_directory(r.path);
        // Streaming a null char pointer is undefined, hence the substitute text for the first row.
        EXPECT_STREQ(folder, r.folder) << (r.path != nullptr ? r.path : "(null)");
        std::free(folder);
    }
}

}  // namespace
