// The task module's entry points beside ASYNC and AWAIT: the THREAD built-ins, the members
// and methods of TASK values, and finished tasks made by hosts.
#include "modules/task/task.h"

#include <cstdlib>
#include <cstring>

#include "modules/task/task_shared.h"
#include "modules/task_pool/message_slot.h"
#include "vm/module_adapter.h"

namespace {

// Serves what a program can ask of a TASK value: the THREAD built-ins, its properties and its
// methods, and also builds tasks that are finished from the start. The inspecting calls copy the
// task's fields into a snapshot under the task's mutex, then build their answer from that copy
// without holding the lock. Built-ins are found through tables expanded from builtins.def, while
// properties and methods are matched by name. The waiting methods check their arguments here and
// pass the wait itself on to other functions of the module.
struct task_snapshot {
    uint32_t state;
    uint64_t worker_thread_id;
    uint64_t created_ns;
    uint64_t finished_ns;
    bool faulted;
    char *message;  // heap copy of a faulted task's message; NULL otherwise
};

// Takes all fields in one locked section, so state, times and message agree with each other. The
// message is a heap copy that stays valid after the unlock, and the caller must free it.
task_snapshot snapshot_of(zarno_task *task) {
    task_snapshot s{};
    ov_platform_mutex_lock(task->mutex);
    s.state = task->state;
    s.worker_thread_id = task->worker_thread_id;
    s.created_ns = task->created_ns;
    s.finished_ns = task->finished_ns;
    s.faulted = task->state == ZARNO_TASK_FAULTED;
    if (s.faulted) {
        // Must run before the unlock, because it reads the shared task's own text. A faulted task
        // with a missing or empty message gets the general text, so s.message is meant to hold
        // readable text whenever s.faulted is set.
        zarno_slot::set(&s.message, task->message != nullptr && task->message[0] != '\0'
                                        ? task->message
                                        : "async task failed");
    }
    ov_platform_mutex_unlock(task->mutex);
    return s;
}

// Indexed by the task state, in the same order as the names in zarno_task_state_name but with
// other words: state 3 reads "FAILED" here and "faulted" there. Callers check that the state is
// below 4 before indexing.
const char *const kThreadStatus[] = {"QUEUED", "RUNNING", "COMPLETED", "FAILED"};

// Called before the argument checks, so that a call refused by them leaves a null value in *out
// instead of whatever was there before.
void clear_out(ov_value *out) {
    if (out != nullptr) {
        *out = ov_value_null();
    }
}

// Returns false in every case, so a caller can report the failure and leave in one return
// statement.
bool coded_failure(char *code, size_t capacity, char **message, const char *text) {
    zarno_task_set_code(code, capacity, "OVR3030");
    zarno_slot::set(message, text);
    return false;
}

}  // namespace

uint32_t zarno_task_state(const ov_value *value) {
    zarno_task *task = zarno_task_of(value);
    if (task == nullptr) {
        return ZARNO_TASK_FAULTED;
    }
    ov_platform_mutex_lock(task->mutex);
    const uint32_t state = task->state;
    ov_platform_mutex_unlock(task->mutex);
    return state;
}

const char *zarno_task_state_name(uint32_t state) {
    static const char *const names[] = {"pending", "running", "completed", "faulted"};
    return state < 4 ? names[state] : "unknown";
}

namespace {

bool task_threadpoolsize(const char *, const ov_value *, uint64_t count, ov_value *out,
                         char **message) {
    clear_out(out);
    if (count != 0 || out == nullptr) {
        zarno_slot::set(message, "THREADPOOLSIZE() expects no arguments");
        return false;
    }
    *out = ov_value_integer(static_cast<int64_t>(zarno_task_pool_size()));
    return true;
}

// What THREADSTATUS, THREADDONE, THREADERROR and THREADID tell of their task.
enum class thread_fact : uint8_t { status, done, error, id };

// One body serves four built-ins. Fact is a template argument, so each instance has the plain
// task_function signature and can stand in a table row; name is used just for the error texts.
template <thread_fact Fact>
bool task_thread(const char *name, const ov_value *arguments, uint64_t count, ov_value *out,
                 char **message) {
    clear_out(out);
    if (count != 1 || out == nullptr) {
        zarno_slot::setf(message, "%s() expects exactly one THREAD/TASK argument", name);
        return false;
    }
    zarno_task *task = zarno_task_of(&arguments[0]);
    if (task == nullptr) {
        zarno_slot::setf(message, "%s() expects a THREAD/TASK value", name);
        return false;
    }
    // From here on the snapshot's message belongs to this function. Each case leaves by break, not
    // by return, so that the free below the switch is reached.
    task_snapshot s = snapshot_of(task);
    switch (Fact) {
        case thread_fact::status:
            *out = ov_value_string(s.state < 4 ? kThreadStatus[s.state] : "UNKNOWN");
            break;
        // A range test over the final states: a task that failed counts as done too, and
        // THREADERROR tells the two outcomes apart.
        case thread_fact::done:
            *out = ov_value_logical(s.state >= ZARNO_TASK_COMPLETED &&
                                    s.state <= ZARNO_TASK_FAULTED);
            break;
        case thread_fact::error:
            *out = ov_value_string(s.faulted ? s.message : "");
            break;
        case thread_fact::id:
            *out = ov_value_integer(static_cast<int64_t>(s.worker_thread_id));
            break;
    }
    // The pointer is NULL for a task that has not faulted, which free accepts.
    std::free(s.message);
    return true;
}

using task_function = bool (*)(const char *, const ov_value *, uint64_t, ov_value *, char **);

// Table for calls by name. It expands the same builtins.def as zarno_task_builtins below, so a
// built-in added there appears in both tables.
constexpr zarno_adapt::builtin_row<task_function> kRows[] = {
#define OV_BUILTIN(id, NAME, min_args, max_args, result, vm_minor, function) {id, function},
#include "modules/task/builtins.def"
#undef OV_BUILTIN
};

}  // namespace

// Table for the interpreter, with each function wrapped to fit the module interface. The end mark
// is needed because the header declares the array without a length.
const ov_vm_builtin_entry zarno_task_builtins[] = {
#define OV_BUILTIN(id, NAME, min_args, max_args, result, vm_minor, function) \
    {id, zarno_adapt::message_builtin<function>},
#include "modules/task/builtins.def"
#undef OV_BUILTIN
    OV_VM_BUILTINS_END,
};

bool zarno_task_is_builtin(const char *name) {
    return zarno_adapt::row_for_name(kRows, name) != nullptr;
}

bool zarno_task_builtin_invoke(const char *name, const ov_value *arguments, uint64_t count,
                               ov_value *out, char **message) {
    // The name is handed on because one function body can serve several built-ins and puts it in
    // its error text.
    if (const auto *row = zarno_adapt::row_for_name(kRows, name)) {
        return row->function(name, arguments, count, out, message);
    }
    clear_out(out);
    zarno_slot::set(message, "unknown named-thread inspection function");
    return false;
}

bool zarno_task_get_member(const ov_value *value, const char *name, ov_value *out,
                           char **message) {
    clear_out(out);
    zarno_task *task = zarno_task_of(value);
    if (task == nullptr || name == nullptr || out == nullptr) {
        zarno_slot::set(message, "TASK member access requires a task and member name");
        return false;
    }
    // One snapshot answers whichever property is asked for. IsCompleted is also true for a faulted
    // task, and IsRunning is also true for one still pending, so a caller that needs success must
    // look at IsFaulted or Status as well.
    task_snapshot s = snapshot_of(task);
    bool ok = true;
    if (ov_ascii_iequal(name, "Status")) {
        *out = ov_value_string(zarno_task_state_name(s.state));
    } else if (ov_ascii_iequal(name, "ThreadId") || ov_ascii_iequal(name, "Id")) {
        *out = ov_value_integer(static_cast<int64_t>(s.worker_thread_id));
    } else if (ov_ascii_iequal(name, "ErrorMessage")) {
        *out = ov_value_string(s.faulted ? s.message : "");
    } else if (ov_ascii_iequal(name, "IsCompleted")) {
        *out = ov_value_logical(s.state == ZARNO_TASK_COMPLETED || s.state == ZARNO_TASK_FAULTED);
    } else if (ov_ascii_iequal(name, "IsRunning")) {
        *out = ov_value_logical(s.state == ZARNO_TASK_PENDING || s.state == ZARNO_TASK_RUNNING);
    } else if (ov_ascii_iequal(name, "IsFaulted")) {
        *out = ov_value_logical(s.faulted ? 1 : 0);
    } else if (ov_ascii_iequal(name, "ElapsedMs")) {
        // A finish time of 0 means the task has not finished, so the clock is read and the value
        // grows from call to call. Created at 5,000,000 ns and finished at 12,900,000 ns gives
        // 7,900,000 / 1,000,000 = 7 ms, rounded down. The comparison before the subtraction keeps
        // the unsigned difference from wrapping.
        const uint64_t end = s.finished_ns != 0 ? s.finished_ns : ov_platform_monotonic_time_ns();
        *out = ov_value_integer(
            static_cast<int64_t>((end > s.created_ns ? end - s.created_ns : 0) / 1000000u));
    } else {
        // Sets ok instead of returning, because the snapshot's message still has to be freed.
        zarno_slot::setf(message, "TASK has no property named '%s'", name);
        ok = false;
    }
    std::free(s.message);
    return ok;
}

bool zarno_task_invoke(ov_execution_context *context, const ov_value *value, const char *name,
                       const ov_value *arguments, uint64_t count, ov_value *out, char *code,
                       size_t code_capacity, char **message) {
    clear_out(out);
    // Starts with an empty code, so text left in the caller's buffer by an earlier call is not
    // taken for this one's.
    zarno_task_set_code(code, code_capacity, "");
    if (out == nullptr) {
        return coded_failure(code, code_capacity, message,
                             "TASK method invocation requires a result destination");
    }
    if (name == nullptr || name[0] == '\0') {
        return coded_failure(code, code_capacity, message, "TASK method name is required");
    }
    zarno_task *task = zarno_task_of(value);
    // These two take no timeout and share their checks; the name is compared again below to choose
    // between them. WaitOnly works on the task itself, while JoinDependency also needs the calling
    // context.
    if (ov_ascii_iequal(name, "WaitOnly") || ov_ascii_iequal(name, "JoinDependency")) {
        if (count != 0 || task == nullptr || context == nullptr) {
            return coded_failure(code, code_capacity, message,
                                 "TASK.WaitOnly() expects no arguments and a valid TASK receiver");
        }
        return ov_ascii_iequal(name, "WaitOnly")
                   ? zarno_task_wait_only(task, out, code, code_capacity, message)
                   : zarno_task_join_dependency(context, value, out, code, code_capacity, message);
    }
    // Three names for the same operation: each waits for the task and yields its result through
    // zarno_task_await.
    if (ov_ascii_iequal(name, "Await") || ov_ascii_iequal(name, "Wait") ||
        ov_ascii_iequal(name, "Result")) {
        // The count is tested before the kind, so arguments[0] is read only when exactly one
        // argument was passed.
        if (count > 1 || (count == 1 && arguments[0].kind != OV_VALUE_INTEGER)) {
            return coded_failure(code, code_capacity, message,
                                 "TASK.Await([timeoutMs]) accepts zero or one INTEGER argument");
        }
        // Must come before the cast to unsigned: -1 would turn into 18446744073709551615 and ask
        // for an enormous wait instead of being refused. Zero passes as a valid timeout.
        if (count == 1 && arguments[0].as.integer < 0) {
            return coded_failure(code, code_capacity, message, "TASK timeout cannot be negative");
        }
        const uint64_t timeout =
            count == 1 ? static_cast<uint64_t>(arguments[0].as.integer) : ZARNO_TASK_NO_TIMEOUT;
        return zarno_task_await(context, value, timeout, out, code, code_capacity, message);
    }
    // Written out instead of using coded_failure, which takes a fixed text and cannot insert the
    // method's name.
    zarno_task_set_code(code, code_capacity, "OVR3030");
    zarno_slot::setf(message, "TASK has no method named '%s'", name);
    return false;
}

ov_value zarno_task_create_completed(ov_execution_context *context, const ov_value *value,
                                     bool faulted, char **message) {
    if (context == nullptr || value == nullptr) {
        zarno_slot::set(message, "execution context and completed value are required");
        return ov_value_null();
    }
    zarno_task *task = zarno_task_new(ov_execution_context_runtime(context));
    if (task == nullptr) {
        zarno_slot::set(message, "out of memory creating TASK");
        return ov_value_null();
    }
    // Marks the job as already taken. This task has no routine to run and is not queued here.
    task->job.claimed.store(1);
    // The task holds its own copy in the creator runtime. The materialized flag goes with it, and
    // task_finalizer clears both when the last handle in that runtime dies.
    task->result = ov_value_copy(*value);
    task->result_materialized = 1;
    task->result_faulted = faulted ? 1 : 0;
    // Written without the mutex, which is sound while the record is known to this function alone;
    // it becomes reachable when zarno_task_native_value wraps it below.
    task->state = faulted ? ZARNO_TASK_FAULTED : ZARNO_TASK_COMPLETED;
    task->done.store(1, std::memory_order_release);
    // Using the creation time makes ElapsedMs 0 and keeps it there, where a finish time of 0 would
    // make it count on as for a running task.
    task->finished_ns = task->created_ns;
    if (faulted) {
        // A host may fault a task with a value that is not an ERROR; error is then null, the code
        // falls back to OVR3033 and the message is made from the value's text.
        const ov_error_node *error = ov_value_as_error(value);
        task->faulted = 1;
        zarno_task_set_code(task->code, sizeof(task->code),
                            error != nullptr && error->code[0] != '\0' ? error->code : "OVR3033");
        if (error != nullptr && error->message != nullptr && error->message[0] != '\0') {
            zarno_slot::set(&task->message, error->message);
        } else {
            char *text = ov_value_to_string(value);
            // The slot stores its own copy, so the converted text can be freed right after.
            zarno_slot::set(&task->message, text[0] != '\0' ? text : "async task failed");
            ov_value_string_free(text);
        }
    }
    ov_value out = ov_value_null();
    // The call takes over the reference from zarno_task_new even when it fails, so releasing the
    // task here would drop it twice.
    if (!zarno_task_native_value(context, task, &out, message)) {
        return ov_value_null();
    }
    return out;
}
