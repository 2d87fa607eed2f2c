#include "support/crash_scenario.h"

using launcher_test::CrashAtEveryStep;

TEST_F(CrashAtEveryStep, Upgrade) { Check({"upgrade", {"--install-only"}, true, true, false, true, true}, false); }
