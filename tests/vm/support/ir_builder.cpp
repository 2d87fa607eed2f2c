/*
 * Builds an IR module record by record through the ov_ir calls. ir_builder owns the module and the
 * line counter behind the spans; a fn_builder holds only a pointer to it, a function id and the
 * current block, so the builder must outlive its fn_builders. A test adds a function, then slots
 * and blocks, picks a block with at() and emits into it. The instruction methods all end in
 * emit(), which numbers the result and sets the span. Registers, slots, blocks and functions are
 * all plain uint32_t values, so the compiler catches no mix-up between them.
 */
#include "vm/support/ir_builder.h"

#include <string>

namespace zt {

ir_builder::ir_builder(const char *source) : module_(ov_ir_module_new(source)) {}

ir_builder::~ir_builder() {
    ov_ir_module_free(module_);
}

// Call this last: afterwards module_ is null, and adding records or using a fn_builder would go
// through that null pointer.
ov_ir_module *ir_builder::take() {
    ov_ir_module *module = module_;
    module_ = nullptr;
    return module;
}

void ir_builder::next_span(ov_ir_span *span) {
    ++line_;
    ov_ir_span_set(span, module_->source_name, static_cast<uint64_t>(line_ - 1) * 40, line_, 5, 4);
}

void ir_builder::global(const char *name, const char *type) {
    ov_ir_module_add_global(module_, name, type);
}

// The returned id is also the index that property() and method() use in module_->classes.
uint32_t ir_builder::klass(const char *name, const char *base) {
    ov_ir_class *added = ov_ir_module_add_class(module_, name, base);
    next_span(&added->span);
    return added->id;
}

void ir_builder::property(uint32_t klass, const char *name, const char *type,
                          uint32_t initializer) {
    ov_ir_property *added = ov_ir_class_add_property(&module_->classes[klass], name, type);
    added->initializer = initializer;
    next_span(&added->span);
}

void ir_builder::method(uint32_t klass, const char *name, uint32_t function) {
    ov_ir_method *added = ov_ir_class_add_method(&module_->classes[klass], name, function);
    next_span(&added->span);
}

fn_builder ir_builder::function(const char *name, uint32_t kind, const char *owner) {
    ov_ir_function *added = ov_ir_module_add_function(module_, kind, name);
    ov_ir_set_text(&added->owner_class, owner);
    next_span(&added->span);
    return fn_builder(*this, added->id);
}

// Looked up by id on every call, because adding a function can move the array; several fn_builders
// can therefore be filled in turn.
ov_ir_function &fn_builder::fn() const {
    return owner_->module()->functions[id_];
}

uint32_t fn_builder::slot(const char *name, uint32_t storage, const char *type) {
    ov_ir_slot *added = ov_ir_function_add_slot(&fn(), name, type, storage);
    owner_->next_span(&added->span);
    return added->id;
}

uint32_t fn_builder::param(const char *name, const char *type) {
    ++fn().parameter_count;
    return slot(name, OV_IR_STORAGE_PARAMETER, type);
}

uint32_t fn_builder::local(const char *name, const char *type) {
    return slot(name, OV_IR_STORAGE_LOCAL, type);
}

uint32_t fn_builder::capture(const char *name) {
    ++fn().capture_count;
    return slot(name, OV_IR_STORAGE_CAPTURE);
}

uint32_t fn_builder::receiver() {
    uint32_t id = slot("THIS", OV_IR_STORAGE_RECEIVER, "OBJECT");
    fn().receiver_slot = id;
    return id;
}

// The count is read before the block is added, so block("entry") followed by block("loop") gives
// the labels "entry.0" and "loop.1".
uint32_t fn_builder::block(const char *role) {
    std::string label = std::string(role) + "." + std::to_string(fn().block_count);
    return ov_ir_function_add_block(&fn(), label.c_str())->id;
}

// current_ starts as none, which is no block index, so at() must come before the first
// instruction.
fn_builder &fn_builder::at(uint32_t block) {
    current_ = block;
    return *this;
}

// Returns the count from before the increment: the first call on a new function gives 0 and leaves
// the count at 1.
uint32_t fn_builder::iterator() {
    return fn().iterator_count++;
}

fn_builder &fn_builder::returns(const char *type) {
    ov_ir_set_text(&fn().return_type, type);
    return *this;
}

fn_builder &fn_builder::async() {
    fn().flags |= OV_IR_FUNCTION_ASYNC;
    return *this;
}

// Registers are numbered across the whole function, not per block: with register_count at 2, a
// defining opcode gets register 2 and leaves the count at 3. An opcode without the DEFINES flag
// uses up no register number, though it still takes a source line.
ov_ir_instruction &fn_builder::emit(uint32_t opcode) {
    ov_ir_function &function = fn();
    ov_ir_instruction *in = ov_ir_block_add_instruction(&function.blocks[current_], opcode);
    if ((ov_ir_opcode_flags(opcode) & OV_IR_FLAG_DEFINES) != 0) {
        in->result = function.register_count++;
    }
    owner_->next_span(&in->span);
    return *in;
}

// Arguments that emit run before this instruction is added, so store(x, integer(1)) appends the
// constant and then the store. C++ leaves the order between two such arguments open: in binary(op,
// load(x), load(y)) either load may come first, so put the registers in variables when a test
// depends on their numbers or lines. The result field is returned for every opcode, and the void
// wrappers drop it.
reg fn_builder::emit_with(uint32_t opcode, uint32_t a, uint32_t b, uint32_t c, list operands,
                          const char *text, const char *text2) {
    ov_ir_instruction &in = emit(opcode);
    in.a = a;
    in.b = b;
    in.c = c;
    for (uint32_t operand : operands) {
        ov_ir_instruction_add_operand(&in, operand);
    }
    ov_ir_set_text(&in.text, text);
    ov_ir_set_text(&in.text2, text2);
    return in.result;
}

reg fn_builder::null() {
    return emit(OV_IR_CONST_NULL).result;
}

reg fn_builder::logical(bool value) {
    ov_ir_instruction &in = emit(OV_IR_CONST_LOGICAL);
    in.logical = value ? 1 : 0;
    return in.result;
}

reg fn_builder::integer(int64_t value) {
    ov_ir_instruction &in = emit(OV_IR_CONST_INTEGER);
    in.integer = value;
    return in.result;
}

reg fn_builder::number(double value) {
    ov_ir_instruction &in = emit(OV_IR_CONST_NUMBER);
    in.number = value;
    return in.result;
}

// The literal stays text, so it is not rounded through a double on its way into the module.
reg fn_builder::decimal(const char *literal) {
    return emit_with(OV_IR_CONST_DECIMAL, none, none, none, {}, literal);
}

reg fn_builder::string(const char *text) {
    return emit_with(OV_IR_CONST_STRING, none, none, none, {}, text);
}

reg fn_builder::load(uint32_t slot) {
    return emit_with(OV_IR_LOAD_SLOT, slot, none, none);
}

void fn_builder::store(uint32_t slot, reg value) {
    emit_with(OV_IR_STORE_SLOT, slot, value, none);
}

reg fn_builder::load_global(const char *name) {
    return emit_with(OV_IR_LOAD_GLOBAL, none, none, none, {}, name);
}

// The global is named by the text, so the value goes in a; store() has the slot there and the
// value in b.
void fn_builder::store_global(const char *name, reg value) {
    emit_with(OV_IR_STORE_GLOBAL, value, none, none, {}, name);
}

reg fn_builder::unary(const char *op, reg operand) {
    return emit_with(OV_IR_UNARY, operand, none, none, {}, op);
}

reg fn_builder::binary(const char *op, reg left, reg right) {
    return emit_with(OV_IR_BINARY, left, right, none, {}, op);
}

reg fn_builder::require_logical(reg value, const char *what) {
    return emit_with(OV_IR_REQUIRE_LOGICAL, value, none, none, {}, what);
}

void fn_builder::require_nonzero(reg value) {
    emit_with(OV_IR_REQUIRE_NONZERO, value, none, none);
}

reg fn_builder::for_test(reg current, reg end, reg step) {
    return emit_with(OV_IR_FOR_TEST, current, end, step);
}

reg fn_builder::for_increment(reg current, reg step) {
    return emit_with(OV_IR_FOR_INCREMENT, current, step, none);
}

reg fn_builder::array(list elements) {
    return emit_with(OV_IR_MAKE_ARRAY, none, none, none, elements);
}

reg fn_builder::map(list keys_and_values) {
    return emit_with(OV_IR_MAKE_MAP, none, none, none, keys_and_values);
}

reg fn_builder::index_get(reg receiver, reg index) {
    return emit_with(OV_IR_INDEX_GET, receiver, index, none);
}

void fn_builder::index_set(reg receiver, reg index, reg value) {
    emit_with(OV_IR_INDEX_SET, receiver, index, value);
}

reg fn_builder::member_get(reg receiver, const char *name) {
    return emit_with(OV_IR_MEMBER_GET, receiver, none, none, {}, name);
}

void fn_builder::member_set(reg receiver, const char *name, reg value) {
    emit_with(OV_IR_MEMBER_SET, receiver, value, none, {}, name);
}

reg fn_builder::call(uint32_t function, list args) {
    return emit_with(OV_IR_CALL_DIRECT, function, none, none, args);
}

reg fn_builder::call_builtin(const char *name, list args) {
    return emit_with(OV_IR_CALL_BUILTIN, none, none, none, args, name);
}

reg fn_builder::call_dynamic(reg callee, list args) {
    return emit_with(OV_IR_CALL_DYNAMIC, callee, none, none, args);
}

reg fn_builder::call_method(reg receiver, const char *name, list args) {
    return emit_with(OV_IR_CALL_METHOD, receiver, none, none, args, name);
}

reg fn_builder::new_object(uint32_t klass, const char *name, list args) {
    return emit_with(OV_IR_NEW_OBJECT, klass, none, none, args, name);
}

reg fn_builder::closure(uint32_t function, list captured_slots) {
    return emit_with(OV_IR_MAKE_CLOSURE, function, none, none, captured_slots);
}

// Filled in by hand because emit_with() does not set the logical field, which carries pairs here
// and in iter_next().
void fn_builder::iter_init(uint32_t iterator, reg collection, bool pairs) {
    ov_ir_instruction &in = emit(OV_IR_ITER_INIT);
    in.a = iterator;
    in.b = collection;
    in.logical = pairs ? 1 : 0;
}

reg fn_builder::iter_next(uint32_t iterator, uint32_t first, uint32_t second, bool pairs) {
    ov_ir_instruction &in = emit(OV_IR_ITER_NEXT);
    in.a = iterator;
    in.b = first;
    in.c = second;
    in.logical = pairs ? 1 : 0;
    return in.result;
}

void fn_builder::print(list values) {
    emit_with(OV_IR_PRINT, none, none, none, values);
}

// The targets are block ids, so the blocks are created with block() before this is emitted, even
// when their code is written later through at().
void fn_builder::try_enter(uint32_t catch_block, uint32_t finally_block, uint32_t after) {
    emit_with(OV_IR_TRY_ENTER, catch_block, finally_block, after);
}

void fn_builder::try_leave(uint32_t target, uint32_t depth) {
    emit_with(OV_IR_TRY_LEAVE, target, depth, none);
}

void fn_builder::catch_bind(uint32_t slot) {
    emit_with(OV_IR_CATCH_BIND, slot, none, none);
}

void fn_builder::finally_end() {
    emit(OV_IR_FINALLY_END);
}

// The current block stays the same: without an at() afterwards, the next instruction lands behind
// the jump in the same block.
void fn_builder::jump(uint32_t target) {
    emit_with(OV_IR_JUMP, target, none, none);
}

void fn_builder::branch(reg condition, uint32_t if_true, uint32_t if_false) {
    emit_with(OV_IR_BRANCH, condition, if_true, if_false);
}

void fn_builder::ret(reg value) {
    emit_with(OV_IR_RETURN, value, none, none);
}

void fn_builder::throw_(reg value) {
    emit_with(OV_IR_THROW, value, none, none);
}

void fn_builder::unreachable() {
    emit(OV_IR_UNREACHABLE);
}

// The import is given by its index in the module's import list; the name goes in text and the kind
// in text2.
reg fn_builder::call_import(uint32_t import, const char *name, const char *kind, list args) {
    return emit_with(OV_IR_CALL_IMPORT, import, none, none, args, name, kind);
}

reg fn_builder::new_import_object(uint32_t import, const char *name, list args) {
    return emit_with(OV_IR_NEW_IMPORT_OBJECT, import, none, none, args, name);
}

// Both parts are given by name, the module in text and the function in text2, so a stays none.
reg fn_builder::call_native(const char *module, const char *function, list args) {
    return emit_with(OV_IR_CALL_NATIVE, none, none, none, args, module, function);
}

reg fn_builder::missing_import(const char *name, list args) {
    return emit_with(OV_IR_MISSING_IMPORT, none, none, none, args, name);
}

reg fn_builder::call_async(uint32_t function, list args) {
    return emit_with(OV_IR_CALL_ASYNC_DIRECT, function, none, none, args);
}

reg fn_builder::await(reg task) {
    return emit_with(OV_IR_AWAIT, task, none, none);
}

}  // namespace zt
