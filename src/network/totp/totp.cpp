// The built-in TOTP(secret[, options]): options from a MAP, the time from the real-time clock
// unless the script gives a Timestamp, and the code as a STRING of the caller's runtime.
#include <openssl/crypto.h>

#include <cstring>
#include <ctime>

#include "network/totp/totp.h"
#include "network/totp/totp_internal.h"
#include "runtime/platform/platform.h"
#include "vm/builtins.h"
#include "vm/module_adapter.h"

namespace {

// Serves a TOTP call from the built-in table or from zarno_totp_builtin_invoke; both routes end in
// totp_builtin, which owns the code buffer and its wiping. Under it, invoke checks the arguments,
// reads the options, has the contract check them, fills in the clock time where none was given,
// and turns the generated digits into a runtime string. The contract runs twice: once before the
// clock is read and again inside the generator, with the time resolved. Nothing is kept between
// calls.
constexpr uint64_t kMaxOptions = 5;

// These values index kOptionNames and seen, so their order must follow the name table.
// OPTION_START has no case of its own in read_options and is handled by the default branch.
enum option_id { OPTION_DIGITS, OPTION_PERIOD, OPTION_ALGORITHM, OPTION_TIMESTAMP, OPTION_START };

constexpr const char *kOptionNames[] = {"Digits", "PeriodSeconds", "Algorithm", "Timestamp",
                                        "StartTime"};

constexpr const char *kOptionFamily = "ZTOTP1003";

// Overwrites the defaults in options with the entries of the map and checks only names and value
// kinds; ranges are left to zarno_totp_contract_prepare. An empty map is accepted and leaves the
// defaults. On a refusal, options may already hold some of the entries.
bool read_options(const ov_value *map, zarno_totp_contract_options *options,
                  zarno_builtin_error *pair) {
    if (map->kind != OV_VALUE_MAP) {
        return zotp_refuse(pair, kOptionFamily, "TOTP options must be a MAP");
    }
    const uint64_t count = ov_map_count(map);
    // With five known names, a sixth entry must be unknown or a repeat, so the map is refused
    // before any entry is read.
    if (count > kMaxOptions) {
        return zotp_refuse(pair, kOptionFamily, "invalid or duplicate TOTP options");
    }
    bool seen[5] = {false, false, false, false, false};
    for (uint64_t i = 0; i < count; ++i) {
        const ov_map_entry *entry = ov_map_entry_item(map, i);
        if (entry->key.kind != OV_VALUE_STRING) {
            return zotp_refuse(pair, kOptionFamily, "TOTP option names must be STRING values");
        }
        const char *key = ov_value_string_data(&entry->key);
        const uint64_t key_length = ov_value_string_length(&entry->key);
        int id = 0;
        // The length is compared first, so a key with an embedded NUL cannot match by its leading
        // part alone. An id of 5 after the loop means that no name matched.
        while (id < 5 && !(std::strlen(kOptionNames[id]) == key_length &&
                           ov_ascii_iequal(key, kOptionNames[id]))) {
            ++id;
        }
        // The test for 5 must come first, because seen has no element 5. Names match in any letter
        // case, so keys such as Digits and DIGITS would share an id and the second would be
        // refused.
        if (id == 5 || seen[id]) {
            return zotp_refuse(pair, kOptionFamily, "unknown or duplicate TOTP option");
        }
        seen[id] = true;
        const ov_value &value = entry->value;
        if (id == OPTION_ALGORITHM) {
            if (value.kind != OV_VALUE_STRING) {
                return zotp_refuse(pair, kOptionFamily, "TOTP Algorithm must be a STRING");
            }
            // The text is borrowed from the map's value, not copied, so the arguments must stay
            // alive until the code has been generated.
            options->algorithm = ov_value_string_data(&value);
            options->algorithm_length = ov_value_string_length(&value);
            continue;
        }
        if (value.kind != OV_VALUE_INTEGER) {
            return zotp_refuse(pair, kOptionFamily, "TOTP numeric options must be INTEGER values");
        }
        switch (id) {
            case OPTION_DIGITS:
                // A negative count wraps to a huge one, which the contract's range refuses.
                options->digits = static_cast<uint64_t>(value.as.integer);
                break;
            case OPTION_PERIOD:
                // A negative period wraps as well: -30 becomes 18446744073709551586, far above the
                // contract's limit of 86400.
                options->period_seconds = static_cast<uint64_t>(value.as.integer);
                break;
            case OPTION_TIMESTAMP:
                options->timestamp = value.as.integer;
                // The flag, not the value, marks a time as given, so an explicit Timestamp of 0 is
                // used as it is and the clock is not read.
                options->has_timestamp = 1;
                break;
            default:
                options->start_time = value.as.integer;
                break;
        }
    }
    return true;
}

// Whole seconds of the real-time clock: codes are defined on wall-clock time.
bool now(int64_t *seconds, zarno_builtin_error *pair) {
    timespec time{};
    // A time before 1970 is refused here, since the contract takes no negative timestamps.
    if (clock_gettime(CLOCK_REALTIME, &time) != 0 || time.tv_sec < 0 || time.tv_nsec < 0 ||
        time.tv_nsec > 999999999) {
        return zotp_refuse(pair, "ZTOTP2001",
                           "current Unix time is unavailable or unrepresentable");
    }
    *seconds = static_cast<int64_t>(time.tv_sec);
    return true;
}

// A STRING of `length` bytes in the runtime of `context` (the resolved runtime without one).
// Built by hand instead of with ov_value_string_n, whose exhaustion ends the process.
bool make_result(ov_execution_context *context, const char *code, size_t length, ov_value *result,
                 zarno_builtin_error *pair) {
    ov_runtime *runtime = context != nullptr ? ov_execution_context_runtime(context) : nullptr;
    if (!ov_value_string_in(runtime, code, length, result)) {
        return zotp_refuse(pair, "ZTOTP1900", "cannot allocate TOTP result");
    }
    return true;
}

// Runs the steps in order and stops at the first refusal, with its texts in pair. The caller
// supplies code with room for ZOTP_CODE_CAPACITY bytes and wipes it, so the early returns here
// need no cleanup of their own.
bool invoke(ov_execution_context *context, const ov_value *arguments, uint64_t count,
            ov_value *result, zarno_builtin_error *pair, char *code) {
    if (result == nullptr || arguments == nullptr || (count != 1 && count != 2)) {
        return zotp_refuse(pair, "ZTOTP1000", "TOTP expects secret and optional options MAP");
    }
    // A null context is accepted. Any other must be the one currently entered, and on its owner
    // thread, before a string is made in its runtime.
    if (context != nullptr && (context != ov_execution_context_current() ||
                               !ov_execution_context_is_owner_thread(context))) {
        return zotp_refuse(pair, "ZTOTP1000", "TOTP requires its entered owner context");
    }
    if (arguments[0].kind != OV_VALUE_STRING) {
        return zotp_refuse(pair, "ZTOTP1001", "TOTP secret must be a STRING");
    }
    zarno_totp_contract_options options;
    zarno_totp_contract_options_init(&options);
    if (count == 2 && !read_options(&arguments[1], &options, pair)) {
        return false;
    }
    const char *secret = ov_value_string_data(&arguments[0]);
    const size_t length = ov_value_string_length(&arguments[0]);
    zarno_totp_contract contract;
    // This first pass reports a bad secret or option before the clock is consulted. Without a
    // timestamp it cannot compare the time with StartTime; the pass inside zarno_totp_generate_at
    // does that, so a StartTime later than the clock is refused there with ZTOTP1007.
    if (!zarno_totp_contract_prepare(secret, length, &options, &contract, pair)) {
        return false;
    }
    if (!options.has_timestamp) {
        if (!now(&options.timestamp, pair)) {
            return false;
        }
        options.has_timestamp = 1;
    }
    // The digit count from the first pass is the length of the code, because only the timestamp
    // has changed since. The string is made only after generation has succeeded.
    return zarno_totp_generate_at(secret, length, &options, code, ZOTP_CODE_CAPACITY, pair) &&
           make_result(context, code, contract.digits, result, pair);
}

// TOTP's function, as its row names it: the code made in a buffer wiped after.
bool totp_builtin(ov_execution_context *context, const char *, const ov_value *arguments,
                  uint64_t count, ov_value *result, zarno_builtin_error *pair) {
    // Set before any check, so a refusal ahead of make_result leaves a null value and not the
    // caller's old one.
    if (result != nullptr) {
        *result = ov_value_null();
    }
    if (pair != nullptr) {
        pair->code = nullptr;
        pair->message = nullptr;
    }
    char code[ZOTP_CODE_CAPACITY] = {0};
    const bool ok = invoke(context, arguments, count, result, pair, code);
    // Runs on success and failure alike. A plain memset of a buffer that is not read again could
    // be optimized away; OPENSSL_cleanse is not.
    OPENSSL_cleanse(code, sizeof(code));
    // The contract and the generator clear the pair to empty strings, while this built-in reports
    // success with null pointers, so the pair is reset once more.
    if (ok && pair != nullptr) {
        pair->code = nullptr;
        pair->message = nullptr;
    }
    return ok;
}

}  // namespace

// Each OV_BUILTIN row of the .def file becomes an id and an adapter instantiated for the row's
// function; the other columns are ignored here. The end marker must stay last. The extern
// declaration in totp.h gives this const array external linkage.
const ov_vm_builtin_entry zarno_totp_builtins[] = {
#define OV_BUILTIN(id, NAME, min_args, max_args, result, vm_minor, function) \
    {id, zarno_adapt::pair_builtin<zarno_builtin_error, function>},
#include "network/totp/builtins.def"
#undef OV_BUILTIN
    OV_VM_BUILTINS_END,
};

bool zarno_totp_builtin_invoke(ov_execution_context *context, const char *name,
                               const ov_value *arguments, uint64_t count, ov_value *result,
                               zarno_builtin_error *pair) {
    // The name is resolved to an id and must be TOTP's. This path returns before totp_builtin, so
    // it has to null the result itself.
    if (ov_builtin_id_for_name(name) != OV_BUILTIN_ID_TOTP) {
        if (result != nullptr) {
            *result = ov_value_null();
        }
        return zotp_refuse(pair, "ZTOTP1000", "TOTP expects secret and optional options MAP");
    }
    return totp_builtin(context, name, arguments, count, result, pair);
}
