/*
 * Checks the text listing that ov_ir_print produces for an IR module, and the string escaping that
 * print_escaped applies. The module tests assemble their input with zt::ir_builder, print it into
 * a captured stream and compare the resulting string, either with a data file, with a literal, or
 * line by line for deliberately odd instructions. The builder hands out registers, ids and source
 * lines in the order of the calls, so moving a call changes the expected text.
 */
#include "vm/ir_print.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "runtime/support/capture_stream.h"
#include "vm/support/ir_builder.h"

namespace {

// A negative result from the printer fails the calling test, but the captured text is still
// returned because EXPECT_GE does not stop the run.
std::string print_to_string(const ov_ir_module *module) {
    return capture_stream([&](FILE *stream) { EXPECT_GE(ov_ir_print(module, stream), 0); });
}

std::string escaped(const char *text) {
    return capture_stream([&](FILE *stream) { print_escaped(stream, text); });
}

// Reads in binary mode so that line ends reach the comparison unchanged. A file that cannot be
// opened gives an empty string, which shows up as a mismatch in the caller rather than as a read
// error.
std::string read_data(const char *name) {
    std::ifstream in(std::string(ZARNO_TEST_DATA) + "/vm/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One function that uses every opcode, a method, a property initializer, a
// closure and an async procedure, two classes and two globals. The expected
// listing in tests/data/vm/ir_print_all_opcodes.txt is written by hand.
void build_every_opcode(zt::ir_builder &b) {
    b.imports(2);
    b.global("counter", "INTEGER");
    b.global("na\"me", "STRING");
    uint32_t animal = b.klass("Animal");
    b.klass("Dog", "Animal");
    // All five functions exist before any body is filled, because the class records, the closure
    // and the async call refer to them by id.
    zt::fn_builder f = b.function("Main");
    zt::fn_builder speak = b.function("Speak", OV_IR_METHOD, "Animal");
    zt::fn_builder init =
        b.function("Animal.Name", OV_IR_PROPERTY_INITIALIZER, "Animal").returns("STRING");
    zt::fn_builder lambda = b.function("<block>", OV_IR_CLOSURE);
    zt::fn_builder worker = b.function("Worker", OV_IR_PROCEDURE).async();
    b.property(animal, "Name", "STRING", init.id());
    b.method(animal, "Speak", speak.id());

    uint32_t x = f.local("x", "INTEGER");
    uint32_t k = f.local("k");
    uint32_t v = f.local("v");
    uint32_t err = f.slot("err", OV_IR_STORAGE_CATCH);
    uint32_t it = f.iterator();
    uint32_t entry = f.block("entry");
    uint32_t body = f.block("for.body");
    uint32_t next = f.block("for.next");
    uint32_t on_error = f.block("try.catch");
    uint32_t finally = f.block("try.finally");
    uint32_t after = f.block("try.after");
    uint32_t dead = f.block("dead");

    f.at(entry);
    f.emit(OV_IR_NOP);
    zt::reg null = f.null();
    zt::reg yes = f.logical(true);
    zt::reg n = f.integer(-42);
    f.number(0.1);
    f.decimal("12.50");
    zt::reg s = f.string("a\tb\"c\x01");
    f.store(x, n);
    zt::reg xv = f.load(x);
    f.load_global("counter");
    f.store_global("counter", xv);
    zt::reg neg = f.unary("-", xv);
    zt::reg sum = f.binary("+", xv, neg);
    f.require_logical(yes, "IF condition");
    f.require_nonzero(sum);
    f.for_test(xv, n, sum);
    f.for_increment(xv, sum);
    zt::reg arr = f.array({null, n});
    zt::reg map = f.map({s, n});
    zt::reg elem = f.index_get(arr, n);
    f.index_set(arr, n, elem);
    zt::reg size = f.member_get(map, "size");
    f.member_set(map, "size", size);
    f.call(f.id(), {n, s});
    f.call_builtin("LEN", {s});
    zt::reg block = f.closure(lambda.id(), {x});
    f.call_dynamic(block);
    zt::reg dog = f.new_object(1, "Dog");
    f.call_method(dog, "Speak", {n});
    f.call_import(0, "Helper", "FUNCTION", {n});
    f.new_import_object(1, "Remote");
    f.call_native("zarno.native", "now");
    f.missing_import("Optional", {n});
    zt::reg task = f.call_async(worker.id());
    zt::reg result = f.await(task);
    f.print({s, result});
    f.print({});
    f.iter_init(it, arr, true);
    f.try_enter(on_error, finally, after);
    f.jump(body);
    f.at(body);
    zt::reg more = f.iter_next(it, k, v, true);
    f.branch(more, next, after);
    f.at(next);
    f.throw_(f.load(v));
    f.at(on_error);
    f.catch_bind(err);
    f.try_leave(after, 0);
    f.at(finally);
    f.finally_end();
    f.at(after);
    f.ret(f.load(x));
    // No instruction targets this block; it is there to hold the unreachable opcode, which needs a
    // block of its own as a terminator.
    f.at(dead);
    f.unreachable();

    speak.receiver();
    speak.at(speak.block("entry"));
    // Slot 0 is the receiver added just above, the first slot of this function.
    speak.ret(speak.member_get(speak.load(0), "Name"));

    init.receiver();
    init.at(init.block("entry"));
    init.ret(init.string("Rex"));

    lambda.capture("x");
    lambda.at(lambda.block("entry"));
    lambda.ret(lambda.load(0));

    uint32_t unnamed = worker.block("entry");
    ov_ir_set_text(&worker.fn().blocks[unnamed].name, nullptr);
    worker.at(unnamed);
    worker.ret(worker.null());
}

TEST(IrPrint, EveryOpcodeMatchesTheHandWrittenListing) {
    zt::ir_builder b("all.zs");
    build_every_opcode(b);
    EXPECT_EQ(print_to_string(b.module()), read_data("ir_print_all_opcodes.txt"));
}

TEST(IrPrint, NullModuleAndEmptyModule) {
    EXPECT_EQ(print_to_string(nullptr), "<null-ir-module>\n");
    zt::ir_builder b("empty.zs");
    EXPECT_EQ(print_to_string(b.module()), "module \"empty.zs\" ir-version 1 imports 0\n");
}

TEST(IrPrint, OperandsThatAreMissingOrInvalid) {
    zt::ir_builder b("odd.zs");
    zt::fn_builder f = b.function("f");
    f.at(f.block("entry"));
    f.ret(zt::none);                  // <none> in place of the register
    f.emit(50);                       // opcode out of range
    f.emit(OV_IR_ITER_NEXT).a = 3;    // second destination unset
    // Field a names register 1, which is also this instruction's own result, so %1 appears on both
    // sides of the expected line.
    f.emit(OV_IR_CALL_METHOD).a = 1;  // no method name
    ov_ir_instruction &lost = f.emit(OV_IR_CONST_STRING);
    ov_ir_set_text(&lost.span.source, nullptr);
    std::string text = print_to_string(b.module());
    EXPECT_NE(text.find("    return <none>    ; odd.zs:2:5\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    <invalid-opcode> <unknown operands>    ; odd.zs:3:5\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("    %0 = iter.next iter3, <none>, <none>    ; odd.zs:4:5\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("    %1 = call.method %1.()    ; odd.zs:5:5\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    %2 = const.string \"\"    ; <source>:6:5\n"), std::string::npos)
        << text;
}

TEST(IrPrint, Escapes) {
    struct row {
        const char *text;
        const char *expected;
    };
    // Bytes must be compared as unsigned: 0xc3 is -61 in a signed char and would otherwise look
    // like a control character below 0x20. The row with a percent sign would come out wrong if the
    // text were used as a printf format.
    const row rows[] = {
        {nullptr, "\"\""},
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"\t\n\r\"\\", "\"\\t\\n\\r\\\"\\\\\""},
        {"\x01\x1f", "\"\\u0001\\u001f\""},
        {"\x7f\xc3\xa9", "\"\x7f\xc3\xa9\""},  // 127 and above unchanged
        {"100%", "\"100%\""},
    };
    for (const row &r : rows) {
        EXPECT_EQ(escaped(r.text), r.expected);
    }
}

}  // namespace
