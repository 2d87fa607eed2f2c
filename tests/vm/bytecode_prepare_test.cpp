// The prepared dispatch image: what each instruction resolves to, the routine,
// class and method tables, lookups by name, and the rule that a module's image
// is built once and never replaced.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "vm/bytecode.h"
#include "vm/bytecode_prepared.h"
#include "vm/support/bytecode_images.h"
#include "vm/support/ir_builder.h"

namespace {

using zt::bc_error;
using zt::bytes;
using zt::module_ptr;

// Main calls Helper directly, two built-ins (one unknown), makes a Derived
// object and a closure, and starts an async task. Derived extends Base, which
// declares Speak; Loop1 and Loop2 extend each other.
module_ptr resolving_module() {
    // The ids used by the tests come from declaration order: the functions get 0 to 5 as marked,
    // and the classes get Base 0, Derived 1, Loop1 2 and Loop2 3. Inserting a declaration in the
    // middle shifts the indexes that the tests below compare against.
    zt::ir_builder b("prepare.zarno");
    zt::fn_builder main = b.function("Main", OV_IR_PROCEDURE);          // @0
    zt::fn_builder helper = b.function("Helper");                       // @1
    zt::fn_builder lambda = b.function("Main$closure", OV_IR_CLOSURE);  // @2
    zt::fn_builder task = b.function("Task");                           // @3
    task.async();
    zt::fn_builder speak = b.function("Speak", OV_IR_METHOD, "Base");     // @4
    zt::fn_builder other = b.function("Other", OV_IR_METHOD, "Derived");  // @5
    uint32_t base = b.klass("Base");
    uint32_t derived = b.klass("Derived", "Base");
    // A base class is given by name, so Loop1 can extend Loop2 before Loop2 is declared. That is
    // what makes the cycle possible to write.
    b.klass("Loop1", "Loop2");
    b.klass("Loop2", "Loop1");
    b.method(base, "Speak", speak.id());
    b.method(derived, "Other", other.id());

    for (zt::fn_builder *f : {&helper, &lambda, &task}) {
        f->at(f->block("entry"));
        f->ret(f->integer(1));
    }
    // The two methods differ from the plain routines above in that they declare a receiver before
    // their entry block is opened.
    for (zt::fn_builder *f : {&speak, &other}) {
        f->receiver();
        f->at(f->block("entry"));
        f->ret(f->null());
    }
    main.at(main.block("entry"));
    main.call(helper.id());
    main.call_builtin("sqliteopen", {main.string("db")});
    // An unknown built-in does not stop the module from being built. Its instruction is expected
    // to carry built-in id 0.
    main.call_builtin("NoSuchBuiltin");
    main.new_object(derived, "Derived");
    main.closure(lambda.id());
    main.await(main.call_async(task.id()));
    main.ret(main.null());

    bc_error error;
    module_ptr module(ov_bytecode_from_ir(b.module(), nullptr, nullptr, error.get()));
    // ASSERT_NE cannot be used in a function that returns a value, so a failed build is reported
    // here and a null module is returned. The callers assert on it before going on.
    EXPECT_NE(module, nullptr) << error.code() << " " << error.message();
    return module;
}

TEST(BytecodePrepare, InstructionsCarryWhatTheyResolveTo) {
    module_ptr module = resolving_module();
    ASSERT_NE(module, nullptr);
    const ov_ir_module *ir = ov_bytecode_ir_module(module.get());
    const ov_prepared_module *prepared = ov_bytecode_prepared_module(module.get());
    ASSERT_NE(prepared, nullptr);

    const ov_prepared_function *main = ov_bytecode_prepared_function(module.get(), 0);
    ASSERT_NE(main, nullptr);
    // Comparing addresses rather than contents proves that the prepared image points into the
    // module's own IR. The builder is gone by now, so the IR has to be taken from the module.
    EXPECT_EQ(main->function, &ir->functions[0]);
    ASSERT_EQ(main->block_count, 1u);
    const ov_prepared_block &block = main->blocks[0];
    EXPECT_EQ(block.block, &ir->functions[0].blocks[0]);
    ASSERT_EQ(block.instruction_count, ir->functions[0].blocks[0].instruction_count);
    for (size_t i = 0; i < block.instruction_count; ++i) {
        const ov_prepared_instruction &in = block.instructions[i];
        EXPECT_EQ(in.instruction, &ir->functions[0].blocks[0].instructions[i]);
        const uint32_t op = in.instruction->opcode;
        // Building a std::string from a null pointer is undefined, so an instruction without text
        // gets an empty one. The text is also what tells the two built-in calls apart below.
        const std::string text = in.instruction->text != nullptr ? in.instruction->text : "";
        SCOPED_TRACE(std::to_string(i) + " " + text);
        switch (op) {
            case OV_IR_CALL_DIRECT:
                // Main makes one direct call, to Helper, so the opcode alone settles the expected
                // target. The same holds for the closure, the async call and the new object; a
                // second instruction of one of these kinds in Main would need to be told apart by
                // its text.
                EXPECT_EQ(in.function, &ir->functions[1]);
                break;
            case OV_IR_MAKE_CLOSURE:
                EXPECT_EQ(in.function, &ir->functions[2]);
                break;
            case OV_IR_CALL_ASYNC_DIRECT:
                EXPECT_EQ(in.function, &ir->functions[3]);
                break;
            case OV_IR_NEW_OBJECT:
                EXPECT_EQ(in.klass, &ir->classes[1]);
                break;
            case OV_IR_CALL_BUILTIN:
                EXPECT_EQ(in.builtin_id, text == "sqliteopen" ? 112u : 0u);
                break;
            default:
                // An instruction that refers to no function, class or built-in must have its
                // resolution fields empty, so that nothing is left over from a neighbouring
                // instruction.
                EXPECT_EQ(in.function, nullptr);
                EXPECT_EQ(in.klass, nullptr);
                EXPECT_EQ(in.builtin_id, 0u);
        }
    }

    // The total is counted again from the IR over the blocks of all six functions, not just Main,
    // and must equal the number stored in the prepared module.
    uint64_t total = 0;
    for (size_t f = 0; f < ir->function_count; ++f) {
        for (size_t b = 0; b < ir->functions[f].block_count; ++b) {
            total += ir->functions[f].blocks[b].instruction_count;
        }
    }
    EXPECT_EQ(prepared->instruction_total, total);
    EXPECT_EQ(prepared->function_count, ir->function_count);
    // The module has functions 0 to 5, so 6 is the first id past the end.
    EXPECT_EQ(ov_bytecode_prepared_function(module.get(), 6), nullptr);
    EXPECT_EQ(ov_bytecode_prepared_function(nullptr, 0), nullptr);
}

TEST(BytecodePrepare, TablesOfRoutinesClassesAndMethods) {
    module_ptr module = resolving_module();
    ASSERT_NE(module, nullptr);
    const ov_ir_module *ir = ov_bytecode_ir_module(module.get());
    const ov_prepared_module *prepared = ov_bytecode_prepared_module(module.get());

    // Functions and procedures only, in function order.
    ASSERT_EQ(prepared->routine_count, 3u);
    EXPECT_EQ(prepared->routines[0], &ir->functions[0]);
    EXPECT_EQ(prepared->routines[1], &ir->functions[1]);
    // A routine's index is not its function id: the closure @2 is left out, so Task, which is
    // function 3, sits at routine index 2. Methods @4 and @5 are left out as well, which gives the
    // count of 3.
    EXPECT_EQ(prepared->routines[2], &ir->functions[3]);
    ASSERT_EQ(prepared->class_count, 4u);
    EXPECT_EQ(prepared->classes[3], &ir->classes[3]);
    ASSERT_EQ(prepared->method_count, 2u);
    // The method table is one flat list across the classes: Base.Speak is entry 0 and
    // Derived.Other is entry 1. An entry holds both names and the resolved class and function.
    EXPECT_STREQ(prepared->methods[1].class_name, "Derived");
    EXPECT_STREQ(prepared->methods[1].method_name, "Other");
    EXPECT_EQ(prepared->methods[1].klass, &ir->classes[1]);
    EXPECT_EQ(prepared->methods[1].function, &ir->functions[5]);

    // Lookups ignore case: MAIN finds Main, and task finds Task.
    EXPECT_EQ(ov_bytecode_find_function(module.get(), "MAIN"), &ir->functions[0]);
    EXPECT_EQ(ov_bytecode_find_function(module.get(), "task"), &ir->functions[3]);
    EXPECT_EQ(ov_bytecode_find_function(module.get(), "Speak"), nullptr);  // a method
    EXPECT_EQ(ov_bytecode_find_function(module.get(), "Main$closure"), nullptr);
    EXPECT_EQ(ov_bytecode_find_function(module.get(), nullptr), nullptr);
    EXPECT_EQ(ov_bytecode_find_class(module.get(), "derived"), &ir->classes[1]);
    EXPECT_EQ(ov_bytecode_find_class(module.get(), "Missing"), nullptr);

    const ov_ir_class *found = nullptr;
    // Derived has no Speak of its own, so the search goes on to its base class. The out parameter
    // receives the class that declares the method, here Base, and not the class that was asked
    // for.
    EXPECT_EQ(ov_bytecode_find_method(module.get(), "DERIVED", "speak", &found), &ir->functions[4]);
    EXPECT_EQ(found, &ir->classes[0]);
    EXPECT_EQ(ov_bytecode_find_method(module.get(), "Derived", "Other", &found), &ir->functions[5]);
    EXPECT_EQ(found, &ir->classes[1]);
    // The search goes from a class to its base and not the other way, so Base does not see
    // Derived's Other. The out parameter still held Derived from the call before, so the null
    // shows that a failed search clears it.
    EXPECT_EQ(ov_bytecode_find_method(module.get(), "Base", "Other", &found), nullptr);
    EXPECT_EQ(found, nullptr);
    // Two classes extending each other: the search ends.
    EXPECT_EQ(ov_bytecode_find_method(module.get(), "Loop1", "Anything", &found), nullptr);
    EXPECT_EQ(ov_bytecode_find_method(module.get(), "Derived", nullptr, &found), nullptr);
    // The out parameter may be null for a caller that does not need the declaring class.
    EXPECT_EQ(ov_bytecode_find_method(nullptr, "Derived", "Other", nullptr), nullptr);
}

TEST(BytecodePrepare, EmptyModuleGetsEmptyTables) {
    bc_error error;
    module_ptr module = zt::load(zt::empty_module_image(), error.get());
    ASSERT_NE(module, nullptr);
    const ov_prepared_module *prepared = ov_bytecode_prepared_module(module.get());
    // An empty module still has a prepared image. Its counts are zero, so callers can tell it from
    // a missing module, which gives null.
    ASSERT_NE(prepared, nullptr);
    EXPECT_EQ(prepared->function_count, 0u);
    EXPECT_EQ(prepared->routine_count, 0u);
    EXPECT_EQ(prepared->class_count, 0u);
    EXPECT_EQ(prepared->method_count, 0u);
    EXPECT_EQ(prepared->instruction_total, 0u);
}

// Loaded without verification, operands out of range leave the resolution
// null instead of failing the load (or reading out of bounds).
TEST(BytecodePrepare, OutOfRangeOperandsResolveToNothing) {
    // Measures the payload in front of the function table's first record: preamble, no imports, no
    // exports, no signature, no globals, no classes and a function count of 1.
    const size_t f =
        zt::raw_payload().preamble().u32(0).u32(0).no_signature().u32(0).u32(0).u32(1).size();
    const size_t instruction = f + 108;  // the function's first instruction
    for (uint16_t opcode : {OV_IR_CALL_DIRECT, OV_IR_NEW_OBJECT, OV_IR_MAKE_CLOSURE}) {
        zt::raw_payload p;
        p.preamble().u32(0).u32(0).no_signature().u32(0).u32(0).u32(1).function(0, "F");
        bytes image = p.finish();
        // The offsets above count from the payload, so the 64 header bytes are added. The opcode
        // is the instruction's first half-word and operand a starts 8 bytes in; 99 is past both
        // the one function and the empty class table.
        zt::put_u16(image, 64 + instruction, opcode);
        zt::put_u32(image, 64 + instruction + 8, 99);  // operand a
        // The patch changed payload bytes, so the header's CRC has to be made right again or the
        // load would stop there.
        zt::refresh_header(image);
        ov_bytecode_load_options options;
        ov_bytecode_load_options_init(&options);
        options.verify = 0;
        bc_error error;
        module_ptr module = zt::load(image, error.get(), &options);
        ASSERT_NE(module, nullptr) << error.message();
        const ov_prepared_instruction &in =
            ov_bytecode_prepared_function(module.get(), 0)->blocks[0].instructions[0];
        // Checks that the patch landed on the instruction. Without this, a wrong offset would also
        // leave null pointers and the test would pass for the wrong reason.
        EXPECT_EQ(in.instruction->opcode, opcode);
        EXPECT_EQ(in.function, nullptr);
        EXPECT_EQ(in.klass, nullptr);
    }
}

TEST(BytecodePrepare, ImageIsBuiltOnceAndNeverReplaced) {
    module_ptr module = resolving_module();
    ASSERT_NE(module, nullptr);
    const ov_prepared_module *before = ov_bytecode_prepared_module(module.get());
    bc_error error;
    // Building the module has already prepared it, so even the first explicit call is a second
    // preparation and is refused.
    EXPECT_FALSE(ov_bytecode_prepare_module(module.get(), error.get()));
    EXPECT_EQ(error.record.status, 10u);
    EXPECT_EQ(error.code(), "OVB5301");
    EXPECT_EQ(error.message(), "bytecode module already has its prepared dispatch image");
    EXPECT_EQ(ov_bytecode_prepared_module(module.get()), before);

    EXPECT_FALSE(ov_bytecode_prepare_module(nullptr, error.get()));
    EXPECT_EQ(error.message(), "a decoded bytecode module is required");
    // The error record is optional: a refusal without one still returns false.
    EXPECT_FALSE(ov_bytecode_prepare_module(nullptr, nullptr));
    EXPECT_EQ(ov_bytecode_prepared_module(nullptr), nullptr);
    ov_bytecode_prepared_module_free(nullptr);
}

}  // namespace
