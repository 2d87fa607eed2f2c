// The interpreter's pre-decoded form of a module: built once, when the module's prepared
// dispatch image is built, and from then on shared read-only by every thread that runs the
// module (it hangs off ov_prepared_module and dies with it).
//
// Everything the interpreter would otherwise work out per call or per instruction from the
// immutable IR lives here: per instruction the operator code, the global's index, the callee's
// decoded routine and a ready source location; per routine the static-use count of every
// register, the slots' declared types and storage, the outcome of the slot-metadata checks and
// the declared result kind. The checks still raise their errors when the instruction or call
// they guard runs, with the same codes and texts as before: only the work of finding them moved.
//
// Invariant: every block ends with one extra instruction, OV_VM_OP_FALLTHROUGH, so the dispatch
// loop never tests whether the instruction index ran past the end of a block.
//
// Linear routines: a routine in which every register is defined by exactly one instruction and
// read only by later instructions of the same block (what lowering always produces) can never
// fail a register check, and the read that uses a register up is known in advance. Such a
// routine runs without per-read bookkeeping: each instruction carries the registers whose last
// read it makes (`dies`), released when the next instruction starts, exactly when the counted
// discipline would release them. Registers that borrow their value, and registers whose value
// can never be a heap value (an INTEGER constant, a comparison, a slot declared INTEGER, ...),
// stay off the lists: releasing them would do nothing. Other routines (hand-made or hostile
// IR) keep the counted registers and every check.
//
// Runs: in a linear routine, a straight sequence of simple instructions (loads, constants,
// arithmetic and comparisons, index and property reads, FOR tests and steps, a LOGICAL check, at
// most one store into a slot, a property or an element, and a jump, branch or return to end it,
// or a FOR EACH step and its branch) whose intermediate registers are read only inside the
// sequence is compiled into a few micro-operations that read slots and constants directly. The
// first instruction's `handler` is OV_VM_OP_RUN and `run` describes the sequence. A run executes
// only when it cannot behave differently from its instructions: its instruction count crosses
// neither the budget nor a 1024-instruction collection point with work to do (see "Collection
// points" below), and every operation finds the operand kinds its inline path takes; otherwise the
// first instruction runs alone through its own handler (`base`) and the rest follow one by one.
// Nothing a run does is visible before its last fallible step, so falling back repeats no effect.
// The instructions stay in place and the instrumented loop always dispatches on `base`.
//
// Index and property reads: an index.get, and a member.get of a property the instruction's site
// cache places for the object's class, join a run; the temp holds the element or the property's
// value as its container or object lends it, uncounted. Nothing in a run can change a container
// or an object or drop the last reference to one before the run's last micro-operation (its
// store copies what it stores before it releases the old value), so the value outlives every
// read of the temp. A temp that leaves the run (EXPORT, RETURN) is counted then. A value that
// may hold references and is read only inside the run is buffered as a candidate of the cycle
// collector, as the counted copy's release would have done; an exported one is buffered by the
// release of its register, as before.
// The operations of a run take only INTEGER, NUMBER and LOGICAL operands besides NULL, so a
// BINARY reading a lent value (a text, often) joins the run only when its other operand cannot
// be a text (a numeric constant or result, a slot declared INTEGER or NUMBER or one that only
// ever takes numbers: see "Likely kinds"): otherwise the run stops before it, the value
// exported, instead of falling back at every pass.
//
// Constant keys: a const.string read only as the key of the index.get right after it, or of an
// index.set after loads of slots, whose container comes from a slot, is no operation of its own:
// the INDEX (or the store) reads the text the module state keeps for the constant
// (OV_VM_SOURCE_TEXT), so that `m['size']` costs what `m[k]` does.
// Until the constant's first run has made that text, the run falls back, and the single
// instructions make it.
//
// Property operands: a member.get of an object in a slot whose value only a NUMBER BINARY of the
// same run reads, where the property and the other operand are most likely NUMBERs, is no
// operation of its own: the BINARY's NUMBER form reads the property where the object holds it
// (OV_VM_SOURCE_PROPERTY), saving the temp between them. A miss of the site, or an operand
// that is no NUMBER, sends the run back to its single instructions, which then read and report
// in their own order; a property read has no effect to repeat.
//
// Likely kinds: each untyped local that no closure of its routine captures is looked at as a whole:
// when everything stored into it is a number constant, a numeric slot, or a sum, difference,
// product, remainder or quotient with a numeric operand (which is a number or an error), the slot
// is taken to hold numbers, and which kind (INTEGER, NUMBER or either) is kept beside it. A BINARY
// with an operand most likely a NUMBER tries the operator's NUMBER form first; one most likely of
// INTEGERs keeps the INTEGER forms, which go on to the NUMBER form (then the general one) for other
// operands. A likely kind only orders the tests: every form checks the kinds it takes.
//
// Stores: a run's one store may be a store into a slot, a property write (member.set) or an
// element write (index.set), and it comes last, a jump at most after it. Each checks whatever
// may send it back to the single instruction (the site cache, the property's declared type, the
// container's kind, the index, a FOR EACH that shares an ARRAY) before it changes anything,
// copies the value in and then releases what it replaced. A MAP write is the general one
// (ov_map_set), which either completes or refuses having changed nothing; as a new key may
// take memory, a run with an element write never crosses a collection point.
//
// FOR EACH: an iter.next whose result only the branch after it reads is one micro-operation that
// binds the next element (and its key) and branches, when the slots' declared types take them
// inline; it ends its block's part of a run, so that the body's run and the step form one path.
//
// A run that ends in a jump to a block headed by a run continues into it (up to a few blocks):
// one run stands for the whole path. Each block's part falls back on its own, to its own first
// instruction, after the parts before it completed. A block that holds nothing but a jump is a
// run of its own for that purpose.
//
// Collection points: a run that would cross the next 1024-instruction collection point still
// runs when the point would find nothing to do and the run cannot change that before it: no
// collection is requested when it starts, and none of its operations can request one. Only an
// allocation (or a native call) requests one, and only an effect allocates (see "Effects"
// below), whose run never crosses; what a run may do besides is release, where a store, an
// export or its end drops the last reference to a heap value (whose destruction may run code).
// So a run may cross (`crosses`) when it lends no index element, returns nothing and has no
// effect, and then only when every slot and register its stores, exports and end would release
// (`released`) holds no heap value as it starts: nothing in the run writes them before those
// releases. The budget's stop is never crossed, and a run that falls back after crossing puts
// the stop back where the single instructions meet it.
//
// Effects: a run may end with one operation that allocates, defines a register that holds a heap
// value or changes a value others see (a text grown in place, an ARRAY appended to), provided it
// either completes entirely or changes nothing and falls back like any other operation, so that
// the single instructions then do it (a text that cannot take the bytes unseen included). Such a
// run never crosses a collection point: an allocation may request a collection, which the point
// after the run then finds as it would after the single instructions. Today the effect is the
// whole of its run (build_effect_run): a constant text or STR of an INTEGER that only the sum
// after it reads, appended straight into the sum's text when that text may grow in place (the
// run is the two instructions), and the built-ins answered without an argument list: STR, AADD
// and every built-in whose entry is pure (OV_VM_BUILTIN_PURE: the run is the call). An effect that completes goes on after its last
// instruction as the dispatch does; STR whose sum's text cannot take the piece is answered
// alone, and the sum then runs as its own instruction.
//
// Calls: a call.builtin of one or two arguments joins a run when the built-in's entry is pure
// (OV_VM_BUILTIN_PURE: it runs no program code and a failed call changed nothing) and its answer
// is most likely a number or a LOGICAL (its row's result type is one, or it is ANY and the
// arguments can never be texts). The run calls it in place; an answer of heap kind, a failure or
// an entry that is no longer pure falls back, and the call instruction then calls it again the
// usual way, which changes nothing a program sees. A run with a call never crosses a collection
// point: the built-in may allocate while it works.
//
// Borrowed loads: in a linear routine whose cells are all its own, a load.slot of a slot that no
// closure of the routine captures, and that nothing can store to before the register's last read
// (no store.slot of that slot, iter.next or catch.bind in between; no callee reaches the cell) lets
// the register borrow the cell's value instead of holding a counted copy: the cell keeps it alive
// for as long as the register is read. Such a register is never released; it is cleared when the
// frame ends. Only the plain loop for linear routines borrows (OV_VM_OP_LOAD_BORROWED); the other
// loops run the load.slot as usual.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/diag.h"
#include "runtime/value.h"
#include "vm/ir.h"

struct ov_prepared_module;
struct ov_prepared_instruction;
struct ov_prepared_function;
struct ov_vm_decoded_function;
struct ov_vm_setter_store;

// The dispatch loop's handlers beyond the IR opcodes, in number order after them:
//   FALLTHROUGH    the sentinel after a block's last instruction
//   UNKNOWN        an IR opcode from OV_IR_OPCODE_COUNT up
//   RUN            the head of a run (see above)
//   LOAD_BORROWED  a borrowed load.slot (see above)
//   EVAL_BLOCK     in a linear routine, a call.builtin of EVAL, which the plain loop for linear
//                  routines may answer by entering the block's closure itself
// X(NAME, label) stands for OV_VM_OP_<NAME> and the label op_<label> of vm/interp.cpp, whose
// table of handlers is expanded from vm/opcodes.def and this list, as the numbers below are.
#define OV_VM_EXTRA_HANDLERS(X)     \
    X(FALLTHROUGH, fallthrough)     \
    X(UNKNOWN, unknown)             \
    X(RUN, run)                     \
    X(LOAD_BORROWED, load_borrowed) \
    X(EVAL_BLOCK, eval_block)

// Handler numbers of the dispatch loop: the IR opcodes, then the handlers above.
// clang-format off
enum : uint32_t {
    OV_VM_OP_LAST_OPCODE = OV_IR_OPCODE_COUNT - 1,
#define OV_VM_HANDLER(NAME, label) OV_VM_OP_##NAME,
    OV_VM_EXTRA_HANDLERS(OV_VM_HANDLER)
#undef OV_VM_HANDLER
    OV_VM_OP_HANDLER_COUNT,
};
// clang-format on

// Where a micro-operation's operand comes from.
enum ov_vm_source_kind : uint8_t {
    OV_VM_SOURCE_SLOT = 0,      // the value of the frame's cell for slot `index`
    OV_VM_SOURCE_CONSTANT = 1,  // the run's constant `index`
    OV_VM_SOURCE_TEMP = 2,      // the result of the run's micro-operation `index`
    OV_VM_SOURCE_REGISTER = 3,  // register `index`, defined before the run
    // A NUMBER form's operand only (see "Property operands"): the property of the object in
    // slot `index & 0xFFFF` that the member.get site `index >> 16` places, read in place.
    OV_VM_SOURCE_PROPERTY = 4,
    // An INDEX key only (see "Constant keys"): the text the session's module state made for
    // const.string `index` (its text index), read where the state keeps it.
    OV_VM_SOURCE_TEXT = 5,
};

enum ov_vm_micro_op : uint8_t {
    OV_VM_MICRO_BINARY = 0,  // temp = operand0 <code> operand1 (inline operator paths only)
    OV_VM_MICRO_UNARY,       // temp = <code> operand0 (negation, NOT)
    OV_VM_MICRO_FOR_TEST,    // temp = FOR test of operand0..2 (INTEGER)
    OV_VM_MICRO_FOR_STEP,    // temp = operand0 + operand1 (INTEGER)
    OV_VM_MICRO_REQUIRE,     // operand0 must be LOGICAL
    OV_VM_MICRO_EXPORT,      // register `target` = operand0 (read after the run)
    OV_VM_MICRO_STORE,       // slot `target` = operand0 (typed store)
    OV_VM_MICRO_BRANCH,      // operand0 LOGICAL: to block `target` when true, `other` when false
    OV_VM_MICRO_RETURN,      // return operand0 (no handler active)
    // A FOR step stored back into its slot (OV_VM_MICRO_INTEGER_SLOT) followed by the FOR test
    // of that slot (a path through a loop's increment and condition blocks): slot operand0 +=
    // slot operand1, then the test against slot operand2, branching. Any operand the inline path
    // does not take falls back to the step's first instruction, before anything was stored.
    OV_VM_MICRO_FOR_LOOP,
    // temp = property of the object operand0, at the position the member.get site `target`
    // (ov_vm_insn::site) caches for the object's class, lent by the object (see "Index and
    // property reads"); a miss falls back.
    OV_VM_MICRO_MEMBER,
    // temp = operand0[operand1] for an ARRAY and an INTEGER index in range, or a MAP (NULL for a
    // key it lacks): the element is lent by its container (see "Index reads" above).
    OV_VM_MICRO_INDEX,
    // temp = the call of built-in `target` with operand0 (and operand1 when the call instruction,
    // `immediate` instructions after `resume`, passes two) when its entry is pure
    // (OV_VM_BUILTIN_PURE) and the answer is no heap value; anything else falls back (temps never
    // own a reference), and the single instruction calls it again (see "Calls" above).
    OV_VM_MICRO_CALL,
    // The effects (see "Effects" above), each the whole of its run, whose head (`resume`) is
    // the instruction that makes the piece or calls the built-in:
    // the constant text of the head appended straight into the text of the sum after it;
    OV_VM_MICRO_APPEND_CONSTANT,
    // STR of an INTEGER (the head) appended the same way, else answered alone;
    OV_VM_MICRO_APPEND_STR,
    // STR of an INTEGER, AADD of an ARRAY or the call of a pure built-in (the head) answered
    // without an argument list.
    OV_VM_MICRO_BUILTIN,
    // The stores that may end a run besides OV_VM_MICRO_STORE (see "Stores" above), each after
    // every check it makes: operand0.<name> = operand1 at the position the member.set site
    // `target` caches for the object's class, when the property's declared type takes the value
    // inline; operand0[operand1] = operand2 for an ARRAY that no FOR EACH shares and an INTEGER
    // index in range, or for a MAP (whose new key may take memory).
    OV_VM_MICRO_MEMBER_SET,
    OV_VM_MICRO_INDEX_SET,
    // iter.next of iterator `target` into slot operand0 (and, for a loop that binds a key, the
    // key into slot operand0 and the value into slot operand1: `other` 1), fused with the
    // branch on its result (see "FOR EACH" above).
    OV_VM_MICRO_ITER_NEXT,
};

// Fusions a micro-operation may carry (flags): the comparison or FOR test whose only reader is
// the run's branch branches itself; the result whose only reader is the run's store is stored.
enum : uint16_t {
    OV_VM_MICRO_THEN_BRANCH = 1,  // branch on the result to `target` / `other`
    OV_VM_MICRO_THEN_STORE = 2,   // store the result into slot `store`
    OV_VM_MICRO_BORROWED = 4,     // EXPORT of a slot: the register borrows the value (see below)
    OV_VM_MICRO_IMMEDIATE = 8,    // BINARY: operand1 is the INTEGER constant `immediate`
    OV_VM_MICRO_LENT = 16,        // EXPORT, RETURN: the temp holds a lent INDEX result
    OV_VM_MICRO_KEPT = 32,        // INDEX: the result is exported (counted when it leaves)
    // THEN_STORE: the stored slot is a fresh frame cell whose declared type takes every INTEGER
    // (ANY or INTEGER), so a cell holding an INTEGER may take the next one in place.
    OV_VM_MICRO_INTEGER_SLOT = 64,
    // BINARY: the result goes to register `target`, whose export was its only reader (the
    // run's first export, which it replaces; temps never hold heap values).
    OV_VM_MICRO_THEN_EXPORT = 128,
    // BINARY: the result is returned, the run's RETURN having been its only reader (which it
    // replaces).
    OV_VM_MICRO_THEN_RETURN = 256,
    // BINARY: an operand is most likely a NUMBER (see "Likely kinds" above): the NUMBER form of
    // the operator is tried first. INTEGER_HINT: an operand is most likely an INTEGER, so an
    // operator without INTEGER forms keeps the general form.
    OV_VM_MICRO_NUMBER = 512,
    OV_VM_MICRO_INTEGER_HINT = 1024,
    // ITER_NEXT: the loop binds a key and a value.
    OV_VM_MICRO_PAIRS = 2048,
    // BINARY: = or != of operand0 and the constant NULL (operand1), a test of operand0's kind.
    OV_VM_MICRO_NULL_TEST = 4096,
};

// What a run's threaded code (vm/interp_run.inc) jumps to for a micro-operation: the operation
// specialised for where its operands come from (ov_vm_source_kind) and what follows it (the
// fusion: 0 nothing, 1 a fused branch, 2 a fused store, 3 a fused export, 4 a fused return).
// vm/interp_micro.def lists the forms in label order with their code; the enumeration below,
// the engine's table of labels and the code at each label are all expanded from it, so they
// cannot disagree, and vm/interp_decode.cpp checks every entry against the arithmetic that
// picks a label. The grids of that list are laid out by the macros below.
// clang-format off
// The operators with IMMEDIATE forms, in label order: F(OP, ...) for each.
#define OV_VM_IMMEDIATE_OPERATORS(F, ...)                                                         \
    F(ADD, __VA_ARGS__) F(SUBTRACT, __VA_ARGS__) F(MODULO, __VA_ARGS__)                           \
    F(EQUAL, __VA_ARGS__) F(NOT_EQUAL, __VA_ARGS__) F(LESS, __VA_ARGS__)                          \
    F(LESS_EQUAL, __VA_ARGS__) F(GREATER, __VA_ARGS__) F(GREATER_EQUAL, __VA_ARGS__)
// The operators with PAIR forms, in label order: ARITH(OP, ...) for a sum or difference,
// COMPARE(OP, ...) for a comparison.
#define OV_VM_PAIR_OPERATORS(ARITH, COMPARE, ...)                                                 \
    ARITH(ADD, __VA_ARGS__) ARITH(SUBTRACT, __VA_ARGS__)                                          \
    COMPARE(EQUAL, __VA_ARGS__) COMPARE(NOT_EQUAL, __VA_ARGS__)                                   \
    COMPARE(LESS, __VA_ARGS__) COMPARE(LESS_EQUAL, __VA_ARGS__)                                   \
    COMPARE(GREATER, __VA_ARGS__) COMPARE(GREATER_EQUAL, __VA_ARGS__)

// The operators with NUMBER forms, in label order: F(OP, ...) for each.
#define OV_VM_NUMBER_OPERATORS(F, ...)                                                            \
    F(ADD, __VA_ARGS__) F(SUBTRACT, __VA_ARGS__) F(MULTIPLY, __VA_ARGS__) F(DIVIDE, __VA_ARGS__)

// The grids of vm/interp_micro.def, each index running fastest on the right.
#define OV_VM_LABELS_BINARY_K1(BINARY, T, K0)                                                     \
    BINARY(K0, 0, T) BINARY(K0, 1, T) BINARY(K0, 2, T) BINARY(K0, 3, T)
#define OV_VM_LABELS_BINARY(BINARY, T)                                                            \
    OV_VM_LABELS_BINARY_K1(BINARY, T, 0) OV_VM_LABELS_BINARY_K1(BINARY, T, 1)                     \
    OV_VM_LABELS_BINARY_K1(BINARY, T, 2) OV_VM_LABELS_BINARY_K1(BINARY, T, 3)
#define OV_VM_LABELS_IMMEDIATE_T(IMMEDIATE, OP, K)                                                \
    IMMEDIATE(OP, K, 0) IMMEDIATE(OP, K, 1) IMMEDIATE(OP, K, 2) IMMEDIATE(OP, K, 3)              \
    IMMEDIATE(OP, K, 4)
#define OV_VM_LABELS_IMMEDIATE(OP, IMMEDIATE)                                                     \
    OV_VM_LABELS_IMMEDIATE_T(IMMEDIATE, OP, 0) OV_VM_LABELS_IMMEDIATE_T(IMMEDIATE, OP, 2)         \
    OV_VM_LABELS_IMMEDIATE_T(IMMEDIATE, OP, 3)
#define OV_VM_LABELS_PAIR_ARITH_T(PAIR, NO_PAIR, OP, K0, K1)                                      \
    PAIR(OP, K0, K1, 0) NO_PAIR(OP, K0, K1, 1) PAIR(OP, K0, K1, 2) PAIR(OP, K0, K1, 3)            \
    PAIR(OP, K0, K1, 4)
#define OV_VM_LABELS_PAIR_COMPARE_T(PAIR, NO_PAIR, OP, K0, K1)                                    \
    PAIR(OP, K0, K1, 0) PAIR(OP, K0, K1, 1) NO_PAIR(OP, K0, K1, 2) NO_PAIR(OP, K0, K1, 3)         \
    NO_PAIR(OP, K0, K1, 4)
#define OV_VM_LABELS_PAIR_K1(FORMS, PAIR, NO_PAIR, OP, K0)                                        \
    FORMS(PAIR, NO_PAIR, OP, K0, 0) FORMS(PAIR, NO_PAIR, OP, K0, 2)                               \
    FORMS(PAIR, NO_PAIR, OP, K0, 3)
#define OV_VM_LABELS_PAIR(FORMS, PAIR, NO_PAIR, OP)                                               \
    OV_VM_LABELS_PAIR_K1(FORMS, PAIR, NO_PAIR, OP, 0)                                             \
    OV_VM_LABELS_PAIR_K1(FORMS, PAIR, NO_PAIR, OP, 2)                                             \
    OV_VM_LABELS_PAIR_K1(FORMS, PAIR, NO_PAIR, OP, 3)
#define OV_VM_LABELS_PAIR_ARITH(OP, PAIR, NO_PAIR)                                                \
    OV_VM_LABELS_PAIR(OV_VM_LABELS_PAIR_ARITH_T, PAIR, NO_PAIR, OP)
#define OV_VM_LABELS_PAIR_COMPARE(OP, PAIR, NO_PAIR)                                              \
    OV_VM_LABELS_PAIR(OV_VM_LABELS_PAIR_COMPARE_T, PAIR, NO_PAIR, OP)

#define OV_VM_LABELS_NUMBER_T(NUMBER, NO_NUMBER, OP, K0, K1)                                      \
    NUMBER(OP, K0, K1, 0) NO_NUMBER(OP, K0, K1, 1) NUMBER(OP, K0, K1, 2) NUMBER(OP, K0, K1, 3)    \
    NUMBER(OP, K0, K1, 4)
// A place of the NUMBER grid without forms: a property beside a register.
#define OV_VM_LABELS_NUMBER_NONE(NUMBER, NO_NUMBER, OP, K0, K1)                                   \
    NO_NUMBER(OP, K0, K1, 0) NO_NUMBER(OP, K0, K1, 1) NO_NUMBER(OP, K0, K1, 2)                    \
    NO_NUMBER(OP, K0, K1, 3) NO_NUMBER(OP, K0, K1, 4)
// The second operand of any of the five kinds; PROPERTY is the place of a property.
#define OV_VM_LABELS_NUMBER_K1(NUMBER, NO_NUMBER, OP, K0, PROPERTY)                               \
    OV_VM_LABELS_NUMBER_T(NUMBER, NO_NUMBER, OP, K0, 0)                                           \
    OV_VM_LABELS_NUMBER_T(NUMBER, NO_NUMBER, OP, K0, 1)                                           \
    OV_VM_LABELS_NUMBER_T(NUMBER, NO_NUMBER, OP, K0, 2)                                           \
    OV_VM_LABELS_NUMBER_T(NUMBER, NO_NUMBER, OP, K0, 3)                                           \
    PROPERTY(NUMBER, NO_NUMBER, OP, K0, 4)
#define OV_VM_LABELS_NUMBER(OP, NUMBER, NO_NUMBER)                                                \
    OV_VM_LABELS_NUMBER_K1(NUMBER, NO_NUMBER, OP, 0, OV_VM_LABELS_NUMBER_T)                       \
    OV_VM_LABELS_NUMBER_K1(NUMBER, NO_NUMBER, OP, 1, OV_VM_LABELS_NUMBER_T)                       \
    OV_VM_LABELS_NUMBER_K1(NUMBER, NO_NUMBER, OP, 2, OV_VM_LABELS_NUMBER_T)                       \
    OV_VM_LABELS_NUMBER_K1(NUMBER, NO_NUMBER, OP, 3, OV_VM_LABELS_NUMBER_NONE)                    \
    OV_VM_LABELS_NUMBER_T(NUMBER, NO_NUMBER, OP, 4, 0)                                            \
    OV_VM_LABELS_NUMBER_T(NUMBER, NO_NUMBER, OP, 4, 1)                                            \
    OV_VM_LABELS_NUMBER_T(NUMBER, NO_NUMBER, OP, 4, 2)                                            \
    OV_VM_LABELS_NUMBER_NONE(NUMBER, NO_NUMBER, OP, 4, 3)                                         \
    OV_VM_LABELS_NUMBER_T(NUMBER, NO_NUMBER, OP, 4, 4)

enum ov_vm_micro_label : uint16_t {
#define OV_VM_FORM_BINARY(K0, K1, T) OV_VM_LABEL_BINARY_##K0##_##K1##_##T,
#define OV_VM_FORM_SINGLE(NAME, label, ...) OV_VM_LABEL_##NAME,
#define OV_VM_FORM_IMMEDIATE(OP, K, T) OV_VM_LABEL_IMMEDIATE_##OP##_##K##_##T,
#define OV_VM_FORM_PAIR(OP, K0, K1, T) OV_VM_LABEL_PAIR_##OP##_##K0##_##K1##_##T,
#define OV_VM_FORM_NO_PAIR(OP, K0, K1, T) OV_VM_LABEL_PAIR_##OP##_##K0##_##K1##_##T,
#define OV_VM_FORM_NUMBER(OP, K0, K1, T) OV_VM_LABEL_NUMBER_##OP##_##K0##_##K1##_##T,
#define OV_VM_FORM_NO_NUMBER(OP, K0, K1, T) OV_VM_LABEL_NUMBER_##OP##_##K0##_##K1##_##T,
#include "vm/interp_micro.def"
    OV_VM_LABEL_COUNT,
    OV_VM_LABEL_BINARY = OV_VM_LABEL_BINARY_0_0_0,  // the first of the general BINARY forms
};
// clang-format on

// Where the code of each micro-operation label (ov_vm_micro_label) is in the dispatch loop
// (vm/interp.cpp), indexed by label; ov_vm_decode_module gives each micro-operation its own.
const void *const *ov_vm_micro_label_addresses(void);

struct ov_vm_micro {
    // The code of `label` in the dispatch loop (ov_vm_micro_label_addresses), which each
    // micro-operation jumps to for the next one without a look into the loop's label table.
    const void *address;
    uint8_t op;      // ov_vm_micro_op
    uint16_t label;  // ov_vm_micro_label
    uint8_t code;    // BINARY, UNARY: the ov_vm_operator; CALL: the argument count
    uint16_t flags;  // OV_VM_MICRO_THEN_*
    uint8_t dest;    // the temp the result goes to
    uint8_t source_kind[3];
    uint32_t source[3];
    uint32_t target;
    uint32_t other;
    uint32_t store;
    // BINARY: where a form specialised for INTEGER operands goes for others: the operator's
    // NUMBER form when it has one, else the general form (OV_VM_LABEL_BINARY + ...).
    uint16_t generic;
    int64_t immediate;  // OV_VM_MICRO_IMMEDIATE: the constant operand's value
    // Where a run that leaves for `target` (enter[0]) or `other` (enter[1]) goes on directly:
    // the run heading that block, ov_vm_no_run when the block starts with no run or this run
    // must end through OV_VM_LABEL_END (it releases registers).
    const struct ov_vm_run *enter[2];
    // OV_VM_LABEL_END_FALL and OV_VM_LABEL_END_CALL: next[0] is the instruction after the run's
    // last part.
    const struct ov_vm_insn *next[2];
    // Where the operation falls back to when its inline path does not take the operands: the
    // first instruction of its block's part of the run (`resume`, in block `resume_block`),
    // which then runs alone; `uncount` of the instructions the run counted are taken back.
    const struct ov_vm_insn *resume;
    uint32_t resume_block;
    uint32_t uncount;
};

struct ov_vm_run {
    const void *entry;          // micro[0].address (entering a run needs no look at micro[0])
    const ov_vm_micro *micro;   // micro_count operations, then one OV_VM_LABEL_END
    const ov_value *constants;  // NULL, INTEGER, NUMBER and LOGICAL literals (nothing to release)
    uint32_t micro_count;
    uint32_t instruction_count;  // IR instructions the run stands for, the head included
    uint32_t ends;               // 1 when the run ends in a jump, branch or return
    uint32_t jump;               // the block a final jump goes to, OV_IR_NONE when none
    // Registers defined before the run whose last read is inside it: released when it ends.
    const uint32_t *dies;
    uint32_t die_count;
    // 1 when the run may cross a collection point (see "Collection points" above) while the
    // values of `released` are no heap values: slot s as s, register r as
    // r | OV_VM_RELEASED_REGISTER.
    uint32_t crosses;
    const uint32_t *released;
    uint32_t released_count;
};

// What a micro-operation's `enter` names where no run is entered: a run longer than any distance
// to the next stop (at most two collection intervals), so that the one test of whether the run
// fits also says there is none.
extern const ov_vm_run ov_vm_no_run;

// Marks a text chain (ov_vm_insn::text_chain) one of whose pieces may fail before its store.
constexpr uint32_t OV_VM_TEXT_CHAIN_MAY_FAIL = 0x80000000u;

// Marks a register among a run's `released` (slots are below it).
constexpr uint32_t OV_VM_RELEASED_REGISTER = 0x80000000u;

struct ov_vm_insn {
    uint32_t handler;  // what the plain loop dispatches on: `base` or a fused handler
    uint32_t base;     // the IR opcode, or OV_VM_OP_FALLTHROUGH / OV_VM_OP_UNKNOWN
    uint32_t opcode;   // the IR opcode as stored (reported to hooks and profiles)
    uint32_t result;
    uint32_t a;
    uint32_t b;
    uint32_t c;
    // unary, binary, for.increment: the ov_vm_operator of the text;
    // load.global, store.global: the index of the IR global the text names, OV_IR_NONE when
    // the module declares no such global.
    uint32_t aux;
    uint32_t operand_count;
    // call.method, member.get, member.set: the instruction's index among its module's cached
    // sites (0 .. site_count - 1); const.string read only as a key: its index among the module's
    // text keys (0 .. text_count - 1); OV_IR_NONE otherwise. The per-site caches and the texts
    // made from the keys live in each session's module state, never in this shared image.
    uint32_t site;
    // const.integer, const.number and const.logical: the literal, kept beside the operands so
    // the constant costs no visit to the IR record; const.string: its text's length.
    union {
        int64_t integer;
        double number;
    } immediate;
    const uint32_t *operands;  // the IR's operand list (borrowed)
    const ov_ir_instruction *ir;
    const ov_prepared_instruction *prepared;
    // call.direct, call.async.direct, make.closure: the decoded callee, NULL when unresolved.
    const ov_vm_decoded_function *callee;
    // Linear routines: the registers whose last read this instruction makes.
    const uint32_t *dies;
    uint32_t die_count;
    // Linear routines: 1 when the result register is never read, or there is none: a value
    // the instruction defines is released at once.
    uint32_t discard;
    // The run this instruction heads (OV_VM_OP_RUN); ov_vm_no_run, which never fits, for any
    // other, so that going on into whatever run heads an instruction is one test.
    const ov_vm_run *run;
    // call.direct: 1 when the dispatch loop may enter the callee itself (a linear FUNCTION or
    // PROCEDURE with fresh cells only, sound metadata, the right argument count, not ASYNC).
    uint32_t loop_call;
    // Linear routines: 1 when the result register never holds a heap value (so a value defined
    // into it has none to release first), is read later, and no register dies here.
    uint32_t plain_define;
    // What the plain loop for linear routines runs when a run this instruction heads does not:
    // `base`, or OV_VM_OP_LOAD_BORROWED for a borrowed load.
    uint32_t fallback;
    // binary +: how many instructions on the store that ends a text chain this sum starts
    // comes (`s = s + a + STR(i) + ";"`, decided once when the routine is decoded), 0 when it
    // starts none; with OV_VM_TEXT_CHAIN_MAY_FAIL when a piece of the chain may fail before the
    // store.
    uint32_t text_chain;
    ov_source_location location;  // the span, line and column at least 1, "<source>" when none
};

struct ov_vm_decoded_block {
    const ov_vm_insn *first;  // count + 1 records: the last is the fall-through sentinel
    uint32_t count;           // the IR block's instruction count
};

// Why a routine's slot metadata is refused (checked in this order at call time).
enum ov_vm_metadata_fault : uint32_t {
    OV_VM_METADATA_OK = 0,
    OV_VM_METADATA_NO_SLOTS = 1,  // a slot count without slots
    OV_VM_METADATA_SLOT_AT = 2,   // inconsistent slot at `metadata_fault_index`
    OV_VM_METADATA_COUNTS = 3,    // parameter or capture slot counts
    OV_VM_METADATA_RECEIVER = 4,  // receiver-slot metadata
};

// How a frame of a routine with its own cells may end when it returns (ov_loop_return_quick).
enum ov_vm_quick_end : uint32_t {
    OV_VM_QUICK_END_SCAN = 0,    // its cells are looked at for heap values first
    OV_VM_QUICK_END_INLINE = 1,  // no cell can hold one: every slot is a parameter or local
                                 // declared INTEGER, NUMBER or LOGICAL
    OV_VM_QUICK_END_NONE = 2,    // it has iterators, which only the general end gives back
};

struct ov_vm_decoded_slot {
    uint32_t storage;        // ov_ir_storage
    uint32_t declared_type;  // normalized declared type kind
    uint32_t persistent;     // static and public slots: index into the session's cell cache
    const char *name;        // borrowed from the IR
    ov_source_location location;
};

struct ov_vm_decoded_function {
    const ov_ir_function *function;
    const ov_prepared_function *prepared;
    const char *display_name;  // "<routine>" when the routine has none
    ov_vm_decoded_block *blocks;
    uint32_t block_count;
    uint32_t register_count;
    uint32_t iterator_count;
    uint32_t slot_count;  // the IR's count (slots may be NULL: see metadata_fault)
    uint32_t max_reads;   // most register reads of one instruction
    uint32_t linear;      // 1: a linear routine (see above)
    // The first instruction of the routine's entry block (NULL when the block is invalid).
    const ov_vm_insn *entry_first;
    // entry_first->run (ov_vm_no_run when entry_first is NULL), which a call.direct the loop
    // enters goes straight into: one load fewer stands between the call and the callee's first
    // operation, which is what a recursive call waits on.
    const struct ov_vm_run *entry_run;
    // 1 when no slot is captured, static or public: every cell is a fresh frame cell.
    uint32_t plain_slots;
    // The parameter lists below are set for routines with plain slots, and for closures whose
    // slots are plain or captured (block_call); NULL for any other routine.
    const uint32_t *parameter_slots;  // the slot of each parameter, in order
    const uint32_t *parameter_types;  // ... and its declared type
    uint32_t parameter_check;         // 1 when some parameter's type may refuse a value
    uint32_t parameters_lead;         // 1 when parameter p is slot p
    uint32_t receiver_leads;          // 1 when the receiver is slot 0, parameter p slot p + 1
    // 1 for a linear closure the dispatch loop may enter itself from a call.dynamic of its code
    // block (sound metadata, at most 8 parameters, its parameter lists set): the frame takes
    // the block's captured cells and fresh cells for the rest, as invoke_vm_function binds them.
    uint32_t block_call;
    // 1 for a linear METHOD the dispatch loop may enter itself from a call.method (fresh cells
    // only, sound metadata, at most 8 parameters, not ASYNC, a receiver slot that takes any
    // OBJECT).
    uint32_t loop_method;
    // 1 when a frame the dispatch loop enters may keep its cells in its own arrays (at
    // own_cells_offset) instead of taking them from the session: a linear routine with plain
    // slots that makes no closure, so no cell of its frame is ever held by anything else.
    uint32_t own_cells;
    uint32_t quick_end;  // ov_vm_quick_end
    // A setter: a loop method whose entry block only loads, stores parameters into properties
    // of its receiver (member.set) and returns NULL, and whose result type takes NULL, as
    // constructors often are. A NEW whose Init is one may do its stores without a frame when
    // nothing can tell (interp.cpp). Its stores in order, and the instructions the block counts.
    const ov_vm_setter_store *setter_stores;
    uint32_t setter_count;
    uint32_t setter_instructions;  // 0: not a setter
    // A constant initializer: a property initializer with plain slots whose entry block only
    // defines a NULL, LOGICAL, INTEGER or NUMBER constant and returns it. A NEW may put that
    // value in place without a frame when nothing can tell (interp_object.cpp). The value
    // (before the result type's check), and the instructions the block counts.
    ov_value constant;
    uint32_t constant_instructions;  // 0: not a constant initializer
    // Registers defined by borrowed loads (cleared, never released, when the frame ends).
    const uint32_t *borrowed;
    uint32_t borrowed_count;
    // Bytes of the frame's arrays (registers, cells, iterators, release list) and where each
    // begins after the registers.
    uint64_t cells_offset;
    uint64_t iterators_offset;
    uint64_t release_offset;
    uint64_t own_cells_offset;  // own_cells only
    uint64_t arrays_bytes;
    uint32_t metadata_fault;  // ov_vm_metadata_fault
    uint64_t metadata_fault_index;
    uint32_t return_kind;  // normalized return type; OV_TYPE_VOID returns NULL
    // Value kinds (bit per ov_value_kind) that return_kind and the first parameter's declared
    // type take without asking runtime_type_assignable (ov_vm_quick_kinds): one bit test on
    // the call path; a clear bit still asks.
    uint64_t return_kinds;
    uint64_t first_parameter_kinds;
    // Bytes a frame of this routine takes of an arena chunk in the dispatch loop (record,
    // arrays and slack, rounded to 16).
    uint64_t frame_bytes;
    const uint64_t *static_uses;  // per register
    const ov_vm_decoded_slot *slots;
    ov_source_location span;  // the routine's span, line and column at least 1
};

// One store of a setter: its member.set, and the argument (parameter index) it stores.
struct ov_vm_setter_store {
    const ov_vm_insn *set;
    uint32_t argument;
};
// Stores a setter may have.
constexpr uint32_t kSetterMaxStores = 16;

struct ov_vm_decoded_module {
    ov_vm_decoded_function *functions;  // one per IR function, in order
    size_t function_count;
    uint32_t persistent_slot_count;  // static and public slots of every routine
    uint32_t site_count;             // call.method, member.get and member.set instructions
    uint32_t text_count;             // const.string instructions read only as keys
    uint32_t global_count;
    const uint32_t *global_types;  // normalized declared type of each IR global
    // Backing stores.
    ov_vm_insn *insn_store;
    ov_vm_decoded_block *block_store;
    ov_vm_decoded_slot *slot_store;
    uint64_t *use_store;
    uint32_t *global_type_store;
    uint32_t *die_store;
    uint32_t *parameter_store;
    uint32_t *parameter_type_store;
    uint32_t *borrowed_store;
    ov_vm_run *run_store;
    uint32_t *released_store;
    ov_vm_micro *micro_store;
    ov_value *constant_store;
    ov_vm_setter_store *setter_store;
};

// Builds the decoded form of `ir` over its prepared image. Never fails: memory that runs out
// ends the process (ov_xmalloc family).
ov_vm_decoded_module *ov_vm_decode_module(const ov_ir_module *ir,
                                          const ov_prepared_module *prepared);
void ov_vm_decoded_module_free(ov_vm_decoded_module *decoded);

// The decoded form of a module's prepared image, NULL when missing.
const ov_vm_decoded_module *ov_vm_decoded_module_of(const ov_prepared_module *prepared);

// The declared type kind of a type name: ANY for a missing or empty name and for a name that
// maps to the error kind, OBJECT for a name that is no type word (a class name), else its kind.
uint32_t normalized_declared_type(const char *type_name);

// The register operands an instruction reads, as the static-use counts see them: calls
// visit(register) once per read, including reads of registers that are out of range.
template <typename Visit>
void ov_vm_for_each_register_read(const ov_ir_instruction *instruction, Visit &&visit) {
    auto list = [&] {
        for (size_t i = 0; i < instruction->operand_count; ++i) {
            visit(instruction->operands[i]);
        }
    };
    switch (instruction->opcode) {
        case OV_IR_STORE_SLOT:
        case OV_IR_ITER_INIT:
            visit(instruction->b);
            break;
        case OV_IR_STORE_GLOBAL:
        case OV_IR_UNARY:
        case OV_IR_REQUIRE_LOGICAL:
        case OV_IR_REQUIRE_NONZERO:
        case OV_IR_MEMBER_GET:
        case OV_IR_BRANCH:
        case OV_IR_RETURN:
        case OV_IR_THROW:
        case OV_IR_AWAIT:
            visit(instruction->a);
            break;
        case OV_IR_BINARY:
        case OV_IR_FOR_INCREMENT:
        case OV_IR_INDEX_GET:
        case OV_IR_MEMBER_SET:
            visit(instruction->a);
            visit(instruction->b);
            break;
        case OV_IR_FOR_TEST:
        case OV_IR_INDEX_SET:
            visit(instruction->a);
            visit(instruction->b);
            visit(instruction->c);
            break;
        case OV_IR_CALL_DYNAMIC:
        case OV_IR_CALL_METHOD:
            visit(instruction->a);
            list();
            break;
        case OV_IR_MAKE_ARRAY:
        case OV_IR_MAKE_MAP:
        case OV_IR_CALL_DIRECT:
        case OV_IR_CALL_BUILTIN:
        case OV_IR_NEW_OBJECT:
        case OV_IR_PRINT:
        case OV_IR_CALL_IMPORT:
        case OV_IR_NEW_IMPORT_OBJECT:
        case OV_IR_CALL_NATIVE:
        case OV_IR_MISSING_IMPORT:
        case OV_IR_CALL_ASYNC_DIRECT:
            list();
            break;
        default:
            break;
    }
}
