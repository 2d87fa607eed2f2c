// A VornDB connection file, written to a temporary file and loaded. Beyond "no crash": a
// failure always leaves a code, and a loaded file always has a host, a key id and a port.
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include "database/vorndb/vorndb_internal.h"

namespace {

void require(bool condition) {
    if (!condition)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    char path[] = "/tmp/zarno-vorndb-fuzz-XXXXXX";
    const int fd = mkstemp(path);
    require(fd >= 0);
    require(write(fd, data, size) == static_cast<ssize_t>(size));
    close(fd);
    zarno_vorndb_error error;
    zarno_vorndb_error_init(&error);
    zfd_client_config config{};
    const bool ok = zfd_client_config_load(path, nullptr, &config, &error);
    require(ok == (error.code[0] == '\0'));
    require(!ok || (config.host != nullptr && config.key_id != nullptr && config.port != 0));
    zfd_client_config_free(&config);
    zarno_vorndb_error_free(&error);
    unlink(path);
    return 0;
}
