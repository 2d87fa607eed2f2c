// Feeds the bundle reader archives that always pass the container's checks,
// so that mutations reach the bundle's own rules instead of stopping at the
// archive digest. The input is "key=value" metadata lines, then a line "--",
// then a payload. The archive holds a valid module named "app" and, when the
// payload is not empty, the payload as a second entry: a module when its
// first byte is even, else the service autostart file. The payload is also
// given to the autostart parser directly.
//
// Beyond "no crash": a bundle that opens meets the default verify policy,
// has one of the three kinds, and its autostart file (when it has one)
// parses into two service-safe names or not at all.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "host/archive.h"
#include "host/bundle.h"
#include "cli/service_autostart.h"
#include "vm/bytecode.h"
#include "vm/ir.h"

namespace {

void require(bool condition) {
    if (!condition)
        __builtin_trap();
}

const std::vector<uint8_t> &app_module() {
    static const std::vector<uint8_t> image = [] {
        ov_ir_module *module = ov_ir_module_new("app.zarno");
        ov_bytecode_write_options options;
        ov_bytecode_write_options_init(&options);
        options.module_name = "app";
        options.module_version = "1.0.0";
        uint8_t *bytes = nullptr;
        uint64_t size = 0;
        require(encode_ir_image(module, &options, &bytes, &size, nullptr));
        ov_ir_module_free(module);
        std::vector<uint8_t> copy(bytes, bytes + size);
        free(bytes);
        return copy;
    }();
    return image;
}

void check_opened(const ov_bundle *bundle) {
    require(ov_bundle_verify(bundle, nullptr, nullptr));
    const char *kind = ov_bundle_application_kind(bundle);
    require(strcmp(kind, "console") == 0 || strcmp(kind, "gui") == 0 ||
            strcmp(kind, "web-gui") == 0);
    (void)ov_bundle_can_run_on_current_platform(bundle);
    for (uint64_t i = 0; i < ov_bundle_entry_count(bundle); ++i) {
        ov_bundle_entry_info info;
        require(ov_bundle_entry_at(bundle, i, &info));
        if (strcmp(info.path, OV_BUNDLE_AUTOSTART_PATH) != 0)
            continue;
        uint64_t size = 0;
        const uint8_t *bytes = ov_bundle_entry_data(bundle, i, &size);
        service_autostart_config config;
        if (zarnovm_service_autostart_parse(bytes, size, &config))
            require(service_safe_name(config.state_id) && service_safe_name(config.config_file));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    size_t split = text.find("\n--\n");
    std::string head = text.substr(0, split);
    std::string payload = split == std::string::npos ? "" : text.substr(split + 4);

    service_autostart_config config;
    if (zarnovm_service_autostart_parse(reinterpret_cast<const uint8_t *>(payload.data()),
                                        payload.size(), &config))
        require(service_safe_name(config.state_id) && service_safe_name(config.config_file));

    std::vector<std::string> keys;
    std::vector<std::string> values;
    size_t start = 0;
    while (start <= head.size()) {
        size_t end = head.find('\n', start);
        if (end == std::string::npos)
            end = head.size();
        std::string line = head.substr(start, end - start);
        size_t equals = line.find('=');
        if (equals != std::string::npos) {
            keys.push_back(line.substr(0, equals));
            values.push_back(line.substr(equals + 1));
        }
        start = end + 1;
    }
    std::vector<ov_archive_metadata_field> fields;
    for (size_t i = 0; i < keys.size(); ++i)
        fields.push_back({keys[i].c_str(), values[i].c_str()});
    std::vector<ov_archive_entry_spec> entries;
    entries.push_back({"modules/app.zbc", OV_BUNDLE_ENTRY_MODULE, 0, app_module().data(),
                       app_module().size(), nullptr});
    if (!payload.empty()) {
        bool module = (static_cast<uint8_t>(payload[0]) & 1) == 0;
        entries.push_back(
            {module ? "modules/extra.zbc" : OV_BUNDLE_AUTOSTART_PATH,
             module ? (uint32_t)OV_BUNDLE_ENTRY_MODULE : (uint32_t)OV_BUNDLE_ENTRY_RESOURCE, 0,
             reinterpret_cast<const uint8_t *>(payload.data()), payload.size(), nullptr});
    }
    ov_archive_build_spec spec = {};
    spec.kind = OV_ARCHIVE_KIND_APPLICATION;
    spec.metadata = fields.data();
    spec.metadata_count = fields.size();
    spec.entries = entries.data();
    spec.entry_count = entries.size();
    uint8_t *image = nullptr;
    uint64_t image_size = 0;
    // Keys the container refuses (order, duplicates, bytes) end the case here.
    if (!ov_archive_build_memory(&spec, &image, &image_size, nullptr))
        return 0;
    ov_bundle_error error;
    ov_bundle_error_init(&error);
    ov_bundle *bundle = ov_bundle_open_memory(image, image_size, "fuzz.zapp", &error);
    if (bundle != nullptr) {
        require(error.status == 0);
        check_opened(bundle);
        ov_bundle_close(bundle);
    } else {
        require(error.status != 0 && error.code[0] != '\0' && error.message != nullptr);
    }
    ov_bundle_error_free(&error);
    free(image);
    return 0;
}
