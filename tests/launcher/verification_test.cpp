// Verification of the running package: each way a package can be damaged ends in its message.
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "json.h"
#include "support/sandbox.h"
#include "support/status.h"

using namespace launcher_test;
using quorvelan::JsonParse;
using quorvelan::JsonValue;
using quorvelan::JsonWrite;

namespace {

// Packs a launcher package into a sandbox, breaks one thing in it, runs it with --verify-package
// and compares stderr with one fixed message. File damage comes from a table whose rows are picked
// by index, each applied to a freshly packed app. Manifest rules work the other way round: the
// JSON of a base package is edited first and then packed, so that the integrity check accepts it
// and a later rule has to refuse it. Some rows are expected to verify, which shows that a refusal
// comes from the edit and not from the packing.
constexpr const char *kIntegrity = "The Quorvelan package manifest failed its compiled integrity check.";
constexpr const char *kIncompatible = "The Quorvelan package metadata is incompatible.";
constexpr const char *kComponent = "An Quorvelan component failed verification.";
constexpr const char *kMissing = "The approved client or official VM is missing.";
constexpr const char *kUnexpected = "The application contains an unexpected component.";
constexpr const char *kUnsafeEntry = "The app contains an unsafe entry.";
constexpr const char *kBounds = "The app inventory is invalid or exceeds package bounds.";
constexpr const char *kUnsafePath = "An application path is unsafe.";
constexpr const char *kSignature = "The application code signature or publisher identity is invalid.";

// One row of the damage table. The damage runs after the app is packed and before the launcher
// starts, and it may use the same sandbox to make further keys or packages.
struct Case {
    const char *name;
    std::function<void(Sandbox &, const std::string &app)> damage;
    const char *message;  // nullptr: verifies
};

// Reads the whole file and writes it back longer, with the mode it had before. The mode matters
// for a row such as "launcher changed": the file must stay executable, so that only its content
// differs from what was packed.
void Append(const std::string &path, const std::string &text) {
    std::string old = ReadText(path);
    struct stat info;
    stat(path.c_str(), &info);
    WriteText(path, old + text, info.st_mode & 07777);
}

// Each damage is a test of its own (every one packs into a sandbox of its own), so that CTest's
// parts of this program share them out.
const std::vector<Case> &Damages() {
    // The position in this list is the test parameter. A damaging row should break one thing only,
    // because a single message is compared and a second fault could hide the first.
    static const std::vector<Case> cases = {
        {"intact", [](Sandbox &, const std::string &) {}, nullptr},
        {"manifest byte", [](Sandbox &, const std::string &app) { Append(app + "/Contents/Resources/payload.json", "\n"); }, kIntegrity},
        {"symlink", [](Sandbox &, const std::string &app) { symlink("Info.plist", (app + "/Contents/link").c_str()); }, kUnsafeEntry},
        {"set-id", [](Sandbox &, const std::string &app) { chmod((app + "/Contents/Info.plist").c_str(), 04644); }, kUnsafeEntry},
        {"hard link", [](Sandbox &, const std::string &app) { link((app + "/Contents/Info.plist").c_str(), (app + "/../second").c_str()); }, kBounds},
        {"fifo", [](Sandbox &, const std::string &app) { mkfifo((app + "/Contents/Resources/pipe").c_str(), 0644); }, kBounds},
        {"top-level entry", [](Sandbox &, const std::string &app) { WriteText(app + "/README", "x"); }, kUnsafePath},
        {"unlisted file", [](Sandbox &, const std::string &app) { WriteText(app + "/Contents/Resources/.directory", "x"); }, kUnexpected},
        {"listed file changed", [](Sandbox &, const std::string &app) { Append(app + "/Contents/Info.plist", " "); }, kComponent},
        {"listed file missing", [](Sandbox &, const std::string &app) { unlink((app + "/Contents/Info.plist").c_str()); }, kComponent},
        {"vm not executable", [](Sandbox &, const std::string &app) { chmod((app + "/Contents/Resources/MacVM/zarnovm").c_str(), 0644); }, kMissing},
        {"launcher changed", [](Sandbox &, const std::string &app) { Append(app + "/Contents/MacOS/Quorvelan", "x"); }, kSignature},
        {"seal missing", [](Sandbox &, const std::string &app) { unlink((app + "/Contents/_CodeSignature/CodeResources").c_str()); }, kSignature},
        {"another key's seal", [](Sandbox &box, const std::string &app) {
             // The seal names another publisher's key over the same inventory: the signature no
             // longer matches the key it names.
             std::string other = box.Pack("other", {.key = box.NewKey("other.pem")});
             std::string seal_path = app + "/Contents/_CodeSignature/CodeResources";
             JsonValue seal, foreign;
             // A failed assert here returns from the lambda only; the test body still goes on to
             // run the launcher.
             ASSERT_TRUE(JsonParse(ReadText(seal_path), seal));
             ASSERT_TRUE(JsonParse(ReadText(other + "/Contents/_CodeSignature/CodeResources"), foreign));
             // Only this member is exchanged. The rest of the first seal is written back as it was
             // and no other packaged file changes, so the refusal can come only from the seal.
             seal.members["public_key"] = foreign.members["public_key"];
             WriteText(seal_path, JsonWrite(seal));
         }, kSignature},
    };
    return cases;
}

class DamagedPackage : public ::testing::TestWithParam<size_t> {};

TEST_P(DamagedPackage, FailsWithItsMessage) {
    const Case &c = Damages()[GetParam()];
    Sandbox box;
    std::string app = box.Pack("a");
    c.damage(box, app);
    RunResult run = box.Run(app, {"--verify-package"});
    // A refusal needs status 1 and a stderr that equals the one line, so any additional output
    // fails the test too.
    if (c.message) {
        EXPECT_EQ(run.status, 1) << c.name;
        EXPECT_EQ(run.err, FailureLine(c.message)) << c.name;
    } else {
        EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
    }
}

// The range follows the size of the table, so a new row becomes a test without a change here.
INSTANTIATE_TEST_SUITE_P(PackageVerification, DamagedPackage, ::testing::Range<size_t>(0, Damages().size()),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                             // gtest takes only letters, digits and underscores in a parameter
                             // name, so a row name such as "hard link" goes through CaseName
                             // first.
                             return CaseName(Damages()[info.param].name);
                         });

// Manifests that the compiled-in digest covers but whose content breaks a rule.
TEST(PackageVerification, ManifestRules) {
    Sandbox box;
    std::string base = box.Pack("base");
    JsonValue manifest;
    ASSERT_TRUE(JsonParse(ReadText(base + "/Contents/Resources/payload.json"), manifest));
    JsonValue record;
    // The base package's own record serves as the predecessor entry, so that the entries are well
    // formed and only their number can be refused.
    ASSERT_TRUE(JsonParse(box.Record(base), record));
    struct ManifestCase {
        const char *name;
        std::function<void(JsonValue &)> edit;
        const char *message;
    };
    auto build = [](const char *text) {
        return [text](JsonValue &m) { m.members["build_version"] = JsonValue::String(text); };
    };
    auto predecessors = [&](size_t count) {
        // The count is captured by value because the returned lambda runs after predecessors has
        // returned. The record can be a reference, since it lives until the test ends.
        return [&record, count](JsonValue &m) {
            JsonValue list = JsonValue::Array();
            // The same record is repeated: four copies verify and five do not. Repeats are
            // accepted in this list, while a repeated entry in files is refused.
            for (size_t i = 0; i < count; ++i) list.items.push_back(record);
            m.members["accepted_predecessors"] = list;
        };
    };
    const std::vector<ManifestCase> cases = {
        {"build 1", build("1"), nullptr},
        {"build 0", build("0"), kIncompatible},
        {"build 01", build("01"), kIncompatible},
        {"build 17 digits", build("12345678901234567"), kIncompatible},
        {"build number", [](JsonValue &m) { m.members["build_version"] = JsonValue::Unsigned(1); }, kIncompatible},
        {"schema", [](JsonValue &m) { m.members["schema"] = JsonValue::String("quorvelan.macos.package.v2"); }, kIncompatible},
        {"four predecessors", predecessors(4), nullptr},
        {"five predecessors", predecessors(5), kIncompatible},
        {"path twice", [](JsonValue &m) { m.members["files"].items.push_back(m.members["files"].items[0]); }, kComponent},
        {"uppercase digest", [](JsonValue &m) {
             std::string &sha = m.members["files"].items[0].members["sha256"].text;
             // Uppercase hexadecimal names the same digest, yet the row expects a refusal: the
             // spelling counts, not just the value.
             for (char &c : sha) c = static_cast<char>(toupper(c));
         }, kComponent},
        {"size differs", [](JsonValue &m) { m.members["files"].items[0].members["bytes"] = JsonValue::Unsigned(1); }, kComponent},
        {"unsafe path", [](JsonValue &m) { m.members["files"].items[0].members["path"] = JsonValue::String("Contents/../x"); }, kComponent},
    };
    for (const ManifestCase &c : cases) {
        // Each case edits a copy, so that one edit does not carry over into the next case.
        JsonValue edited = manifest;
        c.edit(edited);
        // The reference points into the vector, so the subtraction gives the row's index: the
        // third case packs as "m2". Looping by value would break this.
        std::string name = std::string("m") + std::to_string(&c - cases.data());
        PackOptions options;
        options.payload = JsonWrite(edited);
        std::string app = box.Pack(name, options);
        RunResult run = box.Run(app, {"--verify-package"});
        if (c.message) {
            EXPECT_EQ(run.err, FailureLine(c.message)) << c.name;
        } else {
            EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
        }
    }
    // Sixteen digits are the longest build that passes; the row with seventeen above is refused.
    // This one goes in through the build option instead of an edited manifest.
    std::string longest = box.Pack("longest", {.build = "1234567890123456"});
    EXPECT_EQ(box.Run(longest, {"--verify-package"}).status, 0);
}

TEST(PackageVerification, SigningTeamIsCheckedWhenRequired) {
    Sandbox box;
    std::string key = box.root + "/publisher.pem";
    // The shell is needed for the redirection, which is how the printed team reaches a file that
    // the test can read.
    Command({"sh", "-c", BuildPath("quorvelan-pack") + " --team " + key + " > " + box.root + "/team"});
    std::string team = ReadText(box.root + "/team");
    // Drops the trailing newline of the printed line, leaving the ten characters checked next.
    team.pop_back();
    ASSERT_EQ(team.size(), 10u);
    // The second value is well formed but must differ from the real team, hence the choice between
    // two spellings. The last two break the form: lowercase letters, and eleven characters.
    const std::vector<std::pair<std::string, bool>> cases = {
        {team, true}, {team == "ABCDEFGHIJ" ? "ABCDEFGHIK" : "ABCDEFGHIJ", false},
        {"abcdefghij", false}, {team + "X", false}};
    for (const auto &[value, valid] : cases) {
        std::string app = box.Pack("team" + value, {.signing_team = value});
        RunResult run = box.Run(app, {"--verify-package"});
        if (valid) {
            EXPECT_EQ(run.status, 0) << value << ": " << run.err;
        } else {
            EXPECT_EQ(run.err, FailureLine(kSignature)) << value;
        }
    }
}

}  // namespace
