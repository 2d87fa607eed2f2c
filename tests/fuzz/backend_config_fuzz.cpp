// Reads arbitrary bytes as server.conf and runs the checks that follow the last line (TLS
// preparation left out). Beyond "no crash": an accepted configuration satisfies every final
// check, and a refused one carries a backend code.
#include <cstdint>
#include <cstring>

#include "backend/backend_internal.h"

namespace {

void require(bool condition) {
    if (!condition)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    backend_config config;
    require(backend_config_init(&config));
    zarno_backend_error error;
    zarno_backend_error_init(&error);
    bool ok = backend_config_parse("fuzz.conf", reinterpret_cast<const char *>(data), size,
                                   &config, &error) &&
              backend_config_finish(&config, nullptr, &error);
    if (ok) {
        require(config.route_count <= BACKEND_MAX_ROUTES);
        require(config.max_body_bytes <= config.max_request_bytes);
        require(config.workers >= 1 && config.workers <= 128);
        for (size_t i = 0; i < config.route_count; ++i) {
            const backend_route &route = config.routes[i];
            require(route.method != nullptr && route.path != nullptr && route.handler != nullptr);
            require(backend_valid_route_path(route.path));
        }
    } else {
        require(std::strncmp(error.code, "ZBE15", 5) == 0 && error.message != nullptr);
    }
    zarno_backend_error_free(&error);
    backend_config_free(&config);
    return 0;
}
