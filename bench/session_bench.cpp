// Creating a persistent session on a linked program of three modules, the cost every web-gui
// bundle, every backend worker and every bundle with database components pays once per
// session: joining the modules into one session image, encoding it, loading it back (verify
// and prepare), collecting the export table and creating the engine session.
//
// The image build alone and a session call are timed beside it, to show where creation spends
// its time and what one call costs once the session exists.
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "vm/bytecode.h"
#include "vm/link_image.h"
#include "vm/linker.h"
#include "vm/support/ir_builder.h"
#include "vm/vm.h"
#include "vm/vm_session.h"

namespace {

using zt::fn_builder;
using zt::ir_builder;
using zt::reg;

// Every function and procedure of the module is exported.
ov_bytecode_module *load_module(ir_builder &b, const char *name,
                                const std::vector<ov_bytecode_import_spec> &imports) {
    b.imports(imports.size());
    ov_bytecode_write_options options;
    ov_bytecode_write_options_init(&options);
    options.module_name = name;
    options.module_version = "1.0.0";
    options.imports = imports.data();
    options.import_count = imports.size();
    ov_bytecode_error error;
    ov_bytecode_error_init(&error);
    ov_bytecode_module *module = ov_bytecode_from_ir(b.module(), &options, nullptr, &error);
    if (module == nullptr) {
        fprintf(stderr, "session_bench: %s: %s\n", name,
                error.message != nullptr ? error.message : "load failed");
        exit(1);
    }
    ov_bytecode_error_free(&error);
    return module;
}

ov_bytecode_import_spec import(const char *module, const char *symbol, uint32_t kind) {
    ov_bytecode_import_spec spec;
    ov_bytecode_import_spec_init(&spec);
    spec.module = module;
    spec.symbol = symbol;
    spec.kind = kind;
    spec.constraint = "^1";
    return spec;
}

// A library of `count` small arithmetic functions F0..Fn over a global, and a class with one
// method.
ov_bytecode_module *library(const char *name, int count) {
    ir_builder b((std::string(name) + ".zs").c_str());
    b.global("Total", "INTEGER");
    for (int i = 0; i < count; ++i) {
        fn_builder f = b.function(("F" + std::to_string(i)).c_str());
        uint32_t x = f.param("x", "INTEGER");
        uint32_t y = f.local("y", "INTEGER");
        f.returns("INTEGER");
        uint32_t entry = f.block("entry");
        uint32_t big = f.block("big");
        uint32_t small = f.block("small");
        f.at(entry);
        f.store(y, f.binary("*", f.load(x), f.integer(i + 2)));
        f.branch(f.binary(">", f.load(y), f.integer(100)), big, small);
        f.at(big);
        f.store_global("Total", f.load(y));
        f.ret(f.binary("-", f.load(y), f.integer(100)));
        f.at(small);
        f.ret(f.binary("+", f.load(y), f.integer(1)));
    }
    uint32_t klass = b.klass("Counter");
    b.property(klass, "value", "INTEGER");
    fn_builder method = b.function("Next", OV_IR_METHOD, "Counter");
    method.receiver();
    method.at(method.block("entry"));
    method.ret(method.integer(1));
    b.method(klass, "Next", method.id());
    return load_module(b, name, {});
}

// The application: Main declares PUBLIC Db and calls into both libraries and a built-in.
ov_bytecode_module *application() {
    ir_builder b("app.zs");
    b.global("Db", "INTEGER");
    fn_builder main = b.function("Main");
    uint32_t db = main.slot("Db", OV_IR_STORAGE_PUBLIC, "INTEGER");
    main.at(main.block("entry"));
    main.store(db, main.integer(1));
    reg a = main.call_import(0, "F0", "function", {main.load(db)});
    reg c = main.call_import(1, "F3", "function", {a});
    main.call_import(2, "LEN", "builtin", {main.string("abc")});
    main.ret(main.binary("+", a, c));
    for (int i = 0; i < 4; ++i) {
        fn_builder f = b.function(("Handler" + std::to_string(i)).c_str());
        uint32_t x = f.param("x");
        f.at(f.block("entry"));
        f.ret(f.call_import(0, "F0", "function", {f.load(x)}));
    }
    return load_module(b, "App",
                       {import("Core", "F0", OV_MODULE_SYMBOL_FUNCTION),
                        import("Util", "F3", OV_MODULE_SYMBOL_FUNCTION),
                        import("zarno.core", "LEN", OV_MODULE_SYMBOL_BUILTIN)});
}

// The linked program of three modules and a virtual machine, shared by every benchmark.
struct linked_program {
    linked_program() {
        linker = ov_vm_linker_create(nullptr, nullptr);
        ov_bytecode_module *modules[] = {library("Core", 8), library("Util", 8), application()};
        for (ov_bytecode_module *module : modules) {
            if (ov_vm_linker_add_module(linker, module, nullptr) != OV_VM_LINK_OK) {
                exit(1);
            }
            ov_bytecode_module_free(module);  // the linker holds its own reference
        }
        if (ov_vm_linker_link(linker, nullptr) != OV_VM_LINK_OK) {
            exit(1);
        }
        vm = ov_vm_create(nullptr, nullptr);
    }
    ~linked_program() {
        (void)ov_vm_destroy(vm);
        ov_vm_linker_destroy(linker);
    }
    ov_vm_linker *linker = nullptr;
    ov_vm *vm = nullptr;
};

linked_program &program() {
    static linked_program shared;
    return shared;
}

void BM_SessionCreate(benchmark::State &state) {
    linked_program &p = program();
    for (auto _ : state) {
        ov_vm_session *session = ov_vm_session_create(p.vm, p.linker, "App", nullptr, nullptr);
        if (session == nullptr) {
            state.SkipWithError("session creation failed");
            break;
        }
        benchmark::DoNotOptimize(session);
        (void)ov_vm_session_destroy(session, nullptr);
    }
}
BENCHMARK(BM_SessionCreate)->Unit(benchmark::kMicrosecond);

void BM_SessionImageBuild(benchmark::State &state) {
    linked_program &p = program();
    const ov_bytecode_module *app = ov_vm_linker_find_module(p.linker, "App");
    for (auto _ : state) {
        ov_bytecode_module *image = ov_link_image_build_session(p.linker, app, nullptr);
        benchmark::DoNotOptimize(image);
        ov_bytecode_module_free(image);
    }
}
BENCHMARK(BM_SessionImageBuild)->Unit(benchmark::kMicrosecond);

void BM_SessionCallExport(benchmark::State &state) {
    linked_program &p = program();
    ov_vm_session *session = ov_vm_session_create(p.vm, p.linker, "App", nullptr, nullptr);
    const ov_value argument = ov_value_integer(7);
    for (auto _ : state) {
        ov_vm_execution_result result =
            ov_vm_session_call_export(session, "App", "Handler2", &argument, 1, nullptr);
        benchmark::DoNotOptimize(result.value);
        ov_vm_execution_result_free(&result);
    }
    (void)ov_vm_session_destroy(session, nullptr);
}
BENCHMARK(BM_SessionCallExport);

}  // namespace

BENCHMARK_MAIN();
