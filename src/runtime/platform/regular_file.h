// Opening a file that a reader takes whole (a picture, a form description, a compiled form).
//
// Such a reader measures the file and reads that many bytes, which only a regular file allows:
// a FIFO opened the ordinary way holds the caller until some writer comes, a device may never
// end, and a directory's size is no length of content. So the open never waits, and the kind
// is taken from the descriptor that is then read, so that a path swapped after a check slips
// nothing else in.
#ifndef ZARNO_RUNTIME_REGULAR_FILE_H
#define ZARNO_RUNTIME_REGULAR_FILE_H

#include <stdio.h>

// Opens `path` (links followed) for binary reading when it names a regular file; the stream
// reads in the ordinary blocking way. NULL with errno set; *refusal (when given) is NULL when
// errno is the system's error, and "not a regular file" when the path names a directory (errno
// EISDIR), a FIFO, a device or a socket (errno EINVAL).
[[nodiscard]] FILE *ov_platform_fopen_regular(const char *path, const char **refusal);

#endif  // ZARNO_RUNTIME_REGULAR_FILE_H
