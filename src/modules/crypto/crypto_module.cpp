// Both cryptography generations as the interpreter sees them: two modules, each with its own
// failure defaults and the entries its source makes from its rows. Installing the first
// generation gives the task pool's threads OpenSSL's lifecycle: the library is set up (with its
// error strings) before the first pool thread starts, and each pool thread releases its
// per-thread state when it ends.
#include <openssl/crypto.h>

#include "modules/crypto/crypto.h"
#include "modules/task_pool/task_pool.h"
#include "runtime/platform/platform.h"
#include "vm/module_api.h"

namespace {

const char *start_pool_threads() {
    // OpenSSL may still be unloaded (runtime/platform/platform.h): a library that cannot be
    // loaded now fails the start with a message that names it.
    static thread_local char library[512];
    if (!ov_platform_lazy_library_ready(OV_LAZY_OPENSSL, library, sizeof library)) {
        return library;
    }
    return OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1
               ? nullptr
               : "cannot initialize task worker crypto lifecycle";
}

void stop_pool_thread() {
    OPENSSL_thread_stop();
}

const zarno_task_pool_thread_hooks kPoolThreadHooks{start_pool_threads, stop_pool_thread};

void install_pool_thread_hooks() {
    (void)zarno_task_pool_add_thread_hooks(&kPoolThreadHooks);
}

}  // namespace

const ov_vm_module zarno_crypto_v2_module = {
    .name = "crypto_v2",
    .default_code = "ZCV2000",
    .builtin_message = "Content cryptographic operation failed",
    .builtins = zarno_crypto_v2_builtins,
};

const ov_vm_module zarno_crypto_module = {
    .name = "crypto",
    .default_code = "ZCRYPTO1000",
    .builtin_message = "Cryptographic operation failed",
    .builtins = zarno_crypto_builtins,
    .install = install_pool_thread_hooks,
};
