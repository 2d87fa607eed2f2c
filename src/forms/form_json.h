// The JSON reader of form descriptions. The runtime's JSON codec is not used because form errors
// need the position of every value and key, strict bounds on nesting, string size and value
// count while the text is read, refusal of duplicate keys, and form error codes.
//
// The reader keeps its own stack instead of recursing per level: max_depth is the caller's and
// may be as large as 2^32-1, so nesting must never be bounded by the native stack. The value
// budget bounds the number of nodes, and so the stack, for any input.
#pragma once

#include <cstdint>

#include "forms/form_error.h"
#include "forms/form_limits.h"

enum ovf_json_kind : uint32_t {
    OVF_JSON_NULL = 0,
    OVF_JSON_BOOLEAN = 1,
    OVF_JSON_INTEGER = 2,
    OVF_JSON_NUMBER = 3,
    OVF_JSON_STRING = 4,
    OVF_JSON_ARRAY = 5,
    OVF_JSON_OBJECT = 6,
};

struct ovf_json_member;

// Strings, arrays and objects carry the position of their first byte; numbers and literals the
// position just after their last byte. Columns count bytes.
struct ovf_json_value {
    uint32_t kind;  // ovf_json_kind
    uint32_t line;
    uint32_t column;
    uint64_t offset;
    uint64_t string_length;  // decoded bytes; a \u0000 escape leaves a NUL inside
    bool boolean_value;
    int64_t integer_value;
    double number_value;
    char *string_value;  // heap, NUL-terminated after string_length bytes
    ovf_json_value **items;
    uint64_t item_count;
    uint64_t item_capacity;
    ovf_json_member *members;  // document order; keys unique within the object
    uint64_t member_count;
    uint64_t member_capacity;
    ovf_json_value *free_link;  // the reader's own: chains containers while a tree is freed
};

struct ovf_json_member {
    char *key;  // heap, decoded
    uint64_t key_length;
    uint32_t line;  // the key's opening quote
    uint32_t column;
    uint64_t offset;
    ovf_json_value *value;
};

// The root value, or NULL with the first error recorded. `origin` names the input in messages
// ("<memory>" when NULL or empty); `limits` must be an effective record. The error record is not
// cleared. The caller frees the tree with ovf_json_free.
[[nodiscard]] ovf_json_value *ovf_json_parse(const char *origin, const uint8_t *data,
                                             uint64_t length, const OVFormLimits *limits,
                                             ov_form_error *error);
// Frees the value and everything under it; NULL ignored.
void ovf_json_free(ovf_json_value *value);

// The member whose key equals `key` byte for byte (a key holding a NUL never matches), or NULL
// for a NULL value or key, a value that is not an object, or no match. Borrowed from the tree.
const ovf_json_member *ovf_json_object_member(const ovf_json_value *value, const char *key);
const ovf_json_value *ovf_json_object_get(const ovf_json_value *value, const char *key);
