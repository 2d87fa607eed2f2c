/*
 * Pins down the IR data model: the opcode table with its flags and operand rules, the names of
 * function kinds and storage classes, the lookups by id and name, and the defaults that the add
 * functions fill in. The table tests check chosen rows by value and then every row against shared
 * invariants, so a new opcode is covered by the second kind. The module tests build small modules,
 * mostly through zt::ir_builder, and compare returned pointers with the module's own records.
 * Modules made directly with ov_ir_module_new are freed by hand.
 */
#include "vm/ir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "vm/opcodes.h"
#include "vm/support/ir_builder.h"

namespace {

TEST(IrOpcodes, NamesAndFlags) {
    struct row {
        uint32_t opcode;
        const char *name;
        uint32_t flags;
    };
    // The flags are sums of bits: 2 marks an effect, 4 a defined result, and 9 is the terminator
    // and block-exit pair. Branch is 9 + 2 = 11, and await is 2 + 4 = 6.
    const row rows[] = {
        {0, "nop", 0},           {1, "const.null", 4},
        {5, "const.decimal", 6}, {7, "load.slot", 4},
        {8, "store.slot", 2},    {14, "require.nonzero", 2},
        {20, "index.set", 2},    {28, "make.closure", 6},
        {29, "iter.init", 2},    {32, "try.enter", 0},
        {33, "try.leave", 9},    {35, "finally.end", 9},
        {36, "jump", 9},         {37, "branch", 11},
        {40, "unreachable", 9},  {44, "missing.import", 6},
        {46, "await", 6},
    };
    for (const row &r : rows) {
        EXPECT_STREQ(ov_ir_opcode_name(r.opcode), r.name);
        EXPECT_EQ(ov_ir_opcode_flags(r.opcode), r.flags) << r.name;
    }
    // 47 is one past await at 46. An unknown opcode still gets a printable name, while its info
    // pointer is null and must be checked before use.
    EXPECT_STREQ(ov_ir_opcode_name(47), "<invalid-opcode>");
    EXPECT_EQ(ov_ir_opcode_flags(47), 0u);
    EXPECT_EQ(ov_ir_opcode_info_for(47), nullptr);
}

// The invariants every row must keep; a new row that breaks one is caught here.
TEST(IrOpcodes, RowsAreConsistent) {
    std::set<std::string> names;
    for (uint32_t op = 0; op < OV_IR_OPCODE_COUNT; ++op) {
        const ov_ir_opcode_info *info = ov_ir_opcode_info_for(op);
        ASSERT_NE(info, nullptr);
        SCOPED_TRACE(info->name);
        EXPECT_TRUE(names.insert(info->name).second);
        bool terminator = (info->flags & OV_IR_FLAG_TERMINATOR) != 0;
        // The two flags are set together or not at all, so code may test either one to find the
        // end of a block.
        EXPECT_EQ(terminator, (info->flags & OV_IR_FLAG_BLOCK_EXIT) != 0);
        if (terminator) {
            EXPECT_EQ(info->flags & OV_IR_FLAG_DEFINES, 0u);
        }
        // Every register operand that the rules check is also read.
        for (const ov_ir_operand_rule &rule : info->rules) {
            if (rule.kind == OV_IR_OPERAND_VALUE) {
                // Maps the rule's field to its read bit; a field other than A or B counts as C. A
                // missing bit would let a register be used by the instruction without appearing
                // among its reads.
                uint8_t bit = rule.field == OV_IR_FIELD_A   ? OV_IR_READS_A
                              : rule.field == OV_IR_FIELD_B ? OV_IR_READS_B
                                                            : OV_IR_READS_C;
                EXPECT_NE(info->reads & bit, 0) << rule.role;
            }
            if (rule.kind == OV_IR_OPERAND_VALUE_LIST || rule.kind == OV_IR_OPERAND_PAIR_LIST) {
                EXPECT_NE(info->reads & OV_IR_READS_OPERANDS, 0);
            }
            // Slot lists hold slot indexes, not registers. Marking them as read would make slot 7
            // look like a use of %7.
            if (rule.kind == OV_IR_OPERAND_SLOT_LIST) {
                EXPECT_EQ(info->reads & OV_IR_READS_OPERANDS, 0);
            }
        }
        // Layout placeholders are all known ones, braces balanced.
        for (const char *p = info->layout; (p = strchr(p, '{')) != nullptr;) {
            const char *close = strchr(p, '}');
            ASSERT_NE(close, nullptr);
            // For {ra} this takes the text between the braces, ra. The search then resumes at the
            // closing brace, and a second opening brace inside would become part of the name and
            // fail the lookup below.
            std::string placeholder(p + 1, close);
            static const std::set<std::string> known = {
                "ra", "rb", "rc", "sa", "sb",   "sc",    "ba",   "bb",  "bc",  "ua",
                "ub", "t",  "t2", "tu", "list", "slots", "bool", "int", "num", "mode"};
            EXPECT_TRUE(known.count(placeholder)) << placeholder;
            p = close;
        }
    }
    // Effect is set on everything except nop, the plain constants, load.slot,
    // try.enter and the terminators other than branch.
    std::set<uint32_t> no_effect = {0, 1, 2, 3, 4, 7, 32, 33, 35, 36, 38, 39, 40};
    // Compares both ways: an opcode missing from the set must have the effect flag, and one in it
    // must not.
    for (uint32_t op = 0; op < OV_IR_OPCODE_COUNT; ++op) {
        EXPECT_EQ((ov_ir_opcode_flags(op) & OV_IR_FLAG_EFFECT) == 0, no_effect.count(op) == 1)
            << ov_ir_opcode_name(op);
    }
}

TEST(IrNames, KindsAndStorage) {
    EXPECT_STREQ(ov_ir_function_kind_name(0), "function");
    EXPECT_STREQ(ov_ir_function_kind_name(4), "property-initializer");
    EXPECT_STREQ(ov_ir_function_kind_name(5), "<invalid-function-kind>");
    EXPECT_STREQ(ov_ir_storage_name(0), "parameter");
    EXPECT_STREQ(ov_ir_storage_name(6), "receiver");
    EXPECT_STREQ(ov_ir_storage_name(8), "temporary");
    EXPECT_STREQ(ov_ir_storage_name(9), "<invalid-storage>");
}

TEST(IrModule, NullModuleAccessors) {
    EXPECT_EQ(ov_ir_module_format_version(nullptr), 0u);
    EXPECT_EQ(ov_ir_module_function_count(nullptr), 0u);
    EXPECT_EQ(ov_ir_module_class_count(nullptr), 0u);
    EXPECT_STREQ(ov_ir_module_source_name(nullptr), "<source>");
    EXPECT_EQ(ov_ir_function_by_id(nullptr, 0), nullptr);
    EXPECT_EQ(ov_ir_class_by_id(nullptr, 0), nullptr);
    EXPECT_EQ(ov_ir_find_function(nullptr, "Main"), nullptr);
    ov_ir_module_free(nullptr);

    ov_ir_module *unnamed = ov_ir_module_new(nullptr);
    EXPECT_STREQ(ov_ir_module_source_name(unnamed), "<source>");
    EXPECT_EQ(ov_ir_module_format_version(unnamed), 1u);
    ov_ir_module_free(unnamed);
}

TEST(IrModule, LookupsByIdAndName) {
    zt::ir_builder b("lookups.zs");
    uint32_t shape = b.klass("Shape");
    // Added first, so it has function id 0 and would win a search that looked at names alone.
    zt::fn_builder area = b.function("Main", OV_IR_METHOD, "Shape");  // a method named Main
    b.method(shape, "Main", area.id());
    zt::fn_builder helper = b.function("helper", OV_IR_PROCEDURE);
    zt::fn_builder main = b.function("main");
    b.function("Lambda", OV_IR_CLOSURE);
    const ov_ir_module *m = b.module();

    EXPECT_EQ(ov_ir_module_function_count(m), 4u);
    // Ids are table indexes, here 0 to 3, so 4 is the first one that yields null.
    EXPECT_EQ(ov_ir_function_by_id(m, 1), &helper.fn());
    EXPECT_EQ(ov_ir_function_by_id(m, 4), nullptr);
    EXPECT_EQ(ov_ir_class_by_id(m, 0)->id, shape);
    EXPECT_EQ(ov_ir_class_by_id(m, 1), nullptr);
    // Methods and closures are never found by name, whatever their name.
    EXPECT_EQ(ov_ir_find_function(m, "MAIN"), &main.fn());
    EXPECT_EQ(ov_ir_find_function(m, "Helper"), &helper.fn());
    EXPECT_EQ(ov_ir_find_function(m, "lambda"), nullptr);
    EXPECT_EQ(ov_ir_find_function(m, nullptr), nullptr);
    EXPECT_EQ(ov_ir_find_class(m, "shape"), &m->classes[0]);
    EXPECT_EQ(ov_ir_find_class(m, "Circle"), nullptr);
}

TEST(IrModule, MethodLookupFollowsBaseClasses) {
    zt::ir_builder b;
    uint32_t base = b.klass("Base");
    uint32_t derived = b.klass("Derived", "base");
    // Base classes are kept as names, so A can extend B before B exists; the names are resolved
    // during the lookup.
    uint32_t first_a = b.klass("A", "B");  // A and B extend each other
    uint32_t first_b = b.klass("B", "A");
    uint32_t dangling = b.klass("Orphan", "Missing");
    uint32_t broken = b.klass("Broken");
    zt::fn_builder describe = b.function("Describe", OV_IR_METHOD, "Base");
    zt::fn_builder own = b.function("Own", OV_IR_METHOD, "Derived");
    b.method(base, "Describe", describe.id());
    b.method(derived, "Own", own.id());
    b.method(first_a, "OnA", own.id());
    b.method(broken, "Gone", 99);
    (void)first_b;
    (void)dangling;
    const ov_ir_module *m = b.module();

    // A non-null marker, never dereferenced, so that a lookup which leaves the out parameter alone
    // can be told from one that sets it.
    ov_ir_class *found = reinterpret_cast<ov_ir_class *>(1);
    EXPECT_EQ(ov_ir_find_method(m, "DERIVED", "describe", &found), &describe.fn());
    EXPECT_EQ(found, &m->classes[base]);
    EXPECT_EQ(ov_ir_find_method(m, "Derived", "Own", &found), &own.fn());
    EXPECT_EQ(found, &m->classes[derived]);
    EXPECT_EQ(ov_ir_find_method(m, "Derived", "Own", nullptr), &own.fn());

    // Misses reset the out parameter to null.
    found = reinterpret_cast<ov_ir_class *>(1);
    EXPECT_EQ(ov_ir_find_method(m, "B", "Nowhere", &found), nullptr);  // cycle, no hang
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(ov_ir_find_method(m, "B", "OnA", &found), &own.fn());  // found through the cycle
    EXPECT_EQ(found, &m->classes[first_a]);
    EXPECT_EQ(ov_ir_find_method(m, "Orphan", "Describe", &found), nullptr);
    EXPECT_EQ(ov_ir_find_method(m, "NoClass", "Describe", &found), nullptr);
    EXPECT_EQ(ov_ir_find_method(m, nullptr, "Describe", &found), nullptr);
    // A method whose function index is out of range is found but yields no function.
    EXPECT_EQ(ov_ir_find_method(m, "Broken", "Gone", &found), nullptr);
    // The class is set here although the function is null, so a caller can tell a broken method
    // record from a missing method.
    EXPECT_EQ(found, &m->classes[broken]);
}

TEST(IrModule, BuildersFillDefaults) {
    ov_ir_module *m = ov_ir_module_new("defaults.zs");
    ov_ir_function *f = ov_ir_module_add_function(m, OV_IR_FUNCTION, "Main");
    EXPECT_EQ(f->entry_block, OV_IR_NONE);
    EXPECT_EQ(f->receiver_slot, OV_IR_NONE);
    EXPECT_STREQ(f->display_name, "Main");
    EXPECT_STREQ(f->owner_class, "");
    EXPECT_STREQ(f->return_type, "ANY");
    ov_ir_slot *s = ov_ir_function_add_slot(f, "x", nullptr, OV_IR_STORAGE_LOCAL);
    EXPECT_STREQ(s->type_name, "ANY");
    // The first block added becomes the entry; the second leaves that choice alone.
    ov_ir_function_add_block(f, "entry.0");
    ov_ir_function_add_block(f, "exit.1");
    EXPECT_EQ(f->entry_block, 0u);
    // Flags come from the opcode table at creation, 11 for branch, while the result and operand
    // fields start as none.
    ov_ir_instruction *in = ov_ir_block_add_instruction(&f->blocks[1], OV_IR_BRANCH);
    EXPECT_EQ(in->flags, 11u);
    EXPECT_EQ(in->result, OV_IR_NONE);
    EXPECT_EQ(in->a, OV_IR_NONE);
    for (uint32_t k = 0; k < 100; ++k) {
        ov_ir_instruction_add_operand(in, k);
    }
    EXPECT_EQ(in->operand_count, 100u);
    EXPECT_EQ(in->operands[99], 99u);
    for (int k = 0; k < 10; ++k) {
        // The name is a temporary that dies with this statement, so reading g9 below works only if
        // the module keeps its own copy.
        ov_ir_module_add_global(m, ("g" + std::to_string(k)).c_str(), nullptr);
    }
    EXPECT_EQ(m->global_count, 10u);
    EXPECT_STREQ(m->global_names[9], "g9");
    EXPECT_STREQ(m->global_types[9], "ANY");
    ov_ir_class *k = ov_ir_module_add_class(m, "K", nullptr);
    EXPECT_STREQ(k->base_name, "");
    EXPECT_EQ(ov_ir_class_add_property(k, "p", nullptr)->initializer, OV_IR_NONE);
    ov_ir_module_free(m);  // the sanitizer reports anything left behind
}

}  // namespace
