// The entry points of the library modules, the form control built-ins and the first-run module
// as the interpreter calls them: one table of functions, filled with the modules' own functions.
//
// Why a table: the interpreter's tests replace modules with fakes (a module that claims a name,
// fails in a given way, or owns a kind of native resource) without building the real module,
// and the built-in routing is computed from whatever table is installed. Production code never
// installs anything; the table is read on every member read, method call and built-in call of
// a native resource or routed name, so it is one pointer load away.
#pragma once

#include <cstddef>
#include <cstdint>

#include "database/database.h"
#include "database/vorndb.h"
#include "forms/form_control.h"
#include "host/first_run.h"
#include "modules/binary.h"
#include "modules/crypto.h"
#include "modules/file.h"
#include "modules/graph.h"
#include "modules/image.h"
#include "modules/math_stats.h"
#include "modules/regex.h"
#include "modules/script_io.h"
#include "modules/sync.h"
#include "modules/task.h"
#include "network/totp.h"
#include "network/url.h"
#include "network/websocket.h"
#include "network/ws_server.h"

using ov_vm_value_test = bool (*)(const ov_value *value);
using ov_vm_name_test = bool (*)(const char *name);
using ov_vm_pair_invoke = bool (*)(ov_execution_context *context, const char *name,
                                   const ov_value *arguments, uint64_t count, ov_value *out,
                                   zarno_builtin_error *error);

struct ov_vm_module_services {
    // Built-ins, in routing order.
    ov_vm_name_test sync_is_builtin;
    bool (*sync_builtin_invoke)(ov_execution_context *, const char *, const ov_value *, uint64_t,
                                ov_value *, char *, size_t, char **);
    ov_vm_name_test task_is_builtin;
    bool (*task_builtin_invoke)(const char *, const ov_value *, uint64_t, ov_value *, char **);
    ov_vm_name_test vorndb_is_builtin;
    bool (*vorndb_builtin_invoke_at)(ov_execution_context *, const char *, const ov_value *,
                                     uint64_t, const char *, ov_value *, zarno_vorndb_error *);
    ov_vm_name_test file_is_builtin;
    bool (*file_builtin_invoke)(ov_execution_context *, const char *, const ov_value *, uint64_t,
                                ov_value *, zarno_file_error *);
    ov_vm_name_test regex_is_builtin;
    bool (*regex_builtin_invoke)(ov_execution_context *, const char *, const ov_value *, uint64_t,
                                 ov_value *, zarno_regex_error *);
    ov_vm_name_test script_io_is_builtin;
    bool (*script_io_builtin_invoke)(ov_execution_context *, const char *, const ov_value *,
                                     uint64_t, ov_value *, zarno_script_io_error *);
    ov_vm_name_test first_run_is_builtin;
    ov_vm_pair_invoke first_run_builtin_invoke;
    ov_vm_name_test binary_is_builtin;
    bool (*binary_builtin_invoke)(ov_execution_context *, const char *, const ov_value *, uint64_t,
                                  ov_value *, zarno_binary_error *);
    ov_vm_name_test crypto_v2_is_builtin;
    ov_vm_pair_invoke crypto_v2_builtin_invoke;
    ov_vm_name_test ws_server_is_builtin;
    ov_vm_pair_invoke ws_server_builtin_invoke;
    ov_vm_name_test crypto_is_builtin;
    ov_vm_pair_invoke crypto_builtin_invoke;
    ov_vm_pair_invoke totp_builtin_invoke;  // the interpreter matches the name "TOTP" itself
    ov_vm_name_test url_is_builtin;
    bool (*url_builtin_invoke)(ov_execution_context *, const char *, const ov_value *, uint64_t,
                               ov_value *, zarno_url_error *);
    ov_vm_name_test statistics_is_builtin;
    uint32_t (*statistics_invoke)(const char *, const ov_value *, uint64_t, ov_value *,
                                  zarno_math_error *);
    ov_vm_name_test math_is_scalar_builtin;
    uint32_t (*math_invoke_scalar)(const char *, const ov_value *, uint64_t, ov_value *,
                                   zarno_math_error *);
    // Status names: the default messages of the record forms.
    const char *(*vorndb_status_name)(uint32_t);
    const char *(*file_status_name)(uint32_t);
    const char *(*regex_status_name)(uint32_t);
    const char *(*url_status_name)(uint32_t);
    const char *(*statistics_status_name)(uint32_t);
    const char *(*math_status_name)(uint32_t);

    // Values of the modules.
    ov_vm_value_test sync_value_is;
    ov_vm_value_test mutex_value_is;
    ov_vm_value_test atomic_integer_value_is;
    ov_vm_value_test channel_value_is;
    const char *(*sync_value_type_name)(const ov_value *);
    ov_vm_value_test task_value_is;
    ov_vm_value_test database_value_is;
    ov_vm_value_test graph_value_is;
    ov_vm_value_test image_value_is;
    ov_vm_value_test websocket_value_is;
    ov_vm_value_test file_value_is;
    ov_vm_value_test regex_value_is;

    // Members.
    bool (*sync_get_member)(const ov_value *, const char *, ov_value *, char **);
    bool (*task_get_member)(const ov_value *, const char *, ov_value *, char **);
    bool (*database_get_member)(const ov_value *, const char *, ov_value *, zarno_database_error *);
    bool (*graph_get_member)(const ov_value *, const char *, ov_value *, zarno_graph_error *);
    bool (*image_get_member)(const ov_value *, const char *, ov_value *, zarno_image_error *);
    bool (*websocket_get_member)(const ov_value *, const char *, ov_value *,
                                 zarno_websocket_error *);
    int (*form_control_get_member)(const ov_value *, const char *, ov_value *,
                                   zarno_form_control_error *);

    // Methods.
    bool (*sync_invoke)(ov_execution_context *, const ov_value *, const char *, const ov_value *,
                        uint64_t, ov_value *, char *, size_t, char **);
    bool (*task_invoke)(ov_execution_context *, const ov_value *, const char *, const ov_value *,
                        uint64_t, ov_value *, char *, size_t, char **);
    bool (*regex_invoke)(ov_execution_context *, const ov_value *, const char *, const ov_value *,
                         uint64_t, ov_value *, zarno_regex_error *);
    bool (*database_invoke)(ov_execution_context *, const ov_value *, const char *,
                            const ov_value *, uint64_t, ov_value *, zarno_database_error *);
    bool (*graph_invoke)(ov_execution_context *, const ov_value *, const char *, const ov_value *,
                         uint64_t, ov_value *, zarno_graph_error *);
    bool (*image_invoke)(ov_execution_context *, const ov_value *, const char *, const ov_value *,
                         uint64_t, ov_value *, zarno_image_error *);
    bool (*websocket_invoke)(ov_execution_context *, const ov_value *, const char *,
                             const ov_value *, uint64_t, ov_value *, zarno_websocket_error *);
    int (*form_control_invoke)(const ov_value *, const char *, const ov_value *, uint64_t,
                               ov_value *, zarno_form_control_error *);

    // Asynchronous calls.
    ov_value (*task_start_vm)(ov_execution_context *, const zarno_task_start_request *, char **);
    bool (*task_await)(ov_execution_context *, const ov_value *, uint64_t, ov_value *, char *,
                       size_t, char **);
};

// The table of the modules' own functions.
const ov_vm_module_services *ov_vm_default_module_services(void);

// The installed table (the default one unless a test installed another).
const ov_vm_module_services *ov_vm_module_services_current(void);

// Installs a table (NULL: the default one) and recomputes the built-in routes from its
// is-builtin tests. For tests: call it while no virtual machine runs; the table must stay
// alive while installed.
void ov_vm_module_services_install(const ov_vm_module_services *services);

// The routing row (1 to 16) that claims built-in `id` under the installed table: 1
// synchronisation ... 15 math, 16 the virtual machine's own built-ins; 0 for id 0 and ids
// beyond the table. Computed once per installed table from the modules' tests.
uint32_t ov_vm_builtin_route(uint32_t id);
