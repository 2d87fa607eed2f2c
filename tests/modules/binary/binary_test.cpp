// Binary files and streaming digests as scripts call them, against real files of every kind
// the module must refuse, and sha256sum as the independent digest.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "modules/binary/binary.h"
#include "modules/task_identity/task_identity.h"
#include "runtime/support/entered_runtime.h"
#include "runtime/value.h"
#include "vm/support/script_run.h"

namespace {

namespace fs = std::filesystem;

// Calls the binary-file and SHA-256 built-ins by name, as a script would, and checks the result or
// the error code. The fixture enters a runtime and makes a temporary directory for each test; its
// call helper releases the arguments made for one call and keeps every result until TearDown. A
// test therefore passes an open file or digest state to later calls without owning it. Opening,
// seeking, replacing and hashing are checked against the real file system, and ownership by
// switching task, runtime and context. The last test compiles and runs a whole script instead.
struct outcome {
    bool ok = false;
    std::string code;
    std::string message;
    ov_value value = ov_value_null();
};

class BinaryFiles : public EnteredRuntime {
protected:
    void SetUp() override {
        EnteredRuntime::SetUp();
        // mkdtemp writes the chosen name over the X characters, so this must be an array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/zarno-binary-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }

    void TearDown() override {
        // The kept values are released before the base class tears down the runtime they were made
        // in; the two steps must not change places.
        for (ov_value &value : kept_) {
            ov_value_release(&value);
        }
        fs::remove_all(dir_);
        EnteredRuntime::TearDown();
    }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    static ov_value text(const std::string &s) { return ov_value_string_n(s.data(), s.size()); }

    static ov_value octets(const std::vector<int64_t> &values) {
        ov_value array = ov_value_array();
        for (int64_t v : values) {
            EXPECT_TRUE(ov_array_append(&array, ov_value_integer(v)));
        }
        return array;
    }

    static ov_value bytes_value(const std::string &bytes) {
        std::vector<int64_t> values;
        // The unsigned type keeps bytes from 128 up positive: 0xFF becomes 255. As a signed char
        // it would become -1, which BINWRITE refuses.
        for (unsigned char c : bytes) {
            values.push_back(c);
        }
        return octets(values);
    }

    // Calls the built-in; the arguments given as fresh values are released, `borrowed` ones
    // (resources kept by the test) are not.
    outcome call(const char *name, std::vector<ov_value> fresh, std::vector<ov_value> borrowed = {}) {
        // Borrowed values come first because the built-ins take the file or digest state as their
        // first argument.
        std::vector<ov_value> arguments = borrowed;
        arguments.insert(arguments.end(), fresh.begin(), fresh.end());
        outcome result;
        // The error starts with leftover values on purpose: a successful call has to clear the
        // code, and a failed one has to replace it, or the comparisons below fail.
        zarno_binary_error error{"stale", "stale", 99};
        result.ok = zarno_binary_builtin_invoke(nullptr, name, arguments.data(), arguments.size(),
                                                &result.value, &error);
        if (!result.ok) {
            // A failed call must leave the result null, so that a caller has nothing to release.
            EXPECT_EQ(result.value.kind, OV_VALUE_NULL) << name;
            result.code = error.code != nullptr ? error.code : "";
            result.message = error.message != nullptr ? error.message : "";
        } else {
            EXPECT_EQ(error.code, nullptr) << name;
        }
        // The argument array holds plain copies of these structs, not references of its own, so
        // each fresh value is released once, here.
        for (ov_value &value : fresh) {
            ov_value_release(&value);
        }
        // The reference belongs to kept_ from here on. The outcome that is returned shows the same
        // value, and a test must not release it unless it first takes it out of kept_.
        kept_.push_back(result.value);
        return result;
    }

    std::string code(const char *name, std::vector<ov_value> fresh, std::vector<ov_value> borrowed = {}) {
        // Gives "" on success, so one comparison covers both an expected error and an expected
        // success. The result stays in kept_ as with call.
        return call(name, std::move(fresh), std::move(borrowed)).code;
    }

    ov_value open(const std::string &file, const char *mode) {
        outcome opened = call("BINOPEN", {text(file), text(mode)});
        EXPECT_TRUE(opened.ok) << file << " " << mode << ": " << opened.message;
        return opened.value;
    }

    static std::string bytes_of(const ov_value &read_result) {
        ov_value key = ov_value_string("Bytes");
        const ov_value *bytes = ov_map_get(&read_result, &key);
        // The key is needed only for the lookup; the pointer found refers to the entry in the map,
        // so the key can go before the bytes are read.
        ov_value_release(&key);
        std::string out;
        // A result without a "Bytes" entry reads as an empty string.
        for (uint64_t i = 0; bytes != nullptr && i < ov_array_count(bytes); ++i) {
            out += static_cast<char>(ov_array_at(bytes, i)->as.integer);
        }
        return out;
    }

    static bool eof_of(const ov_value &read_result) {
        ov_value key = ov_value_string("Eof");
        const ov_value *eof = ov_map_get(&read_result, &key);
        ov_value_release(&key);
        // Only the low byte of the logical is looked at, and a missing entry counts as false.
        return eof != nullptr && (eof->as.logical & 0xff) != 0;
    }

    static void write_file(const std::string &file, const std::string &content) {
        // The temporary stream closes at the end of this statement, so the content is in the file
        // when the function returns.
        std::ofstream(file, std::ios::binary) << content;
    }

    static std::string read_file(const std::string &file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string dir_;
    std::vector<ov_value> kept_;
};

TEST_F(BinaryFiles, ModesAgainstEveryKindOfPath) {
    write_file(path("file"), "0123456789");
    fs::create_symlink(path("file"), path("link"));
    fs::create_directory(path("dir"));
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    struct row {
        const char *name;
        const char *mode;
        const char *code;
    };
    // "file" exists and "missing" does not, so both x modes are refused on the first, and r on the
    // second. The names starting with "new-" are used once each, since opening them creates them.
    // The last four rows have a usable path and a bad mode, which gives a different code.
    const row rows[] = {
        {"file", "r", ""},        {"file", "rw", ""},       {"file", "x", "ZBY1001"},
        {"file", "x+", "ZBY1001"}, {"missing", "r", "ZBY1001"}, {"new-x", "x", ""},
        {"new-xplus", "x+", ""},  {"link", "r", "ZBY1001"},  {"link", "w", "ZBY1001"},
        {"dir", "r", "ZBY1001"},  {"dir", "w", "ZBY1001"},   {"fifo", "r", "ZBY1001"},
        {"fifo", "w", "ZBY1001"}, {"fifo", "rw", "ZBY1001"},
        {"file", "R", "ZBY1000"}, {"file", "a", "ZBY1000"},  {"file", "", "ZBY1000"},
        {"file", "rwx", "ZBY1000"},
    };
    for (const row &r : rows) {
        EXPECT_EQ(code("BINOPEN", {text(path(r.name)), text(r.mode)}), r.code) << r.name << " " << r.mode;
    }
    // Nothing refused was cut: the link's target keeps its bytes.
    EXPECT_EQ(read_file(path("file")), "0123456789");
    // With the mask cleared, the 0600 found below is what BINOPEN itself asked for. Under a mask
    // of 077 a request for 0666 would end up as 0600 too.
    const mode_t old_mask = umask(0);
    ov_value created = open(path("created"), "w");
    umask(old_mask);
    struct stat info;
    ASSERT_EQ(stat(path("created").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(code("BINCLOSE", {}, {created}), "");
    // "w" truncates an existing regular file.
    ov_value truncating = open(path("file"), "w");
    EXPECT_EQ(read_file(path("file")), "");
    EXPECT_EQ(code("BINCLOSE", {}, {truncating}), "");
    // A path with a NUL byte never reaches the system.
    EXPECT_EQ(code("BINOPEN", {text(path("file") + std::string(1, '\0') + "x"), text("r")}), "ZBY1000");
    // These two bytes are an overlong UTF-8 form of a slash, so the path is refused as invalid
    // text before any file is looked up.
    EXPECT_EQ(code("BINOPEN", {text("\xC0\xAF"), text("r")}), "ZBY1000");
}

TEST_F(BinaryFiles, ReadWriteSeekAndTheEofRule) {
    ov_value file = open(path("data"), "x+");
    outcome written = call("BINWRITE", {bytes_value("0123456789")}, {file});
    ASSERT_TRUE(written.ok);
    EXPECT_EQ(written.value.as.integer, 10);
    // The first octet is valid and the second is not. The size check below shows that the whole
    // array is examined before a byte is written.
    EXPECT_EQ(code("BINWRITE", {octets(std::vector<int64_t>{1, 256})}, {file}), "ZBY1000");
    EXPECT_EQ(code("BINWRITE", {octets(std::vector<int64_t>{-1})}, {file}), "ZBY1000");
    EXPECT_EQ(code("BINWRITE", {ov_value_string("x")}, {file}), "ZBY1000");
    EXPECT_EQ(call("BINSIZE", {}, {file}).value.as.integer, 10) << "a refused write wrote nothing";

    // The write left the position at 10, so reading the content back needs a rewind.
    EXPECT_EQ(call("BINSEEK", {ov_value_integer(0)}, {file}).value.as.integer, 0);
    outcome all = call("BINREAD", {ov_value_integer(10)}, {file});
    EXPECT_EQ(bytes_of(all.value), "0123456789");
    EXPECT_FALSE(eof_of(all.value)) << "reading exactly what is left is not the end yet";
    // Eof is set by a read that gets less than it asked for. Ten of ten leaves it false; this read
    // gets nothing, and the later one gets three of five, so both set it.
    outcome after = call("BINREAD", {ov_value_integer(10)}, {file});
    EXPECT_EQ(bytes_of(after.value), "");
    EXPECT_TRUE(eof_of(after.value));

    // Three back from the end of ten bytes is position 7.
    EXPECT_EQ(call("BINSEEK", {ov_value_integer(-3), text("end")}, {file}).value.as.integer, 7);
    EXPECT_EQ(call("BINTELL", {}, {file}).value.as.integer, 7);
    outcome tail = call("BINREAD", {ov_value_integer(5)}, {file});
    EXPECT_EQ(bytes_of(tail.value), "789");
    EXPECT_TRUE(eof_of(tail.value));
    // The last read ended at 10, so two back from the current position is 8.
    EXPECT_EQ(call("BINSEEK", {ov_value_integer(-2), text("current")}, {file}).value.as.integer, 8);
    // Past the end is a place to write, not an error; the size waits for the write.
    EXPECT_EQ(call("BINSEEK", {ov_value_integer(100)}, {file}).value.as.integer, 100);
    // Position 100 lies beyond the end, yet nothing has been written there, so the size is still
    // 10.
    EXPECT_EQ(call("BINSIZE", {}, {file}).value.as.integer, 10);

    struct row {
        const char *name;
        std::vector<ov_value> arguments;
        const char *code;
    };
    std::vector<row> rows;
    rows.push_back({"BINREAD", {ov_value_integer(0)}, "ZBY1000"});
    // One more than 1048576, the size of a read being limited; the row before it has the other
    // bound, zero.
    rows.push_back({"BINREAD", {ov_value_integer(1048577)}, "ZBY1000"});
    // A floating number is refused even when its value is whole; the count has to be an integer.
    rows.push_back({"BINREAD", {ov_value_number(1)}, "ZBY1000"});
    rows.push_back({"BINSEEK", {ov_value_integer(0), text("START")}, "ZBY1000"});
    rows.push_back({"BINSEEK", {ov_value_integer(0), text("middle")}, "ZBY1000"});
    rows.push_back({"BINSEEK", {ov_value_integer(0), text("beginning")}, "ZBY1000"});
    // The three offsets have the right type but no usable target: before the start, far below zero
    // when counted from the end, and 10 + INT64_MAX, which overflows. They get a code of their
    // own, apart from the bad words above.
    rows.push_back({"BINSEEK", {ov_value_integer(-1)}, "ZBY1005"});
    rows.push_back({"BINSEEK", {ov_value_integer(INT64_MIN), text("end")}, "ZBY1005"});
    rows.push_back({"BINSEEK", {ov_value_integer(INT64_MAX), text("end")}, "ZBY1005"});
    // An integer 1 does not pass for a logical; the next row has the accepted form.
    rows.push_back({"BINFLUSH", {ov_value_integer(1)}, "ZBY1000"});
    rows.push_back({"BINFLUSH", {ov_value_logical(1)}, ""});
    rows.push_back({"BINREAD", {}, "ZBY1000"});
    // An open file is passed where a digest state belongs, so the kind of resource is checked as
    // well as its presence.
    rows.push_back({"SHA256UPDATE", {bytes_value("x")}, "ZBY1000"});
    // The row is not const because its arguments are moved into the call, which releases them; a
    // row can be used only once.
    for (row &r : rows) {
        EXPECT_EQ(code(r.name, std::move(r.arguments), {file}), r.code) << r.name;
    }

    EXPECT_EQ(code("BINCLOSE", {}, {file}), "");
    EXPECT_EQ(code("BINCLOSE", {}, {file}), "") << "closing twice is harmless";
    // Closing again is accepted, but other use of a closed file gets a code that differs from that
    // of a value which never was a file.
    EXPECT_EQ(code("BINTELL", {}, {file}), "ZBY1002");
    // Null can be closed like a file that is already closed, while an integer cannot.
    EXPECT_EQ(code("BINCLOSE", {ov_value_null()}), "");
    EXPECT_EQ(code("BINCLOSE", {ov_value_integer(3)}), "ZBY1000");
    EXPECT_EQ(code("BINTELL", {ov_value_integer(3)}), "ZBY1000");
    EXPECT_EQ(code("NOSUCH", {}), "ZBY1000");
    EXPECT_EQ(code("binclose", {}), "ZBY1000") << "a name with another argument count is refused";
}

TEST_F(BinaryFiles, WriteOnlyAndReadOnlyFilesKeepTheirSide) {
    write_file(path("ro"), "abc");
    ov_value reader = open(path("ro"), "r");
    EXPECT_EQ(code("BINWRITE", {bytes_value("x")}, {reader}), "ZBY1000");
    // A flush with true is refused on a read-only file, while one with false is accepted.
    EXPECT_EQ(code("BINFLUSH", {ov_value_logical(1)}, {reader}), "ZBY1000");
    EXPECT_EQ(code("BINFLUSH", {ov_value_logical(0)}, {reader}), "");
    ov_value writer = open(path("wo"), "x");
    EXPECT_EQ(code("BINREAD", {ov_value_integer(1)}, {writer}), "ZBY1000");
    EXPECT_EQ(code("BINWRITE", {bytes_value("hello")}, {writer}), "");
    EXPECT_EQ(code("BINFLUSH", {ov_value_logical(1)}, {writer}), "");
    // The writer is still open here, so the bytes are seen through a second, independent handle
    // after the flush.
    EXPECT_EQ(read_file(path("wo")), "hello");
    EXPECT_EQ(code("SHA256CLOSE", {}, {writer}), "ZBY1000") << "a file is no digest state";
}

TEST_F(BinaryFiles, ReplaceWithinOneDirectory) {
    fs::create_directory(path("d"));
    struct row {
        std::string source;
        std::string target;
        const char *code;
    };
    const std::string d = path("d");
    // The order counts: only the last row succeeds, and it uses up the source "a" that the rows
    // before it need. The paths are compared as spelled, so "/./b" is refused although it leads to
    // the same directory.
    const row rows[] = {
        {d + "/a", d + "/./b", "ZBY1000"},   // same directory spelled differently
        {d + "/a", d + "/a", "ZBY1000"},     // same name
        {d + "/a", d + "/..", "ZBY1000"},
        {d + "/a", d + "/", "ZBY1000"},
        {d + "/a", path("b"), "ZBY1000"},
        {d + "/missing", d + "/b", "ZBY1006"},
        {d + "/a", d + "/link", "ZBY1006"},  // a symbolic link is never replaced
        {d + "/a", d + "/sub", "ZBY1006"},   // nor a directory
        {d + "/a", d + "/hard", "ZBY1006"},  // nor the source itself under another name
        {d + "/sub", d + "/b", "ZBY1006"},   // a directory is no source
        {d + "/a", d + "/b", ""},
    };
    write_file(d + "/a", "new");
    write_file(d + "/b", "old");
    write_file(d + "/target-of-link", "kept");
    fs::create_symlink(d + "/target-of-link", d + "/link");
    fs::create_directory(d + "/sub");
    // For two names of one file, POSIX rename does nothing and reports success, leaving the source
    // in place. The row for this target expects an error instead.
    fs::create_hard_link(d + "/a", d + "/hard");
    for (const row &r : rows) {
        EXPECT_EQ(code("BINREPLACE", {text(r.source), text(r.target), ov_value_logical(1)}), r.code)
            << r.source << " -> " << r.target;
    }
    EXPECT_EQ(read_file(d + "/b"), "new");
    EXPECT_FALSE(fs::exists(d + "/a"));
    // The link's target is read as well, so a replacement that followed the link would be noticed.
    EXPECT_EQ(read_file(d + "/target-of-link"), "kept");
    // The source exists and the target is free, so the refusal can only be for the third argument,
    // which is not a logical.
    EXPECT_EQ(code("BINREPLACE", {text(d + "/b"), text(d + "/c"), ov_value_integer(1)}), "ZBY1000");

    // Two plain names work in the current directory.
    const fs::path previous = fs::current_path();
    // The current directory belongs to the whole process, so it has to be put back before the
    // checks that follow.
    fs::current_path(d);
    write_file("plain", "p");
    EXPECT_EQ(code("BINREPLACE", {text("plain"), text("renamed")}), "");
    fs::current_path(previous);
    EXPECT_EQ(read_file(d + "/renamed"), "p");
}

TEST_F(BinaryFiles, DigestsMatchPublishedValuesAndSha256sum) {
    // Feeds the parts to one state in order and returns the digest text, or the error code. It
    // also checks each time that FINAL closes the state and that closing it afterwards is
    // accepted.
    const auto digest_of = [&](const std::vector<std::string> &parts) {
        outcome state = call("SHA256BEGIN", {});
        for (const std::string &part : parts) {
            EXPECT_EQ(code("SHA256UPDATE", {bytes_value(part)}, {state.value}), "");
        }
        outcome final = call("SHA256FINAL", {}, {state.value});
        EXPECT_EQ(code("SHA256FINAL", {}, {state.value}), "ZBY1002") << "FINAL closes the state";
        EXPECT_EQ(code("SHA256CLOSE", {}, {state.value}), "");
        return final.ok ? std::string(ov_value_string_data(&final.value)) : "error " + final.code;
    };
    EXPECT_EQ(digest_of({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(digest_of({"abc"}), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const std::string long_message = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const std::string expected = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
    EXPECT_EQ(digest_of({long_message}), expected);
    // The 56 bytes are split into 1, 0, 30 and 25. The digest must not depend on the split, and an
    // empty update must change nothing.
    EXPECT_EQ(digest_of({long_message.substr(0, 1), "", long_message.substr(1, 30), long_message.substr(31)}),
              expected);
    // A million bytes go in as a single update, which stays below the limit tested next.
    EXPECT_EQ(digest_of({std::string(1000000, 'a')}),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    const ov_value limited = call("SHA256BEGIN", {}).value;
    // Zeros are valid octets, so this array is refused for its length alone: one more than
    // 1048576.
    EXPECT_EQ(code("SHA256UPDATE", {octets(std::vector<int64_t>(1048577, 0))}, {limited}), "ZBY1000");

    // A file streamed through BINREAD and SHA256UPDATE against sha256sum.
    std::string content;
    for (int i = 0; i < 300000; ++i) {
        content += static_cast<char>((i * 7919) & 0xff);
    }
    write_file(path("stream"), content);
    ov_value file = open(path("stream"), "r");
    ov_value state = call("SHA256BEGIN", {}).value;
    // The 300000 bytes take five reads: four of 65536 and a last one of 37856, which is short and
    // so sets Eof. That chunk is hashed before the loop ends.
    for (;;) {
        outcome chunk = call("BINREAD", {ov_value_integer(65536)}, {file});
        // This has to be an assert: after a failed read Eof would never be set and the loop would
        // not end.
        ASSERT_TRUE(chunk.ok);
        ov_value key = ov_value_string("Bytes");
        // The copy is needed because the call releases its arguments, while the original array
        // still belongs to the map in kept_.
        ov_value bytes = ov_value_copy(*ov_map_get(&chunk.value, &key));
        ov_value_release(&key);
        EXPECT_EQ(code("SHA256UPDATE", {bytes}, {state}), "");
        if (eof_of(chunk.value)) {
            break;
        }
    }
    const outcome final = call("SHA256FINAL", {}, {state});
    const std::string ours = ov_value_string_data(&final.value);
    int status = -1;
    const std::string theirs = zt::run_command("sha256sum '" + path("stream") + "'", &status);
    ASSERT_EQ(status, 0);
    // sha256sum prints 64 hexadecimal digits followed by the file name; only the digits are
    // compared.
    EXPECT_EQ(ours, theirs.substr(0, 64));

    EXPECT_EQ(code("SHA256CLOSE", {ov_value_null()}), "");
    // The counterpart of closing a file with SHA256CLOSE: a digest state is not a file either.
    EXPECT_EQ(code("BINCLOSE", {}, {call("SHA256BEGIN", {}).value}), "ZBY1000");
}

TEST_F(BinaryFiles, ResourcesStayWithTheirTaskRuntimeAndThread) {
    ov_value file = open(path("owned"), "x+");
    ov_value state = call("SHA256BEGIN", {}).value;
    {
        // The file and the state were made outside this scope, so while it lasts they belong to
        // another task.
        zarno_task_execution_scope task(7);
        EXPECT_EQ(code("BINTELL", {}, {file}), "ZBY1008");
        EXPECT_EQ(code("SHA256UPDATE", {bytes_value("a")}, {state}), "ZBY1008");
        // Made inside the task, a digest is refused outside it.
        ov_value inner = call("SHA256BEGIN", {}).value;
        // Takes the new state out of kept_, so that the release below is the only one. This must
        // follow the call at once, as any further call adds another entry to the end.
        kept_.pop_back();
        // Nested in the scope of task 7, this one makes task 0 current until the block ends.
        zarno_task_execution_scope outside(0);
        EXPECT_EQ(code("SHA256FINAL", {}, {inner}), "ZBY1008");
        ov_value_release(&inner);
    }
    EXPECT_EQ(code("BINTELL", {}, {file}), "");

    // Another runtime entered on this thread sees neither.
    ov_status status = OV_STATUS_OK;
    // The second runtime is entered on top of the fixture's own, and its context is left again
    // before it is destroyed.
    ov_runtime *other = ov_runtime_create(nullptr, &status);
    ov_execution_context *other_context = ov_execution_context_create(other, &status);
    ASSERT_EQ(ov_execution_context_enter(other_context), OV_STATUS_OK);
    EXPECT_EQ(code("BINTELL", {}, {file}), "ZBY1008");
    // Even closing is refused here, although closing is otherwise the most lenient call. The file
    // stays open for its owner.
    EXPECT_EQ(code("BINCLOSE", {}, {file}), "ZBY1008");
    EXPECT_EQ(code("SHA256FINAL", {}, {state}), "ZBY1008");
    ASSERT_EQ(ov_execution_context_leave(other_context), OV_STATUS_OK);
    ov_execution_context_destroy(other_context);
    EXPECT_EQ(ov_runtime_destroy(other), OV_STATUS_OK);

    // No entered context at all.
    ASSERT_EQ(ov_execution_context_leave(context_), OV_STATUS_OK);
    // Called directly, since the context is gone and only the outcome of this one call is of
    // interest.
    ov_value out = ov_value_null();
    zarno_binary_error error{};
    EXPECT_FALSE(zarno_binary_builtin_invoke(nullptr, "SHA256BEGIN", nullptr, 0, &out, &error));
    EXPECT_STREQ(error.code, "ZBY1008");
    // The fixture's context is entered again so that TearDown finds the state that SetUp left and
    // can release the kept values.
    ASSERT_EQ(ov_execution_context_enter(context_), OV_STATUS_OK);
}

TEST(BinaryProgram, CompiledProgramPrintsWhatItsSourceExpects) {
    char directory[] = "/tmp/zarno-binary-program-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    // The path is used after the change of directory, so ZARNO_TEST_DATA has to be absolute.
    const std::string source = std::string(ZARNO_TEST_DATA) + "/modules/binary.zarno";
    const fs::path previous = fs::current_path();
    // Files that the program creates under relative names land in the temporary directory and go
    // away with it.
    fs::current_path(directory);
    const zt::script_run run = zt::compile_and_run(source);
    fs::current_path(previous);
    // The cleanup comes before the assert on the compile status, so that a failed compilation
    // leaves no directory behind.
    fs::remove_all(directory);
    ASSERT_EQ(run.compile_status, 0) << run.compile_output;
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, zt::expected_output_of(source));
}

}  // namespace
