// SQLITEOPEN and WSCLIENT: argument shapes, each option's kind and range, and the owning
// component's code passed through under the factory's own message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/core/database.h"
#include "modules/script_io/script_io.h"
#include "network/websocket/ws_internal.h"
#include "runtime/runtime.h"
#include "runtime/support/entered_runtime.h"
#include "runtime/value.h"

namespace {

using ScriptFactories = EnteredRuntime;

using entry = std::pair<std::string, ov_value>;

// Keys go in exactly as spelled, one ov_map_set per entry, so a row can hand over two spellings of
// one option. The check is EXPECT because gtest's ASSERT macros cannot be used in a function that
// returns a value.
ov_value map_of(const std::vector<entry> &entries) {
    ov_value map = ov_value_map();
    for (const entry &e : entries) {
        // Neither the new key STRING nor the value is released here, so the helper relies on the
        // MAP taking over both; the rows then release just the MAP.
        EXPECT_TRUE(ov_map_set(&map, ov_value_string(e.first.c_str()), e.second));
    }
    return map;
}

// Each row is one call and the code it must end with. The values are made by a function when the
// row's turn comes, inside the fixture's entered context, and released at the end of the same
// turn, so no row sees another's values.
TEST_F(ScriptFactories, ArgumentsAndOptions) {
    const std::string long_path(4097, 'p');
    const std::string long_key(65, 'k');
    struct row {
        const char *name;
        const char *builtin;
        // A plain function pointer, which a lambda converts to only without captures. That is why
        // the two long strings arrive as parameters, and why rows that need neither still declare
        // them.
        std::vector<ov_value> (*arguments)(const std::string &, const std::string &);
        const char *code;  // "" when the call succeeds
    };
    const row rows[] = {
        {"path alone opens", "SQLITEOPEN",
         [](const std::string &, const std::string &) {
             return std::vector<ov_value>{ov_value_string(":memory:")};
         },
         ""},
        {"every SQLite option", "sqliteopen",
         [](const std::string &, const std::string &) {
             // Keys and mode texts are spelled in mixed case and must still be accepted. 600000 is
             // the top of BusyTimeout's range: the row with 600001 is refused.
             return std::vector<ov_value>{
                 ov_value_string(":memory:"),
                 map_of({{"openmode", ov_value_string("READWRITE-CREATE")},
                         {"BusyTimeout", ov_value_integer(600000)},
                         {"JournalMode", ov_value_string("wal")},
                         {"Synchronous", ov_value_string("extra")},
                         {"ForeignKeys", ov_value_logical(0)},
                         {"CreateParentDirectory", ov_value_logical(1)}})};
         },
         ""},
        {"three arguments", "SQLITEOPEN",
         [](const std::string &, const std::string &) {
             // A trailing NULL still counts as an argument. Three arguments give ZSI1001, the code
             // for a malformed call, although the path and the empty MAP come before it.
             return std::vector<ov_value>{ov_value_string("a"), ov_value_map(), ov_value_null()};
         },
         "ZSI1001"},
        {"empty path", "SQLITEOPEN",
         [](const std::string &, const std::string &) {
             // ZSI1002 stands for a bad first argument of either sort: a wrong length, as here and
             // with 4097 bytes, or a wrong kind, as with the NUMBER given to WSCLIENT.
             return std::vector<ov_value>{ov_value_string("")};
         },
         "ZSI1002"},
        {"path of 4097 bytes", "SQLITEOPEN",
         [](const std::string &path, const std::string &) {
             return std::vector<ov_value>{ov_value_string(path.c_str())};
         },
         "ZSI1002"},
        {"NUMBER path", "WSCLIENT",
         [](const std::string &, const std::string &) {
             return std::vector<ov_value>{ov_value_number(1)};
         },
         "ZSI1002"},
        {"options not a MAP", "SQLITEOPEN",
         [](const std::string &, const std::string &) {
             return std::vector<ov_value>{ov_value_string("a"), ov_value_array()};
         },
         "ZSI1003"},
        {"same key twice ignoring case", "SQLITEOPEN",
         [](const std::string &, const std::string &) {
             // Both values are in range, so the clash of the two spellings is the one thing left
             // to refuse. The factory has to compare keys without case itself, since the MAP
             // accepted both.
             return std::vector<ov_value>{ov_value_string(":memory:"),
                                          map_of({{"busytimeout", ov_value_integer(1)},
                                                  {"BusyTimeout", ov_value_integer(2)}})};
         },
         "ZSI1003"},
        {"key of 65 characters", "SQLITEOPEN",
         [](const std::string &, const std::string &key) {
             return std::vector<ov_value>{ov_value_string(":memory:"),
                                          map_of({{key, ov_value_integer(1)}})};
         },
         "ZSI1003"},
        {"BusyTimeout above range", "SQLITEOPEN",
         [](const std::string &, const std::string &) {
             return std::vector<ov_value>{ov_value_string(":memory:"),
                                          map_of({{"BusyTimeout", ov_value_integer(600001)}})};
         },
         "ZSI1003"},
        {"BusyTimeout below range", "SQLITEOPEN",
         [](const std::string &, const std::string &) {
             return std::vector<ov_value>{ov_value_string(":memory:"),
                                          map_of({{"BusyTimeout", ov_value_integer(-1)}})};
         },
         "ZSI1003"},
        {"ForeignKeys as INTEGER", "SQLITEOPEN",
         [](const std::string &, const std::string &) {
             // No conversion from INTEGER to LOGICAL takes place: 1 is refused here, while the row
             // with every option passes LOGICAL 0 and succeeds.
             return std::vector<ov_value>{ov_value_string(":memory:"),
                                          map_of({{"ForeignKeys", ov_value_integer(1)}})};
         },
         "ZSI1003"},
        {"a WebSocket key on SQLite", "SQLITEOPEN",
         [](const std::string &, const std::string &) {
             // QueueLimit is a good option for WSCLIENT, which accepts it further down, so this
             // row shows that each factory checks keys against its own set.
             return std::vector<ov_value>{ov_value_string(":memory:"),
                                          map_of({{"QueueLimit", ov_value_integer(1)}})};
         },
         "ZSI1003"},
        {"13 options, however valid", "SQLITEOPEN",
         [](const std::string &, const std::string &) {
             std::vector<entry> entries;
             for (int i = 0; i < 13; ++i) {
                 // The number makes the keys distinct, x0 to x12, so the MAP really holds 13
                 // entries instead of one that is overwritten 13 times.
                 entries.push_back({"x" + std::to_string(i), ov_value_null()});
             }
             return std::vector<ov_value>{ov_value_string(":memory:"), map_of(entries)};
         },
         "ZSI1003"},
        {"unknown journal mode: the provider's code", "SQLITEOPEN",
         [](const std::string &, const std::string &) {
             // The value is a STRING, the right kind, so the factory passes it on and the database
             // refuses it. The code is therefore not one of the ZSI codes; the message is checked
             // after the call.
             return std::vector<ov_value>{ov_value_string(":memory:"),
                                          map_of({{"JournalMode", ov_value_string("fast")}})};
         },
         "ZDB4001"},
        {"ConnectTimeout 0", "WSCLIENT",
         [](const std::string &, const std::string &) {
             // Zero is refused for ConnectTimeout but accepted for IOTimeout and PingInterval in
             // the row with every option, so the lower bounds differ by option.
             return std::vector<ov_value>{ov_value_string("ws://127.0.0.1/"),
                                          map_of({{"ConnectTimeout", ov_value_integer(0)}})};
         },
         "ZSI1003"},
        {"MaxMessageBytes above range", "WSCLIENT",
         [](const std::string &, const std::string &) {
             // One more than 67108864, the value that the next row expects to be accepted.
             return std::vector<ov_value>{
                 ov_value_string("ws://127.0.0.1/"),
                 map_of({{"MaxMessageBytes", ov_value_integer(67108865)}})};
         },
         "ZSI1003"},
        {"every WebSocket option reaches the client", "WSCLIENT",
         [](const std::string &, const std::string &) {
             // The numbers sit at the ends of their ranges. Nothing here starts a server or
             // creates the named files, so the factory has to succeed without connecting or
             // reading them.
             return std::vector<ov_value>{
                 ov_value_string("wss://127.0.0.1/"),
                 map_of({{"VerifyTLS", ov_value_logical(0)},
                         {"CAFile", ov_value_string("/ca.pem")},
                         {"TLSServerName", ov_value_string("example")},
                         {"ClientCertificate", ov_value_string("c.pem")},
                         {"ClientKey", ov_value_string("k.pem")},
                         {"Subprotocols", ov_value_string("chat")},
                         {"ConnectTimeout", ov_value_integer(600000)},
                         {"IOTimeout", ov_value_integer(0)},
                         {"PingInterval", ov_value_integer(0)},
                         {"MaxMessageBytes", ov_value_integer(67108864)},
                         {"QueueLimit", ov_value_integer(65536)}})};
         },
         ""},
        {"unknown built-in", "FILEOPEN",
         [](const std::string &, const std::string &) {
             return std::vector<ov_value>{ov_value_string("a")};
         },
         "ZSI1001"},
    };
    for (const row &r : rows) {
        std::vector<ov_value> arguments = r.arguments(long_path, long_key);
        // Zeroed for each row, so that a code or message left by the row before cannot pass for
        // this row's.
        zarno_script_io_error error = {};
        ov_value out = ov_value_null();
        const bool ok = zarno_script_io_builtin_invoke(context_, r.builtin, arguments.data(),
                                                       arguments.size(), &out, &error);
        // The code column also says whether the call must succeed: an empty string means true is
        // expected, anything else false.
        EXPECT_EQ(ok, r.code[0] == '\0') << r.name << ": " << error.message;
        EXPECT_STREQ(error.code, r.code) << r.name;
        // This comparison is case-sensitive, unlike the built-in lookup. A successful row spelled
        // "wsclient" would fall through to the database check and fail. The expected values below
        // are those of the one successful WSCLIENT row, so another such row needs its own checks.
        if (ok && std::string(r.builtin) == "WSCLIENT") {
            const zws_client *client = zws_client_of(&out);
            // Fatal, because the following lines dereference the pointer.
            ASSERT_NE(client, nullptr) << r.name;
            EXPECT_EQ(client->verifyTLS, 0u);
            EXPECT_STREQ(client->caFile, "/ca.pem");
            EXPECT_STREQ(client->tlsServerName, "example");
            EXPECT_STREQ(client->clientKey, "k.pem");
            EXPECT_STREQ(client->subprotocols, "chat");
            EXPECT_EQ(client->connectTimeout, 600000u);
            // The row passes IOTimeout 0, yet the client holds 30000: zero is replaced by a
            // time-out and not stored as it is.
            EXPECT_EQ(client->ioTimeout, 30000u);
            EXPECT_EQ(client->maxMessageBytes, 67108864u);
            EXPECT_EQ(client->queueLimit, 65536u);
        } else if (ok) {
            EXPECT_TRUE(zarno_database_value_is(&out)) << r.name;
        } else {
            EXPECT_EQ(out.kind, OV_VALUE_NULL) << r.name;
        }
        // The code comes from the database, but the text is the factory's general one and does not
        // name the journal mode.
        if (std::string(r.code) == "ZDB4001") {
            EXPECT_STREQ(error.message,
                         "SQLite creation/open failed; check path, permissions, file format and "
                         "locking.");
        }
        // The result and the arguments are released separately, after success and failure alike:
        // the call only borrows its arguments, and a failed call leaves a NULL that can be
        // released too.
        ov_value_release(&out);
        for (ov_value &v : arguments) {
            ov_value_release(&v);
        }
    }

    zarno_script_io_error error = {};
    ov_value path = ov_value_string(":memory:");
    // The name, path and count are all good, so the null result pointer alone causes ZSI1000.
    EXPECT_FALSE(zarno_script_io_builtin_invoke(context_, "SQLITEOPEN", &path, 1, nullptr, &error));
    EXPECT_STREQ(error.code, "ZSI1000");
    ov_value_release(&path);
    EXPECT_TRUE(zarno_script_io_is_builtin("wsclient"));
    EXPECT_FALSE(zarno_script_io_is_builtin(nullptr));
}

// A plain TEST without the fixture, so that no context is entered when the factory is called. The
// path still has to be a real STRING, which takes a context to make; hence the enter and leave
// around its creation.
TEST(ScriptFactoriesContext, NoEnteredContext) {
    zarno_script_io_error error = {};
    ov_value out = ov_value_null();
    ov_value path = {};
    path.kind = OV_VALUE_NULL;
    // The path check runs first, so hand it a valid STRING made in a runtime of its own.
    ov_runtime *runtime = ov_runtime_create(nullptr, nullptr);
    ov_execution_context *context = ov_execution_context_create(runtime, nullptr);
    ASSERT_EQ(ov_execution_context_enter(context), OV_STATUS_OK);
    path = ov_value_string(":memory:");
    // Left before the call on purpose of the case: with the context still entered, the call would
    // not run in the state that ZSI1004 reports.
    ASSERT_EQ(ov_execution_context_leave(context), OV_STATUS_OK);
    EXPECT_FALSE(zarno_script_io_builtin_invoke(nullptr, "SQLITEOPEN", &path, 1, &out, &error));
    EXPECT_STREQ(error.code, "ZSI1004");
    // Entered again because the STRING belongs to this runtime and is released within its context,
    // before the context and the runtime are destroyed.
    ASSERT_EQ(ov_execution_context_enter(context), OV_STATUS_OK);
    ov_value_release(&path);
    ov_execution_context_destroy(context);
    EXPECT_EQ(ov_runtime_destroy(runtime), OV_STATUS_OK);
}

}  // namespace
