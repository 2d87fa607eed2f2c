// CreateTableFromJson: one table of cases, run on SQLite, on the OstraDB peer and on a real
// PostgreSQL cluster.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "database/core/database.h"
#include "database/support/db_calls.h"
#include "database/support/ostradb_peer.h"
#include "database/support/pg_cluster.h"
#include "modules/registry.h"
#include "runtime/support/entered_runtime.h"

namespace {

// Each test fills in the connection settings for one provider, stores the database value in db_
// and hands control to run_cases, which works through one shared table of JSON sources. The cases
// run in order against the same database, so a table made by an early case is still there for
// later ones and for the closing queries. call turns each outcome into one string, and the
// provider number picks the expected rows. The cluster held here is created once for the suite,
// although only the PostgreSQL test connects to it.
std::unique_ptr<pg_cluster> g_cluster;

// The values 0, 1 and 2 index json_case::rows, so their order must match the order of the results
// there. They also appear as numbers in the failure labels.
enum provider { sqlite, ostradb, postgresql };

struct json_case {
    const char *table;
    std::string source;  // JSON text, handed over as a decoded value unless `as_text`
    bool as_text;
    bool schema_only;
    // A value containing ": " is taken as an error and compared as a prefix, so it may stop where
    // text from the provider or the parser follows. A plain count such as "2" must match in full.
    std::string expected;  // the INTEGER's JSON, or "CODE: message"
    const char *check;     // a query whose QueryTable (no header) result follows, or NULL
    // The three differ only in the docs case: SQLite and OstraDB give the nested object back as a
    // JSON string, PostgreSQL as an object.
    std::string rows[3];   // the check's expected result on SQLite, OstraDB, PostgreSQL
};

class TableFromJson : public EnteredRuntime {
protected:
    static void SetUpTestSuite() { g_cluster = std::make_unique<pg_cluster>(); }
    static void TearDownTestSuite() { g_cluster.reset(); }

    void SetUp() override {
        EnteredRuntime::SetUp();
        zarno_registry_install();
        zarno_database_error_init(&error_);
    }
    // The database value goes first, while the runtime set up by the base class is still there.
    void TearDown() override {
        ov_value_release(&db_);
        zarno_database_error_free(&error_);
        EnteredRuntime::TearDown();
    }

    // The result's JSON, or the error as "CODE: message".
    std::string call(const char *name, std::vector<ov_value> args) {
        // zt_call reports a failure as "error: " plus the message. Those 7 characters give way to
        // the code, so "error: table name must not be empty" becomes "ZDB4302: table name must not
        // be empty".
        const std::string out = zt_call(context_, &db_, name, std::move(args), &error_);
        return out.rfind("error: ", 0) == 0 ? std::string(error_.code) + ": " + out.substr(7) : out;
    }

    void run_cases(provider p) {
        // A failed create call leaves something other than a database in db_, so this stops before
        // the cases and shows the creation error.
        ASSERT_TRUE(zarno_database_value_is(&db_)) << (error_.message ? error_.message : "");
        // One record plus 100000 empty ones makes 100001, one over the limit.
        std::string many = "[{\"a\":1}";
        for (int i = 0; i < 100000; ++i) {
            many += ",{}";
        }
        many += "]";
        // Two brackets and two quotes around the 1048573 letters make the nested JSON 1048577
        // bytes long, one over the limit.
        const std::string big = "[{\"m\":[\"" + std::string(1048573, 'x') + "\"]}]";
        // The order matters: the second "one" is refused only because the first created that
        // table. A refused name stays free, so "rn" can appear twice. The first record fixes the
        // columns: 1 then 2.5 is refused, while 2.5 then 1 fits a NUMBER column. In
        // "a\x01\xc0\x80" the bad UTF-8 is reported rather than the control character before it.
        // Byte positions in the messages count from 0.
        const json_case cases[] = {
            {"one",
             "{\"a\":1,\"b\":\"x\"}",
             false,
             false,
             "1",
             "SELECT * FROM one",
             {"[[1,1,\"x\"]]", "[[1,1,\"x\"]]", "[[1,1,\"x\"]]"}},
            {"one", "{\"a\":2}", true, false, "ZDB4305: table 'one' already exists: ", nullptr, {}},
            {"bad",
             "[{\"v\":1},{\"v\":2.5}]",
             false,
             false,
             "ZDB4303: JSON record 2 field 'v' has type NUMBER but the inferred column type is "
             "INTEGER",
             nullptr,
             {}},
            {"num",
             "[{\"v\":2.5},{\"v\":1}]",
             true,
             false,
             "2",
             "SELECT v FROM num ORDER BY rec_no",
             {"[[2.5],[1]]", "[[2.5],[1]]", "[[2.5],[1]]"}},
            {"nulls",
             "[{\"n\":null,\"k\":1},{\"k\":2}]",
             false,
             false,
             "2",
             "SELECT n FROM nulls ORDER BY rec_no",
             {"[[null],[null]]", "[[null],[null]]", "[[null],[null]]"}},
            {"cased",
             "[{\"Name\":\"a\"},{\"NAME\":\"b\"}]",
             false,
             false,
             "2",
             "SELECT \"Name\" FROM cased ORDER BY rec_no",
             {"[[\"a\"],[\"b\"]]", "[[\"a\"],[\"b\"]]", "[[\"a\"],[\"b\"]]"}},
            {"dup",
             "[{\"a\":1},{\"a\":2,\"A\":3}]",
             false,
             false,
             "ZDB4302: JSON record 2 contains case-conflicting duplicate field 'A'",
             nullptr,
             {}},
            {"rn",
             "{\"REC_NO\":1}",
             false,
             false,
             "ZDB4302: JSON field 'REC_NO' conflicts with the automatically generated rec_no "
             "primary key",
             nullptr,
             {}},
            {"rn",
             "[{\"a\":1},{\"a\":2,\"Rec_No\":5}]",
             false,
             false,
             "ZDB4302: JSON record 2 contains reserved field 'Rec_No'",
             nullptr,
             {}},
            {"extra",
             "[{\"a\":1},{\"b\":2}]",
             false,
             false,
             "ZDB4303: JSON record 2 introduces field 'b', which is absent from the first record",
             nullptr,
             {}},
            {"only_schema",
             "[{\"a\":1},{\"a\":2}]",
             false,
             true,
             "0",
             "SELECT count(*) FROM only_schema",
             {"[[0]]", "[[0]]", "[[0]]"}},
            {"docs",
             "[{\"m\":{\"k\":[1,2]}}]",
             false,
             false,
             "1",
             "SELECT m FROM docs",
             {"[[\"{\\\"k\\\":[1,2]}\"]]", "[[\"{\\\"k\\\":[1,2]}\"]]", "[[{\"k\":[1,2]}]]"}},
            {"big",
             big,
             false,
             false,
             "ZDB4303: nested JSON value exceeds the 1048576-byte limit",
             nullptr,
             {}},
            {"many",
             many,
             true,
             false,
             "ZDB4301: JSON source contains 100001 records; the limit is 100000",
             nullptr,
             {}},
            {"we\"ird",
             "{\"x y\":\"z\"}",
             false,
             false,
             "1",
             "SELECT \"x y\" FROM \"we\"\"ird\"",
             {"[[\"z\"]]", "[[\"z\"]]", "[[\"z\"]]"}},
            {"", "{\"a\":1}", false, false, "ZDB4302: table name must not be empty", nullptr, {}},
            {"t\x01x", "{\"a\":1}", false, false,
             "ZDB4302: table name contains a control character at byte 1", nullptr, {}},
            {"a\x01\xc0\x80", "{\"a\":1}", false, false, "ZDB4302: table name is not valid UTF-8",
             nullptr, {}},
            {"t5", "{\"caf\xc3\xa9\":1,\"b\xed\xa0\x80\":2}", true, false,
             "ZDB4302: JSON field name is not valid UTF-8", nullptr, {}},
            {"t2",
             "{\"a\":1",
             true,
             false,
             "ZDB4300: cannot decode CREATE TABLE JSON source: ",
             nullptr,
             {}},
            {"t3",
             "[]",
             false,
             false,
             "ZDB4301: JSON record array must contain at least one object",
             nullptr,
             {}},
            {"t4",
             "[{\"a\":1},7]",
             false,
             false,
             "ZDB4301: JSON record 2 is INTEGER; every record must be an object",
             nullptr,
             {}},
        };
        for (const json_case &c : cases) {
            // Malformed JSON such as case t2 has to go in as text, because the method under test
            // must do the decoding itself.
            ov_value source = c.as_text ? ov_value_string(c.source.c_str()) : zt_decoded(c.source);
            std::vector<ov_value> args = {ov_value_string(c.table), source};
            // The third argument is left out unless it is true, so the other cases run with the
            // default, which loads the rows.
            if (c.schema_only) {
                args.push_back(ov_value_logical(1));
            }
            const std::string got = call("CreateTableFromJson", std::move(args));
            const std::string label = std::string(c.table) + " on provider " + std::to_string(p);
            if (c.expected.find(": ") != std::string::npos) {
                EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << label;
            } else {
                EXPECT_EQ(got, c.expected) << label;
            }
            // The check runs straight after its own case. The null passes no parameters, and the 0
            // leaves out the header row.
            if (c.check != nullptr) {
                EXPECT_EQ(call("QueryTable",
                               {ov_value_string(c.check), ov_value_null(), ov_value_logical(0)}),
                          c.rows[p])
                    << label;
            }
        }
        // The refused sources left nothing behind; the existing table kept its row.
        EXPECT_EQ(call("QueryValue", {ov_value_string("SELECT count(*) FROM one")}), "1");
        // A refused source must not leave an empty table behind, so this query has to fail. The
        // providers use different codes for that, and 8 characters cover the code and its colon.
        EXPECT_EQ(call("QueryValue", {ov_value_string("SELECT count(*) FROM big")}).substr(0, 8),
                  p == ostradb  ? "ZDB4250:"
                  : p == sqlite ? "ZDB4106:"
                                : "ZDB4406:");
        EXPECT_EQ(call("CreateTableFromJson", {ov_value_string("x"), ov_value_integer(1)}),
                  "ZDB4107: DATABASE method 'CreateTableFromJson' received incompatible arguments");
    }

    zarno_database_error error_;
    // Starts as null so that TearDown has a defined value to release when a test stops before its
    // create call.
    ov_value db_ = ov_value_null();
};

TEST_F(TableFromJson, OnSqlite) {
    zarno_database_spec s = {};
    s.size = sizeof(s);
    s.id = "local";
    s.provider = "sqlite";
    // An in-memory SQLite database lasts only as long as its connection, so the cases depend on
    // this one staying open.
    s.file = ":memory:";
    s.auto_open = 1;
    db_ = zarno_database_create_sqlite(context_, &s, &error_);
    run_cases(sqlite);
}

TEST_F(TableFromJson, OnOstraDb) {
    // The peer ends with the test body, before TearDown releases db_.
    ostradb_peer peer("u", "");
    zarno_database_spec s = {};
    s.size = sizeof(s);
    s.id = "remote";
    s.provider = "ostradb";
    s.host = "127.0.0.1";
    s.port = peer.port();
    s.database = "main";
    s.username = "u";
    s.max_message_bytes = 4 * 1024 * 1024;
    db_ = zarno_database_create_ostradb(context_, &s, &error_);
    run_cases(ostradb);
}

TEST_F(TableFromJson, OnPostgresql) {
    // The suite setup does not look at the outcome, so a cluster that did not start fails here,
    // before its port is used.
    ASSERT_TRUE(g_cluster->ok()) << g_cluster->failure();
    zarno_database_spec s = {};
    s.size = sizeof(s);
    s.id = "pg";
    s.provider = "postgresql";
    s.host = "127.0.0.1";
    s.port = static_cast<uint16_t>(g_cluster->port());
    s.database = "postgres";
    s.username = "zarno";
    s.password = pg_cluster::kPassword;
    s.sslmode = "disable";
    db_ = zarno_database_create_postgresql(context_, &s, &error_);
    run_cases(postgresql);
}

}  // namespace
