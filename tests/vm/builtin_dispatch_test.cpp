// Built-in dispatch, members and methods of module values, with fake modules installed in the
// module list: calls through the id's entry, the count checked from the row, the refusal of an
// id served twice, failures with the module's code or its defaults, TRY/CATCH of a module
// failure, and the value tests behind TYPEOF and declared types.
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
// Fake built-in modules. A module serves built-ins through entries of ids of the built-in table;
// a call succeeds with the module's label, or fails with details ("XMOD0001", "module said
// no"), bare (nothing set), or with an ERROR of its own.

enum fail_mode { SUCCEED, FAIL_WITH_DETAILS, FAIL_BARE, FAIL_WITH_ERROR };

fail_mode g_mode = SUCCEED;
std::string g_origin;
std::string g_spelling;
int g_calls = 0;

// Sets the out value (a partial result on failure, which the interpreter must release).
template <const char *Label>
bool serve(const ov_vm_module_call *call, const ov_value *, uint64_t, ov_value *out,
           ov_vm_module_failure *failure) {
    ++g_calls;
    const char *origin = ov_vm_module_call_origin(call);
    g_origin = origin != nullptr ? origin : "";
    g_spelling = call->name;
    *out = ov_value_string(g_mode == SUCCEED ? Label : "partial");
    if (g_mode == FAIL_WITH_DETAILS) {
        ov_vm_module_failure_set(failure, "XMOD0001", "module said no");
    } else if (g_mode == FAIL_WITH_ERROR) {
        const ov_source_location at{"module.zs", 0, 40, 2};
        failure->thrown = ov_value_error("XERR0002", &at, "thrown as it is");
    }
    return g_mode == SUCCEED;
}

constexpr char kSigns[] = "signs";
constexpr char kTotps[] = "totps";
constexpr char kOther[] = "other";

const ov_vm_builtin_entry kSignEntries[] = {{OV_BUILTIN_ID_SIGN, serve<kSigns>},
                                            OV_VM_BUILTINS_END};
const ov_vm_builtin_entry kTotpEntries[] = {{OV_BUILTIN_ID_TOTP, serve<kTotps>},
                                            {OV_BUILTIN_ID_ZCONNECTED, serve<kTotps>},
                                            {OV_BUILTIN_ID_ROUND, serve<kTotps>},
                                            OV_VM_BUILTINS_END};
const ov_vm_builtin_entry kOtherSign[] = {{OV_BUILTIN_ID_SIGN, serve<kOther>}, OV_VM_BUILTINS_END};
const ov_vm_builtin_entry kOtherLen[] = {{OV_BUILTIN_ID_LEN, serve<kOther>}, OV_VM_BUILTINS_END};
const ov_vm_builtin_entry kBeyond[] = {{OV_BUILTIN_COUNT + 1, serve<kOther>}, OV_VM_BUILTINS_END};

// SIGN served by "signs" and TOTP, ZCONNECTED and ROUND by "totps", whose failure defaults are
// given.
void install_builtin_fakes(module_fakes &fakes, const char *default_message = "default message") {
    ov_vm_module &signs = fakes.add("signs");
    signs.default_code = "XDEF0001";
    signs.builtin_message = default_message;
    signs.builtins = kSignEntries;
    ov_vm_module &totps = fakes.add("totps");
    totps.default_code = "XDEF0002";
    totps.builtins = kTotpEntries;
    ASSERT_TRUE(fakes.install());
}

// Main returns the call of `name` with `count` (0 to 3) STRING arguments.
program_result call_once(const char *name, int count = 1) {
    ir_builder b("dispatch.zs");
    fn_builder f = b.function("Main");
    f.at(f.block("entry"));
    reg call = 0;
    if (count == 0) {
        call = f.call_builtin(name, {});
    } else {
        const reg a = f.string("abc");  // line 2, the call line 3 when it is the only argument
        if (count == 1) {
            call = f.call_builtin(name, {a});
        } else {
            const reg b = f.string("abc");
            call = count == 2 ? f.call_builtin(name, {a, b})
                              : f.call_builtin(name, {a, b, f.string("abc")});
        }
    }
    f.ret(call);
    return run_program(b);
}

TEST(BuiltinDispatchTest, ACallReachesTheModuleThatServesItsId) {
    module_fakes fakes;
    install_builtin_fakes(fakes);
    g_mode = SUCCEED;
    const struct {
        const char *name;
        const char *module;  // "" for the virtual machine's own
        const char *text;
    } rows[] = {
        {"sign", "signs", "signs"},
        {"Totp", "totps", "totps"},
        {"LEN", "", "3"},  // no module serves LEN: the virtual machine's own answers
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const ov_vm_module *server = ov_vm_module_for_builtin(ov_builtin_id_for_name(r.name));
        EXPECT_STREQ(server != nullptr ? server->name : "", r.module);
        program_result result = call_once(r.name);
        ASSERT_TRUE(result.ok) << result.code << " " << result.text;
        EXPECT_EQ(result.text, r.text);
    }
    EXPECT_EQ(g_spelling, "Totp");        // messages name the call as written
    EXPECT_EQ(g_origin, "dispatch.zs");   // a module may resolve paths against the caller
}

TEST(BuiltinDispatchTest, TheCountIsCheckedFromTheRowBeforeTheCall) {
    module_fakes fakes;
    install_builtin_fakes(fakes);
    g_mode = SUCCEED;
    const struct {
        const char *name;
        int count;
        const char *text;
    } rows[] = {
        {"Sign", 2, "Sign() expects exactly 1 argument"},
        {"TOTP", 0, "TOTP() expects 1 to 2 arguments"},
        {"ROUND", 3, "ROUND() expects 1 to 2 arguments"},
        {"zconnected", 1, "zconnected() expects no arguments"},
        {"AADD", 1, "AADD() expects exactly 2 arguments"},
        {"EVAL", 0, "EVAL() expects at least 1 argument"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        g_calls = 0;
        program_result result = call_once(r.name, r.count);
        EXPECT_EQ(result.code, "OVR3010");
        EXPECT_EQ(result.text, r.text);
        EXPECT_EQ(g_calls, 0);  // the module never sees a count outside its row
    }
    EXPECT_TRUE(call_once("round", 2).ok);
}

TEST(BuiltinDispatchTest, AnIdServedTwiceOrOutsideTheTableIsRefusedWhenInstalled) {
    const struct {
        const ov_vm_builtin_entry *entries;
        std::string refusal;
    } rows[] = {
        {kOtherSign, "built-in SIGN (id 39) is served twice: by signs and by other"},
        {kOtherLen, "built-in LEN (id 2) is served twice: by the virtual machine and by other"},
        {kBeyond, "module 'other' serves built-in id " + std::to_string(OV_BUILTIN_COUNT + 1) +
                      ", which the built-in table does not have"},
    };
    g_mode = SUCCEED;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.refusal);
        module_fakes fakes;
        install_builtin_fakes(fakes);
        fakes.add("other").builtins = r.entries;
        std::string refusal;
        EXPECT_FALSE(fakes.install(&refusal));
        EXPECT_EQ(refusal, r.refusal);
        // The list installed before stays.
        program_result result = call_once("SIGN");
        EXPECT_EQ(result.text, "signs");
    }
}

TEST(BuiltinDispatchTest, ModuleFailuresBecomeErrorsWithCodeOrDefault) {
    struct row {
        const char *name;
        fail_mode mode;
        const char *default_message;
        const char *code;
        const char *text;
        int line;
    };
    const row rows[] = {
        {"SIGN", FAIL_WITH_DETAILS, "default message", "XMOD0001", "module said no", 3},
        {"SIGN", FAIL_BARE, "default message", "XDEF0001", "default message", 3},
        {"SIGN", FAIL_BARE, nullptr, "XDEF0001", "", 3},  // no default message either
        {"TOTP", FAIL_BARE, nullptr, "XDEF0002", "", 3},
        {"TOTP", FAIL_WITH_ERROR, nullptr, "XERR0002", "thrown as it is", 40},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.name) + " mode " + std::to_string(r.mode));
        module_fakes fakes;
        install_builtin_fakes(fakes, r.default_message);
        g_mode = r.mode;
        program_result result = call_once(r.name);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.code, r.code);
        EXPECT_EQ(result.text, r.text);
        EXPECT_EQ(result.line, r.line);  // the call.builtin instruction (its argument is line 2)
        if (r.mode != FAIL_WITH_ERROR) {
            EXPECT_EQ(result.frames.size(), 1u);
        }
    }
    g_mode = SUCCEED;
}

// SIGN answering 7, or failing in the mode's way.
bool serve_number(const ov_vm_module_call *, const ov_value *, uint64_t, ov_value *out,
                  ov_vm_module_failure *failure) {
    ++g_calls;
    if (g_mode == FAIL_WITH_DETAILS) {
        ov_vm_module_failure_set(failure, "XMOD0001", "module said no");
        return false;
    }
    *out = ov_value_integer(7);
    return true;
}

// A pure entry is called where the call stands in a run of fused instructions; when it cannot
// answer there (it failed, or its answer is a heap value, which the run never holds), the call
// instruction calls it again the usual way. An entry that is not pure is called once, the usual
// way, every time.
TEST(BuiltinDispatchTest, PureEntriesAreCalledInPlaceAndAgainWhenTheyCannotAnswerThere) {
    static const ov_vm_builtin_entry kPureNumber[] = {
        {OV_BUILTIN_ID_SIGN, serve_number, OV_VM_BUILTIN_PURE}, OV_VM_BUILTINS_END};
    static const ov_vm_builtin_entry kPureText[] = {
        {OV_BUILTIN_ID_SIGN, serve<kSigns>, OV_VM_BUILTIN_PURE}, OV_VM_BUILTINS_END};
    static const ov_vm_builtin_entry kPlainNumber[] = {{OV_BUILTIN_ID_SIGN, serve_number},
                                                       OV_VM_BUILTINS_END};
    const struct {
        const char *name;
        const ov_vm_builtin_entry *entries;
        fail_mode mode;
        int calls;
        const char *text;  // the result, or the error's code
    } rows[] = {
        {"pure, answered in place", kPureNumber, SUCCEED, 1, "7"},
        {"pure, failing", kPureNumber, FAIL_WITH_DETAILS, 2, "XMOD0001"},
        {"pure, answering a text", kPureText, SUCCEED, 2, "signs"},
        {"not pure", kPlainNumber, SUCCEED, 1, "7"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        module_fakes fakes;
        ov_vm_module &m = fakes.add("signs");
        m.default_code = "XDEF0001";
        m.builtins = r.entries;
        ASSERT_TRUE(fakes.install());
        g_mode = r.mode;
        g_calls = 0;
        ir_builder b;
        fn_builder f = b.function("Main");
        f.at(f.block("entry"));
        f.ret(f.call_builtin("SIGN", {f.integer(-3)}));
        program_result result = run_program(b);
        EXPECT_EQ(g_calls, r.calls);
        EXPECT_EQ(result.ok ? result.text : result.code, r.text);
    }
    g_mode = SUCCEED;
}

// SQRT of an INTEGER or a NUMBER is answered in the run, without a call, only when the entry
// that serves it says its answer is the interpreter's (OV_VM_BUILTIN_NUMBER); a negative root
// and any other entry get the call. (ABS is the virtual machine's own.)
TEST(BuiltinDispatchTest, NumberEntriesOfSqrtAreAnsweredInTheRun) {
    static const ov_vm_builtin_entry kNumber[] = {
        {OV_BUILTIN_ID_SQRT, serve_number, OV_VM_BUILTIN_PURE | OV_VM_BUILTIN_NUMBER},
        OV_VM_BUILTINS_END};
    static const ov_vm_builtin_entry kPure[] = {
        {OV_BUILTIN_ID_SQRT, serve_number, OV_VM_BUILTIN_PURE}, OV_VM_BUILTINS_END};
    const struct {
        const ov_vm_builtin_entry *entries;
        double argument;
        bool integer;  // the argument as an INTEGER
        int calls;
        const char *text;
    } rows[] = {
        {kNumber, 2.25, false, 0, "1.5"},
        {kNumber, 0.0, false, 0, "0"},
        {kNumber, -2.25, false, 1, "7"},
        {kNumber, 9, true, 0, "3"},
        {kNumber, -4, true, 1, "7"},
        {kPure, 2.25, false, 1, "7"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE("SQRT(" + std::to_string(r.argument) + ")" +
                     (r.entries == kPure ? ", pure only" : ""));
        module_fakes fakes;
        fakes.add("roots").builtins = r.entries;
        ASSERT_TRUE(fakes.install());
        g_mode = SUCCEED;
        g_calls = 0;
        ir_builder b;
        fn_builder f = b.function("Main");
        f.at(f.block("entry"));
        const reg argument = r.integer ? f.integer(static_cast<int64_t>(r.argument))
                                       : f.number(r.argument);
        f.ret(f.call_builtin("SQRT", {argument}));
        program_result result = run_program(b);
        EXPECT_EQ(g_calls, r.calls);
        EXPECT_EQ(result.ok ? result.text : result.code, r.text);
    }
}

TEST(BuiltinDispatchTest, IdsNoModuleServesAreUnknownBuiltins) {
    // With no module installed nothing serves SIGN or TOTP.
    for (const char *name : {"Sign", "totp"}) {
        program_result result = call_once(name);
        EXPECT_EQ(result.code, "OVR3010");
        EXPECT_EQ(result.text, std::string("unknown built-in routine '") + name + "'");
    }
}

TEST(BuiltinDispatchTest, TryCatchSeesTheModuleCode) {
    module_fakes fakes;
    install_builtin_fakes(fakes);
    g_mode = FAIL_WITH_DETAILS;
    ir_builder b;
    fn_builder f = b.function("Main");
    uint32_t e = f.slot("e", OV_IR_STORAGE_CATCH);
    uint32_t entry = f.block("entry"), catch_ = f.block("catch"), after = f.block("after");
    f.at(entry);
    f.try_enter(catch_, zt::none, after);
    f.print({f.call_builtin("SIGN", {f.string("x")})});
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
    g_mode = SUCCEED;
}

// ---------------------------------------------------------------------------
// Module values. A fake file module's OPEN makes a resource of the type its first argument names;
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

// OPEN of a STRING and anything: a resource of the type the STRING names.
bool fake_open(const ov_vm_module_call *call, const ov_value *arguments, uint64_t, ov_value *out,
               ov_vm_module_failure *) {
    *out = zt::fake_resource(call->context, ov_value_string_data(&arguments[0]));
    return true;
}

const ov_vm_builtin_entry kOpenEntries[] = {{OV_BUILTIN_ID_OPEN, fake_open}, OV_VM_BUILTINS_END};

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
    fakes.add("opener").builtins = kOpenEntries;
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
        reg resource = f.call_builtin("OPEN", {f.string(r.type), f.string("r")});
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
        reg resource = f.call_builtin("OPEN", {f.string(r.type), f.string("r")});
        f.print({f.call_builtin("TYPEOF", {resource})});
        f.store(held, resource);
        f.ret(f.integer(0));
        program_result result = run_program(b);
        EXPECT_EQ(result.output, std::string(r.typeof_text) + "\n");
        EXPECT_EQ(result.code, r.code) << result.text;
    }
}

}  // namespace
