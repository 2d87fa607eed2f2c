// Text dump of the semantic model, for tools and tests.
//
//   Zarno semantic model 1.1.0
//   Host: <os> <arch> (<compiler>)
//   <blank>
//   Module: <name or <implicit>> <version or 0.0.0>
//   Imports: <n>        then "  KIND local <- module::symbol constraint[ OPTIONAL]"
//   Exports: <n>        then "  KIND local -> exported"
//   <blank> Callables   one line each: kind, name, (arity) -> type, flags, @location
//   <blank> the global scope
//   <blank> Classes     each with " AS base" when resolved, then its scope
//   <blank> Routines    each with its scope
//   <blank> Nested scopes (class, CATCH and code-block scopes), when any
#include <stdio.h>

#include "compiler/semantic_internal.h"
#include "runtime/platform/platform.h"
#include "vm/builtins.h"
#include "vm/types.h"

namespace {

// Any nonzero flag counts as set, so the dump shows the same word for 1 as for another nonzero
// value.
const char *yes_no(uint8_t flag) {
    return flag ? "yes" : "no";
}

// Writes a heading and then one line per symbol, in the order the scope stores them. The indent
// string prefixes each line and entries sit two spaces deeper, so the caller alone picks the
// nesting level. The scope must not be null, since its name is read at once.
void print_scope(const sem_scope *scope, FILE *stream, const char *indent) {
    fprintf(stream, "%sScope %s\n", indent, scope->name);
    if (scope->count == 0) {
        fprintf(stream, "%s  (empty)\n", indent);
        return;
    }
    for (uint64_t i = 0; i < scope->count; ++i) {
        const sem_symbol *symbol = scope->symbols[i];
        // The column widths are minimums. A symbol name longer than 20 characters is printed whole
        // and pushes the later columns right, so a reader of the dump cannot rely on fixed
        // offsets.
        fprintf(stream, "%s  %-9s %-20s : %-10s  used=%s assigned=%s  @%s:%d:%d\n", indent,
                ov_symbol_kind_name(symbol->kind), symbol->name, ov_type_name(symbol->type),
                yes_no(symbol->used), yes_no(symbol->assigned),
                ov_sem_source_name(&symbol->location), symbol->location.line,
                symbol->location.column);
    }
}

void print_callable(const sem_symbol *callable, FILE *stream) {
    fprintf(stream, "  %-9s %-20s (", ov_symbol_kind_name(callable->kind), callable->name);
    size_t minimum = static_cast<size_t>(callable->min_args);
    // Equal limits are tested first and collapse to one number. With a minimum of 1, a maximum of
    // 1 prints (1), a maximum of 3 prints (1..3), and the unbounded marker prints (1..*) rather
    // than its raw value.
    if (callable->min_args == callable->max_args) {
        fprintf(stream, "%zu", minimum);
    } else if (callable->max_args == OV_BUILTIN_UNBOUNDED) {
        fprintf(stream, "%zu..*", minimum);
    } else {
        fprintf(stream, "%zu..%zu", minimum, static_cast<size_t>(callable->max_args));
    }
    fprintf(stream, ") -> %-10s used=%s async=%s", ov_type_name(callable->type),
            yes_no(callable->used), yes_no(callable->async));
    // Builtins get no location suffix, so their lines end after the async flag.
    if (callable->kind != OV_SYMBOL_BUILTIN) {
        fprintf(stream, " @%s:%d:%d", ov_sem_source_name(&callable->location),
                callable->location.line, callable->location.column);
    }
    fputc('\n', stream);
}

// Compares scope pointers, not names, so two scopes with equal names stay distinct. It is a linear
// search, run once for each scope after the first when the nested section is printed.
bool is_routine_scope(const ov_semantic_model *model, const sem_scope *scope) {
    for (uint64_t i = 0; i < model->routine_count; ++i) {
        if (model->routines[i]->scope == scope) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Writes the sections in a fixed order and leaves the model unchanged. A null model or stream
// yields no output at all. The stream stays open and is not flushed here, so both remain the
// caller's job.
void ov_semantic_model_print(const ov_semantic_model *model, FILE *stream) {
    if (model == nullptr || stream == nullptr) {
        return;
    }
    fprintf(stream, "Zarno semantic model %s\n", "1.1.0");
    fprintf(stream, "Host: %s %s (%s)\n\n", ov_platform_os_name(), ov_platform_arch_name(),
            ov_platform_compiler_name());
    // Both strings may be null, and passing null to %s is undefined, hence the substitutes.
    fprintf(stream, "Module: %s %s\n",
            model->module_name != nullptr ? model->module_name : "<implicit>",
            model->module_version != nullptr ? model->module_version : "0.0.0");

    fprintf(stream, "Imports: %zu\n", static_cast<size_t>(model->import_count));
    for (uint64_t i = 0; i < model->import_count; ++i) {
        const ov_semantic_import &record = model->imports[i];
        // An empty constraint prints as *, which keeps the field present on each import line. The
        // first character is read directly, so the constraint must be a real string even when it
        // is empty.
        const char *constraint =
            record.version_constraint[0] != '\0' ? record.version_constraint : "*";
        fprintf(stream, "  %s %s <- %s::%s %s%s\n",
                ov_module_symbol_kind_name(static_cast<uint32_t>(record.kind)), record.local_name,
                record.module_name, record.symbol_name, constraint,
                record.optional ? " OPTIONAL" : "");
    }
    fprintf(stream, "Exports: %zu\n", static_cast<size_t>(model->export_count));
    for (uint64_t i = 0; i < model->export_count; ++i) {
        const ov_semantic_export &record = model->exports[i];
        fprintf(stream, "  %s %s -> %s\n",
                ov_module_symbol_kind_name(static_cast<uint32_t>(record.kind)), record.local_name,
                record.exported_name);
    }

    fprintf(stream, "\nCallables\n");
    for (uint64_t i = 0; i < model->callable_count; ++i) {
        print_callable(model->callables[i], stream);
    }

    fputc('\n', stream);
    print_scope(model->global, stream, "");

    fprintf(stream, "\nClasses\n");
    // Classes get an explicit (none) line when empty; an empty routine list leaves just its
    // heading.
    if (model->class_count == 0) {
        fprintf(stream, "  (none)\n");
    }
    for (uint64_t i = 0; i < model->class_count; ++i) {
        const sem_class *record = model->classes[i];
        fprintf(stream, "  CLASS %s", ov_sem_text(record->node));
        if (record->base != nullptr) {
            fprintf(stream, " AS %s", ov_sem_text(record->base));
        }
        fputc('\n', stream);
        print_scope(record->scope, stream, "    ");
    }

    fprintf(stream, "\nRoutines\n");
    for (uint64_t i = 0; i < model->routine_count; ++i) {
        const sem_routine *routine = model->routines[i];
        // The method flag is tested before the function flag because a typed method carries both,
        // as the return check in the statement analysis shows. Swapping the tests would label such
        // a method FUNCTION.
        const char *kind = routine->method     ? "METHOD"
                           : routine->function ? "FUNCTION"
                                               : "PROCEDURE";
        // Owner and dot stay empty outside methods, so one format string serves both shapes:
        // METHOD Account.Deposit(1) and PROCEDURE Main(0). A method without a class node still
        // prints its dot.
        const char *owner = "";
        const char *dot = "";
        if (routine->method) {
            owner = routine->class_node != nullptr ? ov_sem_text(routine->class_node) : "";
            dot = ".";
        }
        fprintf(stream, "  %s%s %s%s%s(%zu) -> %s\n", routine->async ? "ASYNC " : "", kind, owner,
                dot, ov_sem_text(routine->declaration),
                static_cast<size_t>(routine->parameter_count), ov_type_name(routine->result_type));
        print_scope(routine->scope, stream, "    ");
    }

    // The 1 stands for the global scope, and each routine accounts for one more. With 3 routines,
    // 4 scopes mean nothing is nested and the heading is left out; a fifth scope brings it in.
    // Adding on the right also avoids an unsigned subtraction that could wrap.
    if (model->scope_count > model->routine_count + 1) {
        fprintf(stream, "\nNested scopes\n");
        // Index 0 is skipped as the global scope, which has its own section above. Routine scopes
        // are filtered out below for the same reason: each was printed under its routine.
        for (uint64_t i = 1; i < model->scope_count; ++i) {
            const sem_scope *scope = model->scopes[i];
            if (!is_routine_scope(model, scope)) {
                print_scope(scope, stream, "  ");
            }
        }
    }
}
