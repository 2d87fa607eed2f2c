// The first-run module through its built-in entry point: argument checks, the argument store,
// the private data directory, private files, the application lock, POSTGRESOPEN's option
// checks, and PROMPT on a pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "host/support/process_run.h"
#include "modules/first_run/first_run.h"
#include "runtime/platform/private_file.h"
#include "runtime/support/entered_runtime.h"
#include "runtime/value.h"

namespace {

using host_test::scratch_dir;

// The outcome of one built-in call; the value is released with the record.
struct call_result {
    bool ok = false;
    std::string code;
    std::string message;
    // Starts as NULL, so the destructor and the move assignment can release it even when no
    // built-in has filled it.
    ov_value value = {OV_VALUE_NULL, {0}};

    call_result() = default;
    // The destructor releases the value, so a copied record would release the same value a second
    // time. Records can be moved but not copied.
    call_result(const call_result &) = delete;
    call_result &operator=(const call_result &) = delete;
    // The member defaults are applied before the body runs, so the release inside the move
    // assignment meets a NULL value here and not an uninitialised one.
    call_result(call_result &&other) noexcept { *this = std::move(other); }
    call_result &operator=(call_result &&other) noexcept {
        // The old value has to go before the new one overwrites it. The round-trip test assigns to
        // the same record several times and would leak each earlier result otherwise.
        ov_value_release(&value);
        ok = other.ok;
        code = std::move(other.code);
        message = std::move(other.message);
        value = other.value;
        // Ownership moves with the value. Leaving NULL behind keeps the destructor of the source
        // from releasing what this record now holds.
        other.value = ov_value_null();
        return *this;
    }
    ~call_result() { ov_value_release(&value); }

    std::string text() const {
        // The length is passed along with the pointer, so text with a NUL byte inside comes back
        // whole. A null pointer gives a marker that cannot be mistaken for an empty STRING.
        const char *data = ov_value_string_data(&value);
        return data != nullptr ? std::string(data, ov_value_string_length(&value)) : "<not text>";
    }
};

// Calls the built-in and releases the arguments afterwards.
call_result invoke(const char *name, std::vector<ov_value> arguments) {
    call_result result;
    // The preset texts show whether a refusing built-in really fills in its error: a code left at
    // "stale" fails the comparison in the test. The null checks below cover a call that clears the
    // fields instead.
    zarno_builtin_error error = {"stale", "stale"};
    result.ok = zarno_first_run_builtin_invoke(nullptr, name, arguments.data(), arguments.size(),
                                               &result.value, &error);
    result.code = error.code != nullptr ? error.code : "";
    result.message = error.message != nullptr ? error.message : "";
    // The arguments are released whether the call succeeded or not. A caller therefore hands over
    // fresh values and must neither release nor reuse them afterwards.
    for (ov_value &argument : arguments) {
        ov_value_release(&argument);
    }
    return result;
}

// Takes the size from the string and not from a terminating NUL, which lets the tests build values
// such as the three bytes "a\0b".
ov_value text(const std::string &bytes) {
    return ov_value_string_n(bytes.data(), bytes.size());
}

// A MAP of the given keys and values (the values are taken over).
ov_value map_of(std::vector<std::pair<std::string, ov_value>> entries) {
    ov_value map = ov_value_map();
    for (auto &[key, value] : entries) {
        EXPECT_TRUE(ov_map_set(&map, text(key), value));
    }
    return map;
}

// Sets or removes an environment variable for one test and puts the old value back.
class env_override {
public:
    // Keeps the pointer to the name and not a copy, so the name must outlive the object; the tests
    // here pass string literals.
    env_override(const char *name, const char *value) : name_(name) {
        // The old value is copied into a std::string at once, because the pointer from getenv may
        // no longer be valid after the setenv or unsetenv below.
        const char *old = std::getenv(name);
        if (old != nullptr) {
            old_ = old;
        }
        // A null value removes the variable, while an empty string leaves it set but empty. The
        // data-home test needs both states.
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~env_override() {
        // Each object restores what it saw when it was built. Overrides of the same variable can
        // thus be nested, since local objects are destroyed in reverse order and the outermost one
        // puts back the first value.
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char *name_;
    std::optional<std::string> old_;
};

void write_file(const std::string &path, const std::string &bytes, mode_t mode = 0600) {
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before its mode is changed. The mode is set with chmod because the umask would otherwise
    // decide which bits a new file gets.
    std::ofstream(path, std::ios::binary) << bytes;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// A file that cannot be opened reads as an empty string, so a comparison with nonempty text also
// fails when the file is missing.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names are sorted because the iterator promises no order. Hidden names are listed too, so a
// lock file or a leftover temporary file would show up in a comparison.
std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Gives each test its own scratch folder and makes it the application data home through the
// environment variable. A data directory for the ID "app" is therefore expected at
// home_.at("app"), away from the real user's directories.
class FirstRun : public EnteredRuntime {
protected:
    void SetUp() override {
        EnteredRuntime::SetUp();
        ASSERT_EQ(chmod(home_.path().c_str(), 0700), 0);
    }
    void TearDown() override {
        // A count of zero empties the argument store, which belongs to the process and not to the
        // fixture. Without this, arguments set by one test would still be there for the next one
        // in the same run.
        ASSERT_TRUE(zarno_first_run_set_arguments(0, nullptr));
        EnteredRuntime::TearDown();
    }

    // A private directory (0700) under the scratch folder.
    std::string private_dir(const std::string &name) {
        // A name can be used once per test, because mkdir fails on an existing directory. The
        // check is an EXPECT since an ASSERT cannot be used in a function that returns a value.
        const std::string path = home_.at(name);
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
        return path;
    }

    // Must stay declared before data_home_, whose initialiser reads the folder's path. Destruction
    // runs the other way round, so the variable is put back before the folder object goes away.
    scratch_dir home_;
    env_override data_home_{"ZARNO_APP_DATA_HOME", home_.path().c_str()};
};

// ---------------------------------------------------------------------------
// Names and argument checks.

TEST_F(FirstRun, NamesAreMatchedInAnyLetterCase) {
    for (const char *name : {"APPDATADIR", "applock", "Prompt", "PRIVATEWRITE", "postgresopen",
                             "AppArguments", "PRIVATEREAD"}) {
        EXPECT_TRUE(zarno_first_run_is_builtin(name)) << name;
    }
    // Near misses: a name cut short, a name with one letter added, an empty name, and a name that
    // does not belong to this module. Matching must cover the whole name and not a prefix.
    for (const char *name : {"APPDATA", "PRIVATEREADX", "", "LEN"}) {
        EXPECT_FALSE(zarno_first_run_is_builtin(name)) << name;
    }
    EXPECT_FALSE(zarno_first_run_is_builtin(nullptr));
}

TEST_F(FirstRun, ArgumentChecksComeBeforeAnyWork) {
    const std::string dir = private_dir("checks");
    // The bytes C0 AF are an overlong form of "/", which UTF-8 forbids. A decoder that merely
    // followed the bit pattern would accept them.
    const std::string invalid_utf8("\xc0\xaf", 2);
    struct check {
        const char *name;
        std::vector<ov_value> arguments;
        const char *code;
        const char *message;
    };
    // Each row has arguments wrong in one way, with the code and message expected for it. The code
    // alone does not tell the cases apart: ZFR1002 stands for a bad label, a bad ID or path, and
    // bad text to write, so the message is compared as well.
    std::vector<check> checks;
    checks.push_back(
        {"APPARGUMENTS", {ov_value_integer(1)}, "ZFR1001", "APPARGUMENTS expects no arguments."});
    checks.push_back({"APPDATADIR", {}, "ZFR1001", "Invalid first-run builtin argument count."});
    checks.push_back({"PRIVATEREAD",
                      {text("a"), text("b"), text("c")},
                      "ZFR1001",
                      "Invalid first-run builtin argument count."});
    checks.push_back(
        {"NOTMINE", {text("a")}, "ZFR1001", "Invalid first-run builtin argument count."});
    checks.push_back({"PROMPT",
                      {ov_value_integer(5)},
                      "ZFR1002",
                      "PROMPT label must be a bounded NUL-free STRING."});
    checks.push_back({"PROMPT",
                      {text(std::string(4097, 'x'))},
                      "ZFR1002",
                      "PROMPT label must be a bounded NUL-free STRING."});
    checks.push_back({"PROMPT",
                      {text(std::string("a\0b", 3))},
                      "ZFR1002",
                      "PROMPT label must be a bounded NUL-free STRING."});
    checks.push_back({"POSTGRESOPEN",
                      {ov_value_map(), ov_value_map()},
                      "ZFR1001",
                      "POSTGRESOPEN expects one options MAP."});
    const char *bad_id = "Application ID or path must be a nonempty bounded NUL-free STRING.";
    checks.push_back({"APPDATADIR", {text("")}, "ZFR1002", bad_id});
    checks.push_back({"APPLOCK", {ov_value_integer(1)}, "ZFR1002", bad_id});
    checks.push_back({"PRIVATEREAD", {text(std::string(4097, '/'))}, "ZFR1002", bad_id});
    checks.push_back(
        {"PRIVATEWRITE", {text(std::string("/a\0b", 4)), text("x")}, "ZFR1002", bad_id});
    // The range is tested just outside both ends, with 0 and with 1048577, which is 1048576 + 1.
    // The third row passes 10 as a NUMBER: the value would be in range, but its kind is not
    // INTEGER.
    const char *bad_limit = "PRIVATEREAD byte limit must be an INTEGER from 1 to 1048576.";
    checks.push_back(
        {"PRIVATEREAD", {text(dir + "/f"), ov_value_integer(0)}, "ZFR1003", bad_limit});
    checks.push_back(
        {"PRIVATEREAD", {text(dir + "/f"), ov_value_integer(1048577)}, "ZFR1003", bad_limit});
    checks.push_back(
        {"PRIVATEREAD", {text(dir + "/f"), ov_value_number(10)}, "ZFR1003", bad_limit});
    const char *bad_text =
        "PRIVATEWRITE expects a filename and a NUL-free STRING of at most 1 MiB.";
    checks.push_back({"PRIVATEWRITE", {text(dir + "/f")}, "ZFR1002", bad_text});
    checks.push_back(
        {"PRIVATEWRITE", {text(dir + "/f"), ov_value_integer(1)}, "ZFR1002", bad_text});
    checks.push_back({"PRIVATEWRITE", {text(dir + "/f"), text(invalid_utf8)}, "ZFR1002", bad_text});
    checks.push_back(
        {"PRIVATEWRITE", {text(dir + "/f"), text(std::string("a\0", 2))}, "ZFR1002", bad_text});
    checks.push_back(
        {"PRIVATEWRITE", {text(dir + "/f"), text(std::string(1048577, 'x'))}, "ZFR1002", bad_text});
    const char *one_id = "Application-state builtin expects one application ID.";
    checks.push_back({"APPDATADIR", {text("app"), text("x")}, "ZFR1001", one_id});
    checks.push_back({"APPLOCK", {text("app"), text("x")}, "ZFR1001", one_id});
    for (check &c : checks) {
        // Moving the vector leaves the table without the values that invoke releases, so no row
        // keeps a value that is already gone.
        const call_result r = invoke(c.name, std::move(c.arguments));
        EXPECT_FALSE(r.ok) << c.name << ": " << c.message;
        EXPECT_EQ(r.code, c.code) << c.name << ": " << c.message;
        EXPECT_EQ(r.message, c.message) << c.name;
        EXPECT_EQ(r.value.kind, OV_VALUE_NULL) << c.name;
    }
    // The write rows name a file in this directory, so an empty listing shows that they were
    // refused before a file or a temporary was created.
    EXPECT_EQ(entries(dir), std::vector<std::string>{});

    // Called directly, because invoke supplies an output slot every time. APPARGUMENTS without
    // arguments would otherwise be a valid call, so the missing slot is the one reason left for
    // refusing it.
    zarno_builtin_error error = {nullptr, nullptr};
    EXPECT_FALSE(
        zarno_first_run_builtin_invoke(nullptr, "APPARGUMENTS", nullptr, 0, nullptr, &error));
    EXPECT_STREQ(error.code, "ZFR1001");
    EXPECT_STREQ(error.message, "First-run builtin requires an output slot.");
}

// ---------------------------------------------------------------------------
// Application arguments.

std::vector<std::string> stored_arguments() {
    // Reads the store back through the built-in and not through an internal function, so the tests
    // compare what a program would get.
    const call_result r = invoke("APPARGUMENTS", {});
    EXPECT_TRUE(r.ok) << r.message;
    std::vector<std::string> texts;
    for (uint64_t i = 0; i < ov_array_count(&r.value); ++i) {
        const ov_value *item = ov_array_at(&r.value, i);
        // The text is copied with its length, because r releases the array when this function
        // returns.
        texts.emplace_back(ov_value_string_data(item), ov_value_string_length(item));
    }
    return texts;
}

bool set_arguments(const std::vector<std::string> &texts) {
    // The pointers lead into the caller's strings, which are often temporaries that are gone after
    // the statement. A later read through stored_arguments therefore works only if the store has
    // made its own copies.
    std::vector<const char *> pointers;
    for (const std::string &t : texts) {
        pointers.push_back(t.c_str());
    }
    return zarno_first_run_set_arguments(static_cast<uint32_t>(pointers.size()), pointers.data());
}

TEST_F(FirstRun, ArgumentStoreLimitsKeepThePreviousStore) {
    EXPECT_EQ(stored_arguments(), std::vector<std::string>{});
    ASSERT_TRUE(set_arguments({"first", "", "third word"}));
    EXPECT_EQ(stored_arguments(), (std::vector<std::string>{"first", "", "third word"}));

    // Pairs on both sides of the limits: 128 arguments pass and 129 do not, and one text of 4096
    // bytes passes while 4097 does not. In the last row 16 texts of 4096 bytes make 65536 in all,
    // which is still accepted.
    const struct {
        std::vector<std::string> texts;
        bool accepted;
    } cases[] = {
        {std::vector<std::string>(128, "a"), true},
        {std::vector<std::string>(129, "a"), false},
        {{std::string(4096, 'x')}, true},
        {{std::string(4097, 'x')}, false},
        {{std::string(40000, 'x'), std::string(40000, 'y')}, false},
        {std::vector<std::string>(16, std::string(4096, 'z')), true},  // exactly 65536 bytes
    };
    for (const auto &c : cases) {
        // Set again before each case. A refused call must then leave exactly this one entry, which
        // shows that the new arguments are checked before the old ones are dropped.
        ASSERT_TRUE(set_arguments({"kept"}));
        EXPECT_EQ(set_arguments(c.texts), c.accepted) << c.texts.size() << " arguments";
        EXPECT_EQ(stored_arguments(), c.accepted ? c.texts : std::vector<std::string>{"kept"});
    }
    ASSERT_TRUE(set_arguments({"kept"}));
    // 16 × 4096 is 65536, and the single "!" makes 65537. With 17 arguments of at most 4096 bytes
    // the other two limits are kept, so the refusal must come from the total.
    std::vector<std::string> over(16, std::string(4096, 'z'));
    over.push_back("!");  // 65537 bytes together
    EXPECT_FALSE(set_arguments(over));

    // A null entry and a null array with a nonzero count are both refused and leave the store
    // alone. A null array is accepted together with a count of zero, and that clears the store.
    const char *with_null[] = {"a", nullptr};
    EXPECT_FALSE(zarno_first_run_set_arguments(2, with_null));
    EXPECT_FALSE(zarno_first_run_set_arguments(1, nullptr));
    EXPECT_EQ(stored_arguments(), std::vector<std::string>{"kept"});
    EXPECT_TRUE(zarno_first_run_set_arguments(0, nullptr));
    EXPECT_EQ(stored_arguments(), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// The private data directory.

std::string data_dir(const char *id, std::string *message = nullptr) {
    // Calls the layer below the built-in, which returns its own failure text. Both the path and
    // the failure text belong to the caller and are freed here; free accepts the null one. A
    // refusal is reported as an empty string.
    char *failure = nullptr;
    char *path = ov_private_app_data_dir(id, &failure);
    std::string result = path != nullptr ? path : "";
    if (message != nullptr) {
        *message = failure != nullptr ? failure : "";
    }
    std::free(path);
    std::free(failure);
    return result;
}

TEST_F(FirstRun, ApplicationIdsAreAsciiIdentifiers) {
    const char *refused =
        "Application ID must be an ASCII identifier of 1..128 bytes without parent "
        "traversal.";
    // One letter and 127 more make 128 bytes, the longest ID accepted. One further byte makes 129,
    // which is refused.
    const std::string longest = "a" + std::string(127, 'b');
    const std::string too_long = longest + "c";
    for (const char *id : {"a.b-c_1", "Z", longest.c_str()}) {
        std::string message;
        EXPECT_EQ(data_dir(id, &message), home_.at(id)) << id << ": " << message;
    }
    // One broken rule per ID: empty, a digit, hyphen or dot in front, two dots in a row, a slash,
    // a space, a letter outside ASCII, and one byte too many. A dot, hyphen, underscore or digit
    // further in is fine, as the accepted IDs above show.
    for (const char *id :
         {"", "1app", "-app", ".app", "a..b", "a/b", "a b", "app\xc3\xa9", too_long.c_str()}) {
        std::string message;
        EXPECT_EQ(data_dir(id, &message), "") << id;
        EXPECT_EQ(message, refused) << id;
    }
    // The built-in does not pass on the text of the lower layer: the same bad ID gives its own
    // code and a more general message.
    const call_result r = invoke("APPDATADIR", {text("a..b")});
    EXPECT_EQ(r.code, "ZFR1004");
    EXPECT_EQ(r.message,
              "Cannot create private application state; check application ID, ownership, "
              "permissions and symlink-free directories.");
}

TEST_F(FirstRun, DataHomeComesFromOwnVariableThenXdgThenHome) {
    const char *not_absolute =
        "Application state requires an absolute OS user directory or ZARNO_APP_DATA_HOME.";
    const std::string xdg = private_dir("xdg");
    const std::string home = private_dir("home");
    env_override xdg_var("XDG_DATA_HOME", xdg.c_str());
    env_override home_var("HOME", home.c_str());
    // The fixture's own variable is set here along with the other two, so this result shows that
    // it comes first.
    EXPECT_EQ(data_dir("app"), home_.at("app"));
    {
        // A relative value of the host's own variable is an error, not a reason to fall back.
        env_override own("ZARNO_APP_DATA_HOME", "relative/state");
        std::string message;
        EXPECT_EQ(data_dir("app", &message), "");
        EXPECT_EQ(message, not_absolute);
    }
    {
        // An empty value counts as not set, so the search goes on to XDG_DATA_HOME. This differs
        // from the relative value above, which ends in an error.
        env_override own("ZARNO_APP_DATA_HOME", "");
        EXPECT_EQ(data_dir("app"), xdg + "/app");
        // A relative XDG_DATA_HOME is passed over and does not fail, so the path is built from
        // HOME with .local/share in between. This override and those below last until the block
        // ends, so each later check builds on the earlier ones.
        env_override relative_xdg("XDG_DATA_HOME", "relative");
        EXPECT_EQ(data_dir("app"), home + "/.local/share/app");
        struct stat status;
        ASSERT_EQ(stat((home + "/.local/share").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0700u) << "directories on the way are created private";
        // With the module's own variable still empty and the other two removed, no absolute
        // directory is left. An empty HOME further down must end in the same error as a missing
        // one.
        env_override no_xdg("XDG_DATA_HOME", nullptr);
        env_override no_home("HOME", nullptr);
        std::string message;
        EXPECT_EQ(data_dir("app", &message), "");
        EXPECT_EQ(message, not_absolute);
        env_override empty_home("HOME", "");
        EXPECT_EQ(data_dir("app", &message), "");
        EXPECT_EQ(message, not_absolute);
    }
    // base + "/" + id + NUL may take 4095 bytes: one more is refused before anything is made.
    const std::string deep(4090 - home_.path().size(), 'd');
    // For the ID "app" the base is 4091 bytes long: the folder path, a slash, and enough letters
    // to reach that length. Adding "/", the 3 bytes of the ID and the NUL gives 4096, one more
    // than allowed. The message proves that the length check refused it, and not a failing mkdir
    // on the overlong name.
    std::string message;
    env_override long_home("ZARNO_APP_DATA_HOME", (home_.path() + "/" + deep).c_str());
    EXPECT_EQ(data_dir("app", &message), "");
    EXPECT_EQ(message, "Application-state path exceeds the supported length.");
}

TEST_F(FirstRun, DataDirectoryMustBePrivateAndReachedWithoutLinks) {
    const char *unsafe =
        "Cannot create private application state; check ownership, permissions and symlink-free "
        "directories.";
    // mkdir applies the umask, which could take away the very bits this test needs. The chmod that
    // follows makes sure that others really have access.
    ASSERT_EQ(mkdir(home_.at("open").c_str(), 0755), 0);
    ASSERT_EQ(chmod(home_.at("open").c_str(), 0755), 0);
    const std::string target = private_dir("target");
    ASSERT_EQ(symlink(target.c_str(), home_.at("linked").c_str()), 0);
    // The first directory is refused for its mode, the second for being a link. The link leads to
    // a directory with mode 0700, so the link itself is the only thing wrong with it.
    for (const char *id : {"open", "linked"}) {
        std::string message;
        EXPECT_EQ(data_dir(id, &message), "") << id;
        EXPECT_EQ(message, unsafe) << id;
        const call_result r = invoke("APPDATADIR", {text(id)});
        EXPECT_EQ(r.code, "ZFR1004") << id;
    }
    // A link further up the way is refused as well.
    env_override through_link("ZARNO_APP_DATA_HOME", home_.at("linked").c_str());
    std::string message;
    EXPECT_EQ(data_dir("app", &message), "");
    // Still empty, so the call did not follow the link and create "app" behind it before it
    // failed.
    EXPECT_EQ(entries(target), std::vector<std::string>{});

    env_override plain("ZARNO_APP_DATA_HOME", home_.path().c_str());
    const call_result r = invoke("APPDATADIR", {text("fresh.app")});
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.text(), home_.at("fresh.app"));
    struct stat status;
    ASSERT_EQ(stat(home_.at("fresh.app").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
}

// ---------------------------------------------------------------------------
// Private files.

TEST_F(FirstRun, PrivateWriteThenReadRoundTrips) {
    const std::string dir = private_dir("files");
    const std::string file = dir + "/settings.conf";
    // Holds a character of three bytes and one of four, so bytes and characters differ in number:
    // the text has 17 characters in 22 bytes, and PRIVATEWRITE must report 22.
    const std::string utf8 = "key=\xe2\x82\xac 100\nnext=\xf0\x9f\x98\x80\n";
    call_result w = invoke("PRIVATEWRITE", {text(file), text(utf8)});
    ASSERT_TRUE(w.ok) << w.message;
    EXPECT_EQ(w.value.kind, OV_VALUE_INTEGER);
    EXPECT_EQ(w.value.as.integer, static_cast<int64_t>(utf8.size()));
    call_result r = invoke("PRIVATEREAD", {text(file)});
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.text(), utf8);
    struct stat status;
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // Replacing keeps one file and no temporary beside it.
    w = invoke("PRIVATEWRITE", {text(file), text("short")});
    ASSERT_TRUE(w.ok) << w.message;
    EXPECT_EQ(read_file(file), "short");
    // The replaced file is the one entry left. A temporary that was not renamed or removed would
    // appear here as a second name.
    EXPECT_EQ(entries(dir), std::vector<std::string>{"settings.conf"});

    w = invoke("PRIVATEWRITE", {text(dir + "/empty"), text("")});
    ASSERT_TRUE(w.ok) << w.message;
    // Writing nothing is a success with a count of 0, and the file then reads as an empty STRING.
    // That keeps an empty file apart from a missing one, which reads as NULL.
    EXPECT_EQ(w.value.as.integer, 0);
    r = invoke("PRIVATEREAD", {text(dir + "/empty")});
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.text(), "");

    // The limit is inclusive.
    write_file(dir + "/ten", "0123456789");
    // Ten bytes under a limit of 10 are read. The refusal test below reads eleven bytes under the
    // same limit, so the two together fix the boundary.
    r = invoke("PRIVATEREAD", {text(dir + "/ten"), ov_value_integer(10)});
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.text(), "0123456789");
}

// Other modules (the key vault) reach the private files without a built-in name, through the
// same checks.
TEST_F(FirstRun, DirectPrivateFileCallsCheckAsTheBuiltinsDo) {
    const std::string dir = private_dir("files");
    // Unlike the arguments given to invoke, this value stays with the test through the direct
    // calls. It is used again for each of them and released once at the end.
    ov_value file = text(dir + "/vault");
    ov_value out = ov_value_null();
    zarno_builtin_error error{};
    ASSERT_TRUE(zarno_first_run_private_write(&file, "sealed", 6, &out, &error)) << error.message;
    EXPECT_EQ(out.kind, OV_VALUE_INTEGER);
    EXPECT_EQ(out.as.integer, 6);
    ASSERT_TRUE(zarno_first_run_private_read(&file, 4096, &out, &error)) << error.message;
    EXPECT_EQ(std::string(ov_value_string_data(&out), ov_value_string_length(&out)), "sealed");
    ov_value_release(&out);

    ov_value relative = text("vault");
    ov_value number = ov_value_integer(7);
    // The code of a refused call, which leaves NULL behind.
    auto refused = [&](bool ok) {
        // The call is made while the lambda's argument is evaluated, so out and error already hold
        // its results when they are looked at here.
        EXPECT_FALSE(ok);
        EXPECT_EQ(out.kind, OV_VALUE_NULL);
        return std::string(error.code != nullptr ? error.code : "");
    };
    EXPECT_EQ(refused(zarno_first_run_private_read(&number, 10, &out, &error)), "ZFR1002");
    EXPECT_EQ(refused(zarno_first_run_private_read(&file, 0, &out, &error)), "ZFR1003");
    EXPECT_EQ(refused(zarno_first_run_private_read(&file, 1048577, &out, &error)), "ZFR1003");
    // A null pointer is refused even with a length of 0. An empty text must still come with a
    // pointer that is not null.
    EXPECT_EQ(refused(zarno_first_run_private_write(&file, nullptr, 0, &out, &error)), "ZFR1002");
    EXPECT_EQ(refused(zarno_first_run_private_write(&file, "a\0b", 3, &out, &error)), "ZFR1002");
    // Relative names are the private-file layer's own refusal.
    EXPECT_FALSE(zarno_first_run_private_write(&relative, "x", 1, &out, &error));
    EXPECT_EQ(out.kind, OV_VALUE_NULL);
    ov_value_release(&relative);
    ov_value_release(&file);
}

TEST_F(FirstRun, PrivateReadOfSomethingMissingIsNull) {
    const std::string dir = private_dir("files");
    // The file, the directories above it, or the application's directory itself may be missing.
    // All three count as success with NULL, so a program can tell "not there yet" from a file it
    // was refused.
    for (const std::string &path :
         {dir + "/absent", dir + "/no/such/dir/file", home_.at("absent-dir") + "/file"}) {
        const call_result r = invoke("PRIVATEREAD", {text(path)});
        EXPECT_TRUE(r.ok) << path << ": " << r.message;
        EXPECT_EQ(r.value.kind, OV_VALUE_NULL) << path;
    }
}

TEST_F(FirstRun, PrivateReadRefusesWhatOthersCouldReachOrChange) {
    const std::string dir = private_dir("files");
    write_file(dir + "/loose", "x", 0644);
    // The file gets a second hard link outside the private directory in the next line. Its mode is
    // fine, but its contents could be reached and changed through the other name.
    write_file(dir + "/linked", "x");
    ASSERT_EQ(link((dir + "/linked").c_str(), home_.at("second-name").c_str()), 0);
    write_file(dir + "/eleven", "01234567890");
    // FF and FE never occur in UTF-8. The file below is valid UTF-8 but has a NUL in the middle.
    // Both pass the checks on owner, mode and size, and are refused after reading, hence the
    // different message.
    write_file(dir + "/binary", std::string("\xff\xfe", 2));
    write_file(dir + "/nul", std::string("a\0b", 3));
    write_file(dir + "/real", "x");
    ASSERT_EQ(symlink((dir + "/real").c_str(), (dir + "/symlink").c_str()), 0);
    ASSERT_EQ(mkdir((dir + "/subdir").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(home_.at("open").c_str(), 0755), 0);
    ASSERT_EQ(chmod(home_.at("open").c_str(), 0755), 0);
    write_file(home_.at("open") + "/file", "x");

    const char *bad_file =
        "Private configuration must be an owned private regular file within the "
        "size limit.";
    const char *bad_read =
        "Private configuration read failed or exceeded bounded UTF-8 text requirements.";
    const struct {
        std::string path;
        int64_t limit;
        const char *code;
        const char *message;
    } cases[] = {
        {dir + "/loose", 0, "ZFR1007", bad_file},
        {dir + "/linked", 0, "ZFR1007", bad_file},
        {dir + "/eleven", 10, "ZFR1007", bad_file},
        {dir + "/subdir", 0, "ZFR1007", bad_file},
        {dir + "/binary", 0, "ZFR1007", bad_read},
        {dir + "/nul", 0, "ZFR1007", bad_read},
        {dir + "/symlink", 0, "ZFR1007", "Private configuration file is inaccessible or unsafe."},
        {home_.at("open") + "/file", 0, "ZFR1007",
         "Private configuration directory is inaccessible or unsafe."},
        {"relative/file", 0, "ZFR1002",
         "PRIVATEREAD requires an absolute filename in a private directory."},
        {"/file", 0, "ZFR1002",
         "PRIVATEREAD requires an absolute filename in a private directory."},
        {dir + "/", 0, "ZFR1002",
         "PRIVATEREAD requires an absolute filename in a private directory."},
        {dir + "/..", 0, "ZFR1002",
         "PRIVATEREAD requires an absolute filename in a private directory."},
        {dir + "/../files/real", 0, "ZFR1007",
         "Private configuration directory is inaccessible or unsafe."},
    };
    // The path through "/../files/real" would lead back to an acceptable file and is still
    // refused, as a directory on the way is "..". A path that ends in ".." is turned away earlier,
    // with the code for a bad filename.
    for (const auto &c : cases) {
        std::vector<ov_value> arguments = {text(c.path)};
        // A limit of 0 in the table means that the call is made without a limit argument. Passed
        // on as a value, 0 would be refused with ZFR1003 before the file was looked at.
        if (c.limit != 0) {
            arguments.push_back(ov_value_integer(c.limit));
        }
        const call_result r = invoke("PRIVATEREAD", std::move(arguments));
        EXPECT_FALSE(r.ok) << c.path;
        EXPECT_EQ(r.code, c.code) << c.path;
        EXPECT_EQ(r.message, c.message) << c.path;
    }
}

TEST_F(FirstRun, PrivateWriteRefusesUnsafeTargetsAndLeavesThemAlone) {
    const std::string dir = private_dir("files");
    write_file(dir + "/real", "original");
    ASSERT_EQ(symlink((dir + "/real").c_str(), (dir + "/symlink").c_str()), 0);
    write_file(dir + "/linked", "original");
    ASSERT_EQ(link((dir + "/linked").c_str(), home_.at("second-name").c_str()), 0);
    ASSERT_EQ(mkdir((dir + "/subdir").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(home_.at("open").c_str(), 0755), 0);
    ASSERT_EQ(chmod(home_.at("open").c_str(), 0755), 0);

    const char *bad_target =
        "Private file target must be owned, regular and symlink-free within a private directory.";
    const char *bad_path =
        "PRIVATEWRITE requires an absolute filename in a private existing directory.";
    const struct {
        std::string path;
        const char *code;
        const char *message;
    } cases[] = {
        {dir + "/symlink", "ZFR1006", bad_target},
        {dir + "/linked", "ZFR1006", bad_target},
        {dir + "/subdir", "ZFR1006", bad_target},
        {home_.at("open") + "/file", "ZFR1006", bad_target},
        {dir + "/missing/file", "ZFR1006", bad_target},
        {"relative", "ZFR1002", bad_path},
        {"/file", "ZFR1002", bad_path},
        {dir + "/.", "ZFR1002", bad_path},
    };
    for (const auto &c : cases) {
        const call_result r = invoke("PRIVATEWRITE", {text(c.path), text("new")});
        EXPECT_FALSE(r.ok) << c.path;
        EXPECT_EQ(r.code, c.code) << c.path;
        EXPECT_EQ(r.message, c.message) << c.path;
    }
    // This file is also the target of the symbolic link, so the check covers a write that would
    // have gone through the link.
    EXPECT_EQ(read_file(dir + "/real"), "original");
    EXPECT_EQ(read_file(dir + "/linked"), "original");
    // The list shows that no temporary is left and that the directory "missing" was not created
    // for the write below it.
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"linked", "real", "subdir", "symlink"}));
    EXPECT_EQ(entries(home_.at("open")), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// The application lock.

TEST_F(FirstRun, AppLockHeldTwiceHereAndRefusedToAnotherProcess) {
    // The second round asks for a lock this process already holds and must get true again, not a
    // refusal by its own lock.
    for (int i = 0; i < 2; ++i) {
        const call_result r = invoke("APPLOCK", {text("org.example.locked")});
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_EQ(r.value.kind, OV_VALUE_LOGICAL);
        EXPECT_EQ(r.value.as.logical & 0xff, 1u) << "call " << i;
    }
    struct stat status;
    ASSERT_EQ(stat(home_.at("org.example.locked/.zarno-app.lock").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // A child process inherits the lock list and the descriptor, but must not count as holder.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        call_result other = invoke("APPLOCK", {text("org.example.locked")});
        // The exit status carries the outcome to the parent: 3 for an error, 1 if the child was
        // given the lock, and 0 for a plain false. Being refused is a normal answer here and not
        // an error.
        const int answer = !other.ok ? 3 : (other.value.as.logical & 0xff) != 0 ? 1 : 0;
        // Leaves at once with _exit, so that the child does not run the fixture's teardown and
        // destructors, which belong to the parent.
        _exit(answer);
    }
    int wait_status = 0;
    ASSERT_EQ(waitpid(child, &wait_status, 0), child);
    ASSERT_TRUE(WIFEXITED(wait_status));
    EXPECT_EQ(WEXITSTATUS(wait_status), 0) << "the second process must get false";
}

TEST_F(FirstRun, AppLockFileMustBePrivateAndRegular) {
    // The directory is named after the application ID and has mode 0700, so it passes its own
    // checks. The mode 0644 of the lock file is what must be refused.
    const std::string dir = private_dir("loose.lock");
    write_file(dir + "/.zarno-app.lock", "", 0644);
    const call_result r = invoke("APPLOCK", {text("loose.lock")});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, "ZFR1005");
    EXPECT_EQ(r.message, "Cannot open a private regular process-lock file.");

    const std::string other = private_dir("linked.lock");
    write_file(home_.at("elsewhere"), "");
    // The link leads to a regular file with mode 0600, so being a link is the only reason left to
    // refuse it.
    ASSERT_EQ(symlink(home_.at("elsewhere").c_str(), (other + "/.zarno-app.lock").c_str()), 0);
    const call_result l = invoke("APPLOCK", {text("linked.lock")});
    EXPECT_EQ(l.code, "ZFR1005");

    // An ID that starts with a digit fails when the directory is prepared, before a lock file is
    // opened. That is why the code is ZFR1004 and not ZFR1005.
    const call_result bad = invoke("APPLOCK", {text("9lives")});
    EXPECT_EQ(bad.code, "ZFR1004");
    EXPECT_EQ(bad.message, "Cannot open private application-state directory for locking.");
}

// ---------------------------------------------------------------------------
// POSTGRESOPEN's options. No PostgreSQL provider is built in yet, so options that pass every
// check end in the connection failure.

TEST_F(FirstRun, PostgresOptionsAreAllowlistedAndTyped) {
    const char *not_a_map = "POSTGRESOPEN requires an allowlisted, correctly typed options MAP.";
    const char *bad_option =
        "POSTGRESOPEN contains an unknown, duplicate or incorrectly typed option.";
    const char *identifiers =
        "POSTGRESOPEN requires nonempty connection identifiers and a supported SSLMode.";
    const char *failed =
        "PostgreSQL connection failed; check address, credentials, TLS settings "
        "and provider availability.";
    // Makes new values on each call, because every options map is released by invoke and its
    // contents cannot be shared between cases.
    auto base = [] {
        return std::vector<std::pair<std::string, ov_value>>{{"Database", text("app")},
                                                             {"Username", text("zarno")}};
    };
    // Adds the options under test to a database and a user name, so that a case does not fail for
    // a missing required option instead.
    auto with = [&](std::vector<std::pair<std::string, ov_value>> extra) {
        auto entries = base();
        for (auto &e : extra) {
            entries.push_back(e);
        }
        return map_of(entries);
    };
    struct option_case {
        ov_value options;
        const char *code;
        const char *message;
    };
    // Sixteen keys, none of them a known option. The expected message is the one for an unsuitable
    // map and not the one for an unknown option, so the size of the map must be checked before its
    // names.
    std::vector<std::pair<std::string, ov_value>> many;
    for (int i = 0; i < 16; ++i) {
        many.push_back({"K" + std::to_string(i), ov_value_integer(i)});
    }
    // The rows follow the checks in order: the shape of the map, the name and type of each option,
    // then the required texts and SSLMode. Option names match in any letter case, but the value
    // "REQUIRE" is refused where "require" passes. Port 65536 and a timeout of 600001 are each one
    // too high, while 600000 is accepted. The last two rows pass every check and reach the
    // connection.
    std::vector<option_case> cases = {
        {text("host=x"), "ZFR1003", not_a_map},
        {map_of(many), "ZFR1003", not_a_map},
        {with({{"host", text("a")}, {"HOST", text("b")}}), "ZFR1003", not_a_map},
        {with({{"", text("x")}}), "ZFR1003", not_a_map},
        {with({{"Hostname", text("db")}}), "ZFR1003", bad_option},
        {with({{"Port", ov_value_integer(0)}}), "ZFR1003", bad_option},
        {with({{"Port", ov_value_integer(65536)}}), "ZFR1003", bad_option},
        {with({{"Port", text("5432")}}), "ZFR1003", bad_option},
        {with({{"ConnectTimeoutMs", ov_value_integer(600001)}}), "ZFR1003", bad_option},
        {with({{"ReadOnly", ov_value_integer(1)}}), "ZFR1003", bad_option},
        {with({{"Schema", text(std::string(64, 's'))}}), "ZFR1003", bad_option},
        {with({{"Password", text(std::string("pa\0ss", 5))}}), "ZFR1003", bad_option},
        {map_of({{"Username", text("zarno")}}), "ZFR1003", identifiers},
        {with({{"Host", text("")}}), "ZFR1003", identifiers},
        {with({{"SSLMode", text("REQUIRE")}}), "ZFR1003", identifiers},
        {with({{"host", text("db.internal")},
               {"port", ov_value_integer(6543)},
               {"SSLMODE", text("require")},
               {"readonly", ov_value_logical(1)},
               {"QueryTimeoutMs", ov_value_integer(600000)}}),
         "ZFR1020", failed},
        {with({}), "ZFR1020", failed},
    };
    for (option_case &c : cases) {
        // invoke releases the map, so c.options must not be used again after this call.
        const call_result r = invoke("POSTGRESOPEN", {c.options});
        EXPECT_FALSE(r.ok) << c.message;
        EXPECT_EQ(r.code, c.code) << c.message;
        EXPECT_EQ(r.message, c.message);
    }
}

// ---------------------------------------------------------------------------
// PROMPT. Each prompt runs in a child process whose standard streams are a pseudo-terminal (or
// a file); the child reports the outcome and whether echo was on afterwards through a pipe.

struct prompt_outcome {
    std::string report;    // "ok:<value>" or "<code>:<message>", then "|echo=<0 or 1>"
    std::string terminal;  // everything the child wrote to the terminal
};

// Runs PROMPT in a child; `options` builds the options MAP (or nothing) in the child.
template <typename Options>
std::string prompt_in_this_process(const char *label, Options options) {
    std::vector<ov_value> arguments = {text(label)};
    // The map is built here, after the fork, so the child owns it and hands it to invoke for
    // release.
    if (std::optional<ov_value> map = options()) {
        arguments.push_back(*map);
    }
    const call_result r = invoke("PROMPT", std::move(arguments));
    termios settings;
    // Read after the prompt has returned, so it tells whether echo was restored and not whether it
    // was off during typing. If the settings cannot be read, the answer is 0 and the settings are
    // never looked at.
    const bool echo = tcgetattr(STDIN_FILENO, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
    return (r.ok ? "ok:" + r.text() : r.code + ":" + r.message) + "|echo=" + (echo ? "1" : "0");
}

void write_all(int fd, const std::string &bytes) {
    // One write may take just part of the bytes, so the loop goes on from where the last one
    // stopped. A call interrupted by a signal is repeated.
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0 && errno != EINTR) {
            return;
        }
        done += n > 0 ? static_cast<size_t>(n) : 0;
    }
}

std::string read_available(int fd) {
    std::string text;
    char buffer[256];
    ssize_t n;
    // Reads until there is nothing more to get. On the report pipe that is the end of file once
    // the child has gone; on the terminal, which is set to non-blocking before, it is the first
    // read without data.
    while ((n = read(fd, buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// Types `input` once the label shows; `interrupt` follows after a pause, so that the child is
// reading when it comes.
template <typename Options>
prompt_outcome prompt_on_terminal(const char *label, const std::string &input,
                                  const std::string &interrupt, Options options) {
    int report[2];
    EXPECT_EQ(pipe(report), 0);
    int master = -1;
    // The child's three standard streams become the terminal side of the pair, and it is also the
    // child's controlling terminal. That is how a typed Ctrl-C can reach the child as a signal.
    const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    EXPECT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        const std::string answer = prompt_in_this_process(label, options);
        write_all(report[1], answer);
        _exit(0);
    }
    // The parent has to close its copy of the writing end. While it stayed open, reading the
    // report would never see the end of file and would hang.
    close(report[1]);
    prompt_outcome outcome;
    // Wait for the label: the prompt writes it after it changed the terminal settings, which
    // discard any input typed before.
    std::string seen;
    // At most 500 rounds of 10 ms, so about 5 seconds when nothing arrives. The label may come in
    // pieces, so it is looked for in everything read so far and not in the last piece.
    for (int i = 0; i < 500 && seen.find(label) == std::string::npos; ++i) {
        pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 10) > 0) {
            char buffer[256];
            const ssize_t n = read(master, buffer, sizeof(buffer));
            if (n <= 0) {
                break;
            }
            seen.append(buffer, static_cast<size_t>(n));
        }
    }
    write_all(master, input);
    if (!interrupt.empty()) {
        usleep(300 * 1000);
        write_all(master, interrupt);
    }
    // A prompt that never returns fails the case instead of hanging the test.
    pollfd done = {report[0], POLLIN, 0};
    if (poll(&done, 1, 10000) > 0) {
        outcome.report = read_available(report[0]);
    } else {
        // The child has to be ended here, or the waitpid below would wait for it without limit.
        kill(child, SIGKILL);
        outcome.report = "<no answer within 10 s>";
    }
    close(report[0]);
    int wait_status = 0;
    waitpid(child, &wait_status, 0);
    // The child is gone: what it wrote is still buffered on the master side.
    fcntl(master, F_SETFL, O_NONBLOCK);
    // What was read while waiting for the label is put in front, so the result is the terminal's
    // whole output in order.
    outcome.terminal = seen + read_available(master);
    close(master);
    return outcome;
}

auto no_options() {
    return []() -> std::optional<ov_value> { return std::nullopt; };
}

TEST_F(FirstRun, PromptReadsALineFromTheTerminal) {
    // The line ends with a newline, which must not be part of the value returned.
    const prompt_outcome typed = prompt_on_terminal("Name: ", "alice\n", "", no_options());
    EXPECT_EQ(typed.report, "ok:alice|echo=1");
    EXPECT_NE(typed.terminal.find("alice"), std::string::npos) << "echo stays on";

    const prompt_outcome secret = prompt_on_terminal("Password: ", "s3cret\n", "", [] {
        return std::optional<ov_value>(map_of({{"secret", ov_value_logical(1)}}));
    });
    EXPECT_EQ(secret.report, "ok:s3cret|echo=1") << "echo is back on afterwards";
    // The terminal shows what the child printed and what was echoed. Finding no start of the
    // password there proves that echo was off while it was typed.
    EXPECT_EQ(secret.terminal.find("s3cr"), std::string::npos) << secret.terminal;

    // An empty line gives the default. Its 4 bytes are within the MaxBytes of 8 set beside it.
    const prompt_outcome fallback = prompt_on_terminal("Port: ", "\n", "", [] {
        return std::optional<ov_value>(
            map_of({{"Default", text("5432")}, {"MaxBytes", ov_value_integer(8)}}));
    });
    EXPECT_EQ(fallback.report, "ok:5432|echo=1");
}

TEST_F(FirstRun, PromptAcceptsNothingWhenCancelledCutOrEnded) {
    const std::string refused =
        "ZFR1012:Prompt was cancelled, reached EOF, or exceeded its input limit; no value was "
        "accepted.|echo=1";
    // Builds a new map on each call. The key is written "Secret" here and "secret" in the test
    // above, and both must work.
    auto secret = [] { return std::optional<ov_value>(map_of({{"Secret", ov_value_logical(1)}})); };
    // Three letters are typed without a newline, and Ctrl-C follows 300 ms later. The letters must
    // not be returned as an answer.
    EXPECT_EQ(prompt_on_terminal("Password: ", "abc", "\x03", secret).report, refused)
        << "Ctrl-C; echo must be back on";
    // Ctrl-D on an empty line makes the terminal report the end of input, which must not be taken
    // for an empty answer.
    EXPECT_EQ(prompt_on_terminal("Name: ", "", "\x04", no_options()).report, refused) << "Ctrl-D";
    EXPECT_EQ(prompt_on_terminal(
                  "Code: ", "abcdef\n", "",
                  [] {
                      return std::optional<ov_value>(map_of({{"MaxBytes", ov_value_integer(4)}}));
                  })
                  .report,
              refused)
        << "over MaxBytes";
    EXPECT_EQ(prompt_on_terminal("Text: ", "\xff\n", "", no_options()).report, refused)
        << "not UTF-8";
}

TEST_F(FirstRun, PromptRefusesRedirectedInputAndBadOptions) {
    write_file(home_.at("answers"), "alice\n");
    // The child replaces its standard input with a file and leaves the test process as it was. The
    // file holds a perfectly good answer, so the refusal must come from the kind of input.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = open(home_.at("answers").c_str(), O_RDONLY);
        dup2(fd, STDIN_FILENO);
        const call_result r = invoke("PROMPT", {text("Name: ")});
        const bool expected =
            r.code == "ZFR1010" &&
            r.message ==
                "First-run setup requires an interactive terminal; piped or redirected input is "
                "refused.";
        _exit(expected ? 0 : 1);
    }
    int wait_status = 0;
    ASSERT_EQ(waitpid(child, &wait_status, 0), child);
    EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0);

    const char *bad_key = "PROMPT options contain an unknown, duplicate or incorrectly typed key.";
    const char *bad_default = "PROMPT default exceeds MaxBytes or is not valid UTF-8 text.";
    struct option_case {
        ov_value options;
        const char *message;
    };
    // A MaxBytes of 0 or 16385 is out of range, and "secret" beside "SECRET" counts as the same
    // key twice. The default "toolong" has 7 bytes against a limit of 3. The bytes E0 80 80 are an
    // overlong form, which is not valid UTF-8.
    std::vector<option_case> cases = {
        {text("Secret"), bad_key},
        {map_of({{"Echo", ov_value_logical(0)}}), bad_key},
        {map_of({{"Secret", ov_value_integer(1)}}), bad_key},
        {map_of({{"MaxBytes", ov_value_integer(0)}}), bad_key},
        {map_of({{"MaxBytes", ov_value_integer(16385)}}), bad_key},
        {map_of({{"secret", ov_value_logical(1)}, {"SECRET", ov_value_logical(0)}}), bad_key},
        {map_of({{"Default", text("toolong")}, {"MaxBytes", ov_value_integer(3)}}), bad_default},
        {map_of({{"Default", text(std::string("\xe0\x80\x80", 3))}}), bad_default},
    };
    for (option_case &c : cases) {
        // Runs in the test process, whose input may be redirected. The expected ZFR1003 can then
        // come back only if the options are checked before the terminal. invoke releases the
        // options map here as well.
        const call_result r = invoke("PROMPT", {text("x"), c.options});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.code, "ZFR1003");
        EXPECT_EQ(r.message, c.message);
    }
}

}  // namespace
