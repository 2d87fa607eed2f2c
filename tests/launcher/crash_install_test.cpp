#include "support/crash_scenario.h"

using launcher_test::CrashAtEveryStep;

TEST_F(CrashAtEveryStep, Install) { Check({"install", {"--install-only"}, false, false, false, false, false}, false); }
