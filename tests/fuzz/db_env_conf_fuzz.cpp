// Feeds arbitrary bytes to the db_env.conf parser and to the components.conf reader. Beyond
// "no crash": every section of an accepted configuration is complete (no NULL text) and can be
// found again by its id.
#include <stdint.h>
#include <stdlib.h>

#include "database/core/bundle_components.h"
#include "database/core/config_internal.h"
#include "database/core/database.h"

namespace {

void require(bool condition) {
    if (!condition)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    zarno_database_error error;
    zarno_database_error_init(&error);
    zarno_database_config *config = zdb_config_parse("fuzz.conf", text, size, "/app", nullptr,
                                                     &error);
    require((config == nullptr) == (error.code[0] != '\0'));
    for (size_t i = 0; i < zarno_database_config_count(config); ++i) {
        zarno_database_spec spec = {};
        spec.size = sizeof(spec);
        require(zarno_database_config_at(config, i, &spec));
        require(spec.id != nullptr && spec.provider != nullptr && spec.sslmode != nullptr &&
                spec.password != nullptr);
        require(zarno_database_config_find(config, spec.id) != nullptr);
    }
    zarno_database_config_free(config);
    zarno_database_error_free(&error);

    zdb_required_component *components = nullptr;
    size_t count = 0;
    if (zdb_required_parse(text, size, &components, &count)) {
        for (size_t i = 0; i < count; ++i) {
            require(components[i].id != nullptr);
        }
        zdb_required_free(components, count);
    }
    return 0;
}
