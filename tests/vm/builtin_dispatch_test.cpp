// Built-in dispatch, members and methods of module values, with fake modules installed in the
// module list: the routing order, failures with the module's code or its defaults, TRY/CATCH
// of a module failure, and the value tests behind TYPEOF and declared types.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "runtime/platform/platform.h"
#include "vm/builtins.h"
#include "vm/support/fake_modules.h"
#include "vm/support/ir_builder.h"
#include "vm/support/program_run.h"
#include "vm/types.h"

namespace {

using zt::fn_builder;
using zt::ir_builder;
using zt::module_fakes;
using zt::program_result;
using zt::reg;
using zt::run_program;

// ---------------------------------------------------------------------------
// Fake built-in modules, one per row of the list. Rows from g_first_claiming on claim
// g_claimed; a call succeeds with the row's label, or fails with details ("XMOD0001", "module
// said no"), bare (nothing set), or with an ERROR of its own.

enum fail_mode { SUCCEED, FAIL_WITH_DETAILS, FAIL_BARE, FAIL_WITH_ERROR };

constexpr int kRows = 15;
std::string g_claimed;
int g_first_claiming = 99;
fail_mode g_mode = SUCCEED;
std::string g_origin;

const char *const kLabels[kRows + 1] = {
    "",      "one",  "two", "three",  "four",   "five",     "six",      "seven",
    "eight", "nine", "ten", "eleven", "twelve", "thirteen", "fourteen", "fifteen"};

template <int Row>
bool claims(const char *name) {
    return Row >= g_first_claiming && ov_ascii_iequal(name, g_claimed.c_str());
}

// Sets the out value (a partial result on failure, which the interpreter must release).
template <int Row>
bool invoke(const ov_vm_module_call *call, const char *, const ov_value *, uint64_t, ov_value *out,
            ov_vm_module_failure *failure) {
    g_origin = call->origin != nullptr ? call->origin : "";
    *out = ov_value_string(g_mode == SUCCEED ? kLabels[Row] : "partial");
    if (g_mode == FAIL_WITH_DETAILS) {
        ov_vm_module_failure_set(failure, "XMOD0001", "module said no");
    } else if (g_mode == FAIL_WITH_ERROR) {
        const ov_source_location at{"module.zs", 0, 40, 2};
        failure->thrown = ov_value_error("XERR0002", &at, "thrown as it is");
    }
    return g_mode == SUCCEED;
}

template <int... Rows>
void add_rows(module_fakes &fakes, std::integer_sequence<int, Rows...>) {
    (
        [&] {
            ov_vm_module &m = fakes.add(kLabels[Rows + 1]);
            m.default_code = Rows % 2 == 0 ? "XDEF0001" : "XDEF0002";
            m.builtin_message = Rows % 3 == 0 ? nullptr : "default message";
            m.claims_builtin = claims<Rows + 1>;
            m.invoke_builtin = invoke<Rows + 1>;
        }(),
        ...);
}

void install_builtin_fakes(module_fakes &fakes) {
    add_rows(fakes, std::make_integer_sequence<int, kRows>{});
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
    install_builtin_fakes(fakes);
    g_claimed = "len";
    g_mode = SUCCEED;
    for (int first = 1; first <= kRows + 1; ++first) {
        SCOPED_TRACE("claimed from row " + std::to_string(first));
        g_first_claiming = first;
        fakes.install();  // an installation finds the routes again
        const ov_vm_module *route = ov_vm_module_for_builtin(ov_builtin_id_for_name("LEN"));
        EXPECT_STREQ(route != nullptr ? route->name : "", first <= kRows ? kLabels[first] : "");
        program_result result = call_once("len");
        ASSERT_TRUE(result.ok) << result.code << " " << result.text;
        // No module claims LEN after the last row: the virtual machine's own LEN answers.
        EXPECT_EQ(result.text, first <= kRows ? kLabels[first] : "3");
    }
    EXPECT_EQ(g_origin, "dispatch.zs");  // a module may resolve paths against the caller
    g_first_claiming = 99;
}

TEST(BuiltinDispatchTest, ModuleFailuresBecomeErrorsWithCodeOrDefault) {
    module_fakes fakes;
    install_builtin_fakes(fakes);
    g_claimed = "LEN";
    struct row {
        int first;
        fail_mode mode;
        const char *code;
        const char *text;
        int line;
    };
    const row rows[] = {
        {1, FAIL_WITH_DETAILS, "XMOD0001", "module said no", 3},
        {1, FAIL_BARE, "XDEF0001", "", 3},  // no default message either
        {2, FAIL_BARE, "XDEF0002", "default message", 3},
        {3, FAIL_BARE, "XDEF0001", "default message", 3},
        {4, FAIL_WITH_ERROR, "XERR0002", "thrown as it is", 40},
    };
    for (const row &r : rows) {
        SCOPED_TRACE("row " + std::to_string(r.first) + " mode " + std::to_string(r.mode));
        g_first_claiming = r.first;
        g_mode = r.mode;
        fakes.install();
        program_result result = call_once("LEN");
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.code, r.code);
        EXPECT_EQ(result.text, r.text);
        EXPECT_EQ(result.line, r.line);  // the call.builtin instruction (its argument is line 2)
        if (r.mode != FAIL_WITH_ERROR) {
            EXPECT_EQ(result.frames.size(), 1u);
        }
    }
    g_first_claiming = 99;
    g_mode = SUCCEED;
}

TEST(BuiltinDispatchTest, UnclaimedNamesThatAreNotOwnBuiltinsAreUnknown) {
    // With no module installed nothing claims SIGN or TOTP.
    for (const char *name : {"Sign", "totp"}) {
        program_result result = call_once(name);
        EXPECT_EQ(result.code, "OVR3010");
        EXPECT_EQ(result.text, std::string("unknown built-in routine '") + name + "'");
    }
}

TEST(BuiltinDispatchTest, TryCatchSeesTheModuleCode) {
    module_fakes fakes;
    g_claimed = "LEN";
    g_first_claiming = 4;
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
constexpr char kFile[] = "fake.file";

bool open_claims(const char *name) {
    return ov_ascii_iequal(name, "OPEN");
}

bool fake_open(const ov_vm_module_call *call, const char *, const ov_value *arguments, uint64_t,
               ov_value *out, ov_vm_module_failure *) {
    *out = zt::fake_resource(call->context, ov_value_string_data(&arguments[0]));
    return true;
}

bool ok_name(const char *name, ov_value *out, const char *label) {
    if (std::strcmp(name, "Ok") == 0) {
        *out = ov_value_string(label);
        return true;
    }
    return false;
}

template <const char *Label>
bool member(const ov_vm_module_call *, const ov_value *, const char *name, ov_value *out,
            ov_vm_module_failure *) {
    return ok_name(name, out, Label);
}

template <const char *Label>
bool method(const ov_vm_module_call *, const ov_value *, const char *name, const ov_value *,
            uint64_t, ov_value *out, ov_vm_module_failure *failure) {
    if (std::strcmp(name, "Err") == 0) {
        const ov_source_location at{"sync.module", 0, 40, 2};
        failure->thrown = ov_value_error("ZSC7123", &at, "channel closed");
        return false;
    }
    return ok_name(name, out, Label);
}

ov_vm_map_answer control_member(const ov_value *, const char *name, ov_value *out,
                                ov_vm_module_failure *) {
    if (std::strcmp(name, "Text") == 0) {
        *out = ov_value_string("from control");
        return OV_VM_MAP_DONE;
    }
    return std::strcmp(name, "Broken") == 0 ? OV_VM_MAP_FAILED : OV_VM_MAP_NOT_MINE;
}

ov_vm_map_answer control_method(const ov_value *, const char *name, const ov_value *, uint64_t,
                                ov_value *out, ov_vm_module_failure *failure) {
    if (std::strcmp(name, "Click") == 0) {
        *out = ov_value_string("clicked");
        return OV_VM_MAP_DONE;
    }
    if (std::strcmp(name, "Broken") == 0) {
        ov_vm_module_failure_set(failure, nullptr, "bad click");
        return OV_VM_MAP_FAILED;
    }
    return OV_VM_MAP_NOT_MINE;
}

template <uint32_t Type>
uint32_t type_of(const ov_value *) {
    return Type;
}

constexpr char kSyncLabel[] = "sync";
constexpr char kRecordLabel[] = "record";

// A value module owning "fake.<name>" resources: a member reader and a method caller when the
// code says so, failing with the module's defaults.
ov_vm_module &value_module(module_fakes &fakes, const char *name,
                           bool (*owns_value)(const ov_value *),
                           uint32_t (*value_type)(const ov_value *), const char *code,
                           const char *member_message, const char *method_message) {
    ov_vm_module &m = fakes.add(name);
    m.default_code = code;
    m.member_message = member_message;
    m.method_message = method_message;
    m.owns_value = owns_value;
    m.value_type = value_type;
    m.get_member = member_message != nullptr ? member<kRecordLabel> : nullptr;
    m.invoke_method = method_message != nullptr ? method<kRecordLabel> : nullptr;
    return m;
}

void install_value_fakes(module_fakes &fakes) {
    ov_vm_module &opener = fakes.add("opener");
    opener.claims_builtin = open_claims;
    opener.invoke_builtin = fake_open;
    ov_vm_module &sync = value_module(fakes, "sync", owns<kSync>, type_of<OV_TYPE_MUTEX>, "ZSC7000",
                                      "synchronization member access failed",
                                      "synchronization method invocation failed");
    sync.get_member = member<kSyncLabel>;
    sync.invoke_method = method<kSyncLabel>;
    value_module(fakes, "task", owns<kTask>, type_of<OV_TYPE_TASK>, "OVR3030",
                 "TASK member access failed", "TASK method invocation failed");
    value_module(fakes, "regex", owns<kRegex>, type_of<OV_TYPE_REGEX>, "ZRG1000", nullptr,
                 "compiled REGEX method invocation failed");
    value_module(fakes, "database", owns<kDatabase>, type_of<OV_TYPE_DATABASE>, "ZDB4100",
                 "database member access failed", "database method invocation failed");
    value_module(fakes, "graph", owns<kGraph>, type_of<OV_TYPE_GRAPH>, "ZGR5006",
                 "graph member access failed", "graph method invocation failed");
    value_module(fakes, "file", owns<kFile>, type_of<OV_TYPE_FILE>, "ZFI6000", nullptr, nullptr);
    ov_vm_module &controls = fakes.add("controls");
    controls.default_code = "ZFC5100";
    controls.member_message = "ComboBox member access failed";
    controls.method_message = "form control method invocation failed";
    controls.map_member = control_member;
    controls.map_method = control_method;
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
        {"fake.sync", false, "Ok", "", "sync"},
        {"fake.sync", false, "Count", "ZSC7000", "synchronization member access failed"},
        {"fake.task", false, "Status", "OVR3030", "TASK member access failed"},
        {"fake.database", false, "Ok", "", "record"},
        {"fake.database", false, "Tables", "ZDB4100", "database member access failed"},
        {"fake.graph", false, "Title", "ZGR5006", "graph member access failed"},
        {"fake.regex", false, "Pattern", "OVR3014",
         "member access requires MAP or OBJECT, received NATIVE_RESOURCE"},
        {"fake.sync", true, "Ok", "", "sync"},
        {"fake.sync", true, "Send", "ZSC7000", "synchronization method invocation failed"},
        {"fake.sync", true, "Err", "ZSC7123", "channel closed"},
        {"fake.task", true, "Ok", "", "record"},
        {"fake.task", true, "Join", "OVR3030", "TASK method invocation failed"},
        {"fake.regex", true, "Match", "ZRG1000", "compiled REGEX method invocation failed"},
        {"fake.database", true, "Query", "ZDB4100", "database method invocation failed"},
        {"fake.graph", true, "Plot", "ZGR5006", "graph method invocation failed"},
        {"fake.file", true, "Read", "OVR3014",
         "method call requires OBJECT or MAP receiver, received NATIVE_RESOURCE"},
        {"fake.unknown", false, "Ok", "OVR3014",
         "member access requires MAP or OBJECT, received NATIVE_RESOURCE"},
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
