// The only file that names every module. Installing the list joins the built-in entries of every
// module (made from its builtins.def) into the one table the interpreter calls through by id;
// the table must serve every id of the built-in table exactly once, so a module left out of this
// list, or a row given to two modules, stops the process before any program runs. Native values
// and MAP values are asked in the order of the list.
//
// Adding a module: its own folder (src/modules/<name>, src/database/<provider>,
// src/network/<part>) with its descriptor and, when it serves built-ins, its builtins.def; and
// one line here. A provider or an engine that only sets itself up is a module too: its
// descriptor holds just the install hook, which runs before the list is installed.
#include "modules/registry.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "database/core/database.h"
#include "database/ostradb/ostradb.h"
#include "database/postgres/postgres.h"
#include "database/vorndb/vorndb.h"
#include "forms/controls/form_control.h"
#include "modules/first_run/first_run.h"
#include "modules/binary/binary.h"
#include "modules/crypto/crypto.h"
#include "modules/file/file.h"
#include "modules/find/find.h"
#include "modules/graph/graph.h"
#include "modules/image/image.h"
#include "modules/math/math.h"
#include "modules/regex/regex.h"
#include "modules/script_io/script_io.h"
#include "modules/statistics/statistics.h"
#include "modules/sync/sync.h"
#include "modules/task/task.h"
#include "network/totp/totp.h"
#include "network/url/url.h"
#include "network/websocket/websocket.h"
#include "network/ws_server/ws_server.h"
#include "vm/module_api.h"

namespace {

const ov_vm_module *const kModules[] = {
    // Built-ins.
    &zarno_sync_module,
    &zarno_task_module,
    &zarno_vorndb_module,
    &zarno_file_module,
    &zarno_regex_module,
    &zarno_script_io_module,
    &zarno_first_run_module,
    &zarno_binary_module,
    &zarno_crypto_v2_module,
    &zarno_ws_server_module,
    &zarno_crypto_module,
    &zarno_totp_module,
    &zarno_url_module,
    &zarno_statistics_module,
    &zarno_math_module,
    // Native values only.
    &zarno_database_module,
    &zarno_graph_module,
    &zarno_image_module,
    &zarno_websocket_module,
    // MAP values recognised by their contents.
    &zarno_form_control_module,
    // Set-up only: providers and the engine that builds on another module.
    &zarno_ostradb_module,
    &zarno_postgresql_module,
    &zarno_find_module,
};

// The modules whose built-ins call into a library zarnovm loads at its first use: such a call
// asks for the library first, so that one that cannot be loaded then fails the call (with the
// module's code and a message naming the library) instead of the process.
struct module_library {
    const ov_vm_module *module;
    ov_platform_lazy_library library;
};

const module_library kLibraries[] = {
    {&zarno_vorndb_module, OV_LAZY_OPENSSL},    {&zarno_regex_module, OV_LAZY_PCRE2},
    {&zarno_first_run_module, OV_LAZY_OPENSSL}, {&zarno_binary_module, OV_LAZY_OPENSSL},
    {&zarno_crypto_v2_module, OV_LAZY_OPENSSL}, {&zarno_ws_server_module, OV_LAZY_OPENSSL},
    {&zarno_crypto_module, OV_LAZY_OPENSSL},    {&zarno_totp_module, OV_LAZY_OPENSSL},
    {&zarno_url_module, OV_LAZY_OPENSSL},
};

}  // namespace

const ov_vm_module *const *zarno_registry_modules(size_t *count_out) {
    if (count_out != nullptr) {
        *count_out = sizeof(kModules) / sizeof(kModules[0]);
    }
    return kModules;
}

void zarno_registry_install(void) {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const ov_vm_module *module : kModules) {
            if (module->install != nullptr) {
                module->install();
            }
        }
        for (const module_library &entry : kLibraries) {
            ov_vm_module_set_library(entry.module, entry.library);
        }
        char *message = nullptr;
        if (!ov_vm_modules_install(kModules, sizeof(kModules) / sizeof(kModules[0]),
                                   OV_VM_INSTALL_EVERY_BUILTIN, &message)) {
            // A build fault, not input: every program of this build would meet it.
            std::fprintf(stderr, "fatal: the module registry cannot be installed: %s\n",
                         message != nullptr ? message : "");
            std::free(message);
            std::abort();
        }
    });
}

bool zarno_registry_set_arguments(uint32_t count, const char *const *arguments) {
    return zarno_first_run_set_arguments(count, arguments);
}
