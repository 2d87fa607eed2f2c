/*
 * Passes the `rollback` scenario, run with --rollback, to Check once for each part.
 */
#include "support/crash_scenario.h"

using launcher_test::CrashAtEveryStep;

TEST_P(CrashAtEveryStep, Rollback) { Check({"rollback", {"--rollback"}, true, true, true, false, false}, false); }

INSTANTIATE_TEST_SUITE_P(Parts, CrashAtEveryStep, ::testing::Range(0, launcher_test::kParts));
