// The virtual machine's own built-ins: the rows of vm/builtins.def. This file holds their entries
// (the rows turned into the table the module list starts from) and the built-ins of text,
// numbers, time, JSON, forms and the collector; vm_builtins_collections.cpp holds those of
// arrays, maps, objects and EVAL.
//
// The interpreter checks every call's argument count against the row before the call, so a
// built-in here checks its arguments' kinds and values only. Every check comes before any
// change, so a failing call leaves its arguments as they were.
// Character classification is ASCII only and never consults the process locale: UPPER and
// LOWER leave bytes of 128 and above alone, so UTF-8 text survives them.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "runtime/decimal.h"
#include "runtime/json.h"
#include "runtime/platform/platform.h"
#include "runtime/text_append.h"
#include "vm/builtin_dispatch.h"
#include "vm/builtins.h"
#include "vm/module_api.h"
#include "vm/vm_builtins.h"

namespace {

// The plain text of a DECIMAL with exactly `places` fraction digits, rounded half away from
// zero; a heap text (free with free()), NULL for a value that is not a DECIMAL.
char *format_decimal_fixed(const ov_value *value, uint32_t places);

using call = ov_vm_own_call;

bool is_numeric(const ov_value *value) {
    return value != nullptr && (value->kind == OV_VALUE_INTEGER || value->kind == OV_VALUE_NUMBER ||
                                value->kind == OV_VALUE_DECIMAL);
}

bool is_kind(const ov_value *value, ov_value_kind kind) {
    return value != nullptr && value->kind == kind;
}

ov_value text_value(const std::string &text) {
    return ov_value_string_n(text.data(), text.size());
}

// ---------------------------------------------------------------------------
// STR

// printf's fixed-point form of a NUMBER at `places` digits. False when formatting fails.
bool format_number_fixed(double number, int64_t places, std::string *out) {
    char format[32];
    std::snprintf(format, sizeof(format), "%%.%lldf", static_cast<long long>(places));
    const int length = std::snprintf(nullptr, 0, format, number);
    if (length < 0) {
        return false;
    }
    out->assign(static_cast<size_t>(length) + 1, '\0');
    if (std::snprintf(out->data(), out->size(), format, number) != length) {
        return false;
    }
    out->resize(static_cast<size_t>(length));
    return true;
}

// The common STR(i): the text form without a trip through the system heap.
ov_value integer_text(int64_t integer) {
    char digits[24];
    const char *end = std::to_chars(digits, digits + sizeof(digits), integer).ptr;
    return ov_value_string_n(digits, static_cast<uint64_t>(end - digits));
}

}  // namespace

void ov_vm_builtin_str(const call &c) {
    const ov_value *value = c.argument(0);
    if (c.count == 1 && value != nullptr && value->kind == OV_VALUE_INTEGER) {
        c.done(integer_text(value->as.integer));
        return;
    }
    int64_t width = 0;
    if (c.count >= 2) {
        if (!get_integer_argument(c.argument(1), &width) || width < 1 || width > 4096) {
            c.type_error("STR", "a width value from 1 to 4096", c.argument(1));
            return;
        }
    }
    std::string text;
    if (c.count == 3 && is_numeric(value)) {
        int64_t places = 0;
        if (!get_integer_argument(c.argument(2), &places) || places < 0 || places > 18) {
            c.type_error("STR", "a decimals value from 0 to 18", c.argument(2));
            return;
        }
        if (value->kind == OV_VALUE_NUMBER) {
            if (!format_number_fixed(value->as.number, places, &text)) {
                c.fail("OVR3010", "STR() formatting failed");
                return;
            }
        } else {
            ov_value decimal = ov_value_copy(*value);
            if (value->kind == OV_VALUE_INTEGER) {
                char digits[32];
                std::snprintf(digits, sizeof(digits), "%lld",
                              static_cast<long long>(value->as.integer));
                bool ok = false;
                decimal = ov_value_decimal(digits, &ok);
                if (!ok) {
                    ov_value_release(&decimal);
                    c.fail("OVR3010", "STR() integer conversion failed");
                    return;
                }
            }
            char *fixed = format_decimal_fixed(&decimal, static_cast<uint32_t>(places));
            ov_value_release(&decimal);
            if (fixed == nullptr) {
                c.fail("OVR3010", "STR() formatting failed");
                return;
            }
            text = fixed;
            std::free(fixed);
        }
    } else {
        // The text form of a large value is made once, in a buffer that may refuse to grow:
        // STR of a value whose text does not fit fails here instead of ending the process.
        ov_text_buffer form{};
        if (!ov_value_try_append_text(&form, value)) {
            ov_text_buffer_free(&form);
            c.fail("OVR3006", "STR() text does not fit in the memory left");
            return;
        }
        const char *bytes = form.data != nullptr ? form.data : "";
        if (c.count < 2) {
            ov_value made;
            const bool ok = ov_value_string_in(nullptr, bytes, form.length, &made);
            ov_text_buffer_free(&form);
            if (!ok) {
                c.fail("OVR3006", "STR() text does not fit in the memory left");
                return;
            }
            c.done(made);
            return;
        }
        // Only whether the text is longer than the width matters past it.
        const uint64_t kept = static_cast<uint64_t>(width) + 1;
        text.assign(bytes, static_cast<size_t>(form.length < kept ? form.length : kept));
        ov_text_buffer_free(&form);
    }
    if (c.count >= 2) {
        const size_t fit = static_cast<size_t>(width);
        if (text.size() > fit) {
            text.assign(fit, '*');
        } else if (text.size() < fit) {
            text.insert(0, fit - text.size(), ' ');
        }
    }
    c.done(text_value(text));
}

// ---------------------------------------------------------------------------
// Text

void ov_vm_builtin_len(const call &c) {
    bool ok = false;
    const uint64_t length = ov_value_length(c.argument(0), &ok);
    if (!ok) {
        c.type_error("LEN", "STRING, DATE, DATETIME, ARRAY, or MAP", c.argument(0));
        return;
    }
    c.done(runtime_size_value(length));
}

void ov_vm_builtin_trim(const call &c) {
    if (!is_kind(c.argument(0), OV_VALUE_STRING)) {
        c.failf("OVR3010", "%s() expects exactly one STRING argument", c.name);
        return;
    }
    const uint32_t sides = c.id == OV_BUILTIN_ID_TRIM ? 3 : (c.id == OV_BUILTIN_ID_LTRIM ? 1 : 2);
    c.done(zarno_string_trim_value(c.argument(0), sides));
}

void ov_vm_builtin_case(const call &c) {
    const bool upper = c.id == OV_BUILTIN_ID_UPPER;
    if (!is_kind(c.argument(0), OV_VALUE_STRING)) {
        c.type_error(c.name, "one STRING argument", c.argument(0));
        return;
    }
    // The result is written in place, in one allocation that may be refused: the text may be
    // hundreds of megabytes.
    const ov_value *text = c.argument(0);
    const char *from = ov_value_string_data(text);
    const uint64_t length = ov_value_string_length(text);
    ov_value made;
    char *to = nullptr;
    if (!ov_value_string_make_in(nullptr, length, &made, &to)) {
        c.failf("OVR3006", "%s() text of %llu bytes does not fit in the memory left", c.name,
                static_cast<unsigned long long>(length));
        return;
    }
    // Copied first and changed in place, one loop per case, through a pointer no store can
    // change: the compiler then makes each loop work on many bytes at a time.
    char *const bytes = to;
    if (length != 0) {
        std::memcpy(bytes, from, static_cast<size_t>(length));
    }
    if (upper) {
        for (uint64_t i = 0; i < length; ++i) {
            bytes[i] = static_cast<char>(ov_ascii_to_upper(static_cast<unsigned char>(bytes[i])));
        }
    } else {
        for (uint64_t i = 0; i < length; ++i) {
            bytes[i] = static_cast<char>(ov_ascii_to_lower(static_cast<unsigned char>(bytes[i])));
        }
    }
    c.done(made);
}

// ---------------------------------------------------------------------------
// Numbers

void ov_vm_builtin_abs(const call &c) {
    const ov_value *value = c.argument(0);
    if (!is_numeric(value)) {
        c.type_error("ABS", "one numeric argument", value);
        return;
    }
    switch (value->kind) {
        case OV_VALUE_INTEGER:
            if (value->as.integer == INT64_MIN) {
                c.fail("OVR3006", "INTEGER overflow in ABS()");
                return;
            }
            c.done(
                ov_value_integer(value->as.integer < 0 ? -value->as.integer : value->as.integer));
            return;
        case OV_VALUE_NUMBER:
            c.done(ov_value_number(std::fabs(value->as.number)));
            return;
        default: {
            ov_value result = ov_vm_null();
            if (!ov_decimal_abs(value, &result)) {
                ov_value_release(&result);
                c.fail("OVR3006", "DECIMAL ABS() failed");
                return;
            }
            c.done(result);
            return;
        }
    }
}

void ov_vm_builtin_int(const call &c) {
    const ov_value *value = c.argument(0);
    if (!is_numeric(value)) {
        c.type_error("INT", "one numeric argument", value);
        return;
    }
    int64_t result = 0;
    bool ok = true;
    if (value->kind == OV_VALUE_INTEGER) {
        result = value->as.integer;
    } else if (value->kind == OV_VALUE_NUMBER) {
        const double truncated = std::trunc(value->as.number);
        ok = std::isfinite(truncated) && truncated >= -0x1p63 && truncated < 0x1p63;
        if (ok) {
            result = static_cast<int64_t>(truncated);
        }
    } else {
        ok = ov_decimal_truncate_to_integer(value, &result);
    }
    if (!ok) {
        c.fail("OVR3006", "INT() result is outside INTEGER range");
        return;
    }
    c.done(ov_value_integer(result));
}

void ov_vm_builtin_val(const call &c) {
    const ov_value *value = c.argument(0);
    if (!is_kind(value, OV_VALUE_STRING)) {
        c.type_error("VAL", "one STRING argument", value);
        return;
    }
    const char *text = ov_value_string_data(value);
    while (ov_ascii_is_space(static_cast<unsigned char>(*text))) {
        ++text;
    }
    char *end = nullptr;
    errno = 0;
    const double number = std::strtod(text, &end);
    if (end == text || errno == ERANGE || !std::isfinite(number)) {
        c.fail("OVR3006", "VAL() could not convert the string to NUMBER");
        return;
    }
    c.done(ov_value_number(number == 0.0 ? 0.0 : number));
}

void ov_vm_builtin_decimal(const call &c) {
    const ov_value *value = c.argument(0);
    bool ok = false;
    ov_value result = ov_vm_null();
    switch (value->kind) {
        case OV_VALUE_DECIMAL:
            c.done(ov_value_copy(*value));
            return;
        case OV_VALUE_STRING:
            result =
                ov_value_decimal_n(ov_value_string_data(value), ov_value_string_length(value), &ok);
            break;
        case OV_VALUE_INTEGER: {
            char digits[32];
            std::snprintf(digits, sizeof(digits), "%lld",
                          static_cast<long long>(value->as.integer));
            result = ov_value_decimal(digits, &ok);
            break;
        }
        default:
            c.type_error("DECIMAL", "one INTEGER, DECIMAL, or STRING argument", value);
            return;
    }
    if (!ok) {
        ov_value_release(&result);
        c.fail("OVR3010", "DECIMAL() could not parse an exact decimal value");
        return;
    }
    c.done(result);
}

// MIN and MAX: the first element wins ties; only a strictly better one replaces it.
void ov_vm_builtin_extreme(const call &c) {
    const bool largest = c.id == OV_BUILTIN_ID_MAX;
    const ov_value *array = c.argument(0);
    if (!is_kind(array, OV_VALUE_ARRAY)) {
        c.type_error(c.name, "one ARRAY argument", array);
        return;
    }
    const uint64_t count = ov_array_count(array);
    if (count == 0) {
        c.failf("OVR3010", "%s() requires a non-empty ARRAY", c.name);
        return;
    }
    const ov_value *best = ov_array_item(array, 0);
    if (best == nullptr) {
        c.failf("OVR3010", "%s() could not read ARRAY element 1", c.name);
        return;
    }
    for (uint64_t i = 1; i < count; ++i) {
        const ov_value *element = ov_array_item(array, i);
        if (element == nullptr) {
            c.failf("OVR3010", "%s() could not read ARRAY element %zu", c.name,
                    static_cast<size_t>(i + 1));
            return;
        }
        int order = 0;
        if (!compare_values(element, best, &order)) {
            c.failf("OVR3010", "%s() ARRAY elements must all be mutually comparable", c.name);
            return;
        }
        if (largest ? order > 0 : order < 0) {
            best = element;
        }
    }
    c.done(ov_value_copy(*best));
}

// ---------------------------------------------------------------------------
// Kinds, time, JSON

void ov_vm_builtin_typeof(const call &c) {
    const ov_value *value = c.argument(0);
    // A native value is named by the type its module gives it (DATABASE ... REGEX).
    if (const ov_vm_module *module = ov_vm_module_for_value(value)) {
        const uint32_t type =
            module->value_type != nullptr ? module->value_type(value) : uint32_t{OV_TYPE_ANY};
        if (type >= OV_TYPE_DATABASE && type < OV_TYPE_KIND_COUNT) {
            c.done(ov_value_string(ov_type_name(type)));
            return;
        }
    }
    c.done(ov_value_string(ov_value_kind_name(value->kind)));
}

void ov_vm_builtin_now(const call &c) {
    const bool with_time = c.id == OV_BUILTIN_ID_DATETIME;
    // localtime_r: backend workers and task workers run VM code at the same time, and
    // localtime's shared result would be overwritten under them.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (now == static_cast<std::time_t>(-1) || localtime_r(&now, &local) == nullptr) {
        c.failf("OVR3010", "%s() could not obtain local time", c.name);
        return;
    }
    char buffer[32];
    const size_t length =
        std::strftime(buffer, sizeof(buffer), with_time ? "%Y-%m-%dT%H:%M:%S" : "%Y-%m-%d", &local);
    if (length == 0) {
        c.failf("OVR3010", "%s() formatting failed", c.name);
        return;
    }
    c.done(with_time ? ov_value_datetime(buffer) : ov_value_date(buffer));
}

void ov_vm_builtin_json_encode(const call &c) {
    char *text = nullptr;
    char *message = nullptr;
    if (!ov_json_encode_value(c.argument(0), &text, &message)) {
        c.fail("OVR3012", ov_non_empty_text(message, "JSON encoding failed"));
        std::free(message);
        return;
    }
    const size_t length = std::strlen(text);
    ov_value made;
    const bool ok = ov_value_string_in(nullptr, text, length, &made);
    std::free(text);
    if (!ok) {
        c.failf("OVR3012", "JSON text of %zu bytes does not fit in the memory left", length);
        return;
    }
    c.done(made);
}

void ov_vm_builtin_json_decode(const call &c) {
    const ov_value *value = c.argument(0);
    if (!is_kind(value, OV_VALUE_STRING)) {
        c.type_error("JSONDECODE", "one STRING argument", value);
        return;
    }
    const char *text = ov_value_string_data(value);
    // The decoder reads up to the first NUL; a NUL byte inside the STRING would let a valid
    // prefix pass for the whole text. No JSON text holds a raw NUL, so such a STRING is invalid.
    if (std::strlen(text) != ov_value_string_length(value)) {
        c.fail("OVR3012", "invalid JSON");
        return;
    }
    ov_value result = ov_vm_null();
    char *message = nullptr;
    if (!ov_json_decode_value(text, &result, &message)) {
        c.fail("OVR3012", ov_non_empty_text(message, "invalid JSON"));
        std::free(message);
        return;
    }
    c.done(result);
}

// ---------------------------------------------------------------------------
// Host actions, sleeping, the collector

void ov_vm_builtin_form_action(const call &c) {
    const uint32_t kind = c.id == OV_BUILTIN_ID_SHOWFORM   ? OV_HOST_ACTION_SHOW_FORM
                          : c.id == OV_BUILTIN_ID_HIDEFORM ? OV_HOST_ACTION_HIDE_FORM
                                                           : OV_HOST_ACTION_CLOSE_FORM;
    const char *verb = c.id == OV_BUILTIN_ID_SHOWFORM   ? "SHOW"
                       : c.id == OV_BUILTIN_ID_HIDEFORM ? "HIDE"
                                                        : "CLOSE";
    const ov_value *form = c.argument(0);
    if (!is_kind(form, OV_VALUE_STRING)) {
        c.type_error(c.name, "a STRING form name", form);
        return;
    }
    const char *target = ov_value_string_data(form);
    char message[256] = {0};
    const ov_status status = ov_execution_context_dispatch_host_action(
        ov_execution_context_current(), kind, target, message, sizeof(message));
    if (status != OV_STATUS_OK) {
        message[sizeof(message) - 1] = '\0';
        c.failf("OVR3025", "%s '%s' failed: %s", verb, target,
                message[0] != '\0' ? message : ov_runtime_status_name(status));
        return;
    }
    c.done(ov_vm_null());
}

void ov_vm_builtin_sleep(const call &c) {
    const ov_value *ms = c.argument(0);
    if (!is_kind(ms, OV_VALUE_INTEGER) || ms->as.integer < 0) {
        c.fail("OVR3010", "SLEEP() expects one non-negative INTEGER millisecond value");
        return;
    }
    ov_platform_sleep_ms(static_cast<uint64_t>(ms->as.integer));
    c.done(ov_vm_null());
}

void ov_vm_builtin_gc_collect(const call &c) {
    uint64_t freed = 0;
    const ov_status status = ov_runtime_collect_cycles(ov_runtime_resolve(nullptr), &freed);
    if (status != OV_STATUS_OK) {
        c.failf("OVR3016", "GCCOLLECT() failed: %s", ov_runtime_status_name(status));
        return;
    }
    c.done(runtime_size_value(freed));
}

void ov_vm_builtin_gc_stats(const call &c) {
    ov_runtime_stats stats{};
    stats.size = sizeof(stats);
    const ov_status status = ov_runtime_get_stats(ov_runtime_resolve(nullptr), &stats);
    if (status != OV_STATUS_OK) {
        c.failf("OVR3016", "GCSTATS() failed: %s", ov_runtime_status_name(status));
        return;
    }
    const struct {
        const char *key;
        uint64_t value;
    } rows[] = {
        {"runtimeId", stats.runtime_id},
        {"liveObjects", stats.live_values},
        {"liveCells", stats.live_cells},
        {"trackedBytes", stats.tracked_bytes},
        {"peakTrackedBytes", stats.peak_tracked_bytes},
        {"strongHandles", stats.strong_handles},
        {"weakReferences", stats.weak_references},
        {"executionContexts", stats.execution_contexts},
        {"metadataObjects", stats.metadata_objects},
        {"nativeResources", stats.native_resources},
        {"nativeModules", stats.native_modules},
        {"collections", stats.collections},
        {"cycleNodesCollected", stats.nodes_collected},
        {"finalizersRun", stats.finalizers_run},
        {"allocationsSinceCollection", stats.allocations_since_collection},
    };
    ov_value map = ov_value_map();
    for (const auto &row : rows) {
        if (!runtime_stats_set(&map, row.key, row.value)) {
            ov_value_release(&map);
            c.fail("OVR3016", "GCSTATS() could not build its result");
            return;
        }
    }
    c.done(map);
}

uint32_t zarno_string_trim_sides(const char *name) {
    if (ov_ascii_iequal(name, "TRIM")) {
        return 3;
    }
    if (ov_ascii_iequal(name, "LTRIM")) {
        return 1;
    }
    if (ov_ascii_iequal(name, "RTRIM")) {
        return 2;
    }
    return 0;
}

ov_value zarno_string_trim_value(const ov_value *value, uint32_t sides) {
    const char *data = ov_value_string_data(value);
    uint64_t begin = 0;
    uint64_t end = ov_value_string_length(value);
    auto blank = [](char ch) {
        const auto byte = static_cast<unsigned char>(ch);
        return byte == ' ' || (byte >= 9 && byte <= 13);
    };
    if ((sides & 1u) != 0) {
        while (begin < end && blank(data[begin])) {
            ++begin;
        }
    }
    if ((sides & 2u) != 0) {
        while (end > begin && blank(data[end - 1])) {
            --end;
        }
    }
    return ov_value_string_n(data + begin, end - begin);
}

namespace {

char *format_decimal_fixed(const ov_value *value, uint32_t places) {
    if (value == nullptr || value->kind != OV_VALUE_DECIMAL) {
        return nullptr;
    }
    ov_value rounded = ov_value_null();
    if (!ov_decimal_round_places(value, static_cast<int32_t>(places), &rounded)) {
        ov_value_release(&rounded);
        return nullptr;
    }
    // At most `places` fraction digits now: the text gets the missing zeros, and a value that
    // rounded to zero loses its sign.
    char *plain = ov_decimal_to_string(&rounded);
    ov_value_release(&rounded);
    if (plain == nullptr) {
        return nullptr;
    }
    const char *digits = plain[0] == '-' ? plain + 1 : plain;
    const char *start = digits[std::strspn(digits, "0.")] == '\0' ? digits : plain;
    const char *point = std::strchr(digits, '.');
    const size_t fraction = point != nullptr ? std::strlen(point + 1) : 0;
    const size_t length = std::strlen(start);
    char *text =
        fraction <= places ? static_cast<char *>(std::malloc(length + places + 2)) : nullptr;
    if (text != nullptr) {
        std::memcpy(text, start, length);
        size_t at = length;
        if (point == nullptr && places > 0) {
            text[at++] = '.';
        }
        std::memset(text + at, '0', places - fraction);
        text[at + places - fraction] = '\0';
    }
    std::free(plain);
    return text;
}

}  // namespace

bool ov_vm_builtin_quick(uint32_t id, uint32_t count, const ov_value *first,
                         const ov_value *second, ov_value *out) {
    if (count == 1 && ov_vm_builtin_is_str_of_integer(id, first)) {
        // A text refused its memory takes the usual way, which reports the refusal.
        char digits[24];
        const char *end = std::to_chars(digits, digits + sizeof(digits), first->as.integer).ptr;
        if (!ov_value_string_in(nullptr, digits, static_cast<uint64_t>(end - digits), out)) {
            return false;
        }
        if (ov_runtime_memory_refused()) [[unlikely]] {
            ov_value_release(out);
            return false;
        }
        return true;
    }
    if (count == 2 && id == OV_BUILTIN_ID_AADD && first->kind == OV_VALUE_ARRAY) {
        // A refused append changes nothing: the usual way then meets the same refusal.
        ov_value array = *first;  // the same node: the caller's ARRAY grows
        if (!ov_array_append(&array, ov_value_copy(*second))) {
            return false;
        }
        *out = ov_value_copy(*second);
        return true;
    }
    return false;
}

namespace {

// The entry of one of the rows: the built-in's own function, which reports through an outcome,
// made into the module interface's convention.
template <void (*Builtin)(const ov_vm_own_call &), uint32_t Id>
bool own_entry(const ov_vm_module_call *call, const ov_value *arguments, uint64_t count,
               ov_value *out, ov_vm_module_failure *failure) {
    ov_vm_outcome outcome;
    outcome.threw = 0;
    outcome.value = ov_vm_null();
    Builtin(ov_vm_own_call{&outcome, call->session, Id, call->name, arguments, count,
                           call->location});
    if (outcome.threw != 0) [[unlikely]] {
        failure->thrown = outcome.value;
        return false;
    }
    *out = outcome.value;
    return true;
}

// What the interpreter may assume of the built-in of `id`: every one is pure but EVAL, which runs
// program code, the form actions, whose host may have acted before it reports a failure,
// GCCOLLECT, whose finalizers run, and SLEEP, which waits.
constexpr uint32_t own_flags(uint32_t id) {
    switch (id) {
        case OV_BUILTIN_ID_EVAL:
        case OV_BUILTIN_ID_SHOWFORM:
        case OV_BUILTIN_ID_HIDEFORM:
        case OV_BUILTIN_ID_CLOSEFORM:
        case OV_BUILTIN_ID_GCCOLLECT:
        case OV_BUILTIN_ID_SLEEP:
            return 0;
        case OV_BUILTIN_ID_ABS:
            return OV_VM_BUILTIN_PURE | OV_VM_BUILTIN_NUMBER;
        default:
            return OV_VM_BUILTIN_PURE;
    }
}

}  // namespace

const ov_vm_builtin_entry ov_vm_own_builtins[] = {
#define OV_BUILTIN(id, NAME, min_args, max_args, result, vm_minor, function) \
    {id, own_entry<function, id>, own_flags(id)},
#include "vm/builtins.def"
#undef OV_BUILTIN
    OV_VM_BUILTINS_END,
};
