// Starting the client: the real zarnovm with a console bundle, the hand-over from a downloaded
// copy, the VM's failures, the certificate variable, the alert and the running lock.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <atomic>
#include <thread>
#include <unistd.h>

#include "platform.h"
#include "support/sandbox.h"
#include "support/status.h"

using namespace launcher_test;

namespace {

constexpr const char *kVmFailed =
    "The official Zarno VM stopped with an error. Existing application data was retained.";
constexpr const char *kLocked =
    "Close the running Quorvelan client and retry; its installation could not be locked safely.";

std::string Bundle(const std::string &name) { return BuildPath("tests/launcher/" + name + ".zapp"); }

// The second half uses a sandbox of its own, so that the failing client is also installed from
// nothing. There the launcher answers with its own status 1 and a fixed line, whatever status the
// VM ended with.
TEST(LauncherClient, DownloadedCopyInstallsHandsOverAndRunsTheRealVm) {
    Sandbox box;
    std::string app = box.Pack("real", {.vm = BuildPath("zarnovm"), .client = Bundle("client_ok")});
    RunResult run = box.Run(app);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "client ran\n");
    EXPECT_TRUE(Exists(box.apps + "/Quorvelan.app/Contents/Resources/MacVM/zarnovm"));

    Sandbox other;
    std::string failing = other.Pack("exit3", {.vm = BuildPath("zarnovm"), .client = Bundle("client_exit3")});
    RunResult failed = other.Run(failing);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, FailureLine(kVmFailed));
}

// These packages name no VM, so they carry the sandbox's default one, which VM_MODE steers.
TEST(LauncherClient, VmEndingBySignalOrStatusFails) {
    Sandbox box;
    std::string app = box.Pack("a");
    for (const char *mode : {"exit3", "signal"}) {
        RunResult run = box.Run(app, {}, {{"VM_MODE", mode}});
        EXPECT_EQ(run.status, 1) << mode;
        EXPECT_EQ(run.err, FailureLine(kVmFailed)) << mode;
    }
    RunResult ok = box.Run(app);
    EXPECT_EQ(ok.status, 0) << ok.err;
    // Only the first line is compared because this VM prints more, such as the cert= line. The
    // path shows that the VM was given the installed copy's client and not the package's.
    EXPECT_EQ(ok.out.substr(0, ok.out.find('\n')),
              "vm started with " + box.apps + "/Quorvelan.app/Contents/Resources/QuorvelanClient.zapp");
}

TEST(LauncherClient, CertificateVariable) {
    if (!quorvelan::SeamsAvailable())
        GTEST_SKIP() << "this build has no seam to name the certificate file";
    Sandbox box;
    std::string app = box.Pack("a");
    std::string cert = box.root + "/cert.pem";
    WriteText(cert, "certificate\n", 0644);
    struct Case {
        std::map<std::string, std::string> env;
        std::string expected;
    };
    // The launcher's file is a default: it is used only when it exists and SSL_CERT_FILE is not
    // set. An empty SSL_CERT_FILE counts as set and is passed on, and a missing file leaves the
    // variable unset.
    const std::vector<Case> cases = {
        {{{"QUORVELAN_SEAM_CERT_FILE", cert}}, "cert=" + cert},
        {{{"QUORVELAN_SEAM_CERT_FILE", cert}, {"SSL_CERT_FILE", ""}}, "cert="},
        {{{"QUORVELAN_SEAM_CERT_FILE", cert}, {"SSL_CERT_FILE", "/mine.pem"}}, "cert=/mine.pem"},
        {{{"QUORVELAN_SEAM_CERT_FILE", box.root + "/missing.pem"}}, "cert=unset"},
    };
    for (const Case &c : cases) {
        RunResult run = box.Run(app, {}, c.env);
        EXPECT_EQ(run.status, 0) << run.err;
        // The newline makes the match reach the end of the line; without it "cert=" would also be
        // found in "cert=/mine.pem".
        EXPECT_NE(run.out.find(c.expected + "\n"), std::string::npos) << run.out;
    }
}

TEST(LauncherClient, AlertOnlyWithoutOptionsAndWithADisplay) {
    Sandbox box;
    std::string app = box.Pack("a");
    std::string bin = box.root + "/bin";
    Command({"mkdir", "-p", bin});
    Command({"cp", DataPath("zenity"), bin + "/zenity"});
    std::string log = box.root + "/zenity.log";
    // The bin folder comes first in PATH so that the test's zenity is found before a real one, and
    // VM_MODE makes the launcher fail so that there is something to report.
    auto env = [&](bool display) {
        std::map<std::string, std::string> e = {{"PATH", bin + ":/usr/bin:/bin"}, {"ZENITY_LOG", log}, {"VM_MODE", "exit3"}};
        if (display) e["DISPLAY"] = ":0";
        return e;
    };
    Command({"touch", log});
    // The launcher may run under another account than the test, so the log is opened to all.
    Command({"chmod", "666", log});
    box.Run(app, {}, env(true));
    EXPECT_EQ(ReadText(log), std::string("--error\n--no-markup\n--title=Quorvelan could not start\n--text=") +
                                 kVmFailed + "\n--ok-label=Close\n");
    WriteText(log, "", 0666);
    // Neither run may write to the log: the first has no display, the second has one but was
    // started with an option.
    box.Run(app, {}, env(false));
    box.Run(app, {"--rollback"}, env(true));
    EXPECT_EQ(ReadText(log), "");
}

// Two files steer the client held in the thread: the VM creates `ready` once it runs, then waits
// until `go` appears.
TEST(LauncherClient, RunningClientBlocksAnUpgrade) {
    Sandbox box;
    std::string v1 = box.Pack("v1", {.build = "1"});
    std::string v2 = box.Pack("v2", {.build = "2", .predecessors = {box.Record(v1)}});
    ASSERT_EQ(box.Run(v1, {"--install-only"}).status, 0);
    std::string ready = box.root + "/ready", go = box.root + "/go";
    Command({"chmod", "777", box.root});
    RunResult client;
    // Only this flag is read across threads. `client` belongs to the running thread until join,
    // and both paths below join before they read it.
    std::atomic<bool> ended{false};
    std::thread running([&] {
        client = box.Run(v1, {}, {{"VM_MODE", "wait"}, {"VM_READY", ready}, {"VM_GO", go}});
        ended = true;
    });
    // The wait lasts as long as the client runs: one that ends before it is ready fails the test
    // at once instead of holding it until CTest's time-out.
    while (!Exists(ready) && !ended) usleep(20000);
    // FAIL returns from the test, and destroying a thread that was not joined would end the whole
    // program, so the join comes first.
    if (!Exists(ready)) {
        running.join();
        FAIL() << "the client ended before it was ready: " << client.err;
    }
    // From here to the join the checks are EXPECT and not ASSERT, because an early return would
    // leave the thread unjoined and the client waiting for `go`.
    RunResult blocked = box.Run(v2, {"--install-only"});
    EXPECT_EQ(blocked.status, 1);
    EXPECT_EQ(blocked.err, FailureLine(kLocked));
    EXPECT_EQ(box.Record(box.apps + "/Quorvelan.app"), box.Record(v1));
    WriteText(go, "");
    running.join();
    EXPECT_EQ(client.status, 0) << client.err;
    // The same command now succeeds, which shows that the running client was all that stood in its
    // way.
    RunResult upgraded = box.Run(v2, {"--install-only"});
    EXPECT_EQ(upgraded.status, 0) << upgraded.err;
    EXPECT_EQ(box.Record(box.apps + "/Quorvelan.app"), box.Record(v2));
}

}  // namespace
