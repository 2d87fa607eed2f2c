// Entry points of compiled form resources; the form subsystem is not built yet, so no image
// opens. The error record works already.
#include "forms/form_resource.h"

#include <cstdlib>
#include <cstring>

#include "runtime/platform/platform.h"

namespace {

void fail(ov_form_error *error, const char *code, const char *message) {
    if (error != nullptr) {
        ov_form_error_free(error);
        error->status = 1;
        std::strncpy(error->code, code, sizeof(error->code) - 1);
        error->message = ov_xstrdup(message);
    }
}

}  // namespace

ov_form_error *ov_form_error_init(ov_form_error *error) {
    if (error != nullptr) {
        std::memset(error, 0, sizeof(*error));
        error->size = static_cast<uint32_t>(sizeof(*error));
    }
    return error;
}

void ov_form_error_free(ov_form_error *error) {
    if (error != nullptr) {
        std::free(error->message);
        const uint32_t size = error->size;
        std::memset(error, 0, sizeof(*error));
        error->size = size;
    }
}

ov_form_resource *ov_form_resource_open_memory(const char *, const uint8_t *, uint64_t,
                                               const ov_form_limits *, ov_form_error *error) {
    fail(error, "OVF7000", "form resources are not available in this build");
    return nullptr;
}

bool ov_form_resource_verify(const ov_form_resource *resource, ov_form_error *error) {
    if (resource == nullptr) {
        fail(error, "OVF7001", "invalid form resource object");
        return false;
    }
    fail(error, "OVF7000", "form resources are not available in this build");
    return false;
}

const char *ov_form_resource_name(const ov_form_resource *) {
    return nullptr;
}

const char *ov_form_resource_slots_module(const ov_form_resource *) {
    return nullptr;
}

void ov_form_resource_close(ov_form_resource *) {}
