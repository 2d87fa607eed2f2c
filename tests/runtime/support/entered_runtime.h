// A test fixture that runs each test inside a runtime of its own with one entered execution
// context. The runtime refuses to be destroyed while a value, a metadata record or a native
// module of it is still alive, so whatever a test leaks fails that test.
#pragma once

#include <gtest/gtest.h>

#include "runtime/runtime.h"

class EnteredRuntime : public ::testing::Test {
protected:
    void SetUp() override {
        ov_status status = OV_STATUS_INTERNAL_ERROR;
        runtime_ = ov_runtime_create(nullptr, &status);
        ASSERT_EQ(status, OV_STATUS_OK);
        context_ = ov_execution_context_create(runtime_, &status);
        ASSERT_EQ(status, OV_STATUS_OK);
        ASSERT_EQ(ov_execution_context_enter(context_), OV_STATUS_OK);
    }

    void TearDown() override {
        EXPECT_EQ(ov_execution_context_leave(context_), OV_STATUS_OK);
        ov_execution_context_destroy(context_);
        EXPECT_EQ(ov_runtime_destroy(runtime_), OV_STATUS_OK) << "something was leaked";
    }

    ov_runtime_stats stats() const {
        ov_runtime_stats s{};
        s.size = sizeof s;
        EXPECT_EQ(ov_runtime_get_stats(runtime_, &s), OV_STATUS_OK);
        return s;
    }

    ov_runtime *runtime_ = nullptr;
    ov_execution_context *context_ = nullptr;
};
