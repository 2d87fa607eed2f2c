// Values captured in one runtime and materialized in another: what crosses, exactly, and what
// is refused with which message.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "modules/registry.h"
#include "modules/sync/sync.h"
#include "modules/task/task_shared.h"
#include "modules/transfer/transfer.h"
#include "runtime/decimal.h"
#include "runtime/native_resource.h"
#include "vm/support/vm_harness.h"

namespace {

// A runtime with one context, entered while a side of a transfer works in it.
struct side {
    // Members initialize in declaration order, so the runtime exists before the context that is
    // created from it.
    ov_runtime *runtime = ov_runtime_create(nullptr, nullptr);
    ov_execution_context *context = ov_execution_context_create(runtime, nullptr);
    // ASSERT_EQ returns from this helper alone; the caller records the failure but carries on with
    // its next statement.
    void enter() { ASSERT_EQ(ov_execution_context_enter(context), OV_STATUS_OK); }
    void leave() { ASSERT_EQ(ov_execution_context_leave(context), OV_STATUS_OK); }
    // Teardown runs opposite to construction: the context goes first, while its runtime still
    // exists. The status is checked with EXPECT because ASSERT macros cannot be used in a
    // destructor.
    ~side() {
        ov_execution_context_destroy(context);
        EXPECT_EQ(ov_runtime_destroy(runtime), OV_STATUS_OK);  // a leaked value fails here
    }
};

// Builds from the inside out, and `levels` counts the innermost ARRAY, so 129 runs the loop 128
// times. The two forms sit on either side of the depth limit: 129 empty levels cross, while an
// integer in the innermost one lies a step deeper and is refused.
ov_value nested_arrays(int levels, bool innermost_holds_one) {
    ov_value inner = ov_value_array();
    if (innermost_holds_one) {
        EXPECT_TRUE(ov_array_append(&inner, ov_value_integer(1)));
    }
    for (int i = 1; i < levels; ++i) {
        ov_value outer = ov_value_array();
        EXPECT_TRUE(ov_array_append(&outer, inner));
        inner = outer;
    }
    return inner;
}

// When capture is refused, `text` stays empty and `kind` stays 0, leaving `message` as the one
// field that tells what happened.
struct crossing {
    std::string text;     // the materialized value's text form
    uint32_t kind = 0;    // its kind
    std::string message;  // the capture's or materialization's refusal
    ov_value value{};     // kept in the destination while `inspect` runs
};

// Captures make() in one runtime, materializes it in another and hands the result to
// `inspect` (inside the destination runtime).
crossing cross(const std::function<ov_value()> &make, bool shared,
               const std::function<void(const ov_value &)> &inspect = nullptr) {
    // Both runtimes live until the function returns, so the destructor's leak check covers the
    // source as well as the destination, also when capture is refused.
    side from;
    side to;
    crossing result;
    char *message = nullptr;
    from.enter();
    ov_value value = make();
    // The two captures differ in what they accept: the shared one carries a MUTEX into a task, the
    // data one refuses it with the CHANNEL message.
    zarno_task_transfer *record = shared ? zarno_task_capture_shared(&value, &message)
                                         : zarno_task_transfer_capture_data(&value, &message);
    // The source value is gone before anything is materialized, so the record has to hold what it
    // needs without it.
    ov_value_release(&value);
    from.leave();
    // A null record means capture refused. The destination is then not entered and `inspect` does
    // not run.
    if (record != nullptr) {
        to.enter();
        ov_value out = zarno_task_transfer_materialize_value(to.context, record, &message);
        result.kind = out.kind;
        result.text = zt::value_text(out);
        // `inspect` borrows the value: it is released right after, so a callback must copy out
        // what it wants to keep, as the mutex test does with an id.
        if (inspect) {
            inspect(out);
        }
        // Released while the destination is still entered and before its runtime is destroyed, or
        // the leak check in the destructor would fail.
        ov_value_release(&out);
        zarno_task_transfer_release(record);
        to.leave();
    }
    // No message becomes an empty string, which is what the tests compare against for a successful
    // crossing.
    result.message = message != nullptr ? message : "";
    std::free(message);
    return result;
}

// Uses the current context, so it has to run with a side entered; `cross` calls it between enter
// and leave.
ov_value mutex_value() {
    ov_value out{};
    char code[16] = {0};
    char *message = nullptr;
    EXPECT_TRUE(zarno_sync_builtin_invoke(ov_execution_context_current(), "MUTEX", nullptr, 0,
                                          &out, code, sizeof(code), &message));
    std::free(message);
    return out;
}

TEST(ValueTransfer, PlainValuesCrossExactly) {
    const struct {
        const char *name;
        // Plain function pointers suffice because the row lambdas capture nothing; `cross` wraps
        // them in a std::function.
        ov_value (*make)();
        uint32_t kind;
        // Null skips the text comparison and leaves the empty message and the kind as the row's
        // checks.
        const char *text;
    } cases[] = {
        {"MAP keeps its entry order",
         [] {
             // "z" goes in before "a", so a crossing that sorted the keys would change the text.
             // The integer key prints as 3 without quotes, which shows that it did not turn into a
             // string.
             ov_value map = ov_value_map();
             EXPECT_TRUE(ov_map_set(&map, ov_value_string("z"), ov_value_integer(1)));
             EXPECT_TRUE(ov_map_set(&map, ov_value_string("a"), ov_value_logical(1)));
             EXPECT_TRUE(ov_map_set(&map, ov_value_integer(3), ov_value_null()));
             return map;
         },
         OV_VALUE_MAP, "{\"z\": 1, \"a\": .T., 3: NULL}"},
        {"DATE", [] { return ov_value_date("2024-02-29"); }, OV_VALUE_DATE, "2024-02-29"},
        {"OBJECT with its class name and properties",
         [] {
             ov_value object = ov_value_object_vm(nullptr, 7, 9);
             EXPECT_TRUE(ov_object_define_property(&object, "Size", "INTEGER", ov_value_integer(4)));
             return object;
         },
         OV_VALUE_OBJECT, nullptr},
        {"129 nested ARRAYs, the innermost empty", [] { return nested_arrays(129, false); },
         OV_VALUE_ARRAY, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const crossing result = cross(c.make, false);
        EXPECT_EQ(result.message, "");
        EXPECT_EQ(result.kind, c.kind);
        if (c.text != nullptr) {
            EXPECT_EQ(result.text, c.text);
        }
    }
}

TEST(ValueTransfer, BytesBitsAndIdentity) {
    // The explicit length matters: a C string would end at the embedded NUL after one byte. The
    // check uses memcmp for the same reason.
    cross([] { return ov_value_string_n("a\0b", 3); }, false, [](const ov_value &out) {
        ASSERT_EQ(ov_value_string_length(&out), 3u);
        EXPECT_EQ(std::memcmp(ov_value_string_data(&out), "a\0b", 3), 0);
    });
    cross(
        [] {
            // 10 integer digits and 15 fraction digits make 25, more than a double can hold, so a
            // detour through floating point would show. The point is not stored: digits hold all
            // 25, scale is 15, and sign 1 marks the negative.
            bool ok = false;
            return ov_value_decimal("-1234567890.123456789012345", &ok);
        },
        false,
        [](const ov_value &out) {
            const auto *decimal = reinterpret_cast<const ov_decimal_node *>(out.as.node);
            // Stops the callback before any field is read through the cast pointer if another kind
            // arrived.
            ASSERT_EQ(out.kind, OV_VALUE_DECIMAL);
            EXPECT_EQ(decimal->sign, 1);
            EXPECT_STREQ(decimal->digits, "1234567890123456789012345");
            EXPECT_EQ(decimal->scale, 15u);
        });
    // -0.0 compares equal to 0.0, so the sign bit itself has to be examined.
    cross([] { return ov_value_number(-0.0); }, false, [](const ov_value &out) {
        EXPECT_TRUE(std::signbit(out.as.number));
    });
    // One inner ARRAY reached twice arrives as two separate copies.
    cross(
        [] {
            ov_value inner = ov_value_array();
            ov_value outer = ov_value_array();
            // The first append gets a copy and the second uses up the local itself, so `inner`
            // needs no release here. Sharing without a cycle is accepted by capture.
            EXPECT_TRUE(ov_array_append(&outer, ov_value_copy(inner)));
            EXPECT_TRUE(ov_array_append(&outer, inner));
            return outer;
        },
        false,
        [](const ov_value &out) {
            EXPECT_NE(ov_value_object_id(ov_array_at(&out, 0)),
                      ov_value_object_id(ov_array_at(&out, 1)));
        });
    cross(
        [] {
            const ov_source_location at{"job.zarno", 40, 3, 7};
            return ov_value_error("ZAPP0001", &at, "went wrong");
        },
        false,
        [](const ov_value &out) {
            const ov_error_node *error = ov_value_as_error(&out);
            ASSERT_NE(error, nullptr);
            EXPECT_STREQ(error->code, "ZAPP0001");
            EXPECT_STREQ(error->message, "went wrong");
            EXPECT_STREQ(error->location.source_name, "job.zarno");
            EXPECT_EQ(error->location.line, 3);
            EXPECT_EQ(error->location.column, 7);
            // The location crosses with the error, and the arriving error has no frames.
            EXPECT_EQ(error->frame_count, 0u);
        });
}

TEST(ValueTransfer, RefusalsNameTheirCause) {
    const struct {
        const char *name;
        ov_value (*make)();
        bool shared;
        const char *message;
    } cases[] = {
        {"depth 129", [] { return nested_arrays(129, true); }, false,
         "async value exceeds the maximum transfer depth"},
        {"an ARRAY that holds itself",
         [] {
             // Appending a copy makes the ARRAY its own element while the local handle is still
             // returned. Releasing that handle in `cross` leaves the inner reference in place.
             ov_value array = ov_value_array();
             EXPECT_TRUE(ov_array_append(&array, ov_value_copy(array)));
             return array;
         },
         false, "cyclic ARRAY, MAP, or OBJECT values cannot cross an async task boundary"},
        {"a MUTEX through a channel", mutex_value, false,
         "native resource 'zarno.mutex' cannot be sent through a CHANNEL"},
        {"another native resource into a task",
         [] {
             ov_native_resource_info info{};
             info.size = sizeof(info);
             info.type_name = "ZARNO.FILE";
             // Static because the resource keeps a pointer to it after the lambda has returned.
             static int payload = 0;  // no finalizer: nothing to release
             info.payload = &payload;
             ov_status status = OV_STATUS_OK;
             return ov_native_resource_create(ov_execution_context_current(), &info, &status);
         },
         true, "native resource 'ZARNO.FILE' cannot cross an async task boundary"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The ARRAY that holds itself is collected when its runtime is destroyed.
        const crossing result = cross(c.make, c.shared);
        EXPECT_EQ(result.message, c.message);
    }
}

TEST(ValueTransfer, MutexIntoATaskIsTheSameMutex) {
    // A native value crosses through its module's hook, which the installed list carries.
    zarno_registry_install();
    // Both ids live outside the runtimes, so they can be compared after each side has been
    // destroyed.
    uint64_t source_id = 0;
    uint64_t arrived_id = 0;
    // Asks the current context for the mutex's status, so the same lambda serves either side,
    // whichever is entered.
    auto status_id = [](const ov_value &mutex) {
        ov_value out{};
        char code[16] = {0};
        char *message = nullptr;
        EXPECT_TRUE(zarno_sync_builtin_invoke(ov_execution_context_current(), "MUTEXSTATUS",
                                              &mutex, 1, &out, code, sizeof(code), &message));
        std::free(message);
        ov_value key = ov_value_string("id");
        // The id is read out of the map before `out` is released, since the pointer from
        // ov_map_get refers into it.
        const uint64_t id = static_cast<uint64_t>(ov_map_get(&out, &key)->as.integer);
        ov_value_release(&key);
        ov_value_release(&out);
        return id;
    };
    const crossing result = cross(
        [&] {
            ov_value mutex = mutex_value();
            source_id = status_id(mutex);
            return mutex;
        },
        true, [&](const ov_value &out) { arrived_id = status_id(out); });
    EXPECT_EQ(result.message, "");
    EXPECT_EQ(result.text.empty(), false);
    // Rules out a match of two untouched zeros, which would pass the next check if neither id had
    // been read.
    EXPECT_NE(source_id, 0u);
    EXPECT_EQ(arrived_id, source_id);
}

}  // namespace
