// The shared resolver's order, independent of analysis and lowering: each
// lookup is a table of names, and each case says which table a name comes from.
#include "compiler/name_resolve.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/semantic.h"
#include "compiler/support/semantic_run.h"
#include "runtime/diag.h"
#include "runtime/platform/platform.h"
#include "vm/builtins.h"

namespace {

struct tables {
    std::vector<std::string> routines;
    std::vector<std::string> slots;
    std::vector<std::string> globals;
    std::vector<std::string> members;
};

bool find_in(const std::vector<std::string> &names, const char *name, ov_name_hit *hit) {
    for (size_t i = 0; i < names.size(); ++i) {
        if (ov_ascii_iequal(names[i].c_str(), name)) {
            hit->index = static_cast<int64_t>(i);
            hit->entity = &names[i];
            return true;
        }
    }
    return false;
}

bool find_routine(void *user, const char *name, ov_name_hit *hit) {
    return find_in(static_cast<tables *>(user)->routines, name, hit);
}
bool find_slot(void *user, const char *name, ov_name_hit *hit) {
    return find_in(static_cast<tables *>(user)->slots, name, hit);
}
bool find_global(void *user, const char *name, ov_name_hit *hit) {
    return find_in(static_cast<tables *>(user)->globals, name, hit);
}
bool find_member(void *user, const char *name, ov_name_hit *hit) {
    return find_in(static_cast<tables *>(user)->members, name, hit);
}

// A model with three imports: a FUNCTION Fetch, a CLASS Widget and a GLOBAL
// Level, each under its local name.
class ResolverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(ov_diag_has_errors(&source_.diagnostics));
        environment_.user = &tables_;
        environment_.find_routine = find_routine;
        environment_.find_slot = find_slot;
        environment_.find_global = find_global;
        environment_.find_member = find_member;
        environment_.model = source_.model;
    }

    analyzed_source source_{
        "MODULE app.main\n"
        "IMPORT FUNCTION Fetch FROM lib.net\n"
        "IMPORT CLASS Widget FROM lib.ui\n"
        "IMPORT PUBLIC Level FROM lib.state\n"};
    tables tables_;
    ov_name_environment environment_{};
};

TEST_F(ResolverTest, CallsTakeRoutinesThenImportsThenStorageThenMembersThenBuiltins) {
    // Every name below exists in several tables; the first in the order wins.
    tables_.routines = {"Report", "Len"};
    tables_.slots = {"Report", "Fetch", "handler", "Upper"};
    tables_.globals = {"handler", "Callback", "Upper"};
    tables_.members = {"Callback", "Refresh", "Trim"};
    struct call_case {
        const char *name;
        ov_name_target target;
        int64_t index;
    } cases[] = {
        {"report", OV_NAME_ROUTINE, 0},  // a routine beats a variable of the same name
        {"LEN", OV_NAME_ROUTINE, 1},     // ...and a built-in
        {"fetch", OV_NAME_IMPORT, 0},    // an import beats a variable
        {"Handler", OV_NAME_SLOT, 2},    // storage beats a global
        {"upper", OV_NAME_SLOT, 3},      // a variable beats a built-in
        {"callback", OV_NAME_GLOBAL, 1},
        {"Refresh", OV_NAME_MEMBER, 1},
        {"trim", OV_NAME_MEMBER, 2},  // a member must not quietly become a built-in
        {"sqrt", OV_NAME_BUILTIN, static_cast<int64_t>(ov_builtin_id_for_name("SQRT"))},
        {"Widget", OV_NAME_UNRESOLVED, -1},  // a CLASS import is reached through NEW
        {"Level", OV_NAME_UNRESOLVED, -1},   // a GLOBAL import has no lookup here
        {"nothing", OV_NAME_UNRESOLVED, -1},
    };
    for (const call_case &c : cases) {
        ov_name_resolution resolution = ov_name_resolve_call(&environment_, c.name);
        EXPECT_EQ(resolution.target, c.target) << c.name;
        EXPECT_EQ(resolution.hit.index, c.index) << c.name;
    }
}

TEST_F(ResolverTest, ValuesTakeStorageThenGlobalsThenMembersAndNeverRoutines) {
    tables_.routines = {"Report"};
    tables_.slots = {"count", "THIS"};
    tables_.globals = {"Count", "Total"};
    tables_.members = {"Total", "Size"};
    struct value_case {
        const char *name;
        ov_name_target target;
    } cases[] = {
        {"COUNT", OV_NAME_SLOT},     {"this", OV_NAME_SLOT},         {"total", OV_NAME_GLOBAL},
        {"size", OV_NAME_MEMBER},    {"Report", OV_NAME_UNRESOLVED}, {"Fetch", OV_NAME_UNRESOLVED},
        {"len", OV_NAME_UNRESOLVED},
    };
    for (const value_case &c : cases) {
        EXPECT_EQ(ov_name_resolve_value(&environment_, c.name).target, c.target) << c.name;
    }
}

TEST_F(ResolverTest, MissingLookupsAndInputsFindNothing) {
    tables_.members = {"Size"};
    environment_.find_member = nullptr;  // lowering supplies no member lookup
    EXPECT_EQ(ov_name_resolve_value(&environment_, "Size").target, OV_NAME_UNRESOLVED);
    EXPECT_EQ(ov_name_resolve_call(&environment_, "Size").target, OV_NAME_UNRESOLVED);
    environment_.model = nullptr;  // without a model there are no imports
    EXPECT_EQ(ov_name_resolve_call(&environment_, "Fetch").target, OV_NAME_UNRESOLVED);
    EXPECT_EQ(ov_name_resolve_call(nullptr, "Len").target, OV_NAME_UNRESOLVED);
    EXPECT_EQ(ov_name_resolve_call(&environment_, nullptr).target, OV_NAME_UNRESOLVED);
    EXPECT_EQ(ov_name_resolve_value(&environment_, nullptr).target, OV_NAME_UNRESOLVED);
}

}  // namespace
