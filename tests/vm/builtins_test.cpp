/*
 * Pins the built-in table through its lookups: name to id, id to row, whether a name may be
 * shadowed by a callable, and the VM minor an id needs. Ids start at 1 and 0 means not found, so
 * loops over the rows run from 1 to OV_BUILTIN_COUNT inclusive. Some expectations are fixed
 * numbers, so renumbering a row or moving a band boundary fails here. The tests share no state and
 * can run in any order.
 */
#include "vm/builtins.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "vm/types.h"

namespace {

TEST(Builtins, KnownIdsAndRowsMatchCaseInsensitively) {
    struct row {
        const char *name;
        uint32_t id;
        uint64_t min;
        uint64_t max;
        uint32_t result;
    };
    const row rows[] = {
        {"STR", 1, 1, 3, OV_TYPE_STRING},
        {"len", 2, 1, 1, OV_TYPE_INTEGER},
        {"Min", 14, 1, 1, OV_TYPE_ANY},  // exactly one argument, not "two or more"
        {"eval", 16, 1, OV_BUILTIN_UNBOUNDED, OV_TYPE_ANY},
        {"SleeP", 38, 1, 1, OV_TYPE_NULL},  // NULL, not VOID
        {"zarnofind", 104, 11, 11, OV_TYPE_ANY},
        {"URLPOST", 106, 2, 3, OV_TYPE_MAP},
        {"UrlRequest", 107, 3, 4, OV_TYPE_MAP},
        {"sqliteopen", 112, 1, 2, OV_TYPE_DATABASE},
        {"POSTGRESOPEN", 122, 1, 1, OV_TYPE_DATABASE},
        {"CRYPTOHPKESEAL", 148, 4, 5, OV_TYPE_MAP},
        {"wsflowcontrol", 161, 3, 4, OV_TYPE_LOGICAL},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(ov_builtin_id_for_name(r.name), r.id);
        // The row is fetched by the expected id, not by the one the name gave, so a wrong name
        // mapping and a wrong row fail separately.
        const ov_builtin_definition *def = ov_builtin_definition_for_id(r.id);
        ASSERT_NE(def, nullptr);
        EXPECT_EQ(def->min_args, r.min);
        EXPECT_EQ(def->max_args, r.max);
        EXPECT_EQ(def->result, r.result);
    }
}

TEST(Builtins, UnknownNamesAndIdsFindNothing) {
    EXPECT_EQ(ov_builtin_id_for_name(nullptr), 0u);
    EXPECT_EQ(ov_builtin_id_for_name(""), 0u);
    // LENGTH extends the stored name LEN and LE cuts it short, so a lookup that compared only a
    // prefix would fail here.
    EXPECT_EQ(ov_builtin_id_for_name("LENGTH"), 0u);
    EXPECT_EQ(ov_builtin_id_for_name("LE"), 0u);
    EXPECT_EQ(ov_builtin_definition_for_id(0), nullptr);
    EXPECT_EQ(ov_builtin_definition_for_id(OV_BUILTIN_COUNT + 1), nullptr);
    // Adding one to this id would wrap to 0, so a range check written that way would let it
    // through.
    EXPECT_EQ(ov_builtin_definition_for_id(UINT32_MAX), nullptr);
}

TEST(Builtins, TableIsWellFormed) {
    std::set<std::string> names;
    for (uint32_t id = 1; id <= OV_BUILTIN_COUNT; ++id) {
        const ov_builtin_definition *def = ov_builtin_definition_for_id(id);
        ASSERT_NE(def, nullptr);
        SCOPED_TRACE(def->name);
        // The insertion reports false when the name is already in the set.
        EXPECT_TRUE(names.insert(def->name).second) << "name appears twice";
        // Names are stored upper case, so a lookup of the stored name finds its own row.
        EXPECT_EQ(ov_builtin_id_for_name(def->name), id);
        for (const char *p = def->name; *p != '\0'; ++p) {
            EXPECT_FALSE(*p >= 'a' && *p <= 'z');
        }
        EXPECT_LE(def->min_args, def->max_args);
        EXPECT_LT(def->result, OV_TYPE_KIND_COUNT);
        // A built-in without a useful result is declared NULL, as SLEEP is above.
        EXPECT_NE(def->result, OV_TYPE_VOID);
        if (id != 16) {
            EXPECT_NE(def->max_args, OV_BUILTIN_UNBOUNDED) << "only EVAL is unbounded";
        }
    }
}

TEST(Builtins, ExactlyTheRowsFromUrlRequestOnMayBeShadowed) {
    uint32_t shadowable = 0;
    for (uint32_t id = 1; id <= OV_BUILTIN_COUNT; ++id) {
        const char *name = ov_builtin_definition_for_id(id)->name;
        bool allowed = ov_builtin_allows_callable_shadowing(name);
        EXPECT_EQ(allowed, id >= 107) << name;
        shadowable += allowed ? 1 : 0;
    }
    // URLREQUEST (107) and every row after it, the rows of modules added later among them.
    EXPECT_EQ(shadowable, OV_BUILTIN_COUNT - 106);
    EXPECT_TRUE(ov_builtin_allows_callable_shadowing("Trim"));
    EXPECT_TRUE(ov_builtin_allows_callable_shadowing("urlrequest"));
    EXPECT_FALSE(ov_builtin_allows_callable_shadowing("URLPOST"));
    // A name that is no built-in gets false as well, so false alone does not prove that a name is
    // in the table.
    EXPECT_FALSE(ov_builtin_allows_callable_shadowing("MyRoutine"));
    EXPECT_FALSE(ov_builtin_allows_callable_shadowing(nullptr));
}

TEST(Builtins, RequiredVmMinorFollowsTheIdBands) {
    // Every id of a band, and the ids on both sides of each boundary.
    struct band {
        uint32_t first;
        uint32_t last;
        uint32_t minor;
    };
    // The bands are inclusive and leave no gap from 1 to 161; 107 and 108 are bands of one id, and
    // no band has minor 8.
    const band bands[] = {{1, 106, 4},   {107, 107, 5},  {108, 108, 6},  {109, 111, 7},
                          {112, 113, 9}, {114, 117, 10}, {118, 124, 11}, {125, 161, 12}};
    for (const band &b : bands) {
        for (uint32_t id = b.first; id <= b.last; ++id) {
            EXPECT_EQ(ov_builtin_required_vm_minor_for_id(id), b.minor) << id;
            EXPECT_EQ(builtin_required_vm_minor(ov_builtin_definition_for_id(id)->name), b.minor);
        }
    }
    // Ids and names outside the table get 4, the same answer as the first band, so the result
    // cannot tell an unknown built-in from an early one.
    EXPECT_EQ(ov_builtin_required_vm_minor_for_id(0), 4u);
    EXPECT_EQ(ov_builtin_required_vm_minor_for_id(OV_BUILTIN_COUNT + 1), 4u);
    EXPECT_EQ(builtin_required_vm_minor("wsclient"), 9u);
    EXPECT_EQ(builtin_required_vm_minor("SLEEP"), 4u);
    EXPECT_EQ(builtin_required_vm_minor("NoSuchBuiltin"), 4u);
    EXPECT_EQ(builtin_required_vm_minor(nullptr), 4u);
    // This pass also covers rows after the last band above, so a row that needs a higher minor
    // requires OV_BUILTIN_MAX_VM_MINOR to rise with it.
    uint32_t highest = 0;
    for (uint32_t id = 0; id <= OV_BUILTIN_COUNT; ++id) {
        highest = std::max(highest, ov_builtin_required_vm_minor_for_id(id));
    }
    EXPECT_EQ(highest, OV_BUILTIN_MAX_VM_MINOR);
}

}  // namespace
