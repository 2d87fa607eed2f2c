// Text read line by line from whatever a shell hands a program as a file name: a regular file,
// /dev/stdin, a process substitution (/dev/fd/N), a FIFO, a terminal or a device. Configuration
// readers take their files through it, so that `--config <(envsubst < server.conf)` works as
// `--config server.conf` does.
//
// Only a regular file has an end that is sure to come. A FIFO opened the ordinary way holds the
// opener until some writer comes, a pipe's writer may pause or never write, and a device such as
// /dev/zero never ends. So the open never waits, every read of anything but a regular file waits
// at most `wait_ms` for its next bytes, a line is bounded by the room its reader gives, and all
// that is read by `max_bytes`: whatever the path names, reading ends. A directory is refused at
// the open (EISDIR), since reading one fails anyway and says less.
#ifndef ZARNO_RUNTIME_LINE_SOURCE_H
#define ZARNO_RUNTIME_LINE_SOURCE_H

#include <stddef.h>
#include <stdint.h>

// What a configuration file may hold in all: far more than any real one (a server.conf of 1,024
// routes is well under a megabyte), and still an end for a stream that never stops.
inline constexpr uint64_t OV_LINE_SOURCE_CONFIG_MAX_BYTES = 67108864;

// How long a configuration read from a pipe, FIFO or terminal waits for its next bytes when
// ZARNO_CONFIG_WAIT_MS does not say (1 to 3,600,000 ms; any other value means this).
inline constexpr uint32_t OV_LINE_SOURCE_DEFAULT_WAIT_MS = 30000;

inline constexpr size_t OV_LINE_SOURCE_CHUNK = 8192;

struct ov_line_source {
    int fd;               // -1 for bytes in memory
    bool waits;           // not a regular file: each read waits at most `wait_ms` for bytes
    bool ended;           // the end of the bytes was reached
    uint32_t wait_ms;
    uint64_t max_bytes;
    uint64_t read_bytes;  // taken from the descriptor so far
    const char *at;       // unread bytes: [at, end)
    const char *end;
    // Why reading stopped: the system's errno, ETIMEDOUT when no byte came within `wait_ms`,
    // EFBIG when the bytes ran past `max_bytes`; 0 while reading goes on.
    int system_error;
    char chunk[OV_LINE_SOURCE_CHUNK];
};

enum ov_line_result {
    OV_LINE,           // a line, with its LF when it had one
    OV_LINE_END,       // no bytes are left
    OV_LINE_TOO_LONG,  // the room filled up before the line's LF, and more bytes follow
    OV_LINE_FAILED,    // reading failed: source->system_error says why
};

// Opens `path` (links followed) without waiting for a writer. False with errno set (EISDIR for
// a directory); the source then holds nothing to close.
[[nodiscard]] bool ov_line_source_open(ov_line_source *source, const char *path,
                                       uint64_t max_bytes, uint32_t wait_ms);

// A source over `length` borrowed bytes, which must outlive it.
void ov_line_source_from_bytes(ov_line_source *source, const char *bytes, size_t length);

// The next line into `line` (`room` bytes, at least 2): its bytes up to and including its LF,
// NUL bytes kept, then a NUL; *length counts the bytes without that last NUL. A line of
// `room` - 1 bytes without its LF is too long unless the bytes end right after it; a line that
// is too long is left unread past the room.
[[nodiscard]] ov_line_result ov_line_source_next(ov_line_source *source, char *line, size_t room,
                                                 size_t *length);

void ov_line_source_close(ov_line_source *source);

// Why reading failed, in words, into `text` (`size` bytes); returns `text`.
const char *ov_line_source_failure_text(const ov_line_source *source, char *text, size_t size);

// ZARNO_CONFIG_WAIT_MS when it holds 1 to 3,600,000, else OV_LINE_SOURCE_DEFAULT_WAIT_MS.
uint32_t ov_line_source_config_wait_ms(void);

#endif  // ZARNO_RUNTIME_LINE_SOURCE_H
