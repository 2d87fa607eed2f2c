// The contract between the compiler and the find engine.
//
// FIND, REPLACE, SPLIT, VALIDATE and ITERATE compile to one call of the
// built-in ZARNOFIND with eleven positional arguments; the condition after
// WHERE travels as a MAP (the condition plan). The compiler writes these words
// and the engine reads them, so both take them from this header and from
// nowhere else. It is header-only and depends on nothing, so a library module
// can include it without linking the compiler.
//
// Arguments, in call order:
//
//   #  | argument              | compiled value
//   ---+-----------------------+-------------------------------------------------
//   0  | source                | FILE/TEXT expression, or the quoted path literal
//   1  | source kind           | "FILE", "TEXT" or "PATH"
//   2  | selector              | "ALL", "FIRST", "LAST", "ALTERNATE",
//      |                       | "EXCEPT_FIRST" or "EXCEPT_LAST"
//   3  | selector count        | expression, or 0 (ALL, ALTERNATE) / 1 (... MATCH)
//   4  | alternate start       | STARTING WITH expression, else 1
//   5  | unit                  | "LINES", "WORDS", "MATCHES" or "TEXT"
//   6  | condition plan        | MAP, below
//   7  | flags                 | "u", then "i", "m", "s" as the options ask
//   8  | limit                 | LIMIT expression, else -1
//   9  | marker or replacement | LOGICAL (details / keep delimiters), or the
//      |                       | REPLACE text
//   10 | operation             | "INTO", "COUNT", "REPLACE", "SPLIT",
//      |                       | "VALIDATE" or "ITERATE"
//
// Condition plan maps, keys in this order (a key is present only where listed):
//
//   OR, AND       | op, left, right
//   NOT           | op, child
//   value test    | op (CONTAINS, STARTS_WITH, ENDS_WITH, EQUALS, REGEX), value
//   blank test    | op (IS_BLANK, IS_NOT_BLANK)
//   pattern       | op (PATTERN), items (ARRAY of atom maps, source order)
//   invalid       | op (INVALID), only together with a compile error
//   atom          | [value] [value2] atom quantifier [capture]
//   quantifier    | kind [min] [max]
//
// The front end refuses conditions beyond the two limits at the end of this
// file; the engine walks plans recursively and relies on those bounds.
#ifndef ZARNO_COMPILER_FIND_CONTRACT_H
#define ZARNO_COMPILER_FIND_CONTRACT_H

#include <stdint.h>

#include "vm/builtins.h"

// The built-in: its canonical name and its id in the built-in definition table.
inline constexpr char OV_FIND_BUILTIN_NAME[] = "ZARNOFIND";
inline constexpr uint32_t OV_FIND_BUILTIN_ID = OV_BUILTIN_ID_ZARNOFIND;

// Argument positions.
enum ov_find_argument : uint32_t {
    OV_FIND_ARG_SOURCE = 0,
    OV_FIND_ARG_SOURCE_KIND = 1,
    OV_FIND_ARG_SELECTOR = 2,
    OV_FIND_ARG_SELECTOR_COUNT = 3,
    OV_FIND_ARG_ALTERNATE_START = 4,
    OV_FIND_ARG_UNIT = 5,
    OV_FIND_ARG_PLAN = 6,
    OV_FIND_ARG_FLAGS = 7,
    OV_FIND_ARG_LIMIT = 8,
    OV_FIND_ARG_MARKER = 9,
    OV_FIND_ARG_OPERATION = 10,
};
inline constexpr uint32_t OV_FIND_ARGUMENT_COUNT = 11;

// Argument 1.
inline constexpr char OV_FIND_SOURCE_FILE[] = "FILE";
inline constexpr char OV_FIND_SOURCE_TEXT[] = "TEXT";
inline constexpr char OV_FIND_SOURCE_PATH[] = "PATH";

// Argument 2.
inline constexpr char OV_FIND_SELECTOR_ALL[] = "ALL";
inline constexpr char OV_FIND_SELECTOR_FIRST[] = "FIRST";
inline constexpr char OV_FIND_SELECTOR_LAST[] = "LAST";
inline constexpr char OV_FIND_SELECTOR_ALTERNATE[] = "ALTERNATE";
inline constexpr char OV_FIND_SELECTOR_EXCEPT_FIRST[] = "EXCEPT_FIRST";
inline constexpr char OV_FIND_SELECTOR_EXCEPT_LAST[] = "EXCEPT_LAST";

// Arguments 3, 4 and 8 when the statement does not give them.
inline constexpr int64_t OV_FIND_DEFAULT_COUNT = 0;
inline constexpr int64_t OV_FIND_DEFAULT_ALTERNATE_START = 1;
inline constexpr int64_t OV_FIND_NO_LIMIT = -1;

// Argument 5.
inline constexpr char OV_FIND_UNIT_LINES[] = "LINES";
inline constexpr char OV_FIND_UNIT_WORDS[] = "WORDS";
inline constexpr char OV_FIND_UNIT_MATCHES[] = "MATCHES";
inline constexpr char OV_FIND_UNIT_TEXT[] = "TEXT";

// Argument 7: the letters, always in this order, each at most once. The first
// is always present.
inline constexpr char OV_FIND_FLAG_UNICODE = 'u';
inline constexpr char OV_FIND_FLAG_IGNORE_CASE = 'i';
inline constexpr char OV_FIND_FLAG_MULTILINE = 'm';
inline constexpr char OV_FIND_FLAG_DOT_MATCHES_NEWLINE = 's';

// Argument 10.
inline constexpr char OV_FIND_OPERATION_INTO[] = "INTO";
inline constexpr char OV_FIND_OPERATION_COUNT[] = "COUNT";
inline constexpr char OV_FIND_OPERATION_REPLACE[] = "REPLACE";
inline constexpr char OV_FIND_OPERATION_SPLIT[] = "SPLIT";
inline constexpr char OV_FIND_OPERATION_VALIDATE[] = "VALIDATE";
inline constexpr char OV_FIND_OPERATION_ITERATE[] = "ITERATE";

// Plan keys.
inline constexpr char OV_FIND_KEY_OP[] = "op";
inline constexpr char OV_FIND_KEY_LEFT[] = "left";
inline constexpr char OV_FIND_KEY_RIGHT[] = "right";
inline constexpr char OV_FIND_KEY_CHILD[] = "child";
inline constexpr char OV_FIND_KEY_VALUE[] = "value";
inline constexpr char OV_FIND_KEY_VALUE2[] = "value2";
inline constexpr char OV_FIND_KEY_ITEMS[] = "items";
inline constexpr char OV_FIND_KEY_ATOM[] = "atom";
inline constexpr char OV_FIND_KEY_QUANTIFIER[] = "quantifier";
inline constexpr char OV_FIND_KEY_CAPTURE[] = "capture";
inline constexpr char OV_FIND_KEY_KIND[] = "kind";
inline constexpr char OV_FIND_KEY_MIN[] = "min";
inline constexpr char OV_FIND_KEY_MAX[] = "max";

// Plan "op" values.
inline constexpr char OV_FIND_PLAN_OR[] = "OR";
inline constexpr char OV_FIND_PLAN_AND[] = "AND";
inline constexpr char OV_FIND_PLAN_NOT[] = "NOT";
inline constexpr char OV_FIND_PLAN_CONTAINS[] = "CONTAINS";
inline constexpr char OV_FIND_PLAN_STARTS_WITH[] = "STARTS_WITH";
inline constexpr char OV_FIND_PLAN_ENDS_WITH[] = "ENDS_WITH";
inline constexpr char OV_FIND_PLAN_EQUALS[] = "EQUALS";
inline constexpr char OV_FIND_PLAN_REGEX[] = "REGEX";
inline constexpr char OV_FIND_PLAN_IS_BLANK[] = "IS_BLANK";
inline constexpr char OV_FIND_PLAN_IS_NOT_BLANK[] = "IS_NOT_BLANK";
inline constexpr char OV_FIND_PLAN_PATTERN[] = "PATTERN";
inline constexpr char OV_FIND_PLAN_INVALID[] = "INVALID";

// Atom "atom" values.
inline constexpr char OV_FIND_ATOM_LITERAL[] = "LITERAL";
inline constexpr char OV_FIND_ATOM_LETTER[] = "LETTER";
inline constexpr char OV_FIND_ATOM_DIGIT[] = "DIGIT";
inline constexpr char OV_FIND_ATOM_WHITESPACE[] = "WHITESPACE";
inline constexpr char OV_FIND_ATOM_WORD_CHARACTER[] = "WORD_CHARACTER";
inline constexpr char OV_FIND_ATOM_WORD_BOUNDARY[] = "WORD_BOUNDARY";
inline constexpr char OV_FIND_ATOM_ANY_CHARACTER[] = "ANY_CHARACTER";
inline constexpr char OV_FIND_ATOM_NEWLINE[] = "NEWLINE";
inline constexpr char OV_FIND_ATOM_TAB[] = "TAB";
inline constexpr char OV_FIND_ATOM_ONE_OF[] = "ONE_OF";
inline constexpr char OV_FIND_ATOM_NONE_OF[] = "NONE_OF";
inline constexpr char OV_FIND_ATOM_CHARACTER_BETWEEN[] = "CHARACTER_BETWEEN";
inline constexpr char OV_FIND_ATOM_START_OF_TEXT[] = "START_OF_TEXT";
inline constexpr char OV_FIND_ATOM_END_OF_TEXT[] = "END_OF_TEXT";
inline constexpr char OV_FIND_ATOM_START_OF_LINE[] = "START_OF_LINE";
inline constexpr char OV_FIND_ATOM_END_OF_LINE[] = "END_OF_LINE";
inline constexpr char OV_FIND_ATOM_INVALID[] = "INVALID";

// Quantifier "kind" values.
inline constexpr char OV_FIND_QUANTIFIER_ONE[] = "ONE";
inline constexpr char OV_FIND_QUANTIFIER_OPTIONAL[] = "OPTIONAL";
inline constexpr char OV_FIND_QUANTIFIER_ZERO_OR_MORE[] = "ZERO_OR_MORE";
inline constexpr char OV_FIND_QUANTIFIER_ONE_OR_MORE[] = "ONE_OR_MORE";
inline constexpr char OV_FIND_QUANTIFIER_EXACTLY[] = "EXACTLY";
inline constexpr char OV_FIND_QUANTIFIER_AT_LEAST[] = "AT_LEAST";
inline constexpr char OV_FIND_QUANTIFIER_AT_MOST[] = "AT_MOST";
inline constexpr char OV_FIND_QUANTIFIER_BETWEEN[] = "BETWEEN";

// Limits of one condition: OR, AND and NOT words counted together, and
// parenthesised sub-conditions open at the same time. Parentheses add no map,
// so a plan that respects both nests at most OV_FIND_MAX_CONDITION_OPERATORS
// operator maps above its leaves (a pattern leaf adds its atom and quantifier
// maps).
inline constexpr uint32_t OV_FIND_MAX_CONDITION_OPERATORS = 2048;
inline constexpr uint32_t OV_FIND_MAX_CONDITION_NESTING = 1024;

#endif  // ZARNO_COMPILER_FIND_CONTRACT_H
