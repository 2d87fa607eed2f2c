// The execution id: 0 outside a task, ids from 1, and a nested run handing the outer id back.
#include <gtest/gtest.h>

#include "modules/task_identity/task_identity.h"

namespace {

TEST(TaskExecutionIdentity, IdsAndNesting) {
    EXPECT_EQ(zarno_task_current_execution_id(), 0u);
    const uint64_t first = zarno_task_take_execution_id();
    EXPECT_EQ(first, 1u);  // nothing else in this process takes ids
    const uint64_t second = zarno_task_take_execution_id();
    EXPECT_EQ(second, 2u);
    {
        zarno_task_execution_scope outer(first);
        EXPECT_EQ(zarno_task_current_execution_id(), first);
        {
            zarno_task_execution_scope inner(second);
            EXPECT_EQ(zarno_task_current_execution_id(), second);
        }
        EXPECT_EQ(zarno_task_current_execution_id(), first);
    }
    EXPECT_EQ(zarno_task_current_execution_id(), 0u);
}

}  // namespace
