/*
 * Pins down the type tables that the rest of the language relies on: the name of each kind, the
 * words that select a kind, which kinds can be assigned to which, and the names of symbol kinds.
 * Each test walks a table of expected answers and then tries numbers just outside the valid range.
 * The tests share no state, and a new kind has to be added to the matching table here.
 */
#include "vm/types.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Types, NamesOfEveryKind) {
    // The position in this list is the kind's number: 0 is "<error>", 5 is "LOGICAL" and 26 is
    // "REGEX". Reordering the kinds therefore fails the test, and a kind added to the count needs
    // an entry here or the loop would read past the end.
    const char *expected[] = {
        "<error>", "UNKNOWN", "ANY",       "VOID",          "NULL",     "LOGICAL",   "INTEGER",
        "NUMBER",  "DECIMAL", "STRING",    "DATE",          "DATETIME", "ARRAY",     "MAP",
        "JSON",    "OBJECT",  "CODEBLOCK", "DATABASE",      "GRAPH",    "WEBSOCKET", "TASK",
        "FILE",    "IMAGE",   "MUTEX",     "ATOMICINTEGER", "CHANNEL",  "REGEX",
    };
    for (uint32_t kind = 0; kind < OV_TYPE_KIND_COUNT; ++kind) {
        EXPECT_STREQ(ov_type_name(kind), expected[kind]);
    }
    // The last name has index 26, so 27 is the first number without one. The maximum checks that
    // large values are refused as well.
    EXPECT_STREQ(ov_type_name(27), "<invalid-type>");
    EXPECT_STREQ(ov_type_name(UINT32_MAX), "<invalid-type>");
}

TEST(Types, TypeWordsAndSynonyms) {
    struct row {
        const char *word;
        ov_type_kind kind;
    };
    // Words match without regard to ASCII case, and several can lead to one kind: "numeric",
    // "Float" and "DOUBLE" all give NUMBER. A null pointer, an empty word and a near miss such as
    // "INTEGERS" or "IN" give UNKNOWN rather than an error, so prefixes do not count.
    const row rows[] = {
        {nullptr, OV_TYPE_UNKNOWN},
        {"", OV_TYPE_UNKNOWN},
        {"any", OV_TYPE_ANY},
        {"Dynamic", OV_TYPE_ANY},
        {"VOID", OV_TYPE_VOID},
        {"nil", OV_TYPE_NULL},
        {"NULL", OV_TYPE_NULL},
        {"bool", OV_TYPE_LOGICAL},
        {"Boolean", OV_TYPE_LOGICAL},
        {"LOGICAL", OV_TYPE_LOGICAL},
        {"int", OV_TYPE_INTEGER},
        {"INTEGER", OV_TYPE_INTEGER},
        {"numeric", OV_TYPE_NUMBER},
        {"Float", OV_TYPE_NUMBER},
        {"DOUBLE", OV_TYPE_NUMBER},
        {"money", OV_TYPE_DECIMAL},
        {"Decimal", OV_TYPE_DECIMAL},
        {"char", OV_TYPE_STRING},
        {"Character", OV_TYPE_STRING},
        {"text", OV_TYPE_STRING},
        {"date", OV_TYPE_DATE},
        {"timestamp", OV_TYPE_DATETIME},
        {"DATETIME", OV_TYPE_DATETIME},
        {"array", OV_TYPE_ARRAY},
        {"dictionary", OV_TYPE_MAP},
        {"json", OV_TYPE_JSON},
        {"object", OV_TYPE_OBJECT},
        {"block", OV_TYPE_CODEBLOCK},
        {"CodeBlock", OV_TYPE_CODEBLOCK},
        {"db", OV_TYPE_DATABASE},
        {"chart", OV_TYPE_GRAPH},
        {"wsclient", OV_TYPE_WEBSOCKET},
        {"future", OV_TYPE_TASK},
        {"filehandle", OV_TYPE_FILE},
        {"picture", OV_TYPE_IMAGE},
        {"mutex", OV_TYPE_MUTEX},
        {"atomic", OV_TYPE_ATOMICINTEGER},
        {"AtomicInteger", OV_TYPE_ATOMICINTEGER},
        {"channel", OV_TYPE_CHANNEL},
        {"pattern", OV_TYPE_REGEX},
        {"Customer", OV_TYPE_UNKNOWN},  // class names stay open
        {"<error>", OV_TYPE_UNKNOWN},   // no word gives the error kind
        {"UNKNOWN", OV_TYPE_UNKNOWN},
        {"INTEGERS", OV_TYPE_UNKNOWN},
        {"IN", OV_TYPE_UNKNOWN},
        {"\xc4\xb0NT", OV_TYPE_UNKNOWN},  // no folding above ASCII
    };
    for (const row &r : rows) {
        EXPECT_EQ(ov_type_from_name(r.word), r.kind) << (r.word ? r.word : "(null)");
    }
    // Every kind name except the first two maps back to its own kind.
    for (uint32_t kind = OV_TYPE_ANY; kind < OV_TYPE_KIND_COUNT; ++kind) {
        // For example, the kind of "ANY" must come back from the word "ANY". The loop leaves out
        // the error kind and UNKNOWN because their names both read back as UNKNOWN.
        EXPECT_EQ(ov_type_from_name(ov_type_name(kind)), kind);
    }
}

TEST(Types, Assignability) {
    struct row {
        // Plain numbers rather than ov_type_kind, so that a row can hold 27, which is no kind at
        // all.
        uint32_t target;
        uint32_t source;
        bool assignable;
    };
    // INTEGER widens to NUMBER and DECIMAL, but those two do not mix. ANY, UNKNOWN and the error
    // kind pass as a source for DATE, leaving the decision to a later check or avoiding a second
    // report. NULL fits OBJECT, DATABASE, REGEX and JSON, but not STRING, ARRAY or CODEBLOCK. JSON
    // takes a MAP, yet a MAP does not take JSON.
    const row rows[] = {
        {OV_TYPE_NUMBER, OV_TYPE_INTEGER, true},
        {OV_TYPE_DECIMAL, OV_TYPE_INTEGER, true},
        {OV_TYPE_INTEGER, OV_TYPE_NUMBER, false},  // nothing narrows
        {OV_TYPE_INTEGER, OV_TYPE_DECIMAL, false},
        {OV_TYPE_NUMBER, OV_TYPE_DECIMAL, false},
        {OV_TYPE_DATETIME, OV_TYPE_DATE, false},
        {OV_TYPE_DATE, OV_TYPE_ANY, true},
        {OV_TYPE_DATE, OV_TYPE_UNKNOWN, true},
        {OV_TYPE_DATE, OV_TYPE_ERROR, true},
        {OV_TYPE_ANY, OV_TYPE_CODEBLOCK, true},
        {OV_TYPE_ERROR, OV_TYPE_VOID, true},
        {OV_TYPE_VOID, OV_TYPE_INTEGER, false},
        {OV_TYPE_JSON, OV_TYPE_MAP, true},
        {OV_TYPE_JSON, OV_TYPE_NULL, true},
        {OV_TYPE_JSON, OV_TYPE_DECIMAL, true},
        {OV_TYPE_JSON, OV_TYPE_DATE, false},
        {OV_TYPE_JSON, OV_TYPE_OBJECT, false},
        {OV_TYPE_MAP, OV_TYPE_JSON, false},
        {OV_TYPE_STRING, OV_TYPE_NULL, false},
        {OV_TYPE_ARRAY, OV_TYPE_NULL, false},
        {OV_TYPE_CODEBLOCK, OV_TYPE_NULL, false},
        {OV_TYPE_OBJECT, OV_TYPE_NULL, true},
        {OV_TYPE_DATABASE, OV_TYPE_NULL, true},
        {OV_TYPE_REGEX, OV_TYPE_NULL, true},
        {OV_TYPE_NULL, OV_TYPE_NULL, true},
        {OV_TYPE_OBJECT, OV_TYPE_MAP, false},
        {27, 27, true},  // equal kinds, even unknown numbers
        {27, OV_TYPE_NULL, false},
    };
    for (const row &r : rows) {
        EXPECT_EQ(ov_type_is_assignable(r.target, r.source), r.assignable)
            << ov_type_name(r.target) << " <- " << ov_type_name(r.source);
    }
}

TEST(Types, SymbolKindNames) {
    // Indexed by symbol kind, 0 to 12; the first number past the end gets the general word
    // "symbol".
    const char *symbols[] = {"function", "procedure", "parameter",  "local",   "private",
                             "public",   "static",    "catch",      "builtin", "class",
                             "property", "method",    "block-param"};
    for (uint32_t kind = 0; kind < 13; ++kind) {
        EXPECT_STREQ(ov_symbol_kind_name(kind), symbols[kind]);
    }
    EXPECT_STREQ(ov_symbol_kind_name(13), "symbol");

    const char *module_names[] = {
        "<invalid-module-symbol>", "FUNCTION", "PROCEDURE", "CLASS", "GLOBAL", "NATIVE", "BUILTIN"};
    const char *bytecode_names[] = {"unknown", "function", "procedure", "class",
                                    "global",  "native",   "builtin"};
    // Both functions take the same numbers but spell them differently: 3 is "CLASS" in one and
    // "class" in the other. Kind 0 already has the fallback name, which 7 must give too.
    for (uint32_t kind = 0; kind <= 6; ++kind) {
        EXPECT_STREQ(ov_module_symbol_kind_name(kind), module_names[kind]);
        EXPECT_STREQ(ov_bytecode_symbol_kind_name(kind), bytecode_names[kind]);
    }
    EXPECT_STREQ(ov_module_symbol_kind_name(7), "<invalid-module-symbol>");
    EXPECT_STREQ(ov_bytecode_symbol_kind_name(7), "unknown");
}

}  // namespace
