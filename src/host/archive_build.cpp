// The archive builder: turns a build specification into the one canonical
// image of its content (layout in archive.h). Fields and entries are sorted
// by bytes, offsets follow the sorted order and every header field is derived,
// so the same content in any order gives byte-identical images.
//
// The image is sized first and assembled in one allocation; entry bytes given
// in memory are borrowed from the build request for the length of the call,
// so peak memory is the image plus the files that had to be read.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "host/archive.h"
#include "host/archive_internal.h"
#include "runtime/platform/platform.h"
#include "runtime/sha256.h"

namespace {

struct field_item {
    const char *key;
    const char *value;
    uint32_t key_length;
    uint32_t value_length;
};

struct entry_item {
    const char *path;
    uint32_t path_length;
    uint32_t kind;
    uint32_t attributes;
    const uint8_t *bytes;  // borrowed from the build request, or `owned`
    uint8_t *owned;        // read from the source file; freed by the builder
    uint64_t size;
    uint64_t offset;
    uint8_t digest[32];
};

bool bytes_less(const char *a, uint32_t a_length, const char *b, uint32_t b_length) {
    return ov_archive_compare_bytes((const uint8_t *)a, a_length, (const uint8_t *)b, b_length) < 0;
}

bool bytes_equal(const char *a, uint32_t a_length, const char *b, uint32_t b_length) {
    return a_length == b_length && memcmp(a, b, a_length) == 0;
}

// Owns the working arrays of one build so that every exit frees them.
struct build_state {
    field_item *fields = nullptr;
    uint64_t field_count = 0;
    entry_item *entries = nullptr;
    uint64_t entry_count = 0;  // entries filled so far

    ~build_state() {
        for (uint64_t i = 0; i < entry_count; ++i)
            free(entries[i].owned);
        free(entries);
        free(fields);
    }
};

bool check_signature(const ov_archive_signature_spec *signature, ov_archive_error *error) {
    if (signature == nullptr || signature->signature_length == 0)
        return true;
    bool valid =
        signature->algorithm != nullptr && signature->algorithm[0] != '\0' &&
        signature->signer != nullptr && signature->signer[0] != '\0' &&
        signature->signature != nullptr &&
        strnlen(signature->algorithm, OV_ARCHIVE_MAX_TEXT_SIZE + 1) <= OV_ARCHIVE_MAX_TEXT_SIZE &&
        strnlen(signature->signer, OV_ARCHIVE_MAX_TEXT_SIZE + 1) <= OV_ARCHIVE_MAX_TEXT_SIZE &&
        signature->signature_length <= OV_ARCHIVE_MAX_TEXT_SIZE;
    if (!valid) {
        ov_archive_fail(error, OV_ARCHIVE_INVALID_ARGUMENT, 0,
                        "invalid archive signature specification");
    }
    return valid;
}

bool collect_fields(const ov_archive_build_spec *spec, build_state *state,
                    ov_archive_error *error) {
    if (spec->metadata_count > OV_ARCHIVE_MAX_METADATA_FIELDS) {
        ov_archive_fail(error, OV_ARCHIVE_LIMIT, 0, "archive metadata field count exceeds %u",
                        OV_ARCHIVE_MAX_METADATA_FIELDS);
        return false;
    }
    state->fields = (field_item *)ov_xcalloc(spec->metadata_count, sizeof(field_item));
    state->field_count = spec->metadata_count;
    for (uint64_t i = 0; i < spec->metadata_count; ++i) {
        const ov_archive_metadata_field &field = spec->metadata[i];
        size_t key_length =
            field.key != nullptr ? strnlen(field.key, OV_ARCHIVE_MAX_KEY_SIZE + 1) : 0;
        size_t value_length =
            field.value != nullptr ? strnlen(field.value, OV_ARCHIVE_MAX_TEXT_SIZE + 1) : 0;
        if (field.key == nullptr || !ov_archive_valid_key((const uint8_t *)field.key, key_length) ||
            field.value == nullptr || value_length > OV_ARCHIVE_MAX_TEXT_SIZE) {
            ov_archive_fail(error, OV_ARCHIVE_INVALID_ARGUMENT, 0,
                            "invalid archive metadata field at index %zu", (size_t)i);
            return false;
        }
        state->fields[i] = {field.key, field.value, (uint32_t)key_length, (uint32_t)value_length};
    }
    field_item *begin = state->fields;
    field_item *end = begin + state->field_count;
    std::sort(begin, end, [](const field_item &a, const field_item &b) {
        return bytes_less(a.key, a.key_length, b.key, b.key_length);
    });
    for (uint64_t i = 1; i < state->field_count; ++i) {
        const field_item &a = state->fields[i - 1];
        const field_item &b = state->fields[i];
        if (bytes_equal(a.key, a.key_length, b.key, b.key_length)) {
            ov_archive_fail(error, OV_ARCHIVE_INVALID_ARGUMENT, 0,
                            "duplicate archive metadata key '%s'", b.key);
            return false;
        }
    }
    return true;
}

bool collect_entries(const ov_archive_build_spec *spec, build_state *state,
                     ov_archive_error *error) {
    if (spec->entry_count > OV_ARCHIVE_MAX_ENTRIES) {
        ov_archive_fail(error, OV_ARCHIVE_LIMIT, 0, "archive entry count exceeds %u",
                        OV_ARCHIVE_MAX_ENTRIES);
        return false;
    }
    state->entries = (entry_item *)ov_xcalloc(spec->entry_count, sizeof(entry_item));
    uint64_t total = 0;
    for (uint64_t i = 0; i < spec->entry_count; ++i) {
        const ov_archive_entry_spec &source = spec->entries[i];
        bool one_source = (source.bytes != nullptr) != (source.source_path != nullptr);
        if (!ov_archive_valid_relative_path(source.path) || source.kind < 1 || source.kind > 4 ||
            !one_source) {
            ov_archive_fail(error, OV_ARCHIVE_INVALID_ARGUMENT, 0,
                            "invalid archive entry specification at index %zu", (size_t)i);
            return false;
        }
        entry_item *item = &state->entries[i];
        item->path = source.path;
        item->path_length = (uint32_t)strlen(source.path);
        item->kind = source.kind;
        item->attributes = source.attributes;
        if (source.source_path != nullptr) {
            if (!read_file_bytes(source.source_path, &item->owned, &item->size, error)) {
                return false;
            }
            state->entry_count = i + 1;  // the item now owns a buffer
            item->bytes = item->owned;
        } else {
            state->entry_count = i + 1;
            if (source.size > OV_ARCHIVE_MAX_IMAGE_SIZE) {
                ov_archive_fail(error, OV_ARCHIVE_LIMIT, 0,
                                "archive entry '%s' exceeds the file-size limit", source.path);
                return false;
            }
            item->bytes = source.bytes;
            item->size = source.size;
        }
        if (__builtin_add_overflow(total, item->size, &total)) {
            ov_archive_fail(error, OV_ARCHIVE_LIMIT, 0, "archive data-size overflow");
            return false;
        }
        if (total > OV_ARCHIVE_MAX_IMAGE_SIZE) {
            ov_archive_fail(error, OV_ARCHIVE_LIMIT, 0, "archive data exceeds the file-size limit");
            return false;
        }
        ov_sha256(item->bytes, item->size, item->digest);
    }
    entry_item *begin = state->entries;
    entry_item *end = begin + state->entry_count;
    std::sort(begin, end, [](const entry_item &a, const entry_item &b) {
        return bytes_less(a.path, a.path_length, b.path, b.path_length);
    });
    uint64_t offset = 0;
    for (uint64_t i = 0; i < state->entry_count; ++i) {
        entry_item &item = state->entries[i];
        if (i > 0) {
            const entry_item &previous = state->entries[i - 1];
            if (bytes_equal(previous.path, previous.path_length, item.path, item.path_length)) {
                ov_archive_fail(error, OV_ARCHIVE_INVALID_ARGUMENT, 0,
                                "duplicate archive entry path '%s'", item.path);
                return false;
            }
        }
        item.offset = offset;
        offset += item.size;
    }
    return true;
}

uint8_t *put_bytes(uint8_t *out, const void *bytes, uint64_t length) {
    if (length != 0)
        memcpy(out, bytes, length);
    return out + length;
}

}  // namespace

bool ov_archive_build_memory(const ov_archive_build_spec *spec, uint8_t **image_out,
                             uint64_t *size_out, ov_archive_error *error) {
    if (image_out != nullptr)
        *image_out = nullptr;
    if (size_out != nullptr)
        *size_out = 0;
    if (image_out == nullptr || size_out == nullptr || spec == nullptr ||
        (spec->kind != OV_ARCHIVE_KIND_PACKAGE && spec->kind != OV_ARCHIVE_KIND_APPLICATION) ||
        (spec->metadata_count != 0 && spec->metadata == nullptr) ||
        (spec->entry_count != 0 && spec->entries == nullptr)) {
        ov_archive_fail(error, OV_ARCHIVE_INVALID_ARGUMENT, 0,
                        "invalid archive build specification");
        return false;
    }
    if (!check_signature(spec->signature, error))
        return false;
    const ov_archive_signature_spec *signature =
        spec->signature != nullptr && spec->signature->signature_length != 0 ? spec->signature
                                                                             : nullptr;
    build_state state;
    if (!collect_fields(spec, &state, error) || !collect_entries(spec, &state, error)) {
        return false;
    }

    // Every term below is bounded (at most 4096 fields of 16 MiB, 100000
    // entries of 1 GiB in total), so only the final image test can fail; the
    // checked additions keep that true should a limit ever grow.
    uint64_t metadata_size = 4;
    for (uint64_t i = 0; i < state.field_count; ++i) {
        metadata_size += 8 + (uint64_t)state.fields[i].key_length + state.fields[i].value_length;
    }
    uint64_t table_size = 0;
    uint64_t data_size = 0;
    for (uint64_t i = 0; i < state.entry_count; ++i) {
        table_size += OV_ARCHIVE_ENTRY_RECORD_SIZE + state.entries[i].path_length;
        data_size += state.entries[i].size;
    }
    uint64_t algorithm_length = signature != nullptr ? strlen(signature->algorithm) : 0;
    uint64_t signer_length = signature != nullptr ? strlen(signature->signer) : 0;
    uint64_t signature_size = signature != nullptr
                                  ? OV_ARCHIVE_SIGNATURE_HEADER_SIZE + algorithm_length +
                                        signer_length + signature->signature_length
                                  : 0;
    uint64_t content_end = 0;
    uint64_t image_size = 0;
    if (__builtin_add_overflow(OV_ARCHIVE_HEADER_SIZE, metadata_size, &content_end) ||
        __builtin_add_overflow(content_end, table_size, &content_end) ||
        __builtin_add_overflow(content_end, data_size, &content_end) ||
        __builtin_add_overflow(content_end, signature_size, &image_size) ||
        image_size > OV_ARCHIVE_MAX_IMAGE_SIZE) {
        ov_archive_fail(error, OV_ARCHIVE_LIMIT, 0,
                        "archive size overflow or configured size limit exceeded");
        return false;
    }

    uint8_t *image = (uint8_t *)ov_xcalloc(1, (size_t)image_size);
    uint8_t *out = image + OV_ARCHIVE_HEADER_SIZE;
    ov_archive_store_u32(out, (uint32_t)state.field_count);
    out += 4;
    for (uint64_t i = 0; i < state.field_count; ++i) {
        const field_item &field = state.fields[i];
        ov_archive_store_u32(out, field.key_length);
        ov_archive_store_u32(out + 4, field.value_length);
        out = put_bytes(out + 8, field.key, field.key_length);
        out = put_bytes(out, field.value, field.value_length);
    }
    for (uint64_t i = 0; i < state.entry_count; ++i) {
        const entry_item &entry = state.entries[i];
        ov_archive_store_u32(out, entry.path_length);
        ov_archive_store_u32(out + 4, entry.kind);
        ov_archive_store_u32(out + 8, entry.attributes);
        ov_archive_store_u32(out + 12, 0);
        ov_archive_store_u64(out + 16, entry.offset);
        ov_archive_store_u64(out + 24, entry.size);
        memcpy(out + 32, entry.digest, 32);
        out = put_bytes(out + OV_ARCHIVE_ENTRY_RECORD_SIZE, entry.path, entry.path_length);
    }
    for (uint64_t i = 0; i < state.entry_count; ++i) {
        out = put_bytes(out, state.entries[i].bytes, state.entries[i].size);
    }
    if (signature != nullptr) {
        ov_archive_store_u32(out, (uint32_t)algorithm_length);
        ov_archive_store_u32(out + 4, (uint32_t)signer_length);
        ov_archive_store_u32(out + 8, (uint32_t)signature->signature_length);
        ov_archive_store_u32(out + 12, 0);
        out = put_bytes(out + OV_ARCHIVE_SIGNATURE_HEADER_SIZE, signature->algorithm,
                        algorithm_length);
        out = put_bytes(out, signature->signer, signer_length);
        out = put_bytes(out, signature->signature, signature->signature_length);
    }
    if ((uint64_t)(out - image) != image_size) {
        free(image);
        ov_archive_fail(error, OV_ARCHIVE_CORRUPT, 0, "internal archive-size mismatch");
        return false;
    }

    // The header last: the id covers the regions just written.
    uint8_t id[32];
    ov_archive_compute_archive_id(spec->kind, (uint32_t)state.entry_count, metadata_size,
                                  table_size, data_size, image + OV_ARCHIVE_HEADER_SIZE, id);
    memcpy(image, ov_archive_kind_magic(spec->kind), 8);
    ov_archive_store_u16(image + 8, 1);
    ov_archive_store_u16(image + 10, 0);
    ov_archive_store_u32(image + 12, (uint32_t)OV_ARCHIVE_HEADER_SIZE);
    ov_archive_store_u32(image + 16, signature != nullptr ? OV_ARCHIVE_FLAG_SIGNED : 0);
    ov_archive_store_u32(image + 20, (uint32_t)state.entry_count);
    ov_archive_store_u64(image + 24, metadata_size);
    ov_archive_store_u64(image + 32, table_size);
    ov_archive_store_u64(image + 40, data_size);
    ov_archive_store_u64(image + 48, content_end);
    ov_archive_store_u64(image + 56, image_size);
    memcpy(image + 64, id, 32);
    ov_archive_store_u64(image + 96, signature != nullptr ? content_end : 0);
    ov_archive_store_u64(image + 104, signature_size);
    // 112 and 120 stay zero from the allocation.
    *image_out = image;
    *size_out = image_size;
    return true;
}
