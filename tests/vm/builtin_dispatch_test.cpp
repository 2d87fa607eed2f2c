// Built-in dispatch, members and methods of module values, with fake modules installed in the
// module table: the routing order, the error conventions of every module form, TRY/CATCH of a
// module failure, and the value tests behind TYPEOF and declared types.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/platform.h"
#include "vm/builtins.h"
#include "vm/support/fake_modules.h"
#include "vm/support/ir_builder.h"
#include "vm/support/program_run.h"

namespace {

using zt::fn_builder;
using zt::ir_builder;
using zt::module_fakes;
using zt::program_result;
using zt::reg;
using zt::run_program;

// ---------------------------------------------------------------------------
// Fake built-in modules. Rows from g_first_claiming on claim g_claimed; a call succeeds with the
// row's label, or fails with details ("XMOD0001", "module said no") or bare (nothing set).

enum fail_mode { SUCCEED, FAIL_WITH_DETAILS, FAIL_BARE };

std::string g_claimed;
int g_first_claiming = 99;
fail_mode g_mode = SUCCEED;
std::string g_origin;

const char *const kLabels[] = {
    "",       "sync",      "task",      "vorndb", "file", "regex", "script_io",  "first_run",
    "binary", "crypto_v2", "ws_server", "crypto", "totp", "url",   "statistics", "math"};

template <int Row>
bool claims(const char *name) {
    return Row >= g_first_claiming && ov_ascii_iequal(name, g_claimed.c_str());
}

// Sets the out value (a partial result on failure, which the interpreter must release).
template <int Row>
bool respond(ov_value *out) {
    *out = ov_value_string(g_mode == SUCCEED ? kLabels[Row] : "partial");
    return g_mode == SUCCEED;
}

bool detailed() {
    return g_mode == FAIL_WITH_DETAILS;
}

char *heap_message() {
    return detailed() ? ov_xstrdup("module said no") : nullptr;
}

bool fake_sync(ov_execution_context *, const char *, const ov_value *, uint64_t, ov_value *out,
               char *code, size_t capacity, char **message) {
    if (detailed()) {
        std::snprintf(code, capacity, "%s", "XMOD0001");
    }
    *message = heap_message();
    return respond<1>(out);
}

bool fake_task(const char *, const ov_value *, uint64_t, ov_value *out, char **message) {
    *message = heap_message();
    return respond<2>(out);
}

template <typename Record, uint32_t Status>
void fill(Record *record) {
    record->status = Status;
    if (detailed()) {
        std::snprintf(record->code, sizeof(record->code), "%s", "XMOD0001");
        record->message = ov_xstrdup("module said no");
    }
}

bool fake_vorndb(ov_execution_context *, const char *, const ov_value *, uint64_t,
                 const char *origin, ov_value *out, zarno_vorndb_error *error) {
    g_origin = origin != nullptr ? origin : "";
    fill<zarno_vorndb_error, 4>(error);
    return respond<3>(out);
}

bool fake_file(ov_execution_context *, const char *, const ov_value *, uint64_t, ov_value *out,
               zarno_file_error *error) {
    fill<zarno_file_error, 3>(error);
    return respond<4>(out);
}

bool fake_regex(ov_execution_context *, const char *, const ov_value *, uint64_t, ov_value *out,
                zarno_regex_error *error) {
    fill<zarno_regex_error, 4>(error);
    return respond<5>(out);
}

bool fake_script_io(ov_execution_context *, const char *, const ov_value *, uint64_t, ov_value *out,
                    zarno_script_io_error *error) {
    if (detailed()) {
        std::snprintf(error->code, sizeof(error->code), "%s", "XMOD0001");
        std::snprintf(error->message, sizeof(error->message), "%s", "module said no");
    }
    return respond<6>(out);
}

template <int Row>
bool fake_pair(ov_execution_context *, const char *, const ov_value *, uint64_t, ov_value *out,
               zarno_builtin_error *error) {
    if (detailed()) {
        error->code = "XMOD0001";
        error->message = "module said no";
    }
    return respond<Row>(out);
}

bool fake_binary(ov_execution_context *, const char *, const ov_value *, uint64_t, ov_value *out,
                 zarno_binary_error *error) {
    if (detailed()) {
        error->code = "XMOD0001";
        error->message = "module said no";
    }
    return respond<8>(out);
}

bool fake_url(ov_execution_context *, const char *, const ov_value *, uint64_t, ov_value *out,
              zarno_url_error *error) {
    fill<zarno_url_error, 15>(error);
    return respond<13>(out);
}

template <int Row, uint32_t Status>
uint32_t fake_status(const char *, const ov_value *, uint64_t, ov_value *out,
                     zarno_math_error *error) {
    fill<zarno_math_error, Status>(error);
    return respond<Row>(out) ? 0 : Status;
}

void install_builtin_fakes(module_fakes &fakes) {
    ov_vm_module_services &s = fakes.services;
    s.sync_is_builtin = claims<1>;
    s.sync_builtin_invoke = fake_sync;
    s.task_is_builtin = claims<2>;
    s.task_builtin_invoke = fake_task;
    s.vorndb_is_builtin = claims<3>;
    s.vorndb_builtin_invoke_at = fake_vorndb;
    s.file_is_builtin = claims<4>;
    s.file_builtin_invoke = fake_file;
    s.regex_is_builtin = claims<5>;
    s.regex_builtin_invoke = fake_regex;
    s.script_io_is_builtin = claims<6>;
    s.script_io_builtin_invoke = fake_script_io;
    s.first_run_is_builtin = claims<7>;
    s.first_run_builtin_invoke = fake_pair<7>;
    s.binary_is_builtin = claims<8>;
    s.binary_builtin_invoke = fake_binary;
    s.crypto_v2_is_builtin = claims<9>;
    s.crypto_v2_builtin_invoke = fake_pair<9>;
    s.ws_server_is_builtin = claims<10>;
    s.ws_server_builtin_invoke = fake_pair<10>;
    s.crypto_is_builtin = claims<11>;
    s.crypto_builtin_invoke = fake_pair<11>;
    s.totp_builtin_invoke = fake_pair<12>;
    s.url_is_builtin = claims<13>;
    s.url_builtin_invoke = fake_url;
    s.statistics_is_builtin = claims<14>;
    s.statistics_invoke = fake_status<14, 2>;
    s.math_is_scalar_builtin = claims<15>;
    s.math_invoke_scalar = fake_status<15, 3>;
    fakes.install();
}

// Main returns the call of `name` with one STRING argument.
program_result call_once(const char *name) {
    ir_builder b("dispatch.zs");
    fn_builder f = b.function("Main");
    f.at(f.block("entry"));
    f.ret(f.call_builtin(name, {f.string("abc")}));
    return run_program(b);
}

TEST(BuiltinDispatchTest, TheFirstModuleInRoutingOrderTakesTheName) {
    module_fakes fakes;
    for (int first = 1; first <= 16; ++first) {
        // TOTP is matched by name alone: the rows after it claim the name too.
        const char *name = first == 12 ? "totp" : "len";
        SCOPED_TRACE(std::string(name) + " claimed from row " + std::to_string(first));
        g_claimed = name;
        g_first_claiming = first;
        g_mode = SUCCEED;
        install_builtin_fakes(fakes);
        EXPECT_EQ(ov_vm_builtin_route(ov_builtin_id_for_name(name)), static_cast<uint32_t>(first));
        program_result result = call_once(name);
        ASSERT_TRUE(result.ok) << result.code << " " << result.text;
        // No module claims LEN from row 16 on: the virtual machine's own LEN answers.
        EXPECT_EQ(result.text, first == 16 ? "3" : kLabels[first]);
    }
    EXPECT_EQ(g_origin, "dispatch.zs");  // VornDB resolves paths against the calling module
    g_first_claiming = 99;
}

TEST(BuiltinDispatchTest, ModuleFailuresBecomeErrorsWithCodeOrDefault) {
    struct row {
        const char *module;
        const char *detailed_code;  // what the module's own code becomes
        const char *default_code;
        const char *default_message;
    };
    const row rows[] = {
        {"sync", "XMOD0001", "ZSC7000", "synchronization operation failed"},
        {"task", "OVR3030", "OVR3030", "named-thread inspection failed"},
        {"vorndb", "XMOD0001", "ZFD5000", "NOT_CONNECTED"},
        {"file", "XMOD0001", "ZFI6000", "OPEN_ERROR"},
        {"regex", "XMOD0001", "ZRG1000", "COMPILE_ERROR"},
        {"script_io", "XMOD0001", "ZSI1000", "Native resource creation failed"},
        {"first_run", "XMOD0001", "ZFR1000", "Application setup operation failed"},
        {"binary", "XMOD0001", "ZBY1000", "Binary operation failed"},
        {"crypto_v2", "XMOD0001", "ZCV2000", "Content cryptographic operation failed"},
        {"ws_server", "XMOD0001", "ZWS6000", "WebSocket service operation failed"},
        {"crypto", "XMOD0001", "ZCRYPTO1000", "Cryptographic operation failed"},
        {"totp", "XMOD0001", "ZTOTP1000", "TOTP generation failed"},
        {"url", "XMOD0001", "ZUR1000", "TIMEOUT"},
        {"statistics", "XMOD0001", "OVR3010", "TYPE_ERROR"},
        {"math", "XMOD0001", "OVR3010", "DOMAIN_ERROR"},
    };
    module_fakes fakes;
    for (int i = 0; i < 15; ++i) {
        const row &r = rows[i];
        const char *name = i + 1 == 12 ? "TOTP" : "LEN";
        g_claimed = name;
        g_first_claiming = i + 1;
        install_builtin_fakes(fakes);
        for (fail_mode mode : {FAIL_WITH_DETAILS, FAIL_BARE}) {
            SCOPED_TRACE(std::string(r.module) + (mode == FAIL_BARE ? " bare" : " detailed"));
            g_mode = mode;
            program_result result = call_once(name);
            EXPECT_FALSE(result.ok);
            EXPECT_EQ(result.code, mode == FAIL_BARE ? r.default_code : r.detailed_code);
            EXPECT_EQ(result.text, mode == FAIL_BARE ? r.default_message : "module said no");
            EXPECT_EQ(result.line, 3);  // the call.builtin instruction (its argument is line 2)
            EXPECT_EQ(result.frames.size(), 1u);
        }
    }
    g_first_claiming = 99;
    g_mode = SUCCEED;
}

TEST(BuiltinDispatchTest, UnclaimedNamesThatAreNotOwnBuiltinsAreUnknown) {
    // With the modules' own (unbuilt) table nothing claims SIGN or SUM.
    program_result result = call_once("Sign");
    EXPECT_EQ(result.code, "OVR3010");
    EXPECT_EQ(result.text, "unknown built-in routine 'Sign'");
    result = call_once("totp");
    EXPECT_EQ(result.code, "ZTOTP1000");
}

TEST(BuiltinDispatchTest, TryCatchSeesTheModuleCode) {
    module_fakes fakes;
    g_claimed = "LEN";
    g_first_claiming = 4;  // the file module
    g_mode = FAIL_WITH_DETAILS;
    install_builtin_fakes(fakes);
    ir_builder b;
    fn_builder f = b.function("Main");
    uint32_t e = f.slot("e", OV_IR_STORAGE_CATCH);
    uint32_t entry = f.block("entry"), catch_ = f.block("catch"), after = f.block("after");
    f.at(entry);
    f.try_enter(catch_, zt::none, after);
    f.print({f.call_builtin("LEN", {f.string("x")})});
    f.try_leave(after, 0);
    f.at(catch_);
    f.catch_bind(e);
    f.ret(f.load(e));
    f.at(after);
    f.ret(f.null());
    program_result result = run_program(b);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.kind, OV_VALUE_ERROR);
    EXPECT_EQ(result.code, "XMOD0001");
    EXPECT_EQ(result.text, "module said no");
    EXPECT_EQ(result.output, "");
    g_first_claiming = 99;
    g_mode = SUCCEED;
}

// ---------------------------------------------------------------------------
// Module values. A fake file module's OPEN makes a resource of the type its argument names;
// each module owns "fake.<module>" resources. Members and methods named "Ok" succeed; others
// fail without code or message, except the synchronisation method "Err", which fails with an
// ERROR value of its own.

template <const char *Type>
bool owns(const ov_value *value) {
    return zt::fake_resource_is(value, Type);
}

constexpr char kSync[] = "fake.sync";
constexpr char kTask[] = "fake.task";
constexpr char kRegex[] = "fake.regex";
constexpr char kDatabase[] = "fake.database";
constexpr char kGraph[] = "fake.graph";
constexpr char kImage[] = "fake.image";
constexpr char kWebsocket[] = "fake.websocket";
constexpr char kFile[] = "fake.file";

bool open_claims(const char *name) {
    return ov_ascii_iequal(name, "OPEN");
}

bool fake_open(ov_execution_context *context, const char *, const ov_value *arguments, uint64_t,
               ov_value *out, zarno_file_error *) {
    *out = zt::fake_resource(context, ov_value_string_data(&arguments[0]));
    return true;
}

bool ok_name(const char *name, ov_value *out, const char *label) {
    if (std::strcmp(name, "Ok") == 0) {
        *out = ov_value_string(label);
        return true;
    }
    return false;
}

bool sync_member(const ov_value *, const char *name, ov_value *out, char **) {
    return ok_name(name, out, "sync member");
}
bool task_member(const ov_value *, const char *name, ov_value *out, char **) {
    return ok_name(name, out, "task member");
}
template <typename Record>
bool record_member(const ov_value *, const char *name, ov_value *out, Record *) {
    return ok_name(name, out, "record member");
}
bool sync_method(ov_execution_context *, const ov_value *, const char *name, const ov_value *,
                 uint64_t, ov_value *out, char *, size_t, char **) {
    if (std::strcmp(name, "Err") == 0) {
        const ov_source_location at{"sync.module", 0, 40, 2};
        *out = ov_value_error("ZSC7123", &at, "channel closed");
        return false;
    }
    return ok_name(name, out, "sync method");
}
bool task_method(ov_execution_context *, const ov_value *, const char *name, const ov_value *,
                 uint64_t, ov_value *out, char *, size_t, char **) {
    return ok_name(name, out, "task method");
}
template <typename Record>
bool record_method(ov_execution_context *, const ov_value *, const char *name, const ov_value *,
                   uint64_t, ov_value *out, Record *) {
    return ok_name(name, out, "record method");
}

int control_member(const ov_value *, const char *name, ov_value *out, zarno_form_control_error *) {
    if (std::strcmp(name, "Text") == 0) {
        *out = ov_value_string("from control");
        return 1;
    }
    return std::strcmp(name, "Broken") == 0 ? 2 : 0;
}

int control_method(const ov_value *, const char *name, const ov_value *, uint64_t, ov_value *out,
                   zarno_form_control_error *error) {
    if (std::strcmp(name, "Click") == 0) {
        *out = ov_value_string("clicked");
        return 1;
    }
    if (std::strcmp(name, "Broken") == 0) {
        std::snprintf(error->message, sizeof(error->message), "%s", "bad click");
        return 2;
    }
    return 0;
}

const char *sync_type(const ov_value *value) {
    return owns<kSync>(value) ? "MUTEX" : nullptr;
}

void install_value_fakes(module_fakes &fakes) {
    ov_vm_module_services &s = fakes.services;
    s.file_is_builtin = open_claims;
    s.file_builtin_invoke = fake_open;
    s.sync_value_is = owns<kSync>;
    s.mutex_value_is = owns<kSync>;
    s.sync_value_type_name = sync_type;
    s.task_value_is = owns<kTask>;
    s.regex_value_is = owns<kRegex>;
    s.database_value_is = owns<kDatabase>;
    s.graph_value_is = owns<kGraph>;
    s.image_value_is = owns<kImage>;
    s.websocket_value_is = owns<kWebsocket>;
    s.file_value_is = owns<kFile>;
    s.sync_get_member = sync_member;
    s.task_get_member = task_member;
    s.database_get_member = record_member<zarno_database_error>;
    s.graph_get_member = record_member<zarno_graph_error>;
    s.image_get_member = record_member<zarno_image_error>;
    s.websocket_get_member = record_member<zarno_websocket_error>;
    s.sync_invoke = sync_method;
    s.task_invoke = task_method;
    s.regex_invoke = record_method<zarno_regex_error>;
    s.database_invoke = record_method<zarno_database_error>;
    s.graph_invoke = record_method<zarno_graph_error>;
    s.image_invoke = record_method<zarno_image_error>;
    s.websocket_invoke = record_method<zarno_websocket_error>;
    s.form_control_get_member = control_member;
    s.form_control_invoke = control_method;
    fakes.install();
}

struct value_row {
    const char *type;
    bool method;
    const char *name;
    const char *code;  // "" for success
    const char *text;
};

TEST(ModuleValuesTest, MembersAndMethodsReachTheOwningModule) {
    const value_row rows[] = {
        {"fake.sync", false, "Ok", "", "sync member"},
        {"fake.sync", false, "Count", "ZSC7000", "synchronization member access failed"},
        {"fake.task", false, "Status", "OVR3030", "TASK member access failed"},
        {"fake.database", false, "Ok", "", "record member"},
        {"fake.database", false, "Tables", "ZDB4100", "database member access failed"},
        {"fake.graph", false, "Title", "ZGR5006", "graph member access failed"},
        {"fake.image", false, "Width", "ZIM6106", "image member access failed"},
        {"fake.websocket", false, "State", "ZWS5010", "WebSocket member access failed"},
        {"fake.regex", false, "Pattern", "OVR3014",
         "member access requires MAP or OBJECT, received NATIVE_RESOURCE"},
        {"fake.sync", true, "Ok", "", "sync method"},
        {"fake.sync", true, "Send", "ZSC7000", "synchronization method invocation failed"},
        {"fake.sync", true, "Err", "ZSC7123", "channel closed"},
        {"fake.task", true, "Ok", "", "task method"},
        {"fake.task", true, "Join", "OVR3030", "TASK method invocation failed"},
        {"fake.regex", true, "Ok", "", "record method"},
        {"fake.regex", true, "Match", "ZRG1000", "compiled REGEX method invocation failed"},
        {"fake.database", true, "Query", "ZDB4100", "database method invocation failed"},
        {"fake.graph", true, "Plot", "ZGR5006", "graph method invocation failed"},
        {"fake.image", true, "Load", "ZIM6106", "image method invocation failed"},
        {"fake.websocket", true, "Send", "ZWS5010", "WebSocket method invocation failed"},
        {"fake.file", true, "Read", "OVR3014",
         "method call requires OBJECT or MAP receiver, received NATIVE_RESOURCE"},
    };
    module_fakes fakes;
    install_value_fakes(fakes);
    for (const value_row &r : rows) {
        SCOPED_TRACE(std::string(r.type) + (r.method ? " method " : " member ") + r.name);
        ir_builder b;
        fn_builder f = b.function("Main");
        f.at(f.block("entry"));
        reg resource = f.call_builtin("OPEN", {f.string(r.type)});
        f.ret(r.method ? f.call_method(resource, r.name) : f.member_get(resource, r.name));
        program_result result = run_program(b);
        EXPECT_EQ(result.code, r.code) << result.text;
        EXPECT_EQ(result.text, r.text);
    }
}

TEST(ModuleValuesTest, FormControlsAnswerBeforeMapKeys) {
    const value_row rows[] = {
        {"", false, "Text", "", "from control"},
        {"", false, "Broken", "ZFC5100", "ComboBox member access failed"},
        {"", false, "Other", "", "key value"},
        {"", true, "Click", "", "clicked"},
        {"", true, "Broken", "ZFC5100", "bad click"},
        {"", true, "Other", "OVR3015", "value is not a OVM code block"},
    };
    module_fakes fakes;
    install_value_fakes(fakes);
    for (const value_row &r : rows) {
        SCOPED_TRACE(std::string(r.method ? "method " : "member ") + r.name);
        ir_builder b;
        fn_builder f = b.function("Main");
        f.at(f.block("entry"));
        reg control = f.map({f.string("Other"), f.string("key value")});
        f.ret(r.method ? f.call_method(control, r.name) : f.member_get(control, r.name));
        program_result result = run_program(b);
        EXPECT_EQ(result.code, r.code) << result.text;
        EXPECT_EQ(result.text, r.text);
    }
}

TEST(ModuleValuesTest, TypeofAndDeclaredTypesAskTheModules) {
    struct row {
        const char *type;
        const char *typeof_text;
        const char *declared;  // the type of a local that receives the value
        const char *code;      // "" when the store is accepted
    };
    const row rows[] = {
        {"fake.sync", "MUTEX", "MUTEX", ""},
        {"fake.database", "DATABASE", "DATABASE", ""},
        {"fake.graph", "GRAPH", "DATABASE", "OVR3004"},
        {"fake.task", "TASK", "TASK", ""},
        {"fake.regex", "REGEX", "REGEX", ""},
        {"fake.file", "FILE", "FILE", ""},
        {"fake.unknown", "NATIVE_RESOURCE", "ANY", ""},
    };
    module_fakes fakes;
    install_value_fakes(fakes);
    for (const row &r : rows) {
        SCOPED_TRACE(r.type);
        ir_builder b;
        fn_builder f = b.function("Main");
        uint32_t held = f.local("held", r.declared);
        f.at(f.block("entry"));
        reg resource = f.call_builtin("OPEN", {f.string(r.type)});
        f.print({f.call_builtin("TYPEOF", {resource})});
        f.store(held, resource);
        f.ret(f.integer(0));
        program_result result = run_program(b);
        EXPECT_EQ(result.output, std::string(r.typeof_text) + "\n");
        EXPECT_EQ(result.code, r.code) << result.text;
    }
}

}  // namespace
