// READLINE: one line up to a line feed, one carriage return before it dropped.
//
// The line buffer belongs to the handle and is reused from line to line; it grows by doubling
// from 256 bytes to the 64 MiB text limit. Every byte of a line counts toward the limit, a NUL
// too although it is never stored: a stream of NULs (/dev/zero) is then one endless line that
// fails at the limit instead of one that is read for ever. A line that passes the limit, holds a
// NUL or is not UTF-8 is still read to its end, so that the next READLINE starts at the
// following line, and fails once, from a pipe as from a file.
//
// On a stream that is not a regular file (a device, a pipe) a line need not end, so one call
// drops at most kDrainBound bytes of an over-long line. When that is not its end, the next call
// goes on dropping it before it reads the line after it, and fails again only when the line
// runs past another kDrainBound bytes: no real line is that long, and /dev/zero still ends.
//
// Bytes are taken from the stream's buffer without its lock (getc_unlocked, or a run at a time
// through the buffer pointers getc_unlocked itself uses): a FILE is bound to one thread and one
// task execution (the FILE check refuses any other), so its stream is never shared.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "modules/file/file_internal.h"
#include "runtime/utf8.h"

namespace {

constexpr uint64_t kFirstCapacity = 256;
// A buffer grown beyond this for one long line is given back after it.
constexpr uint64_t kKeptCapacity = 1u << 20;
// What one call drops of an over-long line on a stream that is not a regular file.
constexpr uint64_t kDrainBound = 16 * ZARNO_FILE_TEXT_LIMIT;
std::atomic<uint64_t> g_drain_bound{kDrainBound};

// Reads and drops bytes up to and including the next line feed or the end of the file, on a
// stream that is not a regular file no more than kDrainBound; the number of bytes taken (exact
// unless the stream's error flag is set). Whether the line's end was reached is left in
// `line_unfinished`.
//
// fgets finds the line feed in the stream's buffer with memchr, many times faster than a byte
// at a time. It stores the bytes it took and a NUL after them; the chunk is filled with line
// feeds before each call, so that the first line feed in it tells the count even when the bytes
// hold NULs: either it is the one fgets took (the NUL follows it), or the first of the fill
// (the NUL is just before it).
uint64_t drain_line(zfile_handle *handle) {
    const uint64_t most =
        handle->regular ? UINT64_MAX : g_drain_bound.load(std::memory_order_relaxed);
    FILE *stream = handle->stream;
    char chunk[4096];
    uint64_t taken = 0;
    handle->line_unfinished = false;
    while (taken < most) {
        const uint64_t left = most - taken;
        const size_t room = left >= sizeof chunk - 1 ? sizeof chunk : static_cast<size_t>(left) + 1;
        std::memset(chunk, '\n', room);
        if (std::fgets(chunk, static_cast<int>(room), stream) == nullptr) {
            return taken;  // the end of the file, or a read error
        }
        const char *feed = static_cast<const char *>(std::memchr(chunk, '\n', room));
        if (feed == nullptr) {
            taken += room - 1;  // the chunk is full and holds no line feed
            continue;
        }
        const size_t at = static_cast<size_t>(feed - chunk);
        if (at + 1 < room && chunk[at + 1] == '\0') {
            return taken + at + 1;
        }
        return taken + at - 1;  // the file ended before the chunk was full
    }
    // The bound, not the line, ended the drop; a line feed or the end right after it still
    // ends the line here.
    const int c = getc_unlocked(stream);
    if (c == '\n') {
        ++taken;
    } else if (c != EOF) {
        handle->line_unfinished = ungetc(c, stream) != EOF;
    }
    return taken;
}

void report_too_long(const zfile_handle *handle, zarno_file_error *error) {
    zarno_file_error_set(error, ZARNO_FILE_LIMIT_EXCEEDED, 0, "ZFI6005",
                         "READLINE() line in '%s' exceeds the %u-byte text limit", handle->path,
                         static_cast<unsigned>(ZARNO_FILE_TEXT_LIMIT));
}

// The stream's error flag as READLINE reports it.
bool read_failed(zfile_handle *handle, zarno_file_error *error) {
    if (!std::ferror(handle->stream)) {
        return false;
    }
    const int e = errno;
    handle->offset_known = false;
    zarno_file_error_set(error, ZARNO_FILE_READ_ERROR, e, "ZFI6003", "READLINE() failed for '%s': %s",
                         handle->path, e != 0 ? std::strerror(e) : "read failed");
    return true;
}

bool grow(zfile_handle *handle, uint64_t needed) {
    uint64_t capacity = handle->line_capacity == 0 ? kFirstCapacity : handle->line_capacity;
    while (capacity < needed) {
        capacity *= 2;
    }
    if (capacity > ZARNO_FILE_TEXT_LIMIT) {
        capacity = ZARNO_FILE_TEXT_LIMIT;
    }
    auto *bigger = static_cast<char *>(std::realloc(handle->line, capacity + 1));
    if (bigger == nullptr) {
        return false;
    }
    handle->line = bigger;
    handle->line_capacity = capacity;
    return true;
}

}  // namespace

void zarno_file_set_drain_bound(uint64_t bytes) {
    g_drain_bound.store(bytes != 0 ? bytes : kDrainBound, std::memory_order_relaxed);
}

bool zarno_file_readline(zfile_handle *handle, ov_value *out, zarno_file_error *error) {
    FILE *stream = handle->stream;
    handle->last = ZFILE_READ;
    if (handle->line_unfinished) {
        // The rest of the over-long line the last call failed on; the line after it is this
        // call's, unless that rest is longer than one drop again.
        errno = 0;
        handle->offset += drain_line(handle);
        if (read_failed(handle, error)) {
            return false;
        }
        if (handle->line_unfinished) {
            report_too_long(handle, error);
            return false;
        }
    }
    uint64_t length = 0;   // bytes stored: the line without its NULs
    uint64_t counted = 0;  // bytes of the line so far, NULs included
    bool any = false;
    bool binary = false;
    bool too_long = false;
    bool saw_newline = false;
    errno = 0;
    int c;
    uint64_t taken = 0;
    for (;;) {
        // What the stream already holds is taken a run at a time: memchr finds the line feed and
        // one copy stores the run, where a byte at a time cost some twenty instructions a byte.
        // The run is consumed by moving the stream's own read pointer, as getc_unlocked does,
        // so READ and the position calls see the stream where a byte loop would have left it.
        char *at = stream->_IO_read_ptr;
        char *const filled = stream->_IO_read_end;
        if (at < filled && counted < ZARNO_FILE_TEXT_LIMIT) {
            const uint64_t room = ZARNO_FILE_TEXT_LIMIT - counted;
            const size_t run_max =
                static_cast<uint64_t>(filled - at) < room ? static_cast<size_t>(filled - at) : room;
            auto *feed = static_cast<char *>(std::memchr(at, '\n', run_max));
            const size_t run = feed != nullptr ? static_cast<size_t>(feed - at) : run_max;
            if (run > 0) {
                if (length + run > handle->line_capacity && !grow(handle, length + run)) {
                    // Nothing of the run is taken yet: the byte loop below meets the same
                    // failure on its first byte and recovers from there.
                    goto byte_at_a_time;
                }
                std::memcpy(handle->line + length, at, run);
                // A NUL is stored here, not dropped as below: the line fails as binary anyway.
                binary = binary || std::memchr(at, '\0', run) != nullptr;
                length += run;
                counted += run;
                taken += run;
                any = true;
            }
            if (feed != nullptr) {
                stream->_IO_read_ptr = feed + 1;
                ++taken;
                any = true;
                saw_newline = true;
                break;
            }
            stream->_IO_read_ptr = at + run;
            continue;
        }
    byte_at_a_time:
        if ((c = getc_unlocked(stream)) == EOF) {
            break;
        }
        ++taken;
        any = true;
        if (c == '\n') {
            saw_newline = true;
            break;
        }
        if (counted == ZARNO_FILE_TEXT_LIMIT) {
            too_long = true;
            taken += drain_line(handle);
            break;
        }
        ++counted;
        if (c == '\0') {
            binary = true;
            continue;
        }
        if (length == handle->line_capacity && !grow(handle, length + 1)) {
            handle->offset += taken + drain_line(handle);
            handle->offset_known = handle->offset_known && !std::ferror(stream);
            const bool interrupted = std::ferror(stream) && errno != 0;
            const int e = errno;
            std::free(handle->line);
            handle->line = nullptr;
            handle->line_capacity = 0;
            if (interrupted) {
                zarno_file_error_set(error, ZARNO_FILE_READ_ERROR, e, "ZFI6003",
                                     "READLINE() failed while recovering '%s': %s", handle->path,
                                     std::strerror(e));
            } else {
                zarno_file_error_set(error, ZARNO_FILE_OUT_OF_MEMORY, 0, "ZFI6006",
                                     "out of memory reading a line from '%s'", handle->path);
            }
            return false;
        }
        handle->line[length++] = static_cast<char>(c);
    }
    handle->offset += taken;
    if (read_failed(handle, error)) {
        return false;
    }
    if (!any) {
        return true;  // end of file: NULL
    }
    // The CR of a CR LF pair counts toward the limit: it was stored before the LF arrived.
    if (saw_newline && length > 0 && handle->line[length - 1] == '\r' && !too_long) {
        --length;
    }
    bool ok = true;
    if (too_long) {
        report_too_long(handle, error);
        ok = false;
    } else if (binary || !ov_utf8_valid(handle->line, length)) {
        zarno_file_error_set(error, ZARNO_FILE_ENCODING_ERROR, 0, "ZFI6005",
                             "READLINE() supports UTF-8 text without embedded NUL bytes; '%s' "
                             "contains binary or invalid UTF-8 data",
                             handle->path);
        ok = false;
    } else if (!ov_value_string_in(nullptr, handle->line, length, out)) {
        zarno_file_error_set(error, ZARNO_FILE_OUT_OF_MEMORY, 0, "ZFI6006",
                             "READLINE() line of %llu bytes does not fit in the memory left",
                             static_cast<unsigned long long>(length));
        ok = false;
    }
    if (handle->line_capacity > kKeptCapacity) {
        std::free(handle->line);
        handle->line = nullptr;
        handle->line_capacity = 0;
    }
    return ok;
}
