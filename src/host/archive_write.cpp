// Writing archives and single files atomically.
//
// A target is never seen half written: the bytes go to a new temporary
// sibling, which is flushed durably and renamed over the target. The
// temporary is created with O_EXCL and O_NOFOLLOW under a name with a random
// part, so another local user cannot plant a link at a predictable name and
// have us write through it; it gets the mode of any new file (0666 less the
// umask), since the rename makes it the target.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "host/archive.h"
#include "host/archive_internal.h"
#include "runtime/platform/platform.h"
#include "runtime/platform/temp_file.h"
#include "runtime/text_format.h"

namespace {

// The directory that will hold `path`, as a new text (caller frees): the
// text before the last "/" or "\", "/" for a separator in first place, a
// drive prefix such as "c:\" kept whole, "." without any separator.
char *parent_directory(const char *path) {
    size_t length = strlen(path);
    size_t at = length;
    for (size_t i = length; i > 0; --i) {
        if (path[i - 1] == '/' || path[i - 1] == '\\') {
            at = i - 1;
            break;
        }
    }
    if (at == length)
        return ov_xstrdup(".");
    if (at == 0)
        return ov_xstrdup("/");
    if (at == 2 && path[1] == ':')
        return ov_xstrndup(path, 3);
    return ov_xstrndup(path, at);
}

// Creates and opens a new temporary sibling of `path` named
// "<path>.tmp.<thread id>.<monotonic ns>.<16 hex random digits>"; on success
// `name_out` receives its name (caller frees) and the descriptor is returned,
// else -1 with errno set and `name_out` holding the name that failed, if any.
int create_temporary(const char *path, char **name_out) {
    char *stem = ov_text_format("", "%s.tmp.%llu.%llu", path,
                                (unsigned long long)ov_platform_current_thread_id(),
                                (unsigned long long)ov_platform_monotonic_time_ns());
    int fd = ov_file_create_exclusive_temporary(stem, name_out);
    int saved_errno = errno;
    free(stem);
    errno = saved_errno;
    return fd;
}

}  // namespace

bool write_bytes_atomic(const char *path, const void *bytes, uint64_t length,
                        ov_archive_error *error) {
    if (path == nullptr || path[0] == '\0') {
        ov_archive_fail(error, OV_ARCHIVE_INVALID_ARGUMENT, 0, "archive output path is required");
        return false;
    }
    if (bytes == nullptr && length != 0) {
        ov_archive_fail(error, OV_ARCHIVE_INVALID_ARGUMENT, 0, "no bytes to write to '%s'", path);
        return false;
    }
    char *directory = parent_directory(path);
    bool directory_ready = ov_platform_create_directories(directory);
    free(directory);
    if (!directory_ready) {
        ov_archive_fail(error, OV_ARCHIVE_IO_ERROR, 0,
                        "cannot create destination directory for '%s'", path);
        return false;
    }
    char *temporary = nullptr;
    int fd = create_temporary(path, &temporary);
    if (fd < 0) {
        int saved_errno = errno;
        ov_archive_fail(error, OV_ARCHIVE_IO_ERROR, 0, "cannot create temporary archive '%s': %s",
                        temporary != nullptr ? temporary : path, strerror(saved_errno));
        free(temporary);
        return false;
    }
    bool written = ov_file_write_all(fd, bytes, length, nullptr);
    if (close(fd) != 0)
        written = false;
    // The replacement flushes the temporary durably before the rename and the
    // directory after it.
    if (!written || !ov_platform_atomic_replace(temporary, path)) {
        (void)ov_platform_remove_file(temporary);
        free(temporary);
        ov_archive_fail(error, OV_ARCHIVE_IO_ERROR, 0, "cannot atomically write '%s'", path);
        return false;
    }
    free(temporary);
    return true;
}

bool ov_archive_write_file(const ov_archive_build_spec *spec, const char *path,
                           ov_archive_error *error) {
    if (path == nullptr || path[0] == '\0') {
        ov_archive_fail(error, OV_ARCHIVE_INVALID_ARGUMENT, 0, "archive output path is required");
        return false;
    }
    uint8_t *image = nullptr;
    uint64_t size = 0;
    if (!ov_archive_build_memory(spec, &image, &size, error))
        return false;
    bool written = write_bytes_atomic(path, image, size, error);
    free(image);
    return written;
}

bool ov_archive_rewrite_signature(const ov_archive *archive,
                                  const ov_archive_signature_spec *signature, const char *path,
                                  ov_archive_error *error) {
    if (archive == nullptr || path == nullptr) {
        ov_archive_fail(error, OV_ARCHIVE_INVALID_ARGUMENT, 0,
                        "archive and output path are required");
        return false;
    }
    if (path[0] == '\0') {
        ov_archive_fail(error, OV_ARCHIVE_INVALID_ARGUMENT, 0, "archive output path is required");
        return false;
    }
    ov_archive_metadata_field *fields = (ov_archive_metadata_field *)ov_xcalloc(
        archive->metadata_count, sizeof(ov_archive_metadata_field));
    for (uint64_t i = 0; i < archive->metadata_count; ++i) {
        fields[i] = {archive->metadata[i].key, archive->metadata[i].value};
    }
    ov_archive_entry_spec *entries =
        (ov_archive_entry_spec *)ov_xcalloc(archive->entry_count, sizeof(ov_archive_entry_spec));
    for (uint64_t i = 0; i < archive->entry_count; ++i) {
        const ov_archive_entry &entry = archive->entries[i];
        entries[i] = {entry.path, entry.kind, entry.attributes, entry.data, entry.size, nullptr};
    }
    ov_archive_build_spec spec = {archive->kind,        fields,   archive->metadata_count, entries,
                                  archive->entry_count, signature};
    bool written = ov_archive_write_file(&spec, path, error);
    free(entries);
    free(fields);
    return written;
}

bool ov_archive_copy_file_atomic(const char *source, const char *destination,
                                 ov_archive_error *error) {
    if (source == nullptr || destination == nullptr) {
        ov_archive_fail(error, OV_ARCHIVE_INVALID_ARGUMENT, 0,
                        "source and destination paths are required");
        return false;
    }
    uint8_t *bytes = nullptr;
    uint64_t size = 0;
    if (!read_file_bytes(source, &bytes, &size, error))
        return false;
    bool written = write_bytes_atomic(destination, bytes, size, error);
    free(bytes);
    return written;
}

bool ov_archive_extract_entry(const ov_archive *archive, const ov_archive_entry *entry,
                              const char *destination, ov_archive_error *error) {
    if (archive == nullptr || entry == nullptr || destination == nullptr ||
        destination[0] == '\0') {
        ov_archive_fail(error, OV_ARCHIVE_INVALID_ARGUMENT, 0,
                        "archive entry and destination are required");
        return false;
    }
    return write_bytes_atomic(destination, entry->data, entry->size, error);
}
