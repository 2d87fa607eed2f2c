#include "support/crash_scenario.h"

using launcher_test::CrashAtEveryStep;

TEST_F(CrashAtEveryStep, Rollback) { Check({"rollback", {"--rollback"}, true, true, true, false, false}, false); }
