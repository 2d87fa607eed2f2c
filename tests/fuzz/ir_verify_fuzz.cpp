// Builds an IR module from fuzz bytes and runs the verifier and the printer on
// it. The bytecode reader decodes outside files into exactly these records, so
// neither may crash, hang or allocate by a count it was given: counts and
// operands here are drawn mostly small (to form real control flow) and
// sometimes as raw 32-bit values, -1 included.
#include <stdint.h>
#include <stdio.h>

#include "runtime/diag.h"
#include "vm/ir.h"
#include "vm/ir_print.h"
#include "vm/ir_verify.h"

namespace {

struct cursor {
    const uint8_t *data;
    size_t size;

    uint8_t byte() {
        if (size == 0)
            return 0;
        --size;
        return *data++;
    }
    // A small number below `limit` + 2 most of the time; -1 or a raw value otherwise.
    uint32_t operand(uint32_t limit) {
        uint8_t pick = byte();
        if (pick < 200)
            return pick % (limit + 2);
        if (pick < 230)
            return OV_IR_NONE;
        uint32_t raw = 0;
        for (int i = 0; i < 4; ++i)
            raw = raw << 8 | byte();
        return raw;
    }
};

const char *const kNames[] = {"a", "A", "b", "", nullptr, "Main", "x\ty"};

const char *name(cursor &in) {
    return kNames[in.byte() % (sizeof kNames / sizeof kNames[0])];
}

void set_span(cursor &in, ov_ir_span *span) {
    ov_ir_span_set(span, in.byte() % 8 == 0 ? nullptr : "fuzz.zs", in.byte(), in.byte() % 4,
                   in.byte() % 4, in.byte());
    if (in.byte() % 16 == 0)
        ov_ir_set_text(&span->source, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    cursor in{data, size};
    ov_ir_module *module = ov_ir_module_new(in.byte() % 8 == 0 ? "" : "fuzz.zs");
    module->format_version = in.byte() % 8 == 0 ? 2 : 1;
    module->import_count = in.byte() % 4;
    for (int g = in.byte() % 6; g > 0; --g)
        ov_ir_module_add_global(module, name(in), name(in));
    uint32_t function_count = in.byte() % 5;
    uint32_t class_count = in.byte() % 4;
    for (uint32_t c = 0; c < class_count; ++c) {
        ov_ir_class *klass = ov_ir_module_add_class(module, name(in), name(in));
        set_span(in, &klass->span);
        for (int p = in.byte() % 3; p > 0; --p) {
            ov_ir_property *property = ov_ir_class_add_property(klass, name(in), name(in));
            property->initializer = in.operand(function_count);
        }
        for (int m = in.byte() % 3; m > 0; --m) {
            ov_ir_class_add_method(klass, name(in), in.operand(function_count));
        }
        if (in.byte() % 8 == 0)
            klass->id = in.operand(class_count);
    }
    for (uint32_t f = 0; f < function_count; ++f) {
        ov_ir_function *function = ov_ir_module_add_function(module, in.byte() % 6, name(in));
        set_span(in, &function->span);
        function->flags = in.byte() % 4;
        ov_ir_set_text(&function->owner_class, name(in));
        uint32_t slots = in.byte() % 5;
        for (uint32_t s = 0; s < slots; ++s) {
            ov_ir_function_add_slot(function, name(in), name(in), in.byte() % 10);
        }
        function->parameter_count = in.byte() % 4;
        function->capture_count = in.byte() % 3;
        function->receiver_slot = in.operand(slots);
        function->register_count = in.operand(12);
        function->iterator_count = in.byte() % 3;
        uint32_t blocks = in.byte() % 12;
        for (uint32_t b = 0; b < blocks; ++b) {
            ov_ir_block *block = ov_ir_function_add_block(function, name(in));
            for (int i = in.byte() % 7; i > 0; --i) {
                ov_ir_instruction *instruction = ov_ir_block_add_instruction(block, in.byte() % 50);
                if (in.byte() % 16 == 0)
                    instruction->flags = in.byte();
                instruction->result = in.operand(12);
                instruction->a = in.operand(blocks);
                instruction->b = in.operand(blocks);
                instruction->c = in.operand(blocks);
                instruction->logical = in.byte() % 2;
                instruction->integer = static_cast<int8_t>(in.byte());
                instruction->number = in.byte() / 7.0;
                ov_ir_set_text(&instruction->text, name(in));
                ov_ir_set_text(&instruction->text2, name(in));
                for (int k = in.byte() % 4; k > 0; --k) {
                    ov_ir_instruction_add_operand(instruction, in.operand(12));
                }
                set_span(in, &instruction->span);
            }
        }
        function->entry_block = in.operand(blocks);
    }

    ov_diag diag;
    ov_diag_init(&diag);
    // Unbounded, a raw register count alone gives four billion findings.
    bool all = ov_ir_verify_limited(module, &diag, 1000);
    uint64_t count = diag.count;
    bool first = ov_ir_verify_limited(module, &diag, 1);
    // Bounding the findings never changes the answer, and the first finding
    // recorded under a bound is the first of the full run.
    if (all != first || (!all && diag.count != count + 1) ||
        (!all && __builtin_strcmp(diag.entries[0].message, diag.entries[count].message) != 0)) {
        __builtin_trap();
    }
    ov_diag_free(&diag);

    FILE *sink = fopen("/dev/null", "w");
    if (sink != nullptr) {
        (void)ov_ir_print(module, sink);
        fclose(sink);
    }
    ov_ir_module_free(module);
    return 0;
}
