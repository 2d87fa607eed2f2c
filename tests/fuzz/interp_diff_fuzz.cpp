// Differential fuzz target for the dispatch loop. The input's bytes choose a small program from
// a grammar of the language's ordinary statements (typed and untyped locals, arithmetic and
// comparisons, ABS, text sums, ARRAY and MAP reads and writes, FOR, FOR EACH and DO
// WHILE, calls and bounded recursion, classes with and without Init, methods, closures,
// TRY/CATCH, PUBLIC variables); the front end compiles it, and the program runs through each copy of the loop:
//   instrumented  profiling on: every instruction alone, with counted registers and the call
//                 mechanism for every call (the reference);
//   plain         the loop for linear routines (runs, borrowed loads, calls the loop enters
//                 itself, frameless methods, in-place text growth);
//   counted       every routine made non-linear, so the plain loop with counted registers runs
//                 all of it;
//   mixed         the routines the input picks made non-linear, so that frames of the two plain
//                 loops call each other.
// A routine is made non-linear by a block no path reaches, whose first instruction reads a
// register the block defines after it: the decoder refuses such a routine the linear form (the
// verifier does not look at unreachable blocks), and nothing else about the routine changes.
// The outcome (returned value or error code, message and call stack), the output and the
// instruction count must agree exactly, without a budget and under a few budgets below the
// run's count (OVR3007 stops every copy at the same instruction). Any difference aborts, after
// printing the program and both runs. Every virtual machine must also end with no live value.
//
// Programs terminate by construction: loops have small bounds (FOR over constants, DO WHILE
// over a counter the body's first statement steps), only the one recursive routine calls
// itself and always on a smaller count, functions call only those declared before them and
// methods never call functions; the reference run's budget bounds what is left (a loop bound
// read from a variable). Only deterministic built-ins are used.
//
// An input that starts with the line "SRC" is taken as the program itself, for findings narrowed
// down by hand. ZARNO_FUZZ_PRINT=1 in the environment prints each program, its IR and the
// reference run.
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "compiler/compile.h"
#include "fuzz_runtime.h"
#include "runtime/diag.h"
#include "runtime/value.h"
#include "vm/bytecode.h"
#include "vm/ir.h"
#include "vm/ir_print.h"
#include "vm/vm.h"

namespace {

// ---------------------------------------------------------------------------------------------
// The program generator.

// Reads the input one choice at a time; an exhausted input chooses 0, the first alternative,
// which is always the one that ends a list or takes the simplest form.
class choices {
public:
    choices(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    // A number below `n` (n up to 256).
    uint32_t below(uint32_t n) { return n <= 1 ? 0 : byte() % n; }
    bool one_in(uint32_t n) { return below(n) == n - 1; }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

enum kind : uint8_t { K_INT, K_NUM, K_STR, K_BOOL, K_ARR, K_MAP, K_OBJ, K_BLOCK, K_KINDS };

const char *const kTypeWords[K_KINDS] = {"INTEGER", "NUMBER", "STRING", "LOGICAL",
                                         "",        "",       "",       ""};

struct variable {
    std::string name;
    kind k;
    bool assignable;
};

struct signature {
    std::string name;
    std::vector<kind> params;
    std::vector<bool> typed_params;
    kind result;
    bool typed_result;
    bool recursive;  // the routine Rec(n AS INTEGER, ...): callers pass a small count
};

// Methods every object answers: the base class C0 declares the ones `method_count` covers,
// and the derived class C1 overrides some of them.
struct method_shape {
    const char *name;
    std::vector<kind> params;
    kind result;
};
const method_shape kMethods[] = {
    {"Get", {}, K_INT},
    {"Add", {K_INT}, K_INT},
    {"Label", {}, K_STR},
    {"Self", {}, K_OBJ},
};
constexpr uint32_t kMethodShapes = sizeof kMethods / sizeof kMethods[0];

// The properties of C0 (C1 inherits them): P0 INTEGER, P1 STRING, P2 anything, P3 NUMBER (which
// NUMBER arithmetic may read in place).
struct property_shape {
    const char *name;
    kind k;
};
const property_shape kProperties[] = {
    {"P0", K_INT}, {"P1", K_STR}, {"P2", K_INT}, {"P3", K_NUM}};
constexpr uint32_t kPropertyCount = sizeof kProperties / sizeof kProperties[0];

struct class_shape {
    std::string name;
    bool has_init = false;
    std::vector<kind> init_params;
};

// What the statement and expression generators may use where they stand.
struct scope {
    std::vector<variable> vars;
    uint32_t routine = 0;       // index into the signatures: calls reach only earlier ones
    bool in_method = false;     // THIS is there; no function calls, no NEW
    uint32_t method_limit = 0;  // in a method: THIS calls only methods below this index
    bool in_closure = false;
    kind result = K_INT;
    uint32_t loops = 0;         // enclosing loops (EXIT and LOOP allowed)
    uint32_t weight = 1;        // product of the enclosing loops' trip counts
    uint32_t next_loop_var = 0;
    uint32_t next_counter = 0;
    uint32_t next_each = 0;
    uint32_t next_catch = 0;
    std::vector<std::string> declared;  // LOCAL names beyond the kinds' variables

    // A nested body's scope hands back the names it used up, so that the enclosing body never
    // declares one of them again; its variables stay its own.
    void take_names(const scope &inner) {
        next_loop_var = inner.next_loop_var;
        next_counter = inner.next_counter;
        next_each = inner.next_each;
        next_catch = inner.next_catch;
        declared = inner.declared;
    }
};

class generator {
public:
    explicit generator(choices &in) : in_(in) {}
    std::string program();

private:
    choices &in_;
    std::vector<signature> functions_;
    std::vector<class_shape> classes_;
    uint32_t method_count_ = 0;
    bool has_globals_ = false;

    void line(std::string &out, int indent, const std::string &text) {
        out.append(static_cast<size_t>(indent) * 2, ' ');
        out += text;
        out += '\n';
    }
    // A text stored back into where it came from may double at every pass of a loop (s = s + s)
    // until the run is out of memory, which is no difference between the loops: the text is
    // cut back once it is long, so that the fuzzer stops on real differences only.
    void cap_text(std::string &out, int indent, const std::string &target) {
        line(out, indent, "IF LEN(" + target + ") > 256");
        line(out, indent + 1, target + " = 'cut'");
        line(out, indent, "ENDIF");
    }

    // Expressions.
    std::string expr(scope &s, kind k, int depth);
    std::string literal(kind k);
    std::string variable_of(scope &s, kind k, bool assignable);
    std::string call_of(scope &s, kind k, int depth);
    std::string method_call(scope &s, const std::string &receiver, kind k, int depth);
    std::string args(scope &s, const std::vector<kind> &kinds, int depth);
    std::string condition(scope &s, int depth) { return expr(s, K_BOOL, depth); }
    std::string small_int(scope &s);
    std::string object_expr(scope &s, int depth);
    std::string closure(scope &s);

    // Statements.
    void block(std::string &out, scope &s, int indent, int depth, uint32_t max_count);
    void statement(std::string &out, scope &s, int indent, int depth);
    void assignment(std::string &out, scope &s, int indent, int depth);

    // Declarations.
    void routine_locals(scope &s);
    std::string local_declarations(const scope &s, int indent);
    std::string initializations(const scope &s, int indent);
    void emit_class(std::string &out, uint32_t index);
    void emit_function(std::string &out, uint32_t index, bool is_main);
};

std::string generator::literal(kind k) {
    switch (k) {
        case K_INT: {
            static const char *const big[] = {"100", "1000", "9223372036854775807",
                                              "4611686018427387904", "(-9223372036854775807)"};
            uint32_t c = in_.below(16);
            return c < 11 ? std::to_string(c) : big[c - 11];
        }
        case K_NUM: {
            static const char *const numbers[] = {"0.5", "1.5", "2.0", "0.1", "(-2.5)",
                                                  "100000000000000000000.0", "0.25", "3.25"};
            return numbers[in_.below(8)];
        }
        case K_STR: {
            static const char *const texts[] = {"'a'", "''", "'bc'", "'x y'", "\"q\"", "'Z'"};
            return texts[in_.below(6)];
        }
        case K_BOOL:
            return in_.below(2) != 0 ? ".T." : ".F.";
        case K_ARR:
            return "[]";
        case K_MAP:
            return "{}";
        default:
            return ".NULL.";
    }
}

std::string generator::variable_of(scope &s, kind k, bool assignable) {
    std::vector<const variable *> found;
    for (const variable &v : s.vars) {
        if (v.k == k && (!assignable || v.assignable)) {
            found.push_back(&v);
        }
    }
    if (found.empty()) {
        return "";
    }
    return found[in_.below(static_cast<uint32_t>(found.size()))]->name;
}

std::string generator::small_int(scope &s) {
    if (in_.one_in(4)) {
        std::string v = variable_of(s, K_INT, false);
        if (!v.empty()) {
            return v;
        }
    }
    return std::to_string(in_.below(5));
}

std::string generator::args(scope &s, const std::vector<kind> &kinds, int depth) {
    std::string out;
    for (size_t i = 0; i < kinds.size(); ++i) {
        if (i != 0) {
            out += ", ";
        }
        out += expr(s, kinds[i], depth + 1);
    }
    return out;
}

std::string generator::method_call(scope &s, const std::string &receiver, kind k, int depth) {
    std::vector<uint32_t> fit;
    uint32_t limit = receiver == "THIS" ? s.method_limit : method_count_;
    for (uint32_t m = 0; m < limit; ++m) {
        if (kMethods[m].result == k) {
            fit.push_back(m);
        }
    }
    if (fit.empty()) {
        return "";
    }
    const method_shape &m = kMethods[fit[in_.below(static_cast<uint32_t>(fit.size()))]];
    return receiver + "." + m.name + "(" + args(s, m.params, depth) + ")";
}

std::string generator::call_of(scope &s, kind k, int depth) {
    if (s.in_method) {
        return "";
    }
    std::vector<uint32_t> fit;
    for (uint32_t f = 0; f < s.routine && f < functions_.size(); ++f) {
        if (functions_[f].result == k) {
            fit.push_back(f);
        }
    }
    if (fit.empty()) {
        return "";
    }
    const signature &f = functions_[fit[in_.below(static_cast<uint32_t>(fit.size()))]];
    if (f.recursive) {
        std::string rest = args(s, std::vector<kind>(f.params.begin() + 1, f.params.end()), depth);
        return f.name + "(" + std::to_string(in_.below(7)) + (rest.empty() ? "" : ", ") + rest +
               ")";
    }
    return f.name + "(" + args(s, f.params, depth) + ")";
}

std::string generator::object_expr(scope &s, int depth) {
    if (!s.in_method && !classes_.empty() && in_.one_in(3)) {
        const class_shape &c = classes_[in_.below(static_cast<uint32_t>(classes_.size()))];
        return "NEW " + c.name + "(" + args(s, c.init_params, depth) + ")";
    }
    std::string v = variable_of(s, K_OBJ, false);
    if (!v.empty()) {
        return v;
    }
    return s.in_method ? "THIS" : ".NULL.";
}

std::string generator::closure(scope &s) {
    // The body sees its parameter x (an INTEGER) and captures the routine's variables.
    scope inner = s;
    inner.in_closure = true;
    inner.vars.push_back({"x", K_INT, false});
    return "{|x| " + expr(inner, K_INT, 2) + "}";
}

// An expression meant to have kind `k`; now and then one of another kind, so that typed
// stores, operators and the runs' inline paths meet operands they refuse.
std::string generator::expr(scope &s, kind k, int depth) {
    if (depth >= 4) {
        std::string v = variable_of(s, k, false);
        return v.empty() || in_.one_in(3) ? literal(k) : v;
    }
    if (k != K_BOOL && in_.one_in(64)) {
        k = static_cast<kind>(in_.below(K_BLOCK));
    }
    const uint32_t c = in_.below(12);
    if (c == 0) {
        return literal(k);
    }
    if (c <= 3) {
        std::string v = variable_of(s, k, false);
        if (!v.empty()) {
            return v;
        }
        return literal(k);
    }
    if (c == 4) {
        std::string call = call_of(s, k, depth);
        if (!call.empty()) {
            return call;
        }
    }
    if (c == 5 && k != K_OBJ && method_count_ != 0) {
        std::string receiver = s.in_method && in_.one_in(2) ? "THIS" : variable_of(s, K_OBJ, false);
        if (!receiver.empty()) {
            if (in_.one_in(2)) {
                for (const property_shape &p : kProperties) {
                    if (p.k == k && in_.one_in(2)) {
                        return receiver + "." + p.name;
                    }
                }
            }
            std::string call = method_call(s, receiver, k, depth);
            if (!call.empty()) {
                return call;
            }
        }
    }
    if (c == 6 && (k == K_INT || k == K_STR || k == K_NUM)) {
        // An element of an ARRAY or MAP variable (which may hold another kind by now).
        std::string a = variable_of(s, K_ARR, false);
        std::string m = variable_of(s, K_MAP, false);
        if (!a.empty() && in_.one_in(2)) {
            return a + "[" + (in_.one_in(3) ? expr(s, K_INT, depth + 1) : small_int(s)) + "]";
        }
        if (!m.empty()) {
            // A constant key, or a text variable that may hold the same key (a constant key's
            // text is made once and lent, a variable's is the program's).
            static const char *const keys[] = {"'a'", "'b'", "'c'", "1"};
            std::string key = in_.one_in(4) ? variable_of(s, K_STR, false) : "";
            return m + "[" + (key.empty() ? keys[in_.below(4)] : key) + "]";
        }
    }
    if (c == 7) {
        std::string b = variable_of(s, K_BLOCK, false);
        if (!b.empty() && k == K_INT) {
            return in_.one_in(2) ? b + "(" + expr(s, K_INT, depth + 1) + ")"
                                 : "EVAL(" + b + ", " + expr(s, K_INT, depth + 1) + ")";
        }
    }
    switch (k) {
        case K_INT: {
            static const char *const ops[] = {" + ", " - ", " * ", " % ", " + ", " - "};
            switch (in_.below(8)) {
                case 0:
                    return "-(" + expr(s, K_INT, depth + 1) + ")";
                case 1: {
                    std::string a = variable_of(s, K_ARR, false);
                    if (!a.empty()) {
                        return "LEN(" + a + ")";
                    }
                    return "LEN(" + expr(s, K_STR, depth + 1) + ")";
                }
                case 2:
                    return "INT(" + expr(s, K_NUM, depth + 1) + ")";
                case 3:
                    return "ABS(" + expr(s, K_INT, depth + 1) + ")";
                default: {
                    const char *op = ops[in_.below(6)];
                    std::string right = expr(s, K_INT, depth + 1);
                    if (op[1] == '%' && right == "0") {
                        right = "3";  // a constant zero divisor does not compile
                    }
                    return "(" + expr(s, K_INT, depth + 1) + op + right + ")";
                }
            }
        }
        case K_NUM: {
            static const char *const ops[] = {" + ", " - ", " * ", " / "};
            if (in_.one_in(5)) {
                // Odd bytes keep their old choice: an input found before ABS came here still
                // makes its program.
                const uint32_t form = in_.below(4);
                if (form == 2) {
                    return "ABS(" + expr(s, in_.one_in(3) ? K_INT : K_NUM, depth + 1) + ")";
                }
                return "VAL(" + std::string(form % 2 == 1 ? "'2.5'" : "'x'") + ")";
            }
            const kind left = in_.one_in(3) ? K_INT : K_NUM;
            const char *op = ops[in_.below(4)];
            std::string right = expr(s, in_.one_in(2) ? K_INT : K_NUM, depth + 1);
            if (op[1] == '/' && right == "0") {
                right = "4";  // a constant zero divisor does not compile
            }
            return "(" + expr(s, left, depth + 1) + op + right + ")";
        }
        case K_STR:
            switch (in_.below(6)) {
                case 0:
                    return "STR(" + expr(s, in_.one_in(2) ? K_INT : K_NUM, depth + 1) + ")";
                case 1:
                    return "UPPER(" + expr(s, K_STR, depth + 1) + ")";
                case 2:
                    return "TYPEOF(" + expr(s, static_cast<kind>(in_.below(K_KINDS)), depth + 1) +
                           ")";
                default: {
                    const std::string left = expr(s, K_STR, depth + 1);
                    const std::string right = in_.one_in(3)
                                                  ? "STR(" + expr(s, K_INT, depth + 1) + ")"
                                                  : expr(s, K_STR, depth + 1);
                    return "(" + left + " + " + right + ")";
                }
            }
        case K_BOOL: {
            static const char *const compare[] = {" < ", " <= ", " > ", " >= ", " = ", " <> "};
            const uint32_t form = in_.below(7);
            switch (form) {
                case 0:
                case 1: {
                    const std::string left = expr(s, K_BOOL, depth + 1);
                    const std::string right = expr(s, K_BOOL, depth + 1);
                    return "(" + left + (form == 0 ? " AND " : " OR ") + right + ")";
                }
                case 2:
                    return "NOT " + expr(s, K_BOOL, depth + 1);
                case 3: {
                    const std::string left = expr(s, K_STR, depth + 1);
                    const char *op = compare[in_.below(6)];
                    return "(" + left + op + expr(s, K_STR, depth + 1) + ")";
                }
                case 4: {
                    std::string m = variable_of(s, K_MAP, false);
                    if (!m.empty()) {
                        return "HASKEY(" + m + ", " + literal(K_STR) + ")";
                    }
                }
                    [[fallthrough]];
                default: {
                    const std::string left = expr(s, in_.one_in(3) ? K_NUM : K_INT, depth + 1);
                    const char *op = compare[in_.below(6)];
                    return "(" + left + op + expr(s, in_.one_in(3) ? K_NUM : K_INT, depth + 1) +
                           ")";
                }
            }
        }
        case K_ARR: {
            if (in_.one_in(4)) {
                std::string m = variable_of(s, K_MAP, false);
                if (!m.empty()) {
                    return std::string(in_.one_in(2) ? "KEYS(" : "VALUES(") + m + ")";
                }
            }
            std::string out = "[";
            uint32_t n = in_.below(5);
            for (uint32_t i = 0; i < n; ++i) {
                out += (i != 0 ? ", " : "") + expr(s, in_.one_in(4) ? K_STR : K_INT, depth + 1);
            }
            return out + "]";
        }
        case K_MAP: {
            static const char *const keys[] = {"'a'", "'b'", "'c'", "1"};
            std::string out = "{";
            uint32_t n = in_.below(4);
            for (uint32_t i = 0; i < n; ++i) {
                const char *key = keys[in_.below(4)];
                out += (i != 0 ? ", " : "") + std::string(key) + ": " +
                       expr(s, in_.one_in(4) ? K_STR : K_INT, depth + 1);
            }
            return out + "}";
        }
        case K_OBJ:
            return object_expr(s, depth);
        case K_BLOCK:
            return s.in_closure || s.in_method ? ".NULL." : closure(s);
        default:
            return ".NULL.";
    }
}

void generator::assignment(std::string &out, scope &s, int indent, int depth) {
    const kind k = static_cast<kind>(in_.below(K_KINDS));
    std::string target = variable_of(s, k, true);
    if (target.empty()) {
        target = variable_of(s, K_INT, true);
        if (target.empty()) {
            line(out, indent, "? " + expr(s, K_INT, depth));
            return;
        }
        line(out, indent, target + " = " + expr(s, K_INT, depth));
        return;
    }
    switch (in_.below(4)) {
        case 0:
            // The sums runs fuse and texts grow in place.
            if (k == K_INT || k == K_NUM) {
                static const char *const ops[] = {" + ", " - ", " * "};
                const char *op = ops[in_.below(3)];
                line(out, indent, target + " = " + target + op + expr(s, k, depth));
                return;
            }
            if (k == K_STR) {
                line(out, indent,
                     target + " = " + target + " + " +
                         (in_.one_in(2) ? "STR(" + expr(s, K_INT, depth) + ")" : expr(s, K_STR, depth)));
                cap_text(out, indent, target);
                return;
            }
            break;
        case 1:
            if (k == K_ARR) {
                switch (in_.below(4)) {
                    case 0:
                        line(out, indent, "AADD(" + target + ", " + expr(s, K_INT, depth) + ")");
                        return;
                    case 1:
                        line(out, indent, "ADEL(" + target + ", " + small_int(s) + ")");
                        return;
                    default: {
                        const std::string index = small_int(s);
                        line(out, indent,
                             target + "[" + index + "] = " +
                                 expr(s, in_.one_in(4) ? K_STR : K_INT, depth));
                        return;
                    }
                }
            }
            if (k == K_MAP) {
                static const char *const keys[] = {"'a'", "'b'", "'c'", "1"};
                if (in_.one_in(3)) {
                    const bool remove = in_.one_in(2);
                    const char *key = keys[in_.below(4)];
                    line(out, indent,
                         remove ? "MAPREMOVE(" + target + ", " + key + ")"
                                : "MAPSET(" + target + ", " + key + ", " + expr(s, K_INT, depth) +
                                      ")");
                    return;
                }
                const char *key = keys[in_.below(4)];
                line(out, indent, target + "[" + key + "] = " + expr(s, K_INT, depth));
                return;
            }
            if (k == K_OBJ && method_count_ != 0) {
                std::string receiver = in_.one_in(2) || s.in_method ? target : object_expr(s, depth);
                if (receiver == ".NULL.") {
                    receiver = target;
                }
                if (in_.one_in(2)) {
                    const property_shape &p = kProperties[in_.below(kPropertyCount)];
                    line(out, indent, receiver + "." + p.name + " = " + expr(s, p.k, depth));
                    if (p.k == K_STR && receiver == target) {
                        cap_text(out, indent, receiver + "." + p.name);
                    }
                    return;
                }
                std::string call = method_call(s, receiver, static_cast<kind>(in_.below(K_KINDS)),
                                               depth);
                if (!call.empty()) {
                    line(out, indent, call);
                    return;
                }
            }
            break;
        default:
            break;
    }
    line(out, indent, target + " = " + expr(s, k, depth));
    if (k == K_STR) {
        cap_text(out, indent, target);
    }
}

void generator::statement(std::string &out, scope &s, int indent, int depth) {
    const bool nest = depth < 3;
    switch (in_.below(16)) {
        case 0:
        case 1:
        case 2:
        case 3:
            assignment(out, s, indent, depth);
            return;
        case 4: {
            std::string values;
            uint32_t n = in_.below(3);
            for (uint32_t i = 0; i < n; ++i) {
                values += (i != 0 ? ", " : " ") +
                          expr(s, static_cast<kind>(in_.below(K_KINDS)), depth);
            }
            line(out, indent, "?" + values);
            return;
        }
        case 5:
            if (nest) {
                line(out, indent, "IF " + condition(s, depth));
                block(out, s, indent + 1, depth + 1, 4);
                if (in_.one_in(3)) {
                    line(out, indent, "ELSEIF " + condition(s, depth));
                    block(out, s, indent + 1, depth + 1, 3);
                }
                if (in_.one_in(2)) {
                    line(out, indent, "ELSE");
                    block(out, s, indent + 1, depth + 1, 3);
                }
                line(out, indent, "ENDIF");
                return;
            }
            break;
        case 6:
        case 7:
            if (nest && s.next_loop_var < 3 && s.weight <= 64) {
                // FOR over small constants (now and then a bound from a variable, or a NUMBER
                // step), the variable read and sometimes changed in the body.
                std::string v = "i" + std::to_string(s.next_loop_var++);
                s.declared.push_back(v);
                std::string first = std::to_string(in_.below(3));
                uint32_t trips = in_.below(9);
                std::string last = std::to_string(trips);
                if (in_.one_in(6)) {
                    std::string bound = variable_of(s, K_INT, false);
                    if (!bound.empty()) {
                        last = bound;
                    }
                }
                std::string head = "FOR " + v + " = " + first + " TO " + last;
                switch (in_.below(8)) {
                    case 1:
                        head = "FOR " + v + " = " + last + " TO " + first + " STEP -1";
                        break;
                    case 2:
                        head += " STEP " + std::to_string(1 + in_.below(3));
                        break;
                    case 3:
                        if (in_.one_in(2)) {
                            head += " STEP 0.5";
                        }
                        break;
                    default:
                        break;
                }
                line(out, indent, head);
                scope inner = s;
                inner.vars.push_back({v, K_INT, false});
                ++inner.loops;
                inner.weight *= trips + 1;
                if (in_.one_in(8)) {
                    line(out, indent + 1, v + " = " + v + " + 1");
                }
                block(out, inner, indent + 1, depth + 1, 5);
                s.take_names(inner);
                line(out, indent, "NEXT");
                return;
            }
            break;
        case 8:
            if (nest && s.next_counter < 3 && s.weight <= 64) {
                std::string w = "w" + std::to_string(s.next_counter++);
                s.declared.push_back(w);
                uint32_t trips = in_.below(7);
                line(out, indent, w + " = 0");
                line(out, indent,
                     "DO WHILE " + w + " < " + std::to_string(trips) +
                         (in_.one_in(3) ? " AND " + condition(s, depth + 1) : ""));
                line(out, indent + 1, w + " = " + w + " + 1");
                scope inner = s;
                inner.vars.push_back({w, K_INT, false});
                ++inner.loops;
                inner.weight *= trips + 1;
                block(out, inner, indent + 1, depth + 1, 4);
                s.take_names(inner);
                line(out, indent, "ENDDO");
                return;
            }
            break;
        case 9:
            if (nest && s.next_each < 2 && s.weight <= 64) {
                std::string source;
                bool pairs = false;
                if (in_.one_in(2)) {
                    source = variable_of(s, K_MAP, false);
                    pairs = !source.empty() && in_.one_in(2);
                }
                if (source.empty()) {
                    source = variable_of(s, K_ARR, false);
                }
                if (source.empty()) {
                    break;
                }
                std::string e = "e" + std::to_string(s.next_each++);
                std::string key = e + "k";
                s.declared.push_back(e);
                if (pairs) {
                    s.declared.push_back(key);
                }
                line(out, indent, "FOR EACH " + (pairs ? key + ", " : "") + e + " IN " + source);
                scope inner = s;
                inner.vars.push_back({e, K_INT, false});
                ++inner.loops;
                inner.weight *= 6;
                block(out, inner, indent + 1, depth + 1, 4);
                s.take_names(inner);
                line(out, indent, "NEXT");
                return;
            }
            break;
        case 10:
            if (nest) {
                line(out, indent, "TRY");
                block(out, s, indent + 1, depth + 1, 4);
                const uint32_t parts = in_.below(3);  // CATCH, CATCH and FINALLY, FINALLY
                if (parts != 2) {
                    std::string e;
                    if (in_.one_in(3)) {
                        line(out, indent, "CATCH");
                    } else {
                        e = "err" + std::to_string(s.next_catch++);
                        line(out, indent, "CATCH " + e);
                        line(out, indent + 1, "? 'caught', " + e);
                    }
                    block(out, s, indent + 1, depth + 1, 2);
                }
                if (parts != 0) {
                    line(out, indent, "FINALLY");
                    block(out, s, indent + 1, depth + 1, 2);
                }
                line(out, indent, "ENDTRY");
                return;
            }
            break;
        case 11:
            if (s.loops != 0) {
                if (in_.one_in(2)) {
                    line(out, indent, "IF " + condition(s, depth));
                    line(out, indent + 1, in_.one_in(2) ? "EXIT" : "LOOP");
                    line(out, indent, "ENDIF");
                } else {
                    line(out, indent, in_.one_in(2) ? "EXIT" : "LOOP");
                }
                return;
            }
            break;
        case 12:
            if (nest && in_.one_in(2)) {
                line(out, indent, "IF " + condition(s, depth));
                line(out, indent + 1, "RETURN " + expr(s, s.result, depth));
                line(out, indent, "ENDIF");
                return;
            }
            break;
        case 13:
            if (nest) {
                line(out, indent, "DO CASE");
                uint32_t n = 1 + in_.below(3);
                for (uint32_t i = 0; i < n; ++i) {
                    line(out, indent, "CASE " + condition(s, depth));
                    block(out, s, indent + 1, depth + 1, 2);
                }
                if (in_.one_in(2)) {
                    line(out, indent, "OTHERWISE");
                    block(out, s, indent + 1, depth + 1, 2);
                }
                line(out, indent, "ENDCASE");
                return;
            }
            break;
        case 14: {
            std::string call = call_of(s, static_cast<kind>(in_.below(K_KINDS)), depth);
            if (!call.empty()) {
                line(out, indent, call);
                return;
            }
            break;
        }
        default:
            break;
    }
    assignment(out, s, indent, depth);
}

void generator::block(std::string &out, scope &s, int indent, int depth, uint32_t max_count) {
    const uint32_t count = 1 + in_.below(max_count);
    for (uint32_t i = 0; i < count; ++i) {
        statement(out, s, indent, depth);
    }
}

// Two variables of each kind but OBJECT and the code block (one each); those of the four
// scalar kinds typed or untyped as the input says.
void generator::routine_locals(scope &s) {
    static const char *const prefixes[K_KINDS] = {"vI", "vN", "vS", "vB", "vA", "vM", "vO", "vC"};
    for (uint32_t k = 0; k < K_KINDS; ++k) {
        const uint32_t count = k == K_OBJ || k == K_BLOCK ? 1 : 2;
        for (uint32_t i = 0; i < count; ++i) {
            if (s.in_method && k == K_BLOCK) {
                continue;
            }
            std::string name = prefixes[k] + std::to_string(i);
            if (kTypeWords[k][0] != '\0' && in_.one_in(2)) {
                name += " AS ";
                name += kTypeWords[k];
            }
            s.declared.push_back(name);
            s.vars.push_back({prefixes[k] + std::to_string(i), static_cast<kind>(k), true});
        }
    }
}

std::string generator::local_declarations(const scope &s, int indent) {
    std::string out;
    std::string list;
    for (const std::string &name : s.declared) {
        list += (list.empty() ? "" : ", ") + name;
    }
    if (!list.empty()) {
        line(out, indent, "LOCAL " + list);
    }
    return out;
}

std::string generator::initializations(const scope &s, int indent) {
    std::string out;
    for (const variable &v : s.vars) {
        if (!v.assignable || v.name.rfind("v", 0) != 0) {
            continue;
        }
        std::string value;
        switch (v.k) {
            case K_INT:
                value = "1";
                break;
            case K_NUM:
                value = "0.5";
                break;
            case K_STR:
                value = "'s'";
                break;
            case K_BOOL:
                value = ".T.";
                break;
            case K_ARR:
                value = "[1, 2, 3]";
                break;
            case K_MAP:
                value = "{'a': 1, 'b': 2}";
                break;
            case K_OBJ:
                value = s.in_method ? "THIS" : ".NULL.";
                if (!s.in_method && !classes_.empty()) {
                    const class_shape &c = classes_[0];
                    std::string a;
                    for (size_t i = 0; i < c.init_params.size(); ++i) {
                        a += (i != 0 ? ", " : "") + std::string(c.init_params[i] == K_INT ? "1" : "'o'");
                    }
                    value = "NEW " + c.name + "(" + a + ")";
                }
                break;
            case K_BLOCK:
                value = "{|x| x}";
                break;
            default:
                continue;
        }
        line(out, indent, v.name + " = " + value);
    }
    return out;
}

void generator::emit_class(std::string &out, uint32_t index) {
    class_shape &c = classes_[index];
    line(out, 0, "CLASS " + c.name + (index != 0 ? " AS C0" : ""));
    if (index == 0) {
        const bool typed_p0 = in_.one_in(2);
        line(out, 1, std::string("PROPERTY P0") + (typed_p0 ? " AS INTEGER" : "") + " = " +
                         literal(K_INT));
        const bool typed_p1 = in_.one_in(2);
        line(out, 1, std::string("PROPERTY P1") + (typed_p1 ? " AS STRING" : "") + " = " +
                         literal(K_STR));
        line(out, 1, in_.one_in(2) ? "PROPERTY P2" : "PROPERTY P2 = 0");
        const bool typed_p3 = in_.one_in(2);
        line(out, 1, std::string("PROPERTY P3") + (typed_p3 ? " AS NUMBER" : "") + " = " +
                         literal(K_NUM));
    }
    auto method_scope = [&](uint32_t limit) {
        scope s;
        s.routine = 0;
        s.in_method = true;
        s.method_limit = limit;
        for (const property_shape &p : kProperties) {
            s.vars.push_back({std::string("THIS.") + p.name, p.k, true});
        }
        if (has_globals_) {
            s.vars.push_back({"G0", K_INT, true});
            s.vars.push_back({"G1", K_STR, true});
        }
        return s;
    };
    if (c.has_init) {
        std::string params;
        for (size_t i = 0; i < c.init_params.size(); ++i) {
            params += (i != 0 ? ", " : "") + std::string(1, static_cast<char>('a' + i));
        }
        line(out, 1, "METHOD Init(" + params + ")");
        scope s = method_scope(0);
        s.result = K_INT;
        for (size_t i = 0; i < c.init_params.size(); ++i) {
            std::string name(1, static_cast<char>('a' + i));
            s.vars.push_back({name, c.init_params[i], false});
            line(out, 2, std::string("THIS.") + (c.init_params[i] == K_INT ? "P0" : "P1") + " = " +
                             name);
        }
        if (in_.one_in(2)) {
            std::string body;
            block(body, s, 2, 2, 2);
            out += local_declarations(s, 2) + body;
        }
        line(out, 1, "ENDMETHOD");
    }
    for (uint32_t m = 0; m < method_count_; ++m) {
        if (index != 0 && !in_.one_in(2)) {
            continue;  // inherited
        }
        const method_shape &shape = kMethods[m];
        std::string params;
        scope s = method_scope(m);
        s.result = shape.result;
        for (size_t i = 0; i < shape.params.size(); ++i) {
            std::string name = "n" + std::to_string(i);
            params += (i != 0 ? ", " : "") + name;
            s.vars.push_back({name, shape.params[i], false});
        }
        line(out, 1, std::string("METHOD ") + shape.name + "(" + params + ")");
        std::string body;
        if (in_.one_in(3)) {
            // A method with locals and statements; otherwise one that answers from the
            // receiver's properties alone.
            routine_locals(s);
            body += initializations(s, 2);
            block(body, s, 2, 1, 3);
        }
        switch (m) {
            case 1:
                line(body, 2, "THIS.P0 = THIS.P0 + n0");
                line(body, 2, "RETURN THIS.P0");
                break;
            case 3:
                line(body, 2, "RETURN THIS");
                break;
            default:
                line(body, 2, "RETURN " + expr(s, shape.result, 2));
                break;
        }
        out += local_declarations(s, 2) + body;
        line(out, 1, "ENDMETHOD");
    }
    line(out, 0, "ENDCLASS");
}

void generator::emit_function(std::string &out, uint32_t index, bool is_main) {
    signature &f = functions_[index];
    scope s;
    s.routine = index;
    s.result = f.result;
    std::string params;
    for (size_t i = 0; i < f.params.size(); ++i) {
        std::string name = "p" + std::to_string(i);
        params += (i != 0 ? ", " : "") + name;
        if (f.typed_params[i] && kTypeWords[f.params[i]][0] != '\0') {
            params += std::string(" AS ") + kTypeWords[f.params[i]];
        }
        s.vars.push_back({name, f.params[i], !f.recursive || i != 0});
    }
    std::string head = "FUNCTION " + f.name + "(" + params + ")";
    if (f.typed_result && kTypeWords[f.result][0] != '\0') {
        head += std::string(" AS ") + kTypeWords[f.result];
    }
    if (has_globals_) {
        s.vars.push_back({"G0", K_INT, true});
        s.vars.push_back({"G1", K_STR, true});
    }
    routine_locals(s);
    std::string body;
    if (is_main && has_globals_) {
        line(body, 1, "G0 = 0");
        line(body, 1, "G1 = 'g'");
    }
    if (f.recursive) {
        line(body, 1, "IF p0 <= 0");
        line(body, 2, "RETURN " + expr(s, f.result, 2));
        line(body, 1, "ENDIF");
    }
    body += initializations(s, 1);
    block(body, s, 1, 0, is_main ? 12 : 6);
    if (f.recursive) {
        // The routine calls itself last, on a smaller count, once or twice.
        std::string rest;
        for (size_t i = 1; i < f.params.size(); ++i) {
            rest += ", " + expr(s, f.params[i], 2);
        }
        std::string call = f.name + "(p0 - 1" + rest + ")";
        if (f.result == K_INT || f.result == K_STR) {
            std::string second =
                in_.one_in(2) ? " + " + f.name + "(p0 - 2" + rest + ")" : " + " + expr(s, f.result, 2);
            line(body, 1, "RETURN " + call + second);
        } else {
            line(body, 1, "RETURN " + call);
        }
    } else {
        if (is_main) {
            // Every function runs at least once.
            for (uint32_t g = 0; g < index; ++g) {
                const signature &callee = functions_[g];
                std::string a = callee.recursive ? std::to_string(in_.below(7)) : "";
                for (size_t p = callee.recursive ? 1 : 0; p < callee.params.size(); ++p) {
                    a += (a.empty() ? "" : ", ") + expr(s, callee.params[p], 2);
                }
                line(body, 1, "? " + callee.name + "(" + a + ")");
            }
        }
        line(body, 1, "RETURN " + expr(s, f.result, 1));
    }
    line(out, 0, head);
    out += local_declarations(s, 1);
    out += body;
    line(out, 0, "ENDFUNC");
}

std::string generator::program() {
    std::string out;
    has_globals_ = in_.one_in(2);
    if (has_globals_) {
        line(out, 0, std::string("PUBLIC G0") + (in_.one_in(2) ? " AS INTEGER" : ""));
        line(out, 0, "PUBLIC G1");
    }
    // Classes: none, C0, or C0 and C1 AS C0.
    const uint32_t class_count = in_.below(3);
    method_count_ = class_count == 0 ? 0 : 1 + in_.below(kMethodShapes);
    for (uint32_t i = 0; i < class_count; ++i) {
        class_shape c;
        c.name = "C" + std::to_string(i);
        c.has_init = in_.one_in(2);
        if (c.has_init) {
            uint32_t n = in_.below(3);
            for (uint32_t p = 0; p < n; ++p) {
                c.init_params.push_back(in_.one_in(2) ? K_STR : K_INT);
            }
        } else if (i != 0) {
            c.init_params = classes_[0].init_params;  // C0's Init, inherited
        }
        classes_.push_back(c);
    }
    // Functions F0.., the recursive one among them, then Main.
    const uint32_t function_count = in_.below(4);
    const uint32_t recursive_at = in_.below(function_count + 2);  // == count + 1: none
    for (uint32_t i = 0; i < function_count; ++i) {
        signature f;
        f.recursive = i == recursive_at;
        f.name = f.recursive ? "Rec" : "F" + std::to_string(i);
        uint32_t n = in_.below(3);
        if (f.recursive) {
            f.params.push_back(K_INT);
            f.typed_params.push_back(true);
        }
        for (uint32_t p = 0; p < n; ++p) {
            f.params.push_back(static_cast<kind>(in_.below(K_OBJ)));
            f.typed_params.push_back(in_.one_in(2));
        }
        f.result = static_cast<kind>(in_.below(K_OBJ + 1));
        f.typed_result = in_.one_in(3);
        functions_.push_back(f);
    }
    functions_.push_back({"Main", {}, {}, K_INT, false, false});
    for (uint32_t i = 0; i < class_count; ++i) {
        emit_class(out, i);
    }
    for (uint32_t i = 0; i < functions_.size(); ++i) {
        emit_function(out, i, i + 1 == functions_.size());
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Running the program through each copy of the loop.

// The reference run's budget: what a generated program may still run into (a loop bound read
// from a variable) ends here.
constexpr uint64_t kMaxInstructions = 20000;

struct run_record {
    bool ok = false;
    std::string value;  // the returned value's kind and text, or the error's code and message
    std::vector<std::string> frames;
    std::string output;
    uint64_t instructions = 0;

    bool operator==(const run_record &o) const {
        return ok == o.ok && value == o.value && frames == o.frames && output == o.output &&
               instructions == o.instructions;
    }
};

std::string value_text(const ov_value &value) {
    char *text = ov_value_to_string(&value);
    std::string copy = text != nullptr ? text : "<no text>";
    ov_value_string_free(text);
    return copy;
}

// The runtime and execution context every run of one input borrows: a runtime of its own per
// run would spend most of the time setting up and tearing down its node pool.
struct shared_runtime {
    ov_runtime *runtime = nullptr;
    ov_execution_context *context = nullptr;
    uint64_t live_values = 0;  // before the first run; every run must come back to it
};

run_record run_once(const shared_runtime &shared, const ov_bytecode_module *module,
                    bool instrumented, uint64_t budget) {
    run_record record;
    char *buffer = nullptr;
    size_t size = 0;
    FILE *output = open_memstream(&buffer, &size);
    if (output == nullptr) {
        abort();
    }
    ov_vm_config config;
    ov_vm_config_init(&config);
    config.output = output;
    config.error = output;
    config.instruction_budget = budget;
    config.profiling = instrumented ? 1 : 0;
    config.runtime = shared.runtime;
    config.context = shared.context;
    ov_status status = OV_STATUS_INTERNAL_ERROR;
    ov_vm *vm = ov_vm_create(&config, &status);
    if (vm == nullptr) {
        abort();
    }
    ov_vm_execution_result result = ov_vm_execute(vm, module, "Main");
    record.ok = result.ok != 0;
    record.instructions = result.instructions;
    const ov_error_node *error = ov_value_as_error(&result.value);
    if (!record.ok && error != nullptr) {
        record.value = std::string(error->code) + " " + (error->message ? error->message : "");
        for (uint64_t i = 0; i < error->frame_count; ++i) {
            const ov_error_frame &frame = error->frames[i];
            record.frames.push_back(std::string(frame.routine ? frame.routine : "<routine>") +
                                    "@" + std::to_string(frame.location.line) + ":" +
                                    std::to_string(frame.location.column));
        }
    } else {
        record.value = std::to_string(result.value.kind) + " " + value_text(result.value);
    }
    ov_vm_execution_result_free(&result);
    if (ov_vm_destroy(vm) != OV_STATUS_OK ||
        ov_runtime_collect_cycles(shared.runtime, nullptr) != OV_STATUS_OK ||
        zarno_fuzz_live_values(shared.runtime) != shared.live_values) {
        fprintf(stderr, "interp_diff: the runtime still holds values after a run (%s loop)\n",
                instrumented ? "instrumented" : "plain");
        abort();
    }
    fclose(output);
    record.output.assign(buffer != nullptr ? buffer : "", size);
    free(buffer);
    return record;
}

void print_record(const char *label, const run_record &r) {
    fprintf(stderr, "--- %s: ok %d, %llu instructions\nvalue: %s\n", label, r.ok ? 1 : 0,
            static_cast<unsigned long long>(r.instructions), r.value.c_str());
    for (const std::string &frame : r.frames) {
        fprintf(stderr, "  at %s\n", frame.c_str());
    }
    fprintf(stderr, "output:\n%s\n", r.output.c_str());
}

// Appends to every routine whose bit `mask` sets a block no path reaches that reads register
// n + 1 before defining it, so that the decoder runs the routine with counted registers.
// Registers n and n + 1 are new: nothing else reads them, so every other register's uses, the
// blocks that run and the instructions they count stay as they were.
void make_non_linear(ov_ir_module *module, uint64_t mask) {
    for (size_t f = 0; f < module->function_count; ++f) {
        if ((mask >> (f % 64) & 1) == 0) {
            continue;
        }
        ov_ir_function *function = &module->functions[f];
        if (function->block_count == 0) {
            continue;
        }
        const uint32_t read = function->register_count;
        const uint32_t defined = read + 1;
        function->register_count += 2;
        ov_ir_block *block = ov_ir_function_add_block(function, "never.0");
        ov_ir_instruction *insn = ov_ir_block_add_instruction(block, OV_IR_UNARY);
        insn->result = read;
        insn->a = defined;
        ov_ir_set_text(&insn->text, "NOT");
        ov_ir_span_set(&insn->span, function->span.source, function->span.offset,
                       function->span.line, function->span.column, function->span.length);
        insn = ov_ir_block_add_instruction(block, OV_IR_CONST_NULL);
        insn->result = defined;
        ov_ir_span_set(&insn->span, function->span.source, function->span.offset,
                       function->span.line, function->span.column, function->span.length);
        insn = ov_ir_block_add_instruction(block, OV_IR_UNREACHABLE);
        ov_ir_span_set(&insn->span, function->span.source, function->span.offset,
                       function->span.line, function->span.column, function->span.length);
    }
}

ov_bytecode_module *load(const ov_compile_unit &unit) {
    ov_compile_write_plan plan;
    ov_compile_write_plan_init(&plan, unit.model);
    ov_bytecode_error error;
    ov_bytecode_error_init(&error);
    ov_bytecode_module *module = ov_bytecode_from_ir(unit.module, &plan.options, nullptr, &error);
    if (module == nullptr) {
        fprintf(stderr, "interp_diff: a compiled module does not load: %s %s\n", error.code,
                error.message ? error.message : "");
        abort();
    }
    ov_bytecode_error_free(&error);
    ov_compile_write_plan_free(&plan);
    return module;
}

struct variant {
    const char *name;
    const ov_bytecode_module *module;
    bool instrumented;
};

void expect_same(const std::string &source, const variant &reference, const run_record &expected,
                 const variant &other, const run_record &got, uint64_t budget) {
    if (expected == got) {
        return;
    }
    fprintf(stderr, "interp_diff: the %s loop differs from the %s loop (budget %llu)\n%s\n",
            other.name, reference.name, static_cast<unsigned long long>(budget), source.c_str());
    print_record(reference.name, expected);
    print_record(other.name, got);
    abort();
}

// One input: the program generated, compiled and run through every copy of the loop.
void check_input(const uint8_t *data, size_t size) {
    // An input that starts with "SRC" and a line feed is a program as it stands (findings
    // narrowed down by hand are kept in the corpus so); any other is a generator's choices.
    static const char kSourceMark[] = "SRC\n";
    const size_t mark = sizeof kSourceMark - 1;
    std::string source;
    uint64_t mixed_mask = 0x5555;  // every other routine
    uint8_t budget_choices[2] = {128, 3};
    if (size >= mark && memcmp(data, kSourceMark, mark) == 0) {
        source.assign(reinterpret_cast<const char *>(data) + mark, size - mark);
    } else {
        choices in(data, size);
        generator gen(in);
        source = gen.program();
        mixed_mask = (static_cast<uint64_t>(in.byte()) << 8) | in.byte();
        budget_choices[0] = in.byte();
        budget_choices[1] = in.byte();
    }
    static const bool print = getenv("ZARNO_FUZZ_PRINT") != nullptr;
    if (print) {
        fprintf(stderr, "%s\n", source.c_str());
    }

    ov_compile_unit unit{};
    ov_diag diagnostics;
    ov_diag_init(&diagnostics);
    if (!ov_compile_unit_build(&unit, "fuzz.zarno", source.c_str(), &diagnostics)) {
        if (print) {
            ov_diag_print(&diagnostics, stderr);
        }
        ov_compile_unit_free(&unit);
        ov_diag_free(&diagnostics);
        return;
    }
    if (print) {
        ov_ir_print(unit.module, stderr);
    }
    ov_bytecode_module *linear = load(unit);
    make_non_linear(unit.module, mixed_mask);
    ov_bytecode_module *mixed = load(unit);
    make_non_linear(unit.module, ~mixed_mask);
    ov_bytecode_module *counted = load(unit);
    ov_compile_unit_free(&unit);
    ov_diag_free(&diagnostics);

    const variant reference = {"instrumented", linear, true};
    const variant others[] = {
        {"plain", linear, false}, {"counted", counted, false}, {"mixed", mixed, false}};

    shared_runtime shared;
    ov_status status = OV_STATUS_INTERNAL_ERROR;
    shared.runtime = ov_runtime_create(nullptr, &status);
    shared.context = shared.runtime != nullptr ? ov_execution_context_create(shared.runtime, &status)
                                               : nullptr;
    if (shared.context == nullptr) {
        abort();
    }
    shared.live_values = zarno_fuzz_live_values(shared.runtime);

    const run_record expected = run_once(shared, reference.module, true, kMaxInstructions);
    if (print) {
        print_record(reference.name, expected);
    }
    for (const variant &v : others) {
        expect_same(source, reference, expected, v, run_once(shared, v.module, false, kMaxInstructions),
                    kMaxInstructions);
    }
    // Budgets that stop the run before its end: one the input picks, and the last instruction.
    const uint64_t total = expected.instructions;
    std::vector<uint64_t> budgets;
    if (total > 2) {
        budgets.push_back(1 + (total - 2) * budget_choices[0] / 255);
        budgets.push_back(total - 1 - (budget_choices[1] % 8 < total - 2 ? budget_choices[1] % 8 : 0));
    }
    for (uint64_t budget : budgets) {
        if (budget >= kMaxInstructions) {
            continue;
        }
        const run_record stopped = run_once(shared, reference.module, true, budget);
        for (const variant &v : others) {
            expect_same(source, reference, stopped, v, run_once(shared, v.module, false, budget),
                        budget);
        }
    }
    ov_bytecode_module_free(counted);
    ov_bytecode_module_free(mixed);
    ov_bytecode_module_free(linear);
    ov_execution_context_destroy(shared.context);
    if (ov_runtime_destroy(shared.runtime) != OV_STATUS_OK) {
        abort();
    }
}

// The thread every input runs on, made once: its large stack is what the fuzz build's
// unoptimised, instrumented loop needs (several hundred kilobytes per VM call, so recursion
// through the call mechanism would exhaust an ordinary stack long before the call-depth limit,
// whose stack check keeps a reserve sized for optimised frames), and a thread per input would
// spend its time mapping and clearing that stack's shadow.
class worker {
public:
    worker() {
        constexpr size_t kStack = size_t{512} << 20;  // address space: pages come as used
        pthread_attr_t attributes;
        if (pthread_attr_init(&attributes) != 0 ||
            pthread_attr_setstacksize(&attributes, kStack) != 0 ||
            pthread_create(&thread_, &attributes, loop, this) != 0) {
            abort();
        }
        pthread_attr_destroy(&attributes);
    }

    void run(const uint8_t *data, size_t size) {
        pthread_mutex_lock(&mutex_);
        data_ = data;
        size_ = size;
        pending_ = true;
        pthread_cond_broadcast(&changed_);
        while (pending_) {
            pthread_cond_wait(&changed_, &mutex_);
        }
        pthread_mutex_unlock(&mutex_);
    }

private:
    static void *loop(void *self) {
        worker *w = static_cast<worker *>(self);
        pthread_mutex_lock(&w->mutex_);
        for (;;) {
            while (!w->pending_) {
                pthread_cond_wait(&w->changed_, &w->mutex_);
            }
            check_input(w->data_, w->size_);
            w->pending_ = false;
            pthread_cond_broadcast(&w->changed_);
        }
        return nullptr;
    }

    pthread_t thread_{};
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed_ = PTHREAD_COND_INITIALIZER;
    const uint8_t *data_ = nullptr;
    size_t size_ = 0;
    bool pending_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static worker *const thread = new worker();
    thread->run(data, size);
    return 0;
}
