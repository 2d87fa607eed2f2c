// SQLite DATABASE values through their entry points: opening a file in each mode, the
// initialisation script, transactions across Close, the task that owns a value, and the
// snapshot that carries one to another task.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "database/core/database.h"
#include "modules/task_identity/task_identity.h"
#include "runtime/runtime.h"
#include "runtime/support/entered_runtime.h"
#include "runtime/value.h"

namespace {

// Gives each test an entered runtime, its own temporary folder and one error record that all
// helpers write to. Values are made with spec and create, used through call, and released by the
// test before TearDown.
class SqliteValue : public EnteredRuntime {
protected:
    void SetUp() override {
        EnteredRuntime::SetUp();
        char pattern[] = "/tmp/zarno-db-XXXXXX";
        // A fatal failure in SetUp keeps the test body from running, so no test works with an
        // unset folder.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        zarno_database_error_init(&error_);
    }

    void TearDown() override {
        zarno_database_error_free(&error_);
        EnteredRuntime::TearDown();
        // The folder goes last, after the runtime has been torn down.
        std::filesystem::remove_all(folder_);
    }

    zarno_database_spec spec(const std::string &file) {
        // The specification carries a bare pointer, so it refers to a copy held by the fixture;
        // the argument is often a temporary that ends with the calling statement.
        files_.push_back(file);
        zarno_database_spec s = {};
        s.size = sizeof(s);
        s.id = "main";
        s.provider = "sqlite";
        s.file = files_.back().c_str();
        s.auto_open = 1;
        s.busy_timeout_ms = 1000;
        s.foreign_keys = 1;
        return s;
    }

    // A refused specification shows as a null value, with the reason left in error_.
    ov_value create(const zarno_database_spec &s) {
        return zarno_database_create_sqlite(context_, &s, &error_);
    }

    // Calls a method; false with the error record filled on failure.
    bool call(ov_value *db, const char *name, std::initializer_list<ov_value> args,
              ov_value *out = nullptr) {
        ov_value result = ov_value_null();
        std::vector<ov_value> list(args);
        const bool ok = zarno_database_invoke(context_, db, name, list.data(), list.size(),
                                              &result, &error_);
        // The arguments are released here whether or not the method succeeded, so callers can pass
        // newly made values directly and must not release them again.
        for (ov_value &v : list) {
            ov_value_release(&v);
        }
        if (out != nullptr) {
            *out = result;
        } else {
            // Without an out pointer the result is dropped here; with one it passes to the caller,
            // who then has to release it.
            ov_value_release(&result);
        }
        return ok;
    }

    int64_t count_rows(ov_value *db) {
        ov_value out = ov_value_null();
        EXPECT_TRUE(call(db, "QueryValue", {ov_value_string("SELECT COUNT(*) FROM t")}, &out))
            << (error_.message != nullptr ? error_.message : "");
        // A failed query or a result that is not an integer gives -1, which no row count can
        // equal.
        return out.kind == OV_VALUE_INTEGER ? out.as.integer : -1;
    }

    // Reads the mode through a separate SQLite connection, independent of the code under test.
    // This works because WAL mode is stored in the database file and outlasts the connection that
    // set it.
    std::string journal_mode_of(const std::string &file) {
        sqlite3 *handle = nullptr;
        sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt *statement = nullptr;
        sqlite3_prepare_v2(handle, "PRAGMA journal_mode", -1, &statement, nullptr);
        std::string mode;
        if (sqlite3_step(statement) == SQLITE_ROW) {
            mode = reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
        }
        sqlite3_finalize(statement);
        sqlite3_close_v2(handle);
        return mode;
    }

    std::string folder_;
    std::vector<std::string> files_ = std::vector<std::string>();
    zarno_database_error error_;
};

// The steps build on each other: one specification is changed field by field and the same file is
// reopened, so a step inherits every setting not assigned again.
TEST_F(SqliteValue, OpenModesAndPragmas) {
    const std::string file = folder_ + "/sub/dir/app.db";
    zarno_database_spec s = spec(file);

    s.open_mode = "readwrite";  // no file and no create: refused
    // Stays set for the next step, where the folders sub/dir have to be created before SQLite can
    // create the file.
    s.create_parent_directory = 1;
    ov_value db = create(s);
    EXPECT_EQ(db.kind, OV_VALUE_NULL);
    EXPECT_STREQ(error_.code, "ZDB4104");

    // The mixed spelling of the two modes also shows that case does not matter.
    s.open_mode = "READWRITE-CREATE";
    s.journal_mode = "wal";
    db = create(s);
    ASSERT_TRUE(zarno_database_value_is(&db)) << error_.message;
    EXPECT_TRUE(call(&db, "Execute", {ov_value_string("CREATE TABLE t (x)")}));
    // The value is released before the mode is read, so the check sees what stayed in the file.
    ov_value_release(&db);
    EXPECT_EQ(journal_mode_of(file), "wal");

    // A read-only open must not try to change the journal mode (it would fail the open).
    s.open_mode = "readonly";
    s.journal_mode = "DELETE";
    db = create(s);
    ASSERT_TRUE(zarno_database_value_is(&db)) << error_.message;
    // The open succeeds, and it is only the write that fails on a read-only database.
    EXPECT_FALSE(call(&db, "Execute", {ov_value_string("INSERT INTO t VALUES (1)")}));
    EXPECT_STREQ(error_.code, "ZDB4106");
    ov_value_release(&db);
    EXPECT_EQ(journal_mode_of(file), "wal");

    s.open_mode = "readwrite";
    // This is 2^31, one more than the signed int that SQLite's busy timeout call accepts, so the
    // open has to fail instead of passing on a negative number.
    s.busy_timeout_ms = 2147483648u;
    db = create(s);
    EXPECT_EQ(db.kind, OV_VALUE_NULL);
    EXPECT_STREQ(error_.code, "ZDB4104");
    EXPECT_STREQ(error_.message, "cannot set SQLite busy timeout for 'main'");

    struct bad {
        const char *open_mode, *journal, *synchronous, *provider;
    };
    // Each row has one unacceptable field, and all four are answered with the same code and
    // message.
    for (const bad &b : {bad{"append", "", "", "sqlite"}, bad{"", "fast", "", "sqlite"},
                         bad{"", "", "sometimes", "sqlite"}, bad{"", "", "", "ostradb"}}) {
        zarno_database_spec wrong = spec(":memory:");
        wrong.open_mode = b.open_mode;
        wrong.journal_mode = b.journal;
        wrong.synchronous = b.synchronous;
        wrong.provider = b.provider;
        db = create(wrong);
        EXPECT_EQ(db.kind, OV_VALUE_NULL);
        EXPECT_STREQ(error_.code, "ZDB4001");
        EXPECT_STREQ(error_.message, "valid SQLite database specification is required");
    }
}

TEST_F(SqliteValue, InitialisationScriptRunsOnlyWhenTheOpenMadeTheFile) {
    const std::string script = folder_ + "/init.sql";
    // The script cannot run twice on one database, because its CREATE TABLE fails when t already
    // exists.
    std::ofstream(script) << "CREATE TABLE t (x); INSERT INTO t VALUES (1);";
    zarno_database_spec s = spec(folder_ + "/app.db");
    s.initialization_script = script.c_str();
    for (int round = 0; round < 2; ++round) {
        ov_value db = create(s);
        ASSERT_TRUE(zarno_database_value_is(&db)) << error_.message;
        EXPECT_EQ(count_rows(&db), 1) << "round " << round;  // a second run would fail
        ov_value_release(&db);
    }

    // ":memory:" is new at every open, so it is initialised every time, also after Close.
    zarno_database_spec memory = spec(":memory:");
    memory.initialization_script = script.c_str();
    ov_value db = create(memory);
    ASSERT_TRUE(zarno_database_value_is(&db)) << error_.message;
    EXPECT_TRUE(call(&db, "Close", {}));
    // The query reopens a database that starts out empty, so t and its single row can only come
    // from a second run of the script.
    EXPECT_EQ(count_rows(&db), 1);
    ov_value_release(&db);

    zarno_database_spec missing = spec(folder_ + "/other.db");
    // The database file itself could be created, so the failure comes from the script that cannot
    // be read.
    missing.initialization_script = "/nonexistent/init.sql";
    db = create(missing);
    EXPECT_EQ(db.kind, OV_VALUE_NULL);
    EXPECT_STREQ(error_.code, "ZDB4002");
}

TEST_F(SqliteValue, CloseInsideATransactionRollsBack) {
    zarno_database_spec s = spec(folder_ + "/app.db");
    ov_value db = create(s);
    ASSERT_TRUE(zarno_database_value_is(&db)) << error_.message;
    // The table is created before Begin, so it survives the rollback and its rows can still be
    // counted.
    ASSERT_TRUE(call(&db, "Execute", {ov_value_string("CREATE TABLE t (x)")}));
    ASSERT_TRUE(call(&db, "Begin", {}));
    ASSERT_TRUE(call(&db, "Execute", {ov_value_string("INSERT INTO t VALUES (1)")}));
    ASSERT_TRUE(call(&db, "Close", {}));
    ov_value open = ov_value_null();
    ASSERT_TRUE(zarno_database_get_member(&db, "isopen", &open, &error_));
    // Only the low byte of the logical is compared.
    EXPECT_EQ(open.as.logical & 0xff, 0u);
    EXPECT_EQ(count_rows(&db), 0);  // the statement reopened the file

    // A value dropped inside a transaction rolls back too.
    ASSERT_TRUE(call(&db, "Begin", {}));
    ASSERT_TRUE(call(&db, "Execute", {ov_value_string("INSERT INTO t VALUES (2)")}));
    ov_value_release(&db);
    db = create(s);
    // Zero means that both inserts are gone, the one ended by Close and the one ended by releasing
    // the value.
    EXPECT_EQ(count_rows(&db), 0);
    ov_value_release(&db);
}

TEST_F(SqliteValue, SqlTextWithANulIsRefused) {
    ov_value db = create(spec(":memory:"));
    ASSERT_TRUE(zarno_database_value_is(&db));
    const char text[] = "SELECT 1\0; DROP TABLE t";
    // The length is given explicitly as 23 bytes, 8 before the NUL, the NUL itself and 14 after
    // it. Measured as a C string the text would end after SELECT 1 and the case would not be
    // tested.
    EXPECT_FALSE(call(&db, "Execute", {ov_value_string_n(text, sizeof(text) - 1)}));
    EXPECT_STREQ(error_.code, "ZDB4107");
    EXPECT_STREQ(error_.message, "DATABASE method 'Execute' received incompatible arguments");
    ov_value_release(&db);
}

// A value works only under the task that created it, and a snapshot is the way to another task.
// The test moves between two task identities on one thread.
TEST_F(SqliteValue, ValuesBelongToTheTaskThatMadeThem) {
    const uint64_t task = zarno_task_take_execution_id();
    ov_value db = create(spec(":memory:"));
    ASSERT_TRUE(zarno_database_value_is(&db));
    zarno_database_transfer *snapshot = nullptr;
    {
        // The other identity holds until the end of the block, then the original task is current
        // again.
        zarno_task_execution_scope other(task);
        EXPECT_FALSE(zarno_database_value_is(&db));
        EXPECT_FALSE(zarno_database_transfer_capture(&db, &snapshot, &error_));
        EXPECT_STREQ(error_.code, "ZDB4001");
        ov_value member = ov_value_null();
        EXPECT_FALSE(zarno_database_get_member(&db, "Id", &member, &error_));
    }

    ASSERT_TRUE(call(&db, "Begin", {}));
    // The owner itself cannot take a snapshot while a transaction is open; after the commit the
    // same call succeeds.
    EXPECT_FALSE(zarno_database_transfer_capture(&db, &snapshot, &error_));
    EXPECT_STREQ(error_.code, "ZDB4010");
    EXPECT_EQ(error_.status, 10u);
    ASSERT_TRUE(call(&db, "Commit", {}));
    ASSERT_TRUE(zarno_database_transfer_capture(&db, &snapshot, &error_)) << error_.message;
    ASSERT_NE(snapshot, nullptr);
    EXPECT_STREQ(snapshot->spec.file, ":memory:");
    EXPECT_STREQ(snapshot->spec.password, "");

    {
        zarno_task_execution_scope other(task);
        // The new value belongs to the task that is current now, which is why it is used and
        // released inside this block, while db stays with the first task.
        ov_value copy = zarno_database_transfer_materialize(context_, snapshot, &error_);
        EXPECT_TRUE(zarno_database_value_is(&copy)) << error_.message;
        ov_value id = ov_value_null();
        ASSERT_TRUE(zarno_database_get_member(&copy, "Id", &id, &error_));
        EXPECT_EQ(std::string(ov_value_string_data(&id)), "main");
        ov_value_release(&id);
        ov_value_release(&copy);
    }
    // The snapshot is freed separately; making a value from it did not use it up.
    zarno_database_transfer_free(snapshot);
    // A null snapshot is reported as an error and gives a null value.
    EXPECT_EQ(zarno_database_transfer_materialize(context_, nullptr, &error_).kind,
              OV_VALUE_NULL);
    EXPECT_STREQ(error_.code, "ZDB4001");
    ov_value_release(&db);
}

}  // namespace
