// What FIND ... INTO may gather: a bound that follows the memory there is (no fixed figure),
// and an allocation that fails below it, reported as ZRG1600 like the bound.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "modules/find/find_call.h"
#include "modules/find/find_internal.h"
#include "runtime/support/address_space_limit.h"
#include "runtime/support/entered_runtime.h"

// A failed allocation is what the second test is about: under AddressSanitizer it must come
// back as NULL, as it does without it.
extern "C" const char *__asan_default_options() {
    return "allocator_may_return_null=1";
}

namespace {

using namespace find_call;

using FindGather = EnteredRuntime;

// 150,000 distinct numbers, each its own STRING: about 24 MB by the engine's count.
statement distinct_numbers() {
    std::string text;
    for (int i = 0; i < 150000; ++i) {
        text += std::to_string(1000000 + i) + " ";
    }
    statement st;
    st.source = str(text);
    st.unit = "MATCHES";
    st.plan = leaf("REGEX", "\\d+");
    return st;
}

// With 64 MiB of memory seen the statement answers: a fixed 1 GiB cap, or a quarter of the
// memory (16 MiB), refused it. With 16 MiB seen it passes half of that, and fails.
TEST_F(FindGather, TheBoundFollowsTheMemorySeen) {
    zarno_regex_memory_room_set(uint64_t{64} << 20);
    regex_call::outcome fits = run(context_, distinct_numbers(), true);
    ASSERT_TRUE(fits.ok) << fits.message;
    EXPECT_EQ(ov_array_count(&fits.value), 150000u);
    ov_value_release(&fits.value);

    zarno_regex_memory_room_set(uint64_t{16} << 20);
    const regex_call::outcome refused = run(context_, distinct_numbers());
    EXPECT_EQ(refused.code, "ZRG1600");
    EXPECT_EQ(refused.message, "cannot allocate FIND result string");
    EXPECT_EQ(refused.offset, uint64_t{8} << 20);
    zarno_regex_memory_room_set(0);
}

// In a child whose address space leaves 96 MiB beyond what it has mapped, while the engine is
// told of a terabyte (so its own bound never refuses): the result ARRAY cannot grow past a few
// million entries, and the statement fails with ZRG1600 instead of ending the process.
TEST_F(FindGather, AFailedAllocationIsReportedAsTheBoundIs) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        zarno_regex_memory_room_set(uint64_t{1} << 40);
        statement st;
        st.source = str(std::string(6000000, 'a'));
        st.unit = "MATCHES";
        st.plan = leaf("REGEX", "a");
        if (!zt::limit_address_space(uint64_t{96} << 20)) {
            _exit(3);
        }
        const regex_call::outcome result = run(context_, st);
        _exit(result.code == "ZRG1600" ? 0 : result.ok ? 1 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

uint64_t thread_cpu_ns() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// Building results is not regex time. A million matches with their detail MAPs (ITERATE builds
// the same) take far longer to build than to find; under a time limit that the finding alone
// fits in, the statement answers in full, bounded by memory instead.
TEST_F(FindGather, DetailsOfMillionsOfMatchesAreNotRegexTime) {
    std::string text;
    for (int i = 0; i < 1000000; ++i) {
        text += "7 ";
    }
    auto search = [&](const char *operation, bool details) {
        statement st;
        st.source = str(text);
        st.unit = "MATCHES";
        st.operation = operation;
        st.marker = ov_value_logical(details ? 1 : 0);
        st.plan = leaf("REGEX", "\\d+");
        return run(context_, st, true);
    };
    uint64_t began = thread_cpu_ns();
    regex_call::outcome counted = search("COUNT", false);
    const uint64_t finding = thread_cpu_ns() - began;
    ASSERT_TRUE(counted.ok) << counted.message;
    EXPECT_EQ(counted.shown, "1000000");
    ov_value_release(&counted.value);

    const uint64_t limit = 3 * finding + 50 * 1000 * 1000;
    zarno_regex_time_limit_set(limit);
    began = thread_cpu_ns();
    regex_call::outcome found = search("INTO", true);
    const uint64_t took = thread_cpu_ns() - began;
    ASSERT_TRUE(found.ok) << found.message;
    ASSERT_EQ(found.value.kind, OV_VALUE_ARRAY);
    EXPECT_EQ(ov_array_count(&found.value), 1000000u);
    EXPECT_GT(took, limit) << "the results were built within the limit, so this shows nothing";
    ov_value_release(&found.value);
    zarno_regex_time_limit_set(0);
}

}  // namespace
