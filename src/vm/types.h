// Static type kinds, semantic symbol kinds and module symbol kinds.
//
// These numbers are shared vocabulary: the built-in table gives result types as
// ov_type_kind values, the bytecode import and export tables store
// ov_module_symbol_kind values, and the semantic model stores ov_symbol_kind
// values. They are part of the file formats and must never be renumbered.
// Everything here is constant data; every function is reentrant.
#ifndef ZARNO_VM_TYPES_H
#define ZARNO_VM_TYPES_H

#include <stdint.h>

// Static type of a value, a declaration or a built-in's result.
enum ov_type_kind : uint32_t {
    OV_TYPE_ERROR = 0,    // an erroneous expression; every check accepts it
    OV_TYPE_UNKNOWN = 1,  // left open by static analysis (class names among them)
    OV_TYPE_ANY = 2,      // accepts everything
    OV_TYPE_VOID = 3,
    OV_TYPE_NULL = 4,
    OV_TYPE_LOGICAL = 5,
    OV_TYPE_INTEGER = 6,
    OV_TYPE_NUMBER = 7,
    OV_TYPE_DECIMAL = 8,
    OV_TYPE_STRING = 9,
    OV_TYPE_DATE = 10,
    OV_TYPE_DATETIME = 11,
    OV_TYPE_ARRAY = 12,
    OV_TYPE_MAP = 13,
    OV_TYPE_JSON = 14,
    OV_TYPE_OBJECT = 15,
    OV_TYPE_CODEBLOCK = 16,
    OV_TYPE_DATABASE = 17,
    OV_TYPE_GRAPH = 18,
    OV_TYPE_WEBSOCKET = 19,
    OV_TYPE_TASK = 20,
    OV_TYPE_FILE = 21,
    OV_TYPE_IMAGE = 22,
    OV_TYPE_MUTEX = 23,
    OV_TYPE_ATOMICINTEGER = 24,
    OV_TYPE_CHANNEL = 25,
    OV_TYPE_REGEX = 26,
};
constexpr uint32_t OV_TYPE_KIND_COUNT = 27;

// Kind of a name in the semantic model.
enum ov_symbol_kind : uint32_t {
    OV_SYMBOL_FUNCTION = 0,
    OV_SYMBOL_PROCEDURE = 1,
    OV_SYMBOL_PARAMETER = 2,
    OV_SYMBOL_LOCAL = 3,
    OV_SYMBOL_PRIVATE = 4,
    OV_SYMBOL_PUBLIC = 5,
    OV_SYMBOL_STATIC = 6,
    OV_SYMBOL_CATCH = 7,
    OV_SYMBOL_BUILTIN = 8,
    OV_SYMBOL_CLASS = 9,
    OV_SYMBOL_PROPERTY = 10,
    OV_SYMBOL_METHOD = 11,
    OV_SYMBOL_BLOCK_PARAM = 12,
};

// Kind of an imported or exported module symbol; 0 is invalid.
enum ov_module_symbol_kind : uint32_t {
    OV_MODULE_SYMBOL_INVALID = 0,
    OV_MODULE_SYMBOL_FUNCTION = 1,
    OV_MODULE_SYMBOL_PROCEDURE = 2,
    OV_MODULE_SYMBOL_CLASS = 3,
    OV_MODULE_SYMBOL_GLOBAL = 4,
    OV_MODULE_SYMBOL_NATIVE = 5,
    OV_MODULE_SYMBOL_BUILTIN = 6,
};

// "<error>", "UNKNOWN", ... "REGEX"; "<invalid-type>" above 26.
const char *ov_type_name(uint32_t kind);

// Maps a type word of the source language (ASCII case-insensitively, with its
// synonyms such as "MONEY" or "DICTIONARY") to its kind. Null, empty and every
// unrecognised word (class names among them) give OV_TYPE_UNKNOWN; no word
// gives OV_TYPE_ERROR.
ov_type_kind ov_type_from_name(const char *word);

// Whether a value of static kind `source` may be stored where `target` is
// declared. INTEGER widens to NUMBER and DECIMAL, NULL stands only for objects
// and resources, error/UNKNOWN/ANY on either side always pass.
bool ov_type_is_assignable(uint32_t target, uint32_t source);

// "function", "procedure", ... "block-param"; "symbol" above 12.
const char *ov_symbol_kind_name(uint32_t kind);

// "FUNCTION" ... "BUILTIN"; "<invalid-module-symbol>" for 0 and above 6.
const char *ov_module_symbol_kind_name(uint32_t kind);

// "function" ... "builtin" (the spelling of listings and linker messages);
// "unknown" for 0 and above 6.
const char *ov_bytecode_symbol_kind_name(uint32_t kind);

#endif  // ZARNO_VM_TYPES_H
