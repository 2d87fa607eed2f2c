// Semantic analysis of declarations: the passes that build the model from the
// module, imports, exports, classes, routines, parameters and PUBLIC variables,
// then the analysis of property initializers and routine bodies.
//
// The passes run in a fixed order, and the order is visible to programs: PUBLIC
// variables are declared after property initializers are analysed (so an
// initializer cannot read one), and built-ins that a routine may replace are
// registered after the module's routines (so the routine takes their place).
#include <stdio.h>
#include <string.h>

#include <string_view>
#include <unordered_map>
#include <vector>

#include "compiler/deep_stack.h"
#include "compiler/semantic_internal.h"
#include "runtime/platform/platform.h"
#include "runtime/semver.h"
#include "vm/builtins.h"
#include "vm/types.h"

namespace {

// Declared ahead because most passes below need it, while its definition stands at the end of this
// namespace.
uint32_t sem_resolve_annotation(ov_semantic_model *model, ov_diag *diagnostics,
                                const ov_ast_node *node);

// Scope names are formatted into buffers of these sizes; longer names are cut.
constexpr size_t kClassScopeName = 512;
// Larger than the other two because a method's scope name joins two names from the source, the
// class and the method. snprintf cuts a longer name and still terminates it, so an overlong name
// shortens the label and does not overrun the buffer.
constexpr size_t kMethodScopeName = 768;
constexpr size_t kRoutineScopeName = 512;

// Shared by every built-in callable. Built-ins come from a table and not from source text, so the
// numeric fields are all zero, and a message that cites an earlier declaration has only the name
// "<builtin>" to show.
const ov_source_location kBuiltinLocation = {"<builtin>", 0, 0, 0};

// State handed from pass to pass; run_passes receives it through a void pointer. The program and
// the diagnostics are borrowed. The diagnostics pointer may be null, so code that calls
// ov_diag_add_ex or ov_diag_add_text directly tests it first.
struct analysis_run {
    const ov_ast_node *program;
    ov_diag *diagnostics;
    ov_semantic_model *model;
    // The exported names while the declarations are read; resolving the
    // exports later removes records, so the table lives only until then.
    sem_name_table export_names;
};

bool has_text(const char *text) {
    return text != nullptr && text[0] != '\0';
}

// Maps a kind word to ov_module_symbol_kind by position: "CLASS" stands at index 2 and yields 3.
// The order of kWords must therefore follow the enum's values from 1 upwards, and the loop bound
// must match the number of words. Case is ignored, and an unknown word yields
// OV_MODULE_SYMBOL_INVALID, which the callers report.
uint32_t module_kind_from_word(const char *word) {
    static const char *const kWords[] = {"FUNCTION", "PROCEDURE", "CLASS",
                                         "GLOBAL",   "NATIVE",    "BUILTIN"};
    for (uint32_t i = 0; i < 6; ++i) {
        if (ov_ascii_iequal(word, kWords[i])) {
            return i + 1;
        }
    }
    return OV_MODULE_SYMBOL_INVALID;
}

// Components separated by single dots, each a letter or "_" followed by
// letters, digits, "_" or "-". ASCII classes only: a module name must mean the
// same to every user, whatever locale the process runs under.
bool is_valid_dotted_name(const char *name) {
    if (!has_text(name)) {
        return false;
    }
    // True at the start and after each dot, while a component still needs its first character.
    // "a..b" fails at the second dot because the flag is still set, "a.1" fails because a digit
    // cannot open a component, and "a.b-1" passes.
    bool at_component_start = true;
    for (const char *p = name; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '.') {
            if (at_component_start) {
                return false;
            }
            at_component_start = true;
        } else if (at_component_start) {
            if (!ov_ascii_is_alpha(c) && c != '_') {
                return false;
            }
            at_component_start = false;
        } else if (!ov_ascii_is_alnum(c) && c != '_' && c != '-') {
            return false;
        }
    }
    // The flag is still set here when the name ends in a dot, so "a." is refused although each of
    // its characters was acceptable by itself.
    return !at_component_start;
}

// Scans all children and lets a later match replace an earlier one, so the last child of the kind
// wins. Routines use it to find their body BLOCK; null means the declaration has none, and the
// passes that read the body must allow for that.
const ov_ast_node *last_child_of_kind(const ov_ast_node *node, ov_ast_kind kind) {
    const ov_ast_node *found = nullptr;
    for (uint64_t i = 0; i < node->child_count; ++i) {
        if (node->children[i] != nullptr && node->children[i]->kind == kind) {
            found = node->children[i];
        }
    }
    return found;
}

// Finds the parameter list written in the routine's header. A PARAMETERS statement has the same
// node kind but sits inside the body block, where declare_parameters looks for it; here only a
// direct child whose text is "HEADER" counts. Null when the routine has no header list.
const ov_ast_node *header_parameters(const ov_ast_node *node) {
    for (uint64_t i = 0; i < node->child_count; ++i) {
        const ov_ast_node *child = node->children[i];
        if (child != nullptr && child->kind == OV_AST_PARAMETERS &&
            ov_ascii_iequal(child->text, "HEADER")) {
            return child;
        }
    }
    return nullptr;
}

// Every built-in whose shadowing permission equals `pass` becomes a callable;
// in pass 1 a name already taken by an import or a routine is skipped, so that
// the program's own routine replaces the built-in. A row's id is its place in
// the table (names are unique), so the permission comes from the row: finding
// it by name scanned the table once per row, on every analysis.
void register_builtins(ov_semantic_model *model, uint32_t pass) {
    ov_sem_callables_reserve(model, OV_BUILTIN_COUNT, SEM_ORIGIN_BUILTIN);
    for (uint32_t row = 0; row < OV_BUILTIN_COUNT; ++row) {
        const ov_builtin_definition &definition = ov_builtin_definitions[row];
        // Ids start at 1, so row 0 has id 1 and the row just before index
        // OV_BUILTIN_FIRST_SHADOWABLE_ID is the first that a routine may replace. This relies on
        // the table keeping all replaceable built-ins together at its end.
        uint32_t shadowable = row + 1 >= OV_BUILTIN_FIRST_SHADOWABLE_ID ? 1 : 0;
        if (shadowable != pass) {
            continue;
        }
        if (pass == 1 && ov_sem_callable_find(model, definition.name) != nullptr) {
            continue;
        }
        ov_sem_callable_add(model, definition.name, OV_SYMBOL_BUILTIN, definition.result,
                            &kBuiltinLocation, definition.min_args, definition.max_args,
                            SEM_ORIGIN_BUILTIN);
    }
}

// ---------------------------------------------------------------------------
// Module, imports and exports (one walk in source order)

const char *exported_name(const void *owner, uint64_t index) {
    // Callback for the export name table. The table is given an index and gets the name back
    // through this function, so an entry is meaningful only while the export records keep their
    // positions.
    return static_cast<const ov_semantic_model *>(owner)->exports[index].exported_name;
}

// Records an export without checking that its local name exists, because classes, routines and
// PUBLIC variables are not declared yet; resolve_exports does that later. Only the exported name
// must be unique: one local symbol may be exported under two names. A refused declaration leaves
// no record, and of two equal names the first stays.
void declare_export(analysis_run *run, const ov_ast_node *node) {
    ov_semantic_model *model = run->model;
    if (node->child_count == 0 || node->text == nullptr || node->type_name == nullptr) {
        ov_sem_report(run->diagnostics, OV_DIAG_ERROR, "OV2044", node,
                      "malformed EXPORT declaration");
        return;
    }
    uint32_t kind = module_kind_from_word(node->type_name);
    const ov_ast_node *local = node->children[0];
    if (ov_sem_name_table_find(&run->export_names, node->text, model, exported_name) >= 0) {
        ov_sem_report(run->diagnostics, OV_DIAG_ERROR, "OV2045", node,
                      "duplicate exported name '%s'", node->text);
        return;
    }
    if (kind == OV_MODULE_SYMBOL_INVALID || !has_text(node->text) || local == nullptr ||
        !has_text(local->text)) {
        ov_sem_report(run->diagnostics, OV_DIAG_ERROR, "OV2045", node, "%s",
                      "invalid EXPORT declaration");
        return;
    }
    ov_semantic_export record{};
    record.exported_name = node->text;
    record.local_name = local->text;
    record.kind = static_cast<int32_t>(kind);
    record.location = node->location;
    ov_sem_export_add(model, &record);
    // The record must already be in the model at this point, because the table reads the name back
    // through exported_name with the index of the last record.
    ov_sem_name_table_add(&run->export_names, model->export_count - 1, model, exported_name);
}

// Looks in three places, since an import may leave its name in the import list, among the
// callables or in the global scope. While imports are read, the callables hold just the built-ins
// that cannot be replaced and the earlier imports. A clash with one of the module's own classes or
// routines is found later, when that class or routine is declared.
bool global_or_callable_taken(ov_semantic_model *model, const char *name) {
    if (ov_semantic_find_import(model, name, nullptr, nullptr)) {
        return true;
    }
    if (ov_sem_callable_find(model, name) != nullptr) {
        return true;
    }
    return ov_sem_scope_find_own(model->global, name) != nullptr;
}

// Reads the node by position: child 0 is the module name, 1 the version constraint, 2 the symbol
// in the other module and 3 the OPTIONAL flag, while the node's text is the local name and its
// type name the kind word. The checks run in order and the first failure ends the work, so a
// refused import yields one diagnostic and neither a record nor a symbol.
void declare_import(analysis_run *run, const ov_ast_node *node) {
    ov_semantic_model *model = run->model;
    if (node->child_count < 4 || node->text == nullptr || node->type_name == nullptr) {
        ov_sem_report(run->diagnostics, OV_DIAG_ERROR, "OV2042", node,
                      "malformed IMPORT declaration");
        return;
    }
    uint32_t kind = module_kind_from_word(node->type_name);
    const char *module_name = ov_sem_text(node->children[0]);
    const char *constraint = ov_sem_text(node->children[1]);
    const char *symbol = ov_sem_text(node->children[2]);
    const char *flag = ov_sem_text(node->children[3]);
    // Any text other than these two, compared without regard to case, makes the import a required
    // one.
    bool optional = ov_ascii_iequal(flag, ".T.") || ov_ascii_iequal(flag, "TRUE");
    if (kind == OV_MODULE_SYMBOL_INVALID || !is_valid_dotted_name(module_name) ||
        !has_text(symbol) || !has_text(node->text)) {
        ov_sem_report(run->diagnostics, OV_DIAG_ERROR, "OV2042", node, "%s",
                      "IMPORT requires a valid module, symbol, local name, and symbol kind");
        return;
    }
    if (!ov_semver_constraint_is_valid(constraint)) {
        ov_sem_report(run->diagnostics, OV_DIAG_ERROR, "OV2048", node,
                      "invalid version constraint '%s' for module '%s'", constraint, module_name);
        return;
    }
    if (global_or_callable_taken(model, node->text)) {
        ov_sem_report(run->diagnostics, OV_DIAG_ERROR, "OV2043", node,
                      "import local name '%s' conflicts with an existing symbol", node->text);
        return;
    }
    ov_semantic_import record{};
    record.module_name = module_name;
    record.version_constraint = constraint;
    record.symbol_name = symbol;
    record.local_name = node->text;
    record.kind = static_cast<int32_t>(kind);
    record.optional = optional ? 1 : 0;
    record.location = node->location;
    ov_sem_import_add(model, &record);

    // The signature of the imported routine is not known during this analysis, so the callables
    // below accept from zero to an unbounded number of arguments. Functions, natives and built-ins
    // return ANY, and a procedure returns VOID.
    constexpr uint64_t kAny = OV_BUILTIN_UNBOUNDED;
    switch (kind) {
        case OV_MODULE_SYMBOL_FUNCTION:
        case OV_MODULE_SYMBOL_NATIVE:
            ov_sem_callable_add(model, node->text, OV_SYMBOL_FUNCTION, OV_TYPE_ANY, &node->location,
                                0, kAny, SEM_ORIGIN_IMPORT);
            break;
        case OV_MODULE_SYMBOL_PROCEDURE:
            ov_sem_callable_add(model, node->text, OV_SYMBOL_PROCEDURE, OV_TYPE_VOID,
                                &node->location, 0, kAny, SEM_ORIGIN_IMPORT);
            break;
        case OV_MODULE_SYMBOL_BUILTIN:
            ov_sem_callable_add(model, node->text, OV_SYMBOL_BUILTIN, OV_TYPE_ANY, &node->location,
                                0, kAny, SEM_ORIGIN_IMPORT);
            break;
        case OV_MODULE_SYMBOL_CLASS:
            // An imported class becomes a global symbol and gets no sem_class record here, since
            // there is no class node to point to. That is why sem_resolve_annotation searches the
            // imports as well as the class list when it meets a type name.
            ov_sem_scope_add_symbol(model->global, node->text, OV_SYMBOL_CLASS, OV_TYPE_OBJECT,
                                    &node->location)
                ->origin = SEM_ORIGIN_IMPORT;
            break;
        default:  // GLOBAL
            // The origin is what later tells this symbol from a PUBLIC of the module itself, as
            // both have the same symbol kind. resolve_exports depends on it to refuse the export
            // of an imported GLOBAL.
            ov_sem_scope_add_symbol(model->global, node->text, OV_SYMBOL_PUBLIC, OV_TYPE_ANY,
                                    &node->location)
                ->origin = SEM_ORIGIN_IMPORT;
            break;
    }
}

// Only a repeated MODULE is dropped. One that is misplaced, badly named or badly versioned is
// reported and still stored, so a single mistake does not also bring the OV2049 error about a
// missing MODULE, and a second declaration is still recognised as a repeat.
void declare_module(analysis_run *run, const ov_ast_node *node, bool other_declaration_seen) {
    ov_semantic_model *model = run->model;
    if (model->module_name != nullptr) {
        ov_sem_report(run->diagnostics, OV_DIAG_ERROR, "OV2040", node, "%s",
                      "a source file may contain only one MODULE declaration");
        return;
    }
    if (other_declaration_seen) {
        ov_sem_report(run->diagnostics, OV_DIAG_ERROR, "OV2041", node, "%s",
                      "MODULE must appear before imports, exports, routines, and classes");
    }
    const char *name = ov_sem_text(node);
    if (!is_valid_dotted_name(name)) {
        ov_sem_report(run->diagnostics, OV_DIAG_ERROR, "OV2047", node,
                      "invalid module name '%s'; use dot-separated identifiers", name);
    }
    // A MODULE without a version counts as 0.0.0, so the stored version is never empty.
    const char *version = has_text(node->type_name) ? node->type_name : "0.0.0";
    if (!ov_semver_is_valid(version)) {
        ov_sem_report(run->diagnostics, OV_DIAG_ERROR, "OV2048", node,
                      "invalid module version '%s'; expected MAJOR.MINOR.PATCH", version);
    }
    model->module_name = ov_xstrdup(name);
    model->module_version = ov_xstrdup(version);
}

// Imports and exports are handled in source order, so of two clashing names the earlier one wins.
// Two flags are kept because they answer different questions: any declaration before MODULE makes
// it misplaced, but only an IMPORT or EXPORT makes a MODULE necessary. A MODULE does not set the
// flags, so a repeated one is reported as a repeat and not also as misplaced.
void declare_module_items(analysis_run *run) {
    bool import_or_export_seen = false;
    bool other_declaration_seen = false;
    const ov_ast_node *program = run->program;
    for (uint64_t i = 0; i < program->child_count; ++i) {
        const ov_ast_node *child = program->children[i];
        if (child == nullptr) {
            continue;
        }
        switch (child->kind) {
            case OV_AST_MODULE_DECL:
                declare_module(run, child, other_declaration_seen);
                break;
            case OV_AST_IMPORT_DECL:
                import_or_export_seen = true;
                other_declaration_seen = true;
                declare_import(run, child);
                break;
            case OV_AST_EXPORT_DECL:
                import_or_export_seen = true;
                other_declaration_seen = true;
                declare_export(run, child);
                break;
            default:
                other_declaration_seen = true;
                break;
        }
    }
    // Tested after the walk, so it fires only when the source has no MODULE at all. A MODULE that
    // follows an IMPORT has been reported as OV2041 by then and does not get this second error.
    if (import_or_export_seen && run->model->module_name == nullptr && run->diagnostics) {
        ov_diag_add_ex(run->diagnostics, OV_DIAG_ERROR, "OV2049", &program->location, 1, "%s",
                       "IMPORT and EXPORT declarations require a preceding MODULE declaration");
    }
}

// ---------------------------------------------------------------------------
// Classes

void declare_classes(analysis_run *run) {
    ov_semantic_model *model = run->model;
    const ov_ast_node *program = run->program;
    for (uint64_t i = 0; i < program->child_count; ++i) {
        const ov_ast_node *node = program->children[i];
        if (node == nullptr || node->kind != OV_AST_CLASS_DECL) {
            continue;
        }
        const char *name = ov_sem_text(node);
        if (ov_semantic_find_import(model, name, nullptr, nullptr) ||
            ov_sem_callable_find(model, name) != nullptr) {
            ov_sem_report(run->diagnostics, OV_DIAG_ERROR, "OV2043", node,
                          "class '%s' conflicts with imported or callable symbol of the same name",
                          name);
            continue;
        }
        const sem_class *earlier = ov_sem_class_find(model, name);
        if (earlier != nullptr) {
            ov_sem_report(run->diagnostics, OV_DIAG_ERROR, "OV2021", node,
                          "duplicate class '%s'; names are case-insensitive (previous declaration "
                          "at %s:%d:%d)",
                          name, ov_sem_source_name(&earlier->node->location),
                          earlier->node->location.line, earlier->node->location.column);
            continue;
        }
        char scope_name[kClassScopeName];
        snprintf(scope_name, sizeof scope_name, "class:%s", name);
        // The parent is the global scope for now; declare_class_members replaces it with the
        // base's scope when the class names a known base.
        sem_scope *scope = ov_sem_scope_new(model, scope_name, model->global, SEM_SCOPE_CLASS);
        // THIS enters the scope before any member does, so a property or method of that name is
        // reported as a duplicate. It has a value from the start, as a parameter does, and is
        // therefore marked assigned.
        sem_symbol *self = ov_sem_scope_add_symbol(scope, "THIS", OV_SYMBOL_PARAMETER,
                                                   OV_TYPE_OBJECT, &node->location);
        self->assigned = 1;
        ov_sem_class_member_note(model, self);
        ov_sem_class_add(model, node, scope);
    }
}

// Links each class to its base and fills its scope. An unknown base is reported and the class
// carries on as one without a base. The links are set without looking for cycles, so until
// check_class_cycles has run, following base or scope->parent may never end.
void declare_class_members(analysis_run *run) {
    ov_semantic_model *model = run->model;
    for (uint64_t c = 0; c < model->class_count; ++c) {
        sem_class *record = model->classes[c];
        const ov_ast_node *node = record->node;
        if (has_text(node->type_name)) {
            sem_class *base = ov_sem_class_find(model, node->type_name);
            if (base != nullptr) {
                record->base = base->node;
                // Chains the scopes so that a lookup climbs from the class to its bases and then
                // to the global scope: with C derived from B and B from A, the order is C, B, A,
                // global.
                record->scope->parent = base->scope;
            } else {
                ov_sem_report(run->diagnostics, OV_DIAG_ERROR, "OV2022", node,
                              "unknown base class '%s' for class '%s'", node->type_name,
                              ov_sem_text(node));
            }
        }
        for (uint64_t i = 0; i < node->child_count; ++i) {
            const ov_ast_node *member = node->children[i];
            if (member == nullptr ||
                (member->kind != OV_AST_PROPERTY_DECL && member->kind != OV_AST_METHOD_DECL)) {
                continue;
            }
            const char *name = ov_sem_text(member);
            // Only the class's own scope is searched, because repeating an inherited name can be a
            // valid override; check_inherited_conflicts decides that once every class has its
            // members. Of two equal names in one class the first keeps the symbol.
            if (ov_sem_scope_find_own(record->scope, name) != nullptr) {
                ov_sem_report(run->diagnostics, OV_DIAG_ERROR, "OV2023", member,
                              "duplicate member '%s' in class '%s'", name, ov_sem_text(node));
                continue;
            }
            uint32_t type = sem_resolve_annotation(model, run->diagnostics, member);
            bool is_property = member->kind == OV_AST_PROPERTY_DECL;
            sem_symbol *symbol = ov_sem_scope_add_symbol(
                record->scope, name, is_property ? OV_SYMBOL_PROPERTY : OV_SYMBOL_METHOD, type,
                &member->location);
            symbol->async = (member->flags & OV_AST_FLAG_ASYNC) != 0 ? 1 : 0;
            ov_sem_class_member_note(model, symbol);
        }
    }
}

// The record stores the base's tree node, so the way back to its sem_class goes through the name.
// Null when the class has no base, which is also the state check_class_cycles leaves behind where
// it cuts a cycle.
sem_class *base_record(const ov_semantic_model *model, const sem_class *record) {
    return record->base != nullptr ? ov_sem_class_find(model, record->base->text) : nullptr;
}

// Whether each class's base chain ends at a class without a base (false when
// it runs into a cycle), by class index. Each class is walked over once: a
// walk stops at the first class whose answer is known.
std::vector<bool> base_chains_end(const ov_semantic_model *model) {
    // kOnPath marks classes of the walk in progress and turns into kEnds or kCycles when that walk
    // is over. With A derived from B, B from C and C from B, the walk from A marks all three and
    // stops at B, which is still kOnPath, so all three become kCycles, A included although it lies
    // outside the cycle.
    enum : uint8_t { kUnknown, kOnPath, kEnds, kCycles };
    std::vector<uint8_t> state(model->class_count, kUnknown);
    std::vector<uint64_t> path;
    for (uint64_t c = 0; c < model->class_count; ++c) {
        path.clear();
        const sem_class *at = model->classes[c];
        while (at != nullptr && state[at->index] == kUnknown) {
            state[at->index] = kOnPath;
            path.push_back(at->index);
            at = base_record(model, at);
        }
        // Running out of bases or reaching a class known to end means that the whole path ends.
        // Stopping at kOnPath or at kCycles means that none of it does.
        uint8_t answer = at == nullptr || state[at->index] == kEnds ? kEnds : kCycles;
        for (uint64_t index : path) {
            state[index] = answer;
        }
    }
    std::vector<bool> ends(model->class_count);
    for (uint64_t c = 0; c < model->class_count; ++c) {
        ends[c] = state[c] == kEnds;
    }
    return ends;
}

// For every symbol of every class whose chain ends, the first symbol of its
// name along the chain of its base (as ov_sem_scope_lookup from the base's
// scope finds it), or null for a class left out; indexed like the symbols,
// class by class. The classes are visited depth first from the roots, keeping
// per name the stack of symbols declared along the path from the root: the
// top is the nearest, so each answer costs one probe whatever the chain's
// length.
std::vector<std::vector<const sem_symbol *>> inherited_symbols(
    const ov_semantic_model *model, const std::vector<bool> &ends) {
    std::vector<std::vector<const sem_symbol *>> found(model->class_count);
    std::vector<std::vector<uint64_t>> derived(model->class_count);
    std::vector<uint64_t> pending;
    // Sorts the classes into roots and lists of derived classes. If a chain ends, so does the
    // chain of its base, so each class kept here hangs below some root and will be visited. Going
    // through the indexes backwards makes the stack give out lower indexes first among roots and
    // among siblings.
    for (uint64_t c = model->class_count; c-- > 0;) {
        if (!ends[c]) {
            continue;
        }
        const sem_class *base = base_record(model, model->classes[c]);
        if (base != nullptr) {
            derived[base->index].push_back(c);
        } else {
            pending.push_back(c);
        }
    }
    // The keys refer to the symbols' upper_name text without copying it. That holds because this
    // function only reads the model, so the text stays in place as long as the map is in use.
    std::unordered_map<std::string_view, std::vector<const sem_symbol *>> along;
    // An entry below kLeave marks a class entered; kLeave + c marks leaving it.
    const uint64_t kLeave = model->class_count;
    while (!pending.empty()) {
        uint64_t entry = pending.back();
        pending.pop_back();
        // With three classes, 0 to 2 mean entering a class and 3 to 5 leaving it. If 1 and 2
        // derive from 0, the entries come off the stack as 0, 1, 4, 2, 5, 3, so the symbols of 1
        // are gone before 2 is entered.
        if (entry >= kLeave) {
            const sem_scope *scope = model->classes[entry - kLeave]->scope;
            for (uint64_t i = 0; i < scope->count; ++i) {
                // Takes back exactly one entry for each symbol pushed on entry, which leaves the
                // stacks as they were before the class. The emptied vectors stay in the map, so
                // the search below must test for an empty stack as well as for a missing key.
                along[scope->symbols[i]->upper_name].pop_back();
            }
            continue;
        }
        const sem_scope *scope = model->classes[entry]->scope;
        std::vector<const sem_symbol *> &answers = found[entry];
        answers.resize(scope->count);
        // The answers are read before the class pushes its own symbols; the other way round, each
        // symbol would find itself or a namesake from its own class. When no class above declares
        // the name, the global scope is asked, as it is the end of each chain.
        for (uint64_t i = 0; i < scope->count; ++i) {
            const sem_symbol *symbol = scope->symbols[i];
            auto stack = along.find(symbol->upper_name);
            answers[i] = stack != along.end() && !stack->second.empty()
                             ? stack->second.back()
                             : ov_sem_scope_find_own(model->global, symbol->name);
        }
        // Pushed last to first, so that a name declared twice in one scope
        // answers with its first symbol, as a lookup would.
        for (uint64_t i = scope->count; i-- > 0;) {
            along[scope->symbols[i]->upper_name].push_back(scope->symbols[i]);
        }
        // The leaving entry goes below the derived classes on the stack, so it is reached only
        // after the whole subtree has been visited and this class's symbols are visible to all of
        // it.
        pending.push_back(kLeave + entry);
        for (uint64_t child : derived[entry]) {
            pending.push_back(child);
        }
    }
    return found;
}

// Members that clash with an inherited name: only a METHOD may override a
// METHOD. A class whose base chain runs into a cycle is left to the cycle
// check: its chain would only lead back to its own members.
void check_inherited_conflicts(analysis_run *run) {
    ov_semantic_model *model = run->model;
    const std::vector<bool> ends = base_chains_end(model);
    const std::vector<std::vector<const sem_symbol *>> inherited = inherited_symbols(model, ends);
    for (uint64_t c = 0; c < model->class_count; ++c) {
        sem_class *record = model->classes[c];
        // A class without a base inherits nothing. Its answers can still name a global symbol,
        // because the search falls back to that scope, so they must not be read as conflicts.
        if (record->base == nullptr || !ends[c]) {
            continue;
        }
        for (uint64_t i = 0; i < record->scope->count; ++i) {
            const sem_symbol *member = record->scope->symbols[i];
            // Leaves out THIS, which each class scope declares as a parameter; without this test
            // every derived class would clash with the THIS of its base.
            if (member->kind != OV_SYMBOL_PROPERTY && member->kind != OV_SYMBOL_METHOD) {
                continue;
            }
            const sem_symbol *found = inherited[c][i];
            // A METHOD over an inherited METHOD passes, and their parameters and result types are
            // not compared here. A PROPERTY over an inherited PROPERTY, or a mix of the two kinds,
            // is an error, and so is a member of a derived class that bears the name of an
            // imported GLOBAL or CLASS, since the chain ends in the global scope.
            if (found == nullptr ||
                (member->kind == OV_SYMBOL_METHOD && found->kind == OV_SYMBOL_METHOD)) {
                continue;
            }
            if (run->diagnostics != nullptr) {
                ov_diag_add_ex(
                    run->diagnostics, OV_DIAG_ERROR, "OV2023", &member->location,
                    strlen(member->name), "member '%s' in class '%s' conflicts with inherited %s",
                    member->name, ov_sem_text(record->node), ov_symbol_kind_name(found->kind));
            }
        }
    }
}

// Cycle check without recursion (a base chain may be as long as the class
// list). The class at which the walk meets a class already on its path is the
// one reported, and that class loses its base: this breaks the cycle itself,
// also when the walk entered it from a class outside the cycle.
void check_class_cycles(analysis_run *run) {
    ov_semantic_model *model = run->model;
    std::vector<sem_class *> path;
    for (uint64_t c = 0; c < model->class_count; ++c) {
        path.clear();
        sem_class *at = model->classes[c];
        // In visit, 0 means not seen, 1 on the current path and 2 finished. With C derived from A,
        // A from B and B from A, the walk from C passes C, A and B and meets A again: A is
        // reported and loses its base, leaving B derived from A. A walk that stops at a 2 has
        // nothing to report, because everything beyond was checked before.
        while (at != nullptr && at->visit == 0) {
            at->visit = 1;
            path.push_back(at);
            at = base_record(model, at);
        }
        if (at != nullptr && at->visit == 1) {
            ov_sem_report(run->diagnostics, OV_DIAG_ERROR, "OV2024", at->node,
                          "cyclic class inheritance involving '%s'", ov_sem_text(at->node));
            // Both links have to be cut: base_record follows base, while name lookup follows the
            // parent scope. With only one of them reset, the other would still lead round the
            // cycle.
            at->base = nullptr;
            at->scope->parent = model->global;
        }
        for (sem_class *visited : path) {
            visited->visit = 2;
        }
    }
    // Set only now, when each cycle has been cut and every base chain is finite.
    model->class_chains_end = true;
}

// Makes a routine record for each METHOD node of each accepted class. It goes by the tree and not
// by the class's symbols, so a method refused as a duplicate member still has its body analysed.
// Methods come before the module's own routines in the list, and their bodies are analysed in that
// order.
void declare_method_routines(analysis_run *run) {
    ov_semantic_model *model = run->model;
    for (uint64_t c = 0; c < model->class_count; ++c) {
        sem_class *record = model->classes[c];
        const ov_ast_node *node = record->node;
        for (uint64_t i = 0; i < node->child_count; ++i) {
            const ov_ast_node *member = node->children[i];
            if (member == nullptr || member->kind != OV_AST_METHOD_DECL) {
                continue;
            }
            char scope_name[kMethodScopeName];
            snprintf(scope_name, sizeof scope_name, "method:%s.%s", ov_sem_text(node),
                     ov_sem_text(member));
            sem_routine *routine = ov_sem_routine_add(model);
            routine->declaration = member;
            routine->body = last_child_of_kind(member, OV_AST_BLOCK);
            routine->header_parameters = header_parameters(member);
            routine->class_node = node;
            // The class scope is the parent, so a name in a method is searched among its own
            // variables first, then in the class, its bases and the global scope.
            routine->scope = ov_sem_scope_new(model, scope_name, record->scope, SEM_SCOPE_ROUTINE);
            // A declared result type makes the method count as a function, and analyze_bodies then
            // demands a returned value on every path. A method without one has result ANY and may
            // simply run off its end.
            bool typed = has_text(member->type_name);
            routine->result_type =
                typed ? sem_resolve_annotation(model, run->diagnostics, member) : OV_TYPE_ANY;
            routine->function = typed ? 1 : 0;
            routine->method = 1;
            routine->async = (member->flags & OV_AST_FLAG_ASYNC) != 0 ? 1 : 0;
        }
    }
}

// ---------------------------------------------------------------------------
// Routines and parameters

void declare_routines(analysis_run *run) {
    ov_semantic_model *model = run->model;
    const ov_ast_node *program = run->program;
    for (uint64_t i = 0; i < program->child_count; ++i) {
        const ov_ast_node *node = program->children[i];
        if (node == nullptr ||
            (node->kind != OV_AST_FUNCTION_DECL && node->kind != OV_AST_PROCEDURE_DECL)) {
            continue;
        }
        const char *name = ov_sem_text(node);
        bool is_function = node->kind == OV_AST_FUNCTION_DECL;
        bool is_async = (node->flags & OV_AST_FLAG_ASYNC) != 0;
        if (is_async && ov_ascii_iequal(name, "Main")) {
            ov_sem_report(run->diagnostics, OV_DIAG_ERROR, "OV2032", node, "%s",
                          "application entry routine 'Main' cannot be ASYNC");
        }
        uint32_t type = OV_TYPE_VOID;
        if (is_function) {
            type = sem_resolve_annotation(model, run->diagnostics, node);
        } else if (has_text(node->type_name)) {
            ov_sem_report(run->diagnostics, OV_DIAG_ERROR, "OV2010", node,
                          "PROCEDURE '%s' cannot declare a return type", name);
        }
        int64_t callable = -1;
        const sem_class *same_class = ov_sem_class_find(model, name);
        // Finds earlier routines, imported callables and the built-ins that may not be replaced.
        // The replaceable ones are not registered yet, so a routine with such a name passes here
        // and register_builtins later skips the table row.
        const sem_symbol *earlier = ov_sem_callable_find(model, name);
        if (same_class != nullptr) {
            ov_sem_report(run->diagnostics, OV_DIAG_ERROR, "OV2021", node,
                          "routine '%s' conflicts with class '%s'", name,
                          ov_sem_text(same_class->node));
        } else if (earlier != nullptr) {
            ov_sem_report(run->diagnostics, OV_DIAG_ERROR, "OV2001", node,
                          "duplicate routine '%s'; names are case-insensitive (previous %s at "
                          "%s:%d:%d)",
                          name, ov_symbol_kind_name(earlier->kind),
                          ov_sem_source_name(&earlier->location), earlier->location.line,
                          earlier->location.column);
        } else {
            // Taken before the add, so it is the index the new symbol is about to receive; -1
            // stays for a routine whose name was refused. The argument limits are zero until
            // declare_parameters has counted the parameters.
            callable = static_cast<int64_t>(model->callable_count);
            sem_symbol *symbol = ov_sem_callable_add(
                model, name, is_function ? OV_SYMBOL_FUNCTION : OV_SYMBOL_PROCEDURE, type,
                &node->location, 0, 0, SEM_ORIGIN_ROUTINE);
            symbol->async = is_async ? 1 : 0;
        }
        char scope_name[kRoutineScopeName];
        snprintf(scope_name, sizeof scope_name, "routine:%s", name);
        sem_routine *routine = ov_sem_routine_add(model);
        routine->declaration = node;
        routine->body = last_child_of_kind(node, OV_AST_BLOCK);
        routine->header_parameters = header_parameters(node);
        routine->scope = ov_sem_scope_new(model, scope_name, model->global, SEM_SCOPE_ROUTINE);
        routine->callable = callable;
        routine->result_type = type;
        routine->function = is_function ? 1 : 0;
        routine->async = is_async ? 1 : 0;
    }
}

// Turns one parameter list per routine into symbols and gives the callables their argument counts.
// It runs before any expression is analysed, so the counts are final by the time a call can be
// checked, even a call to a routine declared further down.
void declare_parameters(analysis_run *run) {
    ov_semantic_model *model = run->model;
    for (uint64_t r = 0; r < model->routine_count; ++r) {
        sem_routine *routine = model->routines[r];
        const ov_ast_node *body = routine->body;
        const ov_ast_node *statement = nullptr;
        uint64_t statement_index = 0;
        // Looks only at direct children of the body. The first statement is kept even if it is not
        // at the top, so its names are declared and misplacing it does not make each use of a
        // parameter an error as well; further ones are reported and their names ignored.
        for (uint64_t i = 0; body != nullptr && i < body->child_count; ++i) {
            const ov_ast_node *child = body->children[i];
            if (child == nullptr || child->kind != OV_AST_PARAMETERS) {
                continue;
            }
            if (statement == nullptr) {
                statement = child;
                statement_index = i;
            } else {
                ov_sem_report(run->diagnostics, OV_DIAG_ERROR, "OV2013", child, "%s",
                              "a routine may contain only one PARAMETERS or LPARAMETERS statement");
            }
        }
        routine->statement_parameters = statement;
        const char *name = ov_sem_text(routine->declaration);
        if (statement != nullptr && routine->header_parameters != nullptr) {
            ov_sem_report(run->diagnostics, OV_DIAG_ERROR, "OV2014", statement,
                          "routine '%s' cannot use both header parameters and a "
                          "PARAMETERS/LPARAMETERS statement",
                          name);
        }
        if (statement != nullptr && statement_index != 0) {
            ov_sem_report(run->diagnostics, OV_DIAG_ERROR, "OV2013", statement,
                          "PARAMETERS or LPARAMETERS must be the first statement in routine '%s'",
                          name);
        }
        // When both forms are present the header list wins, and the names of the statement are not
        // declared.
        const ov_ast_node *list =
            routine->header_parameters != nullptr ? routine->header_parameters : statement;
        for (uint64_t i = 0; list != nullptr && i < list->child_count; ++i) {
            const ov_ast_node *parameter = list->children[i];
            if (parameter == nullptr || parameter->kind != OV_AST_VAR_DECL) {
                continue;
            }
            // Searches the routine's own scope only, so a parameter may bear the name of a class
            // member or a global symbol and hides it inside the routine.
            const sem_symbol *earlier =
                ov_sem_scope_find_own(routine->scope, ov_sem_text(parameter));
            if (earlier != nullptr) {
                ov_sem_report(run->diagnostics, OV_DIAG_ERROR, "OV2002", parameter,
                              "duplicate parameter '%s'; names are case-insensitive (previous "
                              "declaration at %s:%d:%d)",
                              ov_sem_text(parameter), ov_sem_source_name(&earlier->location),
                              earlier->location.line, earlier->location.column);
                continue;
            }
            uint32_t type = sem_resolve_annotation(model, run->diagnostics, parameter);
            ov_sem_scope_add_symbol(routine->scope, ov_sem_text(parameter), OV_SYMBOL_PARAMETER,
                                    type, &parameter->location)
                ->assigned = 1;
            // Counts accepted names only: a list of a, b and A declares two parameters, and the
            // third is reported as a duplicate.
            ++routine->parameter_count;
        }
        if (routine->callable >= 0) {
            // Minimum and maximum are the same, so a call must pass exactly the declared number of
            // arguments.
            sem_symbol *callable = model->callables[routine->callable];
            callable->min_args = routine->parameter_count;
            callable->max_args = routine->parameter_count;
        }
    }
}

// ---------------------------------------------------------------------------
// Property initializers, PUBLIC variables, exports, bodies

void analyze_property_initializers(analysis_run *run) {
    ov_semantic_model *model = run->model;
    for (uint64_t c = 0; c < model->class_count; ++c) {
        sem_class *record = model->classes[c];
        const ov_ast_node *node = record->node;
        // The initializer runs as a method of the class without parameters.
        sem_routine stand_in{};
        stand_in.declaration = node;
        stand_in.class_node = node;
        stand_in.scope = record->scope;
        stand_in.callable = -1;
        stand_in.result_type = OV_TYPE_VOID;
        stand_in.method = 1;
        for (uint64_t i = 0; i < node->child_count; ++i) {
            const ov_ast_node *member = node->children[i];
            if (member == nullptr || member->kind != OV_AST_PROPERTY_DECL ||
                member->child_count == 0) {
                continue;
            }
            // A new context for each property, so nothing stored in the context carries over from
            // one initializer to the next.
            sem_context context{model, run->diagnostics, &stand_in, node, record->scope, 0};
            sem_value value = ov_sem_analyze_expression(&context, member->children[0]);
            uint32_t declared = sem_resolve_annotation(model, run->diagnostics, member);
            if (!ov_type_is_assignable(declared, value.type)) {
                ov_sem_report(run->diagnostics, OV_DIAG_ERROR, "OV2031", member,
                              "initializer for property '%s.%s' has type %s, expected %s",
                              ov_sem_text(node), ov_sem_text(member), ov_type_name(value.type),
                              ov_type_name(declared));
            }
        }
    }
}

// Calls `visit` for every node of the tree in source order (pre-order), with a
// heap stack. Code blocks hold expressions only and are not entered.
template <typename Visit>
void walk_statements(const ov_ast_node *root, Visit visit) {
    std::vector<const ov_ast_node *> stack;
    if (root != nullptr) {
        stack.push_back(root);
    }
    while (!stack.empty()) {
        const ov_ast_node *node = stack.back();
        stack.pop_back();
        if (!visit(node)) {
            continue;
        }
        // Children are pushed last to first so that the first comes off the stack first. With
        // children a and b, a and everything below it are visited before b.
        for (uint64_t i = node->child_count; i > 0; --i) {
            if (node->children[i - 1] != nullptr &&
                node->children[i - 1]->kind != OV_AST_CODE_BLOCK) {
                stack.push_back(node->children[i - 1]);
            }
        }
    }
}

// Walks the whole program, routine and method bodies included, so a PUBLIC inside any routine is a
// name of the entire module. As this happens before the bodies are analysed, a routine can use a
// PUBLIC that a later routine declares. Two routines that declare the same PUBLIC name clash, and
// the first keeps it.
void declare_public_variables(analysis_run *run) {
    ov_semantic_model *model = run->model;
    walk_statements(run->program, [&](const ov_ast_node *node) {
        if (node->kind != OV_AST_PUBLIC) {
            return true;
        }
        for (uint64_t i = 0; i < node->child_count; ++i) {
            const ov_ast_node *variable = node->children[i];
            if (variable == nullptr || variable->kind != OV_AST_VAR_DECL) {
                continue;
            }
            const sem_symbol *earlier = ov_sem_scope_find_own(model->global, ov_sem_text(variable));
            if (earlier != nullptr) {
                ov_sem_report(run->diagnostics, OV_DIAG_ERROR, "OV2002", variable,
                              "duplicate PUBLIC variable '%s' (previous declaration at %s:%d:%d)",
                              ov_sem_text(variable), ov_sem_source_name(&earlier->location),
                              earlier->location.line, earlier->location.column);
                continue;
            }
            uint32_t type = sem_resolve_annotation(model, run->diagnostics, variable);
            ov_sem_scope_add_symbol(model->global, ov_sem_text(variable), OV_SYMBOL_PUBLIC, type,
                                    &variable->location);
        }
        return false;
    });
}

// The names of the program's FUNCTION, PROCEDURE and CLASS declarations, one
// table each, so that every export is checked without a walk of the program.
struct top_level_names {
    static constexpr ov_ast_kind kinds[3] = {OV_AST_FUNCTION_DECL, OV_AST_PROCEDURE_DECL,
                                             OV_AST_CLASS_DECL};
    std::vector<const char *> names[3];
    sem_name_table tables[3] = {};
};

// The owner is the vector itself and not its storage, so entries stay valid while the vector
// grows. The vector object must not move while its table is in use.
const char *top_level_name(const void *owner, uint64_t index) {
    return (*static_cast<const std::vector<const char *> *>(owner))[index];
}

// Collects names straight from the tree, so a declaration that an earlier pass refused is
// included. An export of such a name still resolves and does not add a second error to the one
// already reported.
void top_level_names_build(top_level_names *found, const ov_ast_node *program) {
    for (uint64_t i = 0; i < program->child_count; ++i) {
        const ov_ast_node *child = program->children[i];
        for (uint32_t k = 0; child != nullptr && k < 3; ++k) {
            if (child->kind == top_level_names::kinds[k]) {
                found->names[k].push_back(child->text);
                ov_sem_name_table_add(&found->tables[k], found->names[k].size() - 1,
                                      &found->names[k], top_level_name);
            }
        }
    }
}

bool top_level_declaration_exists(const top_level_names *found, ov_ast_kind kind,
                                  const char *name) {
    for (uint32_t k = 0; k < 3; ++k) {
        if (top_level_names::kinds[k] == kind) {
            return ov_sem_name_table_find(&found->tables[k], name, &found->names[k],
                                          top_level_name) >= 0;
        }
    }
    return false;
}

// An export that does not resolve is reported and left out of the model, so
// that readers of the export list (slot binding) never see it.
void resolve_exports(analysis_run *run) {
    ov_semantic_model *model = run->model;
    top_level_names declared;
    if (model->export_count != 0) {
        top_level_names_build(&declared, run->program);
    }
    // Failures are only marked during the loop and removed in one step after it, so the index
    // keeps pointing at the right record while the loop runs.
    std::vector<uint8_t> keep(model->export_count, 1);
    for (uint64_t index = 0; index < model->export_count; ++index) {
        const ov_semantic_export &record = model->exports[index];
        const char *failure = nullptr;
        char message[1024];
        switch (record.kind) {
            case OV_MODULE_SYMBOL_NATIVE:
            case OV_MODULE_SYMBOL_BUILTIN:
                snprintf(message, sizeof message, "source modules cannot export %s binding '%s'",
                         ov_module_symbol_kind_name(static_cast<uint32_t>(record.kind)),
                         record.exported_name);
                failure = message;
                break;
            case OV_MODULE_SYMBOL_GLOBAL: {
                // Only a PUBLIC of this source: an imported GLOBAL has no storage
                // in this module that an export could name.
                const sem_symbol *symbol = ov_sem_scope_find_own(model->global, record.local_name);
                if (symbol == nullptr || symbol->kind != OV_SYMBOL_PUBLIC ||
                    symbol->origin == SEM_ORIGIN_IMPORT) {
                    snprintf(message, sizeof message,
                             "export '%s' does not resolve to local PUBLIC value '%s'",
                             record.exported_name, record.local_name);
                    failure = message;
                }
                break;
            }
            // Only FUNCTION, PROCEDURE and CLASS arrive here, since declare_export refused unknown
            // kinds and the cases above took the rest.
            default: {
                ov_ast_kind kind = record.kind == OV_MODULE_SYMBOL_FUNCTION ? OV_AST_FUNCTION_DECL
                                   : record.kind == OV_MODULE_SYMBOL_PROCEDURE
                                       ? OV_AST_PROCEDURE_DECL
                                       : OV_AST_CLASS_DECL;
                if (!top_level_declaration_exists(&declared, kind, record.local_name)) {
                    snprintf(message, sizeof message,
                             "export '%s' does not resolve to local %s '%s'", record.exported_name,
                             ov_module_symbol_kind_name(static_cast<uint32_t>(record.kind)),
                             record.local_name);
                    failure = message;
                }
                break;
            }
        }
        if (failure == nullptr) {
            continue;
        }
        if (run->diagnostics != nullptr) {
            ov_diag_add_text(run->diagnostics, OV_DIAG_ERROR, "OV2046", &record.location,
                             strlen(record.exported_name), failure);
        }
        keep[index] = 0;
    }
    ov_sem_exports_keep(model, keep);
    // The tables start out zeroed, so this loop also runs when there were no exports and nothing
    // was built.
    for (sem_name_table &table : declared.tables) {
        ov_sem_name_table_free(&table);
    }
}

// Comes last, when all classes, callables, parameters and PUBLIC variables are known, so a body
// may refer to anything in the module whatever the source order.
void analyze_bodies(analysis_run *run) {
    ov_semantic_model *model = run->model;
    for (uint64_t r = 0; r < model->routine_count; ++r) {
        sem_routine *routine = model->routines[r];
        sem_context context{model, run->diagnostics, routine, routine->class_node, routine->scope,
                            0};
        sem_flow flow = ov_sem_analyze_block(&context, routine->body);
        // completes means that control can reach the end of the body. A FUNCTION whose only RETURN
        // stands inside an IF without ELSE can get there and is reported, as is a METHOD with a
        // declared result type; procedures and untyped methods may end that way.
        if (flow.completes && routine->function) {
            ov_sem_report(run->diagnostics, OV_DIAG_ERROR, "OV2019", routine->declaration,
                          "not all control-flow paths in %s '%s' return a value",
                          routine->method ? "METHOD" : "FUNCTION",
                          ov_sem_text(routine->declaration));
        }
    }
}

// Each pass relies on those before it, and an error in one does not stop the next. All classes
// must exist before members are read, because an annotation may name any of them. Inherited names
// are compared while cycles are still in place, and the cycles are cut before any pass that
// analyses expressions.
void run_passes(void *argument) {
    analysis_run *run = static_cast<analysis_run *>(argument);
    declare_module_items(run);
    ov_sem_name_table_free(&run->export_names);
    declare_classes(run);
    declare_class_members(run);
    check_inherited_conflicts(run);
    check_class_cycles(run);
    declare_method_routines(run);
    declare_routines(run);
    register_builtins(run->model, 1);
    declare_parameters(run);
    analyze_property_initializers(run);
    declare_public_variables(run);
    resolve_exports(run);
    analyze_bodies(run);
}

// Turns a declaration's type word into a type. No annotation gives ANY; VOID or an unknown word is
// reported as OV2009 and gives OV_TYPE_ERROR, so the caller still has a type to store. A class
// name gives only OV_TYPE_OBJECT: for a variable annotated Customer, the result no longer says
// which class was meant.
uint32_t sem_resolve_annotation(ov_semantic_model *model, ov_diag *diagnostics,
                                const ov_ast_node *node) {
    if (node == nullptr || !has_text(node->type_name)) {
        return OV_TYPE_ANY;
    }
    const char *word = node->type_name;
    ov_type_kind kind = ov_type_from_name(word);
    if (kind == OV_TYPE_VOID) {
        ov_sem_report(
            diagnostics, OV_DIAG_ERROR, "OV2009", node, "VOID is not valid for %s '%s'",
            node->kind == OV_AST_FUNCTION_DECL ? "FUNCTION result" : "variable or parameter",
            has_text(node->text) ? node->text : "<unnamed>");
        return OV_TYPE_ERROR;
    }
    if (kind == OV_TYPE_UNKNOWN) {
        ov_semantic_import import{};
        if (ov_sem_class_find(model, word) != nullptr ||
            (ov_semantic_find_import(model, word, &import, nullptr) &&
             import.kind == OV_MODULE_SYMBOL_CLASS)) {
            return OV_TYPE_OBJECT;
        }
        // The diagnostic covers the declared name when there is one, and otherwise has the length
        // of the type word.
        uint64_t length = has_text(node->text) ? strlen(node->text) : strlen(word);
        ov_sem_report_length(diagnostics, OV_DIAG_ERROR, "OV2009", node, length,
                             "unknown type annotation '%s'", word);
        return OV_TYPE_ERROR;
    }
    return kind;
}

}  // namespace

// Declares the variables of one statement while a body is being analysed. They go into the
// routine's scope and not into one for the enclosing block, so the same name in two blocks of a
// routine is a duplicate, and so is a variable named like a parameter. A duplicate is reported and
// the first symbol stays.
void ov_sem_declare_storage_variables(sem_context *context, const ov_ast_node *node,
                                      uint32_t kind) {
    sem_scope *scope = context->routine->scope;
    ov_semantic_model *model = context->model;
    for (uint64_t i = 0; i < node->child_count; ++i) {
        const ov_ast_node *variable = node->children[i];
        if (variable == nullptr || variable->kind != OV_AST_VAR_DECL) {
            continue;
        }
        const char *name = ov_sem_text(variable);
        const sem_symbol *earlier = ov_sem_scope_find_own(scope, name);
        if (earlier != nullptr) {
            ov_sem_report(context->diagnostics, OV_DIAG_ERROR, "OV2002", variable,
                          "duplicate %s variable '%s'; names are case-insensitive (previous %s at "
                          "%s:%d:%d)",
                          ov_symbol_kind_name(kind), name, ov_symbol_kind_name(earlier->kind),
                          ov_sem_source_name(&earlier->location), earlier->location.line,
                          earlier->location.column);
            continue;
        }
        uint32_t type = sem_resolve_annotation(model, context->diagnostics, variable);
        // All PUBLIC variables are in the global scope before bodies are analysed, so the warning
        // does not depend on where the PUBLIC stands in the source. The variable is still declared
        // and hides the global one in this routine.
        const sem_symbol *global = ov_sem_scope_find_own(model->global, name);
        if (global != nullptr) {
            ov_sem_report(context->diagnostics, OV_DIAG_WARNING, "OVW2103", variable,
                          "%s variable '%s' shadows a PUBLIC variable declared at %s:%d:%d",
                          ov_symbol_kind_name(kind), name, ov_sem_source_name(&global->location),
                          global->location.line, global->location.column);
        }
        ov_sem_scope_add_symbol(scope, name, kind, type, &variable->location);
    }
}

// Tells whether the routine's own body, nested statements included, has a PUBLIC for this name,
// ignoring ASCII case. Nested declarations are skipped, because a PUBLIC in there belongs to
// another routine. A routine without a body gives false.
bool ov_sem_routine_declares_public(const sem_routine *routine, const char *name) {
    bool found = false;
    walk_statements(routine->body, [&](const ov_ast_node *node) {
        // The walk has no early exit, so after a match each node still on the stack is turned away
        // here without its children being visited.
        if (found) {
            return false;
        }
        switch (node->kind) {
            case OV_AST_FUNCTION_DECL:
            case OV_AST_PROCEDURE_DECL:
            case OV_AST_CLASS_DECL:
            case OV_AST_METHOD_DECL:
                return false;
            case OV_AST_PUBLIC:
                for (uint64_t i = 0; i < node->child_count; ++i) {
                    const ov_ast_node *variable = node->children[i];
                    if (variable != nullptr && variable->kind == OV_AST_VAR_DECL &&
                        ov_ascii_iequal(variable->text, name)) {
                        found = true;
                    }
                }
                return false;
            default:
                return true;
        }
    });
    return found;
}

ov_semantic_model *ov_semantic_analyze(const ov_ast_node *program, ov_diag *diagnostics) {
    ov_semantic_model *model = ov_sem_model_new();
    // Built-ins that may not be replaced go in before the tree is looked at, so that imports,
    // classes and routines of the same name find them and are refused. For the same reason, the
    // model returned for an unusable tree contains them too.
    register_builtins(model, 0);
    if (program == nullptr || program->kind != OV_AST_PROGRAM) {
        if (diagnostics != nullptr) {
            const ov_source_location location = {"<source>", 0, 1, 1};
            ov_diag_add_ex(diagnostics, OV_DIAG_ERROR, "OV2000", &location, 1, "%s",
                           "semantic analyzer expected a Program AST");
        }
        return model;
    }
    // Lives on this stack frame with a zeroed export table, and the passes reach it by pointer, so
    // they must have finished before this function returns the model.
    analysis_run run{program, diagnostics, model, {}};
    // The passes recurse along the tree; a deep tree gets a stack to match.
    ov_compiler_run_with_depth(ov_compiler_tree_depth(program), run_passes, &run);
    return model;
}
