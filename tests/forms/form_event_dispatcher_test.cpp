// The form event dispatcher on a real session whose slots module is compiled from source:
// creation binds every event once and leaves the session's counts as they were when it fails;
// dispatch calls, skips, misses and fails as documented.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "forms/form_event_dispatcher.h"
#include "forms/form_resource_format.h"
#include "forms/support/resource_builder.h"
#include "forms/support/slot_session.h"

namespace {

using form_test::bound_event;
using form_test::build_image;
using form_test::form_error;
using form_test::form_spec;
using form_test::resource_ptr;
using form_test::slot_session;
using form_test::unbound_event;

// Each routine serves one path: OnLoaded returns text built from the sender, OnOk returns nothing,
// Echo hands back its third argument, and Fails divides by a zero held in a local so that the
// error arises when it runs. TwoArgs is exported with one parameter too few, and Hidden has the
// right parameters but no EXPORT line.
const char kSlots[] = R"(MODULE app.slots
EXPORT FUNCTION OnLoaded
EXPORT PROCEDURE OnOk
EXPORT FUNCTION Echo
EXPORT FUNCTION Fails
EXPORT FUNCTION TwoArgs

FUNCTION OnLoaded(sender, event, form)
  RETURN 'loaded ' + sender
ENDFUNC

PROCEDURE OnOk(sender, event, form)
ENDPROC

FUNCTION Echo(sender, event, form)
  RETURN form
ENDFUNC

FUNCTION Fails(sender, event, form)
  LOCAL zero
  zero = 0
  RETURN 1 / zero
ENDFUNC

FUNCTION TwoArgs(sender, event)
  RETURN 0
ENDFUNC

FUNCTION Hidden(sender, event, form)
  RETURN 0
ENDFUNC
)";

// A FUNCTION and a PROCEDURE slot, an unbound optional event, an optional binding to a routine
// the module does not export, and slots that echo and fail.
form_spec slot_form() {
    // Control indices follow the order of the add calls: 0 is the root window, 1 okButton, 2
    // nameBox, 3 ghost. The failure cases address controls by these numbers, so a new control
    // belongs at the end.
    form_spec f;
    f[0].events = {bound_event("loaded", "app.slots", "OnLoaded")};
    f[0].events[0].routine_kind = 1;
    const uint32_t ok = f.add(0, OV_GUI_CONTROL_BUTTON, "okButton");
    // Module and slot are spelled in another case than in the source, so a successful creation
    // shows that resolving them ignores case. The events stay in name order, "clicked" before
    // "keyDown", as the resource reader refuses unsorted bindings.
    f[ok].events = {bound_event("clicked", "APP.SLOTS", "onok"),
                    unbound_event("keyDown", "app.slots", "OnKey")};
    const uint32_t box = f.add(0, OV_GUI_CONTROL_TEXT_BOX, "nameBox");
    f[box].events = {bound_event("enterPressed", "app.slots", "Fails"),
                     bound_event("textChanged", "app.slots", "Echo")};
    const uint32_t ghost = f.add(0, OV_GUI_CONTROL_BUTTON, "ghost");
    // Hidden exists in the source but is not exported, so the lookup finds nothing.
    f[ghost].events = {bound_event("clicked", "app.slots", "Hidden")};
    // The optional flag turns that missing export into a binding without a callback. A required
    // slot in the same position makes creation fail, as the Hidden case among the failures shows.
    f[ghost].events[0].optional = 1;
    return f;
}

// Owns one error record for the length of a scope. Copying is disabled because two copies would
// free the same record.
struct session_error {
    ov_vm_session_error record;
    session_error() { ov_vm_session_error_init(&record); }
    ~session_error() { ov_vm_session_error_free(&record); }
    session_error(const session_error &) = delete;
    session_error &operator=(const session_error &) = delete;
    ov_vm_session_error *get() { return &record; }
    // A record without an error has a NULL message, which must not reach the std::string
    // constructor.
    std::string message() const { return record.message != nullptr ? record.message : ""; }
};

// Destroys the dispatcher at the end of the scope. A test that destroys it earlier must set the
// public pointer to nullptr afterwards; the destroy call accepts NULL.
struct dispatcher_ptr {
    ov_form_event_dispatcher *dispatcher;
    explicit dispatcher_ptr(ov_form_event_dispatcher *d) : dispatcher(d) {}
    ~dispatcher_ptr() { ov_form_event_dispatcher_destroy(dispatcher); }
    dispatcher_ptr(const dispatcher_ptr &) = delete;
    dispatcher_ptr &operator=(const dispatcher_ptr &) = delete;
    ov_form_event_dispatcher *get() const { return dispatcher; }
};

// Owns the result record, including the value a slot returned. It may be passed to several
// dispatches in a row, and freed by hand before the destructor frees it again.
struct dispatch_result {
    ov_form_dispatch_result record;
    dispatch_result() { ov_form_dispatch_result_init(&record); }
    ~dispatch_result() { ov_form_dispatch_result_free(&record); }
    dispatch_result(const dispatch_result &) = delete;
    dispatch_result &operator=(const dispatch_result &) = delete;
    ov_form_dispatch_result *get() { return &record; }
};

// Opens the form's resource; the test fails when it does not open.
ov_form_resource *open_form(const form_spec &form) {
    // EXPECT is used because ASSERT cannot return from a function with a result, so callers must
    // still handle a null resource.
    form_error error;
    ov_form_resource *resource = form_test::open_image(build_image(form), error.get());
    EXPECT_NE(resource, nullptr) << error.message();
    return resource;
}

// A STRING of the session's runtime.
ov_value session_string(ov_vm_session *session, const char *text) {
    // ov_value_string takes no runtime argument, so the session's context has to be entered around
    // the call. The caller owns the returned value and must release it before the session is
    // destroyed.
    ov_execution_context *context = ov_vm_session_context(session);
    EXPECT_EQ(ov_execution_context_enter(context), OV_STATUS_OK);
    ov_value value = ov_value_string(text);
    EXPECT_EQ(ov_execution_context_leave(context), OV_STATUS_OK);
    return value;
}

// The size field is filled in before the call, as the structure is passed with its own length.
// Tests compare two readings and do not rely on an absolute count.
uint64_t live_values(ov_runtime *runtime) {
    ov_runtime_stats stats{};
    stats.size = sizeof stats;
    EXPECT_EQ(ov_runtime_get_stats(runtime, &stats), OV_STATUS_OK);
    return stats.live_values;
}

// The steps build on each other: one dispatcher, one result and one error record pass through
// success, skip, failure and refusal, so each step also checks that nothing remains from the step
// before.
TEST(FormEventDispatcher, BindsEveryEventAndDispatches) {
    slot_session slots(kSlots);
    ASSERT_NE(slots.session(), nullptr);
    resource_ptr resource(open_form(slot_form()));
    ASSERT_NE(resource.get(), nullptr);

    session_error error;
    dispatcher_ptr dispatcher(
        ov_form_event_dispatcher_create(slots.session(), resource.get(), error.get()));
    ASSERT_NE(dispatcher.get(), nullptr) << error.message();
    EXPECT_EQ(error.record.status, OV_VM_SESSION_OK);
    // One event on the root, two on okButton, two on nameBox and one on ghost make six. Bindings
    // without a callback are counted too.
    EXPECT_EQ(ov_form_event_dispatcher_binding_count(dispatcher.get()), 6u);
    // Four routines resolved; the unbound and the unexported optional slots hold none.
    EXPECT_EQ(slots.session()->live_callbacks, 4u);
    EXPECT_EQ(slots.session()->live_form_dispatchers, 1u);
    ov_form_resource_close(resource.resource);  // the dispatcher copied what it needs
    // Keeps the wrapper's destructor from closing the resource a second time.
    resource.resource = nullptr;

    ov_value sender = session_string(slots.session(), "mainWindow");
    dispatch_result result;
    // Control and event are given in capitals, yet match the form's "mainWindow" and "loaded". The
    // returned text takes its name from the sender value, not from the control ID passed here.
    EXPECT_EQ(ov_form_event_dispatcher_dispatch(dispatcher.get(), "MAINWINDOW", "LOADED", &sender,
                                                nullptr, nullptr, result.get(), error.get()),
              OV_VM_SESSION_OK)
        << error.message();
    EXPECT_TRUE(result.record.matched);
    EXPECT_TRUE(result.record.invoked);
    EXPECT_FALSE(result.record.skipped);
    // Stops the test before the value is read as a string when the call went wrong.
    ASSERT_TRUE(result.record.execution.ok);
    ASSERT_EQ(result.record.execution.value.kind, OV_VALUE_STRING);
    EXPECT_STREQ(ov_value_string_data(&result.record.execution.value), "loaded mainWindow");

    // The same record again: the first return value is released before the second call.
    const uint64_t before = live_values(slots.runtime());
    EXPECT_EQ(ov_form_event_dispatcher_dispatch(dispatcher.get(), "okButton", "clicked", &sender,
                                                nullptr, nullptr, result.get(), error.get()),
              OV_VM_SESSION_OK);
    EXPECT_TRUE(result.record.invoked);
    EXPECT_EQ(result.record.execution.value.kind, OV_VALUE_NULL);
    // The earlier reading counted the string "loaded mainWindow" still held by the result. This
    // dispatch released it, and the procedure returned NULL, which adds no live value, so the
    // count falls by exactly one.
    EXPECT_EQ(live_values(slots.runtime()), before - 1);

    // NULL pointers reach the routine as NULL values; values are lent, not taken.
    const ov_value seven = ov_value_integer(7);
    // Echo returns its third argument, so the 7 passed as form comes back while sender and event
    // are absent.
    EXPECT_EQ(ov_form_event_dispatcher_dispatch(dispatcher.get(), "nameBox", "textChanged", nullptr,
                                                nullptr, &seven, result.get(), error.get()),
              OV_VM_SESSION_OK);
    EXPECT_EQ(result.record.execution.value.kind, OV_VALUE_INTEGER);
    EXPECT_EQ(result.record.execution.value.as.integer, 7);
    // Now sender and event carry values and form does not. A NULL result shows that the arguments
    // are not shifted or mixed up.
    EXPECT_EQ(ov_form_event_dispatcher_dispatch(dispatcher.get(), "nameBox", "textChanged", &sender,
                                                &sender, nullptr, result.get(), error.get()),
              OV_VM_SESSION_OK);
    EXPECT_EQ(result.record.execution.value.kind, OV_VALUE_NULL);

    // Bindings without a callback run nothing and succeed.
    for (const char *control : {"okButton", "ghost"}) {
        // Picks the event by the control's first letter: okButton uses the unbound "keyDown",
        // ghost the optional "clicked" whose routine is not exported.
        const char *event = control[0] == 'o' ? "keyDown" : "clicked";
        EXPECT_EQ(ov_form_event_dispatcher_dispatch(dispatcher.get(), control, event, &sender,
                                                    nullptr, nullptr, result.get(), error.get()),
                  OV_VM_SESSION_OK)
            << control;
        // A skipped event still counts as matched, which sets it apart from a pair the form does
        // not bind at all.
        EXPECT_TRUE(result.record.matched);
        EXPECT_TRUE(result.record.skipped);
        EXPECT_FALSE(result.record.invoked);
        EXPECT_TRUE(result.record.execution.ok);
        EXPECT_EQ(result.record.execution.value.kind, OV_VALUE_NULL);
    }

    // A slot that raises keeps its ERROR value in the result.
    EXPECT_EQ(
        ov_form_event_dispatcher_dispatch(dispatcher.get(), "nameBox", "enterPressed", &sender,
                                          nullptr, nullptr, result.get(), error.get()),
        OV_VM_SESSION_RUNTIME_ERROR);
    // The routine did start, so invoked stays true and only execution.ok reports the failure.
    EXPECT_TRUE(result.record.invoked);
    EXPECT_FALSE(result.record.execution.ok);
    EXPECT_EQ(result.record.execution.value.kind, OV_VALUE_ERROR);
    EXPECT_STREQ(error.record.code, "OVVS7011");
    // The error record is optional for a dispatch: without one the status is returned just the
    // same.
    EXPECT_EQ(ov_form_event_dispatcher_dispatch(dispatcher.get(), "nameBox", "enterPressed",
                                                &sender, nullptr, nullptr, result.get(), nullptr),
              OV_VM_SESSION_RUNTIME_ERROR);

    // No binding for the pair.
    EXPECT_EQ(ov_form_event_dispatcher_dispatch(dispatcher.get(), "NoSuch", "clicked", &sender,
                                                nullptr, nullptr, result.get(), error.get()),
              OV_VM_SESSION_NOT_FOUND);
    // The message repeats the control and event as the caller wrote them.
    EXPECT_EQ(error.message(), "form 'MainForm' has no binding for NoSuch.clicked");
    EXPECT_STREQ(error.record.code, "OVVS7015");
    // The result still held the ERROR value of the failing slot, so this also checks that it is
    // reset when nothing matches.
    EXPECT_FALSE(result.record.matched);
    EXPECT_EQ(result.record.execution.value.kind, OV_VALUE_NULL);

    // Arguments.
    const char kRequired[] = "dispatcher, control ID, event name and result are required";
    // The call lacks only its result record; the NULL sender, event and form are allowed.
    EXPECT_EQ(ov_form_event_dispatcher_dispatch(dispatcher.get(), "okButton", "clicked", nullptr,
                                                nullptr, nullptr, nullptr, error.get()),
              OV_VM_SESSION_INVALID_ARGUMENT);
    EXPECT_EQ(error.message(), kRequired);
    EXPECT_EQ(ov_form_event_dispatcher_dispatch(nullptr, "okButton", "clicked", nullptr, nullptr,
                                                nullptr, result.get(), error.get()),
              OV_VM_SESSION_INVALID_ARGUMENT);
    EXPECT_EQ(ov_form_event_dispatcher_dispatch(dispatcher.get(), nullptr, "clicked", nullptr,
                                                nullptr, nullptr, result.get(), error.get()),
              OV_VM_SESSION_INVALID_ARGUMENT);
    EXPECT_EQ(error.message(), kRequired);

    // The value belongs to the session's runtime, so it is released, like the one held by the
    // result, before the session is destroyed below.
    ov_value_release(&sender);
    ov_form_dispatch_result_free(result.get());

    // The session cannot go while the dispatcher lives.
    EXPECT_EQ(slots.destroy(error.get()), OV_VM_SESSION_CALLBACKS_ACTIVE);
    EXPECT_EQ(error.message(), "session still has 4 live callback objects and 1 form dispatcher");
    ov_form_event_dispatcher_destroy(dispatcher.dispatcher);
    // The wrapper would otherwise destroy the same dispatcher again at the end of the scope.
    dispatcher.dispatcher = nullptr;
    EXPECT_EQ(slots.session()->live_callbacks, 0u);
    EXPECT_EQ(slots.session()->live_form_dispatchers, 0u);
    EXPECT_EQ(slots.destroy(error.get()), OV_VM_SESSION_OK);
}

// The sound form comes from slot_form and each case spoils one thing. Whatever creation had
// already bound must be given back, so both session counters have to read zero after each failure.
TEST(FormEventDispatcher, FailedCreationsLeaveTheSessionAsItWas) {
    slot_session slots(kSlots);
    ASSERT_NE(slots.session(), nullptr);
    // `change` edits the form before it is compiled. Status and message are compared only when
    // with_record is true.
    struct failure {
        const char *name;
        void (*change)(form_spec &);
        bool with_record;
        uint32_t status;
        std::string message;
    };
    // f[1].events[0] is okButton's "clicked" and f[2].events[1] is nameBox's "textChanged". The
    // messages name the module as the form spells it, hence 'APP.SLOTS' in the first case and
    // 'app.slots' in the second. The last case leaves the form unchanged, and it binds well in the
    // test above, so the missing error record alone makes it fail.
    const failure failures[] = {
        {"two-parameter slot", [](form_spec &f) { f[1].events[0].slot = "TwoArgs"; }, true,
         OV_VM_SESSION_FORM_BINDING_ERROR,
         "slot 'APP.SLOTS::TwoArgs' must accept sender, event and form"},
        {"required slot not exported", [](form_spec &f) { f[2].events[1].slot = "Hidden"; }, true,
         OV_VM_SESSION_SYMBOL_NOT_FOUND, "export 'app.slots::Hidden' was not found"},
        {"required slot in a module the session lacks",
         [](form_spec &f) { f[2].events[1].module = "app.other"; }, true,
         OV_VM_SESSION_SYMBOL_NOT_FOUND, "export 'app.other::Echo' was not found"},
        // Without a record the cause of the optional slot's absence cannot be seen.
        {"optional unexported slot without a record", [](form_spec &) {}, false, 0, ""},
    };
    for (const failure &f : failures) {
        SCOPED_TRACE(f.name);
        form_spec form = slot_form();
        f.change(form);
        // These forms open without complaint, because a resource is checked without knowing the
        // session. The mismatch with the module only shows when the dispatcher is created.
        resource_ptr resource(open_form(form));
        ASSERT_NE(resource.get(), nullptr);
        session_error error;
        EXPECT_EQ(ov_form_event_dispatcher_create(slots.session(), resource.get(),
                                                  f.with_record ? error.get() : nullptr),
                  nullptr);
        if (f.with_record) {
            EXPECT_EQ(error.record.status, f.status);
            EXPECT_EQ(error.message(), f.message);
        }
        EXPECT_EQ(slots.session()->live_callbacks, 0u);
        EXPECT_EQ(slots.session()->live_form_dispatchers, 0u);
    }

    session_error error;
    resource_ptr resource(open_form(slot_form()));
    EXPECT_EQ(ov_form_event_dispatcher_create(nullptr, resource.get(), error.get()), nullptr);
    EXPECT_EQ(error.message(), "session and verified form resource are required");
    EXPECT_STREQ(error.record.code, "OVVS7001");
    EXPECT_EQ(ov_form_event_dispatcher_create(slots.session(), nullptr, error.get()), nullptr);

    ov_form_event_dispatcher *elsewhere = nullptr;
    // The session was made on the test's own thread, so this one is foreign to it. Joining at once
    // means that `elsewhere` and `error` are read only after the thread has finished.
    std::thread([&] {
        elsewhere = ov_form_event_dispatcher_create(slots.session(), resource.get(), error.get());
    }).join();
    EXPECT_EQ(elsewhere, nullptr);
    EXPECT_EQ(error.record.status, OV_VM_SESSION_WRONG_THREAD);
    EXPECT_EQ(error.message(), "form dispatcher must be created on session owner thread");

    // A handle whose retained image no longer verifies.
    ov_form_resource *damaged = resource.get();
    // Flips the lowest bit of the last byte, which lies in the payload covered by the checksum.
    // Creation therefore verifies the image again and does not rely on the earlier open. `damaged`
    // is the same handle as `resource`, so no later step may expect a sound form from it.
    damaged->image[damaged->size - 1] ^= 1;
    EXPECT_EQ(ov_form_event_dispatcher_create(slots.session(), damaged, error.get()), nullptr);
    EXPECT_EQ(error.record.status, OV_VM_SESSION_FORM_BINDING_ERROR);
    EXPECT_EQ(error.message(), "form resource is not valid: form resource payload CRC-32 mismatch");
    EXPECT_EQ(slots.session()->live_callbacks, 0u);
    EXPECT_EQ(slots.session()->live_form_dispatchers, 0u);
}

// Zero bindings are a valid dispatcher, not a failed creation; a dispatch on it ends in the
// ordinary not-found result.
TEST(FormEventDispatcher, FormWithoutEventsFindsNothing) {
    slot_session slots(kSlots);
    ASSERT_NE(slots.session(), nullptr);
    form_spec f;
    f.add(0, OV_GUI_CONTROL_LABEL, "caption");
    resource_ptr resource(open_form(f));
    session_error error;
    dispatcher_ptr dispatcher(
        ov_form_event_dispatcher_create(slots.session(), resource.get(), error.get()));
    ASSERT_NE(dispatcher.get(), nullptr) << error.message();
    EXPECT_EQ(ov_form_event_dispatcher_binding_count(dispatcher.get()), 0u);
    dispatch_result result;
    EXPECT_EQ(ov_form_event_dispatcher_dispatch(dispatcher.get(), "caption", "clicked", nullptr,
                                                nullptr, nullptr, result.get(), error.get()),
              OV_VM_SESSION_NOT_FOUND);
    // The remaining calls take NULL, which cleanup code such as the wrappers above relies on.
    EXPECT_EQ(ov_form_event_dispatcher_binding_count(nullptr), 0u);
    ov_form_event_dispatcher_destroy(nullptr);
    ov_form_dispatch_result_init(nullptr);
    ov_form_dispatch_result_free(nullptr);
}

}  // namespace
