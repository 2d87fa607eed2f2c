// Operation families that the dispatch loop reaches through one function each and that are
// built on top of the interpreter core: indexing and members, methods, objects and closures,
// built-in dispatch, and asynchronous calls.
//
// Until each family is implemented, its entry point raises an internal runtime error naming
// the operation, so that a program using it fails clearly at the instruction (and can be
// caught) instead of receiving a guessed result. Each function is replaced, one family at a
// time, by the file that implements it; the signatures are in vm/interp.h.
#include "vm/interp.h"

namespace {

void not_available(ov_vm_outcome *outcome, ov_vm_engine_session *session, const char *operation,
                   const ov_source_location *location) {
    outcome->threw = 1;
    outcome->value = make_runtime_error(session, "OVR3000", location,
                                        "%s is not available in this OVM build", operation);
}

}  // namespace

void index_get_value(ov_vm_outcome *outcome, ov_vm_engine_session *session, const ov_value *,
                     const ov_value *, const ov_source_location *location) {
    not_available(outcome, session, "indexing", location);
}

void index_set_value(ov_vm_outcome *outcome, ov_vm_engine_session *session, const ov_value *,
                     const ov_value *, const ov_value *, const ov_source_location *location) {
    not_available(outcome, session, "indexed assignment", location);
}

void member_get_value(ov_vm_outcome *outcome, ov_vm_engine_session *session, const ov_value *,
                      const char *, const ov_source_location *location) {
    not_available(outcome, session, "member access", location);
}

void member_set_value(ov_vm_outcome *outcome, ov_vm_engine_session *session, const ov_value *,
                      const char *, const ov_value *, const ov_source_location *location) {
    not_available(outcome, session, "member assignment", location);
}

void invoke_codeblock(ov_vm_outcome *outcome, ov_vm_engine_session *session, const ov_value *,
                      const ov_value *, uint64_t, const ov_source_location *location) {
    not_available(outcome, session, "code-block call", location);
}

void invoke_method(ov_vm_outcome *outcome, ov_vm_engine_session *session, const ov_value *,
                   const char *, const ov_value *, uint64_t, const ov_source_location *location) {
    not_available(outcome, session, "method call", location);
}

void construct_object(ov_vm_outcome *outcome, ov_vm_engine_session *session, const ov_ir_class *,
                      const ov_value *, uint64_t, const ov_source_location *location) {
    not_available(outcome, session, "object construction", location);
}

void make_closure_value(ov_vm_outcome *outcome, ov_vm_engine_session *session, ov_vm_frame *,
                        const ov_vm_insn *, const ov_ir_function *,
                        const ov_source_location *location) {
    not_available(outcome, session, "closure creation", location);
}

void call_builtin(ov_vm_outcome *outcome, ov_vm_engine_session *session, const char *,
                  const ov_value *, uint64_t, const ov_source_location *location) {
    not_available(outcome, session, "built-in call", location);
}

void start_async_call(ov_vm_outcome *outcome, ov_vm_engine_session *session, const ov_ir_function *,
                      const ov_value *, const ov_value *, uint64_t,
                      const ov_source_location *location) {
    not_available(outcome, session, "asynchronous call", location);
}

void await_task_value(ov_vm_outcome *outcome, ov_vm_engine_session *session, const ov_value *,
                      const ov_source_location *location) {
    not_available(outcome, session, "AWAIT", location);
}
