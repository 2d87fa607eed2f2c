// Compiled form resource handles: opening, re-verification and the accessors.
#include "forms/form_resource.h"

#include <cstdlib>
#include <cstring>

#include "forms/form_resource_decode.h"
#include "forms/form_resource_format.h"
#include "runtime/crc32.h"
#include "runtime/platform/text_copy.h"
#include "runtime/sha256.h"

namespace {

// Gives the accessors one null test: a null handle becomes a null form, which the form model's
// functions already answer with null, 0 or false.
const ov_form *form_of(const ov_form_resource *resource) {
    return resource != nullptr ? resource->form : nullptr;
}

}  // namespace

// The decoder does the checking and builds the form; this function wraps the result in a handle
// with its own copies of the origin and the image. The caller may therefore release its buffer as
// soon as the call returns.
ov_form_resource *ov_form_resource_open_memory(const char *origin, const uint8_t *image,
                                               uint64_t size, const OVFormLimits *limits,
                                               ov_form_error *error) {
    ov_form_error_free(error);
    zarno_forms_header header{};
    ov_form *form = zarno_forms_decode_image(origin, image, size, limits, &header, error);
    if (form == nullptr) {
        return nullptr;
    }
    // Zeroed memory lets ov_form_resource_close run on a handle that is only partly filled, since
    // pointers not yet set are null.
    auto *resource = static_cast<ov_form_resource *>(std::calloc(1, sizeof(ov_form_resource)));
    if (resource == nullptr) {
        ov_form_free(form);
        ov_form_set_error(error, OV_FORM_IO_ERROR, "OVF7002", 0, 0, 0,
                          "out of memory creating form resource object");
        return nullptr;
    }
    // From here the handle owns the form, so the failure path below calls close alone; freeing the
    // form there as well would free it twice.
    resource->form = form;
    resource->origin = ov_try_strdup(form->origin);
    // The size cannot be 0 here, because the decoder refuses an image shorter than its header, so
    // a null result means that memory failed.
    resource->image = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(size)));
    if (resource->origin == nullptr || resource->image == nullptr) {
        ov_form_resource_close(resource);
        ov_form_set_error(error, OV_FORM_IO_ERROR, "OVF7002", 0, 0, 0,
                          "out of memory retaining form resource");
        return nullptr;
    }
    std::memcpy(resource->image, image, static_cast<size_t>(size));
    resource->size = size;
    resource->format_major = header.format_major;
    resource->format_minor = header.format_minor;
    resource->gui_abi_major = header.gui_abi_major;
    resource->gui_abi_minor = header.gui_abi_minor;
    // This is the digest the decoder computed, which it has already found equal to the one stored
    // in the image.
    std::memcpy(resource->id, header.id, sizeof resource->id);
    return resource;
}

ov_form_resource *ov_form_resource_open(const char *path, const OVFormLimits *limits,
                                        ov_form_error *error) {
    OVFormLimits effective;
    uint64_t length = 0;
    char *data = zarno_forms_read_input(path, limits, &effective, &length, error);
    if (data == nullptr) {
        return nullptr;
    }
    // Passes on the limits that the read step filled in, so reading and decoding work under the
    // same values.
    ov_form_resource *resource = ov_form_resource_open_memory(
        path, reinterpret_cast<const uint8_t *>(data), length, &effective, error);
    // The file buffer can go whether or not opening worked: on success the handle holds its own
    // copy of the bytes.
    std::free(data);
    return resource;
}

// Decodes the retained bytes from the start, so the header, checksum, identity and records are all
// tested again. The handle's own form is neither changed nor compared with the new one.
bool ov_form_resource_verify(const ov_form_resource *resource, ov_form_error *error) {
    ov_form_error_free(error);
    if (resource == nullptr || resource->image == nullptr || resource->form == nullptr) {
        ov_form_set_error(error, OV_FORM_INVALID_ARGUMENT, "OVF7001", 0, 0, 0,
                          "invalid form resource object");
        return false;
    }
    zarno_forms_header header{};
    ov_form *again = zarno_forms_decode_image(resource->origin, resource->image, resource->size,
                                              nullptr, &header, error);
    ov_form_free(again);
    return again != nullptr;
}

// Ends the life of everything the accessors lent out, including the strings inside filled info
// structs. It also cleans up after an open that failed halfway.
void ov_form_resource_close(ov_form_resource *resource) {
    if (resource == nullptr) {
        return;
    }
    ov_form_free(resource->form);
    std::free(resource->image);
    std::free(resource->origin);
    std::free(resource);
}

const char *ov_form_resource_origin(const ov_form_resource *resource) {
    return resource != nullptr ? resource->origin : nullptr;
}

const char *ov_form_resource_name(const ov_form_resource *resource) {
    return ov_form_name(form_of(resource));
}

const char *ov_form_resource_slots_module(const ov_form_resource *resource) {
    return ov_form_slots_module(form_of(resource));
}

uint64_t ov_form_resource_control_count(const ov_form_resource *resource) {
    return ov_form_control_count(form_of(resource));
}

// Points into the handle itself, so the bytes must be copied if they are needed after close.
const uint8_t *ov_form_resource_id(const ov_form_resource *resource) {
    return resource != nullptr ? resource->id : nullptr;
}

// The 32 identity bytes become 64 digits and a NUL, 65 characters in all. The array size in the
// parameter is not enforced by the language, so the caller must supply a buffer of that length.
void ov_form_resource_id_hex(const ov_form_resource *resource, char out[65]) {
    if (out == nullptr) {
        return;
    }
    if (resource == nullptr) {
        out[0] = '\0';
        return;
    }
    ov_hex_encode(resource->id, sizeof resource->id, out, OV_SHA256_HEX_SIZE);
}

bool ov_form_resource_control_at(const ov_form_resource *resource, uint64_t index,
                                 ov_form_control_info *info) {
    return ov_form_control_at(form_of(resource), index, info);
}

bool ov_form_resource_property_at(const ov_form_resource *resource, uint64_t control_index,
                                  uint64_t property_index, ov_form_property_info *info) {
    return ov_form_property_at(form_of(resource), control_index, property_index, info);
}

// A null handle, a control index out of range and an event index out of range all give false and
// leave info untouched.
bool ov_form_resource_event_at(const ov_form_resource *resource, uint64_t control_index,
                               uint64_t event_index, ov_form_event_info *info) {
    return ov_form_event_at(form_of(resource), control_index, event_index, info);
}

// Uses the same routine as the header check, so calling it on an image's payload gives the value
// the header must store.
uint32_t ov_form_crc32(const uint8_t *data, size_t length) {
    return ov_crc32(data, length);
}
