// The command line of the real launcher: options, exit statuses, and the user check.
#include <gtest/gtest.h>

#include "support/sandbox.h"
#include "support/status.h"

using namespace launcher_test;

namespace {

// Both options are answered before any package check, so a launcher alone in an otherwise empty
// bundle is enough.
TEST(LauncherMain, VersionAndHelpNeedNoPackageAndWriteNothing) {
    Sandbox box;
    // The launcher as the build leaves it: in no bundle and with its digests unfilled.
    std::string bare = box.root + "/bare.app";
    Command({"mkdir", "-p", bare + "/Contents/MacOS"});
    Command({"cp", BuildPath("Quorvelan"), bare + "/Contents/MacOS/Quorvelan"});
    RunResult version = box.Run(bare, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "Quorvelan 0.5.0 | QTR-05C.1 | official Zarno ABI 1.12\n");
    RunResult help = box.Run(bare, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out,
              "Quorvelan [--verify-package | --install-only | --repair-shortcuts | --rollback | --version]\n"
              "Open a new publisher package to install or upgrade; no network updater is used.\n");
    // An apps folder that was never created is the sign that nothing was installed.
    EXPECT_FALSE(Exists(box.apps));
}

TEST(LauncherMain, UnsupportedOptionsExitTwo) {
    Sandbox box;
    std::string app = box.Pack("a");
    // At most one option is accepted, and it must match exactly, including case. A single empty
    // argument is not the same as none and is refused too. Status 2 keeps these apart from
    // failures of the launcher's work, which give 1.
    const std::vector<std::vector<std::string>> cases = {
        {"--install-only", "--rollback"}, {""}, {"-h"}, {"--version", "--help"}, {"--Rollback"}};
    for (const auto &args : cases) {
        RunResult run = box.Run(app, args);
        EXPECT_EQ(run.status, 2) << args[0];
        EXPECT_EQ(run.err, "Unsupported Quorvelan option.\n") << args[0];
        EXPECT_EQ(run.out, "");
    }
    EXPECT_FALSE(Exists(box.apps));
}

TEST(LauncherMain, UnfilledLauncherFailsTheIntegrityCheck) {
    Sandbox box;
    std::string app = box.Pack("a");
    // The rest of the package stays as it was packed, so only the digest inside the executable can
    // fail to match.
    Command({"cp", BuildPath("Quorvelan"), app + "/Contents/MacOS/Quorvelan"});
    RunResult run = box.Run(app, {"--verify-package"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, FailureLine("The Quorvelan package manifest failed its compiled integrity check."));
}

TEST(LauncherMain, BundleWithoutAppExtensionGetsTheDefaultMessage) {
    Sandbox box;
    std::string app = box.Pack("a");
    std::string moved = box.root + "/packages/a/Quorvelan.bundle";
    // Only the folder's name changes; every file in it stays the same.
    Command({"mv", app, moved});
    RunResult run = box.Run(moved, {"--verify-package"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, FailureLine("Quorvelan could not start."));
}

// Verification installs nothing, so it is open to the superuser, while installing is left to an
// ordinary account.
TEST(LauncherMain, SuperuserMayVerifyButNotInstall) {
    Sandbox box;
    std::string app = box.Pack("a");
    RunResult verify = box.Run(app, {"--verify-package"}, {}, /*as_root=*/true);
    EXPECT_EQ(verify.status, 0) << verify.err;
    EXPECT_EQ(verify.out, "{\"ok\":true,\"phase\":\"QTR-05C\",\"operation\":\"verify-package\"}\n");
    // The empty list counts as well, because a start without options installs the package before
    // it runs the client.
    for (const std::vector<std::string> &args : {std::vector<std::string>{}, {"--install-only"}}) {
        RunResult run = box.Run(app, args, {}, /*as_root=*/true);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, FailureLine("Run Quorvelan as your ordinary desktop account."));
    }
    EXPECT_FALSE(Exists(box.apps));
}

TEST(LauncherMain, VerifyPackageAsTheUserWritesNothing) {
    Sandbox box;
    std::string app = box.Pack("a");
    // This account would be allowed to install, so the missing apps folder is owed to the option
    // and not to the superuser check.
    RunResult run = box.Run(app, {"--verify-package"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(Exists(box.apps));
}

}  // namespace
