// The link image: joined tables with qualified names, the entry routine of a run image,
// import calls rewritten by their resolution, and linked programs run through
// ov_vm_execute_linked.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "vm/link_image.h"
#include "vm/linker.h"
#include "vm/support/link_modules.h"
#include "vm/support/vm_harness.h"

namespace {

using zt::fn_builder;
using zt::import_row;
using zt::ir_builder;
using zt::link_error;
using zt::module_ptr;
using zt::module_spec;
using zt::reg;

// The first function of the image named `name` (any kind); fails the test when there is none.
const ov_ir_function *function_named(const ov_bytecode_module *image, const char *name) {
    // The null check sits in the loop condition, so an image without an IR module ends in the same
    // "no function" failure as a name that is not found.
    const ov_ir_module *ir = ov_bytecode_ir_module(image);
    for (size_t i = 0; ir != nullptr && i < ir->function_count; ++i) {
        if (std::string(ir->functions[i].name) == name) {
            return &ir->functions[i];
        }
    }
    // ADD_FAILURE is used because the fatal ASSERT macros need a function returning void; it
    // records the failure and the null goes back to the caller.
    ADD_FAILURE() << "no function " << name;
    return nullptr;
}

// Copies the names in table order. Tests compare the whole list, so they check placement as well
// as spelling: position 4 in the list is function id 4.
std::vector<std::string> function_names(const ov_bytecode_module *image) {
    std::vector<std::string> names;
    const ov_ir_module *ir = ov_bytecode_ir_module(image);
    for (size_t i = 0; i < ir->function_count; ++i) {
        names.push_back(ir->functions[i].name);
    }
    return names;
}

// The instructions of a function's entry block.
const ov_ir_instruction *entry_code(const ov_ir_function *function, size_t *count) {
    // entry_block is an index into blocks. The returned pointer refers to the image's own storage,
    // so it may be used only while the image is alive.
    const ov_ir_block &block = function->blocks[function->entry_block];
    *count = block.instruction_count;
    return block.instructions;
}

// Builds a session or run image and keeps its error text.
struct built_image {
    // Null when the build failed; error then holds the reason. A successful build hands its module
    // to this pointer, which releases it with the struct.
    module_ptr image;
    std::string entry_name;
    std::string error;
};

// Builds the image for a module without choosing a routine to run, so entry_name stays empty. The
// builder's C error string is copied into the result before it is freed.
built_image session_image(const ov_vm_linker *linker, const ov_bytecode_module *module) {
    built_image out;
    char *error = nullptr;
    out.image.reset(ov_link_image_build_session(linker, module, &error));
    out.error = error != nullptr ? error : "";
    // Freeing null does nothing, so the success path needs no test here.
    std::free(error);
    return out;
}

// Builds an image that starts at the given routine. Both out strings start as null, so one the
// builder leaves unset turns into an empty string; the failure rows rely on that for entry_name.
built_image run_image(const ov_vm_linker *linker, const ov_bytecode_module *module,
                      const char *routine) {
    built_image out;
    char *entry = nullptr;
    char *error = nullptr;
    out.image.reset(ov_link_image_build(linker, module, routine, &entry, &error));
    out.entry_name = entry != nullptr ? entry : "";
    out.error = error != nullptr ? error : "";
    std::free(entry);
    std::free(error);
    return out;
}

// Module A: global Total, function Helper, class Shape (base Base) with method Area and a
// property initializer, and a closure made by Helper.
module_ptr module_a() {
    ir_builder b("a.zs");
    b.global("Total", "INTEGER");
    fn_builder helper = b.function("Helper");
    uint32_t kept = helper.local("kept");
    // Functions take ids in the order they are created: Helper 0, Helper$block 1, Area 2,
    // Shape$init$size 3. The block is created before Helper's body is emitted so that its id is
    // there for the closure instruction.
    fn_builder block = b.function("Helper$block", OV_IR_CLOSURE);
    block.capture("kept");
    block.at(block.block("entry"));
    block.ret(block.integer(1));
    helper.at(helper.block("entry"));
    helper.store(kept, helper.integer(3));
    // The list gives the slot of Helper whose variable the block captures; it pairs with the
    // capture of "kept" declared on the block above.
    helper.closure(block.id(), {kept});
    // One load and one store of the same global, which gives the joined-tables test exactly two
    // global operands to find in Helper.
    helper.store_global("Total", helper.load_global("Total"));
    // The class index 1 is written by hand because Shape is declared further down. It has to match
    // the class order there: Base 0, Shape 1.
    helper.ret(helper.new_object(1, "Shape"));

    fn_builder area = b.function("Area", OV_IR_METHOD, "Shape");
    area.receiver();
    area.at(area.block("entry"));
    area.ret(area.call(helper.id()));
    fn_builder init = b.function("Shape$init$size", OV_IR_PROPERTY_INITIALIZER, "Shape");
    init.receiver();
    init.at(init.block("entry"));
    init.ret(init.integer(0));
    // Declared ahead of Shape so that Base takes class index 0 and Shape index 1, as the
    // new-object instruction in Helper expects.
    uint32_t base = b.klass("Base");
    (void)base;
    uint32_t shape = b.klass("Shape", "Base");
    b.method(shape, "Area", area.id());
    b.property(shape, "size", "INTEGER", init.id());
    module_spec spec;
    spec.name = "A";
    // A distinctive version, so the test can tell that the image carries over the version of the
    // module it was built for.
    spec.version = "3.1.4";
    return zt::link_module(b, spec);
}

// Module B: function Helper and procedure Main calling it; global Total too.
module_ptr module_b() {
    ir_builder b("b.zs");
    // Total and Helper repeat names from module A on purpose: joined tables can hold both only if
    // each name is qualified by its module.
    b.global("Total");
    fn_builder helper = b.function("Helper");
    helper.at(helper.block("entry"));
    helper.ret(helper.integer(2));
    fn_builder main = b.function("Main", OV_IR_PROCEDURE);
    main.at(main.block("entry"));
    // Within B, Helper has id 0. After A's four functions are placed in front, the same call must
    // name function 4.
    main.ret(main.call(helper.id()));
    module_spec spec;
    spec.name = "B";
    return zt::link_module(b, spec);
}

TEST(LinkImageTest, JoinsTablesUnderQualifiedNames) {
    module_ptr a = module_a();
    module_ptr b = module_b();
    zt::linker_ptr linker = zt::new_linker();
    link_error error;
    ASSERT_EQ(zt::add_and_link(linker.get(), {&a, &b}, error.get()), 0u) << error.message();
    built_image built = session_image(linker.get(), a.get());
    ASSERT_NE(built.image, nullptr) << built.error;
    const ov_bytecode_module *image = built.image.get();
    // The image takes its name from the module it was built for, not from the linker's whole set,
    // and its source name is the same text rather than "a.zs".
    EXPECT_STREQ(ov_bytecode_module_name(image), "linked::A");
    EXPECT_STREQ(ov_bytecode_module_version(image), "3.1.4");
    EXPECT_STREQ(ov_bytecode_module_source_name(image), "linked::A");
    EXPECT_STREQ(ov_bytecode_module_origin(image), ov_bytecode_module_origin(a.get()));

    // Methods, closures and initializers keep their names; the rest is qualified.
    EXPECT_EQ(function_names(image),
              (std::vector<std::string>{"A::Helper", "Helper$block", "Area", "Shape$init$size",
                                        "B::Helper", "B::Main"}));
    const ov_ir_module *ir = ov_bytecode_ir_module(image);
    // Ids are renumbered to equal the table position. B's Helper was 0 in its own module and is 4
    // here, after A's 0 to 3.
    for (size_t i = 0; i < ir->function_count; ++i) {
        EXPECT_EQ(ir->functions[i].id, i);
    }
    const ov_ir_function *area = function_named(image, "Area");
    // A method's plain name stays "Area", while its display name and owner class carry the module
    // prefix.
    EXPECT_STREQ(area->display_name, "A::Area");
    EXPECT_STREQ(area->owner_class, "A::Shape");
    // A function outside a class keeps an empty owner; the prefix must not turn it into a bare
    // "A::".
    EXPECT_STREQ(function_named(image, "A::Helper")->owner_class, "");
    EXPECT_STREQ(function_named(image, "B::Main")->display_name, "B::Main");

    ASSERT_EQ(ir->global_count, 2u);
    EXPECT_STREQ(ir->global_names[0], "A::Total");
    EXPECT_STREQ(ir->global_types[0], "INTEGER");
    EXPECT_STREQ(ir->global_names[1], "B::Total");

    ASSERT_EQ(ir->class_count, 2u);
    EXPECT_STREQ(ir->classes[1].name, "A::Shape");
    // The base name is qualified like the class name so that the two still match, and a class
    // without a base keeps an empty string.
    EXPECT_STREQ(ir->classes[1].base_name, "A::Base");
    EXPECT_STREQ(ir->classes[0].base_name, "");
    // Method and initializer entries hold function ids too. A is placed first, so its offset is 0
    // and Area stays 2 and the initializer 3.
    EXPECT_EQ(ir->classes[1].methods[0].function_id, 2u);
    EXPECT_EQ(ir->classes[1].properties[0].initializer, 3u);

    // Operands that name functions, classes and globals follow their module's placement.
    size_t count = 0;
    const ov_ir_instruction *code = entry_code(function_named(image, "B::Main"), &count);
    EXPECT_EQ(code[0].opcode, OV_IR_CALL_DIRECT);
    EXPECT_EQ(code[0].a, 4u);
    code = entry_code(function_named(image, "A::Helper"), &count);
    bool saw_closure = false;
    bool saw_object = false;
    int globals = 0;
    // Instructions are picked out by opcode rather than position, so the order in which the
    // builder emits the loads and constants does not matter. The flags and the counter prove that
    // the branches were really taken.
    for (size_t i = 0; i < count; ++i) {
        if (code[i].opcode == OV_IR_MAKE_CLOSURE) {
            saw_closure = true;
            EXPECT_EQ(code[i].a, 1u);
        } else if (code[i].opcode == OV_IR_NEW_OBJECT) {
            saw_object = true;
            // The class operand exists twice, as an index and as a name, and both must agree after
            // joining: index 1 and "A::Shape".
            EXPECT_EQ(code[i].a, 1u);
            EXPECT_STREQ(code[i].text, "A::Shape");
        } else if (code[i].opcode == OV_IR_LOAD_GLOBAL || code[i].opcode == OV_IR_STORE_GLOBAL) {
            ++globals;
            EXPECT_STREQ(code[i].text, "A::Total");
        }
    }
    EXPECT_TRUE(saw_closure);
    EXPECT_TRUE(saw_object);
    EXPECT_EQ(globals, 2);

    // A session image names no entry.
    for (const std::string &name : function_names(image)) {
        EXPECT_NE(name, OV_LINK_ENTRY_NAME);
    }
}

// The chosen routine is renamed to the fixed entry name but stays in its place in the table.
// "MAIN" finds "main", so the lookup ignores case, and it looks in App alone: Other's Main keeps
// its qualified name. The display name still shows the routine as declared.
TEST(LinkImageTest, RunImageNamesTheEntryRoutine) {
    ir_builder app_ir("app.zs");
    fn_builder main = app_ir.function("main");
    main.at(main.block("entry"));
    main.ret(main.integer(0));
    module_spec app_spec;
    app_spec.name = "App";
    module_ptr app = zt::link_module(app_ir, app_spec);
    ir_builder other_ir("other.zs");
    fn_builder other_main = other_ir.function("Main", OV_IR_PROCEDURE);
    other_main.at(other_main.block("entry"));
    other_main.ret(other_main.integer(0));
    module_spec other_spec;
    other_spec.name = "Other";
    module_ptr other = zt::link_module(other_ir, other_spec);

    zt::linker_ptr linker = zt::new_linker();
    link_error error;
    ASSERT_EQ(zt::add_and_link(linker.get(), {&app, &other}, error.get()), 0u);
    built_image built = run_image(linker.get(), app.get(), "MAIN");
    ASSERT_NE(built.image, nullptr) << built.error;
    EXPECT_EQ(built.entry_name, OV_LINK_ENTRY_NAME);
    EXPECT_EQ(function_names(built.image.get()),
              (std::vector<std::string>{"__orvel_linked_entry__", "Other::Main"}));
    EXPECT_STREQ(function_named(built.image.get(), OV_LINK_ENTRY_NAME)->display_name, "App::main");

    // One failing build per row. The "Start" row gets past the argument check and fails at the
    // lookup; the others are rejected for a null or empty argument, with one shared message.
    struct row {
        const char *name;
        const ov_vm_linker *linker;
        const ov_bytecode_module *module;
        const char *routine;
        const char *error;
    };
    const row rows[] = {
        {"unknown routine", linker.get(), app.get(), "Start",
         "entry routine 'Start' was not found in module 'App'"},
        {"empty routine", linker.get(), app.get(), "", "invalid linked-image arguments"},
        {"no routine", linker.get(), app.get(), nullptr, "invalid linked-image arguments"},
        {"no module", linker.get(), nullptr, "Main", "invalid linked-image arguments"},
        {"no linker", nullptr, app.get(), "Main", "invalid linked-image arguments"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        built_image failed = run_image(r.linker, r.module, r.routine);
        EXPECT_EQ(failed.image, nullptr);
        EXPECT_EQ(failed.error, r.error);
        // A failed build must not hand out an entry name.
        EXPECT_EQ(failed.entry_name, "");
    }
}

// Lib exports Twice(x) (x * 2), an ASYNC function Later, class Point and global Count.
module_ptr lib_module(const std::string &version = "1.2.0") {
    ir_builder b("lib.zs");
    b.global("Count", "INTEGER");
    // Takes class index 0 so that Point lands at 1, which makes the expected class operand differ
    // from zero. It is not exported.
    b.klass("Unused");
    b.klass("Point");
    fn_builder twice = b.function("Twice");
    uint32_t x = twice.param("x");
    twice.at(twice.block("entry"));
    twice.ret(twice.binary("*", twice.load(x), twice.integer(2)));
    fn_builder later = b.function("Later");
    // The async mark belongs to the function, not to the import: App calls Later with the same
    // "function" kind as Twice, and the image must still pick the async call opcode.
    later.async();
    later.at(later.block("entry"));
    later.ret(later.integer(1));
    module_spec spec;
    spec.name = "Lib";
    spec.version = version;
    // The first two rows leave the symbol kind at its default; Point and Count state theirs
    // because they are not functions.
    spec.exports = {{"Twice"},
                    {"Later"},
                    {"Point", OV_MODULE_SYMBOL_CLASS},
                    {"Count", OV_MODULE_SYMBOL_GLOBAL}};
    return zt::link_module(b, spec);
}

TEST(LinkImageTest, ImportCallsBecomeDirectCalls) {
    module_ptr lib = lib_module();
    ir_builder b("app.zs");
    fn_builder main = b.function("Main");
    main.at(main.block("entry"));
    // Kept in a variable so that the constant is emitted once, as instruction 0, and the calls
    // below follow at 1 to 6 in the order written.
    reg arg = main.integer(21);
    // The first argument is an index into spec.imports further down, so these calls and those rows
    // must be kept in the same order. The name is the local alias, here "twice" for the export
    // Twice.
    main.call_import(0, "twice", "function", {arg});
    main.call_import(1, "Later", "function");
    main.call_import(2, "len", "builtin", {arg});
    main.call_import(3, "hash", "native", {arg, arg});
    main.new_import_object(4, "Point");
    // Refers to the optional import. No module called Gone is added, yet linking succeeds and the
    // call becomes an instruction that stands for the missing import.
    main.call_import(5, "gone", "function", {arg});
    main.ret(arg);
    module_spec spec;
    spec.name = "App";
    // The range "^1.2" accepts Lib's version 1.2.0, so this import resolves.
    spec.imports = {import_row("Lib", "Twice", OV_MODULE_SYMBOL_FUNCTION, "^1.2", false, "twice"),
                    import_row("Lib", "Later"),
                    import_row("orvel.core", "Len", OV_MODULE_SYMBOL_BUILTIN, "", false, "len"),
                    import_row("crypto", "Hash", OV_MODULE_SYMBOL_NATIVE, "", false, "hash"),
                    import_row("Lib", "Point", OV_MODULE_SYMBOL_CLASS),
                    import_row("Gone", "Thing", OV_MODULE_SYMBOL_FUNCTION, "", true, "gone")};
    module_ptr app = zt::link_module(b, spec);

    zt::linker_ptr linker = zt::new_linker();
    link_error error;
    // Maps the imported crypto symbol Hash to library "zcrypto" and function "sha256"; these two
    // names show up as text and text2 of the rewritten call. The binding is in place before the
    // link step.
    ASSERT_EQ(
        ov_vm_linker_bind_native(linker.get(), "crypto", "Hash", "zcrypto", "sha256", error.get()),
        0u);
    ASSERT_EQ(zt::add_and_link(linker.get(), {&lib, &app}, error.get()), 0u) << error.message();
    built_image built = session_image(linker.get(), app.get());
    ASSERT_NE(built.image, nullptr) << built.error;

    size_t count = 0;
    const ov_ir_instruction *code =
        entry_code(function_named(built.image.get(), "App::Main"), &count);
    // What one rewritten instruction should look like; a null text2 stands for "absent or empty".
    struct expected {
        uint32_t opcode;
        uint32_t a;
        const char *text;
        const char *text2;
        size_t operands;
    };
    // Lib's functions and classes come first in the image although it is built for App, so Twice
    // is 0, Later 1 and Point 1. Direct calls carry the exported name, not the alias: "twice"
    // becomes "Twice". The builtin name is upper-cased, "Len" to "LEN", and the missing import
    // keeps its alias "gone".
    const expected rows[] = {
        {OV_IR_CONST_INTEGER, zt::none, nullptr, nullptr, 0},
        {OV_IR_CALL_DIRECT, 0, "Twice", nullptr, 1},
        {OV_IR_CALL_ASYNC_DIRECT, 1, "Later", nullptr, 0},
        {OV_IR_CALL_BUILTIN, 0, "LEN", nullptr, 1},
        {OV_IR_CALL_NATIVE, 0, "zcrypto", "sha256", 2},
        {OV_IR_NEW_OBJECT, 1, "Lib::Point", nullptr, 0},
        {OV_IR_MISSING_IMPORT, 0, "gone", nullptr, 1},
    };
    // The extra instruction is the final return, which has no row.
    ASSERT_EQ(count, std::size(rows) + 1);
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(i);
        const expected &e = rows[i];
        EXPECT_EQ(code[i].opcode, e.opcode);
        // Flags depend on the opcode, so a rewritten call must get the flags of its new opcode and
        // not keep those of the import call.
        EXPECT_EQ(code[i].flags, ov_ir_opcode_flags(e.opcode));
        // Row 0 is the integer constant, which is no import; for it just the opcode, flags and
        // operand count are compared.
        if (i > 0) {
            EXPECT_EQ(code[i].a, e.a);
            EXPECT_STREQ(code[i].text, e.text);
            if (e.text2 == nullptr) {
                EXPECT_TRUE(code[i].text2 == nullptr || code[i].text2[0] == '\0');
            } else {
                EXPECT_STREQ(code[i].text2, e.text2);
            }
        }
        EXPECT_EQ(code[i].operand_count, e.operands);
    }
    // Instruction 6 is the missing import; its two remaining operands must be zero.
    EXPECT_EQ(code[6].b, 0u);
    EXPECT_EQ(code[6].c, 0u);
}

TEST(LinkImageTest, ImportsThatCannotBeCalled) {
    module_ptr lib = lib_module();
    // Importing a global links without error; the refusal comes later, when the image is built.
    // The message uses the alias "count", not the exported name Count.
    module_ptr app = zt::importer(
        "App", {import_row("Lib", "Count", OV_MODULE_SYMBOL_GLOBAL, "", false, "count")});
    zt::linker_ptr linker = zt::new_linker();
    link_error error;
    ASSERT_EQ(zt::add_and_link(linker.get(), {&lib, &app}, error.get()), 0u) << error.message();
    built_image built = session_image(linker.get(), app.get());
    EXPECT_EQ(built.image, nullptr);
    EXPECT_EQ(built.error, "unsupported executable import 'count' in module 'App'");
}

// Data has no functions, so the entry routine is the sole function of the image, but its class and
// global are still joined and qualified.
TEST(LinkImageTest, ModuleWithoutFunctionsContributesClassesAndGlobals) {
    ir_builder data_ir("data.zs");
    data_ir.global("Rows");
    data_ir.klass("Record");
    module_spec data_spec;
    data_spec.name = "Data";
    module_ptr data = zt::link_module(data_ir, data_spec);
    module_ptr app = zt::trivial_module("App");
    zt::linker_ptr linker = zt::new_linker();
    link_error error;
    ASSERT_EQ(zt::add_and_link(linker.get(), {&data, &app}, error.get()), 0u);
    built_image built = run_image(linker.get(), app.get(), "Main");
    ASSERT_NE(built.image, nullptr) << built.error;
    const ov_ir_module *ir = ov_bytecode_ir_module(built.image.get());
    ASSERT_EQ(ir->class_count, 1u);
    EXPECT_STREQ(ir->classes[0].name, "Data::Record");
    ASSERT_EQ(ir->global_count, 1u);
    EXPECT_STREQ(ir->global_names[0], "Data::Rows");
    EXPECT_EQ(function_names(built.image.get()),
              (std::vector<std::string>{"__orvel_linked_entry__"}));
}

// App's Main declares PUBLIC Shared (INTEGER), sets it to 5, has Lib double it and returns what
// Show (a routine reading the global Shared) sees; Lib has a global Shared of its own.
void shared_public_program(module_ptr *lib, module_ptr *app, int64_t stored) {
    ir_builder lb("lib.zs");
    // Same name as App's global, but a separate cell, since the image qualifies it with Lib.
    lb.global("Shared", "INTEGER");
    fn_builder twice = lb.function("Twice");
    uint32_t x = twice.param("x");
    twice.at(twice.block("entry"));
    // The product is computed into a register before the store below, so the returned value is
    // twice the argument whatever happens to the global.
    reg doubled = twice.binary("*", twice.load(x), twice.integer(2));
    twice.store_global("Shared", twice.integer(99));
    twice.ret(doubled);
    module_spec lib_spec;
    lib_spec.name = "Lib";
    *lib = zt::link_module(lb, lib_spec);

    ir_builder ab("app.zs");
    ab.global("Shared", "INTEGER");
    fn_builder show = ab.function("Show");
    show.at(show.block("entry"));
    show.ret(show.load_global("Shared"));
    fn_builder main = ab.function("Main");
    // A PUBLIC slot with the name of the module's global. Main then reaches the variable in two
    // ways: through this slot and through the global name.
    uint32_t shared = main.slot("Shared", OV_IR_STORAGE_PUBLIC, "INTEGER");
    main.at(main.block("entry"));
    main.store(shared, main.integer(stored));
    reg twice_result = main.call_import(0, "Twice", "function", {main.load(shared)});
    // Writes through the global name, while the sum below reads through the slot. Starting from 5,
    // separate cells would give 5 + 10 = 15; one shared cell gives 10 + 10 = 20.
    main.store_global("Shared", twice_result);
    // C++ does not fix which argument is emitted first, but the load and the call to Show both
    // just read, so the sum is the same either way.
    main.ret(main.binary("+", main.load(shared), main.call(show.id())));
    module_spec app_spec;
    app_spec.name = "App";
    app_spec.imports = {import_row("Lib", "Twice")};
    *app = zt::link_module(ab, app_spec);
}

TEST(LinkImageTest, ExecuteLinkedRunsTheEntryRoutine) {
    module_ptr lib;
    module_ptr app;
    shared_public_program(&lib, &app, 5);
    zt::linker_ptr linker = zt::new_linker();
    link_error error;
    ASSERT_EQ(zt::add_and_link(linker.get(), {&lib, &app}, error.get()), 0u) << error.message();

    zt::vm_harness h;
    // The lower-case "app" finds module App, and a null routine name runs Main.
    ov_vm_execution_result result = ov_vm_execute_linked(h.vm, linker.get(), "app", nullptr);
    // The PUBLIC slot and the global are one cell: 10 stored through the global, read through
    // the slot, plus 10 read by Show; Lib's own Shared (99) is apart.
    EXPECT_EQ(result.ok, 1) << zt::value_text(result.value);
    EXPECT_EQ(zt::value_text(result.value), "20");
    // The integer result of the routine also becomes the exit code.
    EXPECT_EQ(result.exit_code, 20);
    EXPECT_GT(result.instructions, 0u);
    // The result is released last, after its value has been read.
    ov_vm_execution_result_free(&result);
}

// In the image the global is called App::Shared, but the runtime message must show the name as the
// source declares it, without the module prefix.
TEST(LinkImageTest, PublicSlotMessagesKeepTheDeclaredName) {
    ir_builder b("app.zs");
    b.global("Shared", "INTEGER");
    fn_builder main = b.function("Main");
    uint32_t shared = main.slot("Shared", OV_IR_STORAGE_PUBLIC, "INTEGER");
    main.at(main.block("entry"));
    // The slot is typed INTEGER, so this store raises the error and the return after it is not
    // reached.
    main.store(shared, main.string("text"));
    main.ret(main.load(shared));
    module_spec spec;
    spec.name = "App";
    module_ptr app = zt::link_module(b, spec);
    zt::linker_ptr linker = zt::new_linker();
    link_error error;
    ASSERT_EQ(zt::add_and_link(linker.get(), {&app}, error.get()), 0u);
    zt::vm_harness h;
    ov_vm_execution_result result = ov_vm_execute_linked(h.vm, linker.get(), "App", "Main");
    // The error is read out of result.value, so the result may be freed only after code and
    // message have been compared.
    const ov_error_node *thrown = ov_value_as_error(&result.value);
    ASSERT_NE(thrown, nullptr);
    EXPECT_STREQ(thrown->code, "OVR3004");
    EXPECT_STREQ(thrown->message, "cannot assign STRING to INTEGER variable 'Shared'");
    ov_vm_execution_result_free(&result);
}

TEST(LinkImageTest, ExecuteLinkedFailures) {
    module_ptr app = zt::trivial_module("App");
    module_ptr opt = zt::importer(
        "Opt", {import_row("Gone", "Maybe", OV_MODULE_SYMBOL_FUNCTION, "", true, "maybe")});

    // The module is added but the link step is left out on purpose, which gives the "has not
    // completed" row its linker.
    zt::linker_ptr unlinked = zt::new_linker();
    link_error error;
    ASSERT_EQ(ov_vm_linker_add_module(unlinked.get(), app.get(), error.get()), 0u);
    zt::linker_ptr linked = zt::new_linker();
    ASSERT_EQ(zt::add_and_link(linked.get(), {&app, &opt}, error.get()), 0u);

    struct row {
        const char *name;
        const ov_vm_linker *linker;
        const char *module;
        const char *routine;
        const char *code;
        const char *message;
        // Null for a failure raised by running code; the location and instruction checks are then
        // skipped.
        const char *source;
    };
    // Failures before execution report the module name as the caller spelled it, so "app" stays
    // lower case in the source while the message names App; a null module name is reported as
    // "<module>". The last row gets as far as running Opt, where the call to the absent import
    // fails. Its empty routine name is accepted here, although ov_link_image_build rejects one.
    const row rows[] = {
        {"unlinked", unlinked.get(), "App", "Main", "OVR3023",
         "module linker has not completed successfully", "App"},
        {"no linker", nullptr, nullptr, "Main", "OVR3023",
         "module linker has not completed successfully", "<module>"},
        {"unknown module", linked.get(), "Nowhere", "Main", "OVR3023",
         "linked entry module was not found", "Nowhere"},
        {"unknown routine", linked.get(), "app", "Start", "OVR3023",
         "entry routine 'Start' was not found in module 'App'", "app"},
        {"optional import", linked.get(), "Opt", "", "OVR3024",
         "optional import 'maybe' is not available", nullptr},
    };
    // One VM serves all rows, so a failed execution must leave it fit for the next one.
    zt::vm_harness h;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ov_vm_execution_result result = ov_vm_execute_linked(h.vm, r.linker, r.module, r.routine);
        EXPECT_EQ(result.ok, 0);
        EXPECT_EQ(result.exit_code, 1);
        const ov_error_node *thrown = ov_value_as_error(&result.value);
        ASSERT_NE(thrown, nullptr);
        EXPECT_STREQ(thrown->code, r.code);
        EXPECT_STREQ(thrown->message, r.message);
        if (r.source != nullptr) {
            EXPECT_STREQ(thrown->location.source_name, r.source);
            EXPECT_EQ(thrown->location.offset, 0u);
            EXPECT_EQ(thrown->location.line, 1);
            EXPECT_EQ(thrown->location.column, 1);
            EXPECT_EQ(result.instructions, 0u);
        }
        // Each pass owns its result and frees it here, once the error node taken from it is no
        // longer needed.
        ov_vm_execution_result_free(&result);
    }
}

}  // namespace
