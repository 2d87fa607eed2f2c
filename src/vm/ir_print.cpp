// The IR text listing. Operand layouts come from the opcode table.
#include "vm/ir_print.h"

#include <inttypes.h>
#include <string.h>

namespace {

// Remembers the result of the last write, which ov_ir_print returns.
struct printer {
    // Not closed by any method here. Both entry points put stdout in place of a null stream before
    // they build the printer.
    FILE *stream;
    // Stays 0 until the first write, then each write replaces it: a nonnegative value on success,
    // a negative one on failure.
    int last;

    // Takes the string literally, so a percent sign in a name or a quoted text is not read as a
    // conversion.
    void text(const char *s) { last = fputs(s, stream); }
    void put(char c) { last = fputc(static_cast<unsigned char>(c), stream); }
    // The arguments go straight to fprintf, so their types must match the conversions in `fmt`;
    // callers cast where a typedef might not fit.
    template <typename... Args>
    void format(const char *fmt, Args... args) {
        last = fprintf(stream, fmt, args...);
    }
};

void print_quoted(printer &out, const char *text) {
    out.put('"');
    if (text != nullptr) {
        // Reads the bytes as unsigned: as a signed char, a byte such as 0xC3 would be negative,
        // pass the `< 32` test below and be escaped instead of copied.
        for (const auto *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; ++p) {
            switch (*p) {
                case '\t':
                    out.text("\\t");
                    break;
                case '\n':
                    out.text("\\n");
                    break;
                case '\r':
                    out.text("\\r");
                    break;
                case '"':
                    out.text("\\\"");
                    break;
                case '\\':
                    out.text("\\\\");
                    break;
                default:
                    if (*p < 32) {
                        out.format("\\u%04x", static_cast<unsigned>(*p));
                    } else {
                        out.put(static_cast<char>(*p));
                    }
            }
        }
    }
    out.put('"');
}

// Unquoted texts of the listing: names and type words as they stand.
const char *plain(const char *text) {
    // Passing a null pointer to a %s conversion is undefined, so optional names go through here
    // first.
    return text != nullptr ? text : "";
}

void print_ref(printer &out, const char *prefix, uint32_t index) {
    if (index == OV_IR_NONE) {
        out.text("<none>");
    } else {
        out.format("%s%u", prefix, index);
    }
}

// print_placeholder admits only the letters a, b and c, so the default case stands for c.
uint32_t field_value(const ov_ir_instruction &instruction, char which) {
    switch (which) {
        case 'a':
            return instruction.a;
        case 'b':
            return instruction.b;
        default:
            return instruction.c;
    }
}

// The separator is written before each element except the first: operands 3 and 5 with prefix "%"
// give "%3, %5", and an empty list writes nothing.
void print_list(printer &out, const ov_ir_instruction &instruction, const char *prefix) {
    for (size_t i = 0; i < instruction.operand_count; ++i) {
        if (i > 0) {
            out.text(", ");
        }
        print_ref(out, prefix, instruction.operands[i]);
    }
}

// Expands one placeholder (the text between the braces) of an opcode layout.
void print_placeholder(printer &out, const ov_ir_instruction &instruction, const char *name,
                       size_t length) {
    // `name` points into the layout and is not terminated at `length`. Comparing the lengths first
    // keeps memcmp inside the word and stops "t" from matching "t2".
    auto is = [&](const char *word) {
        return strlen(word) == length && memcmp(word, name, length) == 0;
    };
    // The first letter selects the notation and the second the field, so "ra" with a = 4 prints
    // "%4". The words "t2" and "tu" also have two letters, but 't' is not in the first set, so
    // they go on to the chain below.
    if (length == 2 && strchr("rsbu", name[0]) != nullptr && strchr("abc", name[1]) != nullptr) {
        uint32_t value = field_value(instruction, name[1]);
        switch (name[0]) {
            case 'r':
                print_ref(out, "%", value);
                break;
            case 's':
                print_ref(out, "$", value);
                break;
            case 'b':
                print_ref(out, "bb", value);
                break;
            default:
                out.format("%u", value);
        }
    } else if (is("t")) {
        print_quoted(out, instruction.text);
    } else if (is("t2")) {
        print_quoted(out, instruction.text2);
    } else if (is("tu")) {
        out.text(plain(instruction.text));
    } else if (is("list")) {
        print_list(out, instruction, "%");
    } else if (is("slots")) {
        print_list(out, instruction, "$");
    } else if (is("bool")) {
        out.text(instruction.logical ? "true" : "false");
    } else if (is("int")) {
        out.format("%lld", static_cast<long long>(instruction.integer));
    } else if (is("num")) {
        // Seventeen significant digits keep any two different doubles apart in the listing; 0.1
        // shows as 0.10000000000000001.
        out.format("%.17g", instruction.number);
    } else if (is("mode")) {
        // Reads the same `logical` field as "bool", under other words. A placeholder that matches
        // nothing in this chain prints nothing.
        out.text(instruction.logical ? "pairs" : "values");
    }
}

// Alternates between literal text and placeholders. The layout " {ra}, {rb}" with a = 1 and b = 2
// comes out as " %1, %2".
void print_layout(printer &out, const ov_ir_instruction &instruction, const char *layout) {
    const char *p = layout;
    while (*p != '\0') {
        const char *open = strchr(p, '{');
        if (open == nullptr) {
            out.text(p);
            return;
        }
        if (open > p) {
            // The precision limits the output to the text before the brace, since the layout
            // itself runs on past it.
            out.format("%.*s", static_cast<int>(open - p), p);
        }
        const char *close = strchr(open, '}');
        // The length leaves out both braces: "{list}" passes a pointer to the 'l' and the length
        // 4.
        print_placeholder(out, instruction, open + 1, static_cast<size_t>(close - open - 1));
        p = close + 1;
    }
}

void print_instruction(printer &out, const ov_ir_instruction &instruction) {
    out.text("    ");
    const ov_ir_opcode_info *info = ov_ir_opcode_info_for(instruction.opcode);
    // Only opcodes flagged as defining a value get the "%n = " prefix; for others the result field
    // is not shown.
    if (info != nullptr && (info->flags & OV_IR_FLAG_DEFINES) != 0) {
        print_ref(out, "%", instruction.result);
        out.text(" = ");
    }
    out.text(ov_ir_opcode_name(instruction.opcode));
    // Without table information there is no layout to say which operand fields matter, so a fixed
    // note replaces them and the source position still follows.
    if (info == nullptr) {
        out.text(" <unknown operands>");
    } else {
        print_layout(out, instruction, info->layout);
    }
    const ov_ir_span &span = instruction.span;
    out.format("    ; %s:%u:%u\n", span.source != nullptr ? span.source : "<source>",
               static_cast<unsigned>(span.line), static_cast<unsigned>(span.column));
}

void print_class(printer &out, const ov_ir_class &klass) {
    out.format("\nclass @%u %s", klass.id, plain(klass.name));
    if (klass.base_name != nullptr && klass.base_name[0] != '\0') {
        out.format(" extends %s", klass.base_name);
    }
    out.text(" {\n");
    for (size_t i = 0; i < klass.property_count; ++i) {
        const ov_ir_property &property = klass.properties[i];
        out.format("  property %s : %s", plain(property.name), plain(property.type_name));
        // Properties without an initializer end after their type; otherwise the number is the
        // index of the initializing function.
        if (property.initializer != OV_IR_NONE) {
            out.format(" initializer @%u", property.initializer);
        }
        out.text("\n");
    }
    for (size_t i = 0; i < klass.method_count; ++i) {
        out.format("  method %s -> @%u\n", plain(klass.methods[i].name),
                   klass.methods[i].function_id);
    }
    out.text("}\n");
}

void print_function(printer &out, const ov_ir_function &function) {
    out.format("\n%s @%u %s -> %s {\n", ov_ir_function_kind_name(function.kind), function.id,
               plain(function.display_name), plain(function.return_type));
    out.text("  slots {\n");
    for (size_t i = 0; i < function.slot_count; ++i) {
        const ov_ir_slot &slot = function.slots[i];
        out.format("    $%u %s : %s [%s]\n", slot.id, plain(slot.name), plain(slot.type_name),
                   ov_ir_storage_name(slot.storage));
    }
    out.text("  }\n");
    out.format("  registers %u\n", function.register_count);
    out.format("  iterators %u\n", function.iterator_count);
    for (size_t i = 0; i < function.block_count; ++i) {
        const ov_ir_block &block = function.blocks[i];
        // The name only decorates the label. Branch operands print the "bb" number alone, so that
        // number is what links them to this line.
        out.format("  bb%u.%s:\n", block.id, block.name != nullptr ? block.name : "block");
        for (size_t j = 0; j < block.instruction_count; ++j) {
            print_instruction(out, block.instructions[j]);
        }
    }
    out.text("}\n");
}

}  // namespace

int print_escaped(FILE *stream, const char *text) {
    printer out{stream != nullptr ? stream : stdout, 0};
    print_quoted(out, text);
    return out.last;
}

int ov_ir_print(const ov_ir_module *module, FILE *stream) {
    printer out{stream != nullptr ? stream : stdout, 0};
    if (module == nullptr) {
        out.text("<null-ir-module>\n");
        return out.last;
    }
    out.text("module ");
    print_quoted(out, module->source_name);
    out.format(" ir-version %u imports %" PRIu64 "\n", module->format_version,
               module->import_count);
    // A module without globals gets no globals section at all, not an empty pair of braces.
    if (module->global_count > 0) {
        out.text("\nglobals {\n");
        for (size_t i = 0; i < module->global_count; ++i) {
            out.text("  global ");
            print_quoted(out, module->global_names[i]);
            out.format(" : %s\n", plain(module->global_types[i]));
        }
        out.text("}\n");
    }
    for (size_t i = 0; i < module->class_count; ++i) {
        print_class(out, module->classes[i]);
    }
    for (size_t i = 0; i < module->function_count; ++i) {
        print_function(out, module->functions[i]);
    }
    return out.last;
}
