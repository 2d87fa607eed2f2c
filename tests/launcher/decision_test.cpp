// The install, upgrade and rollback decision, run by the real launcher: every row of the table
// and the life of one installation.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "json.h"
#include "support/sandbox.h"
#include "support/status.h"

using namespace launcher_test;
using quorvelan::JsonParse;
using quorvelan::JsonValue;

namespace {

constexpr const char *kDiffers = "The installed app differs from its managed record; it was not overwritten.";
constexpr const char *kNoRollback = "No verified rollback target is available for this package.";
constexpr const char *kNotAdmitted =
    "This package does not admit the installed app as an earlier release. A changed, unrelated or newer app was "
    "retained.";
constexpr const char *kSignature = "The application code signature or publisher identity is invalid.";

// Packs two releases into a sandbox of their own. The order matters: v2 names the record of v1 as
// its predecessor, so r1 must be read before v2 is packed. That entry is what admits an upgrade
// from v1 to v2.
struct Releases {
    Sandbox box;
    std::string v1, v2, v3;
    std::string r1, r2;
    Releases() {
        v1 = box.Pack("v1", {.build = "1"});
        r1 = box.Record(v1);
        v2 = box.Pack("v2", {.build = "2", .predecessors = {r1}});
        r2 = box.Record(v2);
    }
    // Takes the record from the installed app itself and not from installation.json, so a test can
    // hold one against the other.
    std::string Installed() { return box.Record(box.apps + "/Quorvelan.app"); }
    JsonValue Installation() {
        JsonValue value;
        // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
        // function that returns one.
        EXPECT_TRUE(JsonParse(ReadText(box.managed + "/installation.json"), value));
        return value;
    }
    std::string Id(const std::string &record) {
        JsonValue value;
        EXPECT_TRUE(JsonParse(record, value));
        return *value.FindString("id");
    }
};

std::string Text(const JsonValue &value) { return quorvelan::JsonWrite(value); }

// The steps build on each other: install v1, repeat it, upgrade to v2, roll back, upgrade again.
// Moving or removing one changes the state that the later ones expect.
TEST(LauncherDecision, LifeOfAnInstallation) {
    Releases r;
    RunResult install = r.box.Run(r.v1, {"--install-only"});
    ASSERT_EQ(install.status, 0) << install.err;
    EXPECT_EQ(install.out, StatusLine("install"));
    EXPECT_EQ(r.Installed(), r.r1);
    // The file is parsed and written again before the comparison, so its spacing does not matter.
    // JsonWrite puts the keys in sorted order, and the expected text has to list them that way.
    EXPECT_EQ(Text(r.Installation()), "{\"current\":" + r.r1 + ",\"previous\":null,\"rollback_consumed\":false,"
                                      "\"schema\":\"quorvelan.linux.installation.v1\"}");

    // Installing the same release again succeeds but creates no previous release, so the rollback
    // after it still has no target.
    RunResult again = r.box.Run(r.v1, {"--install-only"});
    EXPECT_EQ(again.out, StatusLine("install"));
    EXPECT_EQ(r.box.Run(r.v1, {"--rollback"}).err, FailureLine(kNoRollback));

    RunResult upgrade = r.box.Run(r.v2, {"--install-only"});
    ASSERT_EQ(upgrade.status, 0) << upgrade.err;
    EXPECT_EQ(upgrade.out, StatusLine("install"));
    EXPECT_EQ(r.Installed(), r.r2);
    // The upgrade keeps the replaced release in an archive named after the id in its record, and
    // the same record becomes `previous`.
    std::string archive = r.box.managed + "/archives/" + r.Id(r.r1) + ".app";
    EXPECT_EQ(r.box.Record(archive), r.r1);
    EXPECT_EQ(Text(*r.Installation().Find("previous")), r.r1);
    EXPECT_FALSE(Exists(r.box.managed + "/transaction.json"));

    // An older package may not roll back what it did not install.
    EXPECT_EQ(r.box.Run(r.v1, {"--rollback"}).err, FailureLine(kNoRollback));

    RunResult rollback = r.box.Run(r.v2, {"--rollback"});
    ASSERT_EQ(rollback.status, 0) << rollback.err;
    EXPECT_EQ(rollback.out, StatusLine("rollback"));
    EXPECT_EQ(r.Installed(), r.r1);
    // The rollback makes the previous release current, empties `previous` and marks the rollback
    // as used.
    EXPECT_EQ(Text(r.Installation()), "{\"current\":" + r.r1 + ",\"previous\":null,\"rollback_consumed\":true,"
                                      "\"schema\":\"quorvelan.linux.installation.v1\"}");
    // A repeated rollback by the same package is not refused although `previous` is now null: it
    // prints a status line with other flags and leaves v1 in place.
    RunResult second = r.box.Run(r.v2, {"--rollback"});
    EXPECT_EQ(second.out, StatusLine("rollback", false, true));
    EXPECT_EQ(r.Installed(), r.r1);

    // Opening the newer package again upgrades again and reuses the archive it made before.
    struct stat before, after;
    ASSERT_EQ(stat(archive.c_str(), &before), 0);
    RunResult reupgrade = r.box.Run(r.v2, {"--install-only"});
    ASSERT_EQ(reupgrade.status, 0) << reupgrade.err;
    EXPECT_EQ(r.Installed(), r.r2);
    ASSERT_EQ(stat(archive.c_str(), &after), 0);
    // Equal inode numbers show that the archive was kept; a comparison of contents could not tell
    // it from a fresh copy.
    EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST(LauncherDecision, AdoptionOfAnUnmanagedCopy) {
    Releases r;
    Command({"mkdir", "-p", r.box.apps});
    // The -a option keeps the modes, which belong to what the launcher compares: one changed mode
    // bit is enough for a refusal in the table below.
    Command({"cp", "-a", r.v1, r.box.apps + "/Quorvelan.app"});
    // mkdir leaves the mode to the umask, so it is set here explicitly.
    chmod(r.box.apps.c_str(), 0700);
    r.box.Chown(r.box.apps);
    RunResult run = r.box.Run(r.v1, {"--install-only"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, StatusLine("install"));
    EXPECT_EQ(Text(*r.Installation().Find("current")), r.r1);
    // Adoption replaces no earlier release, so there is nothing to archive.
    EXPECT_FALSE(Exists(r.box.managed + "/archives"));
}

// A refusal leaves the installed app, its record and the absence of a transaction as they were.
// Each row is a test of its own (every row packs its releases), so that CTest's parts of this
// program share them out.
struct Refusal {
    // CaseName also turns this into the name of the generated test, so it has to differ from row
    // to row.
    const char *name;
    // Prepares the installation with v1 or v2 installed; returns the package to run.
    std::function<std::string(Releases &)> prepare;
    // An empty list is an ordinary start without any option.
    std::vector<std::string> args;
    const char *message;
};

// The table is built on the first call and then shared by the range, the test names and the test
// body, so an index means the same row in all three.
const std::vector<Refusal> &Refusals() {
    static const std::vector<Refusal> cases = {
        {"installed app deleted", [](Releases &r) {
             r.box.Run(r.v1, {"--install-only"});
             r.box.AsUser({"rm", "-rf", r.box.apps + "/Quorvelan.app"});
             return r.v1;
         }, {}, kDiffers},
        {"mode bit changed", [](Releases &r) {
             // Only the mode differs, not a byte of content, and v2 would otherwise be an admitted
             // upgrade.
             r.box.Run(r.v1, {"--install-only"});
             r.box.AsUser({"chmod", "0600", r.box.apps + "/Quorvelan.app/Contents/Info.plist"});
             return r.v2;
         }, {"--install-only"}, kDiffers},
        {"newer installed", [](Releases &r) {
             // The package of v1 lists no predecessors, so it knows nothing of the installed v2.
             r.box.Run(r.v2, {"--install-only"});
             return r.v1;
         }, {"--install-only"}, kNotAdmitted},
        {"older not a predecessor", [](Releases &r) {
             r.box.Run(r.v1, {"--install-only"});
             // The higher build number is not enough: this package does not list v1 as a
             // predecessor.
             return r.box.Pack("v3", {.build = "3"});
         }, {"--install-only"}, kNotAdmitted},
        {"another publisher's upgrade", [](Releases &r) {
             r.box.Run(r.v1, {"--install-only"});
             // The predecessor entry is right, which leaves the other signing key as the reason
             // for the refusal.
             return r.box.Pack("mallory", {.build = "2", .key = r.box.NewKey("mallory.pem"), .predecessors = {r.r1}});
         }, {"--install-only"}, kSignature},
        {"installed release with another client", [](Releases &r) {
             WriteText(r.box.root + "/other-client.zapp", "another client\n");
             // The next package lists this release as its predecessor, so the refusal rests on the
             // client, which differs between the two.
             std::string odd = r.box.Pack("odd", {.client = r.box.root + "/other-client.zapp"});
             r.box.Run(odd, {"--install-only"});
             return r.box.Pack("v2odd", {.build = "2", .predecessors = {r.box.Record(odd)}});
         }, {"--install-only"}, "The application has an unrelated identity."},
        {"rollback without record", [](Releases &r) {
             r.box.Run(r.v1, {"--install-only"});
             r.box.AsUser({"rm", r.box.managed + "/installation.json"});
             return r.v1;
         }, {"--rollback"}, kNoRollback},
        {"rollback by the older package", [](Releases &r) {
             r.box.Run(r.v1, {"--install-only"});
             // After this upgrade a rollback target does exist, so the refusal depends on which
             // package asks for it.
             r.box.Run(r.v2, {"--install-only"});
             return r.v1;
         }, {"--rollback"}, kNoRollback},
        {"record of another schema", [](Releases &r) {
             r.box.Run(r.v1, {"--install-only"});
             // Only the schema name changes; the file stays well-formed JSON with the same fields.
             r.box.AsUser({"sh", "-c", "sed -i s/linux.installation/macos.installation/ " + r.box.managed + "/installation.json"});
             return r.v1;
         }, {"--install-only"}, "The managed installation record is invalid."},
        {"unsafe record", [](Releases &r) {
             r.box.Run(r.v1, {"--install-only"});
             // The content stays valid; read permission for other accounts is enough to have the
             // record refused.
             r.box.AsUser({"chmod", "0644", r.box.managed + "/installation.json"});
             return r.v1;
         }, {"--install-only"}, "The managed installation record is invalid."},
    };
    return cases;
}

class LauncherRefusal : public ::testing::TestWithParam<size_t> {};

TEST_P(LauncherRefusal, ChangesNothing) {
    const Refusal &c = Refusals()[GetParam()];
    Releases r;
    std::string package = c.prepare(r);
    // Both snapshots are taken after the preparation, because several rows damage the installation
    // on purpose and that damage must be left as it is too.
    std::string installed_before = r.Installed();
    std::string record_before = ReadText(r.box.managed + "/installation.json");
    RunResult run = r.box.Run(package, c.args);
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_EQ(run.err, FailureLine(c.message)) << c.name;
    EXPECT_EQ(r.Installed(), installed_before) << c.name;
    EXPECT_EQ(ReadText(r.box.managed + "/installation.json"), record_before) << c.name;
    EXPECT_FALSE(Exists(r.box.managed + "/transaction.json")) << c.name;
}

// The range excludes its end, so the indexes run from 0 to size() - 1.
INSTANTIATE_TEST_SUITE_P(LauncherDecision, LauncherRefusal, ::testing::Range<size_t>(0, Refusals().size()),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                             return CaseName(Refusals()[info.param].name);
                         });

}  // namespace
