// Binding events to slot routines. The exports and the top-level routines are indexed once by
// their case-folded names, so a form of many events against a module of many routines binds in
// time linear in both.
#include "forms/form_slots.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "compiler/compile.h"
#include "compiler/semantic.h"
#include "forms/form_limits.h"
#include "forms/form_text.h"
#include "runtime/platform/platform.h"

namespace {

constexpr char kMemoryCode[] = "OVF7002";
constexpr char kSourceCode[] = "OVF7101";
constexpr char kModuleCode[] = "OVF7102";
constexpr char kMissingCode[] = "OVF7103";
constexpr char kSignatureCode[] = "OVF7104";

// These values are compared with an export's kind and are also stored in event.routine_kind, where
// 0 stands for an unbound event.
constexpr uint32_t kFunctionKind = 1;
constexpr uint32_t kProcedureKind = 2;

// The parameters every slot declares, in this order.
const char *const kExpectedParameters[] = {"sender", "event", "form"};

// Everything the front end produced for one source, freed in the order the front end asks.
struct compiled_source {
    ov_diag diagnostics{};
    ov_compile_unit unit{};

    compiled_source() { ov_diag_init(&diagnostics); }
    ~compiled_source() {
        ov_compile_unit_free(&unit);
        ov_diag_free(&diagnostics);
    }
    // Copying is disabled because two copies would free the same unit and diagnostics.
    compiled_source(const compiled_source &) = delete;
    compiled_source &operator=(const compiled_source &) = delete;

    bool compile(const char *source_name, const char *text) {
        return ov_compile_unit_analyze(&unit, source_name, text, &diagnostics);
    }
};

// Names to the first position that carries them, ignoring ASCII case. Open addressing, at most
// half full; a slot holds position + 1, 0 when empty.
struct name_index {
    const char **names = nullptr;  // borrowed, by position
    uint64_t *slots = nullptr;
    // Capacity minus one; the capacity is a power of two, so `hash & mask` always lands inside the
    // table.
    uint64_t mask = 0;

    ~name_index() {
        std::free(names);
        std::free(slots);
    }

    // Must run once, before add or find. Doubling from 16 until the capacity is at least twice the
    // count keeps half the slots free: 8 names stay at 16, while 9 names need 18 and get 32.
    bool build(uint64_t count) {
        uint64_t capacity = 16;
        while (capacity < count * 2) {
            capacity *= 2;
        }
        // A count of zero still asks for one element, since calloc may return null for a zero size
        // and that would be taken for running out of memory.
        names = static_cast<const char **>(std::calloc(count != 0 ? count : 1, sizeof *names));
        slots = static_cast<uint64_t *>(std::calloc(capacity, sizeof *slots));
        mask = capacity - 1;
        // If one of the two allocations failed, the destructor releases the other.
        return names != nullptr && slots != nullptr;
    }

    // Linear probing shared by add and find: returns the slot that already holds the name, or the
    // empty slot where it would go. The loop has no end condition of its own; it stops because
    // build leaves free slots.
    uint64_t *slot_of(const char *name) const {
        for (uint64_t at = ov_ascii_folded_hash(name, std::strlen(name)) & mask;; at = (at + 1) & mask) {
            // The empty test must come first, as a slot value of 0 would index names at -1. Hash
            // and comparison both ignore case, so "Save" and "SAVE" meet in the same slot.
            if (slots[at] == 0 || ov_ascii_iequal(names[slots[at] - 1], name)) {
                return &slots[at];
            }
        }
    }

    // A later position under a name already present is not indexed: lookups find the first.
    void add(uint64_t position, const char *name) {
        names[position] = name;
        uint64_t *slot = slot_of(name);
        // With "Save" at positions 2 and 5, the slot gets 3 for the first and is left alone for
        // the second, so find returns 2.
        if (*slot == 0) {
            *slot = position + 1;
        }
    }

    // The first position carrying `name`, or UINT64_MAX.
    uint64_t find(const char *name) const {
        const uint64_t slot = *slot_of(name);
        return slot != 0 ? slot - 1 : UINT64_MAX;
    }
};

bool is_routine(const ov_ast_node *node) {
    return node->kind == OV_AST_FUNCTION_DECL || node->kind == OV_AST_PROCEDURE_DECL;
}

// The source's exports and its top-level routines by name.
struct slot_tables {
    // The model and the program are borrowed from the compile unit, which must outlive these
    // tables.
    const ov_semantic_model *model = nullptr;
    const ov_ast_node *program = nullptr;
    ov_semantic_export *exports = nullptr;
    uint64_t export_count = 0;
    name_index export_names;
    name_index routine_names;  // positions are children of the program

    ~slot_tables() { std::free(exports); }

    // Call once per object. On false the tables are only partly built and must not be searched;
    // the destructors still free what was allocated.
    bool build(const ov_semantic_model *semantic, const ov_ast_node *tree) {
        model = semantic;
        program = tree;
        export_count = ov_semantic_export_count(model);
        exports = static_cast<ov_semantic_export *>(
            std::calloc(export_count != 0 ? export_count : 1, sizeof *exports));
        // The routine index is sized for all children of the program, not just the routines,
        // because positions are child numbers. Children that are not routines leave unused entries
        // in `names` that no slot refers to.
        if (exports == nullptr || !export_names.build(export_count) ||
            !routine_names.build(program->child_count)) {
            return false;
        }
        // An export that cannot be read or has no name keeps its place in the array but is not
        // indexed, so no lookup can reach it.
        for (uint64_t i = 0; i < export_count; ++i) {
            if (ov_semantic_export_at(model, i, &exports[i]) &&
                exports[i].exported_name != nullptr) {
                export_names.add(i, exports[i].exported_name);
            }
        }
        for (uint64_t i = 0; i < program->child_count; ++i) {
            const ov_ast_node *child = program->children[i];
            if (is_routine(child) && child->text != nullptr) {
                routine_names.add(i, child->text);
            }
        }
        return true;
    }

    // The pointer is into the owned array and is valid as long as the tables are.
    const ov_semantic_export *find_export(const char *name) const {
        const uint64_t at = export_names.find(name);
        return at != UINT64_MAX ? &exports[at] : nullptr;
    }

    const ov_ast_node *find_routine(const char *name) const {
        const uint64_t at = routine_names.find(name);
        return at != UINT64_MAX ? program->children[at] : nullptr;
    }
};

// The routine's parameter list: a Parameters child (the header form), else the first
// statement of its body when that is a PARAMETERS statement. An empty body is passed over.
const ov_ast_node *parameters_of(const ov_ast_node *routine) {
    // This pass covers all children before any body is looked at, so a header list takes
    // precedence over a PARAMETERS statement.
    for (uint64_t i = 0; i < routine->child_count; ++i) {
        if (routine->children[i]->kind == OV_AST_PARAMETERS) {
            return routine->children[i];
        }
    }
    for (uint64_t i = 0; i < routine->child_count; ++i) {
        const ov_ast_node *block = routine->children[i];
        // The first block with content decides: if it opens with another statement the routine has
        // no list, and later blocks are not searched.
        if (block->kind == OV_AST_BLOCK && block->child_count != 0) {
            const ov_ast_node *first = block->children[0];
            return first->kind == OV_AST_PARAMETERS ? first : nullptr;
        }
    }
    return nullptr;
}

// Declared apart from the definition to carry the attribute, which lets the compiler check the
// arguments against the format. Counting from 1, the format is parameter 5 and its arguments start
// at 6.
void fail_event(ov_form_error *error, const ov_form_event &event, uint32_t status, const char *code,
                const char *format, ...) __attribute__((format(printf, 5, 6)));

void fail_event(ov_form_error *error, const ov_form_event &event, uint32_t status, const char *code,
                const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // Errors about an event carry that event's own line and column, with 0 for the offset.
    ov_form_set_error_v(error, status, code, 0, event.line, event.column, format, arguments);
    va_end(arguments);
}

// Binds one event or records why it cannot be; an optional event that finds no slot stays
// unbound and passes.
bool bind_event(const slot_tables &tables, const char *module_name, const ov_form_control &control,
                ov_form_event &event, ov_form_error *error) {
    // Reset ahead of every check, so each early return, including the successful ones for optional
    // events, leaves the event unbound instead of showing an earlier run's result.
    event.bound = false;
    event.routine_kind = 0;
    event.parameter_count = 0;
    // bind_compiled has matched the source against the form's slots module; this compares the
    // module the event itself names, which can differ.
    if (!ov_ascii_iequal(event.module, module_name)) {
        if (event.optional) {
            return true;
        }
        fail_event(error, event, OV_FORM_SLOT_MODULE_MISMATCH, kModuleCode,
                   "event %s.%s targets module '%s', but bind-check loaded '%s'", control.id,
                   event.name, event.module, module_name);
        return false;
    }
    const ov_semantic_export *found = tables.find_export(event.slot);
    if (found == nullptr) {
        if (event.optional) {
            return true;
        }
        // The routine lookup serves only to pick the more helpful error: a routine that is present
        // but not exported, or nothing of that name at all.
        if (tables.find_routine(event.slot) != nullptr) {
            fail_event(error, event, OV_FORM_SLOT_NOT_EXPORTED, "OVF7105",
                       "slot '%s' exists but is not exported by module '%s'", event.slot,
                       module_name);
        } else {
            fail_event(error, event, OV_FORM_SLOT_MISSING, kMissingCode,
                       "required slot '%s' for %s.%s was not found", event.slot, control.id,
                       event.name);
        }
        return false;
    }
    // From here on `optional` no longer helps: it excuses a slot that is absent, while an export
    // that is found but has the wrong kind or parameters fails the binding for optional events
    // too.
    if (found->kind != static_cast<int32_t>(kFunctionKind) &&
        found->kind != static_cast<int32_t>(kProcedureKind)) {
        fail_event(error, event, OV_FORM_SLOT_SIGNATURE_ERROR, kSignatureCode,
                   "exported slot '%s' is not a FUNCTION or PROCEDURE", event.slot);
        return false;
    }
    // An export's public name can differ from the routine's name, so the declaration is looked up
    // by local_name and not by event.slot.
    const ov_ast_node *routine =
        found->local_name != nullptr ? tables.find_routine(found->local_name) : nullptr;
    if (routine == nullptr) {
        fail_event(error, event, OV_FORM_SLOT_MISSING, kMissingCode,
                   "export '%s' does not resolve to a local routine", event.slot);
        return false;
    }
    const ov_ast_node *parameters = parameters_of(routine);
    // A routine without a parameter list counts as having zero parameters and is reported that
    // way.
    const size_t count = parameters != nullptr ? static_cast<size_t>(parameters->child_count) : 0;
    if (count != 3) {
        fail_event(error, event, OV_FORM_SLOT_SIGNATURE_ERROR, kSignatureCode,
                   "slot '%s' must declare exactly (sender, event, form); found %zu parameters",
                   event.slot, count);
        return false;
    }
    // Names must match in order, ignoring case. The message counts from 1: a mismatch at i = 1
    // says parameter 2 must be named 'event'.
    for (size_t i = 0; i < 3; ++i) {
        const char *name = parameters->children[i]->text;
        if (name == nullptr || !ov_ascii_iequal(name, kExpectedParameters[i])) {
            fail_event(error, event, OV_FORM_SLOT_SIGNATURE_ERROR, kSignatureCode,
                       "slot '%s' parameter %zu must be named '%s'", event.slot, i + 1,
                       kExpectedParameters[i]);
            return false;
        }
    }
    // Results are written after the last check, so a failed event never looks half bound.
    event.bound = true;
    // The kind comes from the declaration found, not from the export's record. The routine index
    // holds just functions and procedures, so whatever is not a procedure is a function.
    event.routine_kind = routine->kind == OV_AST_PROCEDURE_DECL ? kProcedureKind : kFunctionKind;
    event.parameter_count = 3;
    return true;
}

// "slot source is not a valid Zarno module", followed by the first diagnostic when there is one.
void fail_compile(ov_form_error *error, const ov_diag &diagnostics) {
    if (diagnostics.count == 0) {
        ov_form_set_error(error, OV_FORM_SLOT_SOURCE_ERROR, kSourceCode, 0, 1, 1,
                          "slot source is not a valid Zarno module");
        return;
    }
    // Borrowed from the diagnostics, so this must run while the compiled source is still alive.
    const ov_diag_entry &first = diagnostics.entries[0];
    const bool has_message = first.message != nullptr;
    ov_form_set_error(
        error, OV_FORM_SLOT_SOURCE_ERROR, kSourceCode, first.location.offset,
        static_cast<uint32_t>(first.location.line), static_cast<uint32_t>(first.location.column),
        "slot source is not a valid Zarno module: %s%s%s", first.code,
        first.code[0] != '\0' && has_message ? ": " : "", has_message ? first.message : "");
}

bool bind_compiled(ov_form *form, const compiled_source &compiled, ov_form_error *error) {
    const char *module_name = ov_semantic_module_name(compiled.unit.model);
    if (module_name == nullptr) {
        module_name = "<none>";
    }
    // Runs before any event is touched and applies to the form as a whole, so it fails even when
    // all the events are optional.
    if (!ov_ascii_iequal(module_name, form->slots_module)) {
        ov_form_set_error(error, OV_FORM_SLOT_MODULE_MISMATCH, kModuleCode, 0, 1, 1,
                          "slot module '%s' does not match form slotsModule '%s'", module_name,
                          form->slots_module);
        return false;
    }
    slot_tables tables;
    if (!tables.build(compiled.unit.model, compiled.unit.program)) {
        ov_form_set_error(error, OV_FORM_IO_ERROR, kMemoryCode, 0, 0, 0,
                          "out of memory indexing slot routines");
        return false;
    }
    for (uint64_t i = 0; i < form->control_count; ++i) {
        ov_form_control &control = form->controls[i];
        for (uint64_t k = 0; k < control.event_count; ++k) {
            if (!bind_event(tables, module_name, control, control.events[k], error)) {
                // Binding stops at the first failure. Events already visited keep their new
                // results and later ones keep their old ones, so slots_bound is what tells whether
                // the form as a whole can be used.
                form->slots_bound = false;
                return false;
            }
        }
    }
    // Also reached when optional events stayed unbound or the form has no events, so code using an
    // event must still look at its own `bound`.
    form->slots_bound = true;
    return true;
}

}  // namespace

bool ov_form_bind_slots_memory(ov_form *form, const char *source_name, const char *source,
                               uint64_t length, ov_form_error *error) {
    ov_form_error_free(error);
    // A null source is accepted here when the length is 0; the next check then reports it as
    // empty.
    if (form == nullptr || (source == nullptr && length != 0)) {
        ov_form_set_error(error, OV_FORM_INVALID_ARGUMENT, "OVF7001", 0, 0, 0,
                          "invalid slot-binding argument");
        return false;
    }
    if (length == 0) {
        ov_form_set_error(error, OV_FORM_SLOT_SOURCE_ERROR, kSourceCode, 0, 1, 1,
                          "slot source is empty");
        return false;
    }
    // The front end gets no length, so a NUL inside the text would end the source early and the
    // routines after it would go unnoticed.
    if (std::memchr(source, '\0', static_cast<size_t>(length)) != nullptr) {
        ov_form_set_error(error, OV_FORM_SLOT_SOURCE_ERROR, kSourceCode, 0, 1, 1,
                          "slot source contains an embedded NUL byte");
        return false;
    }
    // The lexer reads a NUL-terminated text, and its tokens point into it until the end.
    char *text = length < SIZE_MAX ? static_cast<char *>(std::malloc(length + 1)) : nullptr;
    // Also null when the length is SIZE_MAX or more, where adding the terminator would wrap or not
    // fit a size_t; that is reported as out of memory too.
    if (text == nullptr) {
        ov_form_set_error(error, OV_FORM_IO_ERROR, kMemoryCode, 0, 0, 0,
                          "out of memory copying slot source");
        return false;
    }
    std::memcpy(text, source, static_cast<size_t>(length));
    text[length] = '\0';
    bool bound = false;
    {
        // The inner scope destroys the compile unit before `text` is freed, as its tokens point
        // there. Binding stores only flags and numbers in the events, so the form keeps no pointer
        // into either.
        compiled_source compiled;
        if (!compiled.compile(source_name != nullptr ? source_name : "<slots>", text)) {
            fail_compile(error, compiled.diagnostics);
        } else {
            bound = bind_compiled(form, compiled, error);
        }
    }
    std::free(text);
    return bound;
}

bool ov_form_bind_slots_file(ov_form *form, const char *path, ov_form_error *error) {
    ov_form_error_free(error);
    if (form == nullptr || path == nullptr) {
        ov_form_set_error(error, OV_FORM_INVALID_ARGUMENT, "OVF7001", 0, 0, 0,
                          "invalid slot file argument");
        return false;
    }
    OVFormLimits limits;
    ov_form_limits_init(&limits);
    limits.max_input_bytes = 16777216;  // a slots source's own bound, not the form's
    uint64_t length = 0;
    // A null result returns without recording anything here, since the error record was handed to
    // the reader.
    char *text = ov_form_read_file(path, &length, &limits, error);
    if (text == nullptr) {
        return false;
    }
    // Binding works on its own copy, so this buffer is freed afterwards whatever the outcome.
    const bool bound = ov_form_bind_slots_memory(form, path, text, length, error);
    std::free(text);
    return bound;
}
