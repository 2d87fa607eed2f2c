// The semantic model's records: scopes, symbols, callables, routines, classes,
// imports and exports; the exported accessors; did-you-mean suggestions; and
// the reporting helpers every analysis file uses.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "compiler/semantic_internal.h"
#include "runtime/platform/platform.h"
#include "vm/builtins.h"
#include "vm/types.h"

namespace {

// Grows a pointer or record array to take one more element: first capacity,
// then doubling. Running out of memory ends the process.
template <typename T>
void sem_reserve_one(T *&items, uint64_t count, uint64_t &capacity, uint64_t first) {
    // The caller stores at items[count] and raises the count itself, so this must run before each
    // store. With count 8 and capacity 8 the array becomes 16 long first.
    if (count < capacity) {
        return;
    }
    uint64_t next = capacity == 0 ? first : capacity * 2;
    // `items` is a reference, so the caller's pointer follows the move, but other pointers into
    // the old array go stale. Scopes, symbols and classes are held by pointer and keep their
    // addresses; imports and exports are held by value and move.
    items = static_cast<T *>(ov_xrealloc(items, static_cast<size_t>(next) * sizeof(T)));
    capacity = next;
}

// Both strings are the symbol's own copies, made in symbol_new, so no other record may free them.
void symbol_free(sem_symbol *symbol) {
    if (symbol == nullptr) {
        return;
    }
    free(symbol->name);
    free(symbol->upper_name);
    free(symbol);
}

// The allocation is zeroed, so fields not set here start as 0 or null. A null name becomes an
// empty string, which lets the name tables and the suggestion search read names without a null
// check.
sem_symbol *symbol_new(const char *name, uint32_t kind, uint32_t type,
                       const ov_source_location *location) {
    sem_symbol *symbol = static_cast<sem_symbol *>(ov_xcalloc(1, sizeof(sem_symbol)));
    symbol->name = ov_xstrdup(name != nullptr ? name : "");
    symbol->upper_name = ov_ascii_upper_dup(symbol->name);
    symbol->kind = kind;
    symbol->type = type;
    if (location != nullptr) {
        symbol->location = *location;
    }
    return symbol;
}

// The parent is left alone: the model's flat list owns each scope, and a parent is only a link.
void scope_free(sem_scope *scope) {
    for (uint64_t i = 0; i < scope->count; ++i) {
        symbol_free(scope->symbols[i]);
    }
    free(scope->symbols);
    ov_sem_name_table_free(&scope->names);
    free(scope->name);
    free(scope);
}

// Import and export records hold their strings as const pointers although the model owns the
// copies, so the const has to be cast away to free them.
void free_text(const char *text) {
    free(const_cast<char *>(text));
}

// Edit distance of two names with ASCII case folded, or `limit + 1` when it
// exceeds `limit`. Only cells within `limit` of the diagonal can stay within
// the limit, so the work is linear in the name length whatever the input.
uint64_t bounded_distance(const char *a, const char *b, uint64_t limit) {
    uint64_t la = strlen(a);
    uint64_t lb = strlen(b);
    uint64_t over = limit + 1;
    // One edit changes the length by at most one, so the length gap is a lower bound on the
    // distance. With limit 1, "ab" against "abcd" returns 2 at once.
    if ((la > lb ? la - lb : lb - la) > limit) {
        return over;
    }
    // Two rows are enough because a cell depends only on the row above and the cell to its left.
    // `over` marks a cell as too far away, which is how cells outside the band must read.
    std::vector<uint64_t> previous(lb + 1, over);
    std::vector<uint64_t> current(lb + 1, over);
    for (uint64_t j = 0; j <= lb && j <= limit; ++j) {
        previous[j] = j;
    }
    for (uint64_t i = 1; i <= la; ++i) {
        // Row i covers columns i - limit to i + limit, cut to the name. With limit 2 and lb 6, row
        // 5 covers columns 3 to 6.
        uint64_t from = i > limit ? i - limit : 0;
        uint64_t to = i + limit < lb ? i + limit : lb;
        // After the swap this row still holds values from two rows back. The first cell in the
        // band reads its left neighbour, which must say `over` and not an old distance.
        std::fill(current.begin(), current.end(), over);
        // Column 0 means deleting the first i characters of `a`, at cost i. The loop then starts
        // at 1 because it reads column j - 1.
        if (from == 0) {
            current[0] = i;
            from = 1;
        }
        uint64_t best_in_row = over;
        for (uint64_t j = from; j <= to; ++j) {
            unsigned char ca = ov_ascii_to_upper(static_cast<unsigned char>(a[i - 1]));
            unsigned char cb = ov_ascii_to_upper(static_cast<unsigned char>(b[j - 1]));
            // The cheapest of three ways in: match or replace from the diagonal, drop a character
            // of `a` from above, or insert one of `b` from the left.
            uint64_t cost = previous[j - 1] + (ca == cb ? 0 : 1);
            if (previous[j] + 1 < cost) {
                cost = previous[j] + 1;
            }
            if (current[j - 1] + 1 < cost) {
                cost = current[j - 1] + 1;
            }
            current[j] = cost < over ? cost : over;
            if (current[j] < best_in_row) {
                best_in_row = current[j];
            }
        }
        // Column 0 is set outside the inner loop and has to count too. For "x" against an empty
        // name no inner cell runs, and without this the distance of 1 would come back as 2.
        if (current[0] < best_in_row) {
            best_in_row = current[0];
        }
        // The smallest value of a row never drops in the next one, so once it passes the limit the
        // final distance must pass it as well.
        if (best_in_row > limit) {
            return over;
        }
        previous.swap(current);
    }
    // The swap has left the last finished row in `previous`. With an empty `a` that is row zero,
    // whose value is simply lb.
    return previous[lb] <= limit ? previous[lb] : over;
}

// Scales the tolerance with the longer name: up to 4 characters allow 1 edit, 5 to 8 allow 2, and
// longer names 3. "cnt" against "count" is measured by length 5, so its 2 insertions are accepted.
uint64_t suggestion_limit(const char *a, const char *b) {
    size_t la = strlen(a);
    size_t lb = strlen(b);
    size_t longer = la > lb ? la : lb;
    if (longer < 5) {
        return 1;
    }
    return longer <= 8 ? 2 : 3;
}

// Offers one candidate; keeps it when strictly better than the best so far. An
// exact match is no suggestion: naming the same word back helps nobody.
void offer(const char *candidate, const char *name, const char **best, uint64_t *best_distance) {
    uint64_t limit = suggestion_limit(candidate, name);
    uint64_t distance = bounded_distance(candidate, name, limit);
    if (distance == 0 || distance > limit) {
        return;
    }
    // Ties keep the earlier candidate, so the order in which callers offer names decides between
    // equals. `best_distance` has no meaning until `best` is set.
    if (*best == nullptr || distance < *best_distance) {
        *best = candidate;
        *best_distance = distance;
    }
}

// Without a diagnostics sink the message is dropped. The caller that started `args` also ends it.
void report_v(ov_diag *diagnostics, ov_diag_severity severity, const char *code,
              const ov_ast_node *node, uint64_t length, const char *format, va_list args) {
    if (diagnostics == nullptr) {
        return;
    }
    ov_diag_add_exv(diagnostics, severity, code, node != nullptr ? &node->location : nullptr,
                    length, format, args);
}

}  // namespace

// ---------------------------------------------------------------------------
// Name tables

namespace {

// Must fold case the same way as ov_ascii_iequal: two spellings that compare equal need the same
// hash, or a search would start at the wrong slot and miss the entry.
uint64_t folded_name_hash(const char *name) {
    return ov_ascii_folded_hash(name, strlen(name));
}

// Places `index` in the first empty slot of its probe sequence.
void name_table_place(sem_name_table *table, uint64_t index, uint64_t hash) {
    // The capacity is 32 doubled some number of times, so the mask acts as a remainder: with 32
    // slots, hash 35 lands in slot 3. Probing wraps from slot 31 to 0.
    uint64_t mask = table->capacity - 1;
    // Only an empty slot ends this loop, so the table must never be full; the half-full rule of
    // name_table_enter and name_table_resize sees to that.
    for (uint64_t at = hash & mask;; at = (at + 1) & mask) {
        if (table->slots[at] == 0) {
            // Stored as index + 1 so that a zeroed slot means empty and record 0 can still be told
            // apart.
            table->slots[at] = index + 1;
            return;
        }
    }
}

}  // namespace

// The index of the first record named `name` (ASCII case folded), or -1.
int64_t ov_sem_name_table_find(const sem_name_table *table, const char *name, const void *owner,
                               sem_name_of name_of) {
    if (name == nullptr) {
        return -1;
    }
    // No slots yet means the table is still short and is scanned in index order, which gives the
    // first match. A null candidate is a record that this table does not cover.
    if (table->capacity == 0) {
        for (uint64_t index = 0; index < table->records; ++index) {
            const char *candidate = name_of(owner, index);
            if (candidate != nullptr && ov_ascii_iequal(candidate, name)) {
                return static_cast<int64_t>(index);
            }
        }
        return -1;
    }
    // Entries are added but not taken out singly, so the first empty slot on the probe path proves
    // that the name is absent.
    uint64_t mask = table->capacity - 1;
    for (uint64_t at = folded_name_hash(name) & mask; table->slots[at] != 0;
         at = (at + 1) & mask) {
        uint64_t index = table->slots[at] - 1;
        if (ov_ascii_iequal(name_of(owner, index), name)) {
            return static_cast<int64_t>(index);
        }
    }
    return -1;
}

namespace {

// Room for `records` names at most half full, so probe sequences stay short.
void name_table_resize(sem_name_table *table, uint64_t records, const void *owner,
                       sem_name_of name_of) {
    // Starts at 32 and doubles until twice the records fit: 20 records need 40 slots and so get
    // 64.
    sem_name_table grown{};
    grown.capacity = 32;
    while (grown.capacity < records * 2) {
        grown.capacity *= 2;
    }
    grown.slots = static_cast<uint64_t *>(ov_xcalloc(grown.capacity, sizeof(uint64_t)));
    // `count` is the number of distinct names entered, while `records` is how far the owner's list
    // has been seen. Duplicates and records without a name make them differ.
    grown.count = table->count;
    grown.records = table->records;
    // The entries being moved already have distinct names, so each can go to its first free slot
    // without comparing.
    for (uint64_t i = 0; i < table->capacity; ++i) {
        if (table->slots[i] != 0) {
            uint64_t moved = table->slots[i] - 1;
            name_table_place(&grown, moved, folded_name_hash(name_of(owner, moved)));
        }
    }
    free(table->slots);
    *table = grown;
}

// Enters `index` unless an earlier record has its name, in one probe sequence.
void name_table_enter(sem_name_table *table, uint64_t index, const void *owner,
                      sem_name_of name_of) {
    const char *name = name_of(owner, index);
    if (name == nullptr) {
        return;
    }
    // The new entry is counted before the check. With 32 slots 16 names fit; the 17th makes 34 >
    // 32 and the table grows to 64.
    if ((table->count + 1) * 2 > table->capacity) {
        name_table_resize(table, table->count + 1, owner, name_of);
    }
    // Read after the possible resize, since a mask from the old capacity would search only part of
    // the new table.
    uint64_t mask = table->capacity - 1;
    uint64_t at = folded_name_hash(name) & mask;
    for (; table->slots[at] != 0; at = (at + 1) & mask) {
        // The earlier record keeps the name, so a search gives the same answer here as a scan in
        // index order.
        if (ov_ascii_iequal(name_of(owner, table->slots[at] - 1), name)) {
            return;
        }
    }
    table->slots[at] = index + 1;
    ++table->count;
}

}  // namespace

// The record must already be in the owner's array, because its name is read back through
// `name_of`. An index below `records` has been seen before and is ignored.
void ov_sem_name_table_add(sem_name_table *table, uint64_t index, const void *owner,
                           sem_name_of name_of) {
    if (index < table->records) {
        return;
    }
    // Indexes may be skipped. If an origin's table stands at 3 records and callable 7 arrives, it
    // moves to 8; callables 3 to 6 have other origins and give that table a null name.
    table->records = index + 1;
    if (table->capacity != 0) {
        name_table_enter(table, index, owner, name_of);
        return;
    }
    if (table->records <= SEM_NAME_TABLE_SCAN) {
        return;
    }
    // Past the scan: every record so far is entered, as a reserve does.
    ov_sem_name_table_reserve(table, table->records, owner, name_of);
}

void ov_sem_name_table_reserve(sem_name_table *table, uint64_t records, const void *owner,
                               sem_name_of name_of) {
    // Short tables stay in scanning mode, and a table that already has the room is left as it is,
    // so a reserve never shrinks one.
    if (records <= SEM_NAME_TABLE_SCAN || table->capacity >= records * 2) {
        return;
    }
    // Noted before the resize, which makes the capacity nonzero. A table that was already hashed
    // has its entries carried over by the resize and needs no second pass.
    bool scanning = table->capacity == 0;
    name_table_resize(table, records, owner, name_of);
    // Entered in index order, each name keeps its first record as the scan did.
    for (uint64_t i = 0; scanning && i < table->records; ++i) {
        name_table_enter(table, i, owner, name_of);
    }
}

// Only the slots belong to the table; names belong to the records. The reset leaves a valid empty
// table that can be filled or freed again.
void ov_sem_name_table_free(sem_name_table *table) {
    free(table->slots);
    *table = sem_name_table{};
}

namespace {

// This and the readers below cast `owner` back to its real type, so each table must be used with
// the same owner and reader throughout. Reading through the owner each time keeps the table valid
// when the record array moves.
const char *scope_symbol_name(const void *owner, uint64_t index) {
    return static_cast<const sem_scope *>(owner)->symbols[index]->name;
}

const char *callable_name(const void *owner, uint64_t index) {
    return static_cast<const ov_semantic_model *>(owner)->callables[index]->name;
}

// A table of one origin holds only some of the callables: the others have no
// name for it, so that a scan of its records passes over them.
template <sem_origin origin>
const char *callable_name_of(const void *owner, uint64_t index) {
    const sem_symbol *symbol = static_cast<const ov_semantic_model *>(owner)->callables[index];
    return symbol->origin == origin ? symbol->name : nullptr;
}

// Indexed by the origin's value, so the entries must follow the order of the enum, and callers
// check the range first.
const sem_name_of kCallableNameOfOrigin[SEM_ORIGIN_COUNT] = {
    callable_name_of<SEM_ORIGIN_SCOPE>,
    callable_name_of<SEM_ORIGIN_BUILTIN>,
    callable_name_of<SEM_ORIGIN_IMPORT>,
    callable_name_of<SEM_ORIGIN_ROUTINE>,
};

// Class names are read from the syntax node and not copied, so the nodes must live as long as
// class lookups are made.
const char *class_name(const void *owner, uint64_t index) {
    return static_cast<const ov_semantic_model *>(owner)->classes[index]->node->text;
}

const char *class_member_name(const void *owner, uint64_t index) {
    return static_cast<const ov_semantic_model *>(owner)->class_member_names[index];
}

const char *import_local_name(const void *owner, uint64_t index) {
    return static_cast<const ov_semantic_model *>(owner)->imports[index].local_name;
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

ov_semantic_model *ov_sem_model_new(void) {
    // Zeroed memory is the empty state that sem_reserve_one and the name tables expect: null
    // arrays with no count and no capacity.
    ov_semantic_model *model =
        static_cast<ov_semantic_model *>(ov_xcalloc(1, sizeof(ov_semantic_model)));
    // Made first, so it is also scopes[0]. The scope list owns it, and `global` is a second
    // pointer to the same scope.
    model->global = ov_sem_scope_new(model, "global-values", nullptr, SEM_SCOPE_GLOBAL);
    return model;
}

sem_scope *ov_sem_scope_new(ov_semantic_model *model, const char *name, sem_scope *parent,
                            sem_scope_kind kind) {
    sem_scope *scope = static_cast<sem_scope *>(ov_xcalloc(1, sizeof(sem_scope)));
    scope->name = ov_xstrdup(name);
    scope->parent = parent;
    scope->kind = kind;
    sem_reserve_one(model->scopes, model->scope_count, model->scope_capacity, 8);
    model->scopes[model->scope_count++] = scope;
    return scope;
}

// Does not refuse duplicates: a second symbol of the same name is stored, but lookups keep
// returning the first. A caller that cares has to ask ov_sem_scope_find_own before adding.
sem_symbol *ov_sem_scope_add_symbol(sem_scope *scope, const char *name, uint32_t kind,
                                    uint32_t type, const ov_source_location *location) {
    sem_symbol *symbol = symbol_new(name, kind, type, location);
    sem_reserve_one(scope->symbols, scope->count, scope->capacity, 8);
    scope->symbols[scope->count++] = symbol;
    ov_sem_name_table_add(&scope->names, scope->count - 1, scope, scope_symbol_name);
    return symbol;
}

sem_symbol *ov_sem_scope_find_own(const sem_scope *scope, const char *name) {
    if (scope == nullptr || name == nullptr) {
        return nullptr;
    }
    int64_t index = ov_sem_name_table_find(&scope->names, name, scope, scope_symbol_name);
    return index >= 0 ? scope->symbols[index] : nullptr;
}

// A chain without loops visits each scope at most once, so this bound never cuts a proper one
// short. It makes a walk over a circular parent chain end.
uint64_t ov_sem_chain_limit(const ov_semantic_model *model) {
    return model->scope_count + 1;
}

// Searches from the inside out, so an inner symbol hides an outer one of the same name.
sem_symbol *ov_sem_scope_lookup(const ov_semantic_model *model, const sem_scope *scope,
                                const char *name) {
    uint64_t steps = ov_sem_chain_limit(model);
    for (const sem_scope *at = scope; at != nullptr && steps > 0; at = at->parent, --steps) {
        ++model->scope_steps;
        // Class scopes lead only to their bases and then to the global scope.
        if (at->kind == SEM_SCOPE_CLASS && model->class_chains_end &&
            !ov_sem_class_member_known(model, name)) {
            // When no class has a member of this name, walking the bases cannot find it, so the
            // search goes straight to the global scope. This relies on members being recorded
            // through ov_sem_class_member_note.
            return ov_sem_scope_find_own(model->global, name);
        }
        sem_symbol *found = ov_sem_scope_find_own(at, name);
        if (found != nullptr) {
            return found;
        }
    }
    return nullptr;
}

// Ignores the origin: the callable added first under a name wins, so the order of adding matters.
sem_symbol *ov_sem_callable_find(const ov_semantic_model *model, const char *name) {
    int64_t index = ov_sem_name_table_find(&model->callable_names, name, model, callable_name);
    return index >= 0 ? model->callables[index] : nullptr;
}

// Returns an index into the shared callable list, not a position within the origin. It can find a
// callable that ov_sem_callable_find hides behind an earlier one of another origin.
int64_t ov_sem_callable_find_origin(const ov_semantic_model *model, const char *name,
                                    sem_origin origin) {
    if (origin >= SEM_ORIGIN_COUNT) {
        return -1;
    }
    return ov_sem_name_table_find(&model->callable_names_by_origin[origin], name, model,
                                  kCallableNameOfOrigin[origin]);
}

// Growing once up front saves repeated rehashing during a run of adds. The origin's table gets
// room for all callables, an upper bound on what it can hold.
void ov_sem_callables_reserve(ov_semantic_model *model, uint64_t more, sem_origin origin) {
    uint64_t records = model->callable_count + more;
    ov_sem_name_table_reserve(&model->callable_names, records, model, callable_name);
    if (origin < SEM_ORIGIN_COUNT) {
        ov_sem_name_table_reserve(&model->callable_names_by_origin[origin], records, model,
                                  kCallableNameOfOrigin[origin]);
    }
}

sem_symbol *ov_sem_callable_add(ov_semantic_model *model, const char *name, uint32_t kind,
                                uint32_t type, const ov_source_location *location,
                                uint64_t min_args, uint64_t max_args, sem_origin origin) {
    sem_symbol *symbol = symbol_new(name, kind, type, location);
    symbol->min_args = min_args;
    symbol->max_args = max_args;
    symbol->origin = origin;
    sem_reserve_one(model->callables, model->callable_count, model->callable_capacity, 16);
    model->callables[model->callable_count++] = symbol;
    // Both tables use this same index, and the symbol is already stored, as ov_sem_name_table_add
    // needs. An origin out of range enters only the shared table.
    uint64_t index = model->callable_count - 1;
    ov_sem_name_table_add(&model->callable_names, index, model, callable_name);
    if (origin < SEM_ORIGIN_COUNT) {
        ov_sem_name_table_add(&model->callable_names_by_origin[origin], index, model,
                              kCallableNameOfOrigin[origin]);
    }
    return symbol;
}

sem_routine *ov_sem_routine_add(ov_semantic_model *model) {
    sem_routine *routine = static_cast<sem_routine *>(ov_xcalloc(1, sizeof(sem_routine)));
    // Zero would name the first callable, so "none" has to be set explicitly.
    routine->callable = -1;
    sem_reserve_one(model->routines, model->routine_count, model->routine_capacity, 8);
    model->routines[model->routine_count++] = routine;
    return routine;
}

sem_class *ov_sem_class_add(ov_semantic_model *model, const ov_ast_node *node, sem_scope *scope) {
    sem_class *record = static_cast<sem_class *>(ov_xcalloc(1, sizeof(sem_class)));
    record->node = node;
    record->scope = scope;
    // Taken before the count rises, so it equals the position where the record is stored: the
    // first class gets 0.
    record->index = model->class_count;
    sem_reserve_one(model->classes, model->class_count, model->class_capacity, 8);
    model->classes[model->class_count++] = record;
    ov_sem_name_table_add(&model->class_names, model->class_count - 1, model, class_name);
    return record;
}

sem_class *ov_sem_class_find(const ov_semantic_model *model, const char *name) {
    int64_t index = ov_sem_name_table_find(&model->class_names, name, model, class_name);
    return index >= 0 ? model->classes[index] : nullptr;
}

// Keeps a pointer to the symbol's own name, so the symbol must outlive the list. Names repeated
// across classes are appended again, but the table holds one entry for each.
void ov_sem_class_member_note(ov_semantic_model *model, const sem_symbol *symbol) {
    sem_reserve_one(model->class_member_names, model->class_member_count,
                    model->class_member_capacity, 16);
    model->class_member_names[model->class_member_count++] = symbol->name;
    ov_sem_name_table_add(&model->class_member_table, model->class_member_count - 1, model,
                          class_member_name);
}

bool ov_sem_class_member_known(const ov_semantic_model *model, const char *name) {
    return ov_sem_name_table_find(&model->class_member_table, name, model, class_member_name) >=
           0;
}

namespace {

// A search measures the distance to many names, so the model allows a limited number of them,
// shared by scope and callable suggestions. After that a search reports no suggestion.
bool suggestion_allowed(ov_semantic_model *model) {
    if (model->suggestion_searches >= SEM_SUGGESTION_SEARCHES) {
        return false;
    }
    ++model->suggestion_searches;
    return true;
}

}  // namespace

// Inner scopes are offered first and so win ties. The returned text belongs to the symbol, and
// null means nothing was close enough.
const char *ov_sem_best_scope_suggestion(ov_semantic_model *model, const sem_scope *scope,
                                         const char *name) {
    if (!suggestion_allowed(model)) {
        return nullptr;
    }
    const char *best = nullptr;
    uint64_t best_distance = 0;
    uint64_t steps = ov_sem_chain_limit(model);
    for (const sem_scope *at = scope; at != nullptr && steps > 0; at = at->parent, --steps) {
        for (uint64_t i = 0; i < at->count; ++i) {
            offer(at->symbols[i]->name, name, &best, &best_distance);
        }
    }
    return best;
}

const char *ov_sem_best_callable_suggestion(ov_semantic_model *model, const char *name) {
    if (!suggestion_allowed(model)) {
        return nullptr;
    }
    const char *best = nullptr;
    uint64_t best_distance = 0;
    for (uint64_t i = 0; i < model->callable_count; ++i) {
        offer(model->callables[i]->name, name, &best, &best_distance);
    }
    return best;
}

// ---------------------------------------------------------------------------
// Reporting

const char *ov_sem_text(const ov_ast_node *node) {
    // A null node and a null text both give "", so operator code can pass the result straight to
    // strcmp.
    return node != nullptr && node->text != nullptr ? node->text : "";
}

const char *ov_sem_source_name(const ov_source_location *location) {
    return location != nullptr && location->source_name != nullptr ? location->source_name
                                                                   : "<source>";
}

void ov_sem_report(ov_diag *diagnostics, ov_diag_severity severity, const char *code,
                   const ov_ast_node *node, const char *format, ...) {
    // The marked length is that of the node's text, so a node with text "COUNT" marks 5
    // characters; without a text it marks one.
    uint64_t length = node != nullptr && node->text != nullptr ? strlen(node->text) : 1;
    va_list args;
    va_start(args, format);
    report_v(diagnostics, severity, code, node, length, format, args);
    va_end(args);
}

void ov_sem_error(sem_context *context, const char *code, const ov_ast_node *node,
                  const char *format, ...) {
    uint64_t length = node != nullptr && node->text != nullptr ? strlen(node->text) : 1;
    va_list args;
    va_start(args, format);
    report_v(context->diagnostics, OV_DIAG_ERROR, code, node, length, format, args);
    va_end(args);
}

// For callers whose span differs from the node's own text; the length is passed on unchanged.
void ov_sem_report_length(ov_diag *diagnostics, ov_diag_severity severity, const char *code,
                          const ov_ast_node *node, uint64_t length, const char *format, ...) {
    va_list args;
    va_start(args, format);
    report_v(diagnostics, severity, code, node, length, format, args);
    va_end(args);
}

// ---------------------------------------------------------------------------
// Exported accessors

void ov_semantic_model_free(ov_semantic_model *model) {
    if (model == nullptr) {
        return;
    }
    for (uint64_t i = 0; i < model->scope_count; ++i) {
        scope_free(model->scopes[i]);
    }
    free(model->scopes);
    for (uint64_t i = 0; i < model->callable_count; ++i) {
        symbol_free(model->callables[i]);
    }
    free(model->callables);
    for (uint64_t i = 0; i < model->routine_count; ++i) {
        free(model->routines[i]);
    }
    free(model->routines);
    // The node is only borrowed, and the scope has already gone with the scope list, so just the
    // record is freed.
    for (uint64_t i = 0; i < model->class_count; ++i) {
        free(model->classes[i]);
    }
    free(model->classes);
    ov_sem_name_table_free(&model->callable_names);
    for (sem_name_table &table : model->callable_names_by_origin) {
        ov_sem_name_table_free(&table);
    }
    ov_sem_name_table_free(&model->class_names);
    ov_sem_name_table_free(&model->class_member_table);
    // Only the array is freed: the names in it were the symbols' strings.
    free(model->class_member_names);
    ov_sem_name_table_free(&model->import_names);
    for (uint64_t i = 0; i < model->import_count; ++i) {
        free_text(model->imports[i].module_name);
        free_text(model->imports[i].version_constraint);
        free_text(model->imports[i].symbol_name);
        free_text(model->imports[i].local_name);
    }
    free(model->imports);
    for (uint64_t i = 0; i < model->export_count; ++i) {
        free_text(model->exports[i].exported_name);
        free_text(model->exports[i].local_name);
    }
    free(model->exports);
    free(model->module_name);
    free(model->module_version);
    free(model);
}

const char *ov_semantic_module_name(const ov_semantic_model *model) {
    return model != nullptr ? model->module_name : nullptr;
}

const char *ov_semantic_module_version(const ov_semantic_model *model) {
    return model != nullptr ? model->module_version : nullptr;
}

size_t ov_semantic_import_count(const ov_semantic_model *model) {
    return model != nullptr ? static_cast<size_t>(model->import_count) : 0;
}

size_t ov_semantic_export_count(const ov_semantic_model *model) {
    return model != nullptr ? static_cast<size_t>(model->export_count) : 0;
}

bool ov_semantic_import_at(const ov_semantic_model *model, size_t index, ov_semantic_import *out) {
    // On failure `out` is left untouched. On success it gets a plain copy whose strings still
    // belong to the model, so the caller must not free them or use them after the model is gone.
    if (model == nullptr || out == nullptr || index >= model->import_count) {
        return false;
    }
    *out = model->imports[index];
    return true;
}

bool ov_semantic_export_at(const ov_semantic_model *model, size_t index, ov_semantic_export *out) {
    if (model == nullptr || out == nullptr || index >= model->export_count) {
        return false;
    }
    *out = model->exports[index];
    return true;
}

// Finds the first import with this local name, ASCII case folded. Both outputs are optional, and
// neither is written when nothing is found.
bool ov_semantic_find_import(const ov_semantic_model *model, const char *local_name,
                             ov_semantic_import *out, size_t *index_out) {
    if (model == nullptr || local_name == nullptr) {
        return false;
    }
    int64_t index =
        ov_sem_name_table_find(&model->import_names, local_name, model, import_local_name);
    if (index < 0) {
        return false;
    }
    if (out != nullptr) {
        *out = model->imports[index];
    }
    if (index_out != nullptr) {
        *index_out = static_cast<size_t>(index);
    }
    return true;
}

// Appends copies of the record's strings; used by the declaration pass.
void ov_sem_import_add(ov_semantic_model *model, const ov_semantic_import *record) {
    sem_reserve_one(model->imports, model->import_count, model->import_capacity, 8);
    // Copying the whole record first carries over its other fields; the string pointers are then
    // replaced so that the model does not share them with the caller.
    ov_semantic_import copy = *record;
    copy.module_name = ov_xstrdup(record->module_name);
    copy.version_constraint = ov_xstrdup(record->version_constraint);
    copy.symbol_name = ov_xstrdup(record->symbol_name);
    copy.local_name = ov_xstrdup(record->local_name);
    model->imports[model->import_count++] = copy;
    ov_sem_name_table_add(&model->import_names, model->import_count - 1, model, import_local_name);
}

// Exports have no name table, so a repeated name is simply stored again.
void ov_sem_export_add(ov_semantic_model *model, const ov_semantic_export *record) {
    sem_reserve_one(model->exports, model->export_count, model->export_capacity, 8);
    ov_semantic_export copy = *record;
    copy.exported_name = ov_xstrdup(record->exported_name);
    copy.local_name = ov_xstrdup(record->local_name);
    model->exports[model->export_count++] = copy;
}

// Closes the gaps in place and keeps the order. An export beyond the end of `keep` stays: with 4
// exports and keep {1, 0, 1}, records 0, 2 and 3 remain.
void ov_sem_exports_keep(ov_semantic_model *model, const std::vector<uint8_t> &keep) {
    uint64_t kept = 0;
    for (uint64_t i = 0; i < model->export_count; ++i) {
        if (i < keep.size() && keep[i] == 0) {
            // Freed now, because the slot is about to be overwritten or fall outside the count.
            free_text(model->exports[i].exported_name);
            free_text(model->exports[i].local_name);
            continue;
        }
        model->exports[kept++] = model->exports[i];
    }
    // Slots past the new count may still hold pointers that were moved down; lowering the count
    // keeps ov_semantic_model_free from freeing them twice.
    model->export_count = kept;
}
