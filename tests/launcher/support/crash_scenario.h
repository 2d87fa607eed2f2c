// A transaction cut at every durable step (write, flush, rename, removal), by SIGKILL or by a
// failing step: at every point the installed application is the old release or the new one, and
// the next run of the package finishes the work. Each scenario is its own test program, and its
// steps are dealt among kParts parts of it (GoogleTest shards; tests/CMakeLists.txt gives CTest
// as many), so that the long runs go side by side.
#pragma once

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>

#include "platform.h"
#include "sandbox.h"
#include "status.h"

namespace launcher_test {

constexpr int kMaxSteps = 400;
// Part p cuts at the steps n (from 1) with n % kParts == p; every part runs on to the first of
// its steps that lies past the last durable step.
constexpr int kParts = 8;

struct Scenario {
    const char *name;
    std::vector<std::string> args;  // of the run that is cut, and of the run after it
    bool from_v2;                   // the run is made by v2 (else v1)
    bool prepare_v1, prepare_v2;    // installed before the run, in this order
    bool expect_v2;                 // the release installed at the end
    bool check_others;              // try the older and a third package while it is pending
};

class CrashAtEveryStep : public ::testing::TestWithParam<int> {
protected:
    Sandbox box;
    std::string v1, v2, v3, r1, r2;
    void SetUp() override {
        if (!quorvelan::SeamsAvailable())
            GTEST_SKIP() << "this build has no seams to cut a transaction with";
        v1 = box.Pack("v1", {.build = "1"});
        r1 = box.Record(v1);
        v2 = box.Pack("v2", {.build = "2", .predecessors = {r1}});
        r2 = box.Record(v2);
        v3 = box.Pack("v3", {.build = "3", .predecessors = {r1, r2}});
    }
    std::string Installed() { return box.Record(box.apps + "/Quorvelan.app"); }

    void Check(const Scenario &s, bool cut_by_failure) {
        SCOPED_TRACE(s.name);
        if (s.prepare_v1) {
            ASSERT_EQ(box.Run(v1, {"--install-only"}).status, 0);
        }
        if (s.prepare_v2) {
            ASSERT_EQ(box.Run(v2, {"--install-only"}).status, 0);
        }
        std::string saved = box.root + "/saved";
        Command({"rm", "-rf", saved});
        Command({"cp", "-a", box.home, saved});
        std::string before = Installed();
        std::string package = s.from_v2 ? v2 : v1;
        std::string after = s.expect_v2 ? r2 : r1;
        bool checked_others = false;
        int n = GetParam() == 0 ? kParts : GetParam();
        for (; n <= kMaxSteps; n += kParts) {
            SCOPED_TRACE("step " + std::to_string(n));
            std::error_code ignored;  // as `rm -rf`: what cannot go shows in the checks below
            std::filesystem::remove_all(box.home, ignored);
            Command({"cp", "-a", saved, box.home});
            const char *seam = cut_by_failure ? "QUORVELAN_SEAM_FAIL_AT" : "QUORVELAN_SEAM_KILL_AT";
            RunResult cut = box.Run(package, s.args, {{seam, std::to_string(n)}});
            // Past the last durable step the run is neither killed nor made to fail.
            if (cut_by_failure ? cut.err.find("[seam]") == std::string::npos : cut.signal != SIGKILL) {
                EXPECT_EQ(cut.status, 0) << cut.err;
                EXPECT_EQ(Installed(), after);
                break;
            }
            std::string now = Installed();
            EXPECT_TRUE(now == before || now == after);
            bool pending = Exists(box.managed + "/transaction.json");
            if (pending && !checked_others && s.check_others) {
                // Meanwhile, the older package does not know the new release, and a third one
                // knows both but did not start the transaction.
                checked_others = true;
                EXPECT_EQ(box.Run(v1).err,
                          FailureLine("An interrupted installation has an unrecognized transaction record."));
                EXPECT_EQ(box.Run(v3).err,
                          FailureLine("The transaction direction is incompatible with this admitted package."));
            }
            RunResult next = box.Run(package, s.args);
            EXPECT_EQ(next.status, 0) << next.err;
            if (pending && !cut_by_failure) {
                const char *operation = s.args.empty() || s.args[0] == "--install-only"
                                            ? (s.prepare_v1 ? "upgrade" : "install")
                                            : "rollback";
                EXPECT_EQ(next.out, StatusLine(operation, true));
            }
            EXPECT_EQ(Installed(), after);
            EXPECT_FALSE(Exists(box.managed + "/transaction.json"));
        }
        EXPECT_LT(n, kMaxSteps);
        EXPECT_GT(n, 10);
    }
};

}  // namespace launcher_test
