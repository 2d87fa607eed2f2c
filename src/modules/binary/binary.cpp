// The binary-file module's entry points and the checks every operation shares.
#include "modules/binary/binary.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "modules/binary/binary_internal.h"
#include "modules/task_identity/task_identity.h"
#include "runtime/native_resource.h"
#include "runtime/platform/platform.h"
#include "runtime/utf8.h"
#include "vm/module_adapter.h"

namespace zarno_binary {

namespace {

// What every operation checks first: the error cleared, *out NULL, and a call in the entered
// owner context with an out value and its arguments. The context is the current one when none
// is given.
bool begin(ov_execution_context **context, const char *name, const ov_value *arguments,
           uint64_t count, ov_value *out, zarno_binary_error *error) {
    // The reset comes before the checks, so details left from an earlier call cannot be taken for
    // this call's failure. Both pointers may still be null here: a missing error record is
    // tolerated throughout, while a missing out is refused further down.
    if (error != nullptr) {
        *error = zarno_binary_error{};
    }
    if (out != nullptr) {
        *out = ov_value_null();
    }
    // A null context is filled in through the pointer, which changes the caller's own variable, so
    // the operation later runs with the very context that was checked here.
    ov_execution_context *current = ov_execution_context_current();
    if (*context == nullptr) {
        *context = current;
    }
    const zb_call call{*context, arguments, count, out, error};
    // The null test is needed beside the comparison: with no context given and none entered, both
    // pointers are null and would compare equal.
    if (*context == nullptr || *context != current ||
        !ov_execution_context_is_owner_thread(*context)) {
        return fail(call, "ZBY1008", "Binary operations require an entered owner execution context.");
    }
    // A null arguments pointer is accepted when count is 0. Refusing a null out here is what lets
    // the operations write to *call.out without testing it.
    if (name == nullptr || out == nullptr || (count > 0 && arguments == nullptr)) {
        return fail(call, "ZBY1000", "Invalid binary operation arguments.");
    }
    return true;
}

using operation_function = bool (*)(const zb_call &);

// The function a row names, whose count the caller has checked against the row.
template <operation_function Run>
bool operation(ov_execution_context *context, const char *name, const ov_value *arguments,
               uint64_t count, ov_value *out, zarno_binary_error *error) {
    if (!begin(&context, name, arguments, count, out, error)) {
        return false;
    }
    // The record is built after begin has returned, because begin may have replaced a null
    // context.
    return Run(zb_call{context, arguments, count, out, error});
}

}  // namespace

// The two text pointers are stored, not copied, so they must outlive the call; string literals do.
// Without an error record the details are dropped and the answer is still false. A second call
// overwrites the first, so the last failure recorded is the one reported.
bool fail(const zb_call &call, const char *code, const char *message, int32_t system_error) {
    if (call.error != nullptr) {
        call.error->code = code;
        call.error->message = message;
        call.error->system_error = system_error;
    }
    return false;
}

// The outputs are written on success alone, so a default that the caller placed in them survives a
// refusal. No error is recorded here, because each caller words its own.
bool zb_text(const ov_value *value, uint64_t max, const char **bytes, uint64_t *length) {
    if (value == nullptr || value->kind != OV_VALUE_STRING) {
        return false;
    }
    const char *data = ov_value_string_data(value);
    const uint64_t size = ov_value_string_length(value);
    // The size counts bytes, not characters. A NUL inside the text is refused because system calls
    // stop at the first one: a path of "a", NUL, "b" would otherwise open "a".
    if (data == nullptr || size == 0 || size > max || std::memchr(data, '\0', size) != nullptr ||
        !ov_utf8_valid(data, size)) {
        return false;
    }
    *bytes = data;
    *length = size;
    return true;
}

int zb_fsync(int descriptor) {
    int rc;
    do {
        rc = ::fsync(descriptor);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// Only the low eight bits decide. The kind is not tested, so callers must have made sure that the
// value is a LOGICAL.
bool zb_truth(const ov_value *value) {
    return (value->as.logical & 0xff) != 0;
}

// Null is accepted. OPENSSL_cleanse is used because a compiler may drop a plain memset on memory
// that is about to be freed.
void zb_free_wiped(void *buffer, size_t length) {
    if (buffer != nullptr) {
        OPENSSL_cleanse(buffer, length);
        std::free(buffer);
    }
}

// On success the caller owns the buffer, even for an empty array. On failure the outputs are
// untouched and there is nothing to release.
bool zb_bytes(const zb_call &call, const ov_value *value, unsigned char **bytes, size_t *length) {
    if (value == nullptr || value->kind != OV_VALUE_ARRAY) {
        return fail(call, "ZBY1000", "Binary input must be an ARRAY of INTEGER octets.");
    }
    const uint64_t count = ov_array_count(value);
    // The limit is tested before anything is allocated: 1048576 elements pass and 1048577 are
    // refused.
    if (count > kMaxOctets) {
        return fail(call, "ZBY1000", "Binary input exceeds the per-operation byte limit.");
    }
    // malloc(0) may return null, which would look like a failed allocation. Asking for one byte
    // keeps an empty array apart from that case.
    auto *buffer = static_cast<unsigned char *>(std::malloc(count == 0 ? 1 : count));
    if (buffer == nullptr) {
        return fail(call, "ZBY1900", "Cannot allocate a bounded binary buffer.");
    }
    for (uint64_t i = 0; i < count; ++i) {
        const ov_value *element = ov_array_at(value, i);
        // The range is tested before the value is narrowed, since the cast would turn 256 into 0
        // and -1 into 255.
        if (element == nullptr || element->kind != OV_VALUE_INTEGER || element->as.integer < 0 ||
            element->as.integer > 255) {
            zb_free_wiped(buffer, count);
            return fail(call, "ZBY1000",
                        "Binary input contains a non-INTEGER or out-of-range octet.");
        }
        buffer[i] = static_cast<unsigned char>(element->as.integer);
    }
    *bytes = buffer;
    *length = count;
    return true;
}

// The order of the tests matters: the type name is proven before the payload is cast, and the
// payload is known to be non-null before its owner is read. Callers get a null pointer with the
// error already recorded, so they just return false.
void *zb_payload(const zb_call &call, const ov_value *value, const char *type_name) {
    const char *type = ov_native_resource_type_name(value);
    if (type == nullptr || std::strcmp(type, type_name) != 0) {
        fail(call, "ZBY1000", "Wrong binary resource type.");
        return nullptr;
    }
    // Testing this before the payload gives a closed resource its own code, ZBY1002, instead of
    // the ZBY1008 of an unavailable one.
    if (ov_native_resource_is_closed(value)) {
        fail(call, "ZBY1002", "Binary resource is closed.");
        return nullptr;
    }
    void *payload = ov_native_resource_payload(value);
    if (payload == nullptr) {
        fail(call, "ZBY1008", "Binary resource is unavailable in this runtime or thread.");
        return nullptr;
    }
    // The two states are unrelated structs, so the cast has to follow the type name proven above.
    // A name other than kFileType is taken as a digest, so a third resource type would need its
    // own branch here.
    const uint64_t owner = std::strcmp(type_name, kFileType) == 0
                               ? static_cast<zb_file_state *>(payload)->execution_id
                               : static_cast<zb_digest_state *>(payload)->execution_id;
    // The id was stored when the resource was made. It has to match the running task even when the
    // runtime already hands out the payload.
    if (owner != zarno_task_current_execution_id()) {
        fail(call, "ZBY1008", "Binary resource belongs to another Zarno task.");
        return nullptr;
    }
    return payload;
}

bool zb_make_resource(const zb_call &call, const char *type_name, void *payload,
                      ov_native_resource_finalizer finalizer) {
    ov_native_resource_info info{};
    info.size = sizeof(info);
    info.type_name = type_name;
    info.payload = payload;
    info.finalizer = finalizer;
    info.affinity = OV_NATIVE_AFFINITY_OWNER_THREAD;
    ov_status status = OV_STATUS_OK;
    ov_value value = ov_native_resource_create(call.context, &info, &status);
    // Both the status and the kind must be right before *call.out is written, so a failure leaves
    // it as begin set it.
    if (status != OV_STATUS_OK || value.kind != OV_VALUE_NATIVE_RESOURCE) {
        ov_value_release(&value);
        // The system_error slot carries the runtime's status here, not an errno value.
        return fail(call, "ZBY1900", "Cannot create binary native resource.",
                    static_cast<int32_t>(status));
    }
    *call.out = value;
    return true;
}

// Closing may be repeated: NULL and an already closed resource of the right type and runtime both
// answer true.
bool zb_close(const zb_call &call, const ov_value *value, const char *type_name) {
    if (value->kind == OV_VALUE_NULL) {
        *call.out = ov_value_logical(1);
        return true;
    }
    const char *type = ov_native_resource_type_name(value);
    if (type == nullptr || std::strcmp(type, type_name) != 0) {
        return fail(call, "ZBY1000", "Wrong binary resource type for close.");
    }
    // This comes before the closed test, so a resource of another runtime is refused even if it is
    // closed.
    if (ov_value_runtime(value) != ov_execution_context_runtime(call.context)) {
        return fail(call, "ZBY1008", "Binary resource belongs to another runtime.");
    }
    if (ov_native_resource_is_closed(value)) {
        *call.out = ov_value_logical(1);
        return true;
    }
    // The resource is open from here on, and zb_payload adds the task check that the early answers
    // above skip.
    void *payload = zb_payload(call, value, type_name);
    if (payload == nullptr) {
        return false;
    }
    int close_error = 0;
    if (std::strcmp(type_name, kFileType) == 0) {
        auto *state = static_cast<zb_file_state *>(payload);
        // The descriptor is released whatever close reports: retrying a failed close could
        // close a descriptor another thread has since been given.
        if (::close(state->descriptor) != 0) {
            // The error number is kept because the calls below may change errno before it is
            // reported.
            close_error = errno;
        }
        // zb_file_finalizer closes a descriptor of 0 or more, so -1 keeps it from closing this
        // number again whenever it runs.
        state->descriptor = -1;
    }
    // The argument is const, while the runtime's close takes a pointer it may write through, so it
    // gets a local copy.
    ov_value copy = *value;
    const ov_status status = ov_native_resource_close(call.context, &copy);
    if (status != OV_STATUS_OK) {
        return fail(call, "ZBY1008", "Cannot close binary resource in this execution context.",
                    static_cast<int32_t>(status));
    }
    // A failed close of the descriptor is reported only once the resource itself is closed, which
    // is what the message promises.
    if (close_error != 0) {
        return fail(call, "ZBY1004", "Binary file close failed; the resource is closed.",
                    close_error);
    }
    *call.out = ov_value_logical(1);
    return true;
}

}  // namespace zarno_binary

namespace {

using binary_function = bool (*)(ov_execution_context *, const char *, const ov_value *, uint64_t,
                                 ov_value *, zarno_binary_error *);

// builtins.def is expanded twice, here for lookup by name and below for the interpreter, so both
// tables hold the same built-ins in the same order. A row stores the wrapper operation<function>,
// not the bare function, so the shared checks cannot be bypassed through it.
constexpr zarno_adapt::builtin_row<binary_function> kRows[] = {
#define OV_BUILTIN(id, NAME, min_args, max_args, result, vm_minor, function) \
    {id, zarno_binary::operation<function>},
#include "modules/binary/builtins.def"
#undef OV_BUILTIN
};

}  // namespace

// The end entry closes the list, which the header declares without a length.
const ov_vm_builtin_entry zarno_binary_builtins[] = {
#define OV_BUILTIN(id, NAME, min_args, max_args, result, vm_minor, function) \
    {id, zarno_adapt::pair_builtin<zarno_binary_error, zarno_binary::operation<function>>},
#include "modules/binary/builtins.def"
#undef OV_BUILTIN
    OV_VM_BUILTINS_END,
};

// The name alone decides. A true answer can still be followed by a refused invoke when the
// argument count does not fit.
bool zarno_binary_is_builtin(const char *name) {
    return zarno_adapt::row_for_name(kRows, name) != nullptr;
}

bool zarno_binary_builtin_invoke(ov_execution_context *context, const char *name,
                                 const ov_value *arguments, uint64_t count, ov_value *out,
                                 zarno_binary_error *error) {
    // This runs before the lookup so that the error is cleared and the name is not null. The row's
    // function runs it again, which changes nothing, as the context is filled in by then.
    if (!zarno_binary::begin(&context, name, arguments, count, out, error)) {
        return false;
    }
    // The operations index their required arguments without looking at count, so a call must not
    // get past this point with too few.
    const auto *row = zarno_adapt::row_for_call(kRows, name, count);
    if (row == nullptr) {
        return zarno_binary::fail(zarno_binary::zb_call{context, arguments, count, out, error},
                                  "ZBY1000", "Unknown binary operation or wrong argument count.");
    }
    return row->function(context, name, arguments, count, out, error);
}
