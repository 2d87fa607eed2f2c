// The desktop alias, for a home whose path holds spaces and quotes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "files.h"
#include "json.h"
#include "support/sandbox.h"
#include "support/status.h"

using namespace launcher_test;
using quorvelan::JsonParse;
using quorvelan::JsonValue;

namespace {

constexpr const char *kNotOurs = "An existing Desktop item was retained; it is not the recorded Quorvelan alias.";

// A problem with the alias is only a notice on standard error: the start goes on, and the text
// says so.
std::string ShortcutLine(const std::string &message) {
    return "Quorvelan shortcut: " + message + " The client can still run.\n";
}

class DesktopAlias : public ::testing::Test {
public:
    // The home's name holds the characters that need care in an Exec line: double quotes, a dollar
    // sign and spaces.
    Sandbox box{"home with \"quotes\", $dollar and spaces"};
    std::string v1, v2, r1, r2;
    std::string alias, record;
    void SetUp() override {
        v1 = box.Pack("v1", {.build = "1"});
        r1 = box.Record(v1);
        v2 = box.Pack("v2", {.build = "2", .predecessors = {r1}});
        r2 = box.Record(v2);
        alias = box.home + "/Desktop/Quorvelan.desktop";
        record = box.managed + "/shortcut.json";
    }
    std::string Id(const std::string &bundle_record) {
        JsonValue value;
        EXPECT_TRUE(JsonParse(bundle_record, value));
        return *value.FindString("id");
    }
    // Two layers of escaping apply. Inside the quoted Exec argument a double quote or a dollar
    // sign takes a backslash, and the desktop file's own string rules double that backslash, so
    // the file holds \\" and \\$. The id in the last line makes the aliases of two releases differ
    // although the path in them is the same.
    std::string Expected(const std::string &bundle_record) {
        return "[Desktop Entry]\nType=Application\nName=Quorvelan\n"
               "Exec=\"" + box.root + "/home with \\\\\"quotes\\\\\", \\\\$dollar and spaces/Applications/Quorvelan.app/"
               "Contents/MacOS/Quorvelan\"\nX-Quorvelan-Record=" + Id(bundle_record) + "\n";
    }
    JsonValue Record() {
        JsonValue value;
        EXPECT_TRUE(JsonParse(ReadText(record), value));
        return value;
    }
};

// The steps depend on each other, from the first installation through an upgrade and a removal to
// a repair.
TEST_F(DesktopAlias, CreatedFollowedAndRespected) {
    RunResult first = box.Run(v1, {"--install-only"});
    ASSERT_EQ(first.out, StatusLine("install")) << first.err;
    EXPECT_EQ(ReadText(alias), Expected(r1));
    struct stat info;
    ASSERT_EQ(stat(alias.c_str(), &info), 0);
    // The mask keeps the set-id and sticky bits along with the permissions, so none of those may
    // be set either.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    JsonValue saved = Record();
    EXPECT_EQ(*saved.FindString("path"), alias);
    // The saved hash covers the alias's whole content, so any edit to the file can be noticed.
    EXPECT_EQ(*saved.FindString("bookmark_sha256"), quorvelan::HashData(Expected(r1)));
    EXPECT_EQ(*saved.FindString("target_record"), Id(r1));
    EXPECT_EQ(*saved.FindString("schema"), "quorvelan.linux.shortcut.v1");

    // After an upgrade the alias is replaced by one for the new release.
    RunResult upgrade = box.Run(v2, {"--install-only"});
    ASSERT_EQ(upgrade.out, StatusLine("install")) << upgrade.err;
    EXPECT_EQ(ReadText(alias), Expected(r2));
    EXPECT_EQ(*Record().FindString("bookmark_sha256"), quorvelan::HashData(Expected(r2)));

    // The user's removal is respected until a repair asks for the alias again.
    box.AsUser({"rm", alias});
    RunResult removed = box.Run(v2, {"--install-only"});
    EXPECT_EQ(removed.out, StatusLine("install"));
    // Only the file was removed and its record stayed. The alias is left missing, and the status
    // line is the same as after a full success.
    EXPECT_FALSE(Exists(alias));
    RunResult repair = box.Run(v2, {"--repair-shortcuts"});
    EXPECT_EQ(repair.out, StatusLine("repair-shortcuts")) << repair.err;
    EXPECT_EQ(ReadText(alias), Expected(r2));
    // A repair by a package that is not the installed release is refused.
    RunResult wrong = box.Run(v1, {"--repair-shortcuts"});
    EXPECT_EQ(wrong.err,
              FailureLine("A retained or installed application differs from its admitted complete inventory."));
}

TEST_F(DesktopAlias, ForeignItemsAreKept) {
    struct Case {
        const char *name;
        // The fixture comes in as an argument, so the lambdas in the table need no captures.
        std::function<void(DesktopAlias &)> prepare;  // after an install
        std::string message;
    };
    const std::vector<Case> cases = {
        {"user's own file, no record", [](DesktopAlias &t) {
             t.box.AsUser({"rm", t.record});
             t.box.AsUser({"sh", "-c", "echo mine > '" + t.alias + "'"});
         }, kNotOurs},
        {"content replaced", [](DesktopAlias &t) { t.box.AsUser({"sh", "-c", "echo other >> '" + t.alias + "'"}); },
         kNotOurs},
        {"record of another schema", [](DesktopAlias &t) {
             t.box.AsUser({"sed", "-i", "s/linux.shortcut/macos.shortcut/", t.record});
         }, "The saved shortcut record is invalid."},
        {"unsafe record", [](DesktopAlias &t) { t.box.AsUser({"chmod", "0644", t.record}); },
         "An installation record is unsafe; existing files were retained."},
        {"desktop writable by the group", [](DesktopAlias &t) {
             // The alias and its record are untouched here; the mode of the folder around them is
             // the whole cause.
             t.box.AsUser({"chmod", "0775", t.box.home + "/Desktop"});
         }, "An installation folder has unsafe ownership or permissions."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts again from a first installation, so the damage of the row before cannot
        // leak into it. The Desktop folder is then made by hand, because the launcher does not
        // create a missing one.
        box.AsUser({"rm", "-rf", box.apps, box.home + "/Desktop"});
        box.AsUser({"mkdir", box.home + "/Desktop"});
        ASSERT_EQ(box.Run(v1, {"--install-only"}).status, 0);
        c.prepare(*this);
        // Read after the preparation, so it is the changed content that has to survive.
        std::string before = ReadText(alias);
        // The item is kept, reported (by the downloaded copy that upgrades, and again by the
        // installed launcher it hands over to), and the client still starts.
        RunResult run = box.Run(v2);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, ShortcutLine(c.message) + ShortcutLine(c.message));
        EXPECT_EQ(ReadText(alias), before);
        RunResult status = box.Run(v2, {"--install-only"});
        // The fourth argument is false wherever the alias could not be made or kept; the
        // installation itself still prints its status line.
        EXPECT_EQ(status.out, StatusLine("install", false, false, false));
    }
}

// An alias written just before a crash cut off its record is recognised by its bytes.
TEST_F(DesktopAlias, OwnAliasWithoutRecordIsAdopted) {
    ASSERT_EQ(box.Run(v1, {"--install-only"}).status, 0);
    box.AsUser({"rm", record});
    // The alias already holds exactly the bytes that this release would write, so its record is
    // written anew. Other content without a record is refused, as in the first row of the table
    // above.
    RunResult run = box.Run(v1, {"--install-only"});
    EXPECT_EQ(run.out, StatusLine("install")) << run.err;
    EXPECT_EQ(*Record().FindString("target_record"), Id(r1));
}

TEST_F(DesktopAlias, DesktopFolderFromUserDirs) {
    box.AsUser({"mkdir", "-p", box.home + "/.config", box.home + "/Bureau"});
    // The single quotes keep the shell from expanding $HOME, so the file holds the variable as
    // such and the launcher has to resolve it.
    box.AsUser({"sh", "-c", "echo 'XDG_DESKTOP_DIR=\"$HOME/Bureau\"' > '" + box.home + "/.config/user-dirs.dirs'"});
    RunResult run = box.Run(v1, {"--install-only"});
    EXPECT_EQ(run.out, StatusLine("install")) << run.err;
    EXPECT_TRUE(Exists(box.home + "/Bureau/Quorvelan.desktop"));
    EXPECT_FALSE(Exists(alias));
    // A desktop folder that does not exist is not created.
    box.AsUser({"sh", "-c", "echo 'XDG_DESKTOP_DIR=\"/nonexistent/desk\"' > '" + box.home + "/.config/user-dirs.dirs'"});
    // A repair asks for the alias again, this time in the folder that does not exist.
    RunResult missing = box.Run(v1, {"--repair-shortcuts"});
    EXPECT_EQ(missing.out, StatusLine("repair-shortcuts", false, false, false));
    EXPECT_EQ(missing.err, ShortcutLine("A private installation folder could not be created."));
}

}  // namespace
