// Source to running program: small programs compiled through the whole front
// end, written as bytecode with the options of their semantic model, loaded
// (and so verified) and run by the virtual machine, each with the output and
// exit status it must produce. Together they use every statement and
// expression form.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "compiler/support/compiled_source.h"

namespace {

struct program_case {
    const char *name;
    // The compiler receives this text after C++ has undone its own escapes: '\\t' in the table
    // arrives as a backslash and a t, which the language's string literal then turns into a tab.
    const char *source;
    // Compared exactly. The ? statement puts one space between its values and ends the line; a
    // bare ? gives an empty line. Calls among the values run before the line is printed, so
    // Loud(.F., 'a') writes "a" ahead of ".F.".
    const char *output;
    // The status keeps the low eight bits of the number Main returns: 300 is 256 + 44, so 44 is
    // expected. An uncaught runtime error gives 1.
    int32_t exit_code;
};

// Some expected values, worked out. The static counter turns three Add(1) calls into 1 + 2 + 3 =
// 6. The loop bound stays 10 although n becomes 3, so the odd numbers 1 to 9 add up to 25 and i
// ends at 11; stepping down by 3 prints 10 and 7, then exits at 4. Indexes start at 1, so zoo[2]
// is the Dog, and the legs are 4 + 4 + 2 = 10. add(1) is 1 + 5 + 100 = 106, and plus(10) is 106 +
// 10 = 116. The array total, 5000050000, does not fit in 32 bits.
const program_case kPrograms[] = {
    {"hello world",
     "FUNCTION Main()\n"
     "  ? 'Hello, world!'\n"
     "  RETURN 0\n"
     "ENDFUNC\n",
     "Hello, world!\n", 0},

    {"exit status of the returned INTEGER",
     "FUNCTION Main()\n"
     "  RETURN 300\n"
     "ENDFUNC\n",
     "", 44},

    {"recursive Fibonacci",
     "FUNCTION Fib(n AS INTEGER) AS INTEGER\n"
     "  IF n < 2\n"
     "    RETURN n\n"
     "  ENDIF\n"
     "  RETURN Fib(n - 1) + Fib(n - 2)\n"
     "ENDFUNC\n"
     "FUNCTION Main()\n"
     "  ? Fib(20)\n"
     "  RETURN Fib(10)\n"
     "ENDFUNC\n",
     "6765\n", 55},

    {"PROCEDURE with PARAMETERS, PUBLIC and STATIC storage",
     "PUBLIC Total AS INTEGER\n"
     "PROCEDURE Add\n"
     "  PARAMETERS amount\n"
     "  STATIC calls AS INTEGER\n"
     "  IF calls = NULL\n"
     "    calls = 0\n"
     "  ENDIF\n"
     "  calls = calls + 1\n"
     "  Total = Total + amount * calls\n"
     "ENDPROC\n"
     "FUNCTION Main()\n"
     "  Total = 0\n"
     "  Add(1)\n"
     "  Add(1)\n"
     "  Add(1)\n"
     "  ? Total\n"
     "  RETURN 0\n"
     "ENDFUNC\n",
     "6\n", 0},

    {"short-circuit AND and OR skip their right operand",
     "FUNCTION Loud(v, word)\n"
     "  ? word\n"
     "  RETURN v\n"
     "ENDFUNC\n"
     "FUNCTION Main()\n"
     "  ? Loud(.F., 'a') AND Loud(.T., 'b')\n"
     "  ? Loud(.T., 'c') OR Loud(.T., 'd')\n"
     "  ? Loud(.T., 'e') .AND. .NOT. Loud(.F., 'f')\n"
     "  RETURN 0\n"
     "ENDFUNC\n",
     "a\n.F.\nc\n.T.\ne\nf\n.T.\n", 0},

    {"IF, ELSEIF, ELSE and DO CASE",
     "FUNCTION Kind(n)\n"
     "  IF n < 0\n"
     "    RETURN 'negative'\n"
     "  ELSEIF n = 0\n"
     "    RETURN 'zero'\n"
     "  ELSE\n"
     "    DO CASE\n"
     "    CASE n < 10\n"
     "      RETURN 'small'\n"
     "    CASE n < 100\n"
     "      RETURN 'medium'\n"
     "    OTHERWISE\n"
     "      RETURN 'large'\n"
     "    ENDCASE\n"
     "  ENDIF\n"
     "ENDFUNC\n"
     "FUNCTION Main()\n"
     "  ? Kind(-5), Kind(0), Kind(7), Kind(42), Kind(1000)\n"
     "  RETURN 0\n"
     "ENDFUNC\n",
     "negative zero small medium large\n", 0},

    {"FOR with STEP, LOOP and EXIT; the bound is read once",
     "FUNCTION Main()\n"
     "  LOCAL i, n, total\n"
     "  n = 10\n"
     "  total = 0\n"
     "  FOR i = 1 TO n\n"
     "    n = 3\n"
     "    IF i % 2 = 0\n"
     "      LOOP\n"
     "    ENDIF\n"
     "    total = total + i\n"
     "  NEXT\n"
     "  ? total, i\n"
     "  FOR i = 10 TO 1 STEP -3\n"
     "    IF i < 5\n"
     "      EXIT\n"
     "    ENDIF\n"
     "    ? i\n"
     "  NEXT\n"
     "  RETURN 0\n"
     "ENDFUNC\n",
     "25 11\n10\n7\n", 0},

    {"DO WHILE with EXIT",
     "FUNCTION Main()\n"
     "  LOCAL n\n"
     "  n = 0\n"
     "  DO WHILE .T.\n"
     "    n = n + 1\n"
     "    IF n >= 5\n"
     "      EXIT\n"
     "    ENDIF\n"
     "  ENDDO\n"
     "  RETURN n\n"
     "ENDFUNC\n",
     "", 5},

    {"ARRAY and MAP of 100,000 items summed",
     "FUNCTION Main()\n"
     "  LOCAL items, table, i, total, key, value\n"
     "  items = []\n"
     "  table = {}\n"
     "  FOR i = 1 TO 100000\n"
     "    AADD(items, i)\n"
     "    table['k' + STR(i)] = i * 2\n"
     "  NEXT\n"
     "  total = 0\n"
     "  FOR EACH value IN items\n"
     "    total = total + value\n"
     "  NEXT\n"
     "  ? LEN(items), total\n"
     "  total = 0\n"
     "  FOR EACH key, value IN table\n"
     "    total = total + value\n"
     "  NEXT\n"
     "  ? LEN(table), total, table['k50000']\n"
     "  RETURN 0\n"
     "ENDFUNC\n",
     "100000 5000050000\n100000 10000100000 100000\n", 0},

    {"class with a base class, initializers, properties and methods in an array",
     "CLASS Animal\n"
     "  PROPERTY Name AS STRING = 'animal'\n"
     "  PROPERTY Legs AS INTEGER = 4\n"
     "  METHOD Speak()\n"
     "    RETURN '...'\n"
     "  ENDMETHOD\n"
     "  METHOD Describe()\n"
     "    RETURN THIS.Name + ' says ' + THIS.Speak()\n"
     "  ENDMETHOD\n"
     "ENDCLASS\n"
     "CLASS Dog AS Animal\n"
     "  METHOD Speak()\n"
     "    RETURN 'woof'\n"
     "  ENDMETHOD\n"
     "ENDCLASS\n"
     "CLASS Bird AS Animal\n"
     "  METHOD Init(name)\n"
     "    THIS.Name = name\n"
     "    THIS.Legs = 2\n"
     "  ENDMETHOD\n"
     "  METHOD Speak()\n"
     "    RETURN 'tweet'\n"
     "  ENDMETHOD\n"
     "ENDCLASS\n"
     "FUNCTION Main()\n"
     "  LOCAL zoo, a, legs\n"
     "  zoo = [NEW Animal(), NEW Dog(), NEW Bird('robin')]\n"
     "  zoo[2].Name = 'rex'\n"
     "  legs = 0\n"
     "  FOR EACH a IN zoo\n"
     "    ? a.Describe()\n"
     "    legs = legs + a.Legs\n"
     "  NEXT\n"
     "  RETURN legs\n"
     "ENDFUNC\n",
     "animal says ...\nrex says woof\nrobin says tweet\n", 10},

    {"code blocks capture variables and nest",
     "PUBLIC Offset\n"
     "FUNCTION Main()\n"
     "  LOCAL base, add, make, plus\n"
     "  Offset = 100\n"
     "  base = 5\n"
     "  add = {|x| x + base + Offset}\n"
     "  make = {|n| {|m| add(n) + m}}\n"
     "  plus = make(1)\n"
     "  ? add(1), plus(10), EVAL(add, 2)\n"
     "  RETURN 0\n"
     "ENDFUNC\n",
     "106 116 107\n", 0},

    {"TRY and CATCH around runtime errors, with and without a name",
     "FUNCTION Divide(a, b)\n"
     "  RETURN a / b\n"
     "ENDFUNC\n"
     "FUNCTION Main()\n"
     "  LOCAL zero, items\n"
     "  zero = 0\n"
     "  items = [1, 2]\n"
     "  TRY\n"
     "    ? Divide(1, zero)\n"
     "  CATCH err\n"
     "    ? 'caught', TYPEOF(err), err\n"
     "  ENDTRY\n"
     "  TRY\n"
     "    ? items[5]\n"
     "  CATCH\n"
     "    ? 'index caught'\n"
     "  FINALLY\n"
     "    ? 'finally'\n"
     "  ENDTRY\n"
     "  RETURN 0\n"
     "ENDFUNC\n",
     "caught ERROR OVR3005: division by zero\nindex caught\nfinally\n", 0},

    {"FINALLY runs when EXIT and RETURN leave a TRY",
     "FUNCTION Find(items, wanted)\n"
     "  LOCAL item\n"
     "  FOR EACH item IN items\n"
     "    TRY\n"
     "      IF item = wanted\n"
     "        RETURN 'found ' + STR(item)\n"
     "      ENDIF\n"
     "      IF item > wanted\n"
     "        EXIT\n"
     "      ENDIF\n"
     "    FINALLY\n"
     "      ? 'checked', item\n"
     "    ENDTRY\n"
     "  NEXT\n"
     "  RETURN 'missing'\n"
     "ENDFUNC\n"
     "FUNCTION Main()\n"
     "  ? Find([1, 2, 3], 2)\n"
     "  ? Find([1, 5], 3)\n"
     "  RETURN 0\n"
     "ENDFUNC\n",
     "checked 1\nchecked 2\nfound 2\nchecked 1\nchecked 5\nmissing\n", 0},

    {"literals, grouping, unary operators, MAP and ARRAY literals, index and member reads",
     "FUNCTION Main()\n"
     "  LOCAL m\n"
     "  m = {'k': [1, 2, 3], 'name': 'zed'}\n"
     "  m['k'][2] = 20\n"
     "  ? 1.5m + 1, 'a\\tb', \"q\\\"\", .NULL., 2.5, -3, (1 + 2) * 3\n"
     "  ? m['k'][2], m.name, .NOT. .F., LEN(m)\n"
     "  ?\n"
     "  RETURN 0\n"
     "ENDFUNC\n",
     "2.5 a\tb q\" NULL 2.5 -3 9\n20 zed .T. 2\n\n", 0},

    {"typed results of calls taken straight into their registers, texts dying at the calls",
     "FUNCTION Bump(s AS STRING, n AS INTEGER) AS INTEGER\n"
     "  RETURN n + 1\n"
     "ENDFUNC\n"
     "FUNCTION Same(s AS STRING) AS STRING\n"
     "  RETURN s\n"
     "ENDFUNC\n"
     "FUNCTION Main()\n"
     "  LOCAL i AS INTEGER, total AS INTEGER\n"
     "  total = 0\n"
     "  FOR i = 1 TO 3\n"
     "    total = Bump('ab' + STR(i), total)\n"
     "  NEXT\n"
     "  ? total, Same('n' + STR(total))\n"
     "  RETURN 0\n"
     "ENDFUNC\n",
     "3 n3\n", 0},

    {"an uncaught runtime error fails the run",
     "FUNCTION Main()\n"
     "  LOCAL zero\n"
     "  zero = 0\n"
     "  RETURN 1 / zero\n"
     "ENDFUNC\n",
     "", 1},
};

// EXPECT records a failure and goes on, so one bad program does not hide the results of the rows
// after it; the name in each message tells which row failed.
TEST(CompileRun, ProgramsProduceTheirOutputAndExitStatus) {
    for (const program_case &c : kPrograms) {
        program_run run = run_program(c.source);
        // Checked on its own because the last program expects no output and status 1, which would
        // not by themselves show that it compiled and then failed while running.
        EXPECT_EQ(run.compile_errors, "") << c.name;
        EXPECT_EQ(run.output, c.output) << c.name;
        // The error code and message are printed on a mismatch but not compared. The row for the
        // uncaught error therefore pins down the status and the empty output, not which error was
        // raised.
        EXPECT_EQ(run.exit_code, c.exit_code) << c.name << "\n"
                                              << run.error_code << ": " << run.error_message;
    }
}

// THIS is of its class whatever the class is called, a type word among others; a name that is
// already a built-in is refused where the class is declared.
TEST(CompileRun, AClassMayBeNamedLikeAType) {
    struct row {
        const char *name;
        // Holds the expected error code for a class that must be refused. It has to be an empty
        // string and not null for the others, since the loop reads its first character.
        const char *refused;  // "" when the class works
    };
    const row rows[] = {
        {"Json", ""},  {"Text", ""},   {"Number", ""},  {"Map", ""},     {"Graph", ""},
        {"Regex", ""}, {"Task", ""},   {"Money", ""},   {"Pattern", ""}, {"Object", ""},
        {"Any", ""},   {"Date", "OV2043"}, {"Mutex", "OV2043"},
    };
    for (const row &r : rows) {
        const std::string name = r.name;
        // The name is declared as a class, lowered as a string and used after NEW. For Json the
        // initializer gives "json", Init adds "-1" and Shown adds "!", so the line is "json-1!
        // json-1 Json". The initializer has to run before Init, which reads Label. CLASS must stay
        // on the first line of the source, because the refused rows expect their error at 1:1.
        const std::string source =
            "CLASS " + name + "\n"
            "  PROPERTY Label AS STRING = LOWER('" + name + "')\n"
            "  METHOD Init(suffix)\n"
            "    THIS.Label = THIS.Label + suffix\n"
            "  ENDMETHOD\n"
            "  METHOD Shown()\n"
            "    RETURN THIS.Label + '!'\n"
            "  ENDMETHOD\n"
            "ENDCLASS\n"
            "FUNCTION Main()\n"
            "  LOCAL o\n"
            "  o = NEW " + name + "('-1')\n"
            "  ? o.Shown(), o.Label, CLASSNAME(o)\n"
            "  RETURN 0\n"
            "ENDFUNC\n";
        const program_run run = run_program(source);
        if (r.refused[0] != '\0') {
            // Looks for the position, code and start of the message instead of comparing the whole
            // text, so the wording after "conflicts" and further errors do not matter here.
            EXPECT_NE(run.compile_errors.find(std::string("t:1:1: error ") + r.refused + ": class '" +
                                              name + "' conflicts"),
                      std::string::npos)
                << name << ": " << run.compile_errors;
            // A refused program has no run to judge, so the output and status checks below are
            // skipped.
            continue;
        }
        // Repeats in C++ what LOWER and Init do to the name: "Json" becomes "Json-1" and then
        // "json-1", as tolower leaves the minus sign and the digit alone.
        std::string label = name + "-1";
        for (char &c : label) {
            // tolower accepts EOF or a value that fits an unsigned char; the cast keeps a negative
            // char from reaching it.
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        EXPECT_EQ(run.compile_errors, "") << name;
        // CLASSNAME must give the name with its declared capitals, so name is used here as written
        // and not in lower case like label.
        EXPECT_EQ(run.output, label + "! " + label + " " + name + "\n")
            << name << ": " << run.error_code << " " << run.error_message;
        EXPECT_EQ(run.exit_code, 0) << name;
    }
}

}  // namespace

// A module calling another module's function through IMPORT: the call is
// compiled against the import's index in the semantic model, written with the
// model's import table, and bound by the linker.
TEST(CompileRun, ImportedFunctionRunsInALinkedProgram) {
    // Hidden is exported as Cube and imported as Volume, so Volume(3) runs Hidden, which calls
    // Square in its own module: 3 * 9 = 27. IMPORT refers to the name given by MODULE, not to the
    // file name. Version 1.2.0 satisfies the range '^1.0', and the second import asks for no
    // version.
    std::vector<program_source> sources = {
        {"geometry.zarno",
         "MODULE demo.geometry VERSION '1.2.0'\n"
         "EXPORT FUNCTION Square\n"
         "EXPORT FUNCTION Hidden AS Cube\n"
         "FUNCTION Square(x)\n"
         "  RETURN x * x\n"
         "ENDFUNC\n"
         "FUNCTION Hidden(x)\n"
         "  RETURN x * Square(x)\n"
         "ENDFUNC\n"},
        {"app.zarno",
         "MODULE demo.app\n"
         "IMPORT FUNCTION Cube AS Volume FROM demo.geometry VERSION '^1.0'\n"
         "IMPORT FUNCTION Square FROM demo.geometry\n"
         "FUNCTION Main()\n"
         "  ? Square(7), Volume(3)\n"
         "  RETURN Square(2)\n"
         "ENDFUNC\n"},
    };
    // The second argument names the module whose Main starts the program; demo.geometry declares
    // no Main and is reached through the imports.
    program_run run = run_linked_program(sources, "demo.app");
    EXPECT_EQ(run.compile_errors, "");
    EXPECT_EQ(run.output, "49 27\n");
    // Main returns Square(2), so status 4 shows that the result of an imported call also reaches
    // RETURN, not just the printed line.
    EXPECT_EQ(run.exit_code, 4) << run.error_code << ": " << run.error_message;
}
