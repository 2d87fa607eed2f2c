// The bytecode listing: header comments, import and export tables, then the
// IR listing. A module using every opcode is compared with a golden listing.
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "vm/bytecode.h"
#include "vm/support/bytecode_images.h"
#include "vm/support/ir_builder.h"
#include "vm/types.h"

namespace {

using zt::bc_error;
using zt::module_ptr;
using zt::reg;

// A module whose code holds every opcode once or more, and which verifies.
ov_ir_module *every_opcode_module() {
    // Most results below are dropped, because the instructions are there to appear in the listing
    // and not to compute anything. The caller owns the returned module and frees it with
    // ov_ir_module_free.
    zt::ir_builder b("every_opcode.zarno");
    // The two import slots are used by index further down, 0 by call_import and 1 by
    // new_import_object, and must agree with the two specs in every_opcode_bytecode.
    b.imports(2);
    b.global("Total", "INTEGER");
    // All functions are created before any body is filled, so Main can refer to the ids of the
    // others. The order of creation gives the @ numbers, and changing it changes the golden
    // listing.
    zt::fn_builder main = b.function("Main", OV_IR_PROCEDURE);                                 // @0
    zt::fn_builder helper = b.function("Helper");                                              // @1
    zt::fn_builder lambda = b.function("Main$1", OV_IR_CLOSURE);                               // @2
    zt::fn_builder task = b.function("Task");                                                  // @3
    zt::fn_builder area = b.function("Area", OV_IR_METHOD, "Shape");                           // @4
    zt::fn_builder size = b.function("Shape.Size$init", OV_IR_PROPERTY_INITIALIZER, "Shape");  // @5
    uint32_t shape = b.klass("Shape");
    b.property(shape, "Size", "INTEGER", size.id());
    b.method(shape, "Area", area.id());

    uint32_t n = helper.param("n", "INTEGER");
    helper.returns("INTEGER").at(helper.block("entry"));
    helper.ret(helper.load(n));

    // The captured x is filled from Main's local x, which Main hands over when it makes the
    // closure.
    uint32_t captured = lambda.capture("x");
    lambda.at(lambda.block("entry"));
    lambda.ret(lambda.load(captured));

    task.async().returns("INTEGER").at(task.block("entry"));
    task.ret(task.integer(7));

    // The method and the property initializer both belong to Shape, so each takes a receiver;
    // otherwise their bodies are the same.
    for (zt::fn_builder *f : {&area, &size}) {
        f->receiver();
        f->returns("INTEGER").at(f->block("entry"));
        f->ret(f->integer(0));
    }

    uint32_t x = main.local("x", "INTEGER");
    uint32_t item = main.local("item");
    uint32_t err = main.slot("err", OV_IR_STORAGE_CATCH);
    // Blocks are created before they are filled because jumps and the try refer forward to them.
    uint32_t entry = main.block("entry");
    uint32_t setup = main.block("setup");
    uint32_t body = main.block("try");
    uint32_t handler = main.block("catch");
    uint32_t cleanup = main.block("finally");
    uint32_t after = main.block("after");
    uint32_t fail = main.block("throw");
    uint32_t leave = main.block("leave");
    uint32_t dead = main.block("dead");
    uint32_t it = main.iterator();

    main.at(entry);
    main.emit(OV_IR_NOP);
    main.null();
    reg yes = main.logical(true);
    reg n42 = main.integer(42);
    reg half = main.number(2.5);
    main.decimal("1.25");
    // The tab, the quotes and the control byte make the listing show how it writes characters that
    // cannot stand as they are in a quoted string.
    reg text = main.string("tab\there \"q\" \x01 end");
    main.store(x, n42);
    main.store_global("Total", main.load(x));
    reg total = main.load_global("Total");
    reg negated = main.unary("-", total);
    main.binary("+", negated, n42);
    main.require_logical(yes, "AND left operand");
    main.require_nonzero(n42);
    main.for_test(n42, n42, n42);
    main.for_increment(n42, n42);
    reg list = main.array({n42, half});
    reg dict = main.map({text, n42});
    main.index_get(list, n42);
    main.index_set(list, n42, half);
    main.member_get(dict, "name");
    main.member_set(dict, "name", n42);
    main.call(helper.id(), {n42});
    main.call_builtin("LEN", {text});
    reg block = main.closure(lambda.id(), {x});
    main.call_dynamic(block, {});
    reg object = main.new_object(shape, "Shape");
    main.call_method(object, "Area");
    // The iterator is started here in the entry block and advanced in the try body, so its state
    // has to last across blocks.
    main.iter_init(it, list);
    main.call_import(0, "Fmt", "FUNCTION", {text});
    main.new_import_object(1, "Widget");
    main.call_native("native.lib", "Fn", {n42});
    main.await(main.call_async(task.id()));
    main.print({n42, text});
    main.print({});
    main.jump(setup);

    main.at(setup);
    // The try names its handler, its cleanup block and the block where control continues, which is
    // why all three must exist by now.
    main.try_enter(handler, cleanup, after);
    main.jump(body);

    main.at(body);
    // One way out of the body throws and the other leaves the try normally, so a single try covers
    // both the throw and the leave instructions.
    main.branch(main.iter_next(it, item), fail, leave);
    main.at(fail);
    main.throw_(text);
    main.at(leave);
    main.try_leave(after, 0);
    main.at(handler);
    main.catch_bind(err);
    main.try_leave(after, 0);
    main.at(cleanup);
    main.finally_end();
    main.at(after);
    // A handler starts with nothing defined, and `after` follows one.
    reg result = main.load(x);
    main.missing_import("Optional", {result});
    main.ret(result);
    // No jump, branch or try names this block; it only gives the unreachable instruction a place
    // outside the paths that run.
    main.at(dead);
    main.unreachable();
    return b.take();
}

module_ptr every_opcode_bytecode() {
    ov_ir_module *ir = every_opcode_module();
    // The first spec gives an alias and a version range and the second leaves both out, so the
    // listing covers both forms. The alias Fmt is the name that call_import uses in Main.
    ov_bytecode_import_spec imports[2] = {
        zt::import_spec("text.tools", "Format", OV_MODULE_SYMBOL_FUNCTION, "Fmt", "^1.2"),
        zt::import_spec("ui", "Widget", OV_MODULE_SYMBOL_CLASS),
    };
    static const uint8_t signature[] = {1, 2, 3, 4};
    ov_bytecode_write_options options;
    ov_bytecode_write_options_init(&options);
    options.module_name = "demo.every_opcode";
    options.module_version = "1.0.0";
    options.required_capabilities = 5;
    options.imports = imports;
    options.import_count = 2;
    options.signature_algorithm = "ed25519";
    options.signer_name = "Zarno Tests";
    options.signature = signature;
    options.signature_length = sizeof signature;
    bc_error error;
    module_ptr module(ov_bytecode_from_ir(ir, &options, nullptr, error.get()));
    // A failure is recorded without leaving the function, so the IR below is still freed and the
    // caller receives the null module, which it checks itself.
    EXPECT_NE(module, nullptr) << error.code() << " " << error.message();
    ov_ir_module_free(ir);
    return module;
}

// Reads the bytes unchanged, so line ends compare exactly. A file that cannot be opened gives an
// empty string, and the comparison with the listing then fails.
std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(BytecodeDisasm, EveryOpcodeMatchesTheGoldenListing) {
    module_ptr module = every_opcode_bytecode();
    ASSERT_NE(module, nullptr);
    // The opcodes are counted in the IR held by the bytecode module, since the builder's IR has
    // been freed by now. This shows that each one is still there after the conversion.
    bool used[OV_IR_OPCODE_COUNT] = {};
    const ov_ir_module *ir = ov_bytecode_ir_module(module.get());
    for (size_t f = 0; f < ir->function_count; ++f) {
        for (size_t b = 0; b < ir->functions[f].block_count; ++b) {
            const ov_ir_block &block = ir->functions[f].blocks[b];
            for (size_t i = 0; i < block.instruction_count; ++i) {
                used[block.instructions[i].opcode] = true;
            }
        }
    }
    // A newly added opcode fails here by name until every_opcode_module emits it, and the golden
    // listing then has to be renewed too.
    for (uint32_t op = 0; op < OV_IR_OPCODE_COUNT; ++op) {
        EXPECT_TRUE(used[op]) << ov_ir_opcode_name(op);
    }

    std::string listing =
        capture_stream([&](FILE *out) { ov_bytecode_disassemble(module.get(), out); });
    const std::string golden = std::string(ZARNO_TEST_DATA) + "/vm/bytecode_every_opcode.txt";
    // With the variable set, the golden file is replaced before it is compared, so the run passes
    // whatever the listing says and the changed file must be read by hand. The temporary stream
    // closes at the end of its statement, so read_text sees the whole text.
    if (getenv("ZARNO_UPDATE_GOLDEN") != nullptr) {
        std::ofstream(golden, std::ios::binary) << listing;
    }
    EXPECT_EQ(listing, read_text(golden));
}

TEST(BytecodeDisasm, HeaderLinesFollowTheModule) {
    ov_ir_module *ir = zt::sample_module();
    ov_bytecode_write_options options;
    ov_bytecode_write_options_init(&options);
    // Without default exports, and with no imports given, neither table has any rows, and the
    // checks below expect both headings to be absent.
    options.no_default_exports = 1;
    ov_bytecode_load_options load;
    ov_bytecode_load_options_init(&load);
    load.verify = 0;
    bc_error error;
    module_ptr module(ov_bytecode_from_ir(ir, &options, &load, error.get()));
    ov_ir_module_free(ir);
    ASSERT_NE(module, nullptr);
    std::string listing =
        capture_stream([&](FILE *out) { ov_bytecode_disassemble(module.get(), out); });
    // Unsigned, unverified, no tables: the blank line after the header block
    // and the one before the listing make two.
    EXPECT_NE(listing.find("; signature: none\n"), std::string::npos) << listing;
    // The text runs from the last header line into the first line of the IR listing, so anything
    // printed between them, such as a table, breaks the match.
    EXPECT_NE(listing.find("; flags: 0x00000001\n\n\nmodule \"src/app/sample.zarno\""),
              std::string::npos)
        << listing;
    EXPECT_EQ(listing.find("; import table"), std::string::npos);
    EXPECT_EQ(listing.find("; export table"), std::string::npos);
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(listing.rfind("; Zarno portable bytecode 1.3\n; VM ABI 1.4\n; module: sample\n", 0),
              0u);

    // A null module still prints one line, so a caller may pass on the result of a failed load.
    EXPECT_EQ(capture_stream([](FILE *out) { ov_bytecode_disassemble(nullptr, out); }),
              "<invalid Zarno bytecode module>\n");
}

}  // namespace
