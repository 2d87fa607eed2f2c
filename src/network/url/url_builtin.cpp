// The interpreter's entry points of the HTTP built-ins: the entries made from builtins.def, and
// the public functions that take a built-in's name.
#include "network/url/http_internal.h"
#include "network/url/url.h"
#include "network/url/url_internal.h"
#include "network/url/url_request.h"
#include "runtime/platform/platform.h"
#include "vm/builtins.h"
#include "vm/module_adapter.h"

namespace {

// The function of the built-in of id `Id` (each row names it, the expansion gives it the row's
// id): the request prepared from the arguments and run.
template <uint32_t Id>
bool url_builtin(ov_execution_context *, const char *name, const ov_value *arguments,
                 uint64_t count, ov_value *out, zarno_url_error *error) {
    zur_error_reset(error);
    if (out != nullptr) {
        *out = ov_value_null();
    }
    if (out == nullptr || name == nullptr || (arguments == nullptr && count != 0)) {
        return zur_fail(error, ZARNO_URL_INVALID_ARGUMENT, "ZUR1001",
                        "invalid URL built-in invocation");
    }
    // Values are made in the runtime of the calling thread's current context, whatever context
    // the caller names.
    zarno_url_prepared_request request;
    zarno_url_prepared_request_init(&request);
    const bool ok =
        zarno_url_prepare_builtin_request_for_id(Id, arguments, count, &request, error) &&
        zur_http_execute(&request, out, error);
    zarno_url_prepared_request_free(&request);
    return ok;
}

using url_function = bool (*)(ov_execution_context *, const char *, const ov_value *, uint64_t,
                              ov_value *, zarno_url_error *);

constexpr zarno_adapt::builtin_row<url_function> kRows[] = {
#define OV_BUILTIN(id, NAME, min_args, max_args, result, vm_minor, function) {id, function<id>},
#include "network/url/builtins.def"
#undef OV_BUILTIN
};

}  // namespace

const ov_vm_builtin_entry zarno_url_builtins[] = {
#define OV_BUILTIN(id, NAME, min_args, max_args, result, vm_minor, function)                    \
    {id, zarno_adapt::record_builtin<zarno_url_error, zarno_url_error_init, zarno_url_error_free, \
                                     zarno_url_status_name, function<id>>},
#include "network/url/builtins.def"
#undef OV_BUILTIN
    OV_VM_BUILTINS_END,
};

bool zarno_url_is_builtin(const char *name) {
    return zarno_adapt::row_for_name(kRows, name) != nullptr;
}

bool zarno_url_builtin_invoke(ov_execution_context *context, const char *name,
                              const ov_value *arguments, uint64_t count, ov_value *out,
                              zarno_url_error *error) {
    if (const auto *row = zarno_adapt::row_for_name(kRows, name)) {
        return row->function(context, name, arguments, count, out, error);
    }
    zur_error_reset(error);
    if (out != nullptr) {
        *out = ov_value_null();
    }
    return zur_fail(error, ZARNO_URL_INVALID_ARGUMENT, "ZUR1001", "invalid URL built-in invocation");
}
