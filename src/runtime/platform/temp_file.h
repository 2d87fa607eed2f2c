// Exclusive temporary files for atomic replacement.
//
// A file that replaces another is first written under a temporary sibling
// name. That name must not be predictable: another local user who guesses it
// can plant a link there and have us write through it. So the name ends in 64
// random bits, the file is created with O_CREAT | O_EXCL | O_NOFOLLOW (never an
// existing file, never through a link), and a clash is retried with new bits.
// The file gets the mode of any new file (0666 less the umask), since the
// rename makes it the target itself.
#ifndef ZARNO_RUNTIME_TEMP_FILE_H
#define ZARNO_RUNTIME_TEMP_FILE_H

#include <stdint.h>

// Creates and opens for writing (O_WRONLY, close-on-exec) a new file named
// `stem` + "." + 16 lower-case hex digits of secure random bits. Returns the
// descriptor and stores the name in *path_out (heap, caller frees). On failure
// returns -1 with errno set; *path_out then holds the last name tried (caller
// frees) so that messages can show it, or null when no name was formed (null
// or empty stem gives EINVAL, a failing random source its errno).
[[nodiscard]] int ov_file_create_exclusive_temporary(const char *stem, char **path_out);

// Writes all `length` bytes to `fd`, resuming after interrupted and partial
// writes. False with errno set when a write fails (EIO for one that wrote
// nothing); `written_out` (may be NULL) counts the bytes that reached the file.
[[nodiscard]] bool ov_file_write_all(int fd, const void *bytes, uint64_t length,
                                     uint64_t *written_out);

#endif  // ZARNO_RUNTIME_TEMP_FILE_H
