// The modules' entry-point table and the built-in routes computed from it.
//
// Routing by id: which module claims each of the 161 built-in names is decided once per table,
// by offering every name to the modules' is-builtin tests in the routing order, exactly as a
// call would offer it. A call then reads its row by the id its prepared instruction carries and
// never walks the module chain by name. The tests match ASCII case-insensitively, so the
// canonical spelling a row is computed with and the spelling a program writes are claimed alike.
#include "vm/module_services.h"

#include <atomic>
#include <mutex>

#include "runtime/platform.h"
#include "vm/builtin_dispatch.h"
#include "vm/builtins.h"

namespace {

constexpr ov_vm_module_services kDefaultServices = {
    zarno_sync_is_builtin,      zarno_sync_builtin_invoke,
    zarno_task_is_builtin,      zarno_task_builtin_invoke,
    zarno_vorndb_is_builtin,    zarno_vorndb_builtin_invoke_at,
    zarno_file_is_builtin,      zarno_file_builtin_invoke,
    zarno_regex_is_builtin,     zarno_regex_builtin_invoke,
    zarno_script_io_is_builtin, zarno_script_io_builtin_invoke,
    zarno_first_run_is_builtin, zarno_first_run_builtin_invoke,
    zarno_binary_is_builtin,    zarno_binary_builtin_invoke,
    zarno_crypto_v2_is_builtin, zarno_crypto_v2_builtin_invoke,
    zarno_ws_server_is_builtin, zarno_ws_server_builtin_invoke,
    zarno_crypto_is_builtin,    zarno_crypto_builtin_invoke,
    zarno_totp_builtin_invoke,  zarno_url_is_builtin,
    zarno_url_builtin_invoke,   zarno_statistics_is_builtin,
    zarno_statistics_invoke,    zarno_math_is_scalar_builtin,
    zarno_math_invoke_scalar,   zarno_vorndb_status_name,
    zarno_file_status_name,     zarno_regex_status_name,
    zarno_url_status_name,      zarno_statistics_status_name,
    zarno_math_status_name,     zarno_sync_value_is,
    zarno_mutex_value_is,       zarno_atomic_integer_value_is,
    zarno_channel_value_is,     zarno_sync_value_type_name,
    zarno_task_value_is,        zarno_database_value_is,
    zarno_graph_value_is,       zarno_image_value_is,
    zarno_websocket_value_is,   zarno_file_value_is,
    zarno_regex_value_is,       zarno_sync_get_member,
    zarno_task_get_member,      zarno_database_get_member,
    zarno_graph_get_member,     zarno_image_get_member,
    zarno_websocket_get_member, zarno_form_control_get_member,
    zarno_sync_invoke,          zarno_task_invoke,
    zarno_regex_invoke,         zarno_database_invoke,
    zarno_graph_invoke,         zarno_image_invoke,
    zarno_websocket_invoke,     zarno_form_control_invoke,
    zarno_task_start_vm,        zarno_task_await,
};

struct routing_state {
    const ov_vm_module_services *services;
    uint8_t route[OV_BUILTIN_COUNT + 1];
};

}  // namespace

uint8_t vm_builtin_route_for_name(const ov_vm_module_services *services, const char *name) {
    const ov_vm_module_services &s = *services;
    const ov_vm_name_test tests[] = {
        s.sync_is_builtin,      s.task_is_builtin,      s.vorndb_is_builtin,    s.file_is_builtin,
        s.regex_is_builtin,     s.script_io_is_builtin, s.first_run_is_builtin, s.binary_is_builtin,
        s.crypto_v2_is_builtin, s.ws_server_is_builtin, s.crypto_is_builtin,
    };
    uint8_t row = OV_VM_ROUTE_SYNC;
    for (ov_vm_name_test test : tests) {
        if (test != nullptr && test(name)) {
            return row;
        }
        ++row;
    }
    if (ov_ascii_iequal(name, "TOTP")) {
        return OV_VM_ROUTE_TOTP;
    }
    if (s.url_is_builtin != nullptr && s.url_is_builtin(name)) {
        return OV_VM_ROUTE_URL;
    }
    if (s.statistics_is_builtin != nullptr && s.statistics_is_builtin(name)) {
        return OV_VM_ROUTE_STATISTICS;
    }
    if (s.math_is_scalar_builtin != nullptr && s.math_is_scalar_builtin(name)) {
        return OV_VM_ROUTE_MATH;
    }
    return OV_VM_ROUTE_OWN;
}

namespace {

void compute_routes(routing_state *state, const ov_vm_module_services *services) {
    state->services = services;
    state->route[0] = OV_VM_ROUTE_NONE;
    for (uint32_t id = 1; id <= OV_BUILTIN_COUNT; ++id) {
        state->route[id] = vm_builtin_route_for_name(services, ov_builtin_definitions[id - 1].name);
    }
}

const routing_state *default_state() {
    static const routing_state state = [] {
        routing_state made{};
        compute_routes(&made, &kDefaultServices);
        return made;
    }();
    return &state;
}

// An installed test table and its routes; read by calls, written only by an install.
routing_state g_installed_state;
std::atomic<const routing_state *> g_state{nullptr};

const routing_state *current_state() {
    const routing_state *state = g_state.load(std::memory_order_acquire);
    return state != nullptr ? state : default_state();
}

}  // namespace

const ov_vm_module_services *ov_vm_default_module_services(void) {
    return &kDefaultServices;
}

const ov_vm_module_services *ov_vm_module_services_current(void) {
    return current_state()->services;
}

void ov_vm_module_services_install(const ov_vm_module_services *services) {
    static std::mutex install_mutex;
    std::lock_guard<std::mutex> lock(install_mutex);
    if (services == nullptr || services == &kDefaultServices) {
        g_state.store(nullptr, std::memory_order_release);
        return;
    }
    g_state.store(nullptr, std::memory_order_release);
    compute_routes(&g_installed_state, services);
    g_state.store(&g_installed_state, std::memory_order_release);
}

uint32_t ov_vm_builtin_route(uint32_t id) {
    return id <= OV_BUILTIN_COUNT ? current_state()->route[id] : uint32_t{OV_VM_ROUTE_NONE};
}

const uint8_t *vm_builtin_routes(const ov_vm_module_services **services_out) {
    const routing_state *state = current_state();
    *services_out = state->services;
    return state->route;
}
