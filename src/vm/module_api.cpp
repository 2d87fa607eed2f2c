// The installed module list and what is computed from it once: the module that serves each
// built-in of the table, and the modules that take part in each kind of call.
//
// Routing by id: which module claims a built-in name is decided once per installation, at the
// first call of that id, by offering the name to the modules' claims in list order, exactly as
// a call by name would. Later calls read their module by the id their prepared instruction
// carries and never walk the list by name. Claims match ASCII case-insensitively, so the canonical
// spelling a route is computed with and the spelling a program writes are claimed alike.
#include "vm/module_api.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/platform/platform.h"
#include "vm/builtins.h"
#include "vm/module_table.h"

namespace {

// One installed state; a new installation fills the other of two so that a reader that
// loaded the previous pointer keeps a whole table (installations happen while nothing runs;
// this only keeps a careless test from reading half a table).
ov_vm_module_table g_tables[2];
std::atomic<ov_vm_module_table *> g_current{nullptr};
std::mutex g_install_mutex;

void compute(ov_vm_module_table *table, const ov_vm_module *const *modules, size_t count) {
    table->count = 0;
    table->value_owner_count = 0;
    table->map_member = nullptr;
    table->map_method = nullptr;
    table->async_runner = nullptr;
    if (count > OV_VM_MODULE_MAX) {
        // A registry of more modules than a route can name is a build fault, not input.
        std::abort();
    }
    table->count = count;
    for (size_t i = 0; i < count; ++i) {
        const ov_vm_module *module = modules[i];
        table->modules[i] = module;
        if (module->owns_value != nullptr) {
            table->value_owners[table->value_owner_count++] = module;
        }
        if (module->map_member != nullptr && table->map_member == nullptr) {
            table->map_member = module;
        }
        if (module->map_method != nullptr && table->map_method == nullptr) {
            table->map_method = module;
        }
        if (module->start_async != nullptr && table->async_runner == nullptr) {
            table->async_runner = module;
        }
    }
    table->route[0].store(nullptr, std::memory_order_relaxed);
    for (uint32_t id = 1; id <= OV_BUILTIN_COUNT; ++id) {
        table->route[id].store(OV_VM_ROUTE_UNRESOLVED, std::memory_order_relaxed);
    }
}

// The empty list, for processes (and tests) that install nothing.
ov_vm_module_table *empty_table() {
    static ov_vm_module_table *const table = [] {
        compute(&g_tables[0], nullptr, 0);
        return &g_tables[0];
    }();
    return table;
}

}  // namespace

const ov_vm_module ov_vm_route_unresolved = {.name = "<unresolved>"};

const ov_vm_module *ov_vm_module_table_claim(const ov_vm_module_table *table, const char *name) {
    for (size_t i = 0; i < table->count; ++i) {
        const ov_vm_module *module = table->modules[i];
        if (module->claims_builtin != nullptr && module->invoke_builtin != nullptr &&
            module->claims_builtin(name)) {
            return module;
        }
    }
    return nullptr;
}

ov_vm_module_table *ov_vm_module_table_current(void) {
    ov_vm_module_table *table = g_current.load(std::memory_order_acquire);
    return table != nullptr ? table : empty_table();
}

void ov_vm_modules_install(const ov_vm_module *const *modules, size_t count) {
    std::lock_guard<std::mutex> lock(g_install_mutex);
    const ov_vm_module_table *current = ov_vm_module_table_current();
    ov_vm_module_table *next = current == &g_tables[0] ? &g_tables[1] : &g_tables[0];
    compute(next, modules, modules != nullptr ? count : 0);
    g_current.store(next, std::memory_order_release);
}

const ov_vm_module *ov_vm_module_for_builtin(uint32_t id) {
    return id != 0 && id <= OV_BUILTIN_COUNT
               ? ov_vm_module_table_route(ov_vm_module_table_current(), id)
               : nullptr;
}

const ov_vm_module *ov_vm_module_for_value(const ov_value *value) {
    if (value == nullptr || value->kind != OV_VALUE_NATIVE_RESOURCE) {
        return nullptr;
    }
    const ov_vm_module_table *table = ov_vm_module_table_current();
    for (size_t i = 0; i < table->value_owner_count; ++i) {
        if (table->value_owners[i]->owns_value(value)) {
            return table->value_owners[i];
        }
    }
    return nullptr;
}

void ov_vm_module_failure_init(ov_vm_module_failure *failure) {
    failure->code[0] = '\0';
    failure->message = nullptr;
    failure->thrown.kind = OV_VALUE_NULL;
    failure->thrown.as.word = 0;
}

void ov_vm_module_failure_free(ov_vm_module_failure *failure) {
    std::free(failure->message);
    ov_value_release(&failure->thrown);
    ov_vm_module_failure_init(failure);
}

void ov_vm_message_set(char **message, const char *text) {
    if (message != nullptr) {
        std::free(*message);
        *message = ov_xstrdup(text != nullptr ? text : "");
    }
}

void ov_vm_module_failure_set(ov_vm_module_failure *failure, const char *code,
                              const char *message) {
    if (code != nullptr && code[0] != '\0') {
        const size_t length = strnlen(code, sizeof(failure->code) - 1);
        std::memcpy(failure->code, code, length);
        failure->code[length] = '\0';
    }
    if (message != nullptr && message[0] != '\0') {
        ov_vm_module_failure_take_message(failure, ov_xstrdup(message));
    }
}

void ov_vm_module_failure_take_message(ov_vm_module_failure *failure, char *message) {
    std::free(failure->message);
    failure->message = message;
}
