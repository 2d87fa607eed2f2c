// Text files: OPEN, READ, WRITE, APPEND and CLOSEFILE, the FILE check, the error record and the
// position query. READLINE lives in file_readline.cpp.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "modules/file/file.h"
#include "modules/file/file_internal.h"
#include "modules/task_identity/native_type.h"
#include "vm/module_adapter.h"
#include "vm/module_text.h"
#include "modules/task_identity/task_identity.h"
#include "runtime/native_resource.h"
#include "runtime/platform/platform.h"
#include "runtime/platform/text_copy.h"
#include "runtime/utf8.h"

namespace {

// Passed to the runtime when a handle is registered and compared again by zarno_file_value_is, so
// both must use this one constant.
constexpr const char *kTypeName = "ZARNO.FILE";
constexpr uint64_t kPathLimit = 32768;

// Indexed directly by status number in zarno_file_status_name, so the order here must follow the
// numbering of the ZARNO_FILE_ statuses. A status added without its name is reported as UNKNOWN.
constexpr const char *kStatusNames[] = {
    "OK",           "INVALID_ARGUMENT", "INVALID_MODE",   "OPEN_ERROR",
    "NOT_OPEN",     "PERMISSION_ERROR", "READ_ERROR",     "WRITE_ERROR",
    "ENCODING_ERROR", "LIMIT_EXCEEDED", "RUNTIME_ERROR",  "OUT_OF_MEMORY",
};

// One row per accepted mode: zfile_open matches text, hands stdio to the platform's fopen and
// copies the flags into the handle, where later calls check them without looking at the mode
// string again.
struct mode_row {
    const char *text;
    // The rows ask for binary streams, so C does no newline translation where a platform
    // distinguishes text files; byte counts and offsets then match what is on disk.
    const char *stdio;
    bool readable;
    bool writable;
    // Together with readable this picks out a+, whose first read position zfile_open has to set
    // itself.
    bool append;
};

// The modes scripts may name, exactly as written (case-sensitive), and how each opens.
constexpr mode_row kModes[] = {
    {"r", "rb", true, false, false},    {"r+", "r+b", true, true, false},
    {"rw", "r+b", true, true, false},   {"w", "wb", false, true, false},
    {"w+", "w+b", true, true, false},   {"a", "ab", false, true, true},
    {"a+", "a+b", true, true, true},
};

// Callers set errno to 0 before the operation, so a zero here means that the library gave no
// cause, and the fallback is used instead of a text describing success.
const char *reason(int error_number, const char *fallback) {
    return error_number != 0 ? std::strerror(error_number) : fallback;
}

// The two outputs are written only for a STRING. The bytes are borrowed from the value, so they
// must not be freed or used after it is gone.
bool string_arg(const ov_value *value, const char **bytes, uint64_t *length) {
    if (value == nullptr || value->kind != OV_VALUE_STRING) {
        return false;
    }
    *bytes = ov_value_string_data(value);
    *length = ov_value_string_length(value);
    return *bytes != nullptr;
}

bool has_nul(const char *bytes, uint64_t length) {
    // The length is tested first so that memchr is not called for an empty range.
    return length != 0 && std::memchr(bytes, '\0', length) != nullptr;
}

// Releases a handle in whatever state it reached: after a failed open with no path yet, after
// CLOSEFILE has already taken the stream, or with the file still open. Its address also helps to
// identify FILE values in zarno_file_value_is.
void zfile_finalizer(void *payload, void *) {
    auto *handle = static_cast<zfile_handle *>(payload);
    if (handle == nullptr) {
        return;
    }
    // CLOSEFILE clears stream after closing it, and this test keeps the same stream from being
    // closed twice. A failing fclose goes unreported here, while zfile_close does report it.
    if (handle->stream != nullptr) {
        std::fclose(handle->stream);
    }
    std::free(handle->path);
    std::free(handle->line);
    std::free(handle);
}

// Answers from the cached offset when it is known and asks the stream otherwise. Reads advance the
// cache by the bytes they take; writes and failed reads clear offset_known, which makes the next
// query call ftello.
bool zfile_tell(zfile_handle *handle, uint64_t *position) {
    if (handle->stream == nullptr) {
        // The caller builds its message from errno, so this path has to supply a value of its own.
        errno = EINVAL;
        return false;
    }
    if (!handle->offset_known) {
        const off_t at = ftello(handle->stream);
        if (at < 0) {
            return false;
        }
        handle->offset = static_cast<uint64_t>(at);
        handle->offset_known = true;
    }
    *position = handle->offset;
    return true;
}

// A seek to the current offset: the transition C streams need between directions.
bool zfile_reposition(zfile_handle *handle) {
    const off_t at = ftello(handle->stream);
    return at >= 0 && fseeko(handle->stream, at, SEEK_SET) == 0;
}

// Checks both arguments in full before touching the file system, because w and w+ empty an
// existing file as they open it. From the fopen on, a failure must also give back the stream, at
// first with fclose and later through zfile_finalizer.
bool zfile_open(ov_execution_context *context, const ov_value *arguments, uint64_t count,
                ov_value *out, zarno_file_error *error) {
    if (count != 2) {
        zarno_file_error_set(error, ZARNO_FILE_INVALID_ARGUMENT, 0, "ZFI6000",
                             "OPEN() expects path and mode");
        return false;
    }
    const char *path = nullptr;
    uint64_t path_length = 0;
    if (!string_arg(&arguments[0], &path, &path_length) || path_length == 0 ||
        path_length > kPathLimit || has_nul(path, path_length)) {
        // A NUL would cut the path short at the system call: a different file than asked for.
        zarno_file_error_set(error, ZARNO_FILE_INVALID_ARGUMENT, 0, "ZFI6000",
                             "OPEN() path must be a non-empty STRING of at most %u bytes",
                             static_cast<unsigned>(kPathLimit));
        return false;
    }
    if (!ov_utf8_valid(path, path_length)) {
        zarno_file_error_set(error, ZARNO_FILE_ENCODING_ERROR, 0, "ZFI6005",
                             "OPEN() path must be valid UTF-8 text");
        return false;
    }
    const char *mode = nullptr;
    uint64_t mode_length = 0;
    // The length bound keeps the text quoted in the next error short. A three-character mode such
    // as "rb+" passes here and is then refused by the table lookup, which names it in the message.
    if (!string_arg(&arguments[1], &mode, &mode_length) || mode_length == 0 || mode_length > 3 ||
        has_nul(mode, mode_length)) {
        zarno_file_error_set(error, ZARNO_FILE_INVALID_MODE, 0, "ZFI6000",
                             "OPEN() mode must be r, w, rw, r+, w+, a, or a+");
        return false;
    }
    const mode_row *row = nullptr;
    for (const mode_row &candidate : kModes) {
        // strcmp stops at the first NUL, so the has_nul check above matters: without it "r"
        // followed by a NUL and more bytes would match "r".
        if (std::strcmp(candidate.text, mode) == 0) {
            row = &candidate;
            break;
        }
    }
    if (row == nullptr) {
        zarno_file_error_set(error, ZARNO_FILE_INVALID_MODE, 0, "ZFI6000",
                             "OPEN() mode '%s' is invalid; expected r, w, rw, r+, w+, a, or a+",
                             mode);
        return false;
    }
    errno = 0;
    FILE *stream = ov_platform_fopen(path, row->stdio);
    if (stream == nullptr) {
        // errno is saved before the error record is filled, since formatting and allocation may
        // change it.
        const int e = errno;
        zarno_file_error_set(error, ZARNO_FILE_OPEN_ERROR, e, "ZFI6001",
                             "cannot open '%s' with mode '%s': %s", path, mode,
                             reason(e, "open failed"));
        return false;
    }
    // Where the first read of an a+ stream starts is left to the C library, so it is set to the
    // beginning here. Writes still go to the end, as append mode requires. A file that cannot
    // seek, such as a pipe, is refused with OPEN_ERROR.
    if (row->append && row->readable) {
        errno = 0;
        if (fseeko(stream, 0, SEEK_SET) != 0) {
            // Saved ahead of fclose, which may overwrite errno and hide why the seek failed.
            const int e = errno;
            std::fclose(stream);
            zarno_file_error_set(error, ZARNO_FILE_OPEN_ERROR, e, "ZFI6001",
                                 "cannot position '%s' for a+ reading: %s", path,
                                 reason(e, "seek failed"));
            return false;
        }
    }
    // The zero fill is relied on: offset_known starts false, path and line start NULL so that the
    // finalizer can free them, and the mode copied below ends in a zero byte.
    auto *handle = static_cast<zfile_handle *>(std::calloc(1, sizeof(zfile_handle)));
    if (handle == nullptr) {
        std::fclose(stream);
        zarno_file_error_set(error, ZARNO_FILE_OUT_OF_MEMORY, 0, "ZFI6006",
                             "out of memory creating FILE handle");
        return false;
    }
    // From here the handle owns the stream, and error paths must call zfile_finalizer rather than
    // fclose.
    handle->stream = stream;
    std::memcpy(handle->mode, mode, mode_length);
    handle->readable = row->readable;
    handle->writable = row->writable;
    handle->append = row->append;
    struct stat kind {};
    // A failed fstat counts as not regular, which sends a READ without a count down the path that
    // needs no size and cannot seek back.
    handle->regular = fstat(fileno(stream), &kind) == 0 && S_ISREG(kind.st_mode);
    // Remembers the task that opened the file; zarno_file_payload and zfile_close refuse the
    // handle to any other task. This is separate from the thread affinity set below.
    handle->owner_execution = zarno_task_current_execution_id();
    handle->path = ov_try_strndup(path, path_length);
    if (handle->path == nullptr) {
        zfile_finalizer(handle, nullptr);
        zarno_file_error_set(error, ZARNO_FILE_OUT_OF_MEMORY, 0, "ZFI6006",
                             "out of memory retaining FILE path");
        return false;
    }
    ov_native_resource_info info{};
    info.size = sizeof(info);
    info.type_name = kTypeName;
    info.payload = handle;
    info.finalizer = zfile_finalizer;
    info.affinity = OV_NATIVE_AFFINITY_OWNER_THREAD;
    ov_status status = OV_STATUS_OK;
    ov_value value = ov_native_resource_create(context, &info, &status);
    // The type check also serves as the success test, since a refused creation does not yield a
    // FILE value.
    if (!zarno_file_value_is(&value)) {
        // A refused creation leaves the payload ours.
        zfile_finalizer(handle, nullptr);
        ov_value_release(&value);
        zarno_file_error_set(error, ZARNO_FILE_RUNTIME_ERROR, 0, "ZFI6006",
                             "cannot create FILE resource: %s", ov_runtime_status_name(status));
        return false;
    }
    *out = value;
    return true;
}

// C requires a flush or a seek between writing and reading on one stream. After a write this does
// both, and last stays ZFILE_WRITE when that fails, so a later read tries the transition again.
bool zfile_prepare_for_read(zfile_handle *handle, const char *what, zarno_file_error *error) {
    if (handle->last == ZFILE_WRITE) {
        handle->offset_known = false;
        errno = 0;
        if (std::fflush(handle->stream) != 0 || !zfile_reposition(handle)) {
            const int e = errno;
            zarno_file_error_set(error, ZARNO_FILE_READ_ERROR, e, "ZFI6003",
                                 "cannot prepare '%s' for %s: %s", handle->path, what,
                                 reason(e, "stream transition failed"));
            return false;
        }
    }
    // Drops an old end-of-file mark, so data added to the file since can be read, and an old error
    // mark, so a later ferror speaks of the coming read alone.
    std::clearerr(handle->stream);
    return true;
}

// Tests the mode before the stream is touched, so a refused read changes neither its position nor
// its direction.
bool zfile_readable(zfile_handle *handle, zarno_file_error *error) {
    if (!handle->readable) {
        zarno_file_error_set(error, ZARNO_FILE_PERMISSION_ERROR, 0, "ZFI6002",
                             "FILE '%s' opened with mode '%s' is not readable", handle->path,
                             handle->mode);
        return false;
    }
    return true;
}

void zfile_rest_too_large(const zfile_handle *handle, zarno_file_error *error) {
    zarno_file_error_set(error, ZARNO_FILE_LIMIT_EXCEEDED, 0, "ZFI6005",
                         "remaining data in '%s' exceeds the %u-byte READ() limit; read in chunks",
                         handle->path, static_cast<unsigned>(ZARNO_FILE_TEXT_LIMIT));
}

// True when the file system gives the file a size; those under /proc report 0 and yet hold text.
bool zfile_reports_size(const zfile_handle *handle) {
    struct stat kind {};
    return fstat(fileno(handle->stream), &kind) == 0 && kind.st_size > 0;
}

// What is left of a regular file from the current offset; more than the text limit fails and
// consumes nothing.
bool zfile_remaining(zfile_handle *handle, uint64_t *remaining, zarno_file_error *error) {
    // Cleared because the combined test below can also fail without a system error, when the end
    // lies before the current offset.
    errno = 0;
    const off_t here = ftello(handle->stream);
    off_t end = -1;
    bool ok = here >= 0 && fseeko(handle->stream, 0, SEEK_END) == 0;
    if (ok) {
        end = ftello(handle->stream);
        // The seek back comes before the comparison, so a file that has shrunk below the current
        // offset is reported with the stream back where it was. With an offset of 40 and an end of
        // 100, 60 bytes remain.
        ok = end >= 0 && fseeko(handle->stream, here, SEEK_SET) == 0 && end >= here;
    }
    if (!ok) {
        const int e = errno;
        zarno_file_error_set(error, ZARNO_FILE_READ_ERROR, e, "ZFI6003",
                             "cannot determine remaining size of '%s': %s", handle->path,
                             reason(e, "seek failed"));
        return false;
    }
    *remaining = static_cast<uint64_t>(end - here);
    if (*remaining > ZARNO_FILE_TEXT_LIMIT) {
        zfile_rest_too_large(handle, error);
        return false;
    }
    return true;
}

// A READ the stream failed: what it took is gone from the stream, so the offset is asked for
// again; the buffer is freed. Always false.
bool zfile_read_failed(zfile_handle *handle, char *buffer, zarno_file_error *error) {
    // Taken first, because the free below and the formatting of the message may change errno.
    const int e = errno;
    handle->offset_known = false;
    std::free(buffer);
    zarno_file_error_set(error, ZARNO_FILE_READ_ERROR, e, "ZFI6003", "cannot read '%s': %s",
                         handle->path, reason(e, "read failed"));
    return false;
}

// Reads `wanted` bytes, fewer at the end of the file, into a new buffer (OUT *out, freed by the
// caller).
bool zfile_read_count(zfile_handle *handle, uint64_t wanted, char **out, uint64_t *got,
                      zarno_file_error *error) {
    // The extra byte means that a READ of 0 bytes still asks for memory and gets a real pointer,
    // so NULL can be read as out of memory. The sum cannot wrap, as callers keep wanted within the
    // text limit.
    auto *buffer = static_cast<char *>(ov_memory_resize(nullptr, 0, wanted + 1));
    if (buffer == nullptr) {
        zarno_file_error_set(error, ZARNO_FILE_OUT_OF_MEMORY, 0, "ZFI6006",
                             "out of memory reading %zu bytes", static_cast<size_t>(wanted));
        return false;
    }
    errno = 0;
    const size_t taken = wanted == 0 ? 0 : std::fread(buffer, 1, wanted, handle->stream);
    // Counts the bytes before the error test. If the offset was not known, the sum means nothing
    // yet, and zfile_tell replaces it with the stream's own answer.
    handle->offset += taken;
    // A short read without an error is the end of the file and succeeds: asking for 10 bytes with
    // 4 left gives 4, and asking again gives an empty STRING rather than NULL.
    if (taken < wanted && std::ferror(handle->stream)) {
        return zfile_read_failed(handle, buffer, error);
    }
    *out = buffer;
    *got = taken;
    return true;
}

// Reads a stream of unknown size to its end into a new buffer (OUT *out, freed by the caller).
// It holds at most one byte past the text limit, the byte that tells the limit is passed, so a
// device without end (/dev/zero) costs one bounded read. Past the limit a regular file is put
// back where it was; from any other stream the bytes read stay consumed, there being no way
// back.
bool zfile_read_rest(zfile_handle *handle, char **out, uint64_t *got, zarno_file_error *error) {
    constexpr uint64_t kFirstCapacity = 4096;
    constexpr uint64_t kMost = ZARNO_FILE_TEXT_LIMIT + 1;
    // Kept at -1 for streams that are not regular files, which rules out the seek back further
    // down.
    const off_t here = handle->regular ? ftello(handle->stream) : -1;
    // Set before any byte is read, so that a write following a failed read still makes the
    // transition between directions.
    handle->last = ZFILE_READ;
    char *buffer = nullptr;
    uint64_t capacity = 0;
    uint64_t length = 0;
    errno = 0;
    // Each round fills the buffer to its capacity, and a round that falls short ends the loop.
    // Reaching kMost ends it too, which proves the limit is passed without reading further.
    while (length < kMost) {
        if (length == capacity) {
            // Capacity goes 4096, 8192, 16384 and so on, with the last step cut to kMost. It
            // leaves out the one spare byte of each allocation, hence the + 1 on both sizes passed
            // to ov_memory_resize.
            const uint64_t next = capacity == 0 ? kFirstCapacity : std::min(capacity * 2, kMost);
            auto *bigger = static_cast<char *>(
                ov_memory_resize(buffer, capacity == 0 ? 0 : capacity + 1, next + 1));
            if (bigger == nullptr) {
                // The bytes read so far are lost to the caller but gone from the stream, so the
                // offset must still move past them.
                handle->offset += length;
                std::free(buffer);
                zarno_file_error_set(error, ZARNO_FILE_OUT_OF_MEMORY, 0, "ZFI6006",
                                     "out of memory reading %zu bytes",
                                     static_cast<size_t>(next));
                return false;
            }
            buffer = bigger;
            capacity = next;
        }
        const size_t taken = std::fread(buffer + length, 1, capacity - length, handle->stream);
        length += taken;
        if (length < capacity) {
            break;  // end of file or a read error
        }
    }
    handle->offset += length;
    // Tested before the length, so a stream error is reported as such and not as a passed limit.
    // zfile_read_failed then makes the offset unknown, which discards the addition above.
    if (std::ferror(handle->stream)) {
        return zfile_read_failed(handle, buffer, error);
    }
    if (length > ZARNO_FILE_TEXT_LIMIT) {
        std::free(buffer);
        // After the seek back the old offset is correct again, so the script can repeat the READ
        // in chunks. Otherwise the offset is asked for anew when next needed.
        if (here >= 0 && fseeko(handle->stream, here, SEEK_SET) == 0) {
            handle->offset = static_cast<uint64_t>(here);
        } else {
            handle->offset_known = false;
        }
        zfile_rest_too_large(handle, error);
        return false;
    }
    *out = buffer;
    *got = length;
    return true;
}

// Settles how much to read, then uses zfile_read_count when the amount is known and
// zfile_read_rest when it is not. Arguments are checked before the stream is prepared, so a bad
// call leaves it untouched. The bytes become a STRING only after the text checks pass.
bool zfile_read(const ov_value *arguments, uint64_t count, ov_value *out,
                zarno_file_error *error) {
    if (count < 1 || count > 2) {
        zarno_file_error_set(error, ZARNO_FILE_INVALID_ARGUMENT, 0, "ZFI6000",
                             "READ() expects a FILE and optional byte count");
        return false;
    }
    zfile_handle *handle = zarno_file_payload(&arguments[0], error);
    if (handle == nullptr || !zfile_readable(handle, error)) {
        return false;
    }
    uint64_t wanted = 0;
    const bool counted = count == 2;
    if (counted) {
        if (arguments[1].kind != OV_VALUE_INTEGER || arguments[1].as.integer < 0) {
            zarno_file_error_set(error, ZARNO_FILE_INVALID_ARGUMENT, 0, "ZFI6000",
                                 "READ() byte count must be a non-negative INTEGER");
            return false;
        }
        wanted = static_cast<uint64_t>(arguments[1].as.integer);
        // Also bounds the allocation: the buffer is sized from wanted, not from what the file
        // holds, so a huge count would claim memory even for a tiny file.
        if (wanted > ZARNO_FILE_TEXT_LIMIT) {
            zarno_file_error_set(error, ZARNO_FILE_LIMIT_EXCEEDED, 0, "ZFI6005",
                                 "READ() byte count exceeds the %u-byte per-call limit",
                                 static_cast<unsigned>(ZARNO_FILE_TEXT_LIMIT));
            return false;
        }
    }
    if (!zfile_prepare_for_read(handle, "reading", error)) {
        return false;
    }
    // READ takes the bytes as they come: the rest of a line READLINE was dropping is the caller's.
    handle->line_unfinished = false;
    // Only a regular file tells what is left of it, and one whose size is 0 may still hold text
    // (those under /proc make theirs as they are read): those and every other stream are read to
    // their end.
    bool sized = counted;
    if (!counted && handle->regular && zfile_reports_size(handle)) {
        // From here wanted holds the rest of the file, and the call goes on as if the script had
        // named that count.
        if (!zfile_remaining(handle, &wanted, error)) {
            return false;
        }
        sized = true;
    }
    char *buffer = nullptr;
    uint64_t got = 0;
    if (!(sized ? zfile_read_count(handle, wanted, &buffer, &got, error)
                : zfile_read_rest(handle, &buffer, &got, error))) {
        return false;
    }
    handle->last = ZFILE_READ;
    // Checked after reading, so on failure the bytes stay consumed and the next READ starts behind
    // them. A count can also cut a character in half: the two bytes C3 A9 read with a count of 1
    // give C3 alone, which is not valid UTF-8.
    if (has_nul(buffer, got) || !ov_utf8_valid(buffer, got)) {
        std::free(buffer);
        zarno_file_error_set(error, ZARNO_FILE_ENCODING_ERROR, 0, "ZFI6005",
                             "READ() supports UTF-8 text without embedded NUL bytes; '%s' "
                             "contains binary or invalid UTF-8 data",
                             handle->path);
        return false;
    }
    // The result is kept in made so that the buffer is freed on both outcomes before failure is
    // reported.
    const bool made = ov_value_string_in(nullptr, buffer, got, out);
    std::free(buffer);
    if (!made) {
        zarno_file_error_set(error, ZARNO_FILE_OUT_OF_MEMORY, 0, "ZFI6006",
                             "READ() text of %llu bytes does not fit in the memory left",
                             static_cast<unsigned long long>(got));
        return false;
    }
    return true;
}

// Serves WRITE and APPEND, which differ in the seek to the end and in the name used in messages.
// With a 10-byte file opened r+ and 3 bytes read, WRITE of two bytes replaces those at offsets 3
// and 4, while APPEND puts them at offset 10.
bool zfile_write_common(const char *name, bool append, const ov_value *arguments,
                        uint64_t count, ov_value *out, zarno_file_error *error) {
    if (count != 2) {
        zarno_file_error_set(error, ZARNO_FILE_INVALID_ARGUMENT, 0, "ZFI6000",
                             "%s() expects a FILE and STRING", name);
        return false;
    }
    zfile_handle *handle = zarno_file_payload(&arguments[0], error);
    if (handle == nullptr) {
        return false;
    }
    if (!handle->writable) {
        zarno_file_error_set(error, ZARNO_FILE_PERMISSION_ERROR, 0, "ZFI6002",
                             "FILE '%s' opened with mode '%s' is not writable", handle->path,
                             handle->mode);
        return false;
    }
    const char *text = nullptr;
    uint64_t length = 0;
    if (!string_arg(&arguments[1], &text, &length) || has_nul(text, length)) {
        zarno_file_error_set(error, ZARNO_FILE_INVALID_ARGUMENT, 0, "ZFI6000",
                             "%s() data must be a STRING without embedded NUL bytes", name);
        return false;
    }
    if (!ov_utf8_valid(text, length)) {
        zarno_file_error_set(error, ZARNO_FILE_ENCODING_ERROR, 0, "ZFI6005",
                             "%s() data must be valid UTF-8 text", name);
        return false;
    }
    if (length > ZARNO_FILE_TEXT_LIMIT) {
        zarno_file_error_set(error, ZARNO_FILE_LIMIT_EXCEEDED, 0, "ZFI6005",
                             "%s() data exceeds the %u-byte per-call limit", name,
                             static_cast<unsigned>(ZARNO_FILE_TEXT_LIMIT));
        return false;
    }
    errno = 0;
    // Cleared before the first seek, so the cached offset is not trusted again whichever of the
    // following steps fails.
    handle->offset_known = false;
    // A stream last used for reading needs a seek before it may write. Seeking to the reported
    // position also places the write after the bytes the script has received, not after those the
    // library has buffered ahead.
    bool prepared = handle->last != ZFILE_READ || zfile_reposition(handle);
    if (prepared) {
        std::clearerr(handle->stream);
        // Needed for modes such as r+ and w+, where the stream may stand anywhere; in a and a+ the
        // writes go to the end in any case.
        prepared = !append || fseeko(handle->stream, 0, SEEK_END) == 0;
    }
    if (!prepared) {
        const int e = errno;
        zarno_file_error_set(error, ZARNO_FILE_WRITE_ERROR, e, "ZFI6004",
                             "cannot prepare '%s' for %s: %s", handle->path, name,
                             reason(e, "stream transition failed"));
        return false;
    }
    errno = 0;
    const size_t written = length == 0 ? 0 : std::fwrite(text, 1, length, handle->stream);
    // Flushing on each call brings a full disk or similar failure to light here, where the script
    // can tell which write it was, instead of at CLOSEFILE.
    const bool flushed = std::fflush(handle->stream) == 0;
    // Recorded even when the write failed, since some bytes may have gone out and a following read
    // then needs the transition.
    handle->last = ZFILE_WRITE;
    // A full fwrite is not enough, as the bytes may still have been in the buffer when the flush
    // failed. On success the result counts bytes, not characters: one "é" written gives 2.
    if (written != length || !flushed) {
        const int e = errno;
        zarno_file_error_set(error, ZARNO_FILE_WRITE_ERROR, e, "ZFI6004",
                             "%s() failed for '%s' after %zu of %zu bytes: %s", name,
                             handle->path, written, static_cast<size_t>(length),
                             reason(e, "write or flush failed"));
        return false;
    }
    *out = ov_value_integer(static_cast<int64_t>(written));
    return true;
}

// Closes the stream itself, ahead of the resource, so that a failing fclose can be reported. NULL
// and an already closed FILE succeed, so closing twice is allowed. Because of that it makes its
// own checks rather than calling zarno_file_payload, which treats a closed FILE as an error.
bool zfile_close(ov_execution_context *context, const ov_value *arguments, uint64_t count,
                 zarno_file_error *error) {
    if (count != 1) {
        zarno_file_error_set(error, ZARNO_FILE_INVALID_ARGUMENT, 0, "ZFI6000",
                             "CLOSEFILE() expects exactly one FILE or NULL");
        return false;
    }
    const ov_value *value = &arguments[0];
    if (value->kind == OV_VALUE_NULL) {
        return true;
    }
    if (!zarno_file_value_is(value)) {
        zarno_file_error_set(error, ZARNO_FILE_INVALID_ARGUMENT, 0, "ZFI6000",
                             "CLOSEFILE() expects a FILE or NULL");
        return false;
    }
    if (ov_native_resource_is_closed(value)) {
        return true;
    }
    auto *handle = static_cast<zfile_handle *>(ov_native_resource_payload(value));
    if (handle == nullptr || handle->stream == nullptr) {
        zarno_file_error_set(error, ZARNO_FILE_RUNTIME_ERROR, 0, "ZFI6002",
                             "FILE is unavailable in the current runtime or thread");
        return false;
    }
    if (handle->owner_execution != zarno_task_current_execution_id()) {
        zarno_file_error_set(error, ZARNO_FILE_RUNTIME_ERROR, 0, "ZFI6007",
                             "FILE belongs to another Zarno task and cannot be closed here");
        return false;
    }
    errno = 0;
    const bool closed = std::fclose(handle->stream) == 0;
    // Kept now because closing the resource may change errno before the failure is reported.
    const int e = errno;
    // Cleared even if fclose failed, since the stream may not be used after that call either way.
    // It must happen before the resource is closed, or zfile_finalizer would close the stream
    // again.
    handle->stream = nullptr;
    // The argument is const while the close call takes a modifiable value, so it works on a local
    // copy.
    ov_value copy = *value;
    const ov_status status = ov_native_resource_close(context, &copy);
    // A resource failure is reported first and hides a failed fclose, as the record holds one
    // error at a time.
    if (status != OV_STATUS_OK) {
        zarno_file_error_set(error, ZARNO_FILE_RUNTIME_ERROR, 0, "ZFI6006",
                             "cannot close FILE resource: %s", ov_runtime_status_name(status));
        return false;
    }
    if (!closed) {
        zarno_file_error_set(error, ZARNO_FILE_WRITE_ERROR, e, "ZFI6006", "closing FILE failed: %s",
                             reason(e, "close failed"));
        return false;
    }
    return true;
}

// Resets what an earlier call left but keeps size, which zarno_file_error_init set. The record
// owns its message, so it has to be freed here and not merely dropped.
void clear_record(zarno_file_error *error) {
    std::free(error->message);
    error->message = nullptr;
    error->status = ZARNO_FILE_OK;
    error->system_error = 0;
    error->code[0] = '\0';
}

}  // namespace

void zarno_file_error_set(zarno_file_error *error, uint32_t status, int system_error,
                          const char *code, const char *format, ...) {
    // An unusable record is left alone and the error is dropped, so callers must signal failure
    // through their return value as well.
    if (!zarno_file_record_ok(error)) {
        return;
    }
    // The old message is freed before the new one is formatted, so no argument passed for the
    // format may point into the record's own message.
    std::free(error->message);
    error->message = nullptr;
    error->status = status;
    error->system_error = system_error;
    std::snprintf(error->code, sizeof(error->code), "%s", code != nullptr ? code : "ZFI6000");
    va_list args;
    va_start(args, format);
    error->message = zarno_module_text::vformat(format, args);
    va_end(args);
    if (error->message == nullptr) {
        // Stands in when formatting fails; 16 is the length of the text without its terminator. If
        // this allocation fails too, message stays NULL while status and code are still set, so
        // readers must allow for that.
        error->message = ov_try_strndup("file I/O failure", 16);
    }
}

// Turns a FILE argument into its handle for the reading, writing and position calls. The order of
// the checks gives each case its own error: wrong type, closed, not available here, owned by
// another task. The handle is borrowed and must not be freed by the caller.
zfile_handle *zarno_file_payload(const ov_value *value, zarno_file_error *error) {
    if (!zarno_file_value_is(value)) {
        zarno_file_error_set(error, ZARNO_FILE_INVALID_ARGUMENT, 0, "ZFI6000",
                             "expected a FILE value");
        return nullptr;
    }
    if (ov_native_resource_is_closed(value)) {
        zarno_file_error_set(error, ZARNO_FILE_NOT_OPEN, 0, "ZFI6002", "FILE is already closed");
        return nullptr;
    }
    auto *handle = static_cast<zfile_handle *>(ov_native_resource_payload(value));
    if (handle == nullptr || handle->stream == nullptr) {
        zarno_file_error_set(error, ZARNO_FILE_RUNTIME_ERROR, 0, "ZFI6002",
                             "FILE is unavailable in the current runtime or thread");
        return nullptr;
    }
    // Tasks are compared separately from the thread check, so a FILE is refused to another task
    // even where the runtime hands out its payload.
    if (handle->owner_execution != zarno_task_current_execution_id()) {
        zarno_file_error_set(error, ZARNO_FILE_RUNTIME_ERROR, 0, "ZFI6007",
                             "FILE belongs to another Zarno task; pass the path or copied data "
                             "instead");
        return nullptr;
    }
    return handle;
}

// Overwrites the record without reading it, so it may be given uninitialised memory. A record that
// still holds a message must go through zarno_file_error_free first, or that message leaks.
zarno_file_error *zarno_file_error_init(zarno_file_error *error) {
    if (error != nullptr) {
        std::memset(error, 0, sizeof(*error));
        error->size = sizeof(*error);
    }
    return error;
}

void zarno_file_error_free(zarno_file_error *error) {
    if (error != nullptr) {
        std::free(error->message);
        // Zeroing the record leaves message NULL, so freeing it a second time does nothing. size
        // becomes 0 as well, so the record needs zarno_file_error_init before it is used again.
        std::memset(error, 0, sizeof(*error));
    }
}

const char *zarno_file_status_name(uint32_t status) {
    return status < sizeof(kStatusNames) / sizeof(kStatusNames[0]) ? kStatusNames[status]
                                                                     : "UNKNOWN";
}

uint32_t zarno_file_io_abi_version(void) {
    return 0x10002;
}

bool zarno_file_io_abi_is_compatible(uint32_t version) {
    // The upper bound equals the number zarno_file_io_abi_version returns, and the two must be
    // raised together. 0x10001 is accepted, 0x10003 is not.
    return version >= 0x10000 && version <= 0x10002;
}

bool zarno_file_value_is(const ov_value *value) {
    // Both the finalizer and the name that zfile_open registers are given, so changing either in
    // one place alone would stop FILE values from being recognised.
    return zarno_native_type_is(value, zfile_finalizer, kTypeName);
}

namespace {

// What every FILE built-in checks first: the record usable and cleared, *out NULL, and a call
// with a context, a name, an out value and its arguments.
bool file_call_begin(ov_execution_context *context, const char *name, const ov_value *arguments,
                     uint64_t count, ov_value *out, zarno_file_error *error) {
    // Done before the record is tested, so the caller finds NULL in its result even when the call
    // is refused without a message.
    if (out != nullptr) {
        *out = ov_value_null();
    }
    if (!zarno_file_record_ok(error)) {
        return false;
    }
    clear_record(error);
    // A call without arguments may pass a NULL array; the handlers then refuse it by its count
    // before they read any element.
    if (context == nullptr || name == nullptr || out == nullptr ||
        (count != 0 && arguments == nullptr)) {
        zarno_file_error_set(error, ZARNO_FILE_INVALID_ARGUMENT, 0, "ZFI6000",
                             "invalid FILE built-in invocation");
        return false;
    }
    return true;
}

using file_function = bool (*)(ov_execution_context *, const ov_value *, uint64_t, ov_value *,
                               zarno_file_error *);

// The function a row names: the call's checks, then the built-in's own work; a failure leaves
// no partial result behind.
template <file_function Work>
bool file_builtin(ov_execution_context *context, const char *name, const ov_value *arguments,
                  uint64_t count, ov_value *out, zarno_file_error *error) {
    if (!file_call_begin(context, name, arguments, count, out, error)) {
        return false;
    }
    const bool ok = Work(context, arguments, count, out, error);
    // out cannot be NULL here, as file_call_begin has refused that, and it holds either its
    // initial NULL value or whatever the handler stored.
    if (!ok) {
        ov_value_release(out);
    }
    return ok;
}

// This and the next few functions bring the handlers to the one signature file_builtin takes as
// its template argument; parameters a handler does not need are left unnamed.
bool file_open(ov_execution_context *context, const ov_value *arguments, uint64_t count,
               ov_value *out, zarno_file_error *error) {
    return zfile_open(context, arguments, count, out, error);
}

bool file_read(ov_execution_context *, const ov_value *arguments, uint64_t count, ov_value *out,
               zarno_file_error *error) {
    return zfile_read(arguments, count, out, error);
}

bool file_readline(ov_execution_context *, const ov_value *arguments, uint64_t count,
                   ov_value *out, zarno_file_error *error) {
    if (count != 1) {
        zarno_file_error_set(error, ZARNO_FILE_INVALID_ARGUMENT, 0, "ZFI6000",
                             "READLINE() expects exactly one FILE");
        return false;
    }
    zfile_handle *handle = zarno_file_payload(&arguments[0], error);
    // The order matters: the mode is checked before the stream is flushed or repositioned, and
    // zarno_file_readline gets a stream that is ready for reading. Each step fills the error
    // itself, so the chain just stops at the first failure.
    return handle != nullptr && zfile_readable(handle, error) &&
           zfile_prepare_for_read(handle, "line reading", error) &&
           zarno_file_readline(handle, out, error);
}

bool file_write(ov_execution_context *, const ov_value *arguments, uint64_t count, ov_value *out,
                zarno_file_error *error) {
    return zfile_write_common("WRITE", false, arguments, count, out, error);
}

bool file_append(ov_execution_context *, const ov_value *arguments, uint64_t count,
                 ov_value *out, zarno_file_error *error) {
    return zfile_write_common("APPEND", true, arguments, count, out, error);
}

bool file_closefile(ov_execution_context *context, const ov_value *arguments, uint64_t count,
                    ov_value *, zarno_file_error *error) {
    // The result is not touched, so CLOSEFILE gives back the NULL that file_call_begin stored.
    return zfile_close(context, arguments, count, error);
}

using file_row_function = bool (*)(ov_execution_context *, const char *, const ov_value *,
                                   uint64_t, ov_value *, zarno_file_error *);

// The rows used for calls by name. They and the exported table below expand the same builtins.def,
// so a built-in added there appears in both; the argument limits listed there are not used here,
// and the handlers check their own counts.
constexpr zarno_adapt::builtin_row<file_row_function> kRows[] = {
#define OV_BUILTIN(id, NAME, min_args, max_args, result, vm_minor, function) \
    {id, file_builtin<function>},
#include "modules/file/builtins.def"
#undef OV_BUILTIN
};

}  // namespace

// The entries for the virtual machine. Each wraps the same file_builtin instance as kRows in
// record_builtin, which is given the functions that set up, free and name the status of an error
// record.
const ov_vm_builtin_entry zarno_file_builtins[] = {
#define OV_BUILTIN(id, NAME, min_args, max_args, result, vm_minor, function)                  \
    {id, zarno_adapt::record_builtin<zarno_file_error, zarno_file_error_init,               \
                                     zarno_file_error_free, zarno_file_status_name,         \
                                     file_builtin<function>>},
#include "modules/file/builtins.def"
#undef OV_BUILTIN
    OV_VM_BUILTINS_END,
};

bool zarno_file_is_builtin(const char *name) {
    return zarno_adapt::row_for_name(kRows, name) != nullptr;
}

// Runs a built-in by name with an error record supplied by the caller, as zarno_file_readline_ex
// does for READLINE.
bool zarno_file_builtin_invoke(ov_execution_context *context, const char *name,
                               const ov_value *arguments, uint64_t count, ov_value *out,
                               zarno_file_error *error) {
    if (const auto *row = zarno_adapt::row_for_name(kRows, name)) {
        return row->function(context, name, arguments, count, out, error);
    }
    // For an unknown name the common checks still run, to clear the result and the record. If they
    // fail, their own error stands and is not replaced by this one.
    if (file_call_begin(context, name, arguments, count, out, error)) {
        zarno_file_error_set(error, ZARNO_FILE_INVALID_ARGUMENT, 0, "ZFI6000",
                             "unknown FILE built-in '%s'", name);
    }
    return false;
}

// Works outside the built-in tables, so it clears the record itself. On failure past the first
// check the position is 0, which is also a valid offset, so callers must go by the return value.
bool zarno_file_position(ov_execution_context *, const ov_value *file, uint64_t *position,
                         zarno_file_error *error) {
    if (position == nullptr || !zarno_file_record_ok(error)) {
        return false;
    }
    *position = 0;
    clear_record(error);
    zfile_handle *handle = zarno_file_payload(file, error);
    if (handle == nullptr) {
        return false;
    }
    errno = 0;
    if (!zfile_tell(handle, position)) {
        const int e = errno;
        *position = 0;
        zarno_file_error_set(error, ZARNO_FILE_READ_ERROR, e, "ZFI6003",
                             "cannot obtain the current position of '%s': %s", handle->path,
                             reason(e, "position query failed"));
        return false;
    }
    return true;
}

// Wraps READLINE between two position queries to tell where the line lies. The outputs that were
// given are reset first, so a failed call leaves no old values in them.
bool zarno_file_readline_ex(ov_execution_context *context, const ov_value *file, ov_value *line,
                            bool *at_end, uint64_t *start, uint64_t *end, uint64_t *next,
                            zarno_file_error *error) {
    if (line != nullptr) *line = ov_value_null();
    if (at_end != nullptr) *at_end = false;
    if (start != nullptr) *start = 0;
    if (end != nullptr) *end = 0;
    if (next != nullptr) *next = 0;
    if (line == nullptr || at_end == nullptr || start == nullptr || end == nullptr ||
        next == nullptr || context == nullptr || file == nullptr) {
        zarno_file_error_set(error, ZARNO_FILE_INVALID_ARGUMENT, 0, "ZFI6000",
                             "invalid extended READLINE invocation");
        return false;
    }
    uint64_t before = 0;
    // Asked before reading, so a stream that cannot tell its position, such as a pipe, fails here
    // with no line taken from it.
    if (!zarno_file_position(context, file, &before, error)) {
        return false;
    }
    if (!zarno_file_builtin_invoke(context, "READLINE", file, 1, line, error)) {
        return false;
    }
    uint64_t after = 0;
    if (!zarno_file_position(context, file, &after, error)) {
        // The line has already been read and belongs to this call, so it is released before
        // failing; the stream stays behind it.
        ov_value_release(line);
        return false;
    }
    // NULL from READLINE means the end of the file. The three offsets then coincide at the
    // position before the call, giving an empty range.
    if (line->kind == OV_VALUE_NULL) {
        *at_end = true;
        *start = *end = *next = before;
        return true;
    }
    if (line->kind != OV_VALUE_STRING) {
        ov_value_release(line);
        zarno_file_error_set(error, ZARNO_FILE_RUNTIME_ERROR, 0, "ZFI6006",
                             "extended READLINE did not return STRING or NULL");
        return false;
    }
    const uint64_t length = ov_value_string_length(line);
    // Written as a subtraction because before + length could wrap and pass the test. With before
    // at UINT64_MAX - 3, a length of 3 is accepted and 4 is refused. The offsets come from here:
    // if the position goes from 10 to 14 around a two-byte line, start is 10, end is 12 and next
    // is 14.
    if (length > UINT64_MAX - before) {
        ov_value_release(line);
        zarno_file_error_set(error, ZARNO_FILE_LIMIT_EXCEEDED, 0, "ZFI6005",
                             "line position exceeds the supported 64-bit offset range");
        return false;
    }
    *start = before;
    *end = before + length;
    *next = after;
    return true;
}
