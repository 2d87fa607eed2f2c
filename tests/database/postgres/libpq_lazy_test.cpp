// Start-up never loads libpq: it appears in the process only at the first PostgreSQL open. This
// program holds that one test, so that no other test has loaded it first.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "database/core/database.h"
#include "modules/registry.h"
#include "runtime/support/entered_runtime.h"

namespace {

bool libpq_mapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("libpq.so") != std::string::npos) {
            return true;
        }
    }
    return false;
}

class LibpqLazy : public EnteredRuntime {};

TEST_F(LibpqLazy, LoadedAtTheFirstOpen) {
    zarno_registry_install();
    EXPECT_FALSE(libpq_mapped());
    zarno_database_spec s = {};
    s.size = sizeof(s);
    s.id = "pg";
    s.provider = "pgsql";
    s.host = "127.0.0.1";
    s.port = 1;  // nothing listens there
    s.database = "app";
    s.username = "zarno";
    zarno_database_error error;
    zarno_database_error_init(&error);
    ov_value db = zarno_database_create_postgresql(context_, &s, &error);
    ASSERT_TRUE(zarno_database_value_is(&db)) << error.message;
    EXPECT_FALSE(libpq_mapped());
    ov_value result = ov_value_null();
    EXPECT_FALSE(zarno_database_invoke(context_, &db, "Open", nullptr, 0, &result, &error));
    EXPECT_STREQ(error.code, "ZDB4404");
    EXPECT_EQ(std::string(error.message).rfind("PostgreSQL connection failed: ", 0), 0u);
    EXPECT_TRUE(libpq_mapped());
    ov_value_release(&db);
    zarno_database_error_free(&error);
}

}  // namespace
