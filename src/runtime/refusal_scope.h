// The scope that closes the memory refusal noted on the thread (runtime/runtime.h) at the
// boundary of one operation.
#pragma once

#include "runtime/runtime.h"

// The boundary of an operation that hands values on: a run of the interpreter a host or a
// callback enters, a module's hook the interpreter calls, a host that builds a program's
// arguments. What the operation is refused is raised by that operation and by nothing after it,
// as SQLite turns its sticky NOMEM into the error of the call at the API's exit. Opening saves
// and clears what the operation around it noted (a built-in that calls back into a program in
// the middle of its own work keeps its refusal); refused() tells whether this operation was
// refused, while the error is made from the margin the refusal leaves; closing takes what is
// noted and gives the saved refusal back. Where every boundary closes its refusal, an
// instruction starts with nothing noted, and its own test of the flag after it made a value
// answers for that value alone.
class ov_runtime_refusal_scope {
public:
    ov_runtime_refusal_scope() : outer_(ov_runtime_thread_refused) {
        ov_runtime_thread_refused = false;
    }
    ~ov_runtime_refusal_scope() {
        if (ov_runtime_thread_refused) [[unlikely]] {
            (void)ov_runtime_take_memory_refused();
        }
        ov_runtime_thread_refused = outer_;
    }
    ov_runtime_refusal_scope(const ov_runtime_refusal_scope &) = delete;
    ov_runtime_refusal_scope &operator=(const ov_runtime_refusal_scope &) = delete;
    // Whether the operation was refused memory so far.
    [[nodiscard]] bool refused() const {
        return ov_runtime_thread_refused;
    }

private:
    bool outer_;
};
