// The virtual machine's own built-ins, one table of small programs per family: each row builds
// Main's return value and gives the text or the error (code and message) it must produce.
// Containers are shown through JSONENCODE so that a row states the whole content.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "vm/support/ir_builder.h"
#include "vm/support/program_run.h"

namespace {

using zt::fn_builder;
using zt::ir_builder;
using zt::program_result;
using zt::reg;
using zt::run_program;

// Variadic because the preprocessor splits its arguments at commas inside braces; __VA_ARGS__
// joins the rows again into one array initialiser. The do/while makes each use a single statement
// and keeps the array local to it. A row lists its label, the builder of the return value, the
// expected error code ("" for success) and the expected text or message.
#define ROWS(...)                                  \
    do {                                           \
        const zt::main_row rows[] = {__VA_ARGS__}; \
        zt::expect_main_rows(rows);                \
    } while (0)

// The name goes through exactly as the row spells it, which lets rows such as "len" and "Trim"
// test both the lookup without regard to case and the spelling shown in messages.
reg call(fn_builder &f, const char *name, zt::list args) {
    return f.call_builtin(name, args);
}

// Emits the encoding at this point in the program, so a container changed by a later call still
// shows its earlier content in this text.
reg json(fn_builder &f, reg value) {
    return f.call_builtin("JSONENCODE", {value});
}

// Each call emits a new ARRAY. A row that changes the array and then shows it must keep the
// register, because a second call would give an untouched [1,2,3].
reg abc_array(fn_builder &f) {
    return f.array({f.integer(1), f.integer(2), f.integer(3)});
}

// STR takes a value, a width and a number of places. The result is padded on the left to the
// width, and a number that does not fit becomes asterisks.
TEST(VmBuiltinsTest, Str) {
    ROWS({"width and places of a NUMBER",
          [](fn_builder &f) {
              // "3.14" has four characters, so width 8 puts four spaces before it.
              return call(f, "STR", {f.number(3.14159), f.integer(8), f.integer(2)});
          },
          "", "    3.14"},
         {"too narrow gives asterisks",
          [](fn_builder &f) {
              // Five digits cannot fit in three columns, so the whole field is filled with
              // asterisks instead of being cut.
              return call(f, "STR", {f.integer(12345), f.integer(3)});
          },
          "", "***"},
         {"a DECIMAL that rounds to zero has no sign",
          [](fn_builder &f) {
              // The width is exactly that of "0.00". If the sign of -0.004 survived the rounding,
              // the text would need five columns and turn into asterisks.
              return call(f, "STR", {f.decimal("-0.004"), f.integer(4), f.integer(2)});
          },
          "", "0.00"},
         {"DECIMAL rounds half away from zero",
          [](fn_builder &f) {
              // 2.5 tells the rounding rules apart: half away from zero gives 3, half to even
              // would give 2.
              return call(f, "STR", {f.decimal("2.5"), f.integer(1), f.integer(0)});
          },
          "", "3"},
         {"the carry adds a digit",
          [](fn_builder &f) {
              // Rounding -9.995 to two places carries into a new digit and gives "-10.00", six
              // characters, so width 7 leaves one space.
              return call(f, "STR", {f.decimal("-9.995"), f.integer(7), f.integer(2)});
          },
          "", " -10.00"},
         {"a negative half rounds away from zero",
          [](fn_builder &f) {
              return call(f, "STR", {f.decimal("-0.5"), f.integer(2), f.integer(0)});
          },
          "", "-1"},
         {"places past the value's own are zeros, below one with its leading zero",
          [](fn_builder &f) {
              return call(f, "STR", {f.decimal("0.05"), f.integer(6), f.integer(4)});
          },
          "", "0.0500"},
         {"a carry through every digit of a long value",
          [](fn_builder &f) {
              // Twenty nines and a fraction of .96 round to 1 followed by twenty zeros and ".0".
              // That is 23 characters in a width of 24, and the digits are more than a 64-bit
              // integer or a double can hold exactly.
              return call(f, "STR",
                          {f.decimal("99999999999999999999.96"), f.integer(24), f.integer(1)});
          },
          "", " 100000000000000000000.0"},
         {"an INTEGER goes through DECIMAL",
          [](fn_builder &f) {
              return call(f, "STR", {f.integer(7), f.integer(5), f.integer(2)});
          },
          "", " 7.00"},
         {"places are ignored for text",
          [](fn_builder &f) {
              // 99 lies far outside the 0 to 18 allowed for numbers, so this also shows that the
              // places are not range-checked when the value is text.
              return call(f, "STR", {f.string("abc"), f.integer(5), f.integer(99)});
          },
          "", "  abc"},
         {"text form alone", [](fn_builder &f) { return call(f, "STR", {f.logical(true)}); }, "",
          ".T."},
         {"width 0",
          [](fn_builder &f) {
              // The message names the kind of the bad argument, not its value, so it ends in
              // INTEGER although an INTEGER is what was asked for.
              return call(f, "STR", {f.integer(1), f.integer(0)});
          },
          "OVR3010", "STR() expects a width value from 1 to 4096, received INTEGER"},
         {"places 19",
          [](fn_builder &f) {
              // 18 is the last number of places accepted; 19 is the first one refused.
              return call(f, "STR", {f.number(1.5), f.integer(4), f.integer(19)});
          },
          "OVR3010", "STR() expects a decimals value from 0 to 18, received INTEGER"});
}

TEST(VmBuiltinsTest, Text) {
    // The first row's text has six bytes but five characters, as the accented letter takes two
    // bytes in UTF-8. The trimming rows share one input with a tab, spaces and a line feed at its
    // ends, so each shows which side is cut and that the inner space stays.
    ROWS(
        {"LEN counts UTF-8 characters",
         [](fn_builder &f) { return call(f, "LEN", {f.string("h\xc3\xa9llo")}); }, "", "5"},
        {"LEN of an ARRAY", [](fn_builder &f) { return call(f, "len", {abc_array(f)}); }, "", "3"},
        {"LEN of an INTEGER", [](fn_builder &f) { return call(f, "LEN", {f.integer(1)}); },
         "OVR3010", "LEN() expects STRING, DATE, DATETIME, ARRAY, or MAP, received INTEGER"},
        {"TRIM", [](fn_builder &f) { return call(f, "TRIM", {f.string("\t a b \n")}); }, "", "a b"},
        {"LTRIM", [](fn_builder &f) { return call(f, "LTRIM", {f.string("\t a b \n")}); }, "",
         "a b \n"},
        {"RTRIM", [](fn_builder &f) { return call(f, "RTRIM", {f.string("\t a b \n")}); }, "",
         "\t a b"},
        {"trim of a number names the call as written",
         [](fn_builder &f) { return call(f, "Trim", {f.integer(1)}); }, "OVR3010",
         "Trim() expects exactly one STRING argument"},
        {"UPPER maps ASCII letters only",
         [](fn_builder &f) {
             // The literal is split after \x9f because a hex escape takes every hex digit that
             // follows, and the next letter, e, is one. The two accented letters must come back
             // unchanged while the ASCII ones around them are raised.
             return call(f, "UPPER",
                         {f.string("stra\xc3\x9f"
                                   "e \xc3\xa0x")});
         },
         "",
         "STRA\xc3\x9f"
         "E \xc3\xa0X"},
        {"LOWER",
         [](fn_builder &f) {
             // Split for the same reason: the B after \x80 would be read as part of the escape.
             return call(f, "LOWER",
                         {f.string("\xc3\x80"
                                   "Bc1")});
         },
         "",
         "\xc3\x80"
         "bc1"},
        {"UPPER of a number", [](fn_builder &f) { return call(f, "upper", {f.integer(1)}); },
         "OVR3010", "upper() expects one STRING argument, received INTEGER"},
        {"TYPEOF", [](fn_builder &f) { return call(f, "TYPEOF", {abc_array(f)}); }, "", "ARRAY"});
}

TEST(VmBuiltinsTest, Numbers) {
    // Several rows sit at the edge of a range. The most negative INTEGER has no positive
    // counterpart in 64 bits, so ABS must report overflow, and 1e19 is above the largest INTEGER,
    // about 9.22e18. INT of -2.7 gives -2, where rounding down would give -3. DECIMAL refuses both
    // a NUMBER and text with an exponent such as "1e3".
    ROWS(
        {"ABS INTEGER", [](fn_builder &f) { return call(f, "ABS", {f.integer(-5)}); }, "", "5"},
        {"ABS NUMBER", [](fn_builder &f) { return call(f, "ABS", {f.number(-2.5)}); }, "", "2.5"},
        {"ABS DECIMAL keeps the scale",
         [](fn_builder &f) { return call(f, "ABS", {f.decimal("-1.50")}); }, "", "1.5"},
        {"ABS of the most negative INTEGER",
         [](fn_builder &f) { return call(f, "ABS", {f.integer(INT64_MIN)}); }, "OVR3006",
         "INTEGER overflow in ABS()"},
        {"ABS of text", [](fn_builder &f) { return call(f, "Abs", {f.string("x")}); }, "OVR3010",
         "ABS() expects one numeric argument, received STRING"},
        {"INT truncates toward zero",
         [](fn_builder &f) { return call(f, "INT", {f.number(-2.7)}); }, "", "-2"},
        {"INT of a DECIMAL", [](fn_builder &f) { return call(f, "INT", {f.decimal("12.9")}); }, "",
         "12"},
        {"INT of 1e19", [](fn_builder &f) { return call(f, "INT", {f.number(1e19)}); }, "OVR3006",
         "INT() result is outside INTEGER range"},
        {"VAL skips spaces and ignores the rest",
         [](fn_builder &f) { return call(f, "VAL", {f.string("  12abc")}); }, "", "12"},
        {"VAL without a number", [](fn_builder &f) { return call(f, "VAL", {f.string("abc")}); },
         "OVR3006", "VAL() could not convert the string to NUMBER"},
        {"VAL out of range", [](fn_builder &f) { return call(f, "VAL", {f.string("1e999")}); },
         "OVR3006", "VAL() could not convert the string to NUMBER"},
        {"DECIMAL of text", [](fn_builder &f) { return call(f, "DECIMAL", {f.string("1.25")}); },
         "", "1.25"},
        {"DECIMAL of an INTEGER", [](fn_builder &f) { return call(f, "DECIMAL", {f.integer(-7)}); },
         "", "-7"},
        {"DECIMAL of bad text", [](fn_builder &f) { return call(f, "DECIMAL", {f.string("1e3")}); },
         "OVR3010", "DECIMAL() could not parse an exact decimal value"},
        {"DECIMAL of a NUMBER", [](fn_builder &f) { return call(f, "DECIMAL", {f.number(1.5)}); },
         "OVR3010", "DECIMAL() expects one INTEGER, DECIMAL, or STRING argument, received NUMBER"},
        {"MIN",
         [](fn_builder &f) {
             // INTEGER and NUMBER elements can be compared with each other, and the winner keeps
             // its own kind, so the answer is 1.5.
             return call(f, "MIN", {f.array({f.integer(3), f.number(1.5), f.integer(2)})});
         },
         "", "1.5"},
        {"MAX keeps the first of equals",
         [](fn_builder &f) {
             // 2 and 2.0 are equal, so the value alone would not show which was taken. TYPEOF
             // does: INTEGER means the first element stayed.
             return call(f, "TYPEOF", {call(f, "MAX", {f.array({f.integer(2), f.number(2.0)})})});
         },
         "", "INTEGER"},
        {"MAX of texts",
         [](fn_builder &f) {
             return call(f, "MAX", {f.array({f.string("b"), f.string("c"), f.string("a")})});
         },
         "", "c"},
        {"MIN of mixed kinds",
         [](fn_builder &f) {
             // An INTEGER and a STRING have no order between them, so the call fails instead of
             // picking one.
             return call(f, "MIN", {f.array({f.integer(1), f.string("a")})});
         },
         "OVR3010", "MIN() ARRAY elements must all be mutually comparable"},
        {"MAX of an empty ARRAY", [](fn_builder &f) { return call(f, "Max", {f.array({})}); },
         "OVR3010", "Max() requires a non-empty ARRAY"},
        {"MIN of a number", [](fn_builder &f) { return call(f, "MIN", {f.integer(1)}); }, "OVR3010",
         "MIN() expects one ARRAY argument, received INTEGER"});
}

TEST(VmBuiltinsTest, Json) {
    ROWS({"encode",
          [](fn_builder &f) {
              // The map builder takes keys and values in turn: here the key "a" and one ARRAY
              // holding five kinds of value.
              return json(f,
                          f.map({f.string("a"), f.array({f.integer(1), f.number(2.5), f.string("x"),
                                                         f.null(), f.logical(true)})}));
          },
          "", "{\"a\":[1,2.5,\"x\",null,true]}"},
         {"decode and encode again",
          [](fn_builder &f) {
              // The spaces of the input are gone after the round trip, because the encoder writes
              // its own compact form from the decoded value.
              return json(f, call(f, "JSONDECODE", {f.string(" {\"k\": [1, {\"n\": null}]} ")}));
          },
          "", "{\"k\":[1,{\"n\":null}]}"},
         {"decode error keeps the decoder's message",
          [](fn_builder &f) { return call(f, "JSONDECODE", {f.string("[1,")}); }, "OVR3012",
          "JSON error at byte 3: expected a JSON value"},
         {"decode of a number", [](fn_builder &f) { return call(f, "JSONDECODE", {f.integer(1)}); },
          "OVR3010", "JSONDECODE() expects one STRING argument, received INTEGER"});
}

// Indexes are one-based. The containers are changed in place, so most rows keep the register, make
// the call and then encode the same container to see the effect.
TEST(VmBuiltinsTest, ArraysAndMaps) {
    ROWS(
        {"AADD returns the value and appends",
         [](fn_builder &f) {
             reg a = abc_array(f);
             // Taken before AADD so that the final text holds both states: "[1,2,3]", the returned
             // 9, then "[1,2,3,9]".
             reg before = json(f, a);
             // STR turns the returned INTEGER into text, so that the + below joins strings.
             reg added = f.call_builtin("STR", {call(f, "AADD", {a, f.integer(9)})});
             return f.binary("+", before, f.binary("+", added, json(f, a)));
         },
         "", "[1,2,3]9[1,2,3,9]"},
        {"AINS at count + 1 appends",
         [](fn_builder &f) {
             reg a = abc_array(f);
             // The result does not matter here, but the call must still be emitted before the
             // encoding below. Index 4 is one past the three elements, the highest position AINS
             // accepts.
             reg ignored = call(f, "AINS", {a, f.integer(4), f.integer(9)});
             (void)ignored;
             return json(f, a);
         },
         "", "[1,2,3,9]"},
        {"AINS at 1 inserts first",
         [](fn_builder &f) {
             reg a = abc_array(f);
             // The index is the NUMBER 1.0, so the row also shows that a whole NUMBER serves as an
             // index.
             reg ignored = call(f, "AINS", {a, f.number(1.0), f.integer(0)});
             (void)ignored;
             return json(f, a);
         },
         "", "[0,1,2,3]"},
        {"ADEL of the last element returns it",
         [](fn_builder &f) {
             reg a = abc_array(f);
             // The removed element, 3, is put in front of what is left, giving "3[1,2]".
             reg removed = f.call_builtin("STR", {call(f, "ADEL", {a, f.integer(3)})});
             return f.binary("+", removed, json(f, a));
         },
         "", "3[1,2]"},
        {"ASET replaces",
         [](fn_builder &f) {
             reg a = abc_array(f);
             reg ignored = call(f, "ASET", {a, f.integer(2), f.string("x")});
             (void)ignored;
             return json(f, a);
         },
         "", "[1,\"x\",3]"},
        {"ASET at count + 1",
         [](fn_builder &f) {
             // ASET replaces an existing element, so index 4 of three is out of range here
             // although AINS accepts it.
             return call(f, "ASET", {abc_array(f), f.integer(4), f.integer(9)});
         },
         "OVR3013", "ASET() index 4 is outside the valid range 1..3"},
        {"AINS past count + 1",
         [](fn_builder &f) {
             // The upper limit in the message is 4, not 3, because inserting may also append.
             return call(f, "AINS", {abc_array(f), f.integer(5), f.integer(9)});
         },
         "OVR3013", "AINS() index 5 is outside the valid range 1..4"},
        {"ADEL at 0",
         [](fn_builder &f) {
             // Zero fails as a bad argument, OVR3010, while an index that is positive but too
             // large gives the range error OVR3013.
             return call(f, "ADel", {abc_array(f), f.integer(0)});
         },
         "OVR3010", "ADel() expects a positive one-based INTEGER index, received INTEGER"},
        {"AADD to a MAP",
         [](fn_builder &f) {
             return call(f, "AADD", {f.map({}), f.integer(1)});
         },
         "OVR3010", "AADD() expects an ARRAY and the required arguments, received MAP"},
        {"MAPSET, HASKEY, KEYS and VALUES in insertion order",
         [](fn_builder &f) {
             reg m = f.map({f.string("b"), f.integer(1)});
             // MAPSET returns the value it stored, which is the leading 2 in the expected text. It
             // must be emitted before HASKEY, KEYS and VALUES, which all look for the new key.
             reg set = call(f, "MAPSET", {m, f.string("a"), f.integer(2)});
             reg has = call(f, "HASKEY", {m, f.string("a")});
             // "b" was there first, so the keys read b, a and the values 1, 2; sorted keys would
             // give a, b.
             reg both = f.array({set, has, call(f, "KEYS", {m}), call(f, "VALUES", {m})});
             return json(f, both);
         },
         "", "[2,true,[\"b\",\"a\"],[1,2]]"},
        {"MAPREMOVE of a missing key changes nothing",
         [](fn_builder &f) {
             reg m = f.map({f.string("b"), f.integer(1)});
             // A missing key gives NULL rather than an error, and the map encoded after the call
             // still has its one entry.
             reg removed = call(f, "MAPREMOVE", {m, f.string("zz")});
             return json(f, f.array({removed, m}));
         },
         "", "[null,{\"b\":1}]"},
        {"MAPREMOVE returns the value",
         [](fn_builder &f) {
             reg m = f.map({f.string("b"), f.integer(1), f.string("c"), f.integer(2)});
             reg removed = call(f, "MAPREMOVE", {m, f.string("b")});
             return json(f, f.array({removed, m}));
         },
         "", "[1,{\"c\":2}]"},
        {"HASKEY of an ARRAY",
         [](fn_builder &f) {
             return call(f, "HASKEY", {abc_array(f), f.integer(1)});
         },
         "OVR3010", "HASKEY() expects a MAP and the required arguments, received ARRAY"},
        {"EVAL of a number", [](fn_builder &f) { return call(f, "EVAL", {f.integer(1)}); },
         "OVR3010", "EVAL() expects a CODEBLOCK followed by optional arguments, received INTEGER"});
}

TEST(VmBuiltinsTest, SystemBuiltins) {
    // Results that change from run to run are checked by something stable: the kind for GCCOLLECT
    // and DATETIME, the length for DATE, and the key names for GCSTATS. The order of those keys is
    // part of the expectation.
    ROWS({"SLEEP", [](fn_builder &f) { return call(f, "SLEEP", {f.integer(1)}); }, "", "NULL"},
         {"SLEEP negative", [](fn_builder &f) { return call(f, "SLEEP", {f.integer(-1)}); },
          "OVR3010", "SLEEP() expects one non-negative INTEGER millisecond value"},
         {"SHOWFORM without a host",
          [](fn_builder &f) { return call(f, "SHOWFORM", {f.string("Main")}); }, "OVR3025",
          "SHOW 'Main' failed: NOT_FOUND"},
         {"CLOSEFORM of a number",
          [](fn_builder &f) { return call(f, "CloseForm", {f.integer(1)}); }, "OVR3010",
          "CloseForm() expects a STRING form name, received INTEGER"},
         {"GCCOLLECT",
          [](fn_builder &f) { return call(f, "TYPEOF", {f.call_builtin("GCCOLLECT")}); }, "",
          "INTEGER"},
         {"GCSTATS keys in order",
          [](fn_builder &f) { return json(f, call(f, "KEYS", {f.call_builtin("GCSTATS")})); }, "",
          "[\"runtimeId\",\"liveObjects\",\"liveCells\",\"trackedBytes\",\"peakTrackedBytes\","
          "\"strongHandles\",\"weakReferences\",\"executionContexts\",\"metadataObjects\","
          "\"nativeResources\",\"nativeModules\",\"collections\",\"cycleNodesCollected\","
          "\"finalizersRun\",\"allocationsSinceCollection\"]"},
         {"DATE", [](fn_builder &f) { return call(f, "LEN", {f.call_builtin("DATE")}); }, "", "10"},
         {"DATETIME", [](fn_builder &f) { return call(f, "TYPEOF", {f.call_builtin("DATETIME")}); },
          "", "DATETIME"});
}

// class Base: PROPERTY Id AS INTEGER; METHOD Show, METHOD Name
// class Item EXTENDS Base: PROPERTY Label AS STRING; METHOD NAME (overrides), METHOD Price
void add_items(ir_builder &b, uint32_t *item) {
    uint32_t base = b.klass("Base");
    *item = b.klass("Item", "Base");
    // The ids returned by klass tie properties to their class; the order of declaration within a
    // class is the order in which PROPERTIES lists them.
    b.property(base, "Id", "INTEGER");
    b.property(*item, "Label", "STRING");
    // "NAME" in Item differs from "Name" in Base only by case, which is what makes it an override
    // in the METHODS row.
    const struct {
        uint32_t klass;
        const char *name;
    } methods[] = {{base, "Show"}, {base, "Name"}, {*item, "NAME"}, {*item, "Price"}};
    for (const auto &m : methods) {
        // The function is given its class by name, while the method entry below refers to the
        // class and the function by id. Both have to point at the same class.
        fn_builder method = b.function(m.name, OV_IR_METHOD, m.klass == base ? "Base" : "Item");
        method.receiver();
        method.at(method.block("entry"));
        // The bodies only return NULL, since the rows inspect methods and do not call them.
        method.ret(method.null());
        b.method(m.klass, m.name, method.id());
    }
}

TEST(VmBuiltinsTest, ObjectInspection) {
    // A row type of its own because these builders also need the register of an object. The field
    // is a plain function pointer, so the lambdas in the table cannot capture anything.
    struct object_row {
        const char *name;
        reg (*use)(fn_builder &f, reg item);
        const char *code;
        const char *text;
    };
    // The two listings run in opposite directions. PROPERTIES starts at the base class, giving Id
    // and then Label. METHODS starts at the subclass, giving NAME and Price, and then adds only
    // Show from Base, because Name is already covered by the override.
    const object_row rows[] = {
        {"CLASSNAME", [](fn_builder &f, reg o) { return call(f, "CLASSNAME", {o}); }, "", "Item"},
        {"PROPERTIES base first",
         [](fn_builder &f, reg o) { return json(f, call(f, "PROPERTIES", {o})); }, "",
         "[\"Id\",\"Label\"]"},
        {"METHODS lists an override once, in the subclass's place",
         [](fn_builder &f, reg o) { return json(f, call(f, "METHODS", {o})); }, "",
         "[\"NAME\",\"Price\",\"Show\"]"},
        {"HASPROPERTY ignores case",
         [](fn_builder &f, reg o) {
             return call(f, "HASPROPERTY", {o, f.string("label")});
         },
         "", ".T."},
        {"HASMETHOD along the base chain",
         [](fn_builder &f, reg o) {
             // Show is declared in Base only, so finding it on an Item needs the walk up the
             // chain, and the lower-case spelling must match too.
             return call(f, "HASMETHOD", {o, f.string("show")});
         },
         "", ".T."},
        {"HASMETHOD of a property",
         [](fn_builder &f, reg o) {
             return call(f, "HASMETHOD", {o, f.string("Id")});
         },
         "", ".F."},
        {"SETPROPERTY then GETPROPERTY",
         [](fn_builder &f, reg o) {
             // SETPROPERTY returns the value it stored, so 5 plus the 5 read back gives 10. A
             // wrong value from either call would change the sum.
             reg set = call(f, "SETPROPERTY", {o, f.string("id"), f.integer(5)});
             return f.binary("+", set, call(f, "GETPROPERTY", {o, f.string("ID")}));
         },
         "", "10"},
        {"SETPROPERTY checks the declared type",
         [](fn_builder &f, reg o) {
             // Id is declared as INTEGER, and the check holds for assignment by name as well. The
             // failure has its own code, OVR3004, apart from the OVR3010 of a bad argument.
             return call(f, "SETPROPERTY", {o, f.string("Id"), f.string("x")});
         },
         "OVR3004", "cannot assign STRING to property 'Id' of type INTEGER"},
        {"SETPROPERTY of a missing property",
         [](fn_builder &f, reg o) {
             // Writing and reading a missing property share the code OVR3014, but only the message
             // for writing says "writable".
             return call(f, "SETPROPERTY", {o, f.string("Size"), f.integer(1)});
         },
         "OVR3014", "class 'Item' has no writable property named 'Size'"},
        {"GETPROPERTY of a missing property",
         [](fn_builder &f, reg o) {
             return call(f, "GETPROPERTY", {o, f.string("Size")});
         },
         "OVR3014", "class 'Item' has no property named 'Size'"},
        {"GETPROPERTY with a number name",
         [](fn_builder &f, reg o) {
             return call(f, "GETPROPERTY", {o, f.integer(1)});
         },
         "OVR3010", "GETPROPERTY() expects a STRING member name, received INTEGER"},
        {"CLASSNAME of a MAP", [](fn_builder &f, reg) { return call(f, "CLASSNAME", {f.map({})}); },
         "OVR3010", "CLASSNAME() expects an OBJECT and the required arguments, received MAP"},
    };
    for (const object_row &r : rows) {
        // Names the row in a failure message, as every row reports from the same two checks below.
        SCOPED_TRACE(r.name);
        // A new builder for each row keeps the classes and Main from being declared twice and
        // stops one row's changes from reaching the next.
        ir_builder b;
        fn_builder f = b.function("Main");
        uint32_t item = 0;
        add_items(b, &item);
        f.at(f.block("entry"));
        // The new object is the argument, so its creation is emitted before whatever the row adds.
        f.ret(r.use(f, f.new_object(item, "Item")));
        program_result result = run_program(b);
        // On an unexpected error the text holds the message, so printing it here shows the cause
        // and not just the code.
        EXPECT_EQ(result.code, r.code) << result.text;
        EXPECT_EQ(result.text, r.text);
    }
}

}  // namespace
