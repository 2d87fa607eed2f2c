// The VornDB client against a peer that speaks the protocol (tests/data/database/vorndb/peer.mjs):
// connection files, key files, the handshake, records and the decoding of answers, through the
// built-ins as scripts call them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "database/vorndb/vorndb.h"
#include "runtime/support/child_guard.h"
#include "runtime/support/entered_runtime.h"
#include "runtime/support/pipe_feed.h"
#include "runtime/value.h"
#include "vm/support/script_run.h"

namespace {

namespace fs = std::filesystem;

// One built-in call copied into plain C++ values, so that a test can compare it after the
// runtime's own value and error have been released. An empty code means that no error was
// reported.
struct outcome {
    bool ok = false;
    std::string code;
    std::string message;
    std::string text;  // the result's text form
    uint32_t kind = OV_VALUE_NULL;
    double number = 0;  // a NUMBER result
};

// Gives each test its own folder with keys/ and conf/, one valid 48-byte key and its own peer
// process. The helpers call the built-ins in the context that the base class has entered.
class VornDB : public EnteredRuntime {
protected:
    void SetUp() override {
        EnteredRuntime::SetUp();
        char pattern[] = "/tmp/zarno-vorndb-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        fs::create_directories(dir_ + "/keys");
        fs::create_directories(dir_ + "/conf");
        write_key("k1", 48);
        // Comes last because the peer is given the keys folder on its command line and port_ is
        // known only once it has answered.
        start_peer();
    }

    void TearDown() override {
        // Whatever the test left open goes with its context.
        outcome ignored = call("ZDISCONNECT", {});
        (void)ignored;
        // Without a peer, peer_ is still -1, and kill(-1) would signal every process the user may
        // signal. waitpid reaps the child so that no zombie stays behind after the test.
        if (peer_ > 0) {
            ::close(peer_stdin_);
            ::kill(peer_, SIGTERM);
            ::waitpid(peer_, nullptr, 0);
        }
        fs::remove_all(dir_);
        EnteredRuntime::TearDown();
    }

    // Starts node with its stdin and stdout on two pipes and waits for the port number the peer
    // prints. The read blocks until the number arrives; if node cannot be started, the child exits
    // with 127, the pipe ends and the fscanf check fails instead of hanging. That end is seen only
    // because the parent closes its own copy of the write end.
    void start_peer() {
        int to_peer[2];
        int from_peer[2];
        ASSERT_EQ(::pipe(to_peer), 0);
        ASSERT_EQ(::pipe(from_peer), 0);
        peer_ = ::fork();
        ASSERT_GE(peer_, 0);
        // The child leaves through exec or _exit and never returns into the test program, which
        // would otherwise run the remaining tests twice.
        if (peer_ == 0) {
            ::dup2(to_peer[0], 0);
            ::dup2(from_peer[1], 1);
            ::close(to_peer[1]);
            ::close(from_peer[0]);
            const std::string script = std::string(ZARNO_TEST_DATA) + "/database/vorndb/peer.mjs";
            const std::string keys = dir_ + "/keys";
            ::execlp("node", "node", script.c_str(), keys.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(to_peer[0]);
        ::close(from_peer[1]);
        // The write end of the peer's stdin stays open for the whole test; TearDown closes it
        // before sending the signal.
        peer_stdin_ = to_peer[1];
        FILE *out = ::fdopen(from_peer[0], "r");
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(std::fscanf(out, "%d", &port_), 1) << "the peer did not start";
        std::fclose(out);
    }

    // Writes a key with a fixed byte pattern, so that each run uses the same key: byte 0 is 7,
    // byte 1 is 138, byte 2 is 269 & 0xff = 13. The mode is set after writing, because a new
    // file's mode would depend on the umask.
    void write_key(const std::string &id, size_t bytes, fs::perms mode = fs::perms::owner_read |
                                                                      fs::perms::owner_write) {
        std::string key(bytes, '\0');
        for (size_t i = 0; i < bytes; ++i) {
            key[i] = static_cast<char>((i * 131 + 7) & 0xff);
        }
        const std::string path = dir_ + "/keys/" + id;
        std::ofstream(path, std::ios::binary) << key;
        fs::permissions(path, mode);
    }

    // A connection file in conf/ whose key is found in ../keys/.
    std::string config(const std::string &name, const std::string &body) {
        const std::string path = dir_ + "/conf/" + name;
        std::ofstream(path) << body;
        return path;
    }

    // `extra` lands behind the four settings in the same section, so it can add a setting or
    // override one of them.
    std::string good_config(const std::string &name, const std::string &database = "app.db",
                            const std::string &key = "k1", const std::string &extra = "") {
        return config(name, "[connection]\nhost=127.0.0.1\nport=" + std::to_string(port_) +
                                "\ndatabase=" + database + "\nkey_file=../keys/" + key + "\n" + extra);
    }

    // Calls a built-in by name and takes over the arguments: their references are released here,
    // so a caller must not use or release them afterwards. `base` stands for the path of the
    // calling module, against which relative connection files are looked up.
    outcome call(const char *name, std::vector<ov_value> arguments, const char *base = nullptr) {
        outcome result;
        ov_value out = ov_value_null();
        zarno_vorndb_error error;
        zarno_vorndb_error_init(&error);
        result.ok = zarno_vorndb_builtin_invoke_at(nullptr, name, arguments.data(), arguments.size(),
                                                   base, &out, &error);
        result.code = error.code;
        result.message = error.message != nullptr ? error.message : "";
        result.kind = out.kind;
        // The number member is read only when the kind says that it holds one; for other kinds
        // number stays 0.
        if (out.kind == OV_VALUE_NUMBER) {
            result.number = out.as.number;
        }
        // The text is copied into the result before the runtime's buffer is freed.
        char *text = ov_value_to_string(&out);
        result.text = text;
        ov_value_string_free(text);
        ov_value_release(&out);
        for (ov_value &argument : arguments) {
            ov_value_release(&argument);
        }
        zarno_vorndb_error_free(&error);
        return result;
    }

    // Passes the length along, so a statement reaches the built-in whole whatever bytes it holds.
    outcome sql(const char *name, const std::string &text) {
        return call(name, {ov_value_string_n(text.data(), text.size())});
    }

    outcome connect(const std::string &path, const char *base = nullptr) {
        return call("ZCONNECT", {ov_value_string(path.c_str())}, base);
    }

    // Compares the text form of the logical result; an error would count as not connected too.
    bool connected() { return call("ZCONNECTED", {}).text == ".T."; }

    std::string dir_;
    pid_t peer_ = -1;
    int peer_stdin_ = -1;
    int port_ = 0;
};

TEST_F(VornDB, ConnectionFilesAreCheckedLineByLine) {
    const std::string p = std::to_string(port_);
    const std::string base = "host=127.0.0.1\nport=" + p + "\ndatabase=app.db\nkey_file=../keys/k1\n";
    struct row {
        const char *name;
        std::string body;
        const char *code;
        std::string message;  // "" for a successful connection
    };
    const row rows[] = {
        {"port0", base + "port=0\n", "ZFD5003", ":5: invalid value for 'port'"},
        {"port65536", base + "port=65536\n", "ZFD5003", ":5: invalid value for 'port'"},
        {"connect99", base + "connect_timeout_ms=99\n", "ZFD5003", ":5: invalid value for 'connect_timeout_ms'"},
        {"max4095", base + "max_message_bytes=4095\n", "ZFD5003", ":5: invalid value for 'max_message_bytes'"},
        {"empty-number", base + "port=\n", "ZFD5003", ":5: invalid value for 'port'"},
        {"signed", base + "port=+1\n", "ZFD5003", ":5: invalid value for 'port'"},
        {"unknown", base + "colour=blue\n", "ZFD5003", ":5: unknown VornDB setting 'colour'"},
        {"no-equals", base + "just words\n", "ZFD5003", ":5: expected name=value"},
        {"header-tail", "[connection] x\n" + base, "ZFD5003", ":1: invalid section header"},
        {"header-open", "[connection\n" + base, "ZFD5003", ":1: invalid section header"},
        {"no-key", "host=127.0.0.1\ndatabase=app.db\n", "ZFD5003",
         "VornDB configuration requires host, database and key_file"},
        {"db-slash", base + "database=a/b.db\n", "ZFD5003",
         "database must be a file name without a directory path"},
        {"db-backslash", base + "database=a\\b.db\n", "ZFD5003",
         "database must be a file name without a directory path"},
        {"long-line", base + "# " + std::string(4094, 'x') + "\n", "ZFD5003", ":5: configuration line is too long"},
        {"accepted", "; comment\n# comment\n[  CONNECTION  ]\n" + base +
                         "request_timeout_ms=3600000   \n[other]\ncolour=blue\nno equals here\n",
         "", ""},
        {"later-wins", base + "port=1\nport=" + p + "\n", "", ""},
    };
    for (const row &r : rows) {
        const outcome result = connect(config(r.name, r.body));
        if (r.message.empty()) {
            EXPECT_TRUE(result.ok) << r.name << ": " << result.message;
            EXPECT_EQ(result.text, ".T.") << r.name;
        } else {
            EXPECT_FALSE(result.ok) << r.name;
            EXPECT_EQ(result.code, r.code) << r.name;
            EXPECT_NE(result.message.find(r.message), std::string::npos) << r.name << ": " << result.message;
            // A message with a line number must start with the full path of the file; rfind at
            // position 0 is a starts-with test.
            if (r.message[0] == ':') {
                EXPECT_EQ(result.message.rfind(dir_ + "/conf/" + r.name + ":", 0), 0u) << result.message;
            }
        }
    }
    // A file that fails to load leaves the connection made before it open.
    EXPECT_TRUE(connected());
    // The last row connected, so there is a connection to lose here. A file that cannot be opened
    // has a code of its own, apart from ZFD5003 for bad content, and the system's reason at the
    // end of the message is not compared.
    const outcome missing = connect(dir_ + "/conf/none");
    EXPECT_EQ(missing.code, "ZFD5002");
    EXPECT_EQ(missing.message.rfind("cannot open VornDB configuration '" + dir_ + "/conf/none': ", 0), 0u);
    EXPECT_TRUE(connected());
}

// A connection file is read as a shell hands it over: a file of any size (the other sections
// skipped unread), a pipe, a process substitution. What cannot be one ends with its error: a
// FIFO without a writer once the wait for its bytes is over, /dev/zero at its first line's
// length, a directory at once, a stream that never ends at the bound of what a file may hold.
// Those run in a child, so that one that blocks or spins fails the test instead of hanging it.
TEST_F(VornDB, ConnectionFilesAreTakenFromWhatAShellHandsOver) {
    // The key path is absolute because these settings also arrive through a pipe, whose path is
    // not beside the keys folder.
    const std::string settings = "host=127.0.0.1\nport=" + std::to_string(port_) +
                                 "\ndatabase=app.db\nkey_file=" + dir_ + "/keys/k1\n";
    // Each round adds 4008 + 15 + 4003 = 8026 bytes, so the loop ends after 262 rounds with
    // 2102820 bytes, just over 2 MiB. The wanted section follows all of that, so it is found only
    // by reading through the other one.
    std::string other = "[other]\n";
    while (other.size() <= 2 * 1048576) {
        other += "colour=" + std::string(4000, 'x') + "\nno equals here\n# " + std::string(4000, 'y') + "\n";
    }
    const std::string body = other + "[connection]\n" + settings;
    EXPECT_EQ(connect(config("large", body)).text, ".T.");
    {
        // The text is larger than the 64 KiB a Linux pipe holds by default, so it arrives in
        // pieces while the loader is reading.
        pipe_feed feed(body);
        ASSERT_TRUE(feed.ok());
        const outcome piped = connect(feed.path());
        EXPECT_EQ(piped.text, ".T.") << piped.message;
    }
    const std::string fifo = dir_ + "/conf/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The child returns all four messages as one string, which the parent compares. The variable
    // is set in the child only, so the other tests keep their environment.
    const std::string answer = run_in_child(60, [&] {
        ::setenv("ZARNO_CONFIG_WAIT_MS", "200", 1);
        pipe_feed endless("# " + std::string(4000, 'z') + "\n", true);
        std::string shown;
        for (const std::string &path : {fifo, std::string("/dev/zero"), dir_ + "/conf", endless.path()}) {
            std::string message = connect(path).message;
            // The path of the pipe is not known in advance, so it is replaced by a fixed word; the
            // other three paths are compared as they are.
            const size_t named = path == endless.path() ? message.find(path) : std::string::npos;
            if (named != std::string::npos) {
                message.replace(named, path.size(), "<pipe>");
            }
            shown += message + "\n";
        }
        return shown;
    });
    EXPECT_EQ(answer, "cannot read VornDB configuration '" + fifo + "'\n"
                      "/dev/zero:1: configuration line is too long\n"
                      "cannot open VornDB configuration '" + dir_ + "/conf': Is a directory\n"
                      "VornDB configuration '<pipe>' must not exceed 67108864 bytes\n");
}

TEST_F(VornDB, KeyFilesAndPathsResolve) {
    using fs::perms;
    const perms owner = perms::owner_read | perms::owner_write;
    struct row {
        const char *id;
        size_t bytes;
        perms mode;
        const char *message;  // nullptr: accepted
    };
    const char *size_message = "VornDB key file must contain between 32 and 1048576 bytes";
    const char *mode_message = "must not be readable by others or writable by group or others";
    // Sizes are tried on both sides of each bound: 31 and 32, 1048576 and 1048577. Of the
    // permissions beyond the owner's, only reading by the group is accepted.
    const row rows[] = {
        {"k31", 31, owner, size_message},
        {"k32", 32, owner, nullptr},
        {"kmax", 1048576, owner, nullptr},
        {"kover", 1048577, owner, size_message},
        {"kgroup", 48, owner | perms::group_read, nullptr},
        {"kothers", 48, owner | perms::others_read, mode_message},
        {"kgroupw", 48, owner | perms::group_write, mode_message},
        {"kothersw", 48, owner | perms::others_write, mode_message},
    };
    for (const row &r : rows) {
        write_key(r.id, r.bytes, r.mode);
        const outcome result = connect(good_config(std::string("key-") + r.id, "app.db", r.id));
        if (r.message == nullptr) {
            EXPECT_EQ(result.text, ".T.") << r.id << ": " << result.message;
        } else {
            EXPECT_EQ(result.code, "ZFD5003") << r.id;
            EXPECT_NE(result.message.find(r.message), std::string::npos) << r.id << ": " << result.message;
        }
    }
    EXPECT_EQ(connect(good_config("no-key-file", "app.db", "absent")).code, "ZFD5002");

    // A relative path is looked up beside the calling module, then in the current directory.
    good_config("relative.conf");
    // app.zbc is never created: only the folder part of the base path matters for the lookup.
    EXPECT_EQ(connect("relative.conf", (dir_ + "/conf/app.zbc").c_str()).text, ".T.");
    EXPECT_EQ(connect("relative.conf", (dir_ + "/conf").c_str()).text, ".T.") << "a folder as the base";
    const outcome from_memory = connect("relative.conf", "<memory>");
    EXPECT_EQ(from_memory.code, "ZFD5002") << "a module loaded from memory has no folder";
    // The current directory belongs to the whole process. The checks up to the restore are
    // EXPECTs, which do not return early, so the next test does not start in a folder that
    // TearDown has removed.
    const fs::path previous = fs::current_path();
    fs::current_path(dir_ + "/conf");
    EXPECT_EQ(connect("relative.conf", "<memory>").text, ".T.");
    EXPECT_EQ(connect("relative.conf", (dir_ + "/keys/app.zbc").c_str()).text, ".T.")
        << "found in the current directory when not beside the module";
    fs::current_path(previous);
}

TEST_F(VornDB, ArgumentsAndConnectionState) {
    struct row {
        const char *name;
        std::vector<ov_value> arguments;
        const char *code;
        const char *text;
    };
    // The rows run in this order without a connection, which is what the first three expect. Each
    // row's arguments are moved into call(), which releases them, so a row can be used only once.
    std::vector<row> rows;
    rows.push_back({"ZEXECUTE", {ov_value_string("INSERT")}, "ZFD5005", ""});
    rows.push_back({"ZDISCONNECT", {}, "", ".F."});
    rows.push_back({"ZCONNECTED", {}, "", ".F."});
    rows.push_back({"ZCONNECTED", {ov_value_integer(1)}, "ZFD5001", ""});
    rows.push_back({"zdisconnect", {ov_value_integer(1)}, "ZFD5001", ""});
    rows.push_back({"ZCONNECT", {ov_value_string("a"), ov_value_string("b")}, "ZFD5001", ""});
    rows.push_back({"ZCONNECT", {ov_value_string("")}, "ZFD5001", ""});
    // A path of 1024 characters is refused as an argument, before any file is looked for.
    rows.push_back({"ZCONNECT", {ov_value_string(std::string(1024, 'a').c_str())}, "ZFD5001", ""});
    // The explicit length keeps the zero byte inside the value; a plain C string would end after
    // "a".
    rows.push_back({"ZCONNECT", {ov_value_string_n("a\0b", 3)}, "ZFD5001", ""});
    rows.push_back({"ZQUERY", {ov_value_integer(1)}, "ZFD5001", ""});
    rows.push_back({"ZQUERY", {ov_value_string_n("a\0b", 3)}, "ZFD5001", ""});
    for (row &r : rows) {
        const outcome result = call(r.name, std::move(r.arguments));
        EXPECT_EQ(result.code, r.code) << r.name;
        if (r.code[0] == '\0') {
            EXPECT_EQ(result.text, r.text) << r.name;
        }
    }
    // The message repeats the name as the caller wrote it, here in lower case.
    EXPECT_EQ(call("zquery", {ov_value_integer(1)}).message, "zquery() expects one SQL string");

    // Handshakes that fail return false without an error and leave no connection.
    for (const char *database : {"badmagic.db", "wrongkey.db"}) {
        const outcome result = connect(good_config(database, database));
        EXPECT_TRUE(result.ok) << database;
        EXPECT_EQ(result.text, ".F.") << database;
        EXPECT_FALSE(connected());
    }
    // Relies on nothing listening on loopback port 1; a failed connect gives .F. without an error,
    // like a failed handshake.
    const outcome closed_port = connect(config("closed", "host=127.0.0.1\nport=1\ndatabase=a\nkey_file=../keys/k1\n"));
    EXPECT_TRUE(closed_port.ok);
    EXPECT_EQ(closed_port.text, ".F.");

    EXPECT_EQ(connect(good_config("ok")).text, ".T.");
    EXPECT_EQ(call("ZDISCONNECT", {}).text, ".T.");
    EXPECT_EQ(call("ZDISCONNECT", {}).text, ".F.");

    // A connection serves only the context it was made in.
    EXPECT_EQ(connect(good_config("ok")).text, ".T.");
    // A second context in the same runtime is entered on top of the fixture's. The connection is
    // neither visible there nor back after leaving, so a script must connect again after such a
    // switch.
    ov_status status = OV_STATUS_OK;
    ov_execution_context *other = ov_execution_context_create(runtime_, &status);
    ASSERT_EQ(ov_execution_context_enter(other), OV_STATUS_OK);
    EXPECT_FALSE(connected());
    ASSERT_EQ(ov_execution_context_leave(other), OV_STATUS_OK);
    ov_execution_context_destroy(other);
    EXPECT_FALSE(connected()) << "the switch closed it";
}

TEST_F(VornDB, StatementsAndAnswers) {
    // 4096 is the smallest limit accepted, as 4095 is refused above; it keeps the oversized
    // request below small.
    ASSERT_EQ(connect(good_config("small", "app.db", "k1", "max_message_bytes=4096\n")).text, ".T.");
    const outcome inserted = sql("ZEXECUTE", "INSERT");
    EXPECT_EQ(inserted.text, "3");
    EXPECT_EQ(inserted.kind, OV_VALUE_INTEGER);
    const outcome huge = sql("ZEXECUTE", "HUGE");
    EXPECT_EQ(huge.kind, OV_VALUE_NUMBER);
    // This is 2 to the power of 63, one more than the largest signed 64-bit integer, so it comes
    // as a NUMBER. A double holds it exactly, which allows the plain comparison.
    EXPECT_EQ(huge.number, 9223372036854775808.0);
    EXPECT_EQ(sql("ZQUERY", "SELECT people").text,
              "[{\"id\": 1, \"name\": \"ann\", \"score\": 1.5}, "
              "{\"id\": -2, \"name\": \"b\", \"score\": NULL}]");
    EXPECT_EQ(sql("ZQUERY", "SELECT empty").text, "[]");
    EXPECT_EQ(sql("ZQUERY", "SELECT nocols").text, "[{}, {}, {}]");
    EXPECT_EQ(sql("ZQUERY", "SELECT manyempty").code, "ZFD5006")
        << "rows without columns cannot outnumber the answer's bytes";
    // An answer refused with ZFD5006 closes the connection, as the table at the end of this test
    // checks, so a new one is needed here.
    ASSERT_EQ(connect(good_config("small2", "app.db", "k1", "max_message_bytes=4096\n")).text, ".T.");
    EXPECT_EQ(sql("ZQUERY", "SELECT dup").text, "[{\"a\": 3, \"b\": 2}]");
    const outcome refused = sql("ZEXECUTE", "FAIL");
    EXPECT_EQ(refused.code, "ZFD5106");
    EXPECT_EQ(refused.message, "no such table: t");
    // A failure for which the server gives no text gets a general message.
    EXPECT_EQ(sql("ZEXECUTE", "FAIL EMPTY").message, "Remote SQL statement failed");
    EXPECT_TRUE(connected()) << "a server error keeps the connection";
    // The text alone, 4089 bytes, would fit into 4096, so what the client adds around it counts
    // towards the limit as well.
    const outcome oversized = sql("ZEXECUTE", std::string(4089, 'x'));
    EXPECT_EQ(oversized.code, "ZFD5001");
    EXPECT_TRUE(connected()) << "a refused request sends nothing";
    // A normal answer after the refusal shows that client and peer are still in step.
    EXPECT_EQ(sql("ZEXECUTE", "INSERT").text, "3");

    struct row {
        const char *name;
        const char *sql;
        const char *code;
    };
    // Answers that arrive but cannot be accepted give ZFD5006, failures of the exchange itself
    // ZFD5004. INSERT, which works with ZEXECUTE, is refused by ZQUERY because its answer holds no
    // rows to return.
    const row broken[] = {
        {"ZEXECUTE", "KIND1", "ZFD5006"}, {"ZEXECUTE", "COLS1", "ZFD5006"},
        {"ZQUERY", "TRAIL", "ZFD5006"},   {"ZQUERY", "INT4", "ZFD5006"},
        {"ZQUERY", "INSERT", "ZFD5006"},  {"ZEXECUTE", "REPEAT", "ZFD5004"},
        {"ZEXECUTE", "SKIP", "ZFD5004"},  {"ZEXECUTE", "BADTAG", "ZFD5004"},
        {"ZEXECUTE", "BADN", "ZFD5004"},  {"ZEXECUTE", "DROP", "ZFD5004"},
    };
    for (const row &r : broken) {
        // Each row needs a fresh connection because the one before it has ended the last.
        ASSERT_EQ(connect(good_config("again")).text, ".T.");
        const outcome result = sql(r.name, r.sql);
        EXPECT_EQ(result.code, r.code) << r.sql << ": " << result.message;
        EXPECT_FALSE(connected()) << r.sql << " closes the connection";
    }
}

TEST_F(VornDB, AThreadThatEndsClosesItsConnection) {
    ASSERT_EQ(connect(good_config("main")).text, ".T.");
    // The count includes the connection of this thread, so it is the number to return to once the
    // worker is gone.
    const std::string before = sql("ZEXECUTE", "OPEN COUNT").text;
    // The worker runs a runtime of its own, as task workers do.
    std::thread worker([&] {
        ov_status status = OV_STATUS_OK;
        ov_runtime *runtime = ov_runtime_create(nullptr, &status);
        ov_execution_context *context = ov_execution_context_create(runtime, &status);
        ASSERT_EQ(ov_execution_context_enter(context), OV_STATUS_OK);
        EXPECT_EQ(connect(good_config("worker")).text, ".T.");
        // One more than before: the worker has its own connection while that of the main thread
        // stays open.
        EXPECT_EQ(sql("ZEXECUTE", "OPEN COUNT").text, std::to_string(std::stoi(before) + 1));
        // ZDISCONNECT is left out on purpose: leaving the context and ending the thread have to
        // close the connection. An ASSERT in here returns from the lambda only, not from the test.
        ASSERT_EQ(ov_execution_context_leave(context), OV_STATUS_OK);
        ov_execution_context_destroy(context);
        EXPECT_EQ(ov_runtime_destroy(runtime), OV_STATUS_OK);
    });
    worker.join();
    // The peer notices the close on its own time.
    std::string after;
    // Asks again up to 100 times with 20 ms between, about two seconds in all, and stops as soon
    // as the count is back.
    for (int i = 0; i < 100 && (after = sql("ZEXECUTE", "OPEN COUNT").text) != before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(after, before);
}

TEST_F(VornDB, CompiledProgramConnectsQueriesAndDisconnects) {
    good_config("vorndb.conf");
    const fs::path previous = fs::current_path();
    // Lets the program find vorndb.conf by its bare name. The old directory is restored before the
    // first ASSERT, which could leave the test early.
    fs::current_path(dir_ + "/conf");
    const std::string source = std::string(ZARNO_TEST_DATA) + "/database/vorndb/program.zarno";
    const zt::script_run run = zt::compile_and_run(source);
    fs::current_path(previous);
    ASSERT_EQ(run.compile_status, 0) << run.compile_output;
    EXPECT_EQ(run.status, 0) << run.output;
    // The expected output is derived from the program's path, so a change to the program has to
    // keep the two in agreement.
    EXPECT_EQ(run.output, zt::expected_output_of(source));
}

}  // namespace
