// Class and callable metadata: creation from descriptors, reference counting, accessors, and
// the builders that read declaration nodes of a syntax tree.
//
// Invariant: a record exists only whole. Creation validates the descriptor before it allocates
// anything and frees every copy it made when a later copy is refused, so a failed create leaves
// the runtime's metadata-object count where it was.
#include "runtime/metadata.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "runtime/ast.h"
#include "runtime/platform/platform.h"
#include "runtime/runtime_internal.h"
#include "runtime/value.h"

namespace {

// Objects hold each name once. A layout is set once per class and most are a few names, which
// a scan compares fastest; a class deep in a long inheritance chain holds every name of the
// chain, and for those the folded names are sorted instead, so the check stays n log n.
bool layout_names_distinct(const ov_class_property_descriptor *entries, uint64_t count) {
    // Up to 16 names the pairwise scan makes at most 16 * 15 / 2 = 120 comparisons and allocates
    // nothing.
    constexpr uint64_t kScanned = 16;
    if (count <= kScanned) {
        for (uint64_t i = 0; i < count; ++i) {
            for (uint64_t j = 0; j < i; ++j) {
                if (ov_ascii_iequal(entries[i].name, entries[j].name)) {
                    return false;
                }
            }
        }
        return true;
    }
    // The folded copies are separate strings because the caller's entries are const and the layout
    // keeps the names in the letter case they were given.
    std::vector<std::string> folded(count);
    for (uint64_t i = 0; i < count; ++i) {
        folded[i] = entries[i].name;
        for (char &c : folded[i]) {
            // The cast to unsigned char keeps a byte above 127 from reaching the conversion as a
            // negative number on platforms where char is signed.
            c = static_cast<char>(ov_ascii_to_upper(static_cast<unsigned char>(c)));
        }
    }
    // Sorting puts equal names side by side, so one pass over neighbours finds a repeat: "Name",
    // "age", "NAME" fold and sort to "AGE", "NAME", "NAME", and the last two match.
    std::sort(folded.begin(), folded.end());
    return std::adjacent_find(folded.begin(), folded.end()) == folded.end();
}

// Callers that don't want a status pass NULL, as both syntax tree builders do.
void set_status(ov_status *status_out, ov_status status) {
    if (status_out != nullptr) {
        *status_out = status;
    }
}

// A runtime copy of `text`; NULL stays NULL. False when the allocator refuses.
bool copy_text(ov_runtime *runtime, const char *text, char **out) {
    *out = nullptr;
    // The output is NULL both here and after a refused allocation, so callers have to test the
    // return value and not the pointer.
    if (text == nullptr) {
        return true;
    }
    *out = ov_runtime_strdup(runtime, text);
    return *out != nullptr;
}

// Frees the first `count` names and then the array that held them. A partly filled array is
// released by passing the number of names filled so far.
void free_names(ov_runtime *runtime, char **names, uint64_t count) {
    if (names == nullptr) {
        return;
    }
    for (uint64_t i = 0; i < count; ++i) {
        ov_runtime_free(runtime, names[i]);
    }
    ov_runtime_free(runtime, names);
}

// Runtime copies of `count` names (a NULL name becomes ""); NULL for a count of 0. False when
// the allocator refuses, with nothing left allocated.
bool copy_names(ov_runtime *runtime, const char *const *names, uint64_t count, char ***out) {
    *out = nullptr;
    if (count == 0) {
        return true;
    }
    auto **copies = static_cast<char **>(ov_runtime_callocate(runtime, count, sizeof(char *)));
    if (copies == nullptr) {
        return false;
    }
    for (uint64_t i = 0; i < count; ++i) {
        // Replacing NULL with an empty string keeps every slot of a finished array non-NULL, so a
        // NULL slot can only mean that the allocator refused.
        copies[i] = ov_runtime_strdup(runtime, names[i] != nullptr ? names[i] : "");
        if (copies[i] == nullptr) {
            // Slot i holds nothing yet, so only the i names before it are freed. If the third copy
            // fails, i is 2 and names 0 and 1 go together with the array.
            free_names(runtime, copies, i);
            return false;
        }
    }
    *out = copies;
    return true;
}

// Checks everything the copying code later dereferences without looking. Type names, return types,
// the base name and single parameter names may be NULL, since the copy helpers handle that.
bool class_descriptor_is_valid(const ov_class_metadata_descriptor *d) {
    // A descriptor larger than this build's structure passes and its extra bytes are ignored; a
    // smaller one is refused because reading its last fields would run past its end.
    if (d == nullptr || d->size < sizeof(ov_class_metadata_descriptor) || d->name == nullptr ||
        d->name[0] == '\0') {
        return false;
    }
    // A NULL array is acceptable only with a count of 0.
    if ((d->property_count != 0 && d->properties == nullptr) ||
        (d->method_count != 0 && d->methods == nullptr)) {
        return false;
    }
    for (uint64_t i = 0; i < d->property_count; ++i) {
        const ov_class_property_descriptor &p = d->properties[i];
        // Entries are stepped over with this build's structure size, so the size field acts as a
        // minimum check and not as a stride.
        if (p.size < sizeof(ov_class_property_descriptor) || p.name == nullptr) {
            return false;
        }
    }
    for (uint64_t i = 0; i < d->method_count; ++i) {
        const ov_class_method_descriptor &m = d->methods[i];
        if (m.size < sizeof(ov_class_method_descriptor) || m.name == nullptr ||
            (m.parameter_count != 0 && m.parameter_names == nullptr)) {
            return false;
        }
    }
    return true;
}

// Frees `count` property records and their texts.
void property_records_free(ov_runtime *runtime, ov_class_property_record *records, uint64_t count) {
    if (records == nullptr) {
        return;
    }
    for (uint64_t i = 0; i < count; ++i) {
        // The record exposes its texts as const to readers, but it owns them, hence the cast when
        // they are freed.
        ov_runtime_free(runtime, const_cast<char *>(records[i].name));
        ov_runtime_free(runtime, const_cast<char *>(records[i].type_name));
    }
    ov_runtime_free(runtime, records);
}

// Runtime copies of `count` validated property entries; NULL for a count of 0. False when the
// allocator refuses, with nothing left allocated.
bool property_records_copy(ov_runtime *runtime, const ov_class_property_descriptor *entries,
                           uint64_t count, ov_class_property_record **out) {
    *out = nullptr;
    if (count == 0) {
        return true;
    }
    auto *records = static_cast<ov_class_property_record *>(
        ov_runtime_callocate(runtime, count, sizeof(ov_class_property_record)));
    if (records == nullptr) {
        return false;
    }
    for (uint64_t i = 0; i < count; ++i) {
        const ov_class_property_descriptor &source = entries[i];
        ov_class_property_record &record = records[i];
        char *name = nullptr;
        char *type_name = nullptr;
        // The name is copied first, so when the type name is refused there is only the name to
        // give back. When the name itself is refused, both pointers are still NULL.
        if (!copy_text(runtime, source.name, &name) ||
            !copy_text(runtime, source.type_name, &type_name)) {
            ov_runtime_free(runtime, name);
            // Entry i was never stored, so passing i frees the completed entries before it and the
            // array.
            property_records_free(runtime, records, i);
            return false;
        }
        record.size = sizeof(ov_class_property_record);
        record.name = name;
        record.type_name = type_name;
        record.reserved = source.reserved;
    }
    *out = records;
    return true;
}

// Frees what a (possibly half-built) class record holds and the record itself; the counts say
// how many property and method records were filled.
void class_metadata_free(ov_class_metadata *m) {
    // The runtime pointer is read up front because it is needed for every free, including the last
    // one, which releases the record that holds it.
    ov_runtime *runtime = m->runtime;
    ov_runtime_free(runtime, m->name);
    ov_runtime_free(runtime, m->base_name);
    ov_runtime_free(runtime, m->source_name);
    property_records_free(runtime, m->properties, m->property_count);
    // The instance layout is a separate array with its own count and its own copies of the texts,
    // so freeing both lists never frees a string twice.
    property_records_free(runtime, m->instance_properties, m->instance_property_count);
    if (m->methods != nullptr) {
        for (uint64_t i = 0; i < m->method_count; ++i) {
            ov_class_method_record &method = m->methods[i];
            ov_runtime_free(runtime, const_cast<char *>(method.name));
            ov_runtime_free(runtime, const_cast<char *>(method.return_type));
            free_names(runtime, const_cast<char **>(method.parameter_names),
                       method.parameter_count);
        }
        ov_runtime_free(runtime, m->methods);
    }
    ov_runtime_free(runtime, m);
}

// Fills the property and method records of `m` from a validated descriptor. The record's
// counts grow with each filled entry so that class_metadata_free undoes exactly what was done.
bool class_metadata_copy_members(ov_class_metadata *m, const ov_class_metadata_descriptor *d) {
    ov_runtime *runtime = m->runtime;
    // On refusal the property list stays NULL and its count stays 0, which is the state
    // class_metadata_free expects when there is nothing to free.
    if (!property_records_copy(runtime, d->properties, d->property_count, &m->properties)) {
        return false;
    }
    m->property_count = d->property_count;
    if (d->method_count != 0) {
        // The array is hung on the record before any entry is filled, so class_metadata_free finds
        // it even when the loop below stops early.
        m->methods = static_cast<ov_class_method_record *>(
            ov_runtime_callocate(runtime, d->method_count, sizeof(ov_class_method_record)));
        if (m->methods == nullptr) {
            return false;
        }
        for (uint64_t i = 0; i < d->method_count; ++i) {
            const ov_class_method_descriptor &source = d->methods[i];
            ov_class_method_record &record = m->methods[i];
            char *name = nullptr;
            char *return_type = nullptr;
            char **parameters = nullptr;
            // The parameter names come last because copy_names cleans up after itself on failure.
            // That leaves only the name and return type to free here.
            if (!copy_text(runtime, source.name, &name) ||
                !copy_text(runtime, source.return_type, &return_type) ||
                !copy_names(runtime, source.parameter_names, source.parameter_count, &parameters)) {
                ov_runtime_free(runtime, name);
                ov_runtime_free(runtime, return_type);
                return false;
            }
            record.size = sizeof(ov_class_method_record);
            record.name = name;
            record.return_type = return_type;
            record.parameter_count = source.parameter_count;
            record.parameter_names = parameters;
            record.reserved = source.reserved;
            // Raised only after the entry is complete. If the entry at index 2 fails, the count is
            // still 2, and class_metadata_free releases entries 0 and 1 and then the array.
            m->method_count = i + 1;
        }
    }
    return true;
}

// The name counts come from the embedded descriptor, so it must hold the right counts before this
// is called, even for a record that was only partly built.
void callable_metadata_free(ov_callable_metadata *m) {
    ov_runtime *runtime = m->runtime;
    ov_runtime_free(runtime, m->name);
    ov_runtime_free(runtime, m->return_type);
    ov_runtime_free(runtime, m->source_name);
    free_names(runtime, m->parameter_names, m->descriptor.parameter_count);
    free_names(runtime, m->capture_names, m->descriptor.capture_count);
    ov_runtime_free(runtime, m);
}

// Reference counting shared by both record types: release drops one, and at zero (or when already
// zero) the record is freed and leaves the runtime's metadata count.
template <typename Metadata>
Metadata *metadata_retain(Metadata *metadata) {
    // Returns its argument, NULL included, so a caller can retain and store in one expression.
    if (metadata != nullptr) {
        metadata->reference_count++;
    }
    return metadata;
}

// The caller passes the function that frees its own record type, which lets both types share the
// counting below.
template <typename Metadata>
void metadata_release(Metadata *metadata, void (*free_record)(Metadata *)) {
    if (metadata == nullptr) {
        return;
    }
    // A count of 2 drops to 1 and the record lives on; a count of 1 falls through and frees it.
    if (metadata->reference_count > 1) {
        metadata->reference_count--;
        return;
    }
    // Saved before the record is freed, since the counter below is reached through a pointer
    // stored in that record.
    ov_runtime *runtime = metadata->runtime;
    free_record(metadata);
    // The check keeps the counter from going below zero.
    if (runtime->metadata_objects > 0) {
        runtime->metadata_objects--;
    }
}

// Treats an empty string like a missing one, so a declaration with a blank type or base counts as
// having none.
bool has_text(const char *text) {
    return text != nullptr && text[0] != '\0';
}

// The names of a method's parameters: the children of its Parameters node, which is either its
// first child (a parenthesised list) or the first statement of its body when the body is its
// last child (a PARAMETERS statement).
const ov_ast_node *method_parameters(const ov_ast_node *method) {
    // Besides having nothing to find, a node without children would make `child_count - 1` below
    // wrap around.
    if (method->child_count == 0) {
        return nullptr;
    }
    const ov_ast_node *first = method->children[0];
    if (first != nullptr && first->kind == OV_AST_PARAMETERS) {
        return first;
    }
    // With a single child, first and last are the same node, so a method made up of only a body is
    // still searched.
    const ov_ast_node *last = method->children[method->child_count - 1];
    if (last != nullptr && last->kind == OV_AST_BLOCK && last->child_count > 0) {
        // Only the first statement is examined; a Parameters node further down the body is not
        // found.
        const ov_ast_node *statement = last->children[0];
        if (statement != nullptr && statement->kind == OV_AST_PARAMETERS) {
            return statement;
        }
    }
    return nullptr;
}

// A method gathered from the tree before its descriptor is built. The strings belong to the tree
// or are literals; only the array of parameter pointers is owned here, and the descriptor later
// points into it.
struct collected_method {
    const char *name;
    const char *return_type;
    std::vector<const char *> parameters;
};

// The first ClassDecl child of `program` whose text matches `name` in any letter case.
const ov_ast_node *find_class(const ov_ast_node *program, const char *name) {
    // Only direct children of the program node are searched, and when two classes share a name the
    // earlier one is taken.
    for (uint64_t i = 0; i < program->child_count; ++i) {
        const ov_ast_node *child = program->children[i];
        if (child != nullptr && child->kind == OV_AST_CLASS_DECL && child->text != nullptr &&
            ov_ascii_iequal(child->text, name)) {
            return child;
        }
    }
    return nullptr;
}

// Collects the members of `chain` (the class first, its most distant base last) base first,
// as building each base's metadata in turn would list them.
void collect_members(const std::vector<const ov_ast_node *> &chain,
                     std::vector<ov_class_property_descriptor> &properties,
                     std::vector<collected_method> &methods) {
    // The chain runs from the class to its farthest base, so it is walked backwards: for C based
    // on B based on A it holds C, B, A and members are gathered from A, then B, then C.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const ov_ast_node *declaration = *it;
        for (uint64_t i = 0; i < declaration->child_count; ++i) {
            const ov_ast_node *child = declaration->children[i];
            if (child == nullptr) {
                continue;
            }
            if (child->kind == OV_AST_PROPERTY_DECL) {
                ov_class_property_descriptor property{};
                property.size = sizeof property;
                property.name = child->text;
                property.type_name = has_text(child->type_name) ? child->type_name : "ANY";
                // Properties are appended without looking for an earlier one of the same name, so
                // a property declared in both a base and a derived class is listed twice. Methods
                // are treated differently below.
                properties.push_back(property);
            } else if (child->kind == OV_AST_METHOD_DECL) {
                collected_method method;
                method.name = child->text;
                method.return_type = has_text(child->type_name) ? child->type_name : "ANY";
                if (const ov_ast_node *parameters = method_parameters(child)) {
                    for (uint64_t p = 0; p < parameters->child_count; ++p) {
                        const ov_ast_node *parameter = parameters->children[p];
                        // A missing parameter node still takes a slot, which keeps the later
                        // parameters at their positions; copy_names turns the NULL into an empty
                        // name.
                        method.parameters.push_back(parameter != nullptr ? parameter->text
                                                                         : nullptr);
                    }
                }
                // A method with a name already collected takes over the earlier one's slot. Base
                // methods Init and Run followed by derived RUN and Stop give Init, RUN, Stop, so
                // an override keeps the position its base gave it.
                bool replaced = false;
                for (collected_method &existing : methods) {
                    if (method.name != nullptr && existing.name != nullptr &&
                        ov_ascii_iequal(existing.name, method.name)) {
                        // The collected method is moved from here, so the search has to stop at
                        // once and the append below must be skipped.
                        existing = std::move(method);
                        replaced = true;
                        break;
                    }
                }
                if (!replaced) {
                    methods.push_back(std::move(method));
                }
            }
        }
    }
}

ov_class_metadata *class_metadata_from_ast(ov_runtime *runtime, const ov_ast_node *program,
                                           const ov_ast_node *class_node) {
    // The chain is followed iteratively, so a long line of bases cannot exhaust the stack, and
    // a class met twice (A based on B based on A) ends the build instead of looping.
    std::vector<const ov_ast_node *> chain{class_node};
    // Holds node addresses, not names. The starting class is entered first, so a chain that leads
    // back to it is caught as well.
    std::unordered_set<const ov_ast_node *> seen{class_node};
    const ov_ast_node *current = class_node;
    // Without a program there is nowhere to look for bases, and the metadata then lists only the
    // class's own members.
    while (program != nullptr && program->child_count > 0 && has_text(current->type_name)) {
        const ov_ast_node *base = find_class(program, current->type_name);
        // A base that is not declared in this program ends the chain without an error; its name is
        // still recorded through the descriptor's base name.
        if (base == nullptr) {
            break;
        }
        // With A based on B and B based on A, building A adds B, then finds A already present and
        // gives up. A class that names itself as its base stops on the first step.
        if (!seen.insert(base).second) {
            return nullptr;
        }
        chain.push_back(base);
        current = base;
    }

    std::vector<ov_class_property_descriptor> properties;
    std::vector<collected_method> methods;
    collect_members(chain, properties, methods);

    // These descriptors point into the parameter arrays inside `methods`, so `methods` must not be
    // changed from here until the create call has returned.
    std::vector<ov_class_method_descriptor> method_descriptors;
    method_descriptors.reserve(methods.size());
    for (const collected_method &method : methods) {
        ov_class_method_descriptor d{};
        d.size = sizeof d;
        d.name = method.name;
        d.return_type = method.return_type;
        d.parameter_count = method.parameters.size();
        d.parameter_names = method.parameters.empty() ? nullptr : method.parameters.data();
        method_descriptors.push_back(d);
    }

    ov_class_metadata_descriptor d{};
    d.size = sizeof d;
    d.name = class_node->text;
    d.base_name = class_node->type_name;
    d.source_name = class_node->location.source_name;
    d.position = {class_node->location.line, class_node->location.column};
    d.property_count = properties.size();
    d.properties = properties.empty() ? nullptr : properties.data();
    d.method_count = method_descriptors.size();
    d.methods = method_descriptors.empty() ? nullptr : method_descriptors.data();
    // Creation copies every text and array, so the local vectors can be destroyed on return. It
    // also refuses a class, property or method whose name is NULL, which makes the whole build
    // return NULL.
    return ov_class_metadata_create(runtime, &d, nullptr);
}

}  // namespace

// Returns a record holding one reference for the caller, or NULL with the reason in the status.
// The descriptor is only read, and nothing in the record points back into it.
ov_class_metadata *ov_class_metadata_create(ov_runtime *runtime,
                                            const ov_class_metadata_descriptor *d,
                                            ov_status *status_out) {
    if (!class_descriptor_is_valid(d)) {
        set_status(status_out, OV_STATUS_INVALID_ARGUMENT);
        return nullptr;
    }
    // The resolved runtime replaces the argument from here on and is stored in the record, so
    // later frees go through the same runtime that made the allocations.
    runtime = ov_runtime_resolve(runtime);
    auto *m = static_cast<ov_class_metadata *>(
        ov_runtime_callocate(runtime, 1, sizeof(ov_class_metadata)));
    if (m == nullptr) {
        set_status(status_out, OV_STATUS_OUT_OF_MEMORY);
        return nullptr;
    }
    // Set before the first copy, because class_metadata_free reads the runtime from the record if
    // a copy fails.
    m->runtime = runtime;
    m->reference_count = 1;
    m->origin = nullptr;
    // The first refusal skips the remaining copies. The cleanup then relies on the allocation
    // being zeroed: fields not reached must read as NULL or 0.
    if (!copy_text(runtime, d->name, &m->name) ||
        !copy_text(runtime, d->base_name, &m->base_name) ||
        !copy_text(runtime, d->source_name, &m->source_name) ||
        !class_metadata_copy_members(m, d)) {
        // The record is freed directly and not released, since it has not been added to the
        // runtime's metadata count yet and a release would subtract it.
        class_metadata_free(m);
        set_status(status_out, OV_STATUS_OUT_OF_MEMORY);
        return nullptr;
    }
    // The source description shares the record's own copy of the text, so it is not freed
    // separately and lasts only as long as the record.
    m->source.source_name = m->source_name;
    m->source.position = d->position;
    runtime->metadata_objects++;
    set_status(status_out, OV_STATUS_OK);
    return m;
}

ov_class_metadata *ov_class_metadata_retain(ov_class_metadata *metadata) {
    return metadata_retain(metadata);
}

void ov_class_metadata_release(ov_class_metadata *metadata) {
    metadata_release(metadata, class_metadata_free);
}

// The text belongs to the record; a caller that needs it longer has to keep a reference or make a
// copy.
const char *ov_class_metadata_name(const ov_class_metadata *metadata) {
    return metadata != nullptr ? metadata->name : nullptr;
}

const char *ov_class_metadata_base_name(const ov_class_metadata *metadata) {
    return metadata != nullptr ? metadata->base_name : nullptr;
}

// Returned by value, with an all-zero source for NULL metadata, but the source name inside still
// points into the record.
ov_metadata_source ov_class_metadata_source(const ov_class_metadata *metadata) {
    return metadata != nullptr ? metadata->source : ov_metadata_source{};
}

uint64_t ov_class_metadata_property_count(const ov_class_metadata *metadata) {
    return metadata != nullptr ? metadata->property_count : 0;
}

uint64_t ov_class_metadata_method_count(const ov_class_metadata *metadata) {
    return metadata != nullptr ? metadata->method_count : 0;
}

// Returns a pointer into the record's own array, or NULL when the index is at or past the count.
// The pointer is good only while the record is alive.
const ov_class_property_record *ov_class_metadata_property(const ov_class_metadata *metadata,
                                                           uint64_t index) {
    if (metadata == nullptr || index >= metadata->property_count) {
        return nullptr;
    }
    return &metadata->properties[index];
}

const ov_class_method_record *ov_class_metadata_method(const ov_class_metadata *metadata,
                                                       uint64_t index) {
    if (metadata == nullptr || index >= metadata->method_count) {
        return nullptr;
    }
    return &metadata->methods[index];
}

// Stores the pointer without copying it, and class_metadata_free does not free it, so the origin
// has to stay valid for as long as it may be read through this class.
void ov_class_metadata_set_origin(ov_class_metadata *metadata, const ov_object_origin *origin) {
    if (metadata != nullptr) {
        metadata->origin = origin;
    }
}

// Gives the class its instance layout once. Any failure returns false and leaves the record as it
// was; after a non-empty layout is stored, further calls are refused. A count of 0 stores NULL, so
// a later call can still set a layout.
bool ov_class_metadata_set_instance_layout(ov_class_metadata *metadata,
                                           const ov_class_property_descriptor *entries,
                                           uint64_t count) {
    if (metadata == nullptr || metadata->instance_properties != nullptr ||
        (count != 0 && entries == nullptr)) {
        return false;
    }
    // Every name is checked before the distinctness test, which reads them all without looking for
    // NULL.
    for (uint64_t i = 0; i < count; ++i) {
        if (entries[i].size < sizeof(ov_class_property_descriptor) || entries[i].name == nullptr) {
            return false;
        }
    }
    if (!layout_names_distinct(entries, count)) {
        return false;
    }
    // The copies are built in a local and attached only when complete, so readers never see a
    // partial layout.
    ov_class_property_record *records = nullptr;
    if (!property_records_copy(metadata->runtime, entries, count, &records)) {
        return false;
    }
    metadata->instance_properties = records;
    metadata->instance_property_count = count;
    return true;
}

uint64_t ov_class_metadata_instance_property_count(const ov_class_metadata *metadata) {
    return metadata != nullptr ? metadata->instance_property_count : 0;
}

const ov_class_property_record *ov_class_metadata_instance_property(
    const ov_class_metadata *metadata, uint64_t index) {
    if (metadata == nullptr || index >= metadata->instance_property_count) {
        return nullptr;
    }
    return &metadata->instance_properties[index];
}

// Follows the same path as class creation, but accepts an empty name, refusing only NULL.
ov_callable_metadata *ov_callable_metadata_create(ov_runtime *runtime,
                                                  const struct ov_callable_metadata_descriptor *d,
                                                  ov_status *status_out) {
    if (d == nullptr || d->size < sizeof(struct ov_callable_metadata_descriptor) ||
        d->name == nullptr || (d->parameter_count != 0 && d->parameter_names == nullptr) ||
        (d->capture_count != 0 && d->capture_names == nullptr)) {
        set_status(status_out, OV_STATUS_INVALID_ARGUMENT);
        return nullptr;
    }
    runtime = ov_runtime_resolve(runtime);
    auto *m = static_cast<ov_callable_metadata *>(
        ov_runtime_callocate(runtime, 1, sizeof(ov_callable_metadata)));
    if (m == nullptr) {
        set_status(status_out, OV_STATUS_OUT_OF_MEMORY);
        return nullptr;
    }
    m->runtime = runtime;
    m->reference_count = 1;
    // Records how far the chain of copies got, because a failed parameter copy and a failed
    // capture copy need different counts at cleanup.
    bool parameters_copied = false;
    if (!copy_text(runtime, d->name, &m->name) ||
        !copy_text(runtime, d->return_type, &m->return_type) ||
        !copy_text(runtime, d->source_name, &m->source_name) ||
        !(parameters_copied =
              copy_names(runtime, d->parameter_names, d->parameter_count, &m->parameter_names)) ||
        !copy_names(runtime, d->capture_names, d->capture_count, &m->capture_names)) {
        // The descriptor copy's counts tell callable_metadata_free how many names to free.
        m->descriptor.parameter_count = parameters_copied ? d->parameter_count : 0;
        // The captures are copied last, and copy_names frees its own partial work, so on any
        // failure there are no capture names left to free.
        m->descriptor.capture_count = 0;
        callable_metadata_free(m);
        set_status(status_out, OV_STATUS_OUT_OF_MEMORY);
        return nullptr;
    }
    // The embedded descriptor points at the record's own copies, so it can be handed out after the
    // caller's descriptor is gone. It owns nothing itself; the fields of `m` are what get freed.
    struct ov_callable_metadata_descriptor &copy = m->descriptor;
    copy.size = sizeof(struct ov_callable_metadata_descriptor);
    copy.name = m->name;
    copy.return_type = m->return_type;
    copy.source_name = m->source_name;
    copy.position = d->position;
    copy.parameter_count = d->parameter_count;
    copy.parameter_names = m->parameter_names;
    copy.capture_count = d->capture_count;
    copy.capture_names = m->capture_names;
    runtime->metadata_objects++;
    set_status(status_out, OV_STATUS_OK);
    return m;
}

ov_callable_metadata *ov_callable_metadata_retain(ov_callable_metadata *metadata) {
    return metadata_retain(metadata);
}

void ov_callable_metadata_release(ov_callable_metadata *metadata) {
    metadata_release(metadata, callable_metadata_free);
}

// The result lies inside the record, so it stops being valid when the last reference is released.
const struct ov_callable_metadata_descriptor *ov_callable_metadata_descriptor(
    const ov_callable_metadata *metadata) {
    return metadata != nullptr ? &metadata->descriptor : nullptr;
}

// Hands out the object's pointer without adding a reference; a caller that keeps it beyond the
// object's life must retain it. A value that is not an object gives NULL.
ov_class_metadata *ov_value_class_metadata(const ov_value *value) {
    const ov_object_node *object = ov_value_as_object(value);
    return object != nullptr ? object->metadata : nullptr;
}

ov_callable_metadata *ov_value_callable_metadata(const ov_value *value) {
    const ov_codeblock_node *codeblock = ov_value_as_codeblock(value);
    return codeblock != nullptr ? codeblock->metadata : nullptr;
}

// Checks the node kind and turns a failed allocation in the temporary containers into NULL, so
// that exception does not reach the caller. A NULL result does not say which cause it had.
ov_class_metadata *ov_class_metadata_from_ast(ov_runtime *runtime, const ov_ast_node *program,
                                              const ov_ast_node *class_node) {
    if (class_node == nullptr || class_node->kind != OV_AST_CLASS_DECL) {
        return nullptr;
    }
    try {
        return class_metadata_from_ast(runtime, program, class_node);
    } catch (const std::bad_alloc &) {
        return nullptr;  // a temporary array could not be had
    }
}

// Builds callable metadata from a code block node. At least one child is required, because the
// last child is set apart from the parameters.
ov_callable_metadata *ov_callable_metadata_from_codeblock_ast(ov_runtime *runtime,
                                                              const ov_ast_node *codeblock,
                                                              const char *const *capture_names,
                                                              uint64_t capture_count) {
    if (codeblock == nullptr || codeblock->kind != OV_AST_CODE_BLOCK ||
        codeblock->child_count == 0) {
        return nullptr;
    }
    try {
        std::vector<const char *> parameters;
        parameters.reserve(codeblock->child_count - 1);
        // Every child but the last is a parameter: three children give two names, and a single
        // child gives none. Writing the test as `i + 1 < child_count` avoids subtracting from an
        // unsigned count.
        for (uint64_t i = 0; i + 1 < codeblock->child_count; ++i) {
            const ov_ast_node *parameter = codeblock->children[i];
            parameters.push_back(parameter != nullptr ? parameter->text : nullptr);
        }
        struct ov_callable_metadata_descriptor d {};
        d.size = sizeof d;
        // Code blocks all share this fixed name, so the source name and position are what tell one
        // from another.
        d.name = "<codeblock>";
        d.return_type = "ANY";
        d.source_name = codeblock->location.source_name;
        d.position = {codeblock->location.line, codeblock->location.column};
        d.parameter_count = parameters.size();
        d.parameter_names = parameters.empty() ? nullptr : parameters.data();
        // The captures are passed on unchecked; creation refuses a non-zero count with a NULL
        // array, and that comes back as NULL.
        d.capture_count = capture_count;
        d.capture_names = capture_names;
        return ov_callable_metadata_create(runtime, &d, nullptr);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
