// The application-argument store: what APPARGUMENTS returns.
//
// The command line writes it on the main thread before any application code runs, and it is
// only read afterwards, so it needs no lock. Limits: 128 arguments, 4096 bytes each, 65536 bytes
// together (lengths without their NULs); a refused store leaves the previous one in place.
#include <cstdlib>
#include <cstring>

#include "modules/first_run/first_run.h"
#include "modules/first_run/first_run_internal.h"

namespace {

constexpr uint32_t kMaxArguments = 128;
constexpr size_t kMaxArgumentBytes = 4096;
constexpr size_t kMaxTotalBytes = 65536;

struct argument_store {
    uint32_t count = 0;
    char **texts = nullptr;
};

argument_store g_store;

void free_texts(char **texts, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        std::free(texts[i]);
    }
    std::free(texts);
}

}  // namespace

bool zarno_first_run_set_arguments(uint32_t count, const char *const *arguments) {
    if (count > kMaxArguments || (count > 0 && arguments == nullptr)) {
        return false;
    }
    size_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (arguments[i] == nullptr) {
            return false;
        }
        const size_t length = std::strlen(arguments[i]);
        total += length;
        if (length > kMaxArgumentBytes || total > kMaxTotalBytes) {
            return false;
        }
    }
    char **texts = nullptr;
    if (count > 0) {
        texts = static_cast<char **>(std::calloc(count, sizeof(char *)));
        if (texts == nullptr) {
            return false;
        }
        for (uint32_t i = 0; i < count; ++i) {
            texts[i] = strdup(arguments[i]);
            if (texts[i] == nullptr) {
                free_texts(texts, i);
                return false;
            }
        }
    }
    free_texts(g_store.texts, g_store.count);
    g_store.texts = texts;
    g_store.count = count;
    return true;
}

namespace zarno_first_run {

bool app_arguments(ov_value *out, zarno_builtin_error *error) {
    ov_value array = ov_value_array();
    for (uint32_t i = 0; i < g_store.count; ++i) {
        if (!ov_array_append(&array, ov_value_string(g_store.texts[i]))) {
            ov_value_release(&array);
            return fail(error, "ZFR1900", "Cannot copy application arguments.");
        }
    }
    *out = array;
    return true;
}

}  // namespace zarno_first_run
