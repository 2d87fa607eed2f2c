// State files, private folders, locks and the inventory's bounds, in-process.
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files.h"
#include "inventory.h"
#include "json.h"
#include "records.h"
#include "state_files.h"
#include "support/sandbox.h"

using namespace quorvelan;
using launcher_test::Command;
using launcher_test::Exists;
using launcher_test::ReadText;
using launcher_test::WriteText;

namespace {

// Compared as an exact string with what SaveObject reports when something unfit already sits at
// the target path, so rewording the launcher's message means changing it here too.
constexpr const char *kUnsafeRecord = "An installation record is unsafe; existing files were retained.";

class StateFiles : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        char pattern[] = "/tmp/quorvelan-state-XXXXXX";
        // mkdtemp writes the final name over the X's, which is why the pattern is a writable
        // array. The folder it makes has mode 0700, and the symlink case of OwnedDirectoryRefusals
        // builds on that.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { Command({"rm", "-rf", dir}); }
    // Counts direct children without descending, so a leftover temporary file beside the saved one
    // shows as a second entry.
    size_t Entries() {
        size_t count = 0;
        for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(dir)) ++count;
        return count;
    }
};

TEST_F(StateFiles, RecordIdIsTheDigestOf130Bytes) {
    // Each part ends in its own newline, the last one included: 64 + 1 + 64 + 1 = 130 bytes.
    // Dropping or changing a separator would change the id of every record.
    std::string m(64, 'a'), l(64, 'b');
    std::string text = m + "\n" + l + "\n";
    ASSERT_EQ(text.size(), 130u);
    EXPECT_EQ(RecordId(m, l), HashData(text));
    // The comparison above would hold for any hash, since both sides go through the same code.
    // This fixed value pins the algorithm and its lowercase hex form.
    EXPECT_EQ(HashData(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(StateFiles, SaveObjectBoundAndForm) {
    // {"k":"<text>"} is 8 bytes around the text.
    JsonValue object = JsonValue::Object();
    // The letter x needs no escaping in JSON, so the written file comes to exactly
    // kMaxRecordBytes, the largest size that is still accepted.
    object.members["k"] = JsonValue::String(std::string(kMaxRecordBytes - 8, 'x'));
    Failure failure;
    ASSERT_TRUE(SaveObject(dir, "a.json", object, failure)) << failure.message;
    struct stat info;
    ASSERT_EQ(stat((dir + "/a.json").c_str(), &info), 0);
    EXPECT_EQ(static_cast<uint64_t>(info.st_size), kMaxRecordBytes);
    // The mask 07777 also covers the setuid, setgid and sticky bits, so the file must have read
    // and write for its owner and nothing else.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    std::optional<JsonValue> back = ReadObject(dir + "/a.json", failure);
    ASSERT_TRUE(back);
    EXPECT_TRUE(JsonEqual(*back, object));

    // One more character gives kMaxRecordBytes + 1. The save must fail, and the single entry
    // counted afterwards is the a.json from the first save.
    object.members["k"].text += 'x';
    EXPECT_FALSE(SaveObject(dir, "a.json", object, failure));
    EXPECT_EQ(failure.message, "Installation metadata exceeds its bound.");
    EXPECT_EQ(Entries(), 1u);  // no temporary left behind

    // Members go in as b, then a, and must come out sorted and without spaces. The 15 bytes also
    // show that a save replaces the much longer old file whole instead of writing over its start.
    JsonValue small = JsonValue::Object();
    small.members["b"] = JsonValue::Unsigned(2);
    small.members["a"] = JsonValue::String("x");
    ASSERT_TRUE(SaveObject(dir, "a.json", small, failure));
    EXPECT_EQ(ReadText(dir + "/a.json"), R"({"a":"x","b":2})");
}

TEST_F(StateFiles, UnsafeStateFilesAreNeitherReadNorReplaced) {
    // Each name serves as both file name and failure label. The hard link and symlink cases use
    // mode 0600, so the refusal must come from the second link or the symlink itself and not from
    // the permissions.
    const std::vector<std::pair<const char *, std::function<void(const std::string &)>>> cases = {
        {"mode 0644", [](const std::string &p) { WriteText(p, "{}", 0644); }},
        {"hard link", [&](const std::string &p) { WriteText(p, "{}", 0600); link(p.c_str(), (p + ".second").c_str()); }},
        {"symlink", [&](const std::string &p) { WriteText(p + ".target", "{}", 0600); symlink((p + ".target").c_str(), p.c_str()); }},
        {"folder", [](const std::string &p) { mkdir(p.c_str(), 0700); }},
    };
    for (const auto &[name, make] : cases) {
        std::string path = dir + "/" + name;
        make(path);
        std::string before = ReadText(path);
        Failure failure;
        EXPECT_FALSE(SaveObject(dir, name, JsonValue::Object(), failure)) << name;
        EXPECT_EQ(failure.message, kUnsafeRecord) << name;
        bool exists;
        EXPECT_FALSE(SafeStateFile(path, &exists, failure)) << name;
        EXPECT_EQ(ReadText(path), before) << name;
    }
    // Starts as true so that the false expected below can only have been set by the call. An
    // absent file is no failure: SafeStateFile returns true and reports the absence through the
    // flag.
    bool exists = true;
    Failure failure;
    EXPECT_TRUE(SafeStateFile(dir + "/absent", &exists, failure));
    EXPECT_FALSE(exists);
}

TEST_F(StateFiles, ReadObjectWantsAnObject) {
    // Both files have mode 0600 so that they pass the file checks and fail on content. A valid
    // array and a truncated text give the same message, while an absent file is refused earlier
    // with a different one.
    WriteText(dir + "/array.json", "[1]", 0600);
    WriteText(dir + "/broken.json", "{", 0600);
    for (const char *name : {"array.json", "broken.json"}) {
        Failure failure;
        EXPECT_FALSE(ReadObject(dir + "/" + name, failure));
        EXPECT_EQ(failure.message, "Quorvelan metadata is not an object.");
    }
    Failure failure;
    EXPECT_FALSE(ReadObject(dir + "/absent.json", failure));
    EXPECT_EQ(failure.message, "A required file is missing, unsafe or outside its size bound.");
}

TEST_F(StateFiles, OwnedDirectoryRefusals) {
    const char *unsafe = "An installation folder has unsafe ownership or permissions.";
    // Columns are the mode, whether the folder must be private, and the expected message, with
    // nullptr for acceptance. A folder that need not be private may be readable by others (0755)
    // but not writable by group (0775) or others (0757). A private one is refused for a single
    // foreign bit, as in 0701.
    const std::vector<std::tuple<mode_t, bool, const char *>> cases = {
        {0700, true, nullptr}, {0755, false, nullptr}, {0775, false, unsafe},
        {0750, true, unsafe},  {0701, true, unsafe},   {0757, false, unsafe}};
    for (const auto &[mode, private_, message] : cases) {
        // The mode is printed in decimal, so 0700 with the private flag becomes "d448p" and 0755
        // without it "d493". The names stay distinct for all rows.
        std::string path = dir + "/d" + std::to_string(mode) + (private_ ? "p" : "");
        mkdir(path.c_str(), 0700);
        // mkdir's mode is reduced by the umask: under 022 a requested 0775 would become 0755 and
        // be accepted. chmod sets the exact bits.
        chmod(path.c_str(), mode);
        Failure failure;
        EXPECT_EQ(OwnedDirectory(path, false, private_, failure), message == nullptr) << std::oct << mode;
        if (message) {
            EXPECT_EQ(failure.message, message);
        }
    }
    Failure failure;
    // The second argument allows creation. With it a missing folder is made with mode 0700;
    // without it, as for "/missing" below, the call fails.
    EXPECT_TRUE(OwnedDirectory(dir + "/new", true, true, failure));
    struct stat info;
    ASSERT_EQ(stat((dir + "/new").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_FALSE(OwnedDirectory(dir + "/missing", false, false, failure));
    EXPECT_EQ(failure.message, "A private installation folder could not be created.");
    // The link leads to the test's own 0700 folder, so the refusal must come from the link itself
    // and not from what it points to.
    symlink(dir.c_str(), (dir + "/link").c_str());
    EXPECT_FALSE(OwnedDirectory(dir + "/link", true, false, failure));
    EXPECT_EQ(failure.message, unsafe);
}

TEST_F(StateFiles, LocksRefuseUnsafeFilesAndExcludeEachOther) {
    const char *message = "Close the running Quorvelan client and retry; its installation could not be locked safely.";
    Failure failure;
    // An existing lock file with mode 0644 is refused, and the mode check below shows that Lock
    // leaves the permissions as they were instead of tightening them.
    WriteText(dir + "/open.lock", "", 0644);
    EXPECT_EQ(Lock(dir + "/open.lock", LockKind::ExclusiveNow, failure), -1);
    EXPECT_EQ(failure.message, message);
    struct stat info;
    stat((dir + "/open.lock").c_str(), &info);
    EXPECT_EQ(info.st_mode & 07777, 0644u);

    // All the locks are taken in one process, so the exclusion seen here needs locks that belong
    // to the open file. Classic POSIX record locks belong to the process and would not conflict
    // with each other.
    int shared = Lock(dir + "/run.lock", LockKind::SharedWaiting, failure);
    ASSERT_GE(shared, 0);
    int second = Lock(dir + "/run.lock", LockKind::SharedWaiting, failure);
    EXPECT_GE(second, 0);
    EXPECT_EQ(Lock(dir + "/run.lock", LockKind::ExclusiveNow, failure), -1);
    Unlock(shared);
    Unlock(second);
    // Succeeds only once both shared holders have let go; releasing just one would still leave a
    // conflict.
    int exclusive = Lock(dir + "/run.lock", LockKind::ExclusiveNow, failure);
    EXPECT_GE(exclusive, 0);
    Unlock(exclusive);
}

// A bundle folder with `files` empty files and `folders` extra folders below Contents.
void MakeTree(const std::string &app, size_t files, size_t folders) {
    mkdir(app.c_str(), 0755);
    mkdir((app + "/Contents").c_str(), 0755);
    for (size_t i = 0; i < folders; ++i) mkdir((app + "/Contents/d" + std::to_string(i)).c_str(), 0755);
    for (size_t i = 0; i < files; ++i) WriteText(app + "/Contents/f" + std::to_string(i), "", 0644);
}

TEST_F(StateFiles, InventoryCountBounds) {
    const char *bounds = "The app inventory is invalid or exceeds package bounds.";
    const char *entries = "An application path is unsafe.";
    // Contents counts as one walked entry.
    const std::vector<std::tuple<size_t, size_t, const char *>> cases = {
        {4096, 0, nullptr}, {4097, 0, bounds}, {4096, 8192 - 4096 - 1, nullptr}, {4096, 8192 - 4096, entries}};
    // Walked entries are Contents + folders + files. 4097 files make just 4098 entries, so that
    // row meets the file bound alone. 1 + 4095 + 4096 = 8192 is still accepted, and one more
    // folder makes 8193, which fails with the path message instead.
    for (const auto &[files, folders, message] : cases) {
        std::string app = dir + "/b" + std::to_string(files) + "-" + std::to_string(folders) + ".app";
        MakeTree(app, files, folders);
        Failure failure;
        std::optional<JsonValue> inventory = Inventory(app, failure);
        EXPECT_EQ(inventory.has_value(), message == nullptr) << files << " " << folders;
        if (message) {
            EXPECT_EQ(failure.message, message);
        } else {
            // Folders count towards the walk but get no member: the row with 8192 entries yields
            // 4096 members.
            EXPECT_EQ(inventory->members.size(), files);
        }
    }
}

TEST_F(StateFiles, InventorySizeBounds) {
    const char *bounds = "The app inventory is invalid or exceeds package bounds.";
    // ftruncate sets the length without writing data, so files adding up to 1 GiB take almost no
    // disk space. Reading them gives zeros.
    auto sparse = [](const std::string &path, off_t size) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_EQ(ftruncate(fd, size), 0);
        close(fd);
    };
    std::string app = dir + "/big.app";
    MakeTree(app, 0, 0);
    // 268435456 is 256 * 1024 * 1024, the largest single file allowed; the same file grown by one
    // byte is refused below.
    sparse(app + "/Contents/a", 268435456);
    Failure failure;
    std::optional<JsonValue> inventory = Inventory(app, failure);
    ASSERT_TRUE(inventory) << failure.message;
    EXPECT_EQ(inventory->Find("Contents/a")->Find("bytes")->magnitude, 268435456u);
    sparse(app + "/Contents/a", 268435457);
    EXPECT_FALSE(Inventory(app, failure));
    EXPECT_EQ(failure.message, bounds);

    // Four files of 256 MiB are exactly 1 GiB; one more byte anywhere is too much.
    std::string total = dir + "/total.app";
    MakeTree(total, 0, 0);
    for (int i = 0; i < 4; ++i) sparse(total + "/Contents/p" + std::to_string(i), 268435456);
    EXPECT_TRUE(Inventory(total, failure)) << failure.message;
    // This file is tiny and the other four are each within the single-file bound, so only the sum,
    // 1073741825 bytes, can cause the refusal.
    WriteText(total + "/Contents/q", "x", 0644);
    EXPECT_FALSE(Inventory(total, failure));
    EXPECT_EQ(failure.message, bounds);
}

}  // namespace
