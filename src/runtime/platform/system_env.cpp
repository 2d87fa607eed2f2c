// Per-user environment helpers (see system_env.h).
#include "runtime/platform/system_env.h"

#include "runtime/platform/opener.h"
#include "runtime/platform/platform.h"
#include "runtime/platform/socket.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Written by the signal handler, read without a lock: only a sig_atomic_t
// store is safe there.
volatile sig_atomic_t shutdown_flag = 0;

void shutdown_handler(int) {
    shutdown_flag = 1;
}

// An XDG base directory counts only when it is an absolute path; the XDG rules
// say a relative one is invalid and must be ignored.
const char *xdg_base(const char *name) {
    // An empty or relative value comes back as null here, so user_folder treats it exactly like an
    // unset variable and falls back to HOME.
    const char *value = std::getenv(name);
    return value != nullptr && value[0] == '/' ? value : nullptr;
}

// base + "/" + leaf into buffer[size], where base is the XDG variable or else
// $HOME + "/" + home_relative.
bool user_folder(const char *xdg_name, const char *home_relative, const char *leaf, char *buffer,
                 size_t size) {
    // A zero-sized buffer has no room even for the terminator, so it must be refused before
    // buffer[0] is written.
    if (buffer == nullptr || size == 0) {
        return false;
    }
    // With the text emptied first, each later failure leaves an empty string instead of stale or
    // partial text.
    buffer[0] = '\0';
    const char *base = xdg_base(xdg_name);
    int length = 0;
    if (base != nullptr) {
        length = std::snprintf(buffer, size, "%s/%s", base, leaf);
    } else {
        const char *home = std::getenv("HOME");
        if (home == nullptr || home[0] == '\0') {
            return false;
        }
        length = std::snprintf(buffer, size, "%s/%s/%s", home, home_relative, leaf);
    }
    // snprintf returns the length the whole text needs without its terminator, so a length equal
    // to size already means a cut: "/home/a/.config/Zarno" has 21 characters and needs a size of
    // 22.
    if (length < 0 || static_cast<size_t>(length) >= size) {
        buffer[0] = '\0';
        return false;
    }
    return true;
}

}  // namespace

void zarno_macos_prepare_runtime_environment(void) {
    const char *bundle = "/etc/ssl/cert.pem";
    // A variable set to an empty text still counts as set, because getenv then returns a non-null
    // pointer.
    if (std::getenv("SSL_CERT_FILE") == nullptr && ov_platform_file_exists(bundle)) {
        (void)setenv("SSL_CERT_FILE", bundle, 0);
    }
}

// The handler only raises the flag, so neither signal ends the process any more; the program has
// to poll zarno_macos_shutdown_requested and stop by itself.
void zarno_macos_install_shutdown_handlers(void) {
    struct sigaction action {};
    action.sa_handler = shutdown_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool zarno_macos_shutdown_requested(void) {
    return shutdown_flag != 0;
}

void zarno_macos_reset_shutdown_request(void) {
    shutdown_flag = 0;
}

bool zarno_macos_secure_random(void *buffer, size_t length) {
    return ov_socket_random_bytes(buffer, length);
}

bool zarno_macos_user_application_support(char *buffer, size_t size) {
    return user_folder("XDG_DATA_HOME", ".local/share", "Zarno", buffer, size);
}

bool zarno_macos_user_preferences_directory(char *buffer, size_t size) {
    return user_folder("XDG_CONFIG_HOME", ".config", "Zarno", buffer, size);
}

bool zarno_macos_launch_url(const char *url, char *message, size_t size) {
    // The message is optional; without a usable buffer a failure shows only in the return value.
    bool has_buffer = message != nullptr && size > 0;
    if (has_buffer) {
        message[0] = '\0';
    }
    if (!ov_opener_url_acceptable(url)) {
        if (has_buffer) {
            std::snprintf(message, size, "%s",
                          "URL must use http:// or https:// and contain no control characters");
        }
        return false;
    }
    // The stage is received because ov_opener_start takes it, but the message is built from the
    // error number alone.
    ov_opener_stage stage = OV_OPENER_STAGE_SPAWN;
    int error = ov_opener_start(url, &stage);
    if (error == 0) {
        return true;
    }
    if (has_buffer) {
        const char *text = std::strerror(error);
        std::snprintf(message, size, "%s",
                      text != nullptr && text[0] != '\0' ? text : "unknown Linux service error");
    }
    return false;
}

// No system call is made, so true does not prove that the descriptor is open.
bool zarno_macos_set_socket_no_sigpipe(int socket) {
    return socket >= 0;
}
