// Private state of the user: an application's data directory, and small private texts
// (configuration, key records) that only the user can read, in a directory that only the user
// can enter. Every module that keeps such state goes through here, so that one walk and one
// rule guard it.
//
// Invariants:
// - Everything on disk is reached from "/" one component at a time with O_NOFOLLOW, so a
//   symbolic link anywhere on the way is refused rather than followed; the directory that holds
//   private state belongs to the effective user and grants nothing to group or others.
// - A private file is a regular file of the effective user with exactly one link and no group
//   or other permission bits. A second link would let the same bytes be reached, or replaced,
//   under a name outside the private directory, so it is refused on read and on write.
// - A write never changes the target in place: the text goes to ".zarno-write-<32 hex digits>"
//   beside it (random, so that a name cannot be guessed and planted in advance), is flushed,
//   and replaces the target by rename within the already-opened directory; readers see the old
//   or the new text, never a mix.
// - What was read is wiped before its memory is freed (ov_private_file_text_free).
// Nothing here prints; the callers word the failures in their own terms.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The largest private file, and the most bytes a read may ask for.
inline constexpr uint64_t OV_PRIVATE_FILE_MAX_BYTES = 1048576;
// The longest application id of a data directory.
inline constexpr size_t OV_PRIVATE_APP_ID_MAX_BYTES = 128;

enum ov_private_file_status : uint32_t {
    OV_PRIVATE_FILE_OK = 0,
    // Read only, and no failure: the directory or the file does not exist (nothing written yet).
    OV_PRIVATE_FILE_ABSENT,
    // Not an absolute path whose last slash is not its first byte and whose file name is
    // neither empty, "." nor "..", or a read limit outside 1 to OV_PRIVATE_FILE_MAX_BYTES.
    OV_PRIVATE_FILE_INVALID,
    // The directory cannot be reached without a link, or is foreign or open to others.
    OV_PRIVATE_FILE_UNSAFE_DIRECTORY,
    // Read: the file cannot be opened (a link, no permission ...).
    OV_PRIVATE_FILE_UNSAFE_FILE,
    // Not an owned private regular file of one link (read: or larger than the limit).
    OV_PRIVATE_FILE_NOT_PRIVATE,
    OV_PRIVATE_FILE_NO_MEMORY,
    // Read: a read error, more bytes than the limit, or not NUL-free UTF-8.
    OV_PRIVATE_FILE_BAD_CONTENT,
    // Write: no random bytes for the temporary name.
    OV_PRIVATE_FILE_NO_ENTROPY,
    // Write: the temporary could not be written, flushed or renamed over the target.
    OV_PRIVATE_FILE_WRITE_FAILED,
};

// Reads the private text at `path` (NUL-terminated) of at most `limit` bytes: on OK a new
// NUL-terminated buffer in *text_out (free with ov_private_file_text_free) and its length in
// *length_out; NULL and 0 on every other status.
[[nodiscard]] ov_private_file_status ov_private_file_read(const char *path, uint64_t limit,
                                                          char **text_out, uint64_t *length_out);
// Wipes the `length` bytes of a text ov_private_file_read gave and frees it; NULL ignored.
void ov_private_file_text_free(char *text, uint64_t length);

// Writes `length` bytes to the private file at `path` in an existing private directory,
// replacing it whole (see above). The bytes are not examined.
[[nodiscard]] ov_private_file_status ov_private_file_write(const char *path, const char *bytes,
                                                           uint64_t length);

// Opens the directory `path` (absolute, shorter than 4096 bytes, no "." or ".." component) one
// component at a time without following links, creating missing components with mode 0700 when
// `create`; the last one must belong to the effective user and have no group or other
// permission bits. The descriptor (close-on-exec), or -1 with errno: EINVAL for a bad path,
// EACCES for a foreign or loose final directory, the system's errno otherwise.
[[nodiscard]] int ov_private_directory_open(const char *path, bool create);

// Splits an absolute file path into its directory and file name: the path begins with '/', its
// last slash is not its first character, and the name is neither empty, "." nor "..". The
// directory goes into `directory` (of `size` bytes) and *name_out points into `path`.
[[nodiscard]] bool ov_private_path_split(const char *path, char *directory, size_t size,
                                         const char **name_out);

// The private data directory <base>/<id> of an application, created when needed, as a new heap
// text; NULL with a heap copy of the reason in *message_out (when given; caller frees). The id
// is an ASCII letter and then up to 127 ASCII letters, digits, "-", "." or "_", without "..".
// The base is ZARNO_APP_DATA_HOME when set and not empty, else XDG_DATA_HOME when it is an
// absolute path (the XDG rule: a relative value is ignored), else $HOME/.local/share. A
// relative ZARNO_APP_DATA_HOME is an error rather than a reason to fall back: the user named a
// place, and state must not silently go elsewhere.
[[nodiscard]] char *ov_private_app_data_dir(const char *id, char **message_out);
