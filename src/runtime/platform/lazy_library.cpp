// The gate before a library an executable loads at its first use (see platform.h): one flag
// per library once it is there, so that a call that asks again costs a load.
#include <atomic>
#include <cstdio>

#include "runtime/platform/platform.h"

namespace {

std::atomic<ov_platform_lazy_loader> g_loader{nullptr};
std::atomic<bool> g_ready[OV_LAZY_LIBRARY_COUNT];

}  // namespace

void ov_platform_set_lazy_loader(ov_platform_lazy_loader loader) {
    g_loader.store(loader, std::memory_order_release);
}

bool ov_platform_lazy_library_loaded(ov_platform_lazy_library library) {
    if (library == OV_LAZY_NONE || library >= OV_LAZY_LIBRARY_COUNT ||
        g_ready[library].load(std::memory_order_acquire)) {
        return true;
    }
    return g_loader.load(std::memory_order_acquire) == nullptr;
}

bool ov_platform_lazy_library_ready(ov_platform_lazy_library library, char *message,
                                    size_t capacity) {
    if (message != nullptr && capacity > 0) {
        message[0] = '\0';
    }
    if (library == OV_LAZY_NONE || library >= OV_LAZY_LIBRARY_COUNT ||
        g_ready[library].load(std::memory_order_acquire)) {
        return true;
    }
    const ov_platform_lazy_loader loader = g_loader.load(std::memory_order_acquire);
    // Without a loader the executable was linked against the library at start-up.
    if (loader != nullptr && !loader(library, message, capacity)) {
        return false;
    }
    g_ready[library].store(true, std::memory_order_release);
    return true;
}
