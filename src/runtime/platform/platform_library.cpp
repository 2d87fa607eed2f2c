// Dynamic libraries for the native-module loader.
#include "runtime/platform/platform.h"
#include "runtime/platform/shipped_library.h"

#include <dlfcn.h>
#include <new>

struct ov_platform_library {
    void *handle;
};

namespace {

void put_message(char *message, size_t size, const char *text) {
    if (message != nullptr && size > 0) {
        std::snprintf(message, size, "%s", text);
    }
}

}  // namespace

ov_platform_library *ov_platform_library_open(const char *path, char *message, size_t size) {
    put_message(message, size, "");
    if (path == nullptr || path[0] == '\0') {
        put_message(message, size, "empty dynamic-library path");
        return nullptr;
    }
    // Immediate binding finds missing symbols now rather than at the first call;
    // local scope keeps one module's symbols from resolving another's. A bare name
    // ("libpq.so.5") is looked for beside the executable first.
    void *handle = ov_platform_shipped_library_open(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *error = dlerror();
        put_message(message, size, error != nullptr ? error : "unknown Linux platform error");
        return nullptr;
    }
    auto *library = new (std::nothrow) ov_platform_library{handle};
    if (library == nullptr) {
        dlclose(handle);
        put_message(message, size, "out of memory");
        return nullptr;
    }
    return library;
}

void *ov_platform_library_symbol(ov_platform_library *library, const char *name, char *message,
                                 size_t size) {
    put_message(message, size, "");
    if (library == nullptr || library->handle == nullptr || name == nullptr || name[0] == '\0') {
        put_message(message, size, "invalid dynamic-library symbol request");
        return nullptr;
    }
    // dlsym does not clear an earlier error itself; a NULL address with no
    // pending error is a symbol whose value really is NULL.
    (void)dlerror();
    void *address = dlsym(library->handle, name);
    if (address == nullptr) {
        const char *error = dlerror();
        if (error != nullptr) {
            put_message(message, size, error);
        }
    }
    return address;
}

void ov_platform_library_close(ov_platform_library *library) {
    if (library == nullptr) {
        return;
    }
    if (library->handle != nullptr) {
        dlclose(library->handle);
    }
    delete library;
}
