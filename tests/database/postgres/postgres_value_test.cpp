// PostgreSQL DATABASE values on a real cluster started for this program: the session set-up,
// cell conversions, parameters, error texts, reconnection and TLS.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "database/core/database.h"
#include "database/support/db_calls.h"
#include "database/support/pg_cluster.h"
#include "modules/first_run/first_run.h"
#include "modules/registry.h"
#include "runtime/support/entered_runtime.h"

namespace {

// One server shared by the tests of this suite, built before the first and shut down after the
// last. Server state that outlives a session would be seen by later tests, so the table made here
// is a temporary one.
std::unique_ptr<pg_cluster> g_cluster;

// Each test gets a fresh error record and its own list of database values, while the server behind
// them is shared. Tests build a spec with base(), change a few fields, pass it to create() and
// then compare strings returned by call() and member().
class PostgresValue : public EnteredRuntime {
protected:
    static void SetUpTestSuite() { g_cluster = std::make_unique<pg_cluster>(); }
    static void TearDownTestSuite() { g_cluster.reset(); }

    void SetUp() override {
        EnteredRuntime::SetUp();
        zarno_registry_install();
        zarno_database_error_init(&error_);
        port_ = std::to_string(g_cluster->port());
        // This check comes last because GoogleTest runs TearDown even after a fatal failure here,
        // and TearDown frees error_, which must have been initialised by then.
        ASSERT_TRUE(g_cluster->ok()) << g_cluster->failure();
    }
    void TearDown() override {
        // The values go first, while the runtime they were created in is still up; the base class
        // takes that down at the end.
        for (ov_value &db : values_) {
            ov_value_release(&db);
        }
        zarno_database_error_free(&error_);
        EnteredRuntime::TearDown();
    }

    // The default is a password login without TLS. The spec holds plain pointers, so a string put
    // into it must outlive its use.
    zarno_database_spec base() {
        zarno_database_spec s = {};
        s.size = sizeof(s);
        s.id = "pg";
        s.provider = "postgres";
        s.host = "127.0.0.1";
        s.port = static_cast<uint16_t>(g_cluster->port());
        s.database = "postgres";
        s.username = "zarno";
        s.password = pg_cluster::kPassword;
        s.sslmode = "disable";
        return s;
    }

    // A new value (kept until the test ends), or NULL with error_ filled.
    ov_value *create(const zarno_database_spec &s) {
        // The value is stored before it is checked, so TearDown also releases the result of a
        // failed creation.
        values_.push_back(zarno_database_create_postgresql(context_, &s, &error_));
        return zarno_database_value_is(&values_.back()) ? &values_.back() : nullptr;
    }

    // The arguments are released by the call, so each call needs newly built ones and a value
    // passed here must not be used again.
    std::string call(ov_value *db, const char *name, std::vector<ov_value> args) {
        return zt_call(context_, db, name, std::move(args), &error_);
    }
    std::string member(ov_value *db, const char *name) { return zt_member(db, name, &error_); }
    ov_value array(std::vector<ov_value> items) { return zt_array(std::move(items)); }

    std::string message() const { return error_.message != nullptr ? error_.message : ""; }

    zarno_database_error error_;
    std::deque<ov_value> values_;  // stable addresses: tests keep pointers into it
    std::string port_;
};

// Asks the server itself for each setting, which proves that the spec reached the session and was
// not merely stored in the value. Expected texts are JSON, hence the inner quotes around strings,
// while Port is a bare number.
TEST_F(PostgresValue, SessionSettingsAreVisibleThroughShow) {
    zarno_database_spec s = base();
    s.schema = "app_schema";
    s.read_only = 1;
    // 1234 is not a whole number of seconds, so SHOW prints it in milliseconds; 1000 would come
    // back as 1s.
    s.query_timeout_ms = 1234;
    s.auto_open = 1;
    ov_value *db = create(s);
    ASSERT_NE(db, nullptr) << message();
    const struct {
        const char *setting;
        const char *value;
    } cases[] = {
        {"search_path", "\"app_schema\""},
        {"statement_timeout", "\"1234ms\""},
        {"default_transaction_read_only", "\"on\""},
        {"application_name", "\"Zarno\""},
        {"client_encoding", "\"UTF8\""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(
            call(db, "QueryValue", {ov_value_string((std::string("SHOW ") + c.setting).c_str())}),
            c.value);
    }
    EXPECT_EQ(member(db, "Port"), port_);
    EXPECT_EQ(member(db, "SSLMode"), "\"disable\"");
    EXPECT_EQ(member(db, "ReadOnly"), "true");
    EXPECT_EQ(member(db, "File"), "error: DATABASE has no property 'File'");
    // The 63 characters end right after the word "cannot", so the test pins the prefix, the
    // SQLSTATE and the severity but not the rest of the server's sentence.
    EXPECT_EQ(call(db, "Execute", {ov_value_string("CREATE TABLE nope (x int)")}).substr(0, 63),
              "error: PostgreSQL execute failed [SQLSTATE 25006] ERROR: cannot");
}

// Follows one connection through conversion, binding and transactions. As a parameter, 0.1 is sent
// with 17 significant digits and arrives as 0.10000000000000001, false arrives as a word, an ARRAY
// as its JSON text, and a null as a real SQL NULL.
TEST_F(PostgresValue, CellsParametersAndStatements) {
    ov_value *db = create(base());
    ASSERT_NE(db, nullptr) << message();
    EXPECT_EQ(member(db, "RequestCount"), "0");
    // Without auto_open, creation does not connect; the first query below opens the connection.
    EXPECT_EQ(member(db, "IsOpen"), "false");
    // One column for each conversion. The int8 is the smallest 64-bit integer, which a detour
    // through a double or a negated positive would spoil. NaN and Infinity have no JSON number
    // form, so they come back as strings, even from a numeric column.
    ov_value sql_row = ov_value_string(
        "SELECT true AS b1, false AS b2, 42::int4 AS i4, '-9223372036854775808'::int8 AS i8, "
        "1.5::float8 AS f, 'NaN'::float8 AS fnan, 'Infinity'::float4 AS finf, 12.50::numeric AS "
        "n, 'NaN'::numeric AS nnan, '{\"a\":[1,2]}'::json AS j, '[true]'::jsonb AS jb, "
        "'2024-01-02'::date AS d, NULL::text AS nul, 'x'::varchar AS s");
    ov_value row = ov_value_null();
    ASSERT_TRUE(zarno_database_invoke(context_, db, "QueryOne", &sql_row, 1, &row, &error_))
        << message();
    ov_value_release(&sql_row);
    EXPECT_EQ(zt_json(row),
              "{\"b1\":true,\"b2\":false,\"i4\":42,\"i8\":-9223372036854775808,\"f\":1.5,"
              "\"fnan\":\"NaN\",\"finf\":\"Infinity\",\"n\":12.5,\"nnan\":\"NaN\",\"j\":{\"a\":[1,"
              "2]},\"jb\":[true],\"d\":\"2024-01-02\",\"nul\":null,\"s\":\"x\"}");
    // Kinds in the order of the select list. The JSON text alone can't tell a DATE from a string
    // or a DECIMAL from a NUMBER, so they are checked separately.
    const uint32_t kinds[] = {
        OV_VALUE_LOGICAL, OV_VALUE_LOGICAL, OV_VALUE_INTEGER, OV_VALUE_INTEGER, OV_VALUE_NUMBER,
        OV_VALUE_STRING,  OV_VALUE_STRING,  OV_VALUE_DECIMAL, OV_VALUE_STRING,  OV_VALUE_MAP,
        OV_VALUE_ARRAY,   OV_VALUE_DATE,    OV_VALUE_NULL,    OV_VALUE_STRING};
    // A fatal check, because the loop below reads an entry for each expected kind and a shorter
    // row would have none.
    ASSERT_EQ(ov_map_count(&row), std::size(kinds));
    for (size_t i = 0; i < std::size(kinds); ++i) {
        EXPECT_EQ(ov_map_entry_at(&row, i)->value.kind, kinds[i]) << i;
    }
    ov_value_release(&row);
    ov_value stamp = ov_value_null();
    ov_value sql = ov_value_string("SELECT '2024-05-06 07:08:09+00'::timestamptz");
    ASSERT_TRUE(zarno_database_invoke(context_, db, "QueryValue", &sql, 1, &stamp, &error_));
    // Only the kind is compared, since the server writes a timestamptz in the session's time zone.
    EXPECT_EQ(stamp.kind, OV_VALUE_DATETIME);
    ov_value_release(&stamp);
    ov_value_release(&sql);

    // Parameters travel as text; the server infers their types.
    EXPECT_EQ(
        call(db, "QueryTable",
             {ov_value_string("SELECT ?::text AS a, ?::text AS b, ?::text AS c, ?::text IS NULL"),
              array({ov_value_number(0.1), ov_value_logical(0),
                     array({ov_value_integer(1), ov_value_string("q")}), ov_value_null()})}),
        "[[\"a\",\"b\",\"c\",\"?column?\"],[\"0.10000000000000001\",\"false\",\"[1,\\\"q\\\"]\","
        "true]]");
    // A MAP of parameters is refused before anything is sent, which shows as an unchanged request
    // count.
    const std::string before = member(db, "RequestCount");
    EXPECT_EQ(call(db, "Execute", {ov_value_string("SELECT ?"), ov_value_map()}),
              "error: PostgreSQL parameters must be supplied as an ARRAY");
    EXPECT_STREQ(error_.code, "ZDB4407");
    EXPECT_EQ(member(db, "RequestCount"), before);

    // A temporary table belongs to its session, so the statements from here on also prove that the
    // calls share one connection.
    EXPECT_EQ(call(db, "Execute", {ov_value_string("CREATE TEMP TABLE t (id int, path text)")}),
              "0");
    // In SQL the first path is 'C:\', where the backslash does not escape the closing quote. The
    // question mark inside E'\\?' is part of that string. That leaves exactly two placeholders for
    // the two parameters, and three rows inserted.
    EXPECT_EQ(call(db, "Execute",
                   {ov_value_string("INSERT INTO t VALUES (1, 'C:\\'), (?, ?), (3, E'\\\\?')"),
                    array({ov_value_integer(2), ov_value_string("it's")})}),
              "3");
    EXPECT_EQ(member(db, "Changes"), "3");
    EXPECT_EQ(call(db, "Query", {ov_value_string("SELECT path FROM t ORDER BY id")}),
              "[{\"path\":\"C:\\\\\"},{\"path\":\"it's\"},{\"path\":\"\\\\?\"}]");
    // The DELETE reports 3 rows inside the transaction, and the count is 3 again after the
    // rollback, so Begin really held the change back.
    EXPECT_EQ(call(db, "Begin", {}), "null");
    EXPECT_EQ(call(db, "Execute", {ov_value_string("DELETE FROM t")}), "3");
    EXPECT_EQ(call(db, "Rollback", {}), "null");
    EXPECT_EQ(call(db, "QueryValue", {ov_value_string("SELECT count(*) FROM t")}), "3");
    EXPECT_EQ(call(db, "Ping", {}), "{\"ok\":1}");
}

// DETAIL wins over HINT: the first exception carries both and only the detail is shown, while the
// second has just a hint and shows that. The method used also changes the text, "execute failed"
// against "query failed".
TEST_F(PostgresValue, ErrorTextsCarrySqlstateDetailAndHint) {
    ov_value *db = create(base());
    ASSERT_NE(db, nullptr) << message();
    EXPECT_EQ(call(db, "Execute",
                   {ov_value_string("DO $$BEGIN RAISE EXCEPTION 'boom' USING DETAIL = 'd1', HINT "
                                    "= 'h1'; END$$")}),
              "error: PostgreSQL execute failed [SQLSTATE P0001] ERROR: boom Detail: d1");
    EXPECT_EQ(error_.status, 6u);
    EXPECT_STREQ(error_.code, "ZDB4406");
    EXPECT_EQ(call(db, "Query",
                   {ov_value_string("DO $$BEGIN RAISE EXCEPTION 'boom' USING HINT = 'h1'; END$$")}),
              "error: PostgreSQL query failed [SQLSTATE P0001] ERROR: boom Hint: h1");
    EXPECT_EQ(call(db, "Query", {ov_value_string("SELECT * FROM missing_table")}),
              "error: PostgreSQL query failed [SQLSTATE 42P01] ERROR: relation \"missing_table\" "
              "does not exist");
    EXPECT_EQ(call(db, "QueryValue", {ov_value_string("SELECT 1")}), "1");  // still connected
}

// A second connection ends the first one's backend. The loss costs one failed call, and the call
// after it connects again by itself.
TEST_F(PostgresValue, ReconnectsAfterTheBackendIsTerminated) {
    ov_value *db = create(base());
    ov_value *killer = create(base());
    ASSERT_NE(db, nullptr) << message();
    ASSERT_NE(killer, nullptr) << message();
    // Opens the connection, so that the pid read next is that of a live backend and not 0.
    EXPECT_EQ(call(db, "Ping", {}), "{\"ok\":1}");
    const std::string pid = member(db, "BackendPid");
    EXPECT_NE(pid, "0");
    // The version is a number of the form major times 10000 plus minor, so 150000 stands for 15.0.
    EXPECT_GE(std::stoi(member(db, "ServerVersion")), 150000);
    EXPECT_EQ(call(killer, "QueryValue",
                   {ov_value_string("SELECT pg_terminate_backend(?::int)"),
                    array({ov_value_integer(std::stoi(pid))})}),
              "true");
    // The statement that meets the dead connection fails and is not repeated on a new one. Only
    // the "error:" prefix is compared, so the wording of the loss stays open.
    EXPECT_EQ(call(db, "QueryValue", {ov_value_string("SELECT 1")}).substr(0, 6), "error:");
    EXPECT_EQ(call(db, "QueryValue", {ov_value_string("SELECT 2")}), "2");
    // A different pid shows that the second query ran on a new backend.
    EXPECT_NE(member(db, "BackendPid"), pid);
}

// The same authority passes for the host name and for the address, so the server certificate must
// cover both. The upper-case row shows that the mode is read without regard to case, and the
// foreign authority must be refused. The sslonly role gets in only over TLS.
TEST_F(PostgresValue, TlsModesAndTheHostsslRole) {
    struct tls_case {
        const char *user;
        const char *host;
        const char *sslmode;
        const char *root;
        bool ok;
    };
    // These copies must outlive the table below, which keeps pointers into them.
    const std::string ca = g_cluster->pki().ca;
    const std::string foreign = g_cluster->pki().foreign_ca;
    const tls_case cases[] = {
        {"zarno", "localhost", "verify-full", ca.c_str(), true},
        {"zarno", "127.0.0.1", "VERIFY-FULL", ca.c_str(), true},
        {"zarno", "localhost", "verify-full", foreign.c_str(), false},
        {"sslonly", "127.0.0.1", "disable", "", false},
        {"sslonly", "127.0.0.1", "require", "", true},
    };
    for (const tls_case &c : cases) {
        zarno_database_spec s = base();
        s.username = c.user;
        s.host = c.host;
        s.sslmode = c.sslmode;
        s.sslrootcert = c.root;
        ov_value *db = create(s);
        // Creation succeeds even for the rows that must fail, because no connection is made yet;
        // the Ping reports the outcome.
        ASSERT_NE(db, nullptr) << message();
        const std::string ping = call(db, "Ping", {});
        EXPECT_EQ(ping == "{\"ok\":1}", c.ok) << c.user << " " << c.sslmode << " " << ping;
        if (c.ok) {
            // The server's own view of this session, so a silent fall back to plain text would be
            // caught.
            EXPECT_EQ(
                call(db, "QueryValue",
                     {ov_value_string("SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()")}),
                "true");
        } else {
            // A rejected certificate and a refused role both end as the same connection error
            // code.
            EXPECT_STREQ(error_.code, "ZDB4404");
        }
    }
}

// Goes through the built-in function with a MAP of options instead of a filled spec, then runs a
// query to show that the value it returns can connect.
TEST_F(PostgresValue, PostgresOpenReturnsAWorkingValue) {
    ov_value options = ov_value_map();
    const std::pair<const char *, ov_value> entries[] = {
        {"Host", ov_value_string("127.0.0.1")},
        {"Port", ov_value_integer(g_cluster->port())},
        {"Database", ov_value_string("postgres")},
        {"Username", ov_value_string("zarno")},
        {"Password", ov_value_string(pg_cluster::kPassword)},
        {"SSLMode", ov_value_string("require")},
    };
    for (const auto &e : entries) {
        ASSERT_TRUE(ov_map_set(&options, ov_value_string(e.first), e.second));
    }
    ov_value db = ov_value_null();
    zarno_builtin_error error = {};
    ASSERT_TRUE(zarno_first_run_builtin_invoke(context_, "POSTGRESOPEN", &options, 1, &db, &error))
        << error.message;
    // From here the list owns the value and TearDown releases it, so the local copy must not be
    // released as well.
    values_.push_back(db);
    EXPECT_EQ(call(&values_.back(), "QueryValue",
                   {ov_value_string("SELECT 40 + ?"), array({ov_value_integer(2)})}),
              "42");
    ov_value_release(&options);
}

}  // namespace
