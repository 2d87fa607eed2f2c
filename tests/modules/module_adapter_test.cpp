// The conversions from the modules' own failure forms to the module interface's one failure
// record: each form's code and message, the defaults it leaves to the interpreter, buffers
// filled to the end, and an ERROR handed over to be thrown as it is.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "vm/module_adapter.h"
#include "runtime/platform/platform.h"

namespace {

// Drives the adapters with fake module functions and checks what each one leaves in an
// ov_vm_module_failure. Each fake reports failure in one form (a record, a pair, fixed buffers, a
// code buffer with a heap message, or a message alone) and is bound to its adapter as a template
// argument. The fakes take their orders from the shared g_mode, so a test sets it before calling a
// hook. After the call, finish() copies the value and the failure into plain strings and releases
// both, and the test compares the strings with its table.
enum fake_mode { SUCCEED, DETAILED, BARE, FULL_BUFFERS, WITH_ERROR };
fake_mode g_mode = SUCCEED;
// Holds what record_invoke_at last received, as g_name does for record_invoke. Later rows use
// other fakes and leave both alone, so they can be checked after the loop.
std::string g_origin;
std::string g_name;

// A record of the common layout.
struct fake_record {
    uint32_t size;
    uint32_t status;
    char code[16];
    // Heap memory owned by the record and released by record_free; null unless fill() ran in
    // DETAILED mode.
    char *message;
};

// Zeroing gives an empty code and a null message, which is what a BARE failure still shows after
// fill().
fake_record *record_init(fake_record *record) {
    std::memset(record, 0, sizeof(*record));
    record->size = sizeof(*record);
    return record;
}

// Freeing a null message does nothing, and the memset clears the pointer so that a repeated call
// cannot free it twice.
void record_free(fake_record *record) {
    std::free(record->message);
    std::memset(record, 0, sizeof(*record));
}

// Names 4 alone, the status that fill() sets, so "FOUR" in a result proves that the adapter looked
// the status up here.
const char *status_name(uint32_t status) {
    return status == 4 ? "FOUR" : "UNKNOWN";
}

// Writes a value even when it fails, so the tests can see whether an adapter leaves *out in place.
// Every mode but SUCCEED counts as failure.
bool outcome(ov_value *out) {
    *out = ov_value_string(g_mode == SUCCEED ? "done" : "partial");
    return g_mode == SUCCEED;
}

// The status becomes 4 in every mode, SUCCEED included. A call that returns true therefore still
// carries a failing status, and the tests expect no trace of it in the failure record.
void fill(fake_record *record) {
    record->status = 4;
    if (g_mode == DETAILED) {
        std::snprintf(record->code, sizeof(record->code), "%s", "XMOD0001");
        // Must be a heap copy, because record_free passes it to std::free.
        record->message = ov_xstrdup("module said no");
    }
}

bool record_invoke(ov_execution_context *, const char *name, const ov_value *, uint64_t,
                   ov_value *out, fake_record *record) {
    g_name = name;
    fill(record);
    return outcome(out);
}

bool record_invoke_at(ov_execution_context *, const char *, const ov_value *, uint64_t,
                      const char *origin, ov_value *out, fake_record *record) {
    // A std::string cannot be assigned a null pointer, so a missing origin is stored as a marker
    // that the test can compare.
    g_origin = origin != nullptr ? origin : "<none>";
    fill(record);
    return outcome(out);
}

// Reports through its return value, 0 for success and 4 for failure. With the record's own status
// cleared, the "FOUR" expected in BARE mode can come only from the returned 4.
uint32_t status_invoke(const char *, const ov_value *, uint64_t, ov_value *out,
                       fake_record *record) {
    fill(record);
    record->status = 0;  // the returned status counts, not the record's
    return outcome(out) ? 0 : 4;
}

// Both pointers refer to string literals, so nobody frees them.
struct pair {
    const char *code;
    const char *message;
};

bool pair_invoke(ov_execution_context *, const char *, const ov_value *, uint64_t, ov_value *out,
                 pair *error) {
    // In the other modes *error is not written, so the adapter reads back whatever it put there
    // before the call.
    if (g_mode == DETAILED) {
        *error = pair{"XMOD0001", "module said no"};
    }
    return outcome(out);
}

// The sizes decide the cut strings expected below: 16 bytes leave 15 characters of code, and 24
// leave 23 of message.
struct buffers {
    char code[16];
    char message[24];
};

void fill_buffers(char *code, size_t code_size, char *message, size_t message_size) {
    if (g_mode == DETAILED) {
        std::snprintf(code, code_size, "%s", "XMOD0001");
        std::snprintf(message, message_size, "%s", "module said no");
    } else if (g_mode == FULL_BUFFERS) {
        // memset writes no terminator. Reading either buffer as a C string would run past its end
        // unless the adapter first ends it in the last byte.
        std::memset(code, 'C', code_size);
        std::memset(message, 'M', message_size);
    }
}

bool buffer_invoke(ov_execution_context *, const char *, const ov_value *, uint64_t, ov_value *out,
                   buffers *error) {
    fill_buffers(error->code, sizeof(error->code), error->message, sizeof(error->message));
    return outcome(out);
}

char *heap_message() {
    return g_mode == DETAILED ? ov_xstrdup("module said no") : nullptr;
}

// The adapter chooses the capacity. The fifteen Cs expected in FULL_BUFFERS mode mean a 16-byte
// buffer with its last byte kept for the terminator.
bool coded_invoke(ov_execution_context *, const char *, const ov_value *, uint64_t, ov_value *out,
                  char *code, size_t capacity, char **message) {
    if (g_mode == FULL_BUFFERS) {
        std::memset(code, 'C', capacity);
    } else if (g_mode == DETAILED) {
        std::snprintf(code, capacity, "%s", "XMOD0001");
    }
    *message = heap_message();
    return outcome(out);
}

// This form has no place for a code, so its rows expect "" even in DETAILED mode.
bool message_invoke(const char *, const ov_value *, uint64_t, ov_value *out, char **message) {
    *message = heap_message();
    return outcome(out);
}

// Fails just as record_invoke does, but record_member is given no status_name, so a BARE failure
// ends with no message instead of "FOUR".
bool record_get(const ov_value *, const char *, ov_value *out, fake_record *record) {
    fill(record);
    return outcome(out);
}

bool message_get(const ov_value *, const char *, ov_value *out, char **message) {
    *message = heap_message();
    return outcome(out);
}

bool record_call(ov_execution_context *, const ov_value *, const char *, const ov_value *, uint64_t,
                 ov_value *out, fake_record *record) {
    fill(record);
    return outcome(out);
}

bool coded_call(ov_execution_context *context, const ov_value *, const char *name,
                const ov_value *arguments, uint64_t count, ov_value *out, char *code,
                size_t capacity, char **message) {
    // Returns before touching code or message, so both keep the adapter's starting values. The
    // ERROR travels in *out, and the test expects it to end up in failure.thrown.
    if (g_mode == WITH_ERROR) {
        const ov_source_location at{"module", 0, 7, 1};
        *out = ov_value_error("XERR0002", &at, "thrown as it is");
        return false;
    }
    // All other modes share the builtin fake, so the method form is held to the same code and
    // message.
    return coded_invoke(context, name, arguments, count, out, code, capacity, message);
}

// Answers 0 for a name that is not its own, 1 for done and 2 for failed. The name is compared
// first and case-sensitively, so a 0 leaves both *out and *error unwritten.
int map_get(const ov_value *, const char *name, ov_value *out, buffers *error) {
    if (std::strcmp(name, "Mine") != 0) {
        return 0;
    }
    fill_buffers(error->code, sizeof(error->code), error->message, sizeof(error->message));
    return outcome(out) ? 1 : 2;
}

int map_call(const ov_value *map, const char *name, const ov_value *, uint64_t, ov_value *out,
             buffers *error) {
    return map_get(map, name, out, error);
}

using builtin_hook = ov_vm_builtin_function;

// Holds copies, so the checks can run after the value and the failure record have been released.
struct result {
    bool ok;
    std::string out;
    std::string code;
    std::string message;  // "<none>" when the record holds none
    std::string thrown;   // the thrown ERROR's code, "" for none
};

// Consumes both *out and *failure: the strings are copied first, then each is released, and the
// caller must not use either again. A value that is not a STRING leaves r.out empty.
result finish(bool ok, ov_value *out, ov_vm_module_failure *failure) {
    result r{ok, "", failure->code, failure->message != nullptr ? failure->message : "<none>", ""};
    if (out->kind == OV_VALUE_STRING) {
        r.out = ov_value_string_data(out);
    }
    // The code is read through a pointer into the thrown ERROR, so it has to be copied before
    // ov_vm_module_failure_free.
    if (failure->thrown.kind == OV_VALUE_ERROR) {
        r.thrown = ov_value_as_error(&failure->thrown)->code;
    }
    ov_value_release(out);
    ov_vm_module_failure_free(failure);
    return r;
}

// A call from no session: the entry finds no origin.
result run_builtin(builtin_hook hook) {
    const ov_vm_module_call call{nullptr, "Name", nullptr, nullptr};
    ov_vm_module_failure failure;
    // The record needs its defaults before the hook runs, since the tests expect a successful call
    // to leave them unchanged.
    ov_vm_module_failure_init(&failure);
    ov_value out = ov_value_null();
    const bool ok = hook(&call, nullptr, 0, &out, &failure);
    return finish(ok, &out, &failure);
}

struct row {
    const char *form;
    builtin_hook hook;
    fake_mode mode;
    const char *code;
    const char *message;
};

TEST(ModuleAdapterTest, BuiltinFormsKeepTheModulesCodeAndMessageOrLeaveTheDefaults) {
    using namespace zarno_adapt;
    // Each instantiation converts to the same plain function pointer type, which lets one table
    // hold every form.
    const builtin_hook record =
        record_builtin<fake_record, record_init, record_free, status_name, record_invoke>;
    const builtin_hook record_at =
        record_builtin_at<fake_record, record_init, record_free, status_name, record_invoke_at>;
    const builtin_hook status =
        status_builtin<fake_record, record_init, record_free, status_name, status_invoke>;
    const builtin_hook pairs = pair_builtin<pair, pair_invoke>;
    const builtin_hook fixed = buffer_builtin<buffers, buffer_invoke>;
    const builtin_hook coded = coded_builtin<coded_invoke>;
    const builtin_hook message = message_builtin<message_invoke>;
    const row rows[] = {
        // A record: the status's name stands in for a missing message.
        {"record", record, DETAILED, "XMOD0001", "module said no"},
        {"record", record, BARE, "", "FOUR"},
        {"record at", record_at, DETAILED, "XMOD0001", "module said no"},
        {"status", status, DETAILED, "XMOD0001", "module said no"},
        {"status", status, BARE, "", "FOUR"},
        {"pair", pairs, DETAILED, "XMOD0001", "module said no"},
        {"pair", pairs, BARE, "", "<none>"},
        // Buffers filled to the end are cut before their last byte.
        {"buffers", fixed, DETAILED, "XMOD0001", "module said no"},
        {"buffers", fixed, BARE, "", "<none>"},
        {"buffers", fixed, FULL_BUFFERS, "CCCCCCCCCCCCCCC", "MMMMMMMMMMMMMMMMMMMMMMM"},
        {"coded", coded, DETAILED, "XMOD0001", "module said no"},
        {"coded", coded, FULL_BUFFERS, "CCCCCCCCCCCCCCC", "<none>"},
        {"message", message, DETAILED, "", "module said no"},
        {"message", message, BARE, "", "<none>"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.form) + " mode " + std::to_string(r.mode));
        g_mode = r.mode;
        const result got = run_builtin(r.hook);
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.out, "partial");  // left for the interpreter to release
        EXPECT_EQ(got.code, r.code);
        EXPECT_EQ(got.message, r.message);
        EXPECT_EQ(got.thrown, "");
        // The same hook runs again with a fresh record, so each row also covers success. For the
        // record forms this is where the leftover status 4 must be ignored.
        g_mode = SUCCEED;
        const result success = run_builtin(r.hook);
        EXPECT_TRUE(success.ok);
        EXPECT_EQ(success.out, "done");
        EXPECT_EQ(success.code, "");  // a call that succeeds leaves the record as it was
        EXPECT_EQ(success.message, "<none>");
    }
    EXPECT_EQ(g_name, "Name");  // the call's spelling, for the module's messages
    EXPECT_EQ(g_origin, "<none>");
}

TEST(ModuleAdapterTest, MembersAndMethodsUseNoStatusNameAndPassAnErrorOn) {
    using namespace zarno_adapt;
    // The member and method fakes get the name "M" as an argument of its own and never read the
    // context, so every field here can be null.
    const ov_vm_module_call call{nullptr, nullptr, nullptr, nullptr};
    const ov_value receiver = ov_value_null();
    struct member_row {
        const char *form;
        fake_mode mode;
        bool method;
        const char *code;
        const char *message;
        const char *thrown;
    };
    const member_row rows[] = {
        {"record member", BARE, false, "", "<none>", ""},
        {"record member", DETAILED, false, "XMOD0001", "module said no", ""},
        {"message member", DETAILED, false, "", "module said no", ""},
        {"record method", BARE, true, "", "<none>", ""},
        {"coded method", DETAILED, true, "XMOD0001", "module said no", ""},
        {"coded method", WITH_ERROR, true, "", "<none>", "XERR0002"},
    };
    for (const member_row &r : rows) {
        SCOPED_TRACE(std::string(r.form) + " mode " + std::to_string(r.mode));
        g_mode = r.mode;
        ov_vm_module_failure failure;
        ov_vm_module_failure_init(&failure);
        ov_value out = ov_value_null();
        bool ok;
        const std::string form = r.form;
        // Template arguments are fixed at compile time, so the row's text selects the
        // instantiation. Any form not named here falls through to coded_method.
        if (form == "record member") {
            ok = record_member<fake_record, record_init, record_free, record_get>(
                &call, &receiver, "M", &out, &failure);
        } else if (form == "message member") {
            ok = message_member<message_get>(&call, &receiver, "M", &out, &failure);
        } else if (form == "record method") {
            ok = record_method<fake_record, record_init, record_free, record_call>(
                &call, &receiver, "M", nullptr, 0, &out, &failure);
        } else {
            ok = coded_method<coded_call>(&call, &receiver, "M", nullptr, 0, &out, &failure);
        }
        const result got = finish(ok, &out, &failure);
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.code, r.code);
        EXPECT_EQ(got.message, r.message);
        EXPECT_EQ(got.thrown, r.thrown);
        // An ERROR handed over is no longer in *out, so it is released once.
        EXPECT_EQ(got.out, r.thrown[0] != '\0' ? "" : "partial");
    }
    // g_mode outlives the test, so it is put back for whatever runs next in the process.
    g_mode = SUCCEED;
}

// Checks that map_get's 0, 1 and 2 become the three map answers. The "Other" row runs in DETAILED
// mode, yet expects no message because the name is refused before any buffer is filled.
TEST(ModuleAdapterTest, MapHooksAnswerNotMineDoneOrFailed) {
    using namespace zarno_adapt;
    const ov_value map = ov_value_null();
    struct map_row {
        const char *name;
        fake_mode mode;
        ov_vm_map_answer answer;
        const char *message;
    };
    const map_row rows[] = {
        {"Other", DETAILED, OV_VM_MAP_NOT_MINE, "<none>"},
        {"Mine", SUCCEED, OV_VM_MAP_DONE, "<none>"},
        {"Mine", DETAILED, OV_VM_MAP_FAILED, "module said no"},
        {"Mine", FULL_BUFFERS, OV_VM_MAP_FAILED, "MMMMMMMMMMMMMMMMMMMMMMM"},
    };
    for (const map_row &r : rows) {
        // map_call forwards to map_get, so the member and method hooks must give identical results
        // for every row.
        for (bool method : {false, true}) {
            SCOPED_TRACE(std::string(r.name) + (method ? " method" : " member"));
            g_mode = r.mode;
            ov_vm_module_failure failure;
            ov_vm_module_failure_init(&failure);
            ov_value out = ov_value_null();
            const ov_vm_map_answer answer =
                method
                    ? buffer_map_method<buffers, map_call>(&map, r.name, nullptr, 0, &out, &failure)
                    : buffer_map_member<buffers, map_get>(&map, r.name, &out, &failure);
            EXPECT_EQ(answer, r.answer);
            // Used here for the message and to release both objects; the ok flag it is given is
            // not checked.
            const result got = finish(answer == OV_VM_MAP_DONE, &out, &failure);
            EXPECT_EQ(got.message, r.message);
        }
    }
    g_mode = SUCCEED;
}

}  // namespace
