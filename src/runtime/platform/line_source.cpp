/*
 * Reads lines from a descriptor or from bytes in memory through one source structure. Opening or
 * wrapping sets up the window [at, end); ov_line_source_next copies out of it and calls fill once
 * it is empty. fill alone reads the descriptor, and so alone applies the wait and the byte limit.
 * An end or a failure is kept in the source, so later calls give the same answer without reading
 * again.
 */
#include "runtime/platform/line_source.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/platform/platform.h"

namespace {

// Returns false so that fill can pass the result straight on; the stored error makes each later
// fill refuse at once.
bool stop(ov_line_source *source, int system_error) {
    source->system_error = system_error;
    source->at = source->end;
    return false;
}

// Milliseconds left until `deadline_ns`, 0 once it has passed.
int remaining_ms(uint64_t deadline_ns) {
    const uint64_t now = ov_platform_monotonic_time_ns();
    if (now >= deadline_ns) {
        return 0;
    }
    // Rounded up, so that poll does not time out before the deadline: 1,500,000 ns left become 2
    // ms, and 1 ns becomes 1 ms instead of 0.
    const uint64_t left = (deadline_ns - now + 999999) / 1000000;
    // poll takes an int, while a 32-bit `wait_ms` can exceed its range.
    return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

// Makes unread bytes available; false at the end of the bytes or when reading failed (then
// with system_error set). A stream that may pause is read only once poll says it holds bytes
// or has ended: a FIFO without a writer reads as ended at once, though one may still come.
bool fill(ov_line_source *source) {
    if (source->at < source->end) {
        return true;
    }
    if (source->ended || source->system_error != 0) {
        return false;
    }
    // Bytes in memory were all in the window from the start, so an empty window is their end.
    if (source->fd < 0) {
        source->ended = true;
        return false;
    }
    // Set once per call, so retries after EINTR or EAGAIN share one wait, while the next chunk
    // gets a fresh one. The wait thus bounds each pause, not the whole read. The cast comes first
    // because 30,000 ms is already 30,000,000,000 ns, too much for 32 bits.
    const uint64_t deadline =
        ov_platform_monotonic_time_ns() + static_cast<uint64_t>(source->wait_ms) * 1000000u;
    for (;;) {
        if (source->waits) {
            pollfd wait = {source->fd, POLLIN, 0};
            // Past the deadline the timeout is 0, which still picks up bytes that are already
            // there.
            const int ready = ::poll(&wait, 1, remaining_ms(deadline));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready < 0) {
                return stop(source, errno);
            }
            if (ready == 0) {
                return stop(source, ETIMEDOUT);
            }
        }
        const ssize_t got = ::read(source->fd, source->chunk, sizeof source->chunk);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;  // another reader of the same pipe may have taken what poll saw
        }
        if (got < 0) {
            return stop(source, errno);
        }
        if (got == 0) {
            source->ended = true;
            return false;
        }
        source->read_bytes += static_cast<uint64_t>(got);
        // Exactly `max_bytes` is accepted. The chunk that crosses the limit is withheld whole:
        // with a limit of 10,000, a first read of 8,192 is served, and a second of 1,809 makes
        // 10,001 and fails.
        if (source->read_bytes > source->max_bytes) {
            return stop(source, EFBIG);
        }
        source->at = source->chunk;
        source->end = source->chunk + got;
        return true;
    }
}

void start(ov_line_source *source, int fd, bool waits, uint64_t max_bytes, uint32_t wait_ms,
           const char *bytes, size_t length) {
    source->fd = fd;
    source->waits = waits;
    source->ended = false;
    source->wait_ms = wait_ms;
    source->max_bytes = max_bytes;
    source->read_bytes = fd < 0 ? length : 0;
    source->at = bytes;
    source->end = bytes + length;
    source->system_error = 0;
}

}  // namespace

bool ov_line_source_open(ov_line_source *source, const char *path, uint64_t max_bytes,
                         uint32_t wait_ms) {
    if (path == nullptr) {
        errno = EINVAL;
        return false;
    }
    // O_NONBLOCK keeps a FIFO without a writer from holding the open, O_NOCTTY keeps a terminal
    // from becoming the controlling one, and O_CLOEXEC keeps the descriptor out of programs
    // started later.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat info {};
    // Kept in a variable because close may change errno before the caller sees it.
    int failure = ::fstat(fd, &info) != 0 ? errno : 0;
    if (failure == 0 && S_ISDIR(info.st_mode)) {
        failure = EISDIR;
    }
    if (failure != 0) {
        (void)::close(fd);
        errno = failure;
        return false;
    }
    // A regular file is read the ordinary way; anything else stays non-blocking, so that a
    // read after poll said "ready" cannot block after all.
    start(source, fd, !S_ISREG(info.st_mode), max_bytes, wait_ms, source->chunk, 0);
    return true;
}

void ov_line_source_from_bytes(ov_line_source *source, const char *bytes, size_t length) {
    start(source, -1, false, UINT64_MAX, 0, bytes, length);
}

ov_line_result ov_line_source_next(ov_line_source *source, char *line, size_t room,
                                   size_t *length) {
    size_t stored = 0;
    *length = 0;
    line[0] = '\0';
    for (;;) {
        // A failure drops the part of the line copied so far and leaves *length at 0. At a plain
        // end that part is returned as a last line without LF, and the next call reports the end.
        if (!fill(source)) {
            if (source->system_error != 0) {
                return OV_LINE_FAILED;
            }
            line[stored] = '\0';
            *length = stored;
            return stored > 0 ? OV_LINE : OV_LINE_END;
        }
        // Tested only after fill has found another byte. With `room` 8, seven bytes and then the
        // end make a line; an eighth byte makes it too long.
        if (stored == room - 1) {
            return OV_LINE_TOO_LONG;
        }
        const size_t available = static_cast<size_t>(source->end - source->at);
        // At least 1 here, since the window is not empty and the room is not full, so each pass
        // moves on. A line that spans chunks is put together over several passes.
        const size_t most = available < room - 1 - stored ? available : room - 1 - stored;
        const char *feed = static_cast<const char *>(std::memchr(source->at, '\n', most));
        const size_t take = feed != nullptr ? static_cast<size_t>(feed - source->at) + 1 : most;
        std::memcpy(line + stored, source->at, take);
        stored += take;
        source->at += take;
        if (feed != nullptr) {
            line[stored] = '\0';
            *length = stored;
            return OV_LINE;
        }
    }
}

void ov_line_source_close(ov_line_source *source) {
    if (source->fd >= 0) {
        (void)::close(source->fd);
        // Makes a second close do nothing.
        source->fd = -1;
    }
}

const char *ov_line_source_failure_text(const ov_line_source *source, char *text, size_t size) {
    if (source->system_error == ETIMEDOUT) {
        std::snprintf(text, size, "no bytes arrived within %u ms", source->wait_ms);
    } else if (source->system_error == EFBIG) {
        std::snprintf(text, size, "more than %llu bytes",
                      static_cast<unsigned long long>(source->max_bytes));
    } else {
        // EIO stands in when no error was recorded, so that the text does not read as success.
        const int code = source->system_error != 0 ? source->system_error : EIO;
        std::snprintf(text, size, "%s", std::strerror(code));
    }
    return text;
}

uint32_t ov_line_source_config_wait_ms(void) {
    return static_cast<uint32_t>(ov_platform_getenv_number("ZARNO_CONFIG_WAIT_MS", nullptr, 1,
                                                           3600000, OV_LINE_SOURCE_DEFAULT_WAIT_MS));
}
