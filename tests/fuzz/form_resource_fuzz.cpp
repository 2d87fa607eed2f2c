// Compiled form resources arrive inside bundles from anywhere. The bytes are opened as given,
// then again with the sizes, CRC-32 and identity sealed afresh so that mutations get past the
// integrity checks into the decoder; whatever opens must verify and answer every accessor.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "forms/form_resource.h"
#include "runtime/crc32.h"
#include "runtime/sha256.h"

namespace {

// Runs one input through the form resource reader up to twice: exercise takes the raw bytes, then
// reseal rewrites the header fields of a private copy and exercise takes that. Broken expectations
// end in a trap, which the fuzzer records as a crash, while an input the reader refuses with a
// nonzero status simply returns.
void put64(uint8_t *at, uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        // The lowest byte goes first whatever the host's order: 0x0102 is stored as 02 01 and six
        // zeros.
        at[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// Needs at least 96 bytes, or the payload subtraction wraps. The digest comes last because it
// covers the sizes and CRC written before it.
void reseal(std::vector<uint8_t> &image) {
    const uint64_t payload = image.size() - 96;
    put64(image.data() + 32, image.size());
    put64(image.data() + 48, payload);
    const uint32_t crc = ov_crc32(image.data() + 96, payload);
    for (int i = 0; i < 4; ++i) {
        image[56 + i] = static_cast<uint8_t>(crc >> (8 * i));
    }
    // The digest's own field, bytes 64 to 95, is hashed as zeros, since it cannot cover itself.
    memset(image.data() + 64, 0, 32);
    uint8_t digest[32];
    ov_sha256(image.data(), image.size(), digest);
    memcpy(image.data() + 64, digest, 32);
}

void exercise(const uint8_t *data, size_t size) {
    ov_form_error error;
    ov_form_error_init(&error);
    ov_form_resource *resource = ov_form_resource_open_memory("fuzz", data, size, nullptr, &error);
    if (resource == nullptr) {
        if (error.status == 0) {
            __builtin_trap();  // a refusal always says why
        }
        ov_form_error_free(&error);
        return;
    }
    if (!ov_form_resource_verify(resource, &error)) {
        __builtin_trap();
    }
    char hex[65];
    ov_form_resource_id_hex(resource, hex);
    const uint64_t controls = ov_form_resource_control_count(resource);
    // Each strlen reads up to the terminator, so a string that runs out of its buffer shows up
    // under a memory sanitizer.
    size_t total =
        strlen(ov_form_resource_name(resource)) + strlen(ov_form_resource_slots_module(resource));
    for (uint64_t i = 0; i < controls; ++i) {
        ov_form_control_info control;
        if (!ov_form_resource_control_at(resource, i, &control)) {
            __builtin_trap();
        }
        // At i = 0 only a negative parent passes, so the first control is a root.
        if (control.parent >= static_cast<int64_t>(i)) {
            __builtin_trap();  // parents come first, so walks never need recursion
        }
        total += strlen(control.id) + strlen(control.type_name);
        for (uint32_t k = 0; k < control.property_count; ++k) {
            ov_form_property_info property;
            if (!ov_form_resource_property_at(resource, i, k, &property)) {
                __builtin_trap();
            }
            total += strlen(property.name);
            // Only string_value may be null here; the other strings are measured unchecked.
            if (property.string_value != nullptr) {
                total += strlen(property.string_value);
            }
        }
        for (uint32_t k = 0; k < control.event_count; ++k) {
            ov_form_event_info event;
            if (!ov_form_resource_event_at(resource, i, k, &event)) {
                __builtin_trap();
            }
            total += strlen(event.name) + strlen(event.module) + strlen(event.slot);
        }
    }
    (void)total;
    ov_form_resource_close(resource);
    ov_form_error_free(&error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    exercise(data, size);
    // Exactly 96 bytes gives an empty payload.
    if (size >= 96) {
        std::vector<uint8_t> image(data, data + size);
        reseal(image);
        exercise(image.data(), image.size());
    }
    return 0;
}
