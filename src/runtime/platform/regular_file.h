// Opening and reading a file that a reader takes whole (a source, a picture, a form description,
// a bundle and the files packed into one, a configuration).
//
// Such a reader measures the file and reads that many bytes, which only a regular file allows:
// a FIFO opened the ordinary way holds the caller until some writer comes, a device may never
// end, and a directory's size is no length of content. So the open never waits, and the kind
// is taken from the descriptor that is then read, so that a path swapped after a check slips
// nothing else in.
#ifndef ZARNO_RUNTIME_REGULAR_FILE_H
#define ZARNO_RUNTIME_REGULAR_FILE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// Opens `path` (links followed) for binary reading when it names a regular file; the stream
// reads in the ordinary blocking way. NULL with errno set; *refusal (when given) is NULL when
// errno is the system's error, and "not a regular file" when the path names a directory (errno
// EISDIR), a FIFO, a device or a socket (errno EINVAL).
[[nodiscard]] FILE *ov_platform_fopen_regular(const char *path, const char **refusal);

// Why ov_platform_read_regular gave nothing.
struct ov_platform_read_failure {
    bool at_open;         // the path could not be opened, or names no regular file
    bool too_large;       // a regular file above the caller's bound (system_error EFBIG)
    int system_error;     // errno of the call that failed; 0 for a refusal
    const char *refusal;  // static text when the file was refused rather than a call failing
};

// The whole content of the regular file at `path` in a new buffer (free()) with a NUL after its
// *length bytes, or NULL with *failure filled. A file larger than `max_bytes` is refused before
// a byte is read. The content must be exactly the size the system reports: a file whose bytes
// run past it (a /proc or /sys pseudo-file that reports 0, a file still being written) or fall
// short of it (one cut while read) is refused rather than taken in part. Running out of memory
// for the bytes ends the process (ov_xmalloc).
[[nodiscard]] char *ov_platform_read_regular(const char *path, uint64_t max_bytes, size_t *length,
                                             ov_platform_read_failure *failure);

// The text that says why: the refusal, else the system's error text.
const char *ov_platform_read_failure_text(const ov_platform_read_failure *failure);

#endif  // ZARNO_RUNTIME_REGULAR_FILE_H
