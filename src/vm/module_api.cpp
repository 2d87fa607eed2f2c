// The installed module list and what is computed from it once: the function that serves each
// built-in id, and the modules that take part in each kind of call.
//
// The built-in table is built when a list is installed, from the virtual machine's own entries
// and every module's, each placed at its id: an id with two servers is refused there, before
// any program runs, instead of being decided by an order at the first call. An id nothing
// serves keeps the function that throws "unknown built-in routine", unless the installer asks
// for every id to be served (the module registry does: a module it forgot, or a row whose
// module is missing, then stops the start-up instead of failing the one program that calls it).
#include "vm/module_api.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "runtime/platform/platform.h"
#include "vm/builtin_dispatch.h"
#include "vm/builtins.h"
#include "vm/module_table.h"

namespace {

// One installed state; a new installation fills the other of two so that a reader that
// loaded the previous pointer keeps a whole table (installations happen while nothing runs;
// this only keeps a careless test from reading half a table). The table of the virtual
// machine's own built-ins has its own place, filled only for a process that asks for it before
// it installs a list: each table is pages of memory a start would otherwise write twice.
ov_vm_module_table g_tables[2];
ov_vm_module_table g_own_table;
std::mutex g_install_mutex;

// The modules whose calls need a library loaded at its first use (ov_vm_module_set_library).
struct module_library {
    const ov_vm_module *module;
    ov_platform_lazy_library library;
};
module_library g_libraries[OV_VM_MODULE_MAX];
size_t g_library_count = 0;

uint32_t library_of(const ov_vm_module *module) {
    for (size_t i = 0; module != nullptr && i < g_library_count; ++i) {
        if (g_libraries[i].module == module) {
            return g_libraries[i].library;
        }
    }
    return OV_LAZY_NONE;
}

const char *server_name(const ov_vm_module *module) {
    return module != nullptr ? module->name : "the virtual machine";
}

void set_route(ov_vm_builtin_route *route, uint32_t id, ov_vm_builtin_function function,
               const ov_vm_module *module, uint64_t min_args, uint64_t max_args, uint32_t flags,
               uint32_t library) {
    const bool gated =
        library != OV_LAZY_NONE &&
        !ov_platform_lazy_library_loaded(static_cast<ov_platform_lazy_library>(library));
    route->function = gated ? ov_vm_builtin_gate_for(id) : function;
    route->module = module;
    route->min_args = min_args;
    route->max_args = max_args;
    // A gated call answers the library's failure, which an inline answer would pass over.
    route->flags = gated ? flags & ~OV_VM_BUILTIN_NUMBER : flags;
    route->library = library;
    route->served = function;
}

// Places `entries` (ended by id 0) of `module` (NULL: the virtual machine) at their ids. False
// with the reason when an id is outside the table, has no function or has a server already.
bool place_entries(ov_vm_module_table *table, bool *served, const ov_vm_module *module,
                   const ov_vm_builtin_entry *entries, std::string *reason) {
    for (const ov_vm_builtin_entry *entry = entries; entry->id != 0; ++entry) {
        const uint32_t id = entry->id;
        if (id > OV_BUILTIN_COUNT || entry->function == nullptr) {
            *reason = std::string("module '") + server_name(module) + "' serves built-in id " +
                      std::to_string(id) +
                      (id > OV_BUILTIN_COUNT ? ", which the built-in table does not have"
                                             : " without a function");
            return false;
        }
        const ov_builtin_definition &row = ov_builtin_definitions[id - 1];
        if (served[id]) {
            *reason = std::string("built-in ") + row.name + " (id " + std::to_string(id) +
                      ") is served twice: by " + server_name(table->routes[id].module) +
                      " and by " + server_name(module);
            return false;
        }
        served[id] = true;
        set_route(&table->routes[id], id, entry->function, module, row.min_args, row.max_args,
                  entry->flags, library_of(module));
    }
    return true;
}

bool compute(ov_vm_module_table *table, const ov_vm_module *const *modules, size_t count,
             ov_vm_install_rule rule, std::string *reason) {
    table->count = 0;
    table->value_owner_count = 0;
    table->map_member = nullptr;
    table->map_method = nullptr;
    table->async_runner = nullptr;
    if (count > OV_VM_MODULE_MAX) {
        *reason = "more modules than the interpreter holds (" + std::to_string(OV_VM_MODULE_MAX) +
                  ")";
        return false;
    }
    bool served[OV_BUILTIN_COUNT + 1] = {};
    for (uint32_t id = 0; id <= OV_BUILTIN_COUNT; ++id) {
        set_route(&table->routes[id], id, ov_vm_builtin_unknown, nullptr, 0, OV_BUILTIN_UNBOUNDED,
                  0, OV_LAZY_NONE);
    }
    if (!place_entries(table, served, nullptr, ov_vm_own_builtins, reason)) {
        return false;
    }
    table->count = count;
    for (size_t i = 0; i < count; ++i) {
        const ov_vm_module *module = modules[i];
        table->modules[i] = module;
        if (module->builtins != nullptr &&
            !place_entries(table, served, module, module->builtins, reason)) {
            return false;
        }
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
    if (rule == OV_VM_INSTALL_EVERY_BUILTIN) {
        for (uint32_t id = 1; id <= OV_BUILTIN_COUNT; ++id) {
            if (!served[id]) {
                *reason = std::string("built-in ") + ov_builtin_definitions[id - 1].name +
                          " (id " + std::to_string(id) + ") is served by no installed module";
                return false;
            }
        }
    }
    return true;
}

}  // namespace

std::atomic<const ov_vm_module_table *> ov_vm_module_table_installed{nullptr};

const ov_vm_module_table *ov_vm_module_table_own(void) {
    static const ov_vm_module_table *const table = [] {
        std::string reason;
        if (!compute(&g_own_table, nullptr, 0, OV_VM_INSTALL_PARTIAL, &reason)) {
            // The virtual machine's own rows serving one id twice is a build fault.
            std::fprintf(stderr, "fatal: built-in table: %s\n", reason.c_str());
            std::abort();
        }
        return &g_own_table;
    }();
    return table;
}

void ov_vm_module_set_library(const ov_vm_module *module, ov_platform_lazy_library library) {
    std::lock_guard<std::mutex> lock(g_install_mutex);
    for (size_t i = 0; i < g_library_count; ++i) {
        if (g_libraries[i].module == module) {
            g_libraries[i].library = library;
            return;
        }
    }
    if (module != nullptr && g_library_count < OV_VM_MODULE_MAX) {
        g_libraries[g_library_count++] = {module, library};
    }
}

bool ov_vm_modules_install(const ov_vm_module *const *modules, size_t count,
                           ov_vm_install_rule rule, char **message) {
    std::lock_guard<std::mutex> lock(g_install_mutex);
    const ov_vm_module_table *installed =
        ov_vm_module_table_installed.load(std::memory_order_acquire);
    ov_vm_module_table *next = installed == &g_tables[0] ? &g_tables[1] : &g_tables[0];
    std::string reason;
    if (!compute(next, modules, modules != nullptr ? count : 0, rule, &reason)) {
        if (message != nullptr) {
            *message = ov_xstrdup(reason.c_str());
        }
        return false;
    }
    ov_vm_module_table_installed.store(next, std::memory_order_release);
    return true;
}

const ov_vm_module *ov_vm_module_for_builtin(uint32_t id) {
    return id != 0 && id <= OV_BUILTIN_COUNT ? ov_vm_builtin_route_for(id)->module : nullptr;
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
