// Class and callable metadata: reference-counted descriptions of one runtime that OBJECT and
// CODEBLOCK values hold (names, declared types, the declaration's source position, and the
// names of properties, methods, parameters and captures).
//
// A description is built once per class or code block, either from a caller-filled descriptor
// (the virtual machine fills one from a class of the intermediate representation) or from the
// declaration nodes of a syntax tree, and then shared by every value that refers to it. Every
// text and array a metadata record points at is its own copy in its runtime's memory, so the
// descriptor and the tree may be freed as soon as the record exists. Each live record counts in
// its runtime's metadata-object counter; a runtime refuses to be destroyed while any is left.
//
// Reference counts are not atomic: a record is used by the thread inside its runtime.
#pragma once

#include <cstdint>

#include "runtime/runtime.h"

struct ov_ast_node;
struct ov_object_origin;
struct ov_value;

// Line and column of a declaration, as in ov_source_location.
struct ov_source_position {
    int32_t line;
    int32_t column;
};

// Where a class or callable was declared. The source name is the metadata's own copy.
struct ov_metadata_source {
    const char *source_name;  // NULL when unknown
    ov_source_position position;
};

// ---------------------------------------------------------------------------
// Descriptors. The caller sets `size` to sizeof the record; a smaller size is refused.

struct ov_class_property_descriptor {
    uint32_t size;
    const char *name;       // required
    const char *type_name;  // NULL when undeclared
    uint64_t reserved;      // copied, never interpreted; builders set 0
};

struct ov_class_method_descriptor {
    uint32_t size;
    const char *name;         // required
    const char *return_type;  // NULL when undeclared
    uint64_t parameter_count;
    const char *const *parameter_names;  // required when the count is not 0; NULL names are ""
    uint64_t reserved;                   // copied, never interpreted; builders set 0
};

struct ov_class_metadata_descriptor {
    uint32_t size;
    const char *name;         // required, not empty
    const char *base_name;    // NULL without a base class
    const char *source_name;  // NULL when unknown
    ov_source_position position;
    uint64_t property_count;
    const ov_class_property_descriptor *properties;  // required when the count is not 0
    uint64_t method_count;
    const ov_class_method_descriptor *methods;  // required when the count is not 0
};

struct ov_callable_metadata_descriptor {
    uint32_t size;
    const char *name;         // required
    const char *return_type;  // NULL when undeclared
    const char *source_name;  // NULL when unknown
    ov_source_position position;
    uint64_t parameter_count;
    const char *const *parameter_names;  // required when the count is not 0; NULL names are ""
    uint64_t capture_count;
    const char *const *capture_names;  // required when the count is not 0; NULL names are ""
};

// ---------------------------------------------------------------------------
// The records. Read them through the accessors below; the virtual machine and the task transfer
// also read these fields directly. Nothing outside metadata.cpp writes them.

// A property or method record repeats its descriptor's layout with `size` set to the full size
// and every pointer aimed at the metadata's own copies.
typedef ov_class_property_descriptor ov_class_property_record;
typedef ov_class_method_descriptor ov_class_method_record;

struct ov_class_metadata {
    ov_runtime *runtime;
    uint64_t reference_count;  // 1 at creation
    char *name;
    char *base_name;            // NULL without a base class
    char *source_name;          // NULL when unknown
    ov_metadata_source source;  // {source_name, position}
    ov_class_property_record *properties;
    uint64_t property_count;
    ov_class_method_record *methods;
    uint64_t method_count;
    // The instance layout (see ov_class_metadata_set_instance_layout): NULL and 0 until set.
    ov_class_property_record *instance_properties;
    uint64_t instance_property_count;
    // The origin its objects share (ov_class_metadata_set_origin); NULL until set.
    const ov_object_origin *origin;
};

struct ov_callable_metadata {
    ov_runtime *runtime;
    uint64_t reference_count;  // 1 at creation
    // A copy of the creating descriptor with `size` set to the full size; its texts and arrays
    // are the fields below.
    ov_callable_metadata_descriptor descriptor;
    char *name;
    char *return_type;
    char *source_name;
    char **parameter_names;
    char **capture_names;
};

// ---------------------------------------------------------------------------
// Class metadata.

// New class metadata with one reference in ov_runtime_resolve(runtime), or NULL with
// INVALID_ARGUMENT (NULL or short descriptor or entry, NULL or empty class name, a NULL
// property or method name, a non-zero count without its array) or OUT_OF_MEMORY. A failed
// create leaves nothing allocated and the runtime's metadata count unchanged. `status_out`
// is optional.
[[nodiscard]] ov_class_metadata *ov_class_metadata_create(ov_runtime *runtime,
                                                          const ov_class_metadata_descriptor *d,
                                                          ov_status *status_out);

// +1 and return the metadata; NULL ignored.
ov_class_metadata *ov_class_metadata_retain(ov_class_metadata *metadata);
// -1; at zero (or when already zero) frees the record and lowers the runtime's metadata-object
// count. NULL ignored.
void ov_class_metadata_release(ov_class_metadata *metadata);

// Accessors: NULL or 0 for a NULL metadata or an index out of range. Texts and records are
// lent by the metadata.
const char *ov_class_metadata_name(const ov_class_metadata *metadata);
const char *ov_class_metadata_base_name(const ov_class_metadata *metadata);
ov_metadata_source ov_class_metadata_source(const ov_class_metadata *metadata);
uint64_t ov_class_metadata_property_count(const ov_class_metadata *metadata);
uint64_t ov_class_metadata_method_count(const ov_class_metadata *metadata);
const ov_class_property_record *ov_class_metadata_property(const ov_class_metadata *metadata,
                                                           uint64_t index);
const ov_class_method_record *ov_class_metadata_method(const ov_class_metadata *metadata,
                                                       uint64_t index);

// The instance layout: every property an instance of the class holds, in the order a new
// instance defines them (a base class's before the class's own). The virtual machine sets it
// once per class, so that its objects lend their property names and type names from the
// metadata instead of copying them (ov_object_define_layout_property). The entries are copied
// like property entries. False, leaving the metadata unchanged, for a NULL metadata, a layout
// already set, a NULL array with a non-zero count, a short entry or NULL name, two names equal
// ASCII case-insensitively (an object holds each name once), or refused memory.
[[nodiscard]] bool ov_class_metadata_set_instance_layout(
    ov_class_metadata *metadata, const ov_class_property_descriptor *entries, uint64_t count);
uint64_t ov_class_metadata_instance_property_count(const ov_class_metadata *metadata);

// The origin (value.h, ov_object_origin_intern) of the objects made with this metadata, which
// they then need not hold each (ov_object_node_origin): the virtual machine sets its module's
// once, when it makes a class's metadata. An object of another origin holds its own. NULL
// metadata ignored.
void ov_class_metadata_set_origin(ov_class_metadata *metadata, const ov_object_origin *origin);
const ov_class_property_record *ov_class_metadata_instance_property(
    const ov_class_metadata *metadata, uint64_t index);

// ---------------------------------------------------------------------------
// Callable metadata.

// New callable metadata with one reference, or NULL with INVALID_ARGUMENT (NULL or short
// descriptor, NULL name, a non-zero count without its array) or OUT_OF_MEMORY.
[[nodiscard]] ov_callable_metadata *ov_callable_metadata_create(
    ov_runtime *runtime, const struct ov_callable_metadata_descriptor *d, ov_status *status_out);

ov_callable_metadata *ov_callable_metadata_retain(ov_callable_metadata *metadata);
void ov_callable_metadata_release(ov_callable_metadata *metadata);

// The embedded descriptor copy (lent); NULL for NULL. The function shares its name with the
// record type, as C tags and functions may: after this declaration, C++ code names the type
// with an elaborated specifier, `struct ov_callable_metadata_descriptor`.
const struct ov_callable_metadata_descriptor *ov_callable_metadata_descriptor(
    const ov_callable_metadata *metadata);

// ---------------------------------------------------------------------------
// Metadata of values (lent; NULL for other kinds and missing nodes).

ov_class_metadata *ov_value_class_metadata(const ov_value *value);        // OBJECT
ov_callable_metadata *ov_value_callable_metadata(const ov_value *value);  // CODEBLOCK

// ---------------------------------------------------------------------------
// Builders from syntax trees. They report failure as NULL only.

// Class metadata for a ClassDecl node. With `program` given (normally the Program node), a base
// class named by the node's type name is looked up among the program's children (the first
// ClassDecl whose text matches, ASCII case-insensitively) and its properties and methods come
// first, recursively. A method of the class whose name matches an earlier one in any letter case
// replaces it in place; properties are never merged. A base chain that loops back onto a class
// already on it gives NULL.
ov_class_metadata *ov_class_metadata_from_ast(ov_runtime *runtime, const ov_ast_node *program,
                                              const ov_ast_node *class_node);

// Callable metadata "<codeblock>" for a CodeBlock node: every child before the last is a
// parameter (its text the name), the last is the body. The capture names are copied.
ov_callable_metadata *ov_callable_metadata_from_codeblock_ast(ov_runtime *runtime,
                                                              const ov_ast_node *codeblock,
                                                              const char *const *capture_names,
                                                              uint64_t capture_count);
