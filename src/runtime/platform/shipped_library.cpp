// Opening libraries from "lib" beside the executable first (see shipped_library.h).
#include "runtime/platform/shipped_library.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstring>
#include <iterator>
#include <mutex>
#include <string>

#include "runtime/platform/platform.h"

namespace {

// The shipped libraries in the order they depend on one another: each may link against those
// before it (libssl against libcrypto; libpq against both).
struct shipped {
    const char *name;
    unsigned needs;  // bit i: needs g_shipped[i]
    std::once_flag loaded;
};

shipped g_shipped[] = {
    {"libcrypto.so.3", 0u, {}},
    {"libssl.so.3", 1u, {}},
    {"libpcre2-8.so.0", 0u, {}},
    {"libpq.so.5", 3u, {}},
};

// What a native module (opened by its path) may link against of the shipped libraries.
constexpr unsigned kModuleNeeds = 3u;

// "<folder of the executable>/lib/", the executable found as the loader finds it for $ORIGIN
// (symbolic links resolved); empty when it cannot be had.
const std::string &lib_folder() {
    static const std::string folder = [] {
        char path[PATH_MAX];
        if (!ov_platform_executable_path(path, sizeof path)) {
            return std::string();
        }
        std::string text(path);
        const size_t slash = text.rfind('/');
        if (slash == std::string::npos) {
            return std::string();
        }
        text.resize(slash + 1);
        text += "lib/";
        return text;
    }();
    return folder;
}

// The shipped copy of `name`, loaded; NULL when there is none or it does not load (the loader
// too passes over a file on its path that is not a library it can load).
void *open_beside(const char *name, int flags) {
    const std::string &folder = lib_folder();
    if (folder.empty()) {
        return nullptr;
    }
    const std::string path = folder + name;
    if (access(path.c_str(), F_OK) != 0) {
        return nullptr;
    }
    return dlopen(path.c_str(), flags);
}

// Loads, once per process and for good, the shipped copies of the libraries in `needs`, so
// that a library opened after them that links against one of them gets the shipped copy.
void load_needed(unsigned needs) {
    for (size_t i = 0; i < std::size(g_shipped); ++i) {
        if ((needs & (1u << i)) != 0) {
            shipped &library = g_shipped[i];
            std::call_once(library.loaded,
                           [&library] { (void)open_beside(library.name, RTLD_NOW | RTLD_LOCAL); });
        }
    }
}

}  // namespace

void *ov_platform_shipped_library_open(const char *name, int flags) {
    if (std::strchr(name, '/') != nullptr) {
        load_needed(kModuleNeeds);
        return dlopen(name, flags);
    }
    for (const shipped &library : g_shipped) {
        if (std::strcmp(library.name, name) == 0) {
            load_needed(library.needs);
            break;
        }
    }
    if (void *handle = open_beside(name, flags)) {
        return handle;
    }
    return dlopen(name, flags);
}
