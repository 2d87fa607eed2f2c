// Engine sessions: creation and destruction, the call mechanism every VM call goes through,
// host calls, one-shot executions and global access.
//
// Invariants:
// - Between calls a session has no current frame, depth 0 and executing clear.
// - Frames are pushed and popped only by invoke_vm_function, in stack order, and their arrays
//   come from the session arena in the same order.
// - Global and static cells live in the module state's tables until executor_cleanup; the
//   per-index caches borrow them and are cleared with them.
#include <cstdlib>
#include <cstring>

#include "runtime/platform/platform.h"
#include "runtime/refusal_scope.h"
#include "vm/interp.h"
#include "vm/interp_cache.h"
#include "vm/link_image.h"
#include "vm/operators.h"
#include "vm/types.h"

namespace {

// Declared ahead because executor_cleanup, begin_call and finish_call use both before the
// definitions further down.
void module_state_activate(ov_vm_engine_session *session, ov_vm_module_state *state);
void module_state_sync(ov_vm_engine_session *session);

// Gives errors a source to name even when the module has none: a missing IR and an IR without a
// source name both yield "<bytecode>". The pointer is borrowed from the IR and is not to be freed.
const char *module_source_name(const ov_bytecode_module *module) {
    const ov_ir_module *ir = ov_bytecode_ir_module(module);
    return ir != nullptr && ir->source_name != nullptr ? ir->source_name : "<bytecode>";
}

ov_source_location module_location(const ov_bytecode_module *module) {
    return ov_source_location{module_source_name(module), 0, 1, 1};
}

// An error made outside any frame, at the start of the module.
ov_value module_error(const ov_bytecode_module *module, const char *code, const char *message) {
    const ov_source_location location = module_location(module);
    return ov_value_error(code, &location, message);
}

// Enters the context unless it is already current. False with the OVR3016 error (when wanted).
bool vm_engine_session_enter_context(ov_execution_context *context, bool *entered,
                                     ov_value *error_out, const ov_bytecode_module *module) {
    *entered = false;
    // Set on each path that fails. It may point into buffer below, so the error must be made
    // before this function returns.
    const char *message = nullptr;
    char buffer[128];
    if (context == nullptr || ov_execution_context_runtime(context) == nullptr) {
        message = "an execution context is required";
    } else {
        ov_execution_context *current = ov_execution_context_current();
        // Already current: true is returned with entered still false, so that the matching
        // leave_context does nothing and the context stays active for whoever entered it.
        if (current == context) {
            return true;
        }
        // Contexts are not nested. A thread that is inside another context is refused rather than
        // switched over.
        if (current != nullptr) {
            message = "a different execution context is active on this thread";
        } else {
            const ov_status status = ov_execution_context_enter(context);
            if (status == OV_STATUS_OK) {
                *entered = true;
                return true;
            }
            std::snprintf(buffer, sizeof(buffer), "unable to enter execution context: %s",
                          ov_runtime_status_name(status));
            message = buffer;
        }
    }
    // Without error_out no error value is made, so such a caller has nothing to release.
    if (error_out != nullptr) {
        *error_out = module_error(module, "OVR3016", message);
    }
    return false;
}

// Counterpart of vm_engine_session_enter_context. Pass the flag that call set: a context that was
// current beforehand is left alone.
void leave_context(ov_execution_context *context, bool entered) {
    if (entered) {
        (void)ov_execution_context_leave(context);
    }
}

// The result takes over the error value, which the receiver of the result then has to release.
// Used for calls refused before anything ran, hence zero instructions and exit code 1.
ov_vm_execution_result failed_result(ov_value error) {
    ov_vm_execution_result result{};
    result.ok = 0;
    result.value = error;
    result.instructions = 0;
    result.exit_code = 1;
    return result;
}

void vm_engine_session_failed_call(ov_vm_execution_result *result, const ov_bytecode_module *module,
                                   const char *code, const char *message) {
    *result = failed_result(module_error(module, code, message));
}

// Gate for module_state_init, which reads through the IR and the decoded image without testing
// them. The IR format version has to match exactly; an older or newer one is refused just like a
// missing prepared image.
bool module_is_runnable(const ov_bytecode_module *module) {
    const ov_ir_module *ir = ov_bytecode_ir_module(module);
    const ov_prepared_module *prepared = ov_bytecode_prepared_module(module);
    return ir != nullptr && ir->format_version == OV_IR_FORMAT_VERSION && prepared != nullptr &&
           ov_vm_decoded_module_of(prepared) != nullptr;
}

// Zero, null and an empty entry name all mean "not set". A host therefore cannot ask for a budget
// or a depth limit of 0: it gets the default instead, and running without a budget takes
// OV_VM_NO_INSTRUCTION_BUDGET. Works on the session's own copy, so the host's options stay as they
// were.
void apply_option_defaults(ov_vm_engine_options *options) {
    if (options->entry_name == nullptr || options->entry_name[0] == '\0') {
        options->entry_name = "Main";
    }
    if (options->output == nullptr) {
        options->output = stdout;
    }
    if (options->error == nullptr) {
        options->error = stderr;
    }
    if (options->instruction_budget == 0) {
        options->instruction_budget = OV_VM_DEFAULT_INSTRUCTION_BUDGET;
    }
    if (options->call_depth_limit == 0) {
        options->call_depth_limit = OV_VM_DEFAULT_CALL_DEPTH;
    }
}

// Requires a module that passed module_is_runnable. The arrays are sized from the IR and decoded
// counts, each with one element to spare, so that a count of 0 still asks for a real allocation.
// The slot cache starts out empty and is filled by bind_slots when a slot is first used.
void module_state_init(ov_vm_module_state *state, const ov_bytecode_module *module) {
    state->module = module;
    state->ir = ov_bytecode_ir_module(module);
    state->prepared = ov_bytecode_prepared_module(module);
    state->decoded = ov_vm_decoded_module_of(state->prepared);
    state->class_count = state->ir->class_count;
    state->class_metadata =
        static_cast<ov_class_metadata **>(ov_xcalloc(state->class_count + 1, sizeof(void *)));
    state->global_cache = static_cast<ov_runtime_cell **>(
        ov_xcalloc(state->decoded->global_count + 1, sizeof(ov_runtime_cell *)));
    state->slot_cache = static_cast<ov_runtime_cell **>(
        ov_xcalloc(state->decoded->persistent_slot_count + 1, sizeof(ov_runtime_cell *)));
    state->texts = static_cast<ov_value *>(
        ov_xcalloc(state->decoded->text_count + 1, sizeof(ov_value)));
    state->id_high = ov_bytecode_module_id_high64(module);
    state->id_low = ov_bytecode_module_id_low64(module);
    ov_bytecode_module_id_hex(module, state->module_id);
    ov_object_caches_init(state);
    // Globals are created up front, without an owner, so that a host can find them by name before
    // any routine has run. The cache takes the cell pointer without retaining it; the table keeps
    // the reference. Index g is used for the IR names, the decoded types and the cache alike, so
    // the three must agree in order and count.
    for (size_t g = 0; g < state->ir->global_count; ++g) {
        ov_vm_persistent_cell *entry = persistent_get_or_add(
            &state->globals, nullptr, state->ir->global_names[g], state->decoded->global_types[g]);
        state->global_cache[g] = entry->cell;
    }
}

// Gives up the table's own reference to each cell; a cell that something else has retained lives
// on. Owner and name strings belong to the table, and a global's null owner is harmless to free.
// The reset at the end makes a second call find an empty table.
void cell_table_free(ov_vm_cell_table *table) {
    for (uint64_t i = 0; i < table->count; ++i) {
        ov_runtime_cell_release(table->entries[i].cell);
        std::free(table->entries[i].owner);
        std::free(table->entries[i].name);
    }
    std::free(table->entries);
    *table = ov_vm_cell_table{};
}

// Drops everything the module states own. The global and slot caches are freed without releasing
// their cells, because those references belonged to the tables just emptied. Afterwards the
// session has no states and no active one, so no call can be run on it.
void executor_cleanup(ov_vm_engine_session *session) {
    module_state_sync(session);
    for (size_t s = 0; s < session->state_count; ++s) {
        ov_vm_module_state &state = session->states[s];
        cell_table_free(&state.globals);
        cell_table_free(&state.statics);
        ov_object_caches_free(&state);
        for (size_t c = 0; c < state.class_count; ++c) {
            ov_class_metadata_release(state.class_metadata[c]);
        }
        std::free(state.class_metadata);
        std::free(state.global_cache);
        std::free(state.slot_cache);
        // The number of texts is read from the decoded image, so this has to happen before the
        // state record is cleared below.
        if (state.texts != nullptr) {
            release_value_array(state.texts, state.decoded->text_count);
            std::free(state.texts);
        }
        state = ov_vm_module_state{};
    }
    std::free(session->states);
    session->states = nullptr;
    session->state_count = 0;
    session->active = nullptr;
}

// Call it after the cells and values that should go have been released, since whatever is still
// held cannot be collected. A null runtime is skipped.
void request_collection(ov_runtime *runtime) {
    if (runtime != nullptr) {
        (void)ov_runtime_request_collection(runtime);
        ov_runtime_maybe_collect(runtime);
    }
}

// Fills a zeroed record: the module with its prepared image, the options with their defaults,
// and the one module state. A module without a prepared dispatch image is refused (OVR3023)
// before any state exists, so a failed record only needs freeing.
bool session_init(ov_vm_engine_session *session, ov_execution_context *context,
                  const ov_bytecode_module *module, const ov_vm_engine_options *options,
                  ov_value *error_out) {
    // The record keeps the context and module pointers as given and takes no hold on them here, so
    // both have to outlive the session.
    session->context = context;
    session->module = module;
    session->ir = ov_bytecode_ir_module(module);
    session->prepared = ov_bytecode_prepared_module(module);
    session->start_ns = ov_platform_monotonic_time_ns();
    ov_bytecode_module_id_hex(module, session->module_id);
    // A shallow copy: the entry name, the streams, the hooks and the profile record are still the
    // host's and must stay valid as long as the session uses them.
    if (options != nullptr) {
        session->options = *options;
    }
    // Has to come before has_budget is worked out below. A budget of 0 has by then become the
    // default, and only the explicit OV_VM_NO_INSTRUCTION_BUDGET clears the flag.
    apply_option_defaults(&session->options);
    // Decided once for the session's lifetime. invoke_vm_function tests this one flag to skip the
    // enter and leave events of each call, so a hook put into the options later would not see
    // them.
    session->instrumented = session->options.debug_hook != nullptr ||
                            session->options.profile_hook != nullptr ||
                            session->options.profiling != 0;
    session->has_budget = session->options.instruction_budget != OV_VM_NO_INSTRUCTION_BUDGET;
    if (!module_is_runnable(module)) {
        if (error_out != nullptr) {
            *error_out = module_error(module, "OVR3023",
                                      "bytecode module has no valid prepared OVM dispatch image");
        }
        return false;
    }
    // session->active points into this array, so the array must not be moved while the session is
    // in use.
    session->states = static_cast<ov_vm_module_state *>(ov_xcalloc(1, sizeof(ov_vm_module_state)));
    session->state_count = 1;
    module_state_init(&session->states[0], module);
    session->active = &session->states[0];
    return true;
}

// Clears the host's record at the start of each call, so its figures describe the latest call and
// do not add up over a session. The size field is written again because the clearing wiped it too.
void reset_profile(ov_vm_engine_session *session) {
    ov_vm_profile *profile = session->options.profile;
    if (profile != nullptr) {
        std::memset(profile, 0, sizeof(*profile));
        profile->size = sizeof(*profile);
        profile->modules_executed = 1;
    }
}

// The refusal scope of a call a host makes: what the call is refused ends with it. A refusal
// the host left noted while it made values it did not look at (a session is never entered from
// inside another operation of its thread) is no operation's any more, and is dropped rather than
// kept for whatever the host does next.
ov_runtime_refusal_scope open_call_refusal() {
    (void)ov_runtime_take_memory_refused();
    return {};
}

// Puts the session into the state a fresh call expects. The instruction count restarts, so each
// host call is counted from 0 rather than sharing one count with earlier calls. Setting executing
// makes the session busy until finish_call, which refuses host calls, global access and
// destruction from inside a hook. The first module state becomes the active one.
void begin_call(ov_vm_engine_session *session) {
    session->executing = 1;
    session->current_frame = nullptr;
    session->instructions = 0;
    session->depth = 0;
    session->start_ns = ov_platform_monotonic_time_ns();
    module_state_activate(session, &session->states[0]);
    reset_profile(session);
}

// Ends a session call: the outcome becomes the result (a throw is also reported to the profiler
// and the debugger), then the end event and the profile's totals. The collection is the
// caller's: a one-shot run first releases its session's cells, so that they can be collected.
void finish_call(ov_vm_engine_session *session, ov_vm_outcome *outcome,
                 ov_vm_execution_result *result) {
    *result = ov_vm_execution_result{};
    // On both paths the value moves from the outcome to the result, be it the return value or the
    // error. The process exit code is derived from the returned value, whereas a throw gives 1.
    result->instructions = session->instructions;
    if (outcome->threw == 0) {
        result->ok = 1;
        result->value = outcome->value;
        result->exit_code = vm_entry_process_exit_code(&outcome->value);
    } else {
        result->ok = 0;
        result->value = outcome->value;
        result->exit_code = 1;
        profile_emit(session, OV_VM_PROFILE_ERROR, nullptr, 0);
        (void)debug_emit(session, OV_VM_DEBUG_ERROR, nullptr, nullptr, OV_IR_NONE, 0);
    }
    // Overwritten without a release, because the result now holds this value; releasing it here
    // would leave the result with a dead reference.
    outcome->value = ov_vm_null();
    (void)debug_emit(session, OV_VM_DEBUG_END, nullptr, nullptr, OV_IR_NONE, 0);
    if (session->options.profile != nullptr) {
        session->options.profile->instructions = session->instructions;
        // The difference is unsigned, so a clock reading below the start would wrap to a huge
        // number; such a reading is reported as 0.
        const uint64_t now = ov_platform_monotonic_time_ns();
        session->options.profile->elapsed_ns =
            now >= session->start_ns ? now - session->start_ns : 0;
    }
    module_state_sync(session);
    // Cleared last, so that the session still counts as busy while the hooks above receive the
    // error and end events.
    session->executing = 0;
}

// The output guard is held over both the write and the flush, so that a trace line is not mixed
// with other output written under the guard. A null flow leaves out the flow part, as for an
// "enter" line, where the way the call ends is not known yet.
void trace_line(ov_vm_engine_session *session, const char *verb, const char *name, uint64_t depth,
                const char *flow) {
    FILE *stream = session->options.error;
    ov_vm_output_guard_acquire();
    if (flow == nullptr) {
        std::fprintf(stream, "[ovm-dispatch] %s %s depth=%zu\n", verb, name,
                     static_cast<size_t>(depth));
    } else {
        std::fprintf(stream, "[ovm-dispatch] %s %s depth=%zu flow=%s\n", verb, name,
                     static_cast<size_t>(depth), flow);
    }
    std::fflush(stream);
    ov_vm_output_guard_release();
}

// `other` is the word for plain functions, procedures and the remaining kinds: check_call passes
// "routine", ov_refuse_returned_value passes "function".
const char *routine_kind_word(const ov_ir_function *routine, const char *other) {
    if (routine->kind == OV_IR_METHOD) {
        return "method";
    }
    if (routine->kind == OV_IR_CLOSURE) {
        return "code block";
    }
    return other;
}

// The checks of a call whose errors report at the call site, in the order they take
// precedence: a dispatch table and sound slot metadata, the argument count, a closure's
// captures, an OBJECT receiver for a method. False with the error in the outcome.
bool check_call(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                const ov_vm_decoded_function *decoded, const ov_ir_function *routine,
                const ov_value *receiver, const ov_value *arguments, uint64_t argument_count,
                const ov_value *closure, const ov_vm_module_state *state,
                const ov_source_location *site) {
    const char *name = routine->display_name != nullptr ? routine->display_name : "<routine>";
    // Fills the outcome and returns false, so that each check below can be a single return
    // statement. The error is placed at the call site, not in the routine being called.
    auto fail = [&](const char *code, const char *format, auto... values) {
        outcome->threw = 1;
        outcome->value = make_runtime_error(session, code, site, format, values...);
        return false;
    };
    // Must stay first: the checks after it read through decoded.
    if (decoded == nullptr) {
        return fail("OVR3023", "function '%s' has no prepared OVM dispatch table", name);
    }
    if (argument_count != 0 && arguments == nullptr) {
        return fail("OVR3023", "function '%s' received an argument count without an argument array",
                    name);
    }
    // The fault was already recorded in the decoded function, so a call only has to report it.
    // Slots with broken metadata must not reach bind_slots, which indexes cells, caches and
    // arguments from it without further tests.
    switch (decoded->metadata_fault) {
        case OV_VM_METADATA_NO_SLOTS:
            return fail("OVR3023", "function '%s' has a slot count without slot metadata", name);
        case OV_VM_METADATA_SLOT_AT:
            return fail("OVR3023", "function '%s' has inconsistent slot metadata at index %zu",
                        name, static_cast<size_t>(decoded->metadata_fault_index));
        case OV_VM_METADATA_COUNTS:
            return fail("OVR3023",
                        "function '%s' has inconsistent parameter or capture slot counts", name);
        case OV_VM_METADATA_RECEIVER:
            return fail("OVR3023", "function '%s' has inconsistent receiver-slot metadata", name);
        default:
            break;
    }
    // The count must match exactly; missing arguments are not filled in. A method Add with two
    // parameters that is called with one gives "method 'Add' expects 2 arguments but received 1",
    // and the plural "s" is dropped when a single parameter is declared.
    if (argument_count != routine->parameter_count) {
        return fail("OVR3002", "%s '%s' expects %zu argument%s but received %zu",
                    routine_kind_word(routine, "routine"), name,
                    static_cast<size_t>(routine->parameter_count),
                    routine->parameter_count == 1 ? "" : "s", static_cast<size_t>(argument_count));
    }
    // A code block only fits the routine it was made for: it must be a VM block, carry both halves
    // of this state's module id and have as many captures as the routine declares. Otherwise
    // bind_slots would hand the frame cells that belong to other variables.
    if (routine->kind == OV_IR_CLOSURE) {
        const ov_codeblock_node *block =
            closure != nullptr ? ov_value_as_codeblock(closure) : nullptr;
        if (block == nullptr || block->variant != OV_CODEBLOCK_VM ||
            block->module_id_high != state->id_high || block->module_id_low != state->id_low ||
            block->capture_count != routine->capture_count) {
            return fail("OVR3015", "closure '%s' has incompatible capture metadata", name);
        }
        // A captured cell is shared with the code that created the block, so a missing one cannot
        // be replaced by a fresh cell without losing that link. The call is refused instead.
        for (uint64_t i = 0; i < block->capture_count; ++i) {
            if (block->captures == nullptr || block->captures[i].cell == nullptr) {
                return fail("OVR3015", "closure '%s' contains a missing captured cell", name);
            }
        }
    }
    // Property initializers are held to the same rule as methods, and the message says "method"
    // for both.
    if ((routine->kind == OV_IR_METHOD || routine->kind == OV_IR_PROPERTY_INITIALIZER) &&
        (receiver == nullptr || receiver->kind != OV_VALUE_OBJECT)) {
        return fail("OVR3014", "method '%s' requires an OBJECT receiver", name);
    }
    return true;
}

// The typed store of an argument its parameter refuses (or without a cell): the error.
[[gnu::noinline]] bool bind_argument_slow(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                                          ov_runtime_cell *cell, const ov_vm_decoded_slot &slot,
                                          ov_value argument) {
    // The argument is handed over to cell_assign and not touched again here, whichever way the
    // store ends. On a refusal the error made by cell_assign moves into the outcome.
    ov_value error{};
    if (!cell_assign(session, cell, argument, &slot.location, slot.name, &error)) {
        outcome->threw = 1;
        outcome->value = error;
        return false;
    }
    return true;
}

// Stores one argument into its parameter's fresh cell (which holds NULL).
inline bool bind_argument(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                          ov_runtime_cell *cell, const ov_vm_decoded_slot &slot,
                          const ov_value &given) {
    // The cell gets its own copy, so the caller keeps its arguments and releases them itself. The
    // direct store can skip releasing the old value only because the cell is fresh; a cell already
    // in use has to go through cell_assign.
    ov_value argument = ov_value_copy(given);
    if (cell != nullptr && ov_vm_assignable(slot.declared_type, argument)) [[likely]] {
        cell->value = argument;
        return true;
    }
    return bind_argument_slow(outcome, session, cell, slot, argument);
}

// Stores the receiver into its slot's cell: an OBJECT into a cell typed OBJECT (or taking
// anything) passes the type check, so only the other cases take cell_assign's way.
inline bool bind_receiver(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                          ov_runtime_cell *cell, const ov_vm_decoded_slot &slot,
                          const ov_value &receiver) {
    // The comparison with OV_TYPE_ANY relies on the numbering of the types: whatever is numbered
    // up to ANY must accept every value. A stricter type given a lower number would slip past its
    // check here.
    if (cell != nullptr && receiver.kind == OV_VALUE_OBJECT &&
        (cell->declared_type == OV_TYPE_OBJECT || cell->declared_type <= OV_TYPE_ANY)) [[likely]] {
        // The receiver's slot may hold a value already, so unlike bind_argument this releases the
        // old one. The copy is taken first: if the cell held the last other reference to the same
        // object, releasing before copying could destroy the receiver.
        ov_value old = cell->value;
        cell->value = ov_value_copy(receiver);
        ov_value_release(&old);
        return true;
    }
    ov_value error{};
    if (!cell_assign(session, cell, ov_value_copy(receiver), &slot.location, slot.name, &error)) {
        outcome->threw = 1;
        outcome->value = error;
        return false;
    }
    return true;
}

// bind_slots for a routine whose slots are all fresh frame cells: the same stores in the same
// order, without looking at each slot's storage.
bool bind_plain_slots(ov_vm_outcome *outcome, ov_vm_engine_session *session, ov_vm_frame *frame,
                      const ov_value *receiver, const ov_value *arguments) {
    const ov_vm_decoded_function *decoded = frame->decoded;
    ov_runtime *runtime = ov_session_cell_runtime(session);
    // All cells are taken before the first store. If a later store is refused, frame_free finds
    // every entry of the array filled in.
    for (uint32_t s = 0; s < decoded->slot_count; ++s) {
        frame->cells[s] = ov_session_take_cell(session, runtime, decoded->slots[s].declared_type);
    }
    const ov_ir_function *routine = frame->routine;
    // A routine without a receiver slot, or a call without a receiver, skips this step, and the
    // slot's cell keeps its initial value.
    if (routine->receiver_slot != OV_IR_NONE && routine->receiver_slot < decoded->slot_count &&
        receiver != nullptr &&
        !bind_receiver(outcome, session, frame->cells[routine->receiver_slot],
                       decoded->slots[routine->receiver_slot], *receiver)) {
        return false;
    }
    // parameter_slots gives the slot of each parameter directly. If it holds 1 and 2, arguments[0]
    // goes into cells[1] and arguments[1] into cells[2], with no search through the slots.
    for (uint64_t p = 0; p < routine->parameter_count; ++p) {
        const uint32_t s = decoded->parameter_slots[p];
        if (!bind_argument(outcome, session, frame->cells[s], decoded->slots[s], arguments[p])) {
            return false;
        }
    }
    return true;
}

// Every slot gets its cell before anything is stored (a capture's from the closure, a STATIC or
// PUBLIC one from the module state, a fresh one otherwise), so that a refused receiver or
// argument leaves a frame whose cells can all be released.
bool bind_slots(ov_vm_outcome *outcome, ov_vm_engine_session *session, ov_vm_frame *frame,
                const ov_value *receiver, const ov_value *arguments, const ov_value *closure) {
    const ov_vm_decoded_function *decoded = frame->decoded;
    ov_vm_module_state *state = frame->module_state;
    if (decoded->plain_slots != 0) {
        return bind_plain_slots(outcome, session, frame, receiver, arguments);
    }
    const ov_codeblock_node *block = closure != nullptr ? ov_value_as_codeblock(closure) : nullptr;
    ov_runtime *runtime = ov_session_cell_runtime(session);
    // Captures are matched by order, not by name: the n-th capture slot takes the n-th captured
    // cell. With slots local, capture, capture, cells[1] gets captures[0] and cells[2] gets
    // captures[1].
    uint64_t next_capture = 0;
    for (uint32_t s = 0; s < decoded->slot_count; ++s) {
        const ov_vm_decoded_slot &slot = decoded->slots[s];
        ov_runtime_cell *cell = nullptr;
        switch (slot.storage) {
            case OV_IR_STORAGE_CAPTURE:
                if (block != nullptr && next_capture < block->capture_count) {
                    cell = block->captures[next_capture].cell;
                }
                ++next_capture;
                // The frame releases its cells alike when it ends, so a borrowed one needs a
                // reference of its own. Without it, each call would use up a reference that
                // belongs to the closure.
                ov_runtime_cell_retain(cell);
                break;
            case OV_IR_STORAGE_STATIC:
            case OV_IR_STORAGE_PUBLIC:
                // The table is searched by name only on the first use in this module state; later
                // calls take the cell straight from the cache. A STATIC is filed under its
                // routine's display name, so two routines can each have one called Count. A PUBLIC
                // one has no owner and is therefore the same cell as the global of that name.
                cell = state->slot_cache[slot.persistent];
                if (cell == nullptr) {
                    const bool is_static = slot.storage == OV_IR_STORAGE_STATIC;
                    cell = persistent_get_or_add(is_static ? &state->statics : &state->globals,
                                                 is_static ? decoded->display_name : nullptr,
                                                 slot.name, slot.declared_type)
                               ->cell;
                    state->slot_cache[slot.persistent] = cell;
                }
                // The table keeps its own reference, so the value survives when the frame releases
                // this one at the end of the call.
                ov_runtime_cell_retain(cell);
                break;
            default:
                // Parameters and ordinary locals land here. They get a new cell for each call, so
                // recursive calls do not share variables.
                cell = ov_session_take_cell(session, runtime, slot.declared_type);
                break;
        }
        frame->cells[s] = cell;
    }
    const ov_ir_function *routine = frame->routine;
    if (routine->receiver_slot != OV_IR_NONE && routine->receiver_slot < decoded->slot_count &&
        receiver != nullptr &&
        !bind_receiver(outcome, session, frame->cells[routine->receiver_slot],
                       decoded->slots[routine->receiver_slot], *receiver)) {
        return false;
    }
    // The n-th parameter slot, counted in slot order, receives the n-th argument. Slots of other
    // kinds in between are passed over without using up an argument, and the loop stops once the
    // parameters are served.
    uint64_t next_argument = 0;
    for (uint32_t s = 0; s < decoded->slot_count && next_argument < routine->parameter_count; ++s) {
        const ov_vm_decoded_slot &slot = decoded->slots[s];
        if (slot.storage != OV_IR_STORAGE_PARAMETER) {
            continue;
        }
        if (!bind_argument(outcome, session, frame->cells[s], slot, arguments[next_argument++])) {
            return false;
        }
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Module states.

namespace {

void module_state_activate(ov_vm_engine_session *session, ov_vm_module_state *state) {
    // Tables stay in their state record, so activation only moves the pointers.
    session->active = state;
    // These three repeat what the active state holds, for code that reads them from the session.
    // They must change together with session->active.
    session->module = state->module;
    session->ir = state->ir;
    session->prepared = state->prepared;
}

void module_state_sync(ov_vm_engine_session *session) {
    (void)session;  // tables live in the state record: nothing to write back
}

}  // namespace

ov_vm_module_state *module_state_for_object(ov_vm_engine_session *session, const ov_value *value) {
    uint64_t high = 0;
    uint64_t low = 0;
    if (const ov_object_node *object = ov_value_as_object(value)) {
        high = ov_object_module_id_high(object);
        low = ov_object_module_id_low(object);
    } else if (const ov_codeblock_node *block = ov_value_as_codeblock(value)) {
        high = block->module_id_high;
        low = block->module_id_low;
    }
    // An id of zero in both halves means that no module is recorded. Values that are neither
    // objects nor code blocks also end up here, and both run in whichever state is active.
    if (high == 0 && low == 0) {
        return session->active;
    }
    for (size_t s = 0; s < session->state_count; ++s) {
        if (session->states[s].id_high == high && session->states[s].id_low == low) {
            return &session->states[s];
        }
    }
    // With a single state an unknown id falls back to it. With several there is no telling which
    // one is meant, so the result is null and the caller has to choose.
    return session->state_count == 1 ? &session->states[0] : nullptr;
}

// ---------------------------------------------------------------------------
// The call mechanism.

void invoke_vm_function(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                        ov_vm_module_state *state, const ov_ir_function *routine,
                        const ov_value *receiver, const ov_value *arguments,
                        uint64_t argument_count, const ov_value *closure,
                        const ov_source_location *call_site) {
    // Runs one routine from start to finish: switch the module state, test the depth, vet the
    // call, bind the slots, execute, pop the frame, check the returned value. The outcome is
    // overwritten without a release, so it must not own a value on entry. Afterwards it holds
    // either the result or, with threw set, the error.
    outcome->threw = 0;
    outcome->value = ov_vm_null();
    if (routine == nullptr) {
        outcome->threw = 1;
        outcome->value =
            make_runtime_error(session, "OVR3017", call_site, "OVM call target is missing");
        return;
    }
    // Remembered before any switch, so that restore below can bring it back. A null `state` means
    // that the call stays in the active module state.
    ov_vm_module_state *previous_state = session->active;
    if (state != nullptr && state != previous_state) {
        module_state_sync(session);
        module_state_activate(session, state);
    }
    state = session->active;
    // Its destructor runs at every return from here on, including the refusals, so a call into
    // another module cannot leave that module's state active for its caller.
    struct restore_state {
        ov_vm_engine_session *session;
        ov_vm_module_state *previous;
        ~restore_state() {
            if (session->active != previous) {
                module_state_sync(session);
                module_state_activate(session, previous);
            }
        }
    } restore{session, previous_state};

    // Tested before depth is raised. With a limit of 3, calls made at depths 0, 1 and 2 go ahead
    // and one made at depth 3 is refused. The native stack is tested as well because each VM call
    // nests C++ calls, and a generous configured limit could otherwise outrun it.
    if (session->depth >= session->options.call_depth_limit || ov_native_stack_exhausted()) {
        // The message names the limit that stopped the call: the configured one, or, when the
        // native stack ran out first, the depth it allowed.
        const uint64_t limit = session->depth >= session->options.call_depth_limit
                                   ? session->options.call_depth_limit
                                   : session->depth;
        outcome->threw = 1;
        outcome->value =
            make_runtime_error(session, "OVR3008", call_site, "call depth limit of %zu was exceeded",
                               static_cast<size_t>(limit));
        return;
    }

    const ov_vm_decoded_module *decoded_module = state->decoded;
    const ov_vm_decoded_function *decoded = nullptr;
    // The id alone is not enough, since a routine of another module can have the same number. The
    // table entry must point back to this very routine; if it does not, decoded stays null and
    // check_call reports OVR3023.
    if (routine->id < decoded_module->function_count &&
        decoded_module->functions[routine->id].function == routine) {
        decoded = &decoded_module->functions[routine->id];
    }
    // The common call (sound metadata, the right argument count, no closure to vet, an OBJECT
    // receiver for a method) passes every check; anything else goes through them all, in
    // their order.
    const uint32_t kind = routine->kind;
    // A shortcut past check_call, so it must not accept a call that check_call would refuse: a
    // rule added there has to be reflected here too. Closures are not among the listed kinds and
    // always take the full check.
    const bool checked = decoded != nullptr && decoded->metadata_fault == OV_VM_METADATA_OK &&
                         argument_count == routine->parameter_count &&
                         (argument_count == 0 || arguments != nullptr) &&
                         (kind == OV_IR_FUNCTION || kind == OV_IR_PROCEDURE ||
                          ((kind == OV_IR_METHOD || kind == OV_IR_PROPERTY_INITIALIZER) &&
                           receiver != nullptr && receiver->kind == OV_VALUE_OBJECT));
    if (!checked && !check_call(outcome, session, decoded, routine, receiver, arguments,
                                argument_count, closure, state, call_site)) {
        return;
    }

    // The frame's arrays come from the session arena; a refused binding gives them back.
    ov_vm_frame frame;
    ov_frame_begin(session, &frame, decoded, call_site);

    if (!bind_slots(outcome, session, &frame, receiver, arguments, closure)) {
        // The frame was not pushed yet, so neither the depth nor the current frame needs undoing.
        // The cells are released first because the array that lists them lies in the arena, which
        // the next line rewinds to where it stood before the frame.
        frame_free(&frame);
        ov_arena_reset(&session->arena, frame.arena_mark_chunk, frame.arena_mark_used);
        return;
    }

    // From here the frame counts as running, and there is no early return until it is popped
    // below; a return added in between would leave the session pointing at a dead local.
    session->current_frame = &frame;
    const uint64_t depth = ++session->depth;
    if (session->options.trace_dispatch) {
        trace_line(session, "enter", decoded->display_name, depth, nullptr);
    }
    bool aborted = false;
    if (session->instrumented) {
        profile_emit(session, OV_VM_PROFILE_ENTER, &frame, 0);
        // When the hook declines, the body is skipped, but the leave event, the trace line and the
        // popping below still take place, so enters and leaves stay paired.
        aborted = !debug_emit(session, OV_VM_DEBUG_ENTER, &frame, nullptr, frame.current_block, 0);
    }
    if (aborted) {
        outcome->threw = 1;
        outcome->value = make_runtime_error(session, "OVR3022", call_site,
                                            "execution was aborted by the OVM debugger hook");
    } else {
        execute_frame(outcome, session, &frame);
    }
    if (session->instrumented) {
        profile_emit(session, OV_VM_PROFILE_LEAVE, &frame, 0);
        const uint64_t index = ov_frame_instruction_index(&frame);
        // An abort on leaving turns a normal return into an error. The returned value has to be
        // released before the error takes its place. A call that already threw keeps its own
        // error.
        if (!debug_emit(session, OV_VM_DEBUG_LEAVE, &frame, nullptr, frame.current_block, index) &&
            outcome->threw == 0) {
            ov_value_release(&outcome->value);
            outcome->threw = 1;
            outcome->value = make_runtime_error(session, "OVR3022", call_site,
                                                "execution was aborted by the OVM debugger hook");
        }
    }
    if (session->options.trace_dispatch) {
        trace_line(session, "leave", decoded->display_name, depth,
                   outcome->threw != 0 ? "throw" : "return");
    }
    // The frame is unlinked before its cells and arrays are given back, so nothing run by that
    // release sees it as current. The returned value is checked last, with the frame gone and the
    // depth back at the caller's, while the callee's module state is still active.
    --session->depth;
    session->current_frame = frame.previous;
    ov_frame_end(session, &frame);
    ov_check_returned_value(outcome, session, decoded);
}

void ov_refuse_returned_value(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                              const ov_vm_decoded_function *decoded) {
    // The name of the kind is needed for the message, so it is read before the value is released
    // and overwritten. The error points at the routine's declaration rather than the call site,
    // since it is the routine that broke its own promise.
    const char *kind = ov_value_kind_name(outcome->value.kind);
    ov_value_release(&outcome->value);
    outcome->threw = 1;
    outcome->value = make_runtime_error(
        session, "OVR3004", &decoded->span, "%s '%s' returned %s but declares %s",
        routine_kind_word(decoded->function, "function"), decoded->display_name, kind,
        ov_type_name(decoded->return_kind));
}

// ---------------------------------------------------------------------------
// Public operations.

ov_vm_engine_session *ov_vm_engine_session_create(ov_execution_context *context,
                                                  const ov_bytecode_module *module,
                                                  const ov_vm_engine_options *options,
                                                  ov_value *error_out) {
    // Overwritten without a release, so pass a variable that owns nothing.
    if (error_out != nullptr) {
        *error_out = ov_vm_null();
    }
    bool entered = false;
    if (!vm_engine_session_enter_context(context, &entered, error_out, module)) {
        return nullptr;
    }
    // An allocation failure is reported to the host as OVR3020. The memory has to be zeroed,
    // because session_init fills in only some of the fields and relies on the others starting at
    // zero.
    auto *session =
        static_cast<ov_vm_engine_session *>(std::calloc(1, sizeof(ov_vm_engine_session)));
    if (session == nullptr) {
        if (error_out != nullptr) {
            *error_out =
                module_error(module, "OVR3020", "out of memory creating persistent OVM engine");
        }
        leave_context(context, entered);
        return nullptr;
    }
    if (!session_init(session, context, module, options, error_out)) {
        std::free(session);
        leave_context(context, entered);
        return nullptr;
    }
    // The context is entered only while the session is being set up. Each later operation enters
    // it again for itself, so a host can create several sessions and use them in turn.
    leave_context(context, entered);
    return session;
}

const ov_ir_function *ov_vm_engine_session_find_function(const ov_vm_engine_session *session,
                                                         const char *name) {
    // Looks only at the module the session was created with. Case is ignored for ASCII letters,
    // and the first routine whose internal or display name matches is returned. The pointer is
    // borrowed from the module.
    if (session == nullptr || name == nullptr || name[0] == '\0' || session->states == nullptr) {
        return nullptr;
    }
    const ov_prepared_module *prepared = session->states[0].prepared;
    for (size_t f = 0; f < prepared->function_count; ++f) {
        const ov_ir_function *function = prepared->functions[f].function;
        if (ov_ascii_iequal(function->name, name) ||
            ov_ascii_iequal(function->display_name, name)) {
            return function;
        }
    }
    return nullptr;
}

// Either sign is enough. Host operations that would disturb a running call test this first; a null
// session counts as not busy.
bool ov_vm_engine_session_is_busy(const ov_vm_engine_session *session) {
    return session != nullptr && (session->executing != 0 || session->current_frame != nullptr);
}

ov_vm_execution_result ov_vm_engine_session_call_with_receiver(ov_vm_engine_session *session,
                                                               const ov_ir_function *routine,
                                                               const ov_value *receiver,
                                                               const ov_value *arguments,
                                                               uint64_t argument_count) {
    ov_vm_execution_result result{};
    if (session == nullptr) {
        vm_engine_session_failed_call(&result, nullptr, "OVR3020",
                                      "persistent OVM engine is required");
        return result;
    }
    // Taken from the first state because session->module follows whichever state is active.
    const ov_bytecode_module *module =
        session->states != nullptr ? session->states[0].module : session->module;
    // Must precede begin_call, which resets the depth, the instruction count and the current
    // frame, and would so wreck a call in progress.
    if (ov_vm_engine_session_is_busy(session)) {
        vm_engine_session_failed_call(&result, module, "OVR3020",
                                      "persistent OVM engine is already executing");
        return result;
    }
    // A closure needs its captured cells, and this entry point has no way to receive them.
    // Property initializers cannot be called by a host either.
    if (routine == nullptr || routine->kind == OV_IR_CLOSURE ||
        routine->kind == OV_IR_PROPERTY_INITIALIZER) {
        vm_engine_session_failed_call(&result, module, "OVR3001",
                                      "requested session routine is not callable");
        return result;
    }
    // The argument checks come before the context is entered, so a mismatch costs no begin or end
    // event and leaves the profile of the previous call in place.
    if (argument_count != routine->parameter_count) {
        vm_engine_session_failed_call(&result, module, "OVR3002",
                                      "callback argument count does not match routine parameters");
        return result;
    }
    if (argument_count != 0 && arguments == nullptr) {
        vm_engine_session_failed_call(&result, module, "OVR3002",
                                      "callback arguments are required");
        return result;
    }
    bool entered = false;
    ov_value error{};
    if (!vm_engine_session_enter_context(session->context, &entered, &error, module)) {
        return failed_result(error);
    }
    // Kept as a local so that the scope spans the whole call, including finish_call and the
    // collection. Discarding the returned object would end the scope at once.
    const ov_runtime_refusal_scope refusal = open_call_refusal();
    begin_call(session);
    const ov_ir_span &span = routine->span;
    const ov_source_location site{span.source != nullptr ? span.source : "<source>", span.offset,
                                  span.line < 1 ? 1 : span.line, span.column < 1 ? 1 : span.column};
    ov_vm_outcome outcome{};
    if (!debug_emit(session, OV_VM_DEBUG_BEGIN, nullptr, nullptr, OV_IR_NONE, 0)) {
        outcome.threw = 1;
        outcome.value = make_runtime_error(session, "OVR3022", &site,
                                           "execution was aborted by the OVM debugger hook");
    } else {
        // begin_call has made the first state active. An object of another module has to run
        // against the globals and statics of its own module, so its state is used if one is found;
        // otherwise the first one stays.
        ov_vm_module_state *state = session->active;
        if (receiver != nullptr && receiver->kind == OV_VALUE_OBJECT) {
            ov_vm_module_state *owner = module_state_for_object(session, receiver);
            if (owner != nullptr) {
                state = owner;
            }
        }
        invoke_vm_function(&outcome, session, state, routine, receiver, arguments, argument_count,
                           nullptr, &site);
    }
    finish_call(session, &outcome, &result);
    // Runs while the context is still entered and after finish_call has moved the value into the
    // result, which keeps it out of the collector's reach.
    request_collection(ov_execution_context_runtime(session->context));
    leave_context(session->context, entered);
    return result;
}

ov_vm_execution_result ov_vm_engine_session_call(ov_vm_engine_session *session,
                                                 const ov_ir_function *routine,
                                                 const ov_value *arguments,
                                                 uint64_t argument_count) {
    // Without a receiver a routine of kind METHOD does not run: check_call answers with OVR3014.
    return ov_vm_engine_session_call_with_receiver(session, routine, nullptr, arguments,
                                                   argument_count);
}

namespace {

// The global entry of `name` (first without owner), or null.
ov_vm_persistent_cell *find_global(ov_vm_engine_session *session, const char *name) {
    // Searches the first module state only. Entries that have an owner are skipped, and names
    // match without regard to ASCII case.
    ov_vm_cell_table &table = session->states[0].globals;
    for (uint64_t i = 0; i < table.count; ++i) {
        if (table.entries[i].owner == nullptr && ov_ascii_iequal(table.entries[i].name, name)) {
            return &table.entries[i];
        }
    }
    return nullptr;
}

}  // namespace

ov_status ov_vm_engine_session_get_global(ov_vm_engine_session *session, const char *name,
                                          ov_value *value_out) {
    // value_out is written only when the status is OK, so a caller must not read or release it
    // after any other status.
    if (session == nullptr || name == nullptr || name[0] == '\0' || value_out == nullptr) {
        return OV_STATUS_INVALID_ARGUMENT;
    }
    if (ov_vm_engine_session_is_busy(session)) {
        return OV_STATUS_BUSY;
    }
    bool entered = false;
    ov_value error{};
    // This operation reports by status alone, so the error value is released here. Every failure
    // to enter, a missing context included, comes out as OV_STATUS_WRONG_THREAD.
    if (!vm_engine_session_enter_context(session->context, &entered, &error, session->module)) {
        ov_value_release(&error);
        return OV_STATUS_WRONG_THREAD;
    }
    ov_status status = OV_STATUS_NOT_FOUND;
    ov_vm_persistent_cell *entry =
        session->states != nullptr ? find_global(session, name) : nullptr;
    if (entry != nullptr && entry->cell != nullptr) {
        *value_out = ov_value_copy(entry->cell->value);
        status = OV_STATUS_OK;
    }
    leave_context(session->context, entered);
    return status;
}

ov_status ov_vm_engine_session_set_global(ov_vm_engine_session *session, const char *name,
                                          const ov_value *value, ov_value *error_out) {
    // Cleared before the arguments are checked, so that the caller can look at it after any
    // status. It stays null for an invalid argument, a busy session and an unknown name.
    if (error_out != nullptr) {
        *error_out = ov_vm_null();
    }
    if (session == nullptr || name == nullptr || name[0] == '\0' || value == nullptr) {
        return OV_STATUS_INVALID_ARGUMENT;
    }
    if (ov_vm_engine_session_is_busy(session)) {
        return OV_STATUS_BUSY;
    }
    bool entered = false;
    ov_value error{};
    if (!vm_engine_session_enter_context(session->context, &entered, &error, session->module)) {
        if (error_out != nullptr) {
            *error_out = error;
        } else {
            ov_value_release(&error);
        }
        return OV_STATUS_WRONG_THREAD;
    }
    ov_status status = OV_STATUS_NOT_FOUND;
    ov_vm_persistent_cell *entry =
        session->states != nullptr ? find_global(session, name) : nullptr;
    if (entry != nullptr && entry->cell != nullptr) {
        const ov_ir_module *ir = ov_bytecode_ir_module(session->module);
        const ov_source_location location{
            ir != nullptr && ir->source_name != nullptr ? ir->source_name : "<widget-binding>", 0,
            1, 1};
        // The store obeys the global's declared type, as one made by the program would. The cell
        // receives a copy and the host keeps its value. A refusal returns OV_STATUS_NATIVE_ERROR
        // with the error handed to the caller, or released if nobody asked for it.
        if (cell_assign(session, entry->cell, ov_value_copy(*value), &location, entry->name,
                        &error)) {
            status = OV_STATUS_OK;
        } else {
            status = OV_STATUS_NATIVE_ERROR;
            if (error_out != nullptr) {
                *error_out = error;
            } else {
                ov_value_release(&error);
            }
        }
    }
    leave_context(session->context, entered);
    return status;
}

ov_status ov_vm_engine_session_destroy(ov_vm_engine_session *session) {
    if (session == nullptr) {
        return OV_STATUS_OK;
    }
    // A refused destroy changes nothing: the session stays usable, and the host has to call again
    // once the running call has ended.
    if (ov_vm_engine_session_is_busy(session)) {
        return OV_STATUS_BUSY;
    }
    bool entered = false;
    ov_value error{};
    if (!vm_engine_session_enter_context(session->context, &entered, &error, session->module)) {
        ov_value_release(&error);
        return OV_STATUS_WRONG_THREAD;
    }
    // The order matters. Cleanup releases the cells held by the tables, then the session's own
    // cells and its arena go, and the collection follows once nothing here holds values any more.
    // The context is left after that, and the record is freed last because its context pointer is
    // still needed until then.
    executor_cleanup(session);
    ov_session_free_cells(session);
    ov_arena_free(&session->arena);
    request_collection(ov_execution_context_runtime(session->context));
    leave_context(session->context, entered);
    std::free(session);
    return OV_STATUS_OK;
}

ov_vm_execution_result ov_vm_engine_execute_in_context(ov_execution_context *context,
                                                       const ov_bytecode_module *module,
                                                       const ov_vm_engine_options *options) {
    bool entered = false;
    ov_value error{};
    if (!vm_engine_session_enter_context(context, &entered, &error, module)) {
        return failed_result(error);
    }
    ov_vm_execution_result result{};
    // The session lives on the native stack for this one run. It must be zeroed like the allocated
    // one, and nothing may keep a pointer to it after the return.
    ov_vm_engine_session session{};
    if (!session_init(&session, context, module, options, &error)) {
        leave_context(context, entered);
        return failed_result(error);
    }
    const ov_runtime_refusal_scope refusal = open_call_refusal();
    begin_call(&session);
    ov_vm_outcome outcome{};
    const ov_source_location module_site = module_location(module);
    if (!debug_emit(&session, OV_VM_DEBUG_BEGIN, nullptr, nullptr, OV_IR_NONE, 0)) {
        outcome.threw = 1;
        outcome.value = make_runtime_error(&session, "OVR3022", &module_site,
                                           "execution was aborted by the OVM debugger hook");
    } else {
        const char *entry_name = session.options.entry_name;
        const ov_ir_function *entry = ov_bytecode_find_function(module, entry_name);
        // Only a plain function or procedure can start a program; a method, closure or initializer
        // of that name is reported as not found.
        if (entry == nullptr || (entry->kind != OV_IR_FUNCTION && entry->kind != OV_IR_PROCEDURE)) {
            outcome.threw = 1;
            outcome.value =
                make_runtime_error(&session, "OVR3001", &module_site,
                                   "entry routine '%s' was not found in bytecode module '%s'",
                                   entry_name, ov_bytecode_module_name(module));
        } else if (entry->parameter_count != 0) {
            const ov_ir_span &span = entry->span;
            // This error points at the entry routine's declaration, where the parameters stand,
            // while the other errors made here use the start of the module.
            const ov_source_location at{span.source != nullptr ? span.source : "<source>",
                                        span.offset, span.line < 1 ? 1 : span.line,
                                        span.column < 1 ? 1 : span.column};
            outcome.threw = 1;
            // A linked program's entry carries a reserved name; the user knows it by the name
            // it was declared with, which its display name keeps.
            const bool linked = ov_ascii_iequal(entry_name, OV_LINK_ENTRY_NAME) &&
                                entry->display_name != nullptr && entry->display_name[0] != '\0';
            const char *shown = linked ? entry->display_name : entry_name;
            outcome.value = make_runtime_error(
                &session, "OVR3002", &at, "entry routine '%s' must not declare parameters", shown);
        } else {
            // The entry routine runs in the only module state, with no receiver and no arguments;
            // the parameter check above guarantees that none are expected.
            invoke_vm_function(&outcome, &session, session.active, entry, nullptr, nullptr, 0,
                               nullptr, &module_site);
        }
    }
    finish_call(&session, &outcome, &result);
    // By now the result holds the returned value or the error, so the globals, statics and cells
    // can go. They must go before the collection, or it would still find them in use. The
    // session's states and arena are released here explicitly, as the record itself is merely a
    // local.
    executor_cleanup(&session);
    ov_session_free_cells(&session);
    ov_arena_free(&session.arena);
    request_collection(ov_runtime_current());
    leave_context(context, entered);
    return result;
}
