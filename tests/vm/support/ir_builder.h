// A short way to write IR modules by hand in tests, before (and beside) the
// compiler. The builder numbers registers, takes instruction flags from the
// opcode table, gives every record a real span (one source line per record, in
// the order they are added), and wires blocks, slots, globals and classes.
//
//   ir_builder b;
//   fn_builder f = b.function("Main");
//   uint32_t x = f.local("x");
//   f.at(f.block("entry"));
//   f.store(x, f.integer(1));
//   f.ret(f.load(x));
//
// Registers are single-definition: a value read inside a loop comes from
// load.slot, not from a register of an earlier iteration.
//
// For broken modules, emit() appends any opcode with nothing filled in, and
// the records stay reachable through module() for direct edits.
#ifndef ZARNO_TESTS_VM_SUPPORT_IR_BUILDER_H
#define ZARNO_TESTS_VM_SUPPORT_IR_BUILDER_H

#include <stdint.h>

#include <initializer_list>
#include <string>

#include "vm/ir.h"

namespace zt {

using reg = uint32_t;
using list = std::initializer_list<uint32_t>;
constexpr uint32_t none = OV_IR_NONE;

class ir_builder;

class fn_builder {
public:
    fn_builder(ir_builder &owner, uint32_t id) : owner_(&owner), id_(id) {}

    uint32_t id() const { return id_; }
    ov_ir_function &fn() const;  // valid until the next function is added

    // Slots. param() and capture() also count themselves; receiver() adds the
    // THIS slot and records it as the receiver slot.
    uint32_t param(const char *name, const char *type = "ANY");
    uint32_t local(const char *name, const char *type = "ANY");
    uint32_t capture(const char *name);
    uint32_t receiver();
    uint32_t slot(const char *name, uint32_t storage, const char *type = "ANY");

    // A block labelled "<role>.<n>", n counting the function's blocks. The
    // first block becomes the entry block. Does not move the insertion point.
    uint32_t block(const char *role);
    fn_builder &at(uint32_t block);  // later instructions go to the end of `block`
    uint32_t iterator();             // a new FOR EACH iterator index
    fn_builder &returns(const char *type);
    fn_builder &async();

    reg null();
    reg logical(bool value);
    reg integer(int64_t value);
    reg number(double value);
    reg decimal(const char *literal);
    reg string(const char *text);
    reg load(uint32_t slot);
    void store(uint32_t slot, reg value);
    reg load_global(const char *name);
    void store_global(const char *name, reg value);
    reg unary(const char *op, reg operand);
    reg binary(const char *op, reg left, reg right);
    reg require_logical(reg value, const char *what);
    void require_nonzero(reg value);
    reg for_test(reg current, reg end, reg step);
    reg for_increment(reg current, reg step);
    reg array(list elements);
    reg map(list keys_and_values);
    reg index_get(reg receiver, reg index);
    void index_set(reg receiver, reg index, reg value);
    reg member_get(reg receiver, const char *name);
    void member_set(reg receiver, const char *name, reg value);
    reg call(uint32_t function, list args = {});
    reg call_builtin(const char *name, list args = {});
    reg call_dynamic(reg callee, list args = {});
    reg call_method(reg receiver, const char *name, list args = {});
    reg new_object(uint32_t klass, const char *name, list args = {});
    reg closure(uint32_t function, list captured_slots = {});
    void iter_init(uint32_t iterator, reg collection, bool pairs = false);
    reg iter_next(uint32_t iterator, uint32_t first, uint32_t second = none, bool pairs = false);
    void print(list values);
    void try_enter(uint32_t catch_block, uint32_t finally_block, uint32_t after);
    void try_leave(uint32_t target, uint32_t depth);
    void catch_bind(uint32_t slot);
    void finally_end();
    void jump(uint32_t target);
    void branch(reg condition, uint32_t if_true, uint32_t if_false);
    void ret(reg value);
    void throw_(reg value);
    void unreachable();
    reg call_import(uint32_t import, const char *name, const char *kind, list args = {});
    reg new_import_object(uint32_t import, const char *name, list args = {});
    reg call_native(const char *module, const char *function, list args = {});
    reg missing_import(const char *name, list args = {});
    reg call_async(uint32_t function, list args = {});
    reg await(reg task);

    // Appends `opcode` at the insertion point with its table flags, a real
    // span, a fresh result register when the opcode defines a value, and every
    // operand NONE. The reference is valid until the next instruction.
    ov_ir_instruction &emit(uint32_t opcode);

private:
    reg emit_with(uint32_t opcode, uint32_t a, uint32_t b, uint32_t c, list operands = {},
                  const char *text = nullptr, const char *text2 = nullptr);

    ir_builder *owner_;
    uint32_t id_;
    uint32_t current_ = none;
};

class ir_builder {
public:
    explicit ir_builder(const char *source = "test.zs");
    ~ir_builder();
    ir_builder(const ir_builder &) = delete;
    ir_builder &operator=(const ir_builder &) = delete;

    ov_ir_module *module() const { return module_; }
    ov_ir_module *take();  // hands the module over; the builder frees nothing afterwards

    void imports(uint64_t count) { module_->import_count = count; }
    void global(const char *name, const char *type = "ANY");
    uint32_t klass(const char *name, const char *base = "");
    void property(uint32_t klass, const char *name, const char *type = "ANY",
                  uint32_t initializer = none);
    void method(uint32_t klass, const char *name, uint32_t function);

    // A function of `kind`; methods and initializers get `owner` as their class.
    fn_builder function(const char *name, uint32_t kind = OV_IR_FUNCTION, const char *owner = "");

    // The next span: the module's source, a new line, column 5, length 4.
    void next_span(ov_ir_span *span);

private:
    ov_ir_module *module_;
    int32_t line_ = 0;
};

}  // namespace zt

#endif  // ZARNO_TESTS_VM_SUPPORT_IR_BUILDER_H
