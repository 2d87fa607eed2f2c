// System names, environment lookup and process start-up.
#include "runtime/platform/platform.h"

#include <clocale>
#include <csignal>
#include <cstdlib>

const char *ov_platform_os_name(void) {
    return "Linux";
}

const char *ov_platform_os_id(void) {
    return "linux";
}

const char *ov_platform_arch_name(void) {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "arm64";
#else
#error "unsupported target architecture"
#endif
}

const char *ov_platform_compiler_name(void) {
#if defined(__clang__)
    return "Clang";
#elif defined(__GNUC__)
    return "GCC";
#else
#error "unsupported compiler"
#endif
}

const char *ov_platform_getenv_compat(const char *name, const char *fallback) {
    if (name != nullptr) {
        // An empty value is a deliberate setting and hides the older name.
        const char *value = std::getenv(name);
        if (value != nullptr) {
            return value;
        }
    }
    return fallback != nullptr ? std::getenv(fallback) : nullptr;
}

uint64_t ov_platform_getenv_number(const char *name, const char *fallback, uint64_t low,
                                   uint64_t high, uint64_t otherwise) {
    const char *text = ov_platform_getenv_compat(name, fallback);
    if (text == nullptr || text[0] == '\0') {
        return otherwise;
    }
    uint64_t value = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (!ov_ascii_is_digit(static_cast<unsigned char>(*p))) {
            return otherwise;
        }
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        if (value > high) {
            return otherwise;
        }
    }
    return value < low ? otherwise : value;
}

void ov_platform_process_initialize(void) {
    // Only the character classification of the C library follows the user's
    // locale; the ASCII helpers of this layer never consult it.
    std::setlocale(LC_CTYPE, "");
    // A peer that closes its end must give EPIPE on the write, not kill the host.
    std::signal(SIGPIPE, SIG_IGN);
    // The room is read through descriptors kept from here: when it matters most, descriptors
    // and memory may both be short.
    ov_memory_room_open();
}

void ov_platform_process_shutdown(void) {}
