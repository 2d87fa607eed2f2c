// Feeds arbitrary bytes to the archive reader. Beyond "no crash", an image
// the reader accepts must be canonical: building its own content again, with
// its own signature, has to give back exactly the same bytes, and every key
// and path it lists has to be found by the lookups. Each input is also tried
// with its archive id recomputed, so that mutations reach the checks of the
// metadata, table and signature behind the id instead of stopping at it.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "host/archive.h"
#include "runtime/sha256.h"

namespace {

void require(bool condition) {
    if (!condition)
        __builtin_trap();
}

void check_canonical(const ov_archive *archive) {
    ov_archive_metadata_field *fields = (ov_archive_metadata_field *)calloc(
        archive->metadata_count + 1, sizeof(ov_archive_metadata_field));
    ov_archive_entry_spec *entries =
        (ov_archive_entry_spec *)calloc(archive->entry_count + 1, sizeof(ov_archive_entry_spec));
    require(fields != nullptr && entries != nullptr);
    for (uint64_t i = 0; i < archive->metadata_count; ++i) {
        fields[i] = {archive->metadata[i].key, archive->metadata[i].value};
        require(ov_archive_metadata_get(archive, fields[i].key) == archive->metadata[i].value);
    }
    for (uint64_t i = 0; i < archive->entry_count; ++i) {
        const ov_archive_entry &entry = archive->entries[i];
        entries[i] = {entry.path, entry.kind, entry.attributes, entry.data, entry.size, nullptr};
        require(ov_archive_find_entry(archive, entry.path) == &entry);
        require(ov_archive_valid_relative_path(entry.path));
    }
    ov_archive_signature_spec signature = {archive->signature_algorithm, archive->signer,
                                           archive->signature, archive->signature_length};
    ov_archive_build_spec spec = {
        archive->kind,           fields,
        archive->metadata_count, entries,
        archive->entry_count,    archive->signature != nullptr ? &signature : nullptr};
    uint8_t *image = nullptr;
    uint64_t size = 0;
    require(ov_archive_build_memory(&spec, &image, &size, nullptr));
    require(size == archive->image_size && memcmp(image, archive->image, size) == 0);
    free(image);
    free(entries);
    free(fields);
}

uint64_t load_u64(const uint8_t *p) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = value << 8 | p[i];
    return value;
}

// Writes the id the header's counts and sizes call for, when the regions they
// describe lie inside the input; false when they do not.
bool reseal(std::vector<uint8_t> &image) {
    if (image.size() < 128)
        return false;
    uint64_t metadata = load_u64(&image[24]);
    uint64_t table = load_u64(&image[32]);
    uint64_t data = load_u64(&image[40]);
    uint64_t sum = 0;
    if (__builtin_add_overflow(metadata, table, &sum) || __builtin_add_overflow(sum, data, &sum) ||
        sum > image.size() - 128) {
        return false;
    }
    ov_sha256_context context;
    ov_sha256_init(&context);
    ov_sha256_update(&context, image.data(), 8);
    const uint8_t one[4] = {1, 0, 0, 0};
    ov_sha256_update(&context, one, 4);
    ov_sha256_update(&context, &image[20], 4);
    ov_sha256_update(&context, &image[24], 24);
    ov_sha256_update(&context, &image[128], sum);
    ov_sha256_final(&context, &image[64]);
    return true;
}

void open_once(const uint8_t *data, size_t size) {
    ov_archive_error error;
    ov_archive_error_init(&error);
    ov_archive *archive = ov_archive_open_memory(data, size, "fuzz", 0, &error);
    if (archive != nullptr) {
        require(error.status == 0);
        check_canonical(archive);
        char hex[65];
        ov_archive_id_hex(archive, hex);
        require(strlen(hex) == 64);
    } else {
        require(error.status != 0 && error.code[0] != '\0' && error.message != nullptr);
    }
    ov_archive_free(archive);
    ov_archive_error_free(&error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    open_once(data, size);
    std::vector<uint8_t> copy(data, data + size);
    if (reseal(copy))
        open_once(copy.data(), copy.size());
    return 0;
}
