// db_env.conf: sections, keys, placeholders and the provider checks, as one table of files.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "database/core/config_internal.h"
#include "database/core/database.h"

namespace {

// Result of one parse; whoever receives it frees both the configuration and the error record.
struct loaded {
    zarno_database_config *config;
    zarno_database_error error;
};

// Parses text held in memory under the name db_env.conf, which is the prefix the error messages
// show before the line number. The length is passed separately, so text containing a NUL byte
// reaches the parser whole.
loaded parse(const std::string &text) {
    loaded result;
    zarno_database_error_init(&result.error);
    // With these folder arguments both APP_DIR and PROJECT_DIR expand to /app, so a table value of
    // ${APP_DIR}/x${PROJECT_DIR} reads back as /app/x/app.
    result.config = zdb_config_parse("db_env.conf", text.data(), text.size(), "/app", nullptr,
                                     &result.error);
    return result;
}

const std::string kSqlite = "[database:main]\nmodule = app\nfile = a.db\n";

TEST(DatabaseConfigFile, Cases) {
    // The value is itself a token, written literally. A parser that scanned substituted text again
    // would turn it into /app, while the table expects ${APP_DIR} to come through untouched.
    setenv("ZARNO_TEST_DB_NAME", "${APP_DIR}", 1);
    // A variable that is defined but empty is accepted as an empty value, whereas an undefined one
    // is an error, so the table needs both.
    setenv("ZARNO_TEST_DB_EMPTY", "", 1);
    // Removes a value the test process may have inherited, which would make the row for an
    // undefined variable load.
    unsetenv("ZARNO_TEST_DB_UNSET");
    struct row {
        const char *name;
        std::string text;
        const char *code;     // "" when the file loads
        const char *message;  // the error's message, or "key=value" read back from section 0
    };
    // Several rows sit right at a limit. The long comment is 2 + 16381 = 16383 bytes without its
    // line break, and that length is already refused. The busy time-out 4294967296 is one more
    // than 32 unsigned bits hold, and -4294967295 would wrap to 1 in such a field. The frame limit
    // is tried on both sides, 1024 accepted and 1023 refused. The NUL row gives its length, 11,
    // because a string built from the bare literal would end at the NUL.
    const row rows[] = {
        {"empty file", "", "", nullptr},
        {"only comments", "# a\n\n   # b\n", "", nullptr},
        {"defaults", kSqlite, "", "journal_mode=WAL"},
        {"comment ends a value", kSqlite + "password = a#b\n", "", "password=a"},
        {"quotes are part of a value", kSqlite + "username = 'x'\n", "", "username='x'"},
        {"last key wins", kSqlite + "file = b.db\n", "", "file=b.db"},
        {"YES sets a flag", kSqlite + "tls = YES\n", "", "tls=1"},
        {"line without a final break", kSqlite + "busy_timeout_ms = 7", "", "busy_timeout_ms=7"},
        {"APP_DIR and PROJECT_DIR", kSqlite + "file = ${APP_DIR}/x${PROJECT_DIR}\n", "",
         "file=/app/x/app"},
        {"substituted text is not scanned again", kSqlite + "file = ${ENV:ZARNO_TEST_DB_NAME}\n",
         "", "file=${APP_DIR}"},
        {"empty variable", kSqlite + "username = ${ENV:ZARNO_TEST_DB_EMPTY}\n", "", "username="},
        {"lone dollar and brace", kSqlite + "file = $x{y}\n", "", "file=$x{y}"},
        {"PgSQL becomes postgresql",
         "[database:p]\nprovider = PgSQL\nmodule = m\nusername = u\n", "", "provider=postgresql"},
        {"PostgreSQL keeps its spelling",
         "[database:p]\nprovider = PostgreSQL\nmodule = m\nusername = u\n", "",
         "provider=PostgreSQL"},
        {"sslmode absent on loopback", "[database:p]\nprovider = pgsql\nmodule = m\nusername = u\n",
         "", "sslmode=prefer"},
        {"sslmode absent on a remote host",
         "[database:p]\nprovider = pgsql\nmodule = m\nusername = u\nhost = db.example\n", "",
         "sslmode=verify-full"},
        {"sslmode absent on a socket folder",
         "[database:p]\nprovider = pgsql\nmodule = m\nusername = u\nhost = /run/pg\n", "",
         "sslmode=prefer"},
        {"sslmode as written",
         "[database:p]\nprovider = pgsql\nmodule = m\nusername = u\nhost = db\nsslmode = Allow\n",
         "", "sslmode=Allow"},
        {"server sections need no file",
         "[database:o]\nprovider = ostradb\nmodule = m\nusername = u\nmax_message_bytes = 1024\n",
         "", "max_message_bytes=1024"},

        {"capital Database header", "[Database:main]\n", "ZDB4003",
         "db_env.conf:1: expected [database:<id>] section"},
        {"empty id", "[database:]\n", "ZDB4003", "db_env.conf:1: expected [database:<id>] section"},
        {"duplicate ignoring case", kSqlite + "[database:MAIN]\n", "ZDB4003",
         "duplicate database section 'MAIN'"},
        {"key before a section", "module = x\n", "ZDB4003",
         "db_env.conf:1: key appears outside a database section"},
        {"line without '='", kSqlite + "module\n", "ZDB4003",
         "db_env.conf:4: key appears outside a database section"},
        {"keys are case-sensitive", kSqlite + "Module = x\n", "ZDB4003",
         "db_env.conf:4: unknown database key 'Module'"},
        {"port 70000", kSqlite + "port = 70000\n", "ZDB4003",
         "db_env.conf:4: invalid value for 'port'"},
        {"busy time-out 2^32", kSqlite + "busy_timeout_ms = 4294967296\n", "ZDB4003",
         "db_env.conf:4: invalid value for 'busy_timeout_ms'"},
        {"negative number", kSqlite + "busy_timeout_ms = -4294967295\n", "ZDB4003",
         "db_env.conf:4: invalid value for 'busy_timeout_ms'"},
        {"empty number", kSqlite + "port =\n", "ZDB4003", "db_env.conf:4: invalid value for 'port'"},
        {"flag digits stand alone", kSqlite + "tls = 01\n", "ZDB4003",
         "db_env.conf:4: invalid value for 'tls'"},
        {"HOME token", kSqlite + "file = ${HOME}\n", "ZDB4003",
         "unsupported configuration token 'HOME'"},
        {"ENV: without a name", kSqlite + "file = ${ENV:}\n", "ZDB4003",
         "unsupported configuration token 'ENV:'"},
        {"unterminated token", kSqlite + "file = a${APP_DIR\n", "ZDB4003",
         "unterminated configuration token in 'a${APP_DIR'"},
        {"password tokens name the key", kSqlite + "password = s3cr3t${oops}\n", "ZDB4003",
         "unsupported configuration token in 'password'"},
        {"unterminated password token", kSqlite + "password = s3cr3t${\n", "ZDB4003",
         "unterminated configuration token in 'password'"},
        {"unset variable", kSqlite + "file = ${ENV:ZARNO_TEST_DB_UNSET}\n", "ZDB4003",
         "required environment variable 'ZARNO_TEST_DB_UNSET' is not defined"},
        {"NUL in a line", kSqlite + std::string("file = a\0b\n", 11), "ZDB4003",
         "db_env.conf:4: line contains a NUL byte"},
        {"line of 16383 bytes", kSqlite + "# " + std::string(16381, 'x') + "\n", "ZDB4003",
         "db_env.conf:4: line exceeds 16383 bytes"},
        {"unsupported provider", "[database:x]\nprovider = mysql\n", "ZDB4004",
         "database 'x' requests unsupported provider 'mysql'"},
        {"module required", "[database:x]\nfile = a\n", "ZDB4003", "database 'x' requires module"},
        {"SQLite file required", "[database:x]\nmodule = m\n", "ZDB4003",
         "SQLite database 'x' requires file"},
        {"open mode", kSqlite + "open_mode = append\n", "ZDB4003",
         "database 'main' has invalid open_mode 'append'"},
        {"journal mode", kSqlite + "journal_mode = fast\n", "ZDB4003",
         "database 'main' has invalid journal_mode 'fast'"},
        {"synchronous", kSqlite + "synchronous = always\n", "ZDB4003",
         "database 'main' has invalid synchronous mode 'always'"},
        {"OstraDB endpoint", "[database:o]\nprovider = ostradb\nmodule = m\nendpoint = x\n",
         "ZDB4003", "OstraDB database 'o' requires endpoint=server or endpoint=router"},
        {"OstraDB username", "[database:o]\nprovider = ostradb\nmodule = m\n", "ZDB4003",
         "OstraDB database 'o' requires host, database, and username"},
        {"OstraDB key pair",
         "[database:o]\nprovider = ostradb\nmodule = m\nusername = u\nclient_key = k\n", "ZDB4003",
         "OstraDB database 'o' requires both client_certificate and client_key"},
        {"OstraDB frame limit",
         "[database:o]\nprovider = ostradb\nmodule = m\nusername = u\nmax_message_bytes = 1023\n",
         "ZDB4003", "OstraDB database 'o' has invalid timeout or message-size settings"},
        {"PostgreSQL empty sslmode",
         "[database:p]\nprovider = postgres\nmodule = m\nusername = u\nsslmode =\n", "ZDB4003",
         "PostgreSQL database 'p' has invalid sslmode ''"},
        {"PostgreSQL key pair",
         "[database:p]\nprovider = postgres\nmodule = m\nusername = u\nsslcert = c\n", "ZDB4003",
         "PostgreSQL database 'p' requires both sslcert and sslkey"},
        {"PostgreSQL time-out",
         "[database:p]\nprovider = postgres\nmodule = m\nusername = u\nquery_timeout_ms = 0\n",
         "ZDB4003", "PostgreSQL database 'p' has invalid timeout settings"},
    };
    for (const row &r : rows) {
        // Each row gets a fresh configuration and error record, so nothing carries over from the
        // row before.
        loaded result = parse(r.text);
        EXPECT_STREQ(result.error.code, r.code) << r.name;
        // An empty code in the row means success, and then a configuration must exist; with any
        // other code there must be none.
        EXPECT_EQ(result.config != nullptr, r.code[0] == '\0') << r.name;
        if (r.code[0] != '\0') {
            EXPECT_STREQ(result.error.message, r.message) << r.name;
        } else if (r.message != nullptr) {
            // For a row that loads, message is split at its first equals sign: journal_mode=WAL
            // gives the key journal_mode, and the whole text is compared again after the value has
            // been read back. Rows with a null message have no section to read and stop at the
            // checks above.
            const std::string expect = r.message;
            const std::string key = expect.substr(0, expect.find('='));
            zarno_database_spec spec = {};
            // The caller states the size of its structure before the call; the loading test below
            // shows that a smaller size is refused.
            spec.size = sizeof(spec);
            ASSERT_TRUE(zarno_database_config_at(result.config, 0, &spec)) << r.name;
            // Each key used in the table needs its own line here. A row naming another key would
            // leave got empty and compare, for example, port= with the expected text.
            std::string got;
            if (key == "journal_mode") got = spec.journal_mode;
            if (key == "password") got = spec.password;
            if (key == "username") got = spec.username;
            if (key == "file") got = spec.file;
            // Numeric fields are turned into text so that they share the one comparison, and a
            // flag written as YES is expected back as 1.
            if (key == "tls") got = std::to_string(spec.tls);
            if (key == "busy_timeout_ms") got = std::to_string(spec.busy_timeout_ms);
            if (key == "provider") got = spec.provider;
            if (key == "sslmode") got = spec.sslmode;
            if (key == "max_message_bytes") got = std::to_string(spec.max_message_bytes);
            EXPECT_EQ(key + "=" + got, expect) << r.name;
        }
        // For an error row config is null here, while the error record is released in both cases.
        zarno_database_config_free(result.config);
        zarno_database_error_free(&result.error);
    }
}

// Covers what parsing from memory cannot: reading from disk, finding a section by id, the user
// data folder, and the errors for an empty path, a missing file, a folder and an oversized file.
TEST(DatabaseConfigFile, LoadingFindsSectionsAndReadsUserDataFolder) {
    char pattern[] = "/tmp/zarno-conf-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    const std::string path = folder + "/db_env.conf";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the loader opens the file.
    std::ofstream(path) << "[database:Main]\nmodule = App\nfile = ${USER_DATA_DIR}/a.db\n"
                           "[database:other]\nmodule = App\nfile = :memory:\n";
    // The trailing slash is deliberate input: the expected path /data/zarno/a.db shows that it is
    // not doubled when zarno is appended.
    setenv("XDG_DATA_HOME", "/data/", 1);
    zarno_database_error error;
    zarno_database_error_init(&error);
    zarno_database_config *config = zarno_database_config_load(path.c_str(), nullptr, nullptr,
                                                               &error);
    ASSERT_NE(config, nullptr) << error.message;
    EXPECT_EQ(zarno_database_config_count(config), 2u);
    // The lookup ignores case, but the section keeps the spelling of the file, so MAIN finds the
    // id Main.
    const zarno_database_spec *main = zarno_database_config_find(config, "MAIN");
    ASSERT_NE(main, nullptr);
    EXPECT_STREQ(main->id, "Main");
    EXPECT_STREQ(main->file, "/data/zarno/a.db");
    EXPECT_EQ(zarno_database_config_find(config, "third"), nullptr);
    zarno_database_spec short_spec = {};
    // One byte less than the full structure is enough for the call to be refused.
    short_spec.size = sizeof(short_spec) - 1;
    EXPECT_FALSE(zarno_database_config_at(config, 0, &short_spec));
    zarno_database_config_free(config);

    struct bad {
        std::string path;
        const char *code;
    };
    // The limit is 4194304 bytes, or 4 * 1024 * 1024, and this file is one byte larger. It is also
    // a single line far beyond the line limit, which would give ZDB4003, so the expected ZDB4002
    // shows that the file size is what stops it.
    std::ofstream(folder + "/big.conf") << std::string(4194305, '#');
    // Exactly at the limit the file must load. It consists of line breaks because empty lines are
    // valid and no line comes near the line limit.
    std::ofstream(folder + "/exact.conf") << std::string(4194304, '\n');
    for (const bad &b : {bad{"", "ZDB4001"}, bad{folder + "/missing.conf", "ZDB4002"},
                         bad{folder, "ZDB4002"}, bad{folder + "/big.conf", "ZDB4002"}}) {
        // The same error record serves every failing load, each of which replaces the code left by
        // the one before.
        EXPECT_EQ(zarno_database_config_load(b.path.c_str(), nullptr, nullptr, &error), nullptr);
        EXPECT_STREQ(error.code, b.code) << b.path;
    }
    config = zarno_database_config_load((folder + "/exact.conf").c_str(), nullptr, nullptr, &error);
    EXPECT_NE(config, nullptr) << error.message;
    zarno_database_config_free(config);
    zarno_database_error_free(&error);
    // The environment belongs to the whole process, so the variable must not stay behind for later
    // tests.
    unsetenv("XDG_DATA_HOME");
    std::filesystem::remove_all(folder);
}

}  // namespace
