// The web GUI host's records as the command line fills and prints them, and the runner's place
// until the web GUI host is part of the build.
#include "web/web_services.h"

#include <cstdlib>
#include <cstring>

#include "runtime/platform/platform.h"

namespace {

// Fills, prints and frees the records that the command line shares with the web GUI host, and
// answers a run request with an error record. A caller initialises its records first, passes them
// to the runner, prints the error and then frees it, because the message is heap memory owned by
// the record. The names below are indexed by status value, so their order must follow
// ov_web_status, from "ok" at 0 to "internal error" at 13.
constexpr const char *kStatusNames[] = {
    "ok",
    "invalid argument",
    "ABI mismatch",
    "I/O error",
    "socket error",
    "security error",
    "protocol error",
    "limit exceeded",
    "asset not found",
    "bridge error",
    "browser error",
    "bundle error",
    "stopped",
    "internal error",
};

}  // namespace

ov_web_config *ov_web_config_init(ov_web_config *config) {
    if (config == nullptr) {
        return nullptr;
    }
    std::memset(config, 0, sizeof(*config));
    config->size = sizeof(*config);
    config->abi_version = OV_WEB_ABI_VERSION;
    config->bind_address = "127.0.0.1";
    config->open_browser = 1;
    config->print_url = 1;
    config->exit_on_disconnect = 1;
    config->poll_interval_ms = 50;
    config->max_request_bytes = 65536;
    config->max_message_bytes = 1048576;
    config->log = stderr;
    return config;
}

ov_web_error *ov_web_error_init(ov_web_error *error) {
    if (error != nullptr) {
        std::memset(error, 0, sizeof(*error));
        error->size = sizeof(*error);
    }
    return error;
}

void ov_web_error_free(ov_web_error *error) {
    if (error != nullptr) {
        std::free(error->message);
        // Nulling the message pointer makes a second call harmless, since free accepts null; size
        // stays 0 until ov_web_error_init sets it again.
        std::memset(error, 0, sizeof(*error));
    }
}

const char *ov_web_status_name(uint32_t status) {
    constexpr uint32_t count = sizeof(kStatusNames) / sizeof(kStatusNames[0]);
    return status < count ? kStatusNames[status] : "unknown web status";
}

void ov_web_error_print(const ov_web_error *error, FILE *stream) {
    if (error == nullptr || error->status == OV_WEB_OK) {
        return;
    }
    std::fprintf(stream != nullptr ? stream : stderr, "web: error %s: %s\n",
                 error->code[0] != '\0' ? error->code : "OVW8000",
                 error->message != nullptr ? error->message : ov_web_status_name(error->status));
}

uint32_t ov_web_bundle_run(ov_bundle *, const ov_vm_config *, const ov_web_config *, int *exit_code,
                           ov_web_error *error) {
    if (exit_code != nullptr) {
        *exit_code = 1;
    }
    if (error != nullptr) {
        // Drops an earlier message, so the pointer must be null or heap memory: the record has to
        // be initialised before the call.
        std::free(error->message);
        error->status = OV_WEB_INTERNAL_ERROR;
        // The eight bytes copied include the terminating zero and fit the 16-byte field.
        std::memcpy(error->code, "OVW8013", sizeof("OVW8013"));
        error->message = ov_xstrdup("the web GUI host is not part of this build");
    }
    return OV_WEB_INTERNAL_ERROR;
}
