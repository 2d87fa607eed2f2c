// Feeds arbitrary bytes to the archive reader. Beyond "no crash", an image
// the reader accepts must be canonical: building its own content again, with
// its own signature, has to give back exactly the same bytes, and every key
// and path it lists has to be found by the lookups.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "host/archive.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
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
    return 0;
}
