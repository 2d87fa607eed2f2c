// VM sessions and callbacks on a linked program of two modules: creation refusals, export and
// entry calls with every refusal, PUBLIC variables shared with the routines that declare them,
// owner-thread and reentrancy checks, counted callbacks and destruction.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime/native_module.h"
#include "vm/linker.h"
#include "vm/support/link_modules.h"
#include "vm/support/vm_harness.h"
#include "vm/vm_session.h"

namespace {

using zt::fn_builder;
using zt::import_row;
using zt::ir_builder;
using zt::link_error;
using zt::module_ptr;
using zt::module_spec;
using zt::reg;

// An error record that frees itself.
struct session_error {
    ov_vm_session_error record;
    // Initialising here means the destructor can free the record even when no call ever filled it.
    session_error() { ov_vm_session_error_init(&record); }
    ~session_error() { ov_vm_session_error_free(&record); }
    // The record owns its message text, so a copy would free the same text a second time.
    session_error(const session_error &) = delete;
    session_error &operator=(const session_error &) = delete;
    ov_vm_session_error *get() { return &record; }
    std::string code() const { return record.code; }
    // The message pointer is null as long as no error has been stored, and a std::string must not
    // be built from null, hence the empty text.
    std::string message() const { return record.message != nullptr ? record.message : ""; }
};

// A result that frees itself, with its error's code and message.
struct call_result {
    ov_vm_execution_result r{};
    // Takes over a result returned by value, so the wrapped call can be written inline and its
    // value is released at the end of the scope.
    explicit call_result(ov_vm_execution_result result) : r(result) {}
    ~call_result() { ov_vm_execution_result_free(&r); }
    call_result(const call_result &) = delete;
    call_result &operator=(const call_result &) = delete;
    std::string text() const { return zt::value_text(r.value); }
    // The code sits in the error node inside the result's value, not in the session's error
    // record. A result that holds an ordinary value gives an empty string, so comparing with a
    // code then simply fails.
    std::string code() const {
        const ov_error_node *error = ov_value_as_error(&r.value);
        return error != nullptr ? error->code : "";
    }
    std::string message() const {
        const ov_error_node *error = ov_value_as_error(&r.value);
        return error != nullptr && error->message != nullptr ? error->message : "";
    }
    std::string source() const {
        const ov_error_node *error = ov_value_as_error(&r.value);
        return error != nullptr && error->location.source_name != nullptr
                   ? error->location.source_name
                   : "";
    }
};

// What the host function "host.Reenter" saw when a routine of the session called it.
struct reentry_log {
    ov_vm_session *session = nullptr;
    uint32_t call_status = 0;
    std::string call_code;
    uint32_t public_status = 0;
    uint32_t destroy_status = 0;
    int calls = 0;
};
// A global, because host_reenter ignores the pointer it is passed and has no other way to find the
// session. The test resets it and sets the session before the call.
reentry_log g_reentry;

// Runs in the middle of a session call and tries an export call, a PUBLIC write and a destroy on
// the same session, noting how each one ends. It checks nothing itself: the outer test reads
// g_reentry once the call has returned. The result 7 shows there that the outer routine ran to its
// end.
ov_status host_reenter(ov_execution_context *, const ov_value *, uint64_t, ov_value *result,
                       ov_value *, void *) {
    ++g_reentry.calls;
    ov_vm_session_error error;
    ov_vm_session_error_init(&error);
    ov_vm_execution_result inner =
        ov_vm_session_call_export(g_reentry.session, "Lib", "Count", nullptr, 0, &error);
    // Saved now because the same error record is handed to the next two calls.
    g_reentry.call_status = error.status;
    const ov_error_node *node = ov_value_as_error(&inner.value);
    // The code is copied into a string before the result is freed, since the node belongs to that
    // result.
    g_reentry.call_code = node != nullptr ? node->code : "";
    ov_vm_execution_result_free(&inner);
    ov_value value = ov_value_integer(1);
    g_reentry.public_status =
        ov_vm_session_set_public(g_reentry.session, "App", "Db", &value, &error);
    g_reentry.destroy_status = ov_vm_session_destroy(g_reentry.session, &error);
    ov_vm_session_error_free(&error);
    *result = ov_value_integer(7);
    return OV_STATUS_OK;
}

const ov_native_function_descriptor kHostFunctions[] = {
    {sizeof(ov_native_function_descriptor), "Reenter", 0, 0, 0, host_reenter, nullptr},
};
const ov_native_module_descriptor *host_entry() {
    // Static, so the pointer returned stays valid after the function has returned.
    static const ov_native_module_descriptor descriptor = {sizeof(ov_native_module_descriptor),
                                                           OV_RUNTIME_ABI_VERSION,
                                                           "host",
                                                           "1.0.0",
                                                           1,
                                                           kHostFunctions,
                                                           nullptr,
                                                           nullptr,
                                                           nullptr};
    return &descriptor;
}
const ov_native_module_entry kHostEntries[] = {host_entry};
const ov_static_native_module_registry kHostRegistry = {
    sizeof(ov_static_native_module_registry), OV_STATIC_NATIVE_REGISTRY_ABI, 1, kHostEntries};

// Lib: global Counter (INTEGER); exports Add(a, b), procedure Bump (Counter + 1), Count
// (Counter), Fail (1 / 0) and class Shape.
module_ptr lib_module() {
    // Blocks are filled through at(), which picks the block that the following instructions go
    // into. Parameters are declared first and read with load().
    ir_builder b("lib.zs");
    b.global("Counter", "INTEGER");
    fn_builder add = b.function("Add");
    uint32_t x = add.param("a");
    uint32_t y = add.param("b");
    add.at(add.block("entry"));
    add.ret(add.binary("+", add.load(x), add.load(y)));
    fn_builder bump = b.function("Bump", OV_IR_PROCEDURE);
    bump.at(bump.block("entry"));
    reg counter = bump.load_global("Counter");
    reg one = bump.integer(1);
    bump.store_global("Counter", bump.binary("+", counter, one));
    bump.ret(bump.null());
    fn_builder count = b.function("Count");
    count.at(count.block("entry"));
    count.ret(count.load_global("Counter"));
    fn_builder fail = b.function("Fail");
    fail.at(fail.block("entry"));
    // The division is built as an instruction, so the error is raised when Fail runs and linking
    // still succeeds. The export test expects it as OVR3005.
    fail.ret(fail.binary("/", fail.integer(1), fail.integer(0)));
    b.klass("Shape");
    module_spec spec;
    spec.name = "Lib";
    // The order matters: InfoAndExports reads session->exports by index and expects Add at 0 and
    // Shape at 4. An export added here also changes the total of 7 that test expects.
    spec.exports = {{"Add"},
                    {"Bump", OV_MODULE_SYMBOL_PROCEDURE},
                    {"Count"},
                    {"Fail"},
                    {"Shape", OV_MODULE_SYMBOL_CLASS}};
    return zt::link_module(b, spec);
}

// App: global Db (INTEGER); Main (not exported) calls Lib::Count, declares PUBLIC Db and
// returns it; Twice(x) is unexported and has a parameter; exported Reenter calls the host.
module_ptr app_module() {
    ir_builder b("app.zs");
    b.global("Db", "INTEGER");
    fn_builder main = b.function("Main");
    // The slot has the name of the global, and with PUBLIC storage it stands for the same
    // variable. Main therefore returns whatever the host or SetDb last put in Db, although it
    // never stores anything itself.
    uint32_t db = main.slot("Db", OV_IR_STORAGE_PUBLIC, "INTEGER");
    main.at(main.block("entry"));
    // The 0 is the position in spec.imports below, where Lib::Count is the first row; Reenter uses
    // 1 for the host row. Reordering the rows without changing these numbers would call the wrong
    // import. The result of Count is dropped.
    main.call_import(0, "Count", "function");
    main.ret(main.load(db));
    fn_builder twice = b.function("Twice");
    uint32_t x = twice.param("x");
    twice.at(twice.block("entry"));
    twice.ret(twice.binary("*", twice.load(x), twice.integer(2)));
    fn_builder reenter = b.function("Reenter");
    reenter.at(reenter.block("entry"));
    reenter.ret(reenter.call_import(1, "Reenter", "native"));
    // SetDb writes Db as a global while Main reads it through a PUBLIC slot, so the two together
    // show that both ways lead to one variable.
    fn_builder set_db = b.function("SetDb", OV_IR_PROCEDURE);
    uint32_t value = set_db.param("value");
    set_db.at(set_db.block("entry"));
    set_db.store_global("Db", set_db.load(value));
    set_db.ret(set_db.null());
    module_spec spec;
    spec.name = "App";
    spec.imports = {import_row("Lib", "Count"),
                    import_row("host", "Reenter", OV_MODULE_SYMBOL_NATIVE)};
    // Main and Twice are left out on purpose: ov_vm_session_call_entry can still reach them, while
    // ov_vm_session_has_export does not report Main.
    spec.exports = {{"Reenter"}, {"SetDb", OV_MODULE_SYMBOL_PROCEDURE}};
    return zt::link_module(b, spec);
}

// Passed to the harness so that the VM is created with the registry that holds the "host" module.
void with_host_registry(ov_vm_config *config) {
    config->registry = &kHostRegistry;
}

class SessionTest : public ::testing::Test {
protected:
    SessionTest() : h(with_host_registry) {
        lib = lib_module();
        app = app_module();
        linker = zt::new_linker();
        link_error error;
        // Bound before App is added and linked, because App imports host::Reenter and linking has
        // to resolve that import.
        EXPECT_EQ(ov_vm_linker_bind_native(linker.get(), "host", "Reenter", "host", "Reenter",
                                           error.get()),
                  0u);
        EXPECT_EQ(zt::add_and_link(linker.get(), {&lib, &app}, error.get()), 0u) << error.message();
    }
    ~SessionTest() override {
        session_error error;
        // Runs after each test of the fixture, also after one that never opened a session, so
        // destroying null must report OK. A test that leaves a live callback behind fails here,
        // since the session then refuses to go.
        EXPECT_EQ(ov_vm_session_destroy(session, error.get()), OV_VM_SESSION_OK) << error.message();
    }

    // Keeps the session in the fixture so that the destructor destroys it. A second call in one
    // test would overwrite the pointer and lose the first session. The check is an EXPECT because
    // gtest allows ASSERT only in functions returning void, so callers assert on the returned
    // pointer themselves.
    ov_vm_session *open(const ov_vm_session_config *config = nullptr) {
        session_error error;
        // The module is named "App"; the lower-case spelling also checks that the primary module
        // is found without regard to case.
        session = ov_vm_session_create(h.vm, linker.get(), "app", config, error.get());
        EXPECT_NE(session, nullptr) << error.message();
        return session;
    }

    // A STRING in the session's runtime.
    ov_value session_string(const char *text) {
        // A string is made in the runtime of the context that is entered at that moment. Without
        // the enter it would belong to the default runtime and be refused as foreign. The caller
        // releases the value.
        ov_execution_context *context = ov_vm_context(h.vm);
        EXPECT_EQ(ov_execution_context_enter(context), OV_STATUS_OK);
        ov_value value = ov_value_string(text);
        EXPECT_EQ(ov_execution_context_leave(context), OV_STATUS_OK);
        return value;
    }

    // Members are destroyed from the bottom up once the destructor's body has ended the session:
    // first the linker, then the modules, and the VM last. The VM has to outlast the session
    // because ov_vm_destroy answers BUSY while one exists.
    zt::vm_harness h;
    module_ptr lib;
    module_ptr app;
    zt::linker_ptr linker;
    ov_vm_session *session = nullptr;
};

TEST_F(SessionTest, CreationRefusals) {
    zt::linker_ptr unlinked = zt::new_linker();
    ov_vm_session_config small;
    ov_vm_session_config_init(&small);
    small.size = 4;
    ov_vm_session_config future;
    ov_vm_session_config_init(&future);
    // The current version is 0x00010001, so this one differs in its upper half.
    future.abi = 0x00020000;
    struct row {
        const char *name;
        ov_vm *vm;
        const ov_vm_linker *linker;
        const char *primary;
        const ov_vm_session_config *config;
        uint32_t status;
        const char *message;
    };
    const row rows[] = {
        {"no vm", nullptr, linker.get(), "App", nullptr, 1,
         "VM, linked module set and primary module are required"},
        {"no linker", h.vm, nullptr, "App", nullptr, 1,
         "VM, linked module set and primary module are required"},
        {"empty primary", h.vm, linker.get(), "", nullptr, 1,
         "VM, linked module set and primary module are required"},
        {"unlinked", h.vm, unlinked.get(), "App", nullptr, 3,
         "module linker has not completed successfully"},
        {"unknown primary", h.vm, linker.get(), "Web", nullptr, 4,
         "primary module 'Web' is not present in the linked set"},
        {"short configuration", h.vm, linker.get(), "App", &small, 2,
         "unsupported OVM session configuration ABI"},
        {"future ABI", h.vm, linker.get(), "App", &future, 2,
         "unsupported OVM session configuration ABI"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        session_error error;
        EXPECT_EQ(ov_vm_session_create(r.vm, r.linker, r.primary, r.config, error.get()), nullptr);
        EXPECT_EQ(error.record.status, r.status);
        // Appending the status as one digit works because this table only has statuses 1 to 4:
        // status 3 gives "OVVS7003".
        EXPECT_EQ(error.code(), "OVVS700" + std::to_string(r.status));
        EXPECT_EQ(error.message(), r.message);
    }
    // A refused creation must not leave a session registered with the VM, which would then keep
    // the VM from being destroyed.
    EXPECT_EQ(ov_vm_internal_session_count(h.vm), 0u);

    // Off the owner thread.
    session_error error;
    ov_vm_session *other = nullptr;
    // Joined at once, so the captured locals outlive the thread and its writes are visible to the
    // checks that follow.
    std::thread([&] {
        other = ov_vm_session_create(h.vm, linker.get(), "App", nullptr, error.get());
    }).join();
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(error.record.status, OV_VM_SESSION_WRONG_THREAD);
    // rfind with position 0 matches only at the start of the text. The rest of the message is a
    // thread id that changes from run to run.
    EXPECT_EQ(error.message().rfind("session must be created on VM owner thread ", 0), 0u);
}

TEST_F(SessionTest, OlderConfigurationKeepsTheChecksOn) {
    // A record that ends after its ABI field, from a caller built against ABI 1.0.
    ov_vm_session_config config;
    ov_vm_session_config_init(&config);
    // The size stops right behind abi, so the two switches set to 0 below lie outside the record
    // as declared. The session must ignore them and use its defaults of 1.
    config.size = offsetof(ov_vm_session_config, abi) + sizeof(uint32_t);
    config.abi = 0x00010000;
    config.enforce_owner_thread = 0;
    config.check_argument_runtime = 0;
    ASSERT_NE(open(&config), nullptr);
    // The session keeps a configuration of its own, brought up to the current ABI and full size,
    // rather than the short one it was given.
    EXPECT_EQ(session->config.abi, OV_VM_SESSION_ABI_VERSION);
    EXPECT_EQ(session->config.size, sizeof(ov_vm_session_config));
    EXPECT_EQ(session->config.enforce_owner_thread, 1);
    EXPECT_EQ(session->config.check_argument_runtime, 1);
    EXPECT_TRUE(ov_vm_session_abi_is_compatible(0x00010000));
    // Compatibility goes one way: an older 1.0 caller is accepted by 1.1, a caller built against a
    // newer 1.2 is not.
    EXPECT_FALSE(ov_vm_session_abi_is_compatible(0x00010002));
    EXPECT_EQ(ov_vm_session_abi_version(), 0x00010001u);
}

TEST_F(SessionTest, InfoAndExports) {
    ASSERT_NE(open(), nullptr);
    ov_vm_session_info info{};
    // The caller states the size of its record before the call. One byte less, as tried further
    // down, makes the call return false.
    info.size = sizeof info;
    ASSERT_TRUE(ov_vm_session_get_info(session, &info));
    EXPECT_STREQ(info.primary_module_name, "App");
    EXPECT_STREQ(info.image_name, "linked::App");
    EXPECT_EQ(info.owner_thread_id, ov_platform_current_thread_id());
    // Five exports of Lib and two of App: the count covers the whole linked set, not just the
    // primary module.
    EXPECT_EQ(info.export_count, 7u);
    EXPECT_EQ(info.executing, 0);
    info.size -= 1;
    EXPECT_FALSE(ov_vm_session_get_info(session, &info));

    EXPECT_TRUE(ov_vm_session_has_export(session, "lib", "ADD", OV_MODULE_SYMBOL_FUNCTION));
    // Name and kind must both match: Add exists, but as a FUNCTION.
    EXPECT_FALSE(ov_vm_session_has_export(session, "Lib", "Add", OV_MODULE_SYMBOL_PROCEDURE));
    EXPECT_TRUE(ov_vm_session_has_export(session, "Lib", "Shape", OV_MODULE_SYMBOL_CLASS));
    EXPECT_FALSE(ov_vm_session_has_export(session, "App", "Main", OV_MODULE_SYMBOL_FUNCTION));
    // Lib was added to the linker first, so its exports come first, in the order of its spec.
    EXPECT_EQ(session->exports[0].parameter_count, 2u);
    EXPECT_STREQ(session->exports[0].qualified_name, "Lib::Add");
    // Index 4 is Shape, a class, which has no routine to call.
    EXPECT_EQ(session->exports[4].routine, nullptr);

    EXPECT_TRUE(ov_vm_session_is_owner_thread(session));
    EXPECT_FALSE(ov_vm_session_is_busy(session));
    EXPECT_EQ(ov_vm_session_runtime(session), ov_vm_runtime(h.vm));
    EXPECT_EQ(ov_vm_session_context(session), ov_vm_context(h.vm));
    EXPECT_EQ(ov_vm_session_context(nullptr), nullptr);
    EXPECT_EQ(ov_vm_internal_session_count(h.vm), 1u);
    // The refusal leaves the VM intact, so the fixture can still destroy the session and then the
    // harness.
    EXPECT_EQ(ov_vm_destroy(h.vm), OV_STATUS_BUSY);
}

TEST_F(SessionTest, ExportCallsAndTheirRefusals) {
    ASSERT_NE(open(), nullptr);
    const ov_value two[] = {ov_value_integer(2), ov_value_integer(3)};
    {
        session_error error;
        call_result sum(ov_vm_session_call_export(session, "LIB", "add", two, 2, error.get()));
        EXPECT_EQ(sum.r.ok, 1) << sum.message();
        EXPECT_EQ(sum.text(), "5");
        // An INTEGER result also becomes the exit code; the refused and failing calls below give
        // 1.
        EXPECT_EQ(sum.r.exit_code, 5);
        EXPECT_EQ(error.record.status, 0u);
        // Add counts as the first completed call. Of the eight calls in the table below only Fail
        // gets as far as running, which gives the 2 checked after the loop.
        EXPECT_EQ(session->completed_calls, 1u);
    }
    ov_value foreign = ov_value_string("elsewhere");  // the default runtime
    // The array borrows foreign, which is released once, after the loop. It stands at index 1, and
    // the message counts from 1, hence "argument 2".
    const ov_value mixed[] = {ov_value_integer(1), foreign};
    struct row {
        const char *name;
        const char *module;
        const char *symbol;
        const ov_value *arguments;
        uint64_t count;
        uint32_t status;
        const char *message;
        const char *result_message;
    };
    // The error record names the export concerned, while the error in the result often has a more
    // general text, so each row holds both. A null message marks the row where the routine itself
    // fails. A null argument array is refused only together with a count above 0: Fail is called
    // with null and 0 and runs.
    const row rows[] = {
        {"unknown export", "Lib", "Nope", nullptr, 0, 5, "export 'Lib::Nope' was not found",
         "requested exported callback was not found"},
        {"no symbol", "Lib", nullptr, nullptr, 0, 1,
         "session, module name and symbol name are required",
         "session, module name and symbol name are required"},
        {"class", "Lib", "Shape", nullptr, 0, 6,
         "export 'Lib::Shape' is not a FUNCTION or PROCEDURE", "requested export is not callable"},
        {"too few", "Lib", "Add", two, 1, 7, "export 'Lib::Add' expects 2 arguments but received 1",
         "callback argument count does not match the exported routine"},
        {"one expected", "Lib", "Count", two, 1, 7,
         "export 'Lib::Count' expects 0 arguments but received 1",
         "callback argument count does not match the exported routine"},
        {"no array", "Lib", "Add", nullptr, 2, 1, "callback argument array is required",
         "callback argument array is required"},
        {"foreign runtime", "Lib", "Add", mixed, 2, 12,
         "argument 2 belongs to a different Zarno runtime",
         "callback argument belongs to a different Zarno runtime"},
        {"runtime error", "Lib", "Fail", nullptr, 0, 11, nullptr, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        session_error error;
        call_result result(ov_vm_session_call_export(session, r.module, r.symbol, r.arguments,
                                                     r.count, error.get()));
        EXPECT_EQ(result.r.ok, 0);
        EXPECT_EQ(result.r.exit_code, 1);
        EXPECT_EQ(error.record.status, r.status);
        if (r.message != nullptr) {
            EXPECT_EQ(error.message(), r.message);
            EXPECT_EQ(result.code(), error.code());
            EXPECT_EQ(result.message(), r.result_message);
            // The source is the session's primary module, even though the rows call into Lib.
            EXPECT_EQ(result.source(), "App");
        } else {
            // The routine's own error comes back; the record names its code and message.
            EXPECT_EQ(result.code(), "OVR3005");
            EXPECT_EQ(error.code(), "OVVS7011");
            // The two codes differ on purpose: the result carries the routine's own error, while
            // the record says OVVS7011 for a failed run and puts the routine's code in front of
            // its message.
            EXPECT_EQ(error.message(), "OVR3005: " + result.message());
        }
    }
    ov_value_release(&foreign);
    // Refusals run nothing; the failing routine did run.
    EXPECT_EQ(session->completed_calls, 2u);

    // Globals persist from call to call.
    const ov_value zero = ov_value_integer(0);
    // Counter reads as NULL until something is stored in it, so it gets a number before Bump adds
    // to it. Two calls then take it from 0 to 1 to 2. The null last argument shows that the error
    // record may be left out.
    ASSERT_EQ(ov_vm_session_set_public(session, "Lib", "Counter", &zero, nullptr), 0u);
    for (int i = 0; i < 2; ++i) {
        call_result bumped(ov_vm_session_call_export(session, "Lib", "Bump", nullptr, 0, nullptr));
        EXPECT_EQ(bumped.r.ok, 1) << bumped.message();
        // A PROCEDURE gives NULL as its value, so success has to be read from ok.
        EXPECT_EQ(bumped.r.value.kind, OV_VALUE_NULL);
    }
    call_result counted(ov_vm_session_call_export(session, "Lib", "Count", nullptr, 0, nullptr));
    EXPECT_EQ(counted.text(), "2");
}

TEST_F(SessionTest, EntryCalls) {
    ASSERT_NE(open(), nullptr);
    const ov_value zero = ov_value_integer(0);
    // Gives Db a known value, so the rows that run Main can expect "0" instead of NULL.
    ASSERT_EQ(ov_vm_session_set_public(session, "App", "Db", &zero, nullptr), 0u);
    struct row {
        const char *name;
        const char *module;
        const char *routine;
        uint32_t status;
        const char *text;  // the result, or the error message
    };
    // A null module means the primary one, and a null or empty routine name means Main. Lib::Count
    // returns NULL because nothing in this test stores into Counter. Twice is found although it is
    // not exported and is refused for its parameter alone, since an entry call passes no
    // arguments.
    const row rows[] = {
        {"Main of the primary module, unexported", nullptr, nullptr, 0, "0"},
        {"empty routine name", "app", "", 0, "0"},
        {"an export of another module", "Lib", "count", 0, "NULL"},
        {"an unexported routine with a parameter", "App", "Twice", 7,
         "export 'App::Twice' expects 1 argument but received 0"},
        {"an export with a parameter", "App", "SetDb", 7,
         "export 'App::SetDb' expects 1 argument but received 0"},
        {"no such routine", "App", "Start", 5, "export 'App::Start' was not found"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        session_error error;
        call_result result(ov_vm_session_call_entry(session, r.module, r.routine, error.get()));
        EXPECT_EQ(error.record.status, r.status);
        if (r.status == 0) {
            EXPECT_EQ(result.r.ok, 1) << result.message();
            EXPECT_EQ(result.text(), r.text);
        } else {
            EXPECT_EQ(result.r.ok, 0);
            EXPECT_EQ(error.message(), r.text);
        }
    }
}

TEST_F(SessionTest, PublicVariablesAreTheRoutinesVariables) {
    ASSERT_NE(open(), nullptr);
    session_error error;
    ov_value seven = ov_value_integer(7);
    ASSERT_EQ(ov_vm_session_set_public(session, "app", "DB", &seven, error.get()), 0u)
        << error.message();
    // Main reads Db through its PUBLIC slot.
    call_result main(ov_vm_session_call_entry(session, nullptr, nullptr, error.get()));
    EXPECT_EQ(main.text(), "7") << main.message();

    // A routine's store through the global is what the host reads.
    const ov_value forty[] = {ov_value_integer(40)};
    call_result set(ov_vm_session_call_export(session, "App", "SetDb", forty, 1, error.get()));
    ASSERT_EQ(set.r.ok, 1) << set.message();
    // Starts at -1 so that a call that reports success without writing its output would show up in
    // the next check.
    ov_value read = ov_value_integer(-1);
    ASSERT_EQ(ov_vm_session_get_public(session, "App", "Db", &read, error.get()), 0u);
    EXPECT_EQ(zt::value_text(read), "40");
    // Released before it serves as output again, so a value held in it is not lost.
    ov_value_release(&read);
    EXPECT_EQ(ov_vm_session_get_public(session, "Lib", "Counter", &read, error.get()), 0u);
    // Declared INTEGER but never stored to in this test: the read succeeds and gives NULL, unlike
    // an unknown name, which fails with status 15.
    EXPECT_EQ(read.kind, OV_VALUE_NULL);

    // Made in the session's own runtime, so assigning it fails because of its type and not because
    // of where it comes from.
    ov_value text = session_string("seven");
    // Also a STRING meant for an INTEGER variable, yet its row expects status 12 and not 11: the
    // runtime is checked before the type.
    ov_value foreign = ov_value_string("elsewhere");
    enum { kGet, kGetWithoutOutput, kSet };
    struct row {
        const char *name;
        int operation;
        const char *module;
        const char *variable;
        const ov_value *value;
        uint32_t status;
        const char *message;
    };
    // A missing variable gives status 15 both ways, but only the read names it in the message.
    const row rows[] = {
        {"unknown variable", kGet, "App", "Nope", nullptr, 15,
         "PUBLIC variable 'App::Nope' is unavailable"},
        {"no output", kGetWithoutOutput, "App", "Db", nullptr, 1,
         "PUBLIC output value is required"},
        {"empty name", kGet, "App", "", nullptr, 1,
         "session, module and PUBLIC variable names are required"},
        {"no input", kSet, "App", "Db", nullptr, 1, "PUBLIC input value is required"},
        {"wrong type", kSet, "App", "Db", &text, 11,
         "cannot assign STRING to INTEGER variable 'App::Db'"},
        {"foreign runtime", kSet, "App", "Db", &foreign, 12,
         "PUBLIC value belongs to a different Zarno runtime"},
        {"no module", kSet, nullptr, "Db", &seven, 1,
         "session, module and PUBLIC variable names are required"},
        {"unknown on set", kSet, "Lib", "Nope", &seven, 15, "cannot assign PUBLIC widget variable"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        session_error failure;
        uint32_t status = 0;
        if (r.operation == kSet) {
            status =
                ov_vm_session_set_public(session, r.module, r.variable, r.value, failure.get());
        } else {
            // The -1 tells the two kinds of read apart: kGet must turn it into NULL, while
            // kGetWithoutOutput never passes it on, so it stays an INTEGER.
            ov_value out = ov_value_integer(-1);
            status = ov_vm_session_get_public(session, r.module, r.variable,
                                              r.operation == kGet ? &out : nullptr, failure.get());
            // A failed read leaves NULL in the output it was given.
            EXPECT_EQ(out.kind, r.operation == kGet ? OV_VALUE_NULL : OV_VALUE_INTEGER);
        }
        EXPECT_EQ(status, r.status);
        EXPECT_EQ(failure.record.status, r.status);
        EXPECT_EQ(failure.message(), r.message);
    }
    ov_value_release(&text);
    ov_value_release(&foreign);
    // Refused writes left the value alone.
    call_result again(ov_vm_session_call_entry(session, "App", "Main", error.get()));
    EXPECT_EQ(again.text(), "40");
}

TEST_F(SessionTest, OtherThreadsAreRefused) {
    ASSERT_NE(open(), nullptr);
    session_error create_error;
    // Created on the owner thread, so that the other thread can try the invoke by itself.
    ov_vm_callback *callback = ov_vm_callback_create(session, "Lib", "Count", create_error.get());
    ASSERT_NE(callback, nullptr);
    // The thread only records what it gets, and the checks run after the join. The braces set each
    // status to 0, so a step that was skipped fails its check for 8.
    struct seen {
        uint32_t call, entry, get, set, create, invoke, destroy;
        std::string call_code, call_message, invoke_code;
    } s{};
    std::thread([&] {
        session_error error;
        call_result call(
            ov_vm_session_call_export(session, "Lib", "Count", nullptr, 0, error.get()));
        s.call = error.record.status;
        s.call_code = call.code();
        s.call_message = call.message();
        call_result entry(ov_vm_session_call_entry(session, nullptr, nullptr, error.get()));
        s.entry = error.record.status;
        ov_value value = ov_value_integer(1);
        s.get = ov_vm_session_get_public(session, "App", "Db", &value, error.get());
        s.set = ov_vm_session_set_public(session, "App", "Db", &value, error.get());
        // Creation reports failure by returning null, so the status is taken only then; a handle
        // would give 0 and fail the check.
        s.create = ov_vm_callback_create(session, "Lib", "Count", error.get()) == nullptr
                       ? error.record.status
                       : 0;
        call_result invoked(ov_vm_callback_invoke(callback, nullptr, 0, error.get()));
        s.invoke = error.record.status;
        s.invoke_code = invoked.code();
        // The callback is still alive at this point, which alone would refuse the destroy with
        // CALLBACKS_ACTIVE. The expected 8 shows that the thread is checked first.
        s.destroy = ov_vm_session_destroy(session, error.get());
    }).join();
    EXPECT_EQ(s.call, 8u);
    EXPECT_EQ(s.call_code, "OVVS7008");
    EXPECT_EQ(s.call_message, "callback invoked from a non-owner thread");
    EXPECT_EQ(s.entry, 8u);
    EXPECT_EQ(s.get, 8u);
    EXPECT_EQ(s.set, 8u);
    EXPECT_EQ(s.create, 8u);
    EXPECT_EQ(s.invoke, 8u);
    EXPECT_EQ(s.invoke_code, "OVVS7008");
    EXPECT_EQ(s.destroy, 8u);
    EXPECT_FALSE(ov_vm_session_is_owner_thread(nullptr));
    // Has to come before the fixture's destructor, which cannot destroy a session with a live
    // callback.
    ov_vm_callback_release(callback);
}

TEST_F(SessionTest, ReentrantCallsAreRefused) {
    ASSERT_NE(open(), nullptr);
    // The log is global and would otherwise keep the counts and statuses of an earlier run of this
    // test in the same process.
    g_reentry = reentry_log{};
    g_reentry.session = session;
    session_error error;
    call_result outer(
        ov_vm_session_call_export(session, "App", "Reenter", nullptr, 0, error.get()));
    // The refusals inside the host function stay there: the outer call still succeeds with the
    // host's 7.
    EXPECT_EQ(outer.r.ok, 1) << outer.message();
    EXPECT_EQ(outer.text(), "7");
    EXPECT_EQ(g_reentry.calls, 1);
    EXPECT_EQ(g_reentry.call_status, OV_VM_SESSION_BUSY);
    EXPECT_EQ(g_reentry.call_code, "OVVS7009");
    EXPECT_EQ(g_reentry.public_status, OV_VM_SESSION_BUSY);
    EXPECT_EQ(g_reentry.destroy_status, OV_VM_SESSION_BUSY);
    // Only the outer call counts; the refused inner one does not.
    EXPECT_EQ(session->completed_calls, 1u);
    EXPECT_FALSE(ov_vm_session_is_busy(session));
}

// While ov_vm_execute runs, a debug hook tries the session.
struct busy_probe {
    ov_vm_session *session = nullptr;
    uint32_t status = 0;
    std::string message;
    bool done = false;
};
busy_probe g_probe;

// Acts on the first ENTER event after a session has been set. The hook belongs to the VM and can
// fire without a session, hence the null check.
int probe_hook(ov_vm *, const ov_vm_debug_event *event, ov_vm_debug_cursor *, void *) {
    if (event->kind == OV_VM_DEBUG_ENTER && !g_probe.done && g_probe.session != nullptr) {
        // Set before the call, so the probe runs once even if the call should bring the hook back
        // in.
        g_probe.done = true;
        ov_vm_session_error error;
        ov_vm_session_error_init(&error);
        ov_vm_execution_result result =
            ov_vm_session_call_export(g_probe.session, "Lib", "Count", nullptr, 0, &error);
        g_probe.status = error.status;
        g_probe.message = error.message != nullptr ? error.message : "";
        ov_vm_execution_result_free(&result);
        ov_vm_session_error_free(&error);
    }
    return 0;
}

void with_probe(ov_vm_config *config) {
    config->debug_hook = probe_hook;
}

// Here the machine is busy with a run that did not start from the session, and the session must
// still refuse. The test does without the fixture because it needs a VM with the debug hook, so it
// destroys the session itself.
TEST(SessionBusyTest, AnExecutionOfTheMachineBlocksSessionCalls) {
    // Lib imports nothing, so it links alone and the VM needs no host registry.
    module_ptr lib = lib_module();
    zt::linker_ptr linker = zt::new_linker();
    link_error link;
    ASSERT_EQ(zt::add_and_link(linker.get(), {&lib}, link.get()), 0u);
    zt::vm_harness h(with_probe);
    session_error error;
    ov_vm_session *session = ov_vm_session_create(h.vm, linker.get(), "Lib", nullptr, error.get());
    ASSERT_NE(session, nullptr) << error.message();
    g_probe = busy_probe{};
    g_probe.session = session;
    ir_builder b("plain.zs");
    fn_builder main = b.function("Main");
    main.at(main.block("entry"));
    main.ret(main.integer(0));
    zt::loaded_module plain(b);
    // The plain module runs directly on the VM, outside the linked set, and must finish normally
    // even though the hook's call was refused during it.
    EXPECT_EQ(h.run(plain).ok, 1);
    EXPECT_TRUE(g_probe.done);
    EXPECT_EQ(g_probe.status, OV_VM_SESSION_BUSY);
    EXPECT_EQ(g_probe.message, "VM is already executing another entry or session callback");
    // Cleared before the destroy, so the hook cannot reach a session that is gone.
    g_probe.session = nullptr;
    EXPECT_EQ(ov_vm_session_destroy(session, error.get()), 0u);
}

TEST_F(SessionTest, CallbacksAreCountedHandles) {
    ASSERT_NE(open(), nullptr);
    session_error error;
    struct refusal {
        const char *module;
        const char *symbol;
        uint32_t status;
        const char *message;
    };
    // The messages repeat the names as the caller spelled them: "lib::Missing" keeps its
    // lower-case module.
    const refusal refusals[] = {
        {"Lib", "Shape", 6, "export 'Lib::Shape' is not callable"},
        {"lib", "Missing", 5, "export 'lib::Missing' was not found"},
        {nullptr, "Add", 1, "session, module name and symbol name are required"},
    };
    for (const refusal &r : refusals) {
        SCOPED_TRACE(r.message);
        EXPECT_EQ(ov_vm_callback_create(session, r.module, r.symbol, error.get()), nullptr);
        EXPECT_EQ(error.record.status, r.status);
        EXPECT_EQ(error.message(), r.message);
    }

    ov_vm_callback *add = ov_vm_callback_create(session, "lib", "ADD", error.get());
    ov_vm_callback *bump = ov_vm_callback_create(session, "Lib", "Bump", error.get());
    ASSERT_NE(add, nullptr);
    ASSERT_NE(bump, nullptr);
    // The record still held the last refusal; a successful creation sets it back to 0.
    EXPECT_EQ(error.record.status, 0u);
    EXPECT_EQ(session->live_callbacks, 2u);
    ov_vm_callback_info info{};
    info.size = sizeof info;
    ASSERT_TRUE(ov_vm_callback_get_info(add, &info));
    // The callback reports the declared spelling, although it was asked for as "lib" and "ADD".
    EXPECT_STREQ(info.module_name, "Lib");
    EXPECT_STREQ(info.symbol, "Add");
    EXPECT_STREQ(info.target_name, "Add");
    EXPECT_EQ(info.kind, OV_MODULE_SYMBOL_FUNCTION);
    EXPECT_EQ(info.parameter_count, 2u);
    ASSERT_TRUE(ov_vm_callback_get_info(bump, &info));
    EXPECT_EQ(info.kind, OV_MODULE_SYMBOL_PROCEDURE);
    info.size = 4;
    EXPECT_FALSE(ov_vm_callback_get_info(bump, &info));

    const ov_value two[] = {ov_value_integer(20), ov_value_integer(22)};
    call_result sum(ov_vm_callback_invoke(add, two, 2, error.get()));
    EXPECT_EQ(sum.text(), "42");
    call_result arity(ov_vm_callback_invoke(add, two, 1, error.get()));
    EXPECT_EQ(error.record.status, OV_VM_SESSION_ARITY_MISMATCH);
    EXPECT_EQ(arity.code(), "OVVS7007");
    call_result invalid(ov_vm_callback_invoke(nullptr, nullptr, 0, error.get()));
    EXPECT_EQ(error.record.status, OV_VM_SESSION_INVALID_ARGUMENT);
    EXPECT_EQ(error.message(), "valid callback bridge is required");
    EXPECT_EQ(invalid.code(), "OVVS7001");
    // Without a callback there is no session whose primary module could serve as the source, so a
    // fixed name is used.
    EXPECT_EQ(invalid.source(), "<native-callback>");

    // A session with live callbacks cannot be destroyed.
    EXPECT_EQ(ov_vm_session_destroy(session, error.get()), OV_VM_SESSION_CALLBACKS_ACTIVE);
    EXPECT_EQ(error.message(), "session still has 2 live callback objects and 0 form dispatchers");
    ov_vm_callback_release(bump);
    EXPECT_EQ(ov_vm_session_destroy(session, error.get()), OV_VM_SESSION_CALLBACKS_ACTIVE);
    EXPECT_EQ(error.message(), "session still has 1 live callback object and 0 form dispatchers");
    // Set by hand to get the wording for one dispatcher. It must go back to 0, or the fixture's
    // destroy would be refused as well.
    session->live_form_dispatchers = 1;
    EXPECT_EQ(ov_vm_session_destroy(session, error.get()), OV_VM_SESSION_CALLBACKS_ACTIVE);
    EXPECT_EQ(error.message(), "session still has 1 live callback object and 1 form dispatcher");
    session->live_form_dispatchers = 0;

    // Two retains and three releases free it once and count it down once.
    EXPECT_EQ(ov_vm_callback_retain(add), add);
    EXPECT_EQ(ov_vm_callback_retain(add), add);
    ov_vm_callback_release(add);
    ov_vm_callback_release(add);
    EXPECT_EQ(session->live_callbacks, 1u);
    ov_vm_callback_release(add);
    EXPECT_EQ(session->live_callbacks, 0u);
    EXPECT_EQ(ov_vm_callback_retain(nullptr), nullptr);
    ov_vm_callback_release(nullptr);
}

// The native form returns an ov_status and splits the outcome over two outputs, one for the value
// and one for the error. An error raised by the routine gives NATIVE_ERROR; a call refused before
// it runs gives INVALID_ARGUMENT.
TEST_F(SessionTest, CallbacksInNativeShape) {
    ASSERT_NE(open(), nullptr);
    session_error error;
    ov_vm_callback *add = ov_vm_callback_create(session, "Lib", "Add", error.get());
    ov_vm_callback *fail = ov_vm_callback_create(session, "Lib", "Fail", error.get());
    ASSERT_NE(add, nullptr);
    ASSERT_NE(fail, nullptr);
    const ov_value two[] = {ov_value_integer(1), ov_value_integer(2)};
    struct row {
        const char *name;
        ov_vm_callback *callback;
        uint64_t count;
        ov_status status;
        const char *value;  // text of the value or the error's code
    };
    const row rows[] = {
        {"returns", add, 2, OV_STATUS_OK, "3"},
        {"throws", fail, 0, OV_STATUS_NATIVE_ERROR, "OVR3005"},
        {"arity", add, 0, OV_STATUS_INVALID_ARGUMENT, "OVVS7007"},
        {"no callback", nullptr, 0, OV_STATUS_INVALID_ARGUMENT, "OVVS7001"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Both outputs start at -1 so that one left untouched is noticed: after the call the one
        // that does not apply must be NULL.
        ov_value value = ov_value_integer(-1);
        ov_value thrown = ov_value_integer(-1);
        EXPECT_EQ(ov_vm_callback_invoke_native(r.callback, two, r.count, &value, &thrown),
                  r.status);
        if (r.status == OV_STATUS_OK) {
            EXPECT_EQ(zt::value_text(value), r.value);
            EXPECT_EQ(thrown.kind, OV_VALUE_NULL);
        } else {
            EXPECT_EQ(value.kind, OV_VALUE_NULL);
            const ov_error_node *node = ov_value_as_error(&thrown);
            // An ASSERT, because the next line reads through the node.
            ASSERT_NE(node, nullptr);
            EXPECT_STREQ(node->code, r.value);
        }
        ov_value_release(&value);
        ov_value_release(&thrown);
    }
    ov_vm_callback_release(add);
    ov_vm_callback_release(fail);
}

TEST(SessionRecordsTest, NamesAndPrintedErrors) {
    // 17 lies just past INTERNAL_ERROR, the highest status named here, and shows the fallback
    // name.
    const std::pair<uint32_t, const char *> names[] = {
        {0, "OK"}, {9, "BUSY"}, {13, "CALLBACKS_ACTIVE"}, {16, "INTERNAL_ERROR"}, {17, "UNKNOWN"}};
    for (const auto &[status, name] : names) {
        EXPECT_STREQ(ov_vm_session_status_name(status), name);
    }
    session_error error;
    // A fresh record has status 0, and printing it writes nothing.
    EXPECT_EQ(capture_stream([&](FILE *out) { ov_vm_session_error_print(error.get(), out); }), "");
    // Returns the status it stores, and the code is 7000 plus that status: 13 gives OVVS7013.
    EXPECT_EQ(session_error_set(error.get(), 13, "%s", "still busy"),
              OV_VM_SESSION_CALLBACKS_ACTIVE);
    EXPECT_EQ(error.code(), "OVVS7013");
    EXPECT_EQ(capture_stream([&](FILE *out) { ov_vm_session_error_print(error.get(), out); }),
              "session: error OVVS7013: still busy\n");
    // Freeing leaves a record that can be used again, with its size still set. The wrapper's
    // destructor frees it once more at the end, so a repeated free has to work.
    ov_vm_session_error_free(error.get());
    EXPECT_EQ(error.record.size, sizeof(ov_vm_session_error));
    // Only the status is set, with no code or message, so printing falls back to OVVS7000 and to
    // the status name, which for 21 is UNKNOWN.
    error.record.status = 21;
    EXPECT_EQ(capture_stream([&](FILE *out) { ov_vm_session_error_print(error.get(), out); }),
              "session: error OVVS7000: UNKNOWN\n");
    // A message longer than any buffer is kept whole.
    const std::string long_name(700, 'x');
    // The finished message has 723 characters: 8 before the name, 700 for the name and 15 after
    // it.
    session_error_set(error.get(), 5, "export '%s' was not found", long_name.c_str());
    EXPECT_EQ(error.message(), "export '" + long_name + "' was not found");
}

}  // namespace
