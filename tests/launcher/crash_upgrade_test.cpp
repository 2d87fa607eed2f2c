/*
 * Passes the `upgrade` scenario, run with --install-only, to Check once for each part.
 */
#include "support/crash_scenario.h"

using launcher_test::CrashAtEveryStep;

TEST_P(CrashAtEveryStep, Upgrade) { Check({"upgrade", {"--install-only"}, true, true, false, true, true}, false); }

INSTANTIATE_TEST_SUITE_P(Parts, CrashAtEveryStep, ::testing::Range(0, launcher_test::kParts));
