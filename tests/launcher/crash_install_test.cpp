/*
 * Passes the `install` scenario, run with --install-only, to Check once for each part.
 */
#include "support/crash_scenario.h"

using launcher_test::CrashAtEveryStep;

TEST_P(CrashAtEveryStep, Install) { Check({"install", {"--install-only"}, false, false, false, false, false}, false); }

INSTANTIATE_TEST_SUITE_P(Parts, CrashAtEveryStep, ::testing::Range(0, launcher_test::kParts));
