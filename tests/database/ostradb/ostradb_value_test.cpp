// DATABASE values on the OstraDB peer: placeholder substitution, the response shapes, the
// change counts, and a parameter that tries to end its literal early.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/core/database.h"
#include "database/ostradb/ostradb_statements.h"
#include "database/support/db_calls.h"
#include "database/support/ostradb_peer.h"
#include "modules/registry.h"
#include "runtime/support/entered_runtime.h"

namespace {

// Calls DATABASE methods and properties by name through shared helpers and compares each result as
// JSON text. open connects db_ to a peer that keeps real tables, so rows written by one step are
// read back by later ones and the steps cannot be reordered freely. Where a certain kind of reply
// is needed, the peer is switched to another response shape or given a scripted body. The
// substitution test needs no peer, as it calls the binding function directly.
class OstraValue : public EnteredRuntime {
protected:
    void SetUp() override {
        EnteredRuntime::SetUp();
        zarno_registry_install();
        zarno_database_error_init(&error_);
    }
    void TearDown() override {
        ov_value_release(&db_);
        zarno_database_error_free(&error_);
        EnteredRuntime::TearDown();
    }

    // auto_open makes the create call connect at once, so a login and a USE request have been sent
    // by the time this returns, and the tests count on those two. The ASSERT leaves only this
    // helper, not the test that called it.
    void open(ostradb_peer &peer) {
        zarno_database_spec s = {};
        s.size = sizeof(s);
        s.id = "orders";
        s.provider = "OstraDB";
        s.host = "127.0.0.1";
        s.port = peer.port();
        s.database = "shop";
        s.username = "app";
        s.password = "pw";
        s.auto_open = 1;
        db_ = zarno_database_create_ostradb(context_, &s, &error_);
        ASSERT_TRUE(zarno_database_value_is(&db_)) << message();
    }

    // A failure comes back as text starting with "error: ". The code is not part of that text and
    // has to be read from error_.
    std::string call(const char *name, std::vector<ov_value> args) {
        return zt_call(context_, &db_, name, std::move(args), &error_);
    }
    std::string member(const char *name) { return zt_member(&db_, name, &error_); }
    ov_value array(std::vector<ov_value> items) { return zt_array(std::move(items)); }

    std::string message() const { return error_.message != nullptr ? error_.message : ""; }

    zarno_database_error error_;
    ov_value db_ = ov_value_null();
};

TEST_F(OstraValue, PlaceholderSubstitution) {
    ov_value map = ov_value_map();
    // A map is bound as its JSON text, so this quote passes through JSON encoding first and SQL
    // quoting second.
    ASSERT_TRUE(ov_map_set(&map, ov_value_string("k"), ov_value_string("it's")));
    struct bind_case {
        const char *sql;
        std::vector<ov_value> parameters;
        const char *expected;  // the text, or the error message
    };
    std::vector<bind_case> cases;
    // Of the nine question marks only three are placeholders; those inside quotes, dollar quotes
    // and comments are left alone. The parameters fill the three in order as -7, FALSE and NULL.
    cases.push_back({"SELECT ?, '?', \"?\", $$?$$, $t$ ? $t$, ? -- ?\n/* ? */ ?",
                     {ov_value_integer(-7), ov_value_logical(0), ov_value_null()},
                     "SELECT -7, '?', \"?\", $$?$$, $t$ ? $t$, FALSE -- ?\n/* ? */ NULL"});
    // Seventeen significant digits let 0.1 be read back as the same double. Quotes are doubled
    // inside the literals, including the one within the map's JSON.
    cases.push_back({"SELECT ?, ?, ?",
                     {ov_value_string("O'Brien"), ov_value_number(0.1), map},
                     "SELECT 'O''Brien', 0.10000000000000001, '{\"k\":\"it''s\"}'"});
    cases.push_back(
        {"SELECT 'a''?' || ? || $5", {ov_value_string("C:\\")}, "SELECT 'a''?' || 'C:\\' || $5"});
    // A count mismatch is an error in both directions: here one parameter is missing, in the next
    // case one is left over.
    cases.push_back({"SELECT ?, ?",
                     {ov_value_integer(1)},
                     "OstraDB SQL has more placeholders than supplied parameters"});
    cases.push_back({"SELECT ?",
                     {ov_value_integer(1), ov_value_integer(2)},
                     "OstraDB SQL contains 1 placeholder but received 2 parameters"});
    // The division gives infinity, for which no number literal is written.
    cases.push_back({"SELECT ?",
                     {ov_value_number(1.0 / 0.0)},
                     "cannot bind a non-finite NUMBER to OstraDB SQL"});
    // The explicit length of 3 carries the zero byte into the value. The bound SQL is a C string
    // and would end at that byte.
    cases.push_back({"SELECT ?",
                     {ov_value_string_n("a\0b", 3)},
                     "OstraDB text parameters must not contain embedded NUL bytes"});
    for (bind_case &c : cases) {
        ov_value parameters = array(c.parameters);
        // Set to null first, so that the free below has a valid argument when binding fails
        // without producing text.
        char *text = nullptr;
        const bool ok = zdb_ostradb_bind_sql(c.sql, &parameters, &text, &error_);
        // The expected field holds either the SQL or the message, so a case that ends the wrong
        // way shows up here too.
        EXPECT_EQ(ok ? std::string(text) : message(), c.expected) << c.sql;
        if (!ok) {
            EXPECT_STREQ(error_.code, "ZDB4207");
        }
        free(text);
        ov_value_release(&parameters);
    }
    ov_value not_array = ov_value_map();
    char *text = nullptr;
    // The statement has no placeholder, yet a container of the wrong type is still refused.
    EXPECT_FALSE(zdb_ostradb_bind_sql("SELECT 1", &not_array, &text, &error_));
    EXPECT_EQ(message(), "OstraDB parameters must be supplied as an ARRAY");
    EXPECT_EQ(error_.status, 7u);
    ov_value_release(&not_array);
}

TEST_F(OstraValue, StatementsAndShapesOnThePeer) {
    ostradb_peer peer("app", "pw");
    open(peer);
    EXPECT_EQ(member("RequestCount"), "2");
    EXPECT_EQ(member("Endpoint"), "\"server\"");
    EXPECT_EQ(member("Port"), std::to_string(peer.port()));
    EXPECT_EQ(member("IsOpen"), "true");
    EXPECT_EQ(call("Execute", {ov_value_string("CREATE TABLE t (id INTEGER PRIMARY KEY, name "
                                               "TEXT, doc TEXT)")}),
              "0");
    // A parameter that tries to close its literal and run a statement of its own stays data.
    const char *hostile = "x\\'); DROP TABLE t; --";
    // The quote is doubled, giving 'x\''); DROP TABLE t; --', in which the backslash is plain
    // text. Reading the row back further down shows that the table still exists and the value is
    // unchanged.
    EXPECT_EQ(call("Execute", {ov_value_string("INSERT INTO t (name, doc) VALUES (?, ?)"),
                               array({ov_value_string(hostile), ov_value_string("O'Brien")})}),
              "1");
    EXPECT_EQ(member("LastInsertId"), "1");
    EXPECT_EQ(call("Execute", {ov_value_string("INSERT INTO t (name) VALUES (?)"),
                               array({ov_value_string("b")})}),
              "1");
    EXPECT_EQ(member("Changes"), "1");
    EXPECT_EQ(member("LastInsertId"), "2");
    EXPECT_EQ(call("QueryValue", {ov_value_string("SELECT name FROM t WHERE id = ?"),
                                  array({ov_value_integer(1)})}),
              "\"x\\\\'); DROP TABLE t; --\"");

    // By now id 1 has the doc O'Brien and id 2 has none, so the shapes below must also carry a
    // null.
    const char *select = "SELECT id, doc FROM t ORDER BY id";
    peer.set_shape(ostradb_peer::shape::map_rows);
    EXPECT_EQ(call("Query", {ov_value_string(select)}),
              "[{\"id\":1,\"doc\":\"O'Brien\"},{\"id\":2,\"doc\":null}]");
    EXPECT_EQ(call("QueryTable", {ov_value_string(select)}),
              "[[\"id\",\"doc\"],[1,\"O'Brien\"],[2,null]]");
    peer.set_shape(ostradb_peer::shape::array_rows);  // no "columns": generated names
    EXPECT_EQ(call("QueryOne", {ov_value_string(select)}),
              "{\"column1\":1,\"column2\":\"O'Brien\"}");
    EXPECT_EQ(call("QueryTable", {ov_value_string(select), ov_value_null(), ov_value_logical(0)}),
              "[[1,\"O'Brien\"],[2,null]]");
    peer.set_shape(ostradb_peer::shape::results_list);
    // The value is the first column of the first row, which is id 1.
    EXPECT_EQ(call("QueryValue", {ov_value_string(select)}), "1");
    peer.set_shape(ostradb_peer::shape::last_result);
    EXPECT_EQ(call("Query", {ov_value_string("SELECT id FROM t WHERE id > 5")}), "[]");
    EXPECT_EQ(call("QueryValue", {ov_value_string("SELECT id FROM t WHERE id > 5")}), "null");
    // Without rows there is no header either, so the result is empty and not a lone list of names.
    EXPECT_EQ(call("QueryTable", {ov_value_string("SELECT id FROM t WHERE id > 5")}), "[]");

    // Counts given as NUMBERs do not count; a response without an insert id resets it.
    peer.script({ostradb_peer::scripted::kind::body, "{\"ok\":true,\"affected_rows\":2.0}", 0});
    EXPECT_EQ(call("Execute", {ov_value_string("UPDATE t SET doc = 'z'")}), "0");
    EXPECT_EQ(member("LastInsertId"), "0");
    // The counts are also picked up from inside "last_result", here under the names "changes" and
    // "insert_id".
    peer.script({ostradb_peer::scripted::kind::body,
                 "{\"ok\":true,\"last_result\":{\"changes\":5,\"insert_id\":9}}", 0});
    EXPECT_EQ(call("Execute", {ov_value_string("UPDATE t SET doc = 'z'")}), "5");
    EXPECT_EQ(member("LastInsertId"), "9");

    // The 28 characters take in both prefixes and the first few letters of the peer's own wording.
    EXPECT_EQ(call("Execute", {ov_value_string("SELECT * FROM missing")}).substr(0, 28),
              "error: OstraDB error: no suc");
    EXPECT_STREQ(error_.code, "ZDB4250");
    EXPECT_EQ(call("UseDatabase", {ov_value_string("archive")}),
              "{\"ok\":true,\"database\":\"archive\"}");
    EXPECT_EQ(member("Database"), "\"archive\"");
    EXPECT_EQ(call("Ping", {}), "{\"ok\":true,\"pong\":true}");
    EXPECT_EQ(call("Raw", {ov_value_string("{\"action\":\"ping\"}")}),
              "{\"ok\":true,\"pong\":true}");
    EXPECT_EQ(call("Begin", {}), "null");
    EXPECT_EQ(call("Commit", {}), "null");
    EXPECT_EQ(call("Close", {}), "null");
    EXPECT_EQ(member("IsOpen"), "false");
    EXPECT_EQ(member("Schema"), "error: DATABASE has no property 'Schema'");
    // The query reopens the closed connection by itself. It finds both rows although archive is
    // now selected, so this peer's tables depend neither on the database name nor on the
    // connection.
    EXPECT_EQ(call("QueryValue", {ov_value_string("SELECT COUNT(*) FROM t")}), "2");
}

TEST_F(OstraValue, TransferCarriesTheSettingsOnly) {
    ostradb_peer peer("app", "pw");
    open(peer);
    EXPECT_EQ(call("Begin", {}), "null");
    zarno_database_transfer *snapshot = nullptr;
    // An open transaction belongs to its connection and cannot move with the settings, so the
    // capture is refused until Commit.
    EXPECT_FALSE(zarno_database_transfer_capture(&db_, &snapshot, &error_));
    EXPECT_STREQ(error_.code, "ZDB4010");
    EXPECT_EQ(call("Commit", {}), "null");
    ASSERT_TRUE(zarno_database_transfer_capture(&db_, &snapshot, &error_)) << message();
    // The snapshot carries the password because the copy has to log in by itself.
    EXPECT_STREQ(snapshot->spec.password, "pw");
    EXPECT_EQ(call("Close", {}), "null");  // the peer serves one connection at a time
    ov_value copy = zarno_database_transfer_materialize(context_, snapshot, &error_);
    // Freed before the copy is used, so the calls below also show that the copy does not depend on
    // the snapshot.
    zarno_database_transfer_free(snapshot);
    ASSERT_TRUE(zarno_database_value_is(&copy)) << message();
    EXPECT_EQ(zt_member(&copy, "Host", &error_), "\"127.0.0.1\"");
    EXPECT_EQ(zt_member(&copy, "RequestCount", &error_), "2");  // opened afresh: auto_open
    EXPECT_EQ(zt_call(context_, &copy, "QueryValue", {ov_value_string("SELECT 6 * 7")}, &error_),
              "42");
    // TearDown releases only db_, so the copy is released here.
    ov_value_release(&copy);
}

}  // namespace
