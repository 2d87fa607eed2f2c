// Names and rules of the static type kinds and the symbol kinds.
#include "vm/types.h"

#include "runtime/platform/platform.h"

namespace {

// Indexed directly by ov_type_kind, so the entries must stand in the enum's order. The declared
// size rejects surplus names at compile time, but a missing last name would leave a null pointer
// that ov_type_name hands out.
const char *const kTypeNames[OV_TYPE_KIND_COUNT] = {
    "<error>", "UNKNOWN", "ANY",       "VOID",          "NULL",     "LOGICAL",   "INTEGER",
    "NUMBER",  "DECIMAL", "STRING",    "DATE",          "DATETIME", "ARRAY",     "MAP",
    "JSON",    "OBJECT",  "CODEBLOCK", "DATABASE",      "GRAPH",    "WEBSOCKET", "TASK",
    "FILE",    "IMAGE",   "MUTEX",     "ATOMICINTEGER", "CHANNEL",  "REGEX",
};

// Several words may share one kind, so the mapping does not reverse: "INT" gives OV_TYPE_INTEGER,
// whose name in kTypeNames is "INTEGER".
struct type_word {
    const char *word;
    ov_type_kind kind;
};

// The type words of the source language in the order they are tried; the
// first match wins. Class names fall through to UNKNOWN.
const type_word kTypeWords[] = {
    {"ANY", OV_TYPE_ANY},
    {"DYNAMIC", OV_TYPE_ANY},
    {"VOID", OV_TYPE_VOID},
    {"NULL", OV_TYPE_NULL},
    {"NIL", OV_TYPE_NULL},
    {"LOGICAL", OV_TYPE_LOGICAL},
    {"BOOL", OV_TYPE_LOGICAL},
    {"BOOLEAN", OV_TYPE_LOGICAL},
    {"INTEGER", OV_TYPE_INTEGER},
    {"INT", OV_TYPE_INTEGER},
    {"NUMBER", OV_TYPE_NUMBER},
    {"NUMERIC", OV_TYPE_NUMBER},
    {"FLOAT", OV_TYPE_NUMBER},
    {"DOUBLE", OV_TYPE_NUMBER},
    {"DECIMAL", OV_TYPE_DECIMAL},
    {"MONEY", OV_TYPE_DECIMAL},
    {"STRING", OV_TYPE_STRING},
    {"CHAR", OV_TYPE_STRING},
    {"CHARACTER", OV_TYPE_STRING},
    {"TEXT", OV_TYPE_STRING},
    {"DATE", OV_TYPE_DATE},
    {"DATETIME", OV_TYPE_DATETIME},
    {"TIMESTAMP", OV_TYPE_DATETIME},
    {"ARRAY", OV_TYPE_ARRAY},
    {"MAP", OV_TYPE_MAP},
    {"DICTIONARY", OV_TYPE_MAP},
    {"JSON", OV_TYPE_JSON},
    {"OBJECT", OV_TYPE_OBJECT},
    {"CODEBLOCK", OV_TYPE_CODEBLOCK},
    {"BLOCK", OV_TYPE_CODEBLOCK},
    {"DATABASE", OV_TYPE_DATABASE},
    {"DB", OV_TYPE_DATABASE},
    {"GRAPH", OV_TYPE_GRAPH},
    {"CHART", OV_TYPE_GRAPH},
    {"WEBSOCKET", OV_TYPE_WEBSOCKET},
    {"WSCLIENT", OV_TYPE_WEBSOCKET},
    {"TASK", OV_TYPE_TASK},
    {"FUTURE", OV_TYPE_TASK},
    {"FILE", OV_TYPE_FILE},
    {"FILEHANDLE", OV_TYPE_FILE},
    {"IMAGE", OV_TYPE_IMAGE},
    {"PICTURE", OV_TYPE_IMAGE},
    {"MUTEX", OV_TYPE_MUTEX},
    {"ATOMICINTEGER", OV_TYPE_ATOMICINTEGER},
    {"ATOMIC", OV_TYPE_ATOMICINTEGER},
    {"CHANNEL", OV_TYPE_CHANNEL},
    {"REGEX", OV_TYPE_REGEX},
    {"PATTERN", OV_TYPE_REGEX},
};

// Indexed by symbol kind. The bound in ov_symbol_kind_name comes from this table's own size, so
// appending a name extends the accepted range by itself.
const char *const kSymbolKindNames[] = {
    "function", "procedure", "parameter", "local",    "private", "public",      "static",
    "catch",    "builtin",   "class",     "property", "method",  "block-param",
};

// Entry 0 doubles as the answer for kinds out of range. The lookup is bounded by
// OV_MODULE_SYMBOL_BUILTIN, not by the table's size, so a kind added up to that limit needs a name
// here and in kBytecodeSymbolKindNames.
const char *const kModuleSymbolKindNames[] = {
    "<invalid-module-symbol>", "FUNCTION", "PROCEDURE", "CLASS", "GLOBAL", "NATIVE", "BUILTIN",
};

const char *const kBytecodeSymbolKindNames[] = {
    "unknown", "function", "procedure", "class", "global", "native", "builtin",
};

}  // namespace

// The parameter is unsigned, so one upper bound is enough: a negative number converted to it
// becomes huge and gets the fallback text.
const char *ov_type_name(uint32_t kind) {
    return kind < OV_TYPE_KIND_COUNT ? kTypeNames[kind] : "<invalid-type>";
}

// Scans kTypeWords from the top. A null or empty word and an unlisted one give the same UNKNOWN,
// so a caller cannot tell them apart by the result.
ov_type_kind ov_type_from_name(const char *word) {
    if (word == nullptr || word[0] == '\0') {
        return OV_TYPE_UNKNOWN;
    }
    for (const type_word &entry : kTypeWords) {
        if (ov_ascii_iequal(word, entry.word)) {
            return entry.kind;
        }
    }
    return OV_TYPE_UNKNOWN;
}

// The relation has a direction: INTEGER may go into NUMBER, but NUMBER into INTEGER falls through
// to the last rules and is refused.
bool ov_type_is_assignable(uint32_t target, uint32_t source) {
    // Relies on the enum keeping its wildcard kinds below OV_TYPE_VOID; one on either side accepts
    // the pair.
    if (target == source || target < OV_TYPE_VOID || source < OV_TYPE_VOID) {
        return true;
    }
    if ((target == OV_TYPE_NUMBER || target == OV_TYPE_DECIMAL) && source == OV_TYPE_INTEGER) {
        return true;
    }
    // Must come before the NULL rule below, which would turn away an ARRAY or a STRING meant for
    // JSON. A DATE is refused here.
    if (target == OV_TYPE_JSON) {
        switch (source) {
            case OV_TYPE_NULL:
            case OV_TYPE_LOGICAL:
            case OV_TYPE_INTEGER:
            case OV_TYPE_NUMBER:
            case OV_TYPE_DECIMAL:
            case OV_TYPE_STRING:
            case OV_TYPE_ARRAY:
            case OV_TYPE_MAP:
                return true;
            default:
                return false;
        }
    }
    // NULL may stand for an object or a resource handle, never for a plain value.
    if (source != OV_TYPE_NULL) {
        return false;
    }
    // The range test needs the resource kinds to stay contiguous in the enum from DATABASE to
    // REGEX. NULL into STRING, ARRAY or CODEBLOCK gives false.
    return target == OV_TYPE_NULL || target == OV_TYPE_OBJECT ||
           (target >= OV_TYPE_DATABASE && target <= OV_TYPE_REGEX);
}

const char *ov_symbol_kind_name(uint32_t kind) {
    constexpr uint32_t count = sizeof kSymbolKindNames / sizeof kSymbolKindNames[0];
    return kind < count ? kSymbolKindNames[kind] : "symbol";
}

const char *ov_module_symbol_kind_name(uint32_t kind) {
    return kind <= OV_MODULE_SYMBOL_BUILTIN ? kModuleSymbolKindNames[kind]
                                            : kModuleSymbolKindNames[0];
}

const char *ov_bytecode_symbol_kind_name(uint32_t kind) {
    return kind <= OV_MODULE_SYMBOL_BUILTIN ? kBytecodeSymbolKindNames[kind]
                                            : kBytecodeSymbolKindNames[0];
}
