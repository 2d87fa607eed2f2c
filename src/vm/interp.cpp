// The dispatch loop: one call of a routine, walked through the module's pre-decoded form.
//
// Register discipline: a register is defined once per execution of its instruction and may be
// read as many times as the routine's instructions read it (its static uses); the read that
// uses it up puts it on the frame's release list, and the next instruction starts by
// releasing what is on that list. A value therefore lives until the instruction that reads it
// for the last time has finished, and the release costs in proportion to the reads.
//
// Linear routines (vm/interp_decode.h) skip that bookkeeping: each instruction names the
// registers whose last read it makes, and they are released when the next instruction starts.
//
// Three copies of the loop are built from one template: the plain one for linear routines,
// the plain one with counted registers, and an instrumented one that reports profile and debug
// events around every instruction. execute_frame picks one per call, so the plain paths carry
// no hook tests. Dispatch is a computed goto over the handler table (the IR opcodes plus the
// fall-through sentinel, unknown opcodes and run heads).
//
// The instruction counter lives in locals of the loop and goes back to the session before
// anything that may read it or run further VM code (calls, member and index operations, the
// collector, errors, the end of the frame): `stop`, the smaller of the next 1024-instruction
// collection point and the first count past the budget, and `left`, the instructions until
// then (the count is stop - left). Each instruction takes one from `left`, and only its
// reaching zero needs a look at the rest.
#include <cassert>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "runtime/decimal.h"
#include "runtime/native_module.h"
#include "runtime/text_growth.h"
#include "vm/builtin_dispatch.h"
#include "vm/interp.h"
#include "vm/interp_cache.h"
#include "vm/interp_index.h"
#include "vm/loop_frame.h"
#include "vm/operators.h"
#include "vm/types.h"

#define OV_LIKELY(x) __builtin_expect(!!(x), 1)
#define OV_UNLIKELY(x) __builtin_expect(!!(x), 0)

namespace {

// Calls the dispatch loop enters itself use no native stack, so the native-stack bound on the
// depth never sees them: beyond this depth calls go through the call mechanism again, whose
// stack check keeps a very large configured limit from exhausting memory instead.
constexpr uint64_t kLoopCallDepth = 4096;

// Argument lists of up to this many values are collected on the native stack.
constexpr uint32_t kInlineArguments = 8;

// The register file of the running frame, held in locals of the dispatch loop so that stores
// through value pointers do not force its fields to be reloaded.
struct register_file {
    ov_vm_register *regs;
    const uint64_t *uses;
    uint32_t *release;  // registers whose last read happened in the current instruction
    uint32_t count;
    uint32_t pending;
};

[[gnu::noinline]] ov_value read_fault(ov_vm_engine_session *session, const register_file &rf,
                                      uint32_t r, const ov_source_location *location) {
    if (r >= rf.count || rf.regs[r].defined == 0) {
        return make_runtime_error(session, "OVR3017", location, "IR read undefined value %%%u", r);
    }
    return make_runtime_error(session, "OVR3017", location,
                              "IR value %%%u was consumed more times than its verified static uses",
                              r);
}

[[gnu::noinline]] ov_value define_fault(ov_vm_engine_session *session, ov_value *value, uint32_t r,
                                        const ov_source_location *location) {
    ov_value_release(value);
    return make_runtime_error(session, "OVR3017", location,
                              "IR attempted to define invalid value %%%u", r);
}

// Reads register r: a borrowed pointer, or null with *error set.
[[gnu::always_inline]] inline const ov_value *read_register(ov_vm_engine_session *session,
                                                            register_file &rf, uint32_t r,
                                                            const ov_source_location *location,
                                                            ov_value *error) {
    if (OV_LIKELY(r < rf.count)) {
        ov_vm_register &reg = rf.regs[r];
        if (OV_LIKELY(reg.defined != 0 && reg.remaining != 0)) {
            if (--reg.remaining == 0) {
                reg.release_pending = 1;
                rf.release[rf.pending++] = r;
            }
            return &reg.value;
        }
    }
    *error = read_fault(session, rf, r, location);
    return nullptr;
}

// Defines register r, taking over the value; false with *error set (the value released).
[[gnu::always_inline]] inline bool define_register(ov_vm_engine_session *session, register_file &rf,
                                                   uint32_t r, ov_value value,
                                                   const ov_source_location *location,
                                                   ov_value *error) {
    if (OV_UNLIKELY(r >= rf.count)) {
        *error = define_fault(session, &value, r, location);
        return false;
    }
    ov_vm_register &reg = rf.regs[r];
    ov_value_release(&reg.value);
    const uint64_t uses = rf.uses[r];
    reg.release_pending = 0;
    reg.remaining = uses;
    reg.defined = 1;
    if (OV_UNLIKELY(uses == 0)) {
        ov_value_release(&value);
        return true;
    }
    // Field by field: a whole-record copy of a value just written in two parts would defeat
    // store-to-load forwarding.
    reg.value.kind = value.kind;
    reg.value.as.word = value.as.word;
    return true;
}

[[gnu::always_inline]] inline void release_pending_registers(register_file &rf) {
    for (uint32_t i = 0; i < rf.pending; ++i) {
        ov_vm_register &reg = rf.regs[rf.release[i]];
        if (reg.release_pending != 0) {
            reg.release_pending = 0;
            ov_value_release(&reg.value);
        }
    }
    rf.pending = 0;
}

// Releases the registers whose last read the instruction made (linear routines).
[[gnu::always_inline]] inline void release_die(ov_vm_register *regs, uint32_t r) {
    ov_value &value = regs[r].value;
    if (ov_value_kind_is_heap(value.kind)) {
        ov_value_release(&value);
    }
}

[[gnu::always_inline]] inline void release_dies(ov_vm_register *regs, const uint32_t *dies,
                                                uint32_t count) {
    // Most instructions use up one or two registers.
    if (count <= 2) {
        if (count != 0) {
            release_die(regs, dies[0]);
            if (count == 2) {
                release_die(regs, dies[1]);
            }
        }
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        release_die(regs, dies[i]);
    }
}

// The registers a call the loop enters uses up, released once the callee's frame holds its own
// references to the values (its cells), so that its return has nothing of the caller's left to
// release. A call reads only its receiver and arguments, and the callee holds each of them.
// Out of line: the loop's own copies of the release are kept for its hotter paths (inlined
// here, they cost the build its inlining of one in an ARRAY literal's path).
[[gnu::noinline]] void release_call_dies_now(ov_vm_register *regs, const ov_vm_insn *call) {
    release_dies(regs, call->dies, call->die_count);
}

[[gnu::always_inline]] inline void release_call_dies(ov_vm_register *regs, const ov_vm_insn *call) {
    if (call->die_count != 0) {
        release_call_dies_now(regs, call);
    }
}

// Whether the instruction makes the last read of its left register.
inline bool register_dies_here(const register_file &rf, const ov_vm_insn *insn, bool linear) {
    if (!linear) {
        return rf.regs[insn->a].release_pending != 0;
    }
    for (uint32_t i = 0; i < insn->die_count; ++i) {
        if (insn->dies[i] == insn->a) {
            return true;
        }
    }
    return false;
}

// The bound of the general concatenation, whose error the in-place paths leave to it.
inline bool concatenation_fits(const ov_value *left, const ov_value *right) {
    const uint64_t la = ov_value_string_length(left);
    const uint64_t lb = ov_value_string_length(right);
    return la < SIZE_MAX - 1 && lb < SIZE_MAX - 1 - la;
}

// Whether `left + right` (two operands just read) may append to the left text in place: the
// instruction makes the last read of its left register, which owns the only reference to a
// STRING nobody else can reach, and the right operand is another STRING. Borrowed registers
// are never on a die list, and counted registers only own, so a register that dies here owns
// its value.
inline bool text_grows_in_place(const register_file &rf, const ov_vm_insn *insn, bool linear,
                                const ov_value *left, const ov_value *right) {
    return right->kind == OV_VALUE_STRING && right->as.node != left->as.node &&
           register_dies_here(rf, insn, linear) && ov_value_string_is_held_by(left, 1) &&
           concatenation_fits(left, right);
}

// What follows a sum that starts a text chain: the store that ends it, and whether a piece of it
// may fail before the store (ov_vm_insn::text_chain).
struct text_chain {
    const ov_vm_insn *store = nullptr;
    bool may_fail = false;
};

// The part of slot_text_grows_in_place below that does not look at the right side; *chain
// describes the chain, which must end within `reach` instructions of the sum (the sum included).
inline bool slot_text_may_grow(const register_file &rf, const ov_vm_insn *insn, bool linear,
                               ov_runtime_cell *const *cells, uint32_t slot_count, int64_t reach,
                               const ov_value *left, text_chain *chain) {
    const uint32_t distance = insn->text_chain & ~OV_VM_TEXT_CHAIN_MAY_FAIL;
    if (distance == 0 || distance >= reach) {
        return false;
    }
    const ov_vm_insn *store = insn + distance;
    chain->store = store;
    chain->may_fail = (insn->text_chain & OV_VM_TEXT_CHAIN_MAY_FAIL) != 0;
    if (store->a >= slot_count || cells[store->a] == nullptr) {
        return false;
    }
    const ov_runtime_cell *cell = cells[store->a];
    const uint32_t declared = cell->declared_type;
    if (cell->value.kind != OV_VALUE_STRING || cell->value.as.node != left->as.node ||
        (declared > OV_TYPE_ANY && declared != static_cast<uint32_t>(OV_VALUE_STRING) + 4u)) {
        return false;
    }
    // A register that does not die here can only be a borrowing one: one that owned a
    // reference would make two holders besides the slot.
    const uint64_t holders = register_dies_here(rf, insn, linear) ? 2 : 1;
    return ov_value_string_is_held_by(left, holders);
}

// Whether `left + right`, whose result the chain that follows stores into the slot the left text
// came from (`s = s + piece`, ov_vm_insn::text_chain), may append to the slot's text in place: the
// slot holds that very STRING, and its only other holder is the left register, which either
// borrows it or makes its last read here. Nothing between this instruction and the store reads
// the old text, and the store cannot fail (it takes a STRING, as the slot already holds one),
// so the old text is never seen again, unless something on the way may fail (chain->may_fail):
// the caller then keeps what cuts the text back (text_undo). The sums of the chain then find the
// text held by the slot and by their left register only, and append in place too.
inline bool slot_text_grows_in_place(const register_file &rf, const ov_vm_insn *insn, bool linear,
                                     ov_runtime_cell *const *cells, uint32_t slot_count,
                                     int64_t reach, const ov_value *left,
                                     const ov_value *right, text_chain *chain) {
    return right->kind == OV_VALUE_STRING && right->as.node != left->as.node &&
           slot_text_may_grow(rf, insn, linear, cells, slot_count, reach, left, chain) &&
           concatenation_fits(left, right);
}

// The slot text that the first sum of a chain whose pieces may still fail grew in place: when
// one of them fails before the store, the text is cut back to `length` and the slot reads as it
// did. A record holds for one pass of its chain: the instructions from `first` to `store` run
// in a straight line, so an instruction `at` between them that throws belongs to the same pass
// exactly when, in the same frame, the counter has moved by `at - first` since `count`. An old
// record therefore never matches, and none need be cleared.
// Only `text` is set before the first record (the dispatch loop makes one at every entry).
struct text_undo {
    ov_heap_node *text = nullptr;  // borrowed from the slot, which holds it until the store
    uint64_t length;
    const ov_vm_insn *first;
    const ov_vm_insn *store;
    uint64_t count;
    const ov_vm_frame *frame;

    bool holds(const ov_vm_frame *in, const ov_vm_insn *at, uint64_t now) const {
        return text != nullptr && frame == in && at > first && at < store &&
               now - count == static_cast<uint64_t>(at - first);
    }
};

// A sum of a chain that may fail before `store` (`insn`, the counter at `now`) is about to grow
// the slot's `text`: keep what cuts it back, unless an earlier sum of this very pass kept it.
[[gnu::noinline]] void keep_text_undo(text_undo *undo, const ov_vm_frame *frame,
                                      const ov_vm_insn *insn, const ov_vm_insn *store,
                                      uint64_t now, const ov_value &text) {
    if (undo->text == text.as.node && undo->holds(frame, insn, now)) {
        return;
    }
    *undo = text_undo{text.as.node, ov_value_string_length(&text), insn, store, now, frame};
}

// How far a sum may look for the end of its text chain, given `left` instructions until the
// next stop at `stop`: beyond the stop when it is a collection point, which the caller then
// moves on to just past the store should the chain end past it; a requested
// collection then runs there, a few instructions late. A chain cut by a stop would copy its
// whole text. A stop for the budget stays where it is.
inline int64_t chain_reach(int64_t left, uint64_t stop, uint64_t over_budget) {
    constexpr int64_t kReach = 64;
    return left >= kReach || stop + kReach > over_budget ? left : kReach;
}

// An error is thrown at `at`: a slot text its chain grew before this failure reads again as it
// did before the chain.
[[gnu::cold]] void undo_text_chain(text_undo *undo, const ov_vm_frame *frame, const ov_vm_insn *at,
                                   uint64_t now) {
    if (undo->holds(frame, at, now)) {
        ov_value text;
        text.kind = OV_VALUE_STRING;
        text.as.node = undo->text;
        ov_value_string_cut_back(&text, undo->length);
    }
    undo->text = nullptr;
}

// How a text piece that `maker` makes (a constant text, STR of an INTEGER) and the next
// instruction only appends (`text + piece`) may go straight into that text without being made
// (linear routines, plain loop, the sum running before the next stop): 1 when the sum's left
// register may grow in place (text_grows_in_place), 2 when the slot its chain stores into may
// (slot_text_grows_in_place), 0 when the piece must be made. The piece's register must die at
// the sum, so that nothing but the sum ever reads it; a piece of a constant's or an INTEGER's
// size keeps the sum within bounds wherever the left text fits in memory.
inline int piece_grows_text(const register_file &rf, const ov_vm_insn *maker,
                            ov_runtime_cell *const *cells, uint32_t slot_count,
                            int64_t left_count) {
    const ov_vm_insn *sum = maker + 1;
    if (sum->base != OV_IR_BINARY || sum->aux != OV_VM_OPERATOR_ADD || sum->b != maker->result ||
        sum->a == maker->result) {
        return 0;
    }
    bool piece_dies = false;
    for (uint32_t i = 0; i < sum->die_count; ++i) {
        piece_dies = piece_dies || sum->dies[i] == sum->b;
    }
    const ov_value *left = &rf.regs[sum->a].value;
    if (!piece_dies || left->kind != OV_VALUE_STRING || left->as.node == nullptr ||
        ov_value_string_length(left) >= SIZE_MAX / 2) {
        return 0;
    }
    if (register_dies_here(rf, sum, true) && ov_value_string_is_held_by(left, 1)) {
        return 1;
    }
    // A chain that may still fail grows its slot only through the sum's own instruction, which
    // keeps what undoes it.
    text_chain chain;
    return slot_text_may_grow(rf, sum, true, cells, slot_count, left_count - 1, left, &chain) &&
                   !chain.may_fail
               ? 2
               : 0;
}

// What an effect of a run (vm/interp_decode.h, "Effects") did with a built-in call or a constant
// text: nothing, the instruction done, or the instruction and the sum after it done.
enum class quick_step { none, done, done_with_sum };

// OV_DEFINE of a linear routine's register, for the helpers below.
inline void define_linear(ov_vm_register *regs, const ov_vm_insn *insn, ov_value value) {
    if (insn->discard != 0) {
        ov_value_release(&value);
        return;
    }
    ov_value &slot = regs[insn->result].value;
    if (ov_value_kind_is_heap(slot.kind)) {
        ov_value_release(&slot);
    }
    slot = value;
}

// The piece `maker` made went into the text of the sum after it (piece_grows_text answered
// `grows`): the maker's dead registers go, and the sum defines its result, the grown text,
// taken from its left register or copied from the slot that holds it. The loop then goes on
// after the sum, whose dead registers it releases.
quick_step finish_sum(ov_vm_register *regs, const ov_vm_insn *maker, int grows) {
    release_dies(regs, maker->dies, maker->die_count);
    const ov_vm_insn *sum = maker + 1;
    ov_value &held = regs[sum->a].value;
    ov_value grown = held;
    if (grows == 1) {
        held = ov_vm_null();
    } else {
        grown = ov_value_copy(grown);
    }
    define_linear(regs, sum, grown);
    return quick_step::done_with_sum;
}

// A call.builtin of a linear routine answered without an argument list (ov_vm_builtin_quick),
// its result defined; false, nothing done, when the call must take the usual way.
inline bool quick_builtin(ov_vm_engine_session *session, ov_vm_register *regs,
                          const ov_vm_insn *insn) {
    const uint32_t id = insn->prepared->builtin_id;
    const uint32_t count = insn->operand_count;
    const ov_value *first = &regs[insn->operands[0]].value;
    ov_value result;
    if (id == OV_BUILTIN_ID_STR || id == OV_BUILTIN_ID_AADD) {
        const ov_value *second = count == 2 ? &regs[insn->operands[1]].value : nullptr;
        if (!ov_vm_builtin_quick(id, count, first, second, &result)) {
            return false;
        }
    } else {
        // One argument is read where it is; two are put side by side, as an entry reads them.
        ov_value pair[2];
        const ov_value *arguments = first;
        if (count == 2) {
            pair[0] = *first;
            pair[1] = regs[insn->operands[1]].value;
            arguments = pair;
        }
        if (!ov_vm_builtin_call_pure(session, ov_vm_builtin_route_for(id), insn->ir->text,
                                     &insn->location, arguments, count, &result)) {
            return false;
        }
    }
    define_linear(regs, insn, result);
    return true;
}

// The effect OV_VM_MICRO_BUILTIN. Out of the dispatch loop, which keeps its registers for the
// hot handlers.
[[gnu::noinline]] bool answer_quick_builtin(ov_vm_engine_session *session, ov_vm_register *regs,
                                            const ov_vm_insn *insn) {
    return quick_builtin(session, regs, insn);
}

// The effect OV_VM_MICRO_APPEND_STR: STR(i) appended straight into the text of the sum after it
// (piece_grows_text; `left` instructions are left until the next stop, the call's included),
// else the call answered alone (quick_builtin), else nothing done. (The constant's twin below
// is written out apart: sharing the tail changes how the compiler treats the dispatch loop's
// hot handlers.)
[[gnu::noinline]] quick_step answer_builtin(ov_vm_engine_session *session, ov_vm_register *regs,
                                            const ov_vm_insn *insn, ov_runtime_cell *const *cells,
                                            uint32_t slot_count, int64_t left) {
    const register_file rf{regs, nullptr, nullptr, 0, 0};  // a linear routine's: registers only
    const ov_value *first = &regs[insn->operands[0]].value;
    if (ov_vm_builtin_is_str_of_integer(insn->prepared->builtin_id, first)) {
        const int grows = piece_grows_text(rf, insn, cells, slot_count, left);
        if (grows != 0) {
            char digits[24];
            const char *end = std::to_chars(digits, digits + sizeof(digits), first->as.integer).ptr;
            if (ov_value_string_append_unseen(&regs[(insn + 1)->a].value, digits,
                                              static_cast<uint64_t>(end - digits))) {
                return finish_sum(regs, insn, grows);
            }
        }
    }
    return quick_builtin(session, regs, insn) ? quick_step::done : quick_step::none;
}

// The effect OV_VM_MICRO_APPEND_CONSTANT: the constant appended straight into the text of the
// sum after it (piece_grows_text), else nothing done.
[[gnu::noinline]] quick_step append_constant(ov_vm_register *regs, const ov_vm_insn *insn,
                                             ov_runtime_cell *const *cells, uint32_t slot_count,
                                             int64_t left) {
    const register_file rf{regs, nullptr, nullptr, 0, 0};  // a linear routine's: registers only
    const int grows = piece_grows_text(rf, insn, cells, slot_count, left);
    if (grows == 0 || !ov_value_string_append_unseen(&regs[(insn + 1)->a].value, insn->ir->text,
                                                     std::strlen(insn->ir->text))) {
        return quick_step::none;
    }
    return finish_sum(regs, insn, grows);
}

// The first count past the budget (none: the largest count).
inline uint64_t budget_stop(bool has_budget, uint64_t budget) {
    return !has_budget || budget == UINT64_MAX ? UINT64_MAX : budget + 1u;
}

// The counter value at which the dispatch must stop before running an instruction: the next
// multiple of 1024 (a collection point) or the first count past the budget, the smaller.
inline uint64_t stop_after(uint64_t count, uint64_t over_budget) {
    const uint64_t stop = (count | 1023u) + 1u;
    return over_budget < stop ? over_budget : stop;
}

// A binary operator of a run: the INTEGER cases written here field by field (a value record
// assembled in two stores and read back whole would stall store forwarding), the rest through
// the operators' inline paths. False when neither takes the operands.
[[gnu::always_inline]] inline bool run_binary(ov_value *out, uint8_t code, const ov_value *x,
                                              const ov_value *y) {
    if (x->kind == OV_VALUE_INTEGER && y->kind == OV_VALUE_INTEGER) {
        const int64_t a = x->as.integer;
        const int64_t b = y->as.integer;
        int64_t r = 0;
        bool truth = false;
        switch (code) {
            case OV_VM_OPERATOR_ADD:
                if (__builtin_add_overflow(a, b, &r)) {
                    return false;
                }
                break;
            case OV_VM_OPERATOR_SUBTRACT:
                if (__builtin_sub_overflow(a, b, &r)) {
                    return false;
                }
                break;
            case OV_VM_OPERATOR_MULTIPLY:
                if (!integer_multiply(a, b, &r)) {
                    return false;
                }
                break;
            case OV_VM_OPERATOR_MODULO:
                if (b == 0) {
                    return false;
                }
                r = b == -1 ? 0 : a % b;
                break;
            case OV_VM_OPERATOR_EQUAL:
                truth = a == b;
                goto logical;
            case OV_VM_OPERATOR_NOT_EQUAL:
                truth = a != b;
                goto logical;
            case OV_VM_OPERATOR_LESS:
                truth = a < b;
                goto logical;
            case OV_VM_OPERATOR_LESS_EQUAL:
                truth = a <= b;
                goto logical;
            case OV_VM_OPERATOR_GREATER:
                truth = a > b;
                goto logical;
            case OV_VM_OPERATOR_GREATER_EQUAL:
                truth = a >= b;
                goto logical;
            default:
                goto general;
        }
        out->kind = OV_VALUE_INTEGER;
        out->as.word = 0;
        out->as.integer = r;
        return true;
    logical:
        out->kind = OV_VALUE_LOGICAL;
        out->as.word = 0;
        out->as.logical = truth ? 1 : 0;
        return true;
    }
general:
    // Equality with NULL: only NULL equals NULL (no other kind converts to it).
    if ((code == OV_VM_OPERATOR_EQUAL || code == OV_VM_OPERATOR_NOT_EQUAL) &&
        (x->kind == OV_VALUE_NULL || y->kind == OV_VALUE_NULL)) {
        const bool equal = x->kind == y->kind;
        out->kind = OV_VALUE_LOGICAL;
        out->as.word = (code == OV_VM_OPERATOR_EQUAL) == equal ? 1 : 0;
        return true;
    }
    ov_vm_outcome result;
    if (!ov_vm_binary_fast(&result, static_cast<ov_vm_operator>(code), x, y)) {
        return false;
    }
    out->kind = result.value.kind;
    out->as.word = result.value.as.word;
    return true;
}

// The INTEGER operators of a run's specialised forms (vm/interp_micro.def, IMMEDIATE and PAIR):
// whether `code` compares, a comparison's truth, and whether a sum, difference or remainder
// overflows, its value in *v otherwise (a remainder's constant is never 0 or -1: the decoder
// leaves those to the general form).
constexpr bool integer_compares(uint32_t code) {
    return code >= OV_VM_OPERATOR_EQUAL && code <= OV_VM_OPERATOR_GREATER_EQUAL;
}

template <uint32_t kCode>
[[gnu::always_inline]] inline bool integer_truth(int64_t a, int64_t b) {
    if constexpr (kCode == OV_VM_OPERATOR_EQUAL) {
        return a == b;
    } else if constexpr (kCode == OV_VM_OPERATOR_NOT_EQUAL) {
        return a != b;
    } else if constexpr (kCode == OV_VM_OPERATOR_LESS) {
        return a < b;
    } else if constexpr (kCode == OV_VM_OPERATOR_LESS_EQUAL) {
        return a <= b;
    } else if constexpr (kCode == OV_VM_OPERATOR_GREATER) {
        return a > b;
    } else {
        static_assert(kCode == OV_VM_OPERATOR_GREATER_EQUAL, "a comparison");
        return a >= b;
    }
}

template <uint32_t kCode>
[[gnu::always_inline]] inline bool integer_overflows(int64_t a, int64_t b, int64_t *v) {
    if constexpr (kCode == OV_VM_OPERATOR_ADD) {
        return __builtin_add_overflow(a, b, v);
    } else if constexpr (kCode == OV_VM_OPERATOR_SUBTRACT) {
        return __builtin_sub_overflow(a, b, v);
    } else {
        static_assert(kCode == OV_VM_OPERATOR_MODULO, "a sum, difference or remainder");
        *v = a % b;
        return false;
    }
}

// *dst = a counted copy of *src, read and written field by field (see run_binary).
[[gnu::always_inline]] inline void copy_fields(ov_value *dst, const ov_value *src) {
    const auto kind = src->kind;
    const uint64_t word = src->as.word;
    if (ov_value_kind_is_heap(kind) && src->as.node != nullptr &&
        (src->as.node->flags & OV_NODE_COLLECTING) == 0) {
        src->as.node->reference_count++;
    }
    dst->kind = kind;
    dst->as.word = word;
}

// An operand of a run's micro-operation wherever it comes from (the forms the threaded code
// does not specialise). Every slot of a running frame has its cell.
[[gnu::always_inline]] inline const ov_value *run_operand(uint8_t kind, uint32_t index,
                                                          ov_runtime_cell *const *cells,
                                                          const ov_vm_run *run,
                                                          const ov_value *temps,
                                                          const ov_vm_register *regs) {
    switch (kind) {
        case OV_VM_SOURCE_SLOT:
            return &cells[index]->value;
        case OV_VM_SOURCE_CONSTANT:
            return &run->constants[index];
        case OV_VM_SOURCE_TEMP:
            return &temps[index];
        default:
            return &regs[index].value;
    }
}

// OV_VM_MICRO_CALL: the pure built-in `m->target` called with the operation's operands read in
// place, its answer in the operation's temp; false, nothing left behind, when the call must be
// the single instruction's (not pure now, failed, or answered a heap value, which a temp never
// owns).
[[gnu::noinline]] bool run_call(ov_vm_engine_session *session, const ov_vm_micro *m,
                                ov_runtime_cell *const *cells, const ov_vm_run *run,
                                ov_value *temps, const ov_vm_register *regs) {
    const ov_vm_insn *call = m->resume + m->immediate;
    const uint32_t count = call->operand_count;
    const ov_value *arguments = run_operand(m->source_kind[0], m->source[0], cells, run, temps, regs);
    ov_value pair[2];
    if (count == 2) {
        pair[0] = *arguments;
        pair[1] = *run_operand(m->source_kind[1], m->source[1], cells, run, temps, regs);
        arguments = pair;
    }
    ov_value result;
    if (!ov_vm_builtin_call_pure(session, ov_vm_builtin_route_for(m->target), call->ir->text,
                                 &call->location, arguments, count, &result)) {
        return false;
    }
    if (ov_value_kind_is_heap(result.kind)) [[unlikely]] {
        ov_value_release(&result);
        return false;
    }
    temps[m->dest] = result;
    return true;
}

// Whether the function that serves built-in `id` lets a run answer it for a NUMBER
// (OV_VM_BUILTIN_NUMBER): asked at each call, as the installed modules may change.
[[gnu::always_inline]] inline bool run_number_builtin(uint32_t id) {
    return (ov_vm_builtin_route_for(id)->flags & OV_VM_BUILTIN_NUMBER) != 0;
}

// *value put into a cell whose type takes it, the value it held released.
[[gnu::always_inline]] inline bool run_store_into(ov_runtime_cell *cell, const ov_value *value) {
    const ov_value_kind old_kind = cell->value.kind;
    ov_heap_node *const old_node = cell->value.as.node;
    copy_fields(&cell->value, value);
    if (ov_value_kind_is_heap(old_kind)) {
        ov_value old;
        old.kind = old_kind;
        old.as.node = old_node;
        ov_value_release(&old);
    }
    return true;
}

// A run's typed store of *value into the slot's cell; false when the inline check refuses
// (the single instruction then reports it).
[[gnu::always_inline]] inline bool run_store(ov_runtime_cell *const *cells, uint32_t slot,
                                             const ov_value *value) {
    ov_runtime_cell *cell = cells[slot];
    const uint32_t declared = cell->declared_type;
    // The exact type first: a typed slot stores in a loop's hot path. Each test leads to its
    // own store: with one shared, the compiler merges the two tests of a kind known here (an
    // arithmetic result) into one condition whose order is left to chance.
    if (OV_LIKELY(value->kind <= OV_VALUE_MAP &&
                  declared == static_cast<uint32_t>(value->kind) + 4u)) {
        return run_store_into(cell, value);
    }
    if (OV_UNLIKELY(declared > OV_TYPE_ANY)) {
        return false;
    }
    return run_store_into(cell, value);
}

// A run's INDEX: the temp takes `container[key]` uncounted, as the container lends it
// (vm/interp_decode.h, index reads); false when index_get_value must answer.
[[gnu::always_inline]] inline bool run_index(ov_value *temp, const ov_vm_micro *m,
                                             const ov_value *container, const ov_value *key) {
    const ov_value *const found = ov_vm_index_lend(container, key);
    if (OV_UNLIKELY(found == nullptr)) {
        return false;
    }
    temp->kind = found->kind;
    temp->as.word = found->as.word;
    if ((m->flags & OV_VM_MICRO_KEPT) == 0) {
        ov_vm_index_note_lent(found);
    }
    return true;
}

// The NUMBER operators of a run's NUMBER forms (vm/interp_micro.def): the result of `a <code> b`
// in *v as the operator gives it (a zero is positive zero), false where the general path must
// answer (a zero divisor, a result that is no finite number).
template <uint32_t kCode>
[[gnu::always_inline]] inline bool number_arithmetic(double a, double b, double *v) {
    double r;
    if constexpr (kCode == OV_VM_OPERATOR_ADD) {
        r = a + b;
    } else if constexpr (kCode == OV_VM_OPERATOR_SUBTRACT) {
        r = a - b;
    } else if constexpr (kCode == OV_VM_OPERATOR_MULTIPLY) {
        r = a * b;
    } else {
        static_assert(kCode == OV_VM_OPERATOR_DIVIDE, "a NUMBER form's operator");
        if (b == 0.0) {
            return false;
        }
        r = a / b;
    }
    // One test on the bits for the two rare cases, off the chain of the arithmetic: the
    // exponent of infinity and NaN, which the general path reports, and a zero, which is stored
    // as positive zero (ov_vm_finish_number's rule). Twice the bits minus one wraps for a zero
    // and is at least twice the smallest infinite pattern's bits minus one otherwise.
    uint64_t bits;
    std::memcpy(&bits, &r, sizeof(bits));
    if (OV_UNLIKELY((bits << 1) - 1u >= uint64_t{0xFFE0000000000000} - 1u)) {
        if ((bits << 1) != 0) {
            return false;
        }
        r = 0.0;
    }
    *v = r;
    return true;
}

inline uint64_t number_word(double v) {
    uint64_t word;
    std::memcpy(&word, &v, sizeof(word));
    return word;
}

// A NUMBER result stored into a cell (a fused store), when the cell's type takes it inline; the
// value it held released.
[[gnu::always_inline]] inline bool run_store_number(ov_runtime_cell *cell, double v) {
    const uint32_t declared = cell->declared_type;
    if (OV_UNLIKELY(declared != static_cast<uint32_t>(OV_VALUE_NUMBER) + 4u &&
                    declared > OV_TYPE_ANY)) {
        return false;
    }
    ov_value &place = cell->value;
    if (OV_UNLIKELY(ov_value_kind_is_heap(place.kind))) {
        ov_value old = place;
        place.kind = OV_VALUE_NUMBER;
        place.as.number = v;
        ov_value_release(&old);
        return true;
    }
    place.kind = OV_VALUE_NUMBER;
    place.as.number = v;
    return true;
}

// The way of a member.get or member.set site's cache for `node`'s class, NULL when the site has
// not met it. A node without metadata may meet an empty way: it has no layout, so the position
// test that follows refuses it.
[[gnu::always_inline]] inline const ov_vm_site_way *run_site_way(const ov_vm_site_cache *site,
                                                                  const ov_object_node *node) {
    const ov_class_metadata *metadata = node->metadata;
    if (OV_LIKELY(site->ways[0].metadata == metadata)) {
        return &site->ways[0];
    }
    for (uint32_t k = 1; k < OV_VM_SITE_WAYS; ++k) {
        if (site->ways[k].metadata == metadata) {
            return &site->ways[k];
        }
    }
    return nullptr;
}

// The property of `object` that member.get site `site` places for its class, lent, in
// *property; false when member_get_value must answer (no OBJECT, a class the site has not met,
// a position the object has not defined yet). A truth value rather than a NULL pointer: the
// caller's path on success then tests nothing more.
[[gnu::always_inline]] inline bool run_member(const ov_vm_site_cache *site, const ov_value *object,
                                              const ov_value **property) {
    if (OV_UNLIKELY(object->kind != OV_VALUE_OBJECT || object->as.node == nullptr)) {
        return false;
    }
    const auto *node = reinterpret_cast<const ov_object_node *>(object->as.node);
    const ov_vm_site_way *way = run_site_way(site, node);
    if (OV_UNLIKELY(way == nullptr || way->member.index >= node->layout_count)) {
        return false;
    }
    *property = &node->properties[way->member.index].value;
    return true;
}

// *value copied into the place, then what the place held released (its release may run a
// finalizer that reads the container or object).
[[gnu::always_inline]] inline void run_replace(ov_value *place, const ov_value *value) {
    const ov_value_kind old_kind = place->kind;
    ov_heap_node *const old_node = place->as.node;
    copy_fields(place, value);
    if (ov_value_kind_is_heap(old_kind)) {
        ov_value old;
        old.kind = old_kind;
        old.as.node = old_node;
        ov_value_release(&old);
    }
}

// A run's property write: what member_set_value does on a site hit whose property's declared
// type takes the value; false, nothing done, otherwise.
[[gnu::always_inline]] inline bool run_member_set(const ov_vm_site_cache *site,
                                                  const ov_value *object, const ov_value *value) {
    if (OV_UNLIKELY(object->kind != OV_VALUE_OBJECT || object->as.node == nullptr)) {
        return false;
    }
    auto *node = reinterpret_cast<ov_object_node *>(object->as.node);
    const ov_vm_site_way *way = run_site_way(site, node);
    if (OV_UNLIKELY(way == nullptr || way->member.index >= node->layout_count ||
                    !ov_vm_assignable(way->member.declared_type, *value))) {
        return false;
    }
    run_replace(&node->properties[way->member.index].value, value);
    return true;
}

// A run's element write to a MAP: what index_set_value's ov_map_set of copies of key and value
// does (giving a FOR EACH that shares the map its copy first); false, having changed nothing,
// when the map refuses them (the general path then reports it). A new key may take memory, as
// an effect may (vm/interp_decode.h): such a run never crosses a collection point.
[[gnu::noinline]] bool run_map_set(const ov_value *container, const ov_value *key,
                                   const ov_value *value) {
    ov_value target = *container;  // the same node: the change is seen by every holder
    // ov_map_set's effects: a key the map holds keeps its stored key (the copy it would be
    // given is released at once), a new key is stored as a copy.
    return ov_map_put(&target, key, ov_value_copy(*value));
}

// A run's element write: what index_set_value does for an ARRAY, an INTEGER index in range and
// a value of the array's runtime, when no FOR EACH shares the array (the general path gives
// the loop its copy first), and for a MAP (run_map_set); false, nothing done, otherwise.
[[gnu::always_inline]] inline bool run_index_set(const ov_value *container, const ov_value *key,
                                                 const ov_value *value) {
    if (OV_UNLIKELY(container->kind != OV_VALUE_ARRAY || key->kind != OV_VALUE_INTEGER ||
                    container->as.node == nullptr)) {
        return container->kind == OV_VALUE_MAP && run_map_set(container, key, value);
    }
    auto *array = reinterpret_cast<ov_array_node *>(container->as.node);
    // Index 0 and below wrap to positions past any count.
    const uint64_t position = static_cast<uint64_t>(key->as.integer) - 1u;
    if (OV_UNLIKELY(position >= array->count ||
                    (array->base.header.flags & OV_NODE_SHARED) != 0 ||
                    ov_runtime_value_is_foreign(array->base.header.runtime, *value))) {
        return false;
    }
    run_replace(&array->items[position], value);
    return true;
}

// A run's FOR EACH step for an iterator with an element left: the element (kPairs: its key and
// the element) bound to the operation's slots as iterate_next binds them, the position advanced;
// false, nothing done, when a slot's declared type does not take its value inline.
template <bool kPairs>
[[gnu::always_inline]] inline bool run_iterate(ov_vm_iterator &iterator,
                                               ov_runtime_cell *const *cells,
                                               const ov_vm_micro *m) {
    const uint64_t position = iterator.position;
    const ov_value *element = ov_share_value(iterator.share, position);
    ov_runtime_cell *first = cells[m->source[0]];
    if constexpr (!kPairs) {
        if (OV_UNLIKELY(!ov_vm_assignable_quickly(first->declared_type, *element))) {
            return false;
        }
        iterator.position = position + 1;
        run_replace(&first->value, element);
        return true;
    } else {
        ov_runtime_cell *second = cells[m->source[1]];
        const bool of_array = iterator.share->node->header.kind == OV_VALUE_ARRAY;
        ov_value key;
        if (of_array) {
            key.kind = OV_VALUE_INTEGER;
            key.as.integer = static_cast<int64_t>(position + 1);
        } else {
            key = ov_share_entries(iterator.share)[position].key;
        }
        if (OV_UNLIKELY(!ov_vm_assignable_quickly(first->declared_type, key) ||
                        !ov_vm_assignable_quickly(second->declared_type, *element))) {
            return false;
        }
        iterator.position = position + 1;
        // Both counted before either store: a store's release may change the container.
        const ov_value value = ov_value_copy(*element);
        key = ov_value_copy(key);
        ov_value old = first->value;
        first->value = key;
        ov_value_release(&old);
        old = second->value;
        second->value = value;
        ov_value_release(&old);
        return true;
    }
}

// Whether the collection point a run would cross has nothing to do and the run cannot give it
// any (vm/interp_decode.h, collection points): no collection is requested, and nothing the run
// releases holds a heap value. `runtime` is the dispatch loop's, found here when still unknown,
// as the point finds it.
[[gnu::noinline]] bool run_point_idle(const ov_vm_run *run, ov_runtime *&runtime,
                                      ov_runtime_cell *const *cells, const ov_vm_register *regs) {
    if ((runtime != nullptr || (runtime = ov_runtime_current()) != nullptr) &&
        runtime->collection_requested) {
        return false;
    }
    for (uint32_t k = 0; k < run->released_count; ++k) {
        const uint32_t index = run->released[k];
        const ov_value &value = (index & OV_VM_RELEASED_REGISTER) != 0
                                    ? regs[index & ~OV_VM_RELEASED_REGISTER].value
                                    : cells[index]->value;
        if (ov_value_kind_is_heap(value.kind)) {
            return false;
        }
    }
    return true;
}

// The instruction a frame starts from: no registers to release.
const ov_vm_insn kNothingToRelease{};

bool numeric_is_zero(const ov_value *value) {
    switch (value->kind) {
        case OV_VALUE_INTEGER:
            return value->as.integer == 0;
        case OV_VALUE_NUMBER:
            return value->as.number == 0.0;
        default:
            return ov_decimal_is_zero(value);
    }
}

// The cell of the global an instruction names, found once per session and then by index.
ov_runtime_cell *global_cell(ov_vm_engine_session *session, const ov_vm_insn *insn) {
    ov_vm_module_state *state = session->active;
    const uint32_t index = insn->aux;
    if (index != OV_IR_NONE && index < state->decoded->global_count) {
        ov_runtime_cell *cell = state->global_cache[index];
        if (cell == nullptr) {
            cell = persistent_get_or_add(&state->globals, nullptr, insn->ir->text,
                                         state->decoded->global_types[index])
                       ->cell;
            state->global_cache[index] = cell;
        }
        return cell;
    }
    // A name the module does not declare: rare enough for a search of the table.
    return persistent_get_or_add(&state->globals, nullptr, insn->ir->text, OV_TYPE_ANY)->cell;
}

// What the site cache of `insn` in the active module state holds for the class of `value`, when
// that is an OBJECT whose class the site has met; NULL otherwise.
inline const ov_vm_site_way *cached_site_way(const ov_vm_engine_session *session,
                                             const ov_vm_insn *insn, const ov_value &value) {
    const ov_vm_module_state *state = session->active;
    if (value.kind != OV_VALUE_OBJECT || value.as.node == nullptr ||
        state->site_caches == nullptr || insn->site >= state->decoded->site_count) {
        return nullptr;
    }
    const auto *node = reinterpret_cast<const ov_object_node *>(value.as.node);
    if (node->metadata == nullptr) {
        return nullptr;
    }
    return ov_site_way_of(&state->site_caches[insn->site], node->metadata);
}

// Where member.set site `insn` stores into `target` when its site cache places the property for
// the object's class and the property's declared type takes `value`; NULL otherwise.
inline ov_value *cached_store_place(const ov_vm_engine_session *session, const ov_vm_insn *insn,
                                    const ov_value &target, const ov_value &value) {
    const ov_vm_site_way *way = cached_site_way(session, insn, target);
    if (way == nullptr) {
        return nullptr;
    }
    auto *node = reinterpret_cast<ov_object_node *>(target.as.node);
    if (way->member.index >= node->layout_count ||
        !ov_vm_assignable(way->member.declared_type, value)) {
        return nullptr;
    }
    return &node->properties[way->member.index].value;
}

// The way of a call.method site's cache for `receiver`'s class, whose method is the one
// invoke_method would run, in the active module state; NULL otherwise. The way decided when it
// was filled whether the dispatch loop may enter the method itself (ov_vm_site_way::call.entered)
// or even answer it without a frame (call.frameless); the site belongs to the active state, so
// the way's state stays the one it was filled with.
inline const ov_vm_site_way *cached_method_way(ov_vm_engine_session *session,
                                               const ov_vm_insn *insn, const ov_value &receiver) {
    const ov_vm_site_way *way = cached_site_way(session, insn, receiver);
    if (way == nullptr) {
        return nullptr;
    }
    const auto *node = reinterpret_cast<const ov_object_node *>(receiver.as.node);
    if (way->call.id_high != ov_object_module_id_high(node) ||
        way->call.id_low != ov_object_module_id_low(node)) {
        return nullptr;
    }
    return way;
}

// What entering `callee`, a method whose entry block is the single run `run`
// (ov_site_frameless_run), and leaving it again would do, done without its frame when nothing
// can tell the two apart: every micro-operation takes its operands inline, the returned value
// passes the method's result type, and the frame's cells would be its own cells of `runtime`
// (ov_loop_own_cells). The cells are counted as taken and given back in slot order (ids, live
// cells, tracked bytes and their peak, allocations and the collection request move as they
// would), and a value they would have released without freeing it is buffered as that release
// would buffer it; the receiver and the arguments are only lent, as their registers hold them
// across the call. *result takes the returned value (counted). False, having done nothing,
// when the method must be entered. The caller checked the depth, the arguments against the
// parameters, and that the run's instructions reach no stop; it counts them.
[[gnu::noinline]] bool call_frameless(ov_vm_engine_session *session, ov_runtime *runtime,
                                      const ov_vm_decoded_function *callee, const ov_vm_run *run,
                                      const ov_value *receiver, const ov_vm_register *regs,
                                      const ov_vm_insn *insn, ov_value *result) {
    const uint32_t count = callee->slot_count;
    if (runtime == nullptr) {
        return false;
    }
    ov_value slots[OV_VM_FRAMELESS_SLOTS];
    slots[0] = *receiver;
    const uint32_t argument_count = insn->operand_count;
    for (uint32_t a = 0; a < argument_count; ++a) {
        slots[a + 1] = regs[insn->operands[a]].value;
    }
    for (uint32_t s = argument_count + 1; s < count; ++s) {
        slots[s] = ov_vm_null();
    }
    ov_value temps[OV_VM_RUN_TEMPS];
    const ov_vm_module_state *state = session->active;
    // Indexed by the source kind (slot, constant, temp: the only ones such a run reads).
    const ov_value *const sources[3] = {slots, run->constants, temps};
    const auto operand = [&](const ov_vm_micro *m, int k) {
        return sources[m->source_kind[k]] + m->source[k];
    };
    const ov_vm_micro *m = run->micro;
    for (;; ++m) {
        if (m->op == OV_VM_MICRO_BINARY) {
            if (!run_binary(&temps[m->dest], m->code, operand(m, 0), operand(m, 1))) {
                return false;
            }
            if ((m->flags & OV_VM_MICRO_THEN_RETURN) != 0) {
                break;  // its result is the one returned
            }
        } else if (m->op == OV_VM_MICRO_MEMBER) {
            const ov_value *property =
                ov_site_cached_property(state, m->target, slots[m->source[0]]);
            if (property == nullptr || ov_value_kind_is_heap(property->kind)) {
                return false;
            }
            temps[m->dest].kind = property->kind;
            temps[m->dest].as.word = property->as.word;
        } else {
            break;  // the RETURN that ends the run
        }
    }
    const ov_value *returned = m->op == OV_VM_MICRO_BINARY ? &temps[m->dest] : operand(m, 0);
    if (!ov_vm_quick_assignable(callee->return_kinds, *returned)) {
        return false;
    }
    ov_runtime_count_ids(runtime, count);
    ov_runtime_count_new_cells(runtime, count, sizeof(ov_runtime_cell));
    copy_fields(result, returned);
    for (uint32_t s = 0; s < count; ++s) {
        runtime->live_cells--;
        runtime->tracked_bytes -= sizeof(ov_runtime_cell);
        ov_vm_index_note_lent(&slots[s]);
    }
    return true;
}

// NEW of a class whose Init is a setter (ov_vm_decoded_function::setter_stores), done here as
// entering Init would do it when nothing can tell the two apart: every store finds its place
// in its site cache and a value the property's type takes, and the cells of Init's frame would
// come from and go back to the session's cell runtime untraced, within its block of object ids.
// Those cells are counted as taken and given back (ids, live cells, tracked bytes and their
// peak, allocations and the collection request move as they would); the values they would
// hold are never counted up and down, which nothing observes. False, having done nothing, when
// Init must be entered. The caller checked the arguments against the parameters, the depth,
// and that Init's instructions reach no stop; it counts them.
[[gnu::noinline]] bool construct_by_setter(ov_vm_engine_session *session,
                                           const ov_vm_decoded_function *init,
                                           const ov_value &object, const ov_vm_register *regs,
                                           const ov_vm_insn *insn) {
    ov_runtime *runtime = session->cell_runtime;
    const uint64_t cells = init->slot_count;
    if (runtime == nullptr || (runtime->flags & OV_RUNTIME_TRACE) != 0 ||
        runtime != ov_runtime_resolve(nullptr) || object.kind != OV_VALUE_OBJECT) {
        return false;
    }
    ov_value *properties[kSetterMaxStores];
    for (uint32_t k = 0; k < init->setter_count; ++k) {
        const ov_vm_setter_store &store = init->setter_stores[k];
        properties[k] = cached_store_place(session, store.set, object,
                                           regs[insn->operands[store.argument]].value);
        if (properties[k] == nullptr) {
            return false;
        }
    }
    // The cells taken, then given back: live cells and tracked bytes end where they were.
    ov_runtime_count_ids(runtime, cells);
    ov_runtime_count_new_cells(runtime, cells, sizeof(ov_runtime_cell));
    runtime->live_cells -= cells;
    runtime->tracked_bytes -= cells * sizeof(ov_runtime_cell);
    for (uint32_t k = 0; k < init->setter_count; ++k) {
        ov_value old = *properties[k];
        *properties[k] = ov_value_copy(regs[insn->operands[init->setter_stores[k].argument]].value);
        ov_value_release(&old);
    }
    return true;
}

// The arguments of a call the loop enters moved into consecutive cells from `own`; the commonest
// counts without a loop.
[[gnu::always_inline]] inline void bind_own_arguments(ov_runtime_cell *own, ov_vm_register *regs,
                                                      const uint32_t *operands, uint32_t count) {
    switch (count) {
        case 0:
            break;
        case 1:
            copy_fields(&own[0].value, &regs[operands[0]].value);
            break;
        case 2:
            copy_fields(&own[0].value, &regs[operands[0]].value);
            copy_fields(&own[1].value, &regs[operands[1]].value);
            break;
        default:
            for (uint32_t s = 0; s < count; ++s) {
                copy_fields(&own[s].value, &regs[operands[s]].value);
            }
            break;
    }
}

// Whether each of the `count` argument registers `operands` names of a code block call the
// loop enters (enter_block_frame) holds a value its parameter's type takes: arguments_fit for
// an EVAL, whose arguments follow the block.
bool arguments_fit_at(const ov_vm_decoded_function *callee, const ov_vm_register *regs,
                      const uint32_t *operands, uint32_t count) {
    if (callee->parameter_check == 0) {
        return true;
    }
    for (uint32_t p = 0; p < count; ++p) {
        if (!ov_vm_assignable(callee->parameter_types[p], regs[operands[p]].value)) {
            return false;
        }
    }
    return true;
}

// Whether each argument register of a call the loop enters holds a value its parameter's type
// takes (else the call mechanism reports the refusal). Its own code, not a call of
// arguments_fit_at: the dispatch loop's copy of that call moved its register allocation onto
// the call path (fib ran 4% more instructions).
inline bool arguments_fit(const ov_vm_decoded_function *callee, const ov_vm_register *regs,
                          const ov_vm_insn *insn) {
    if (callee->parameter_check == 0) {
        return true;
    }
    const uint32_t *types = callee->parameter_types;
    const uint32_t *operands = insn->operands;
    // Most routines take one or two arguments: no loop for them. (Written out: a lambda here
    // gave the dispatch loop a closure record to store at every call.)
    switch (insn->operand_count) {
        case 0:
            return true;
        case 1:
            return ov_vm_assignable(types[0], regs[operands[0]].value);
        case 2:
            return ov_vm_assignable(types[0], regs[operands[0]].value) &&
                   ov_vm_assignable(types[1], regs[operands[1]].value);
        default:
            for (uint32_t p = 0; p < insn->operand_count; ++p) {
                if (!ov_vm_assignable(types[p], regs[operands[p]].value)) {
                    return false;
                }
            }
            return true;
    }
}

// Collected argument lists: inline storage for short lists, the frame arena for long ones.
struct argument_list {
    ov_value *values = nullptr;
    uint64_t count = 0;
    void *mark_chunk = nullptr;
    size_t mark_used = 0;
    bool in_arena = false;
    bool lent = false;  // the values are the registers' own (see collect_arguments)
};

// kLend: the callee only borrows its arguments, so a linear routine hands it the registers'
// values themselves (the registers keep them alive until the next instruction, after the
// call) instead of counted copies.
template <bool kLinear, bool kLend = false>
[[gnu::always_inline]] inline bool collect_arguments(ov_vm_engine_session *session,
                                                     register_file &rf, const ov_vm_insn *insn,
                                                     ov_value *inline_storage, argument_list *list,
                                                     ov_value *error) {
    const uint32_t count = insn->operand_count;
    list->count = 0;
    list->in_arena = count > kInlineArguments;
    if (list->in_arena) {
        ov_arena_mark(&session->arena, &list->mark_chunk, &list->mark_used);
        list->values = reinterpret_cast<ov_value *>(
            ov_arena_allocate_raw(&session->arena, sizeof(ov_value) * count));
        ov_forget_clean_above(session->current_frame);
    } else {
        list->values = inline_storage;
    }
    list->lent = kLinear && kLend;
    for (uint32_t i = 0; i < count; ++i) {
        if constexpr (kLinear) {
            // A linear routine's reads cannot fail (see vm/interp_decode.h).
            const ov_value &value = rf.regs[insn->operands[i]].value;
            if constexpr (kLend) {
                list->values[i].kind = value.kind;
                list->values[i].as.word = value.as.word;
            } else {
                list->values[i] = ov_value_copy(value);
            }
            continue;
        }
        const ov_value *value =
            read_register(session, rf, insn->operands[i], &insn->location, error);
        if (value == nullptr) {
            release_value_array(list->values, i);
            if (list->in_arena) {
                ov_arena_reset(&session->arena, list->mark_chunk, list->mark_used);
            }
            list->values = nullptr;
            return false;
        }
        list->values[i] = ov_value_copy(*value);
    }
    list->count = count;
    return true;
}

void release_arguments(ov_vm_engine_session *session, argument_list *list) {
    if (!list->lent) {
        release_value_array(list->values, list->count);
    }
    if (list->in_arena) {
        ov_arena_reset(&session->arena, list->mark_chunk, list->mark_used);
    }
    list->values = nullptr;
    list->count = 0;
}

// A linked program names a PUBLIC slot after its module's global ("App::X") so that the slot
// and the global are one cell; messages keep the name the program declared.
const char *slot_name(const ov_vm_frame *frame, uint32_t slot) {
    const ov_vm_decoded_slot &decoded = frame->decoded->slots[slot];
    const char *name = decoded.name;
    if (decoded.storage == OV_IR_STORAGE_PUBLIC) {
        for (const char *at = std::strstr(name, "::"); at != nullptr; at = std::strstr(at, "::")) {
            at += 2;
            name = at;
        }
    }
    return name;
}

// The error of an instruction that made a value while memory was refused (runtime/runtime.h),
// made before the refusal is taken, so that it comes from the margin the room keeps. `made`,
// the value the instruction made, is released first. (The dispatch loop reaches these through
// calls only: code inlined into it moves what the compiler inlines elsewhere in it.)
[[gnu::cold, gnu::noinline]] ov_value refused_error(ov_vm_engine_session *session,
                                                    const ov_vm_insn *insn, const char *code,
                                                    const char *what, ov_value *made) {
    ov_value_release(made);
    ov_value error = make_runtime_error(session, code, &insn->location,
                                        "%s does not fit in the memory left", what);
    (void)ov_runtime_take_memory_refused();
    return error;
}

// The error of an ARRAY or MAP literal that could not be made (its value released): memory
// refused while it was made, or an item refused.
[[gnu::cold, gnu::noinline]] ov_value literal_error(ov_vm_engine_session *session,
                                                    const ov_vm_insn *insn, const char *kind) {
    if (ov_runtime_memory_refused()) {
        ov_value none = ov_value_null();
        return refused_error(session, insn, "OVR3013", kind[0] == 'A' ? "an ARRAY" : "a MAP",
                             &none);
    }
    return make_runtime_error(session, "OVR3013", &insn->location, "%s construction failed",
                              kind);
}

// cell_assign for a slot store that ov_vm_assignable_quickly did not pass.
[[gnu::noinline]] bool assign_slot(ov_vm_engine_session *session, const ov_vm_frame *frame,
                                   ov_runtime_cell *cell, uint32_t slot, ov_value value,
                                   const ov_source_location *location, ov_value *error) {
    return cell_assign(session, cell, value, location, slot_name(frame, slot), error);
}

// The value of a const.string read only as a key (ov_vm_insn::site): the module state's text,
// made at the constant's first run and kept; a thread of another runtime than the text's gets a
// text of its own.
[[gnu::noinline]] ov_value constant_key_text(ov_vm_engine_session *session,
                                             const ov_vm_insn *insn) {
    ov_value *text = &session->active->texts[insn->site];
    if (text->kind == OV_VALUE_STRING && text->as.node->runtime == ov_runtime_resolve(nullptr)) {
        return ov_value_copy(*text);
    }
    ov_value made =
        ov_value_string_n(insn->ir->text, static_cast<uint64_t>(insn->immediate.integer));
    if (text->kind == OV_VALUE_NULL && !ov_runtime_memory_refused()) {
        *text = ov_value_copy(made);
    }
    return made;
}

// The closure a call.dynamic of `callee` with `count` arguments runs when the loop may enter it
// itself (ov_vm_decoded_function::block_call): a code block of the active module state, whose
// closure takes that many arguments and whose captured cells are all there. NULL otherwise:
// the call mechanism then makes the call, or reports what is wrong with it.
[[gnu::always_inline]] inline const ov_vm_decoded_function *loop_block_routine(
    const ov_vm_engine_session *session, const ov_value &callee, uint32_t count) {
    if (callee.kind != OV_VALUE_CODEBLOCK || callee.as.node == nullptr) {
        return nullptr;
    }
    const auto *block = reinterpret_cast<const ov_codeblock_node *>(callee.as.node);
    const ov_vm_module_state *state = session->active;
    const ov_vm_decoded_module *decoded = state->decoded;
    if (block->variant != OV_CODEBLOCK_VM || block->module_id_high != state->id_high ||
        block->module_id_low != state->id_low || block->function_index < 0 ||
        static_cast<uint64_t>(block->function_index) >= decoded->function_count) {
        return nullptr;
    }
    const ov_vm_decoded_function *routine = &decoded->functions[block->function_index];
    const ov_ir_function *function = routine->function;
    if (routine->block_call == 0 || function->id != static_cast<uint32_t>(block->function_index) ||
        function->parameter_count != count || block->capture_count != function->capture_count) {
        return nullptr;
    }
    for (uint64_t i = 0; i < block->capture_count; ++i) {
        if (block->captures[i].cell == nullptr) {
            return nullptr;
        }
    }
    return routine;
}

// The frame of a code block's closure `callee` the loop enters (enter_block_call) from `frame`'s
// call.dynamic or EVAL `insn`, with its cells and arguments bound as invoke_vm_function binds
// them (each captured slot takes the block's cell in turn, every other slot a fresh one) and
// the call's dying registers released; NULL, having done nothing, when a parameter refuses its
// argument. An EVAL's operands are the block and then the arguments.
[[gnu::noinline]] ov_vm_frame *enter_block_frame(ov_vm_engine_session *session,
                                                 ov_vm_frame *frame,
                                                 const ov_vm_decoded_function *callee,
                                                 ov_vm_register *regs, const ov_vm_insn *insn) {
    const bool evaluation = insn->base == OV_IR_CALL_BUILTIN;
    const uint32_t *const operands = insn->operands + (evaluation ? 1 : 0);
    if (!arguments_fit_at(callee, regs, operands,
                          static_cast<uint32_t>(callee->function->parameter_count))) {
        return nullptr;
    }
    const auto *block = reinterpret_cast<const ov_codeblock_node *>(
        regs[evaluation ? insn->operands[0] : insn->a].value.as.node);
    ov_vm_frame *entered = ov_loop_frame_begin(session, callee, &insn->location);
    entered->caller = frame;
    entered->call_insn = insn;
    // The record a call.dynamic of the same closure left warm may have kept its cells in its
    // own arrays (ov_loop_own_cells); these are taken.
    entered->own_cells = 0;
    ov_runtime *runtime = ov_session_cell_runtime(session);
    uint64_t next_capture = 0;
    for (uint32_t s = 0; s < callee->slot_count; ++s) {
        const ov_vm_decoded_slot &slot = callee->slots[s];
        if (slot.storage == OV_IR_STORAGE_CAPTURE) {
            ov_runtime_cell *cell = block->captures[next_capture++].cell;
            ov_runtime_cell_retain(cell);
            entered->cells[s] = cell;
        } else {
            entered->cells[s] = ov_session_take_cell(session, runtime, slot.declared_type);
        }
    }
    for (uint64_t p = 0; p < callee->function->parameter_count; ++p) {
        copy_fields(&entered->cells[callee->parameter_slots[p]]->value, &regs[operands[p]].value);
    }
    release_call_dies(regs, insn);
    return entered;
}

// The cells of a frame the loop enters that cannot keep its cells in its own arrays
// (bind_entered_frame), taken one by one as ov_session_take_cell takes them. True when the
// usual layouts had their arguments (and receiver) bound as each cell was taken; false when
// the caller binds them.
[[gnu::noinline]] bool take_loop_cells(ov_vm_engine_session *session, ov_runtime *cell_runtime,
                                       ov_runtime *thread_runtime, ov_vm_frame *entered,
                                       const ov_vm_decoded_function *callee,
                                       const ov_vm_register *regs, const ov_vm_insn *insn,
                                       const ov_value *receiver) {
    const uint32_t argument_count = insn->operand_count;
    const uint32_t *operands = insn->operands;
    if (cell_runtime == nullptr) {
        // As ov_session_cell_runtime, with the thread's runtime already known.
        cell_runtime = session->cell_runtime == thread_runtime ? thread_runtime : nullptr;
        for (uint32_t s = 0; s < callee->slot_count; ++s) {
            entered->cells[s] =
                ov_session_take_cell(session, cell_runtime, callee->slots[s].declared_type);
        }
        return false;
    }
    if (callee->parameters_lead != 0 && receiver == nullptr) {
        // Each argument goes into its cell as the cell is taken (nothing can observe the order
        // of the two).
        if (callee->slot_count == 1 && argument_count == 1) {
            // The commonest shape, a routine of one parameter and no other slot: no loop.
            ov_runtime_cell *cell =
                ov_loop_take_cell(session, cell_runtime, callee->slots[0].declared_type, true);
            entered->cells[0] = cell;
            copy_fields(&cell->value, &regs[operands[0]].value);
            return true;
        }
        uint32_t s = 0;
        for (; s < argument_count; ++s) {
            ov_runtime_cell *cell =
                ov_loop_take_cell(session, cell_runtime, callee->slots[s].declared_type, true);
            entered->cells[s] = cell;
            copy_fields(&cell->value, &regs[operands[s]].value);
        }
        for (; s < callee->slot_count; ++s) {
            entered->cells[s] =
                ov_loop_take_cell(session, cell_runtime, callee->slots[s].declared_type);
        }
        return true;
    }
    if (callee->receiver_leads != 0 && insn->base == OV_IR_CALL_METHOD) {
        // A method's usual layout: the receiver, then the parameters in order, each bound as
        // its cell is taken.
        ov_runtime_cell *cell =
            ov_loop_take_cell(session, cell_runtime, callee->slots[0].declared_type, true);
        entered->cells[0] = cell;
        copy_fields(&cell->value, receiver);
        uint32_t s = 1;
        for (; s <= argument_count; ++s) {
            cell = ov_loop_take_cell(session, cell_runtime, callee->slots[s].declared_type, true);
            entered->cells[s] = cell;
            copy_fields(&cell->value, &regs[operands[s - 1]].value);
        }
        for (; s < callee->slot_count; ++s) {
            entered->cells[s] =
                ov_loop_take_cell(session, cell_runtime, callee->slots[s].declared_type);
        }
        return true;
    }
    for (uint32_t s = 0; s < callee->slot_count; ++s) {
        entered->cells[s] = ov_loop_take_cell(session, cell_runtime, callee->slots[s].declared_type);
    }
    return false;
}

// The cells of the frame `entered` of a call the loop enters (enter_loop_call), with the
// receiver (NULL for a call.direct) and the arguments bound in slot order, as
// invoke_vm_function binds them. The frame of a NEW's Init takes over the object being
// constructed.
[[gnu::always_inline]] inline void bind_entered_frame(
    ov_vm_engine_session *session, ov_runtime *cell_runtime, ov_runtime *thread_runtime,
    ov_vm_frame *entered, const ov_vm_decoded_function *callee, ov_vm_register *regs,
    const ov_vm_insn *insn, const ov_value *receiver, ov_value &constructing) {
    const uint32_t argument_count = insn->operand_count;
    const uint32_t *operands = insn->operands;
    // The usual layouts, bound straight into the frame's own cells: the parameters in order
    // from slot 0, or a method's receiver in slot 0 and its parameters after it.
    bool own_layout = false;
    if (receiver == nullptr) {
        if (callee->parameters_lead != 0) {
            own_layout = true;
            if (ov_loop_own_cells(cell_runtime, entered, callee, argument_count)) {
                bind_own_arguments(ov_loop_own_cell_array(entered, callee), regs, operands,
                                   argument_count);
                return;
            }
        }
    } else if (callee->receiver_leads != 0 && insn->base == OV_IR_CALL_METHOD) {
        own_layout = true;
        if (ov_loop_own_cells(cell_runtime, entered, callee, argument_count + 1)) {
            ov_runtime_cell *own = ov_loop_own_cell_array(entered, callee);
            copy_fields(&own->value, receiver);
            bind_own_arguments(own + 1, regs, operands, argument_count);
            return;
        }
    }
    // Any other layout keeps its own cells too when it can; else the cells are taken.
    if ((own_layout || !ov_loop_own_cells(cell_runtime, entered, callee, 0)) &&
        take_loop_cells(session, cell_runtime, thread_runtime, entered, callee, regs, insn,
                        receiver)) {
        return;
    }
    if (receiver != nullptr) {
        copy_fields(&entered->cells[callee->function->receiver_slot]->value, receiver);
        if (insn->base == OV_IR_NEW_OBJECT) {
            entered->constructed = constructing;
            constructing = ov_vm_null();
            entered->constructs = 1;
        }
    }
    for (uint32_t p = 0; p < argument_count; ++p) {
        copy_fields(&entered->cells[callee->parameter_slots[p]]->value,
                    &regs[operands[p]].value);
    }
}

// A NEW whose Init the loop would enter but whose parameter refuses an argument: the call
// mechanism runs Init with the object made (`constructing`, given up here), and reports it.
[[gnu::noinline]] void construct_through_init(ov_vm_outcome *op, ov_vm_engine_session *session,
                                              ov_vm_register *regs, const ov_vm_insn *insn,
                                              const ov_vm_decoded_function *init,
                                              ov_value constructing) {
    register_file rf{regs, nullptr, nullptr, 0, 0};  // a linear routine's: registers only
    // Cleared: with no arguments the list still points here.
    ov_value inline_arguments[kInlineArguments]{};
    argument_list arguments;
    ov_value error{};
    if (!collect_arguments<true, true>(session, rf, insn, inline_arguments, &arguments, &error)) {
        // A linear routine's reads cannot fail; were one to, it is reported as such.
        ov_value_release(&constructing);
        op->threw = 1;
        op->value = error;
        return;
    }
    ov_construct_object_finish(op, session, insn->prepared->klass, init->function, constructing,
                               arguments.values, arguments.count, &insn->location);
    release_arguments(session, &arguments);
}

// iter.next: the iterator's next element bound to the instruction's slot (pairs: its key to the
// first slot, the element to the second); *bound says whether there was one. False with *error
// set for an iterator or slot the IR names wrongly, or a value a slot's type refuses.
[[gnu::always_inline]] inline bool iterate_next(ov_vm_engine_session *session, ov_vm_frame *frame,
                                                ov_runtime_cell *const *cells,
                                                const ov_vm_insn *insn, bool *bound,
                                                ov_value *error) {
    const auto valid_slot = [&](uint32_t slot) {
        return slot < frame->decoded->slot_count && cells[slot] != nullptr;
    };
    if (insn->a >= frame->decoded->iterator_count || frame->iterators[insn->a].active == 0) {
        *error = make_runtime_error(session, "OVR3017", &insn->location,
                                    "iter.next references uninitialized iterator %u", insn->a);
        return false;
    }
    ov_vm_iterator &iterator = frame->iterators[insn->a];
    const bool pairs = insn->ir->logical != 0;
    if (pairs != (iterator.pairs != 0)) {
        // A pairs read of a values-only snapshot would read a key array that does not exist.
        *error = make_runtime_error(session, "OVR3017", &insn->location,
                                    "iter.next pairs mode does not match iterator %u", insn->a);
        return false;
    }
    if (iterator.position >= iterator.count) {
        return true;
    }
    if (!valid_slot(insn->b)) {
        *error = make_runtime_error(session, "OVR3017", &insn->location,
                                    "iter.next references invalid destination slot $%u", insn->b);
        return false;
    }
    if (pairs && !valid_slot(insn->c)) {
        *error = make_runtime_error(session, "OVR3017", &insn->location,
                                    "iter.next references invalid second slot $%u", insn->c);
        return false;
    }
    // As store.slot binds: the quick case inline, the rest (and the slot's name for a refusal's
    // message) out of line.
    const auto bind = [&](uint32_t slot, ov_value value) {
        ov_runtime_cell *cell = cells[slot];
        if (OV_LIKELY(ov_vm_assignable_quickly(cell->declared_type, value))) {
            ov_value old = cell->value;
            cell->value = value;
            ov_value_release(&old);
            return true;
        }
        return assign_slot(session, frame, cell, slot, value, &insn->location, error);
    };
    const uint64_t position = iterator.position;
    // Read before either store: a store may release what changes the container.
    const ov_value element = ov_value_copy(*ov_share_value(iterator.share, position));
    const ov_value first = !pairs ? element : ov_share_key(iterator.share, position);
    if (!bind(insn->b, first)) {
        if (pairs) {
            ov_value discarded = element;
            ov_value_release(&discarded);
        }
        return false;
    }
    if (pairs && !bind(insn->c, element)) {
        return false;
    }
    iterator.position = position + 1;
    *bound = true;
    return true;
}

// The dispatch loop: runs a frame (and, in the plain loop for linear routines, the frames of
// the calls it enters itself) until it returns or throws. It is compiled three times: the
// instrumented loop (hooks, profile, counted registers), the plain loop with counted registers,
// and the plain loop for linear routines (vm/interp_decode.h), the only one that runs runs.
//
// Decoding: ov_vm_decode_module (vm/interp_decode.cpp) turns each IR instruction into an
// ov_vm_insn once per module: its handler number (`base`, the opcode's row of vm/opcodes.def, or
// one of OV_VM_EXTRA_HANDLERS), its operands, callee, site and location, and the registers whose
// last read it makes (`dies`). The plain loops dispatch on `handler`, which is `base` unless a
// run or a borrowed load replaced it; the instrumented loop always on `base`. The handler of an
// opcode is the label op_<handler> below: it reads registers with OV_READ, defines its result
// with OV_DEFINE, and goes on with OV_NEXT (OV_NEXT_TO for a block), OV_THROW, or an outcome in
// `op` and `goto accept_result`; the dispatch counts it and stops for the budget and at every
// 1024th instruction (collection points) between instructions.
//
// Runs: in a linear routine, build_run compiles a straight sequence of simple instructions into
// micro-operations and makes its first instruction's `handler` OV_VM_OP_RUN. op_run (the
// micro-operation engine, vm/interp_run.inc, included below) executes them when the sequence's
// count fits before the next stop and every operand takes its inline path; otherwise the head
// runs alone through `fallback` and the others follow one by one. The instructions stay in
// place, so each runs as written whenever its run does not. What the plain loop answers for a
// single built-in (STR of an INTEGER, AADD) or appends straight into a text (a constant, STR)
// is a run too, of one effect (build_effect_run; vm/interp_decode.h, "Effects"): the handlers
// here know nothing of it.
//
// Adding an instruction: a row in vm/opcodes.def, a short handler op_<handler> here (the work in
// a function above or in the file of its concern, cold parts out of line), and in
// ov_vm_decode_module whatever it needs decoded beyond its operands; it joins runs only once
// build_run (or build_effect_run) compiles it. Adding a micro-operation form: an entry with its
// code in vm/interp_micro.def (and a new ov_vm_micro_op or flag in vm/interp_decode.h if it is
// a new operation), then micro_label's choice of its label and the builder that makes it.
//
// Size: with the micro-operation grid the linear loop has about 15,000 basic blocks, past the
// bound up to which g++ 12 runs its full register allocator, so the loop's long-lived locals
// (the frame, its cells and registers, the counter) live in stack slots. That is not what a
// call costs: a build with most of the grid's forms left out (72% of the loop's blocks) was
// fully allocated and ran a recursive call in 6% fewer instructions and a third fewer stack
// accesses, in the same time. The call path's time follows its chains of dependent loads and
// its layout (a branch hint on the run chaining test alone made it 25% slower), so measure a
// change to it beside the previous build (bench/run --beside, bench/hot_path) before keeping it.
// It starts on a cache line, so that its handlers keep their places in the lines whatever the
// code linked before it grows or shrinks by.
// The plain loop with counted registers (kInstrumented false) and the instrumented loop.
template <bool kInstrumented>
[[gnu::aligned(64)]]
void run_counted_frame(ov_vm_outcome *outcome, ov_vm_engine_session *session, ov_vm_frame *frame) {
    constexpr bool kLinear = false;
#define OV_LOOP_RUNS 0
#include "vm/interp_loop.inc"
#undef OV_LOOP_RUNS
}

// The plain loop for linear routines. `labels_out` not NULL asks only where the
// micro-operations' code is.
[[gnu::aligned(64)]]
void run_linear_frame(ov_vm_outcome *outcome, ov_vm_engine_session *session, ov_vm_frame *frame,
                      void *const **labels_out = nullptr) {
    constexpr bool kInstrumented = false;
    constexpr bool kLinear = true;
#define OV_LOOP_RUNS 1
#include "vm/interp_loop.inc"
#undef OV_LOOP_RUNS
}


}  // namespace

const void *const *ov_vm_micro_label_addresses(void) {
    // The code of the micro-operations is that of the plain loop for linear routines, the one
    // loop that runs runs.
    static const void *const *const addresses = [] {
        void *const *labels = nullptr;
        run_linear_frame(nullptr, nullptr, nullptr, &labels);
        return const_cast<const void *const *>(labels);
    }();
    return addresses;
}

void execute_frame(ov_vm_outcome *outcome, ov_vm_engine_session *session, ov_vm_frame *frame) {
    if (session->instrumented != 0) {
        run_counted_frame<true>(outcome, session, frame);
    } else if (frame->decoded->linear != 0) {
        run_linear_frame(outcome, session, frame);
    } else {
        run_counted_frame<false>(outcome, session, frame);
    }
}
