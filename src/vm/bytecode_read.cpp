// The bytecode reader: header checks, then one forward pass over the payload
// that decodes it into an IR module, then the ABI check, verification and the
// prepared dispatch image.
//
// The image comes from outside. Every read checks that its bytes exist; every
// table count is checked against its loader limit and added to the running
// record total before anything is allocated; and no table is allocated larger
// than the bytes left could fill, so a small image with huge (but permitted)
// counts fails on its missing bytes without first claiming gigabytes. Within
// one decoding the first failure is kept, with the cursor position (counted
// from the first payload byte) as its offset.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "runtime/crc32.h"
#include "runtime/platform/platform.h"
#include "runtime/sha256.h"
#include "vm/bytecode.h"
#include "vm/bytecode_format.h"
#include "vm/opcodes.h"
#include "vm/types.h"

namespace {

// Least encoded size of each record with all its tables empty: a table of n
// records needs at least n times this many bytes.
constexpr size_t kMinSpan = 4 + 8 + 4 + 4 + 4;
// Counts four string length prefixes, the kind, the optional byte and three reserved bytes: 16 + 4
// + 1 + 3 = 24. These sums must follow the decoders field by field; a value set too high would
// make the first allocation too small and leave record_at() to grow it.
constexpr size_t kMinImport = 4 * 4 + 4 + 1 + 3;
constexpr size_t kMinExport = 4 + 4 + 4 + 4;
constexpr size_t kMinGlobal = 4 + 4;
// A class needs at least 44 bytes: id, two string prefixes, a 24-byte span and the counts of its
// two member tables.
constexpr size_t kMinClass = 4 + 4 + 4 + kMinSpan + 4 + 4;
constexpr size_t kMinProperty = 4 + 4 + 4 + kMinSpan;
constexpr size_t kMinMethod = 4 + 4 + kMinSpan;
// The last term stands for the eight 32-bit words after the span, from the slot count to the
// iterator count. The total is 80 bytes.
constexpr size_t kMinFunction = 4 + 2 + 2 + 4 * 4 + kMinSpan + 8 * 4;
constexpr size_t kMinSlot = 4 + 2 + 2 + 4 + 4 + kMinSpan;
constexpr size_t kMinBlock = 4 + 4 + 4;
// Adds up to 80 bytes: 36 for opcode, reserved field, four operands, integer and number, 8 for the
// logical byte with its padding, 12 for two string prefixes and the operand count, and 24 for the
// span.
constexpr size_t kMinInstruction = 2 + 2 + 4 * 4 + 8 + 8 + 1 + 7 + 4 + 4 + 4 + kMinSpan;

// A forward cursor over the payload whose first failure sticks. After it, number reads give 0 and
// string and blob reads give null, so decoders can read several fields in a row and test ok()
// once, before they rely on the values. The data and the limits are borrowed and must outlive the
// reader.
class payload_reader {
public:
    payload_reader(const uint8_t *data, size_t size, const ov_bytecode_limits &limits,
                   ov_bytecode_error *error)
        : data_(data), size_(size), limits_(limits), error_(error) {}

    bool ok() const { return !failed_; }
    size_t position() const { return position_; }
    // Cannot wrap, because position_ moves only after need() has shown that the bytes exist.
    size_t remaining() const { return size_ - position_; }
    const ov_bytecode_limits &limits() const { return limits_; }

    // Records the first failure of this decoding; later ones are dropped.
    void fail(uint32_t status, const char *code, const char *format, ...)
        __attribute__((format(printf, 4, 5))) {
        // Later failures are often mere results of the first, such as a zero read where an id was
        // expected, so they must not overwrite it.
        if (failed_) {
            return;
        }
        failed_ = true;
        va_list args;
        va_start(args, format);
        ov_bytecode_error_setv(error_, status, position_, code, format, args);
        va_end(args);
    }

    // Compares against what is left rather than adding to the position, so a huge count cannot
    // overflow. It does not move the cursor.
    bool need(size_t count) {
        if (failed_) {
            return false;
        }
        if (remaining() < count) {
            fail(OV_BYTECODE_TRUNCATED, "OVB5006", "bytecode ends while reading %zu byte%s", count,
                 count == 1 ? "" : "s");
            return false;
        }
        return true;
    }

    uint8_t u8() { return need(1) ? data_[position_++] : 0; }
    // The value is read as an argument, before advance() moves the cursor, so it comes from the
    // old position.
    uint16_t u16() { return need(2) ? advance(2, ov_bytecode_get_u16(data_ + position_)) : 0; }
    uint32_t u32() { return need(4) ? advance(4, ov_bytecode_get_u32(data_ + position_)) : 0; }
    uint64_t u64() { return need(8) ? advance(8, ov_bytecode_get_u64(data_ + position_)) : 0; }
    int64_t s64() { return static_cast<int64_t>(u64()); }
    double f64() {
        uint64_t bits = u64();
        double value;
        // Copies the bit pattern instead of converting the number, so values such as NaN or
        // negative zero arrive unchanged.
        memcpy(&value, &bits, sizeof value);
        return value;
    }

    // A string as a new heap text; null once decoding has failed.
    char *string() {
        uint32_t length = u32();
        if (failed_) {
            return nullptr;
        }
        // The limit is tested before the presence of the bytes, so a length that breaks both rules
        // is reported as a limit error.
        if (length > limits_.max_string_bytes) {
            fail(OV_BYTECODE_LIMIT_EXCEEDED, "OVB5008", OVB_MSG_STRING_LIMIT, length,
                 limits_.max_string_bytes);
            return nullptr;
        }
        if (!need(length)) {
            return nullptr;
        }
        const uint8_t *bytes = data_ + position_;
        // The text is used as a C string from here on, and a NUL inside it would silently cut it
        // short.
        if (memchr(bytes, 0, length) != nullptr) {
            fail(OV_BYTECODE_CORRUPT, "OVB5007", "bytecode string contains an embedded NUL byte");
            return nullptr;
        }
        position_ += length;
        // The copy is the caller's to free. Decoders store it straight in the module or its IR,
        // which then own it.
        return ov_xstrndup(reinterpret_cast<const char *>(bytes), length);
    }

    // A blob as new heap bytes (null when empty or after a failure).
    uint8_t *blob(size_t *length_out) {
        *length_out = 0;
        uint32_t length = u32();
        if (failed_) {
            return nullptr;
        }
        if (length > limits_.max_blob_bytes) {
            fail(OV_BYTECODE_LIMIT_EXCEEDED, "OVB5008", OVB_MSG_BLOB_LIMIT, length,
                 limits_.max_blob_bytes);
            return nullptr;
        }
        // An empty blob returns null without a failure, so callers have to use ok() to tell the
        // two apart.
        if (!need(length) || length == 0) {
            return nullptr;
        }
        auto *bytes = static_cast<uint8_t *>(ov_xmalloc(length));
        memcpy(bytes, data_ + position_, length);
        position_ += length;
        *length_out = length;
        return bytes;
    }

    // Reads `count` reserved bytes, which must all be zero.
    void reserved(size_t count, const char *message) {
        if (!need(count)) {
            return;
        }
        for (size_t i = 0; i < count; ++i) {
            if (data_[position_ + i] != 0) {
                // Steps over the whole field first, so the error's offset is the end of the
                // reserved bytes, not the byte that was not zero.
                position_ += count;
                fail(OV_BYTECODE_CORRUPT, "OVB5007", "%s", message);
                return;
            }
        }
        position_ += count;
    }

    // Holds a table count to its limit, then adds it to the record total.
    bool table(uint32_t count, uint32_t limit, const char *word) {
        if (failed_) {
            return false;
        }
        if (count > limit) {
            fail(OV_BYTECODE_LIMIT_EXCEEDED, "OVB5008", OVB_MSG_COUNT_LIMIT, word, count, limit);
            return false;
        }
        uint64_t total = 0;
        // The total runs across all tables of the module, nested ones included. With a total limit
        // of 100, a table of 60 records followed by one of 50 is refused at the second, though
        // each may be within its own limit. A refused count is not added.
        if (__builtin_add_overflow(records_, uint64_t{count}, &total) ||
            total > limits_.max_total_records) {
            fail(OV_BYTECODE_LIMIT_EXCEEDED, "OVB5008", OVB_MSG_RECORD_LIMIT,
                 static_cast<unsigned long long>(limits_.max_total_records));
            return false;
        }
        records_ = total;
        return true;
    }

    // Holds a per-function counter that sizes run-time memory to its limit.
    bool bound(uint32_t value, uint32_t limit, const char *word) {
        // Unlike table(), this leaves the record total alone, because no records for these
        // counters follow in the payload.
        if (!failed_ && value > limit) {
            fail(OV_BYTECODE_LIMIT_EXCEEDED, "OVB5008", OVB_MSG_COUNT_LIMIT, word, value, limit);
        }
        return !failed_;
    }

    // How many records of at least `min_size` bytes to allocate room for when
    // `count` are announced: never more than the bytes left could hold (plus
    // one, for the record whose read runs out of bytes).
    size_t capacity_for(uint32_t count, size_t min_size) const {
        // With 120 bytes left and a minimum of 12 bytes per record, a claimed million records gets
        // room for 120 / 12 + 1 = 11. An honest count of 5 gets exactly 5.
        size_t fit = remaining() / min_size + 1;
        return count < fit ? count : fit;
    }

    // Reads in the fixed order of kMinSpan. After a failure the fields are still written, with
    // null and zeros, so the span never holds stray values.
    void span(ov_ir_span *span) {
        span->source = string();
        span->offset = u64();
        span->line = static_cast<int32_t>(u32());
        span->column = static_cast<int32_t>(u32());
        span->length = u32();
    }

private:
    // Exists so that a read and its step fit in one expression; the caller must have called need()
    // for the same count.
    template <typename T>
    T advance(size_t count, T value) {
        position_ += count;
        return value;
    }

    const uint8_t *data_;
    size_t size_;
    size_t position_ = 0;
    const ov_bytecode_limits &limits_;
    ov_bytecode_error *error_;
    bool failed_ = false;
    uint64_t records_ = 0;
};

// Gives record `index` of an array sized by capacity_for, growing it in the
// (unexpected) case that the estimate was short. New records are zeroed.
template <typename T>
T *record_at(T *&items, size_t &capacity, size_t index) {
    if (index >= capacity) {
        // Doubles where that is enough and otherwise goes straight to the index: capacity 4 with
        // index 4 gives 8, capacity 0 with index 0 gives 1. The array may move, so pointers from
        // earlier calls must not be used after this one.
        size_t next = capacity * 2 > index ? capacity * 2 : index + 1;
        items = static_cast<T *>(ov_xrealloc(items, next * sizeof(T)));
        // Only the new tail is cleared. Without it, freeing a record that was never filled would
        // act on stray pointers.
        memset(static_cast<void *>(items + capacity), 0, (next - capacity) * sizeof(T));
        capacity = next;
    }
    return &items[index];
}

// A count of 0 still allocates one element, while the caller's capacity stays 0. Zeroed records
// let a partly read table be released, since their unread pointers are null.
template <typename T>
T *zeroed(size_t count) {
    return static_cast<T *>(ov_xcalloc(count == 0 ? 1 : count, sizeof(T)));
}

// Reads name, version and capabilities, then the import and export tables, then the signature
// fields, storing each in the module at once. After any failure the module is left partly filled,
// to be released by the loader.
void decode_metadata(payload_reader &r, ov_bytecode_module *module) {
    const ov_bytecode_limits &limits = r.limits();
    module->name = r.string();
    module->version = r.string();
    if (!r.ok()) {
        return;
    }
    // Comes after the ok() test, since both texts are null once reading has failed.
    if (!ov_bytecode_printable(module->name) || !ov_bytecode_printable(module->version)) {
        r.fail(OV_BYTECODE_CORRUPT, "OVB5201", "module name or version is invalid");
        return;
    }
    module->required_capabilities = r.u64();

    uint32_t imports = r.u32();
    if (!r.table(imports, limits.max_imports, "import")) {
        return;
    }
    size_t capacity = r.capacity_for(imports, kMinImport);
    module->imports = zeroed<ov_bytecode_import>(capacity);
    for (uint32_t i = 0; i < imports && r.ok(); ++i) {
        ov_bytecode_import *row = record_at(module->imports, capacity, i);
        // Raised before the row is read, so that ov_bytecode_module_free() also releases the
        // strings of a row that fails halfway.
        module->import_count = i + 1;
        row->module = r.string();
        row->constraint = r.string();
        row->symbol = r.string();
        row->local_name = r.string();
        row->kind = r.u32();
        row->optional = r.u8();
        r.reserved(3, "reserved bytecode field is not zero");
        if (!r.ok()) {
            return;
        }
        // The kind has to lie in the range from FUNCTION to BUILTIN, and the optional byte has to
        // be 0 or 1. The failure ends the loop through ok(), and the export count read next then
        // comes back as 0 and is refused by table().
        if (row->kind < OV_MODULE_SYMBOL_FUNCTION || row->kind > OV_MODULE_SYMBOL_BUILTIN ||
            row->optional > 1 || !ov_bytecode_printable(row->module) ||
            !ov_bytecode_printable(row->symbol) || !ov_bytecode_printable(row->local_name)) {
            r.fail(OV_BYTECODE_CORRUPT, "OVB5202", "import record %u is invalid", i);
        }
    }

    uint32_t exports = r.u32();
    if (!r.table(exports, limits.max_exports, "export")) {
        return;
    }
    capacity = r.capacity_for(exports, kMinExport);
    module->exports = zeroed<ov_bytecode_export>(capacity);
    for (uint32_t i = 0; i < exports && r.ok(); ++i) {
        ov_bytecode_export *row = record_at(module->exports, capacity, i);
        // As with imports, the count covers the row before its strings exist.
        module->export_count = i + 1;
        row->symbol = r.string();
        row->target = r.string();
        row->kind = r.u32();
        row->target_id = r.u32();
        if (!r.ok()) {
            return;
        }
        if (row->kind < OV_MODULE_SYMBOL_FUNCTION || row->kind > OV_MODULE_SYMBOL_BUILTIN ||
            !ov_bytecode_printable(row->symbol) || !ov_bytecode_printable(row->target)) {
            r.fail(OV_BYTECODE_CORRUPT, "OVB5203", "export record %u is invalid", i);
        }
    }

    module->signature_algorithm = r.string();
    module->signer_name = r.string();
    module->signature = r.blob(&module->signature_length);
    // Algorithm and signer are needed only when signature bytes are present. Nothing here compares
    // the signature with the image.
    if (r.ok() && module->signature_length > 0 &&
        (!ov_bytecode_printable(module->signature_algorithm) ||
         !ov_bytecode_printable(module->signer_name))) {
        r.fail(OV_BYTECODE_CORRUPT, "OVB5204",
               "signature bytes require algorithm and signer metadata");
    }
}

// Names and types sit in two parallel arrays under one count, so index i means the same global in
// both.
void decode_globals(payload_reader &r, ov_ir_module *ir) {
    uint32_t count = r.u32();
    if (!r.table(count, r.limits().max_globals, "global")) {
        return;
    }
    size_t capacity = r.capacity_for(count, kMinGlobal);
    ir->global_names = zeroed<char *>(capacity);
    ir->global_types = zeroed<char *>(capacity);
    ir->global_capacity = capacity;
    for (uint32_t i = 0; i < count && r.ok(); ++i) {
        if (i >= ir->global_capacity) {
            // The two parallel arrays share one capacity.
            size_t types_capacity = ir->global_capacity;
            // Grows the types through a copy of the capacity first; the second call then sees the
            // old shared value, grows the names by the same rule and updates it. Passing the
            // shared capacity to both would leave the second array at its old size.
            record_at(ir->global_types, types_capacity, i);
            record_at(ir->global_names, ir->global_capacity, i);
        }
        ir->global_count = i + 1;
        ir->global_names[i] = r.string();
        ir->global_types[i] = r.string();
    }
}

// Each class record carries its own property and method tables, which are charged to the same
// record total as the class table. Methods name their code by function id, and the functions
// themselves are decoded later, so the id is not checked here.
void decode_classes(payload_reader &r, ov_ir_module *ir) {
    const uint32_t member_limit = ov_bytecode_member_limit(r.limits());
    uint32_t count = r.u32();
    if (!r.table(count, r.limits().max_classes, "class")) {
        return;
    }
    ir->class_capacity = r.capacity_for(count, kMinClass);
    ir->classes = zeroed<ov_ir_class>(ir->class_capacity);
    for (uint32_t i = 0; i < count && r.ok(); ++i) {
        ov_ir_class *klass = record_at(ir->classes, ir->class_capacity, i);
        ir->class_count = i + 1;
        klass->id = r.u32();
        // Ids have to equal the table position, because the rest of the VM finds a class by using
        // its id as an index. The ok() test keeps a failed read, which gives 0, from being taken
        // for a wrong id.
        if (r.ok() && klass->id != i) {
            r.fail(OV_BYTECODE_CORRUPT, "OVB5106", "class ID %u does not match table index %u",
                   klass->id, i);
            return;
        }
        klass->name = r.string();
        klass->base_name = r.string();
        r.span(&klass->span);

        uint32_t properties = r.u32();
        if (!r.table(properties, member_limit, "class property")) {
            return;
        }
        // The capacity is worked out again from the bytes left at this point, so a nested table
        // cannot claim more room than the remainder of the payload could fill.
        klass->property_capacity = r.capacity_for(properties, kMinProperty);
        klass->properties = zeroed<ov_ir_property>(klass->property_capacity);
        for (uint32_t p = 0; p < properties && r.ok(); ++p) {
            ov_ir_property *property = record_at(klass->properties, klass->property_capacity, p);
            // Counts are again raised ahead of the reads, so cleanup reaches the strings of an
            // unfinished member.
            klass->property_count = p + 1;
            property->name = r.string();
            property->type_name = r.string();
            property->initializer = r.u32();
            r.span(&property->span);
        }

        uint32_t methods = r.u32();
        if (!r.table(methods, member_limit, "class method")) {
            return;
        }
        klass->method_capacity = r.capacity_for(methods, kMinMethod);
        klass->methods = zeroed<ov_ir_method>(klass->method_capacity);
        for (uint32_t m = 0; m < methods && r.ok(); ++m) {
            ov_ir_method *method = record_at(klass->methods, klass->method_capacity, m);
            klass->method_count = m + 1;
            method->name = r.string();
            method->function_id = r.u32();
            r.span(&method->span);
        }
    }
}

// Reads one instruction into a zeroed record. It checks the encoding only; whether operands refer
// to existing registers, blocks or functions is not tested here.
void decode_instruction(payload_reader &r, ov_ir_instruction *instruction) {
    uint16_t opcode = r.u16();
    uint16_t reserved = r.u16();
    if (!r.ok()) {
        return;
    }
    if (reserved != 0) {
        r.fail(OV_BYTECODE_CORRUPT, "OVB5007", "instruction reserved field is not zero");
        return;
    }
    // Must come before ov_ir_opcode_flags() and before any switch on the opcode, which can then
    // count on a known value.
    if (opcode >= OV_IR_OPCODE_COUNT) {
        r.fail(OV_BYTECODE_CORRUPT, "OVB5102", "unknown bytecode opcode %hu", opcode);
        return;
    }
    instruction->opcode = opcode;
    // The flags are derived from the opcode and are not stored in the payload, so an image cannot
    // state flags that contradict the opcode.
    instruction->flags = ov_ir_opcode_flags(opcode);
    instruction->result = r.u32();
    instruction->a = r.u32();
    instruction->b = r.u32();
    instruction->c = r.u32();
    instruction->integer = r.s64();
    instruction->number = r.f64();
    instruction->logical = r.u8();
    if (r.ok() && instruction->logical > 1) {
        r.fail(OV_BYTECODE_CORRUPT, "OVB5007", "logical instruction field must be zero or one");
        return;
    }
    r.reserved(7, "instruction reserved field is not zero");
    instruction->text = r.string();
    instruction->text2 = r.string();
    uint32_t operands = r.u32();
    if (!r.table(operands, r.limits().max_operands_per_instruction, "instruction operand")) {
        return;
    }
    // The bytes for all operands are confirmed before the array is allocated, so memory is never
    // claimed for operands that are not there. Three operands need 12 bytes. With no operands the
    // array stays null.
    if (operands > 0 && r.need(size_t{operands} * 4)) {
        instruction->operands = static_cast<uint32_t *>(ov_xmalloc(size_t{operands} * 4));
        instruction->operand_capacity = operands;
        for (uint32_t i = 0; i < operands; ++i) {
            instruction->operands[i] = r.u32();
        }
        // Set after the loop, which cannot fail because the space was confirmed as a whole.
        instruction->operand_count = operands;
    }
    r.span(&instruction->span);
}

// The caller has already held `count` to its limit and charged it. Only the instruction table
// inside each block is charged here.
void decode_blocks(payload_reader &r, ov_ir_function *function, uint32_t count) {
    function->block_capacity = r.capacity_for(count, kMinBlock);
    function->blocks = zeroed<ov_ir_block>(function->block_capacity);
    for (uint32_t b = 0; b < count && r.ok(); ++b) {
        ov_ir_block *block = record_at(function->blocks, function->block_capacity, b);
        function->block_count = b + 1;
        block->id = r.u32();
        // Blocks are numbered from 0 within their function, so the first block of each function
        // must have id 0.
        if (r.ok() && block->id != b) {
            r.fail(OV_BYTECODE_CORRUPT, "OVB5105", "block ID %u does not match table index %u",
                   block->id, b);
            return;
        }
        block->name = r.string();
        uint32_t instructions = r.u32();
        if (!r.table(instructions, r.limits().max_instructions_per_block, "block instruction")) {
            return;
        }
        // At least 80 bytes per instruction are assumed: with 800 bytes left, a count of 50,000
        // gets room for 11 records.
        block->instruction_capacity = r.capacity_for(instructions, kMinInstruction);
        block->instructions = zeroed<ov_ir_instruction>(block->instruction_capacity);
        for (uint32_t i = 0; i < instructions && r.ok(); ++i) {
            ov_ir_instruction *instruction =
                record_at(block->instructions, block->instruction_capacity, i);
            block->instruction_count = i + 1;
            decode_instruction(r, instruction);
        }
    }
}

// Like the blocks, the slots arrive with a count that is already checked, and their ids restart at
// 0 in each function.
void decode_slots(payload_reader &r, ov_ir_function *function, uint32_t count) {
    function->slot_capacity = r.capacity_for(count, kMinSlot);
    function->slots = zeroed<ov_ir_slot>(function->slot_capacity);
    for (uint32_t s = 0; s < count && r.ok(); ++s) {
        ov_ir_slot *slot = record_at(function->slots, function->slot_capacity, s);
        function->slot_count = s + 1;
        slot->id = r.u32();
        if (r.ok() && slot->id != s) {
            r.fail(OV_BYTECODE_CORRUPT, "OVB5104", "slot ID %u does not match table index %u",
                   slot->id, s);
            return;
        }
        uint16_t storage = r.u16();
        // Storage classes are compared with OV_IR_STORAGE_TEMPORARY as the highest accepted value;
        // a new class placed after it would be refused until this bound moves.
        if (r.ok() && storage > OV_IR_STORAGE_TEMPORARY) {
            r.fail(OV_BYTECODE_CORRUPT, "OVB5104", "invalid slot storage class %hu", storage);
            return;
        }
        slot->storage = storage;
        // Needs no ok() test: a failed read gives 0, which passes, and the failure already
        // recorded ends the loop.
        if (r.u16() != 0) {
            r.fail(OV_BYTECODE_CORRUPT, "OVB5007", "slot reserved field is not zero");
            return;
        }
        slot->name = r.string();
        slot->type_name = r.string();
        r.span(&slot->span);
    }
}

// Each record has a fixed part with all counters, followed by the bodies of its slots and then of
// its blocks. The format minor decides which function flags are allowed.
void decode_functions(payload_reader &r, ov_ir_module *ir, uint32_t format_minor) {
    const ov_bytecode_limits &limits = r.limits();
    uint32_t count = r.u32();
    if (!r.table(count, limits.max_functions, "function")) {
        return;
    }
    ir->function_capacity = r.capacity_for(count, kMinFunction);
    ir->functions = zeroed<ov_ir_function>(ir->function_capacity);
    // Before minor 3 no flag bit is accepted, so an async function marked in a minor 2 image is
    // refused instead of being run as an ordinary one.
    const uint16_t allowed_flags = format_minor >= 3 ? OV_IR_FUNCTION_ASYNC : 0;
    for (uint32_t f = 0; f < count && r.ok(); ++f) {
        ov_ir_function *function = record_at(ir->functions, ir->function_capacity, f);
        ir->function_count = f + 1;
        function->id = r.u32();
        if (r.ok() && function->id != f) {
            r.fail(OV_BYTECODE_CORRUPT, "OVB5103", "function ID %u does not match table index %u",
                   function->id, f);
            return;
        }
        uint16_t kind = r.u16();
        // OV_IR_PROPERTY_INITIALIZER is the highest kind accepted, so the kinds need to keep it
        // last.
        if (r.ok() && kind > OV_IR_PROPERTY_INITIALIZER) {
            r.fail(OV_BYTECODE_CORRUPT, "OVB5103", "invalid function kind %hu", kind);
            return;
        }
        function->kind = kind;
        uint16_t flags = r.u16();
        if (r.ok() && (flags & ~allowed_flags) != 0) {
            r.fail(OV_BYTECODE_CORRUPT, "OVB5007", "function flags contain unsupported bits 0x%04x",
                   static_cast<unsigned>(flags));
            return;
        }
        function->flags = flags;
        function->name = r.string();
        function->display_name = r.string();
        function->owner_class = r.string();
        function->return_type = r.string();
        r.span(&function->span);

        // Slot and block counts stand apart from their records, so both are kept in locals until
        // the fixed part has been read.
        uint32_t slots = r.u32();
        if (!r.table(slots, limits.max_slots_per_function, "function slot")) {
            return;
        }
        function->parameter_count = r.u32();
        function->capture_count = r.u32();
        function->receiver_slot = r.u32();
        uint32_t blocks = r.u32();
        if (!r.table(blocks, limits.max_blocks_per_function, "function block")) {
            return;
        }
        function->entry_block = r.u32();
        // The verifier and the interpreter size memory by these two counters,
        // so they are held to the per-function limit as well.
        function->register_count = r.u32();
        if (!r.bound(function->register_count, limits.max_slots_per_function,
                     "function register")) {
            return;
        }
        function->iterator_count = r.u32();
        if (!r.bound(function->iterator_count, limits.max_slots_per_function,
                     "function iterator")) {
            return;
        }
        // The order is that of the payload: all slots come before the first block. Swapping the
        // calls would read slot bytes as blocks.
        decode_slots(r, function, slots);
        decode_blocks(r, function, blocks);
    }
}

// Format minor 0 carries no metadata: the module is named after its source,
// versioned 0.0.0, and exports every function, procedure and class.
void synthesize_metadata(ov_bytecode_module *module) {
    // Runs after the whole payload has been decoded, since names, kinds and ids are taken from the
    // finished IR.
    const ov_ir_module *ir = module->ir;
    module->name = default_module_name(ir->source_name);
    module->version = ov_xstrdup("0.0.0");
    module->signature_algorithm = ov_xstrdup("");
    module->signer_name = ov_xstrdup("");
    // Starts from the number of classes and adds each function or procedure, so the array is
    // exactly as long as the two loops below fill it. Two classes, three functions and one method
    // give five exports. Both tests of the kind have to stay the same.
    size_t count = ir->class_count;
    for (size_t i = 0; i < ir->function_count; ++i) {
        uint32_t kind = ir->functions[i].kind;
        count += kind == OV_IR_FUNCTION || kind == OV_IR_PROCEDURE ? 1 : 0;
    }
    module->exports = zeroed<ov_bytecode_export>(count);
    size_t at = 0;
    for (size_t i = 0; i < ir->function_count; ++i) {
        const ov_ir_function &function = ir->functions[i];
        if (function.kind != OV_IR_FUNCTION && function.kind != OV_IR_PROCEDURE) {
            continue;
        }
        // Symbol and target get separate copies of the same text, because
        // ov_bytecode_module_free() frees each of them.
        module->exports[at++] = {ov_xstrdup(function.name), ov_xstrdup(function.name),
                                 function.kind == OV_IR_FUNCTION ? OV_MODULE_SYMBOL_FUNCTION
                                                                 : OV_MODULE_SYMBOL_PROCEDURE,
                                 function.id};
    }
    for (size_t i = 0; i < ir->class_count; ++i) {
        const ov_ir_class &klass = ir->classes[i];
        module->exports[at++] = {ov_xstrdup(klass.name), ov_xstrdup(klass.name),
                                 OV_MODULE_SYMBOL_CLASS, klass.id};
    }
    module->export_count = at;
}

// Decodes in payload order: IR format, source name, metadata, globals, classes, functions. It
// returns false with the error set and leaves the partly built module to the caller, which must
// free it.
bool decode_payload(ov_bytecode_module *module, const ov_bytecode_limits &limits,
                    ov_bytecode_error *error) {
    // The reader sees only the bytes after the header, so the offsets it reports count from the
    // end of the header.
    payload_reader r(module->image + kOvbHeaderSize, module->image_size - kOvbHeaderSize, limits,
                     error);
    uint32_t format = r.u32();
    // The IR format must match exactly, older ones included, because everything after it is read
    // by the layout of this one version.
    if (r.ok() && format != OV_IR_FORMAT_VERSION) {
        r.fail(OV_BYTECODE_UNSUPPORTED_VERSION, "OVB5005",
               "bytecode requires canonical IR format %u, but this runtime supports %u", format,
               OV_IR_FORMAT_VERSION);
        return false;
    }
    char *source = r.string();
    if (!r.ok()) {
        return false;
    }
    // The IR is hung on the module at once and takes over the source name, so a failure further on
    // releases both along with the module.
    module->ir = ov_ir_module_new(nullptr);
    module->ir->source_name = source;
    // Metadata exists from minor 1 on. In a minor 0 image the globals follow the source name
    // directly, and trying to read metadata there would shift every later field.
    if (module->format_minor >= 1) {
        decode_metadata(r, module);
        module->ir->import_count = module->import_count;
    }
    // The three decoders run without a test in between: once one fails, the next reads a count of
    // 0, is refused by table() and returns.
    decode_globals(r, module->ir);
    decode_classes(r, module->ir);
    decode_functions(r, module->ir, module->format_minor);
    // Bytes left over mean that the image and the reader disagree about the layout, so they are an
    // error and not ignored.
    if (r.ok() && r.remaining() > 0) {
        r.fail(OV_BYTECODE_CORRUPT, "OVB5007", "bytecode payload has %zu trailing byte%s",
               r.remaining(), r.remaining() == 1 ? "" : "s");
    }
    if (!r.ok()) {
        return false;
    }
    if (module->format_minor == 0) {
        synthesize_metadata(module);
    }
    return true;
}

// The least ABI minor the decoded module needs: its call.builtin instructions
// and its BUILTIN imports.
uint32_t module_required_minor(const ov_bytecode_module *module) {
    uint32_t minor = rest_required_vm_minor(module->ir);
    for (size_t i = 0; i < module->import_count; ++i) {
        const ov_bytecode_import &row = module->imports[i];
        if (row.kind == OV_MODULE_SYMBOL_BUILTIN) {
            uint32_t need = ov_bytecode_builtin_required_minor(row.symbol);
            // Keeps the highest minor found: if the instructions need 2 and an import needs 4, the
            // module needs 4.
            minor = need > minor ? need : minor;
        }
    }
    return minor;
}

// Returns a private copy with every field usable, so the rest of the loader never has to ask
// whether options were given.
ov_bytecode_load_options effective_options(const ov_bytecode_load_options *given) {
    ov_bytecode_load_options options;
    ov_bytecode_load_options_init(&options);
    // A struct smaller than the current one is not read at all, and the defaults hold for every
    // field. This keeps the copy from reading past the caller's object.
    if (given != nullptr && given->size >= sizeof options) {
        options = *given;
        options.size = sizeof options;
        // The limits carry a size of their own and fall back separately, so a caller can keep its
        // other options and still get default limits.
        if (options.limits.size < sizeof options.limits) {
            ov_bytecode_limits_init(&options.limits);
        }
    }
    return options;
}

// Header checks in their fixed order; true when the header is acceptable.
bool check_header(const uint8_t *image, uint64_t size, const ov_bytecode_load_options &options,
                  ov_bytecode_error *error) {
    // The magic comes first, so a file of another kind is reported as such and not as an
    // unsupported version.
    if (memcmp(image + kOvbAtMagic, kOvbMagic, sizeof kOvbMagic) != 0) {
        bytecode_error_set(error, OV_BYTECODE_BAD_MAGIC, kOvbAtMagic, "OVB5004",
                           "file is not a Zarno bytecode module");
        return false;
    }
    uint16_t major = ov_bytecode_get_u16(image + kOvbAtFormatMajor);
    uint16_t minor = ov_bytecode_get_u16(image + kOvbAtFormatMinor);
    // The major version must match, while any minor up to the supported one is accepted; older
    // minors are handled in decode_payload().
    if (major != kOvbFormatMajor || minor > kOvbFormatMinor) {
        bytecode_error_set(error, OV_BYTECODE_UNSUPPORTED_VERSION, kOvbAtFormatMajor, "OVB5005",
                           "bytecode format %hu.%hu is not supported by OVM %u.%u", major, minor,
                           unsigned{kOvbFormatMajor}, unsigned{kOvbFormatMinor});
        return false;
    }
    uint16_t abi_major = ov_bytecode_get_u16(image + kOvbAtAbiMajor);
    uint16_t abi_minor = ov_bytecode_get_u16(image + kOvbAtAbiMinor);
    // The same rule holds for the ABI. The minor tested is the one the header declares; what the
    // code really needs is compared with it after decoding.
    if (abi_major != kOvbAbiMajor || abi_minor > kOvbAbiMinorMax) {
        bytecode_error_set(error, OV_BYTECODE_UNSUPPORTED_VERSION, kOvbAtAbiMajor, "OVB5005",
                           "bytecode requires OVM ABI %hu.%hu, but this runtime provides %u.%u",
                           abi_major, abi_minor, unsigned{kOvbAbiMajor}, unsigned{kOvbAbiMinorMax});
        return false;
    }
    // These fields have only one accepted value each. The payload must begin right after the
    // header, which decode_payload() and the CRC take for granted.
    if (ov_bytecode_get_u32(image + kOvbAtHeaderSize) != kOvbHeaderSize ||
        ov_bytecode_get_u64(image + kOvbAtPayloadOffset) != kOvbHeaderSize ||
        ov_bytecode_get_u32(image + kOvbAtFixedWord) != kOvbFixedWord ||
        ov_bytecode_get_u32(image + kOvbAtReserved) != 0 ||
        ov_bytecode_get_u32(image + kOvbAtByteOrder) != kOvbByteOrderMark) {
        bytecode_error_set(error, OV_BYTECODE_CORRUPT, kOvbAtHeaderSize, "OVB5007",
                           "bytecode header contains unsupported layout fields");
        return false;
    }
    uint32_t flags = ov_bytecode_get_u32(image + kOvbAtFlags);
    // Any bit other than OV_BYTECODE_FLAG_SPANS is refused, so a flag unknown to this loader does
    // not pass unnoticed.
    if ((flags & ~OV_BYTECODE_FLAG_SPANS) != 0) {
        bytecode_error_set(error, OV_BYTECODE_UNSUPPORTED_VERSION, kOvbAtFlags, "OVB5005",
                           "bytecode module uses unsupported flags 0x%08x",
                           flags & ~OV_BYTECODE_FLAG_SPANS);
        return false;
    }
    // Both sizes have to fit the bytes supplied exactly; a longer buffer is refused like a shorter
    // one. The subtraction cannot wrap, because load_memory() has already turned away images
    // smaller than the header.
    if (ov_bytecode_get_u64(image + kOvbAtImageSize) != size ||
        ov_bytecode_get_u64(image + kOvbAtPayloadSize) != size - kOvbHeaderSize) {
        bytecode_error_set(error, OV_BYTECODE_TRUNCATED, kOvbAtImageSize, "OVB5006",
                           "bytecode size fields do not match the supplied image");
        return false;
    }
    // Only the lowest bit of the option counts. The CRC covers the payload and not the header, and
    // a mismatch is reported before any of the payload is decoded.
    if ((options.check_crc & 1u) != 0) {
        uint32_t expected = ov_bytecode_get_u32(image + kOvbAtCrc);
        uint32_t computed = ov_crc32(image + kOvbHeaderSize, size - kOvbHeaderSize);
        if (computed != expected) {
            bytecode_error_set(error, OV_BYTECODE_CHECKSUM_MISMATCH, kOvbAtCrc, "OVB5009",
                               "payload CRC-32 mismatch: expected %08x, computed %08x", expected,
                               computed);
            return false;
        }
    }
    return true;
}

// Makes the module with one reference, which passes to the caller. The header must have been
// checked before, as its fields are copied without further tests.
ov_bytecode_module *new_module(const uint8_t *image, uint64_t size, const uint8_t *known_id,
                               const char *origin) {
    // The value initialization sets the remaining pointers and counts to null and 0, so the module
    // can be freed after a failure at any later point.
    auto *module = new (ov_xmalloc(sizeof(ov_bytecode_module))) ov_bytecode_module{};
    module->refcount.store(1);
    module->format_major = ov_bytecode_get_u16(image + kOvbAtFormatMajor);
    module->format_minor = ov_bytecode_get_u16(image + kOvbAtFormatMinor);
    module->abi_major = ov_bytecode_get_u16(image + kOvbAtAbiMajor);
    module->abi_minor = ov_bytecode_get_u16(image + kOvbAtAbiMinor);
    module->flags = ov_bytecode_get_u32(image + kOvbAtFlags);
    module->checksum = ov_bytecode_get_u32(image + kOvbAtCrc);
    // The module keeps its own copy of the image, so the caller may release its buffer as soon as
    // the load returns.
    module->image = static_cast<uint8_t *>(ov_xmalloc(static_cast<size_t>(size)));
    memcpy(module->image, image, static_cast<size_t>(size));
    module->image_size = size;
    module->origin = ov_xstrdup(origin != nullptr && origin[0] != '\0' ? origin : "<memory>");
    // An id supplied by the caller is stored as it stands and saves hashing the image; the caller
    // has to make sure it belongs to these bytes. Otherwise the id is the SHA-256 of the whole
    // image, header included.
    if (known_id != nullptr) {
        memcpy(module->id, known_id, sizeof module->id);
    } else {
        ov_sha256(module->image, static_cast<size_t>(size), module->id);
    }
    return module;
}

// The one path all loads take: size and header checks, module creation, decoding, ABI check,
// optional verification, prepared image. From the creation on, each failure frees the module
// before returning null, so the caller gets either a complete module or nothing.
ov_bytecode_module *load_memory(const void *image, uint64_t size, const uint8_t *known_id,
                                const char *origin, const ov_bytecode_load_options *options,
                                ov_bytecode_error *error) {
    // A size of 0 marks an error struct that has not been set up. One with a size is left to the
    // caller's settings.
    if (error != nullptr && error->size == 0) {
        ov_bytecode_error_init(error);
    }
    // Must come first: the header checks read at fixed offsets and subtract the header size from
    // the image size.
    if (image == nullptr || size < kOvbHeaderSize) {
        bytecode_error_set(error, OV_BYTECODE_TRUNCATED, 0, "OVB5006",
                           "bytecode image is smaller than the %u-byte header", kOvbHeaderSize);
        return nullptr;
    }
    const ov_bytecode_load_options effective = effective_options(options);
    // The second test matters where size_t is narrower than 64 bits; without it the casts below
    // could cut the size and copy too little.
    if (size > effective.limits.max_image_bytes || size > SIZE_MAX) {
        bytecode_error_set(error, OV_BYTECODE_LIMIT_EXCEEDED, 0, "OVB5008", OVB_MSG_IMAGE_LIMIT,
                           static_cast<size_t>(size),
                           static_cast<unsigned long long>(effective.limits.max_image_bytes));
        return nullptr;
    }
    const auto *bytes = static_cast<const uint8_t *>(image);
    if (!check_header(bytes, size, effective, error)) {
        return nullptr;
    }
    ov_bytecode_module *module = new_module(bytes, size, known_id, origin);
    // Freeing works however far decoding got, since counts cover each started record and unread
    // fields are null.
    if (!decode_payload(module, effective.limits, error)) {
        ov_bytecode_module_free(module);
        return nullptr;
    }
    uint32_t required = module_required_minor(module);
    // Refuses a module that uses a builtin newer than the ABI minor it declares. If it declares 2
    // and an instruction needs 3, with the base below 3, the load fails. A need at or below
    // kOvbAbiMinorBase is let through whatever the header says.
    if (required > kOvbAbiMinorBase && required > module->abi_minor) {
        bytecode_error_set(error, OV_BYTECODE_UNSUPPORTED_VERSION, kOvbAtAbiMinor, "OVB5005",
                           "new builtin requires OVM ABI 1.%u; module understates its requirement",
                           required);
        ov_bytecode_module_free(module);
        return nullptr;
    }
    // Only the value 1 turns verification on. Without it the module loads unmarked, and ids or
    // operands that are out of range may remain in its IR.
    if (effective.verify == 1) {
        if (!ov_bytecode_verify(module, error)) {
            ov_bytecode_module_free(module);
            return nullptr;
        }
        // Set only after success, so the flag can be read later as proof that the verifier ran on
        // this module.
        module->flags |= OV_BYTECODE_FLAG_VERIFIED;
    }
    // Comes last because the image points into the IR, which must not change any more.
    if (!ov_bytecode_prepare(module, error)) {
        ov_bytecode_module_free(module);
        return nullptr;
    }
    return module;
}

}  // namespace

// Lets the loader compute the id from the image. The returned module holds one reference, to be
// given back with ov_bytecode_module_free().
ov_bytecode_module *ov_bytecode_load_memory(const void *image, uint64_t size, const char *origin,
                                            const ov_bytecode_load_options *options,
                                            ov_bytecode_error *error) {
    return load_memory(image, size, nullptr, origin, options, error);
}

// For callers that already know the digest of the image. `id` must point to OV_SHA256_DIGEST_SIZE
// bytes; passing null makes the loader compute it.
ov_bytecode_module *ov_bytecode_load_memory_identified(const void *image, uint64_t size,
                                                       const uint8_t id[OV_SHA256_DIGEST_SIZE],
                                                       const char *origin,
                                                       const ov_bytecode_load_options *options,
                                                       ov_bytecode_error *error) {
    return load_memory(image, size, id, origin, options, error);
}

// Reads the file whole into a temporary buffer and hands it to the memory loader with the path as
// origin. The options are resolved here as well, because the image limit is needed before the
// buffer is allocated.
ov_bytecode_module *ov_bytecode_load_file(const char *path, const ov_bytecode_load_options *options,
                                          ov_bytecode_error *error) {
    if (error != nullptr && error->size == 0) {
        ov_bytecode_error_init(error);
    }
    if (path == nullptr || path[0] == '\0') {
        bytecode_error_set(error, OV_BYTECODE_INVALID_ARGUMENT, 0, "OVB5001",
                           "bytecode path is empty");
        return nullptr;
    }
    const ov_bytecode_load_options effective = effective_options(options);
    uint64_t size = 0;
    if (!ov_platform_file_size(path, &size)) {
        bytecode_error_set(error, OV_BYTECODE_IO_ERROR, 0, "OVB5003", "cannot stat '%s'", path);
        return nullptr;
    }
    // Tested on the size alone, so a huge file is turned away before it is opened or given any
    // memory.
    if (size > effective.limits.max_image_bytes || size > SIZE_MAX - 1) {
        bytecode_error_set(error, OV_BYTECODE_LIMIT_EXCEEDED, 0, "OVB5008",
                           "bytecode file size %llu exceeds loader limit",
                           static_cast<unsigned long long>(size));
        return nullptr;
    }
    FILE *file = ov_platform_fopen(path, "rb");
    if (file == nullptr) {
        // Saved at once, before another call can change errno.
        int saved = errno;
        char text[256];
        // The GNU form of strerror_r returns the message and may leave the buffer unused, so the
        // return value is what gets printed.
        const char *reason = strerror_r(saved, text, sizeof text);
        bytecode_error_set(error, OV_BYTECODE_IO_ERROR, 0, "OVB5003", "cannot open '%s': %s", path,
                           reason);
        return nullptr;
    }
    // An empty file still gets one byte, which avoids an allocation of size 0; the memory loader
    // then refuses it as smaller than the header.
    auto *buffer = static_cast<uint8_t *>(ov_xmalloc(size > 0 ? static_cast<size_t>(size) : 1));
    size_t read = fread(buffer, 1, static_cast<size_t>(size), file);
    // Closed before the read is judged, so the file is released on both paths.
    bool closed = fclose(file) == 0;
    // A file that became shorter after its size was taken ends up here. The error's offset is the
    // number of bytes that could be read.
    if (read != size || !closed) {
        free(buffer);
        bytecode_error_set(error, OV_BYTECODE_IO_ERROR, read, "OVB5003",
                           "cannot read complete bytecode file '%s'", path);
        return nullptr;
    }
    // The buffer can go right afterwards, whether the load succeeded or not, as the module works
    // on its own copy.
    ov_bytecode_module *module = ov_bytecode_load_memory(buffer, size, path, options, error);
    free(buffer);
    return module;
}
