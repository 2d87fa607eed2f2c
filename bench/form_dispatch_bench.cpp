// One browser event of a shown form: the dispatcher's scan for the (control id, event name)
// pair and the slot call through its session callback, beside the same slot called through the
// callback directly. The difference is what the binding lookup costs; it must stay a small
// fraction of a call. The form holds 200 buttons so that the scan has bindings to pass over.
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include <benchmark/benchmark.h>

#include "compiler/compile.h"
#include "forms/form_event_dispatcher.h"
#include "forms/support/resource_builder.h"
#include "runtime/diag.h"
#include "vm/bytecode.h"
#include "vm/linker.h"

namespace {

// The procedure does nothing, so the benchmarks time the way to the slot and the call itself, not
// work done in it.
const char kSlots[] = R"(MODULE app.slots
EXPORT PROCEDURE OnClick

PROCEDURE OnClick(sender, event, form)
ENDPROC
)";

constexpr int kButtons = 200;

[[noreturn]] void die(const char *what) {
    fprintf(stderr, "form_dispatch_bench: %s\n", what);
    exit(1);
}

// Compiles kSlots and takes it through bytecode and linking to a live session. Each benchmark
// makes its own instance, and both use the session to reach OnClick. A failing step ends the
// process through die, so a constructed object has a usable session.
struct bench_session {
    ov_vm_linker *linker = nullptr;
    ov_vm *vm = nullptr;
    ov_vm_session *session = nullptr;

    bench_session() {
        ov_diag diagnostics;
        ov_diag_init(&diagnostics);
        ov_compile_unit unit{};
        if (!ov_compile_unit_build(&unit, "slots.zarno", kSlots, &diagnostics)) {
            die("the slots source does not compile");
        }
        ov_compile_write_plan plan;
        ov_compile_write_plan_init(&plan, unit.model);
        ov_bytecode_error error;
        ov_bytecode_error_init(&error);
        // Reads both the unit's IR and the plan's options, so neither may be freed before this
        // returns.
        ov_bytecode_module *module =
            ov_bytecode_from_ir(unit.module, &plan.options, nullptr, &error);
        if (module == nullptr) {
            die("the slots module does not load");
        }
        ov_compile_write_plan_free(&plan);
        ov_compile_unit_free(&unit);
        ov_diag_free(&diagnostics);
        ov_vm_link_error link_error;
        ov_vm_link_error_init(&link_error);
        linker = ov_vm_linker_create(nullptr, &link_error);
        // The order is fixed: create the linker, add the module, then link. The || stops at the
        // first failure, so a later step does not run on a linker that is not ready for it.
        if (linker == nullptr ||
            ov_vm_linker_add_module(linker, module, &link_error) != OV_VM_LINK_OK ||
            ov_vm_linker_link(linker, &link_error) != OV_VM_LINK_OK) {
            die("the slots module does not link");
        }
        ov_bytecode_module_free(module);
        ov_vm_config config;
        ov_vm_config_init(&config);
        vm = ov_vm_create(&config, nullptr);
        // A failed VM gives a null session as well, so the one test below covers both failures.
        session = vm != nullptr ? ov_vm_session_create(vm, linker, "app.slots", nullptr, nullptr)
                                : nullptr;
        if (session == nullptr) {
            die("no session");
        }
    }

    // Tears down in reverse order of creation: the session was made from the VM and the linker, so
    // it goes before them.
    ~bench_session() {
        (void)ov_vm_session_destroy(session, nullptr);
        (void)ov_vm_destroy(vm);
        ov_vm_linker_destroy(linker);
    }
};

void BM_DispatchThroughForm(benchmark::State &state) {
    // Declared first and therefore destroyed last, after the dispatcher that was created on its
    // session is gone.
    bench_session slots;
    form_test::form_spec form;
    form.slots_module = "app.slots";
    for (int i = 0; i < kButtons; ++i) {
        const uint32_t button = form.add(0, OV_GUI_CONTROL_BUTTON, "button" + std::to_string(i));
        // One event for each button gives 200 bindings that share a slot and an event name and
        // differ only in the control id.
        form[button].events = {form_test::bound_event("clicked", "app.slots", "OnClick")};
    }
    const std::vector<uint8_t> image = form_test::build_image(form);
    // The image vector lives until the function returns, so its bytes outlast the resource opened
    // over them.
    ov_form_resource *resource =
        ov_form_resource_open_memory("bench", image.data(), image.size(), nullptr, nullptr);
    ov_form_event_dispatcher *dispatcher =
        ov_form_event_dispatcher_create(slots.session, resource, nullptr);
    if (dispatcher == nullptr) {
        die("no dispatcher");
    }
    // This is button199, the last one added, so a scan from the front passes 199 other bindings
    // before it matches.
    const std::string last = "button" + std::to_string(kButtons - 1);
    ov_form_dispatch_result result;
    // One result serves all rounds and is freed once after the loop, unlike the direct call below,
    // which frees a result each round.
    ov_form_dispatch_result_init(&result);
    for (auto _ : state) {
        if (ov_form_event_dispatcher_dispatch(dispatcher, last.c_str(), "clicked", nullptr, nullptr,
                                              nullptr, &result, nullptr) != OV_VM_SESSION_OK) {
            die("dispatch failed");
        }
    }
    state.SetItemsProcessed(state.iterations());
    ov_form_dispatch_result_free(&result);
    // The dispatcher was created over the resource, so it is destroyed before the resource is
    // closed.
    ov_form_event_dispatcher_destroy(dispatcher);
    ov_form_resource_close(resource);
}
BENCHMARK(BM_DispatchThroughForm);

void BM_SameSlotThroughCallback(benchmark::State &state) {
    bench_session slots;
    // The slot is looked up by name once, before the timing starts, so the loop holds the bare
    // call without a search for a binding.
    ov_vm_callback *callback =
        ov_vm_callback_create(slots.session, "app.slots", "OnClick", nullptr);
    if (callback == nullptr) {
        die("no callback");
    }
    // Three nulls match the sender, event and form parameters of OnClick. They are made once, so
    // no round pays for building arguments.
    const ov_value arguments[3] = {ov_value_null(), ov_value_null(), ov_value_null()};
    for (auto _ : state) {
        ov_vm_execution_result result = ov_vm_callback_invoke(callback, arguments, 3, nullptr);
        if (result.ok == 0) {
            die("call failed");
        }
        ov_vm_execution_result_free(&result);
    }
    state.SetItemsProcessed(state.iterations());
    // Released while the session still exists, since slots is destroyed only when the function
    // returns.
    ov_vm_callback_release(callback);
}
BENCHMARK(BM_SameSlotThroughCallback);

}  // namespace

BENCHMARK_MAIN();
