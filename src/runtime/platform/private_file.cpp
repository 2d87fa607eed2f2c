// Private state of the user (private_file.h): the safe directory walk, the data directory of an
// application, and private files read and replaced whole.
#include "runtime/platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/platform/platform.h"
#include "runtime/platform/system_env.h"
#include "runtime/utf8.h"

namespace {

// Keeps a user's private files in directories that belong to the effective user and are closed to
// group and others. Paths are walked one component at a time from the root without following
// symbolic links, and the resulting directory descriptor, not the path, is what later file
// operations work from. Reading checks the opened file, bounds its size and accepts NUL-free
// UTF-8; writing fills a randomly named temporary file and renames it over the target. The
// application directory must exist before a read or write, since of the callers here just
// ov_private_app_data_dir asks the walk to create what is missing.
constexpr size_t kMaxPathBytes = 4096;  // with the terminating NUL: PATH_MAX

// Closes on every path, keeping the first error.
struct descriptor {
    // Negative means that nothing is held, so an instance whose open failed needs no special care.
    int fd = -1;
    ~descriptor() {
        if (fd >= 0) {
            close(fd);
        }
    }
    // Closes now; false when close reports an error.
    bool release() {
        // The member is cleared before closing so that the destructor cannot close the same number
        // again, which by then might belong to another open file.
        const int closing = fd;
        fd = -1;
        return closing < 0 || close(closing) == 0;
    }
};

// A link count of 1 means that the file has no second name elsewhere through which its contents
// could be reached. The mode bits are not looked at here; the reader tests them itself.
bool private_regular(const struct stat &status) {
    return S_ISREG(status.st_mode) && status.st_uid == geteuid() && status.st_nlink == 1;
}

// Reads until end of file or until more than `limit` bytes arrived; false on a read error.
bool read_bounded(int fd, char *buffer, uint64_t limit, uint64_t *length_out) {
    // The buffer must hold limit + 1 bytes: the extra one tells a file that fits from one that is
    // too long. With limit 4, a 4-byte file ends with length 4, while a 6-byte file stops the loop
    // at length 5, which the caller rejects.
    uint64_t length = 0;
    while (length <= limit) {
        const ssize_t got = read(fd, buffer + length, static_cast<size_t>(limit + 1 - length));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (got == 0) {
            break;
        }
        length += static_cast<uint64_t>(got);
    }
    *length_out = length;
    return true;
}

bool write_all(int fd, const char *bytes, uint64_t length) {
    uint64_t done = 0;
    while (done < length) {
        const ssize_t wrote = write(fd, bytes + done, static_cast<size_t>(length - done));
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        // Short writes go round the loop with the rest. A result of zero counts as failure, as
        // repeating it might never make progress.
        if (wrote <= 0) {
            return false;
        }
        done += static_cast<uint64_t>(wrote);
    }
    return true;
}

// Writes the temporary file and renames it over the target; the temporary is gone afterwards
// whatever happened.
bool replace_atomically(int directory, const char *temporary, const char *name, const char *bytes,
                        uint64_t length) {
    // O_EXCL refuses a name that already exists. That case returns without unlinking, because the
    // existing entry was not made by this call.
    descriptor file;
    file.fd =
        openat(directory, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file.fd < 0) {
        return false;
    }
    // The data is synced before the rename, so that a crash cannot leave the target name pointing
    // at contents that never reached the disk.
    const bool written = write_all(file.fd, bytes, length) && fsync(file.fd) == 0;
    const bool closed = file.release();
    if (!written || !closed || renameat(directory, temporary, directory, name) != 0) {
        unlinkat(directory, temporary, 0);
        return false;
    }
    // Makes the rename itself durable. When this sync fails the result is false although the new
    // contents are already in place under the target name.
    return fsync(directory) == 0;
}

// The id becomes a single path component, so slashes are refused along with "..". For example
// "org.demo-1" passes, while "1demo", "a..b" and "a/b" do not. The id must not be null.
bool valid_app_id(const char *id) {
    const size_t length = std::strlen(id);
    if (length < 1 || length > OV_PRIVATE_APP_ID_MAX_BYTES ||
        !ov_ascii_is_alpha(static_cast<unsigned char>(id[0])) || std::strstr(id, "..") != nullptr) {
        return false;
    }
    for (size_t i = 1; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(id[i]);
        if (!ov_ascii_is_alnum(c) && c != '-' && c != '.' && c != '_') {
            return false;
        }
    }
    return true;
}

bool absolute(const char *path) {
    return path != nullptr && path[0] == '/';
}

// The base as two parts (an environment value and a fixed suffix), or false when no absolute
// base can be formed.
bool data_home(const char **base, const char **suffix) {
    const char *own = std::getenv("ZARNO_APP_DATA_HOME");
    // An empty value counts as unset. A relative one makes the whole lookup fail instead of
    // falling through, unlike XDG_DATA_HOME, where a relative value is passed over in favour of
    // HOME.
    if (own != nullptr && own[0] != '\0') {
        *base = own;
        *suffix = "";
        return absolute(own);
    }
    const char *xdg = std::getenv("XDG_DATA_HOME");
    if (absolute(xdg)) {
        *base = xdg;
        *suffix = "";
        return true;
    }
    // An empty or relative HOME would put private state at the file-system root or in the
    // working directory.
    const char *home = std::getenv("HOME");
    *base = home;
    *suffix = "/.local/share";
    return absolute(home);
}

// Returns null so that callers can fail in one statement. The message is a heap copy that the
// caller frees; it is null if that copy could not be allocated.
char *fail_with(char **message_out, const char *message) {
    if (message_out != nullptr) {
        *message_out = strdup(message);
    }
    return nullptr;
}

}  // namespace

// Returns a descriptor that the caller must close, or -1 with errno set. Directories created
// before a later component fails are left in place.
int ov_private_directory_open(const char *path, bool create) {
    if (path == nullptr || path[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    const size_t length = std::strlen(path);
    if (length >= kMaxPathBytes) {
        errno = EINVAL;
        return -1;
    }
    char components[kMaxPathBytes];
    std::memcpy(components, path, length + 1);
    int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    char *cursor = components;
    while (*cursor != '\0') {
        while (*cursor == '/') {
            ++cursor;
        }
        if (*cursor == '\0') {
            break;
        }
        char *name = cursor;
        while (*cursor != '\0' && *cursor != '/') {
            ++cursor;
        }
        // Has to be read before the separator is overwritten, otherwise every component would look
        // like the last one. In "/a/b/" the final slash makes it false for "b", and the step past
        // that slash then ends the loop.
        const bool last = *cursor == '\0';
        *cursor = '\0';
        // Refused rather than resolved, so that each component goes down one level from the
        // directory already open.
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            close(fd);
            errno = EINVAL;
            return -1;
        }
        constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int next = openat(fd, name, kFlags);
        if (next < 0 && errno == ENOENT && create) {
            // EEXIST means that somebody else created the entry in between. The second open uses
            // the same flags, so a link or plain file that appeared there is still refused.
            if (mkdirat(fd, name, 0700) == 0 || errno == EEXIST) {
                next = openat(fd, name, kFlags);
            }
        }
        // The close of the parent may change errno, and callers tell ENOENT from other failures by
        // it.
        const int saved = errno;
        close(fd);
        if (next < 0) {
            errno = saved;
            return -1;
        }
        fd = next;
        if (!last) {
            ++cursor;
        }
    }
    struct stat status;
    if (fstat(fd, &status) != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    // Just the final directory is held to this rule; its parents may belong to others, as /home
    // does. Mode 0700 passes, while 0755 leaves 055 after the mask and gives EACCES.
    if (status.st_uid != geteuid() || (status.st_mode & 077) != 0) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

// "/a/b/key" gives the directory "/a/b" and the name "key". A file directly under the root, such
// as "/key", is refused, and so is a trailing slash. The name points into the given path and lives
// no longer than it does.
bool ov_private_path_split(const char *path, char *directory, size_t size, const char **name_out) {
    if (path == nullptr || path[0] != '/') {
        return false;
    }
    const char *slash = std::strrchr(path, '/');
    const char *name = slash + 1;
    const size_t directory_length = static_cast<size_t>(slash - path);
    if (slash == path || name[0] == '\0' || std::strcmp(name, ".") == 0 ||
        std::strcmp(name, "..") == 0 || directory_length >= size) {
        return false;
    }
    std::memcpy(directory, path, directory_length);
    directory[directory_length] = '\0';
    *name_out = name;
    return true;
}

// Returns a heap path that the caller frees, or null with a message if one was asked for. The
// directory exists and has passed the ownership and mode checks by then.
char *ov_private_app_data_dir(const char *id, char **message_out) {
    if (message_out != nullptr) {
        *message_out = nullptr;
    }
    if (id == nullptr || !valid_app_id(id)) {
        return fail_with(message_out,
                         "Application ID must be an ASCII identifier of 1..128 bytes without "
                         "parent traversal.");
    }
    const char *base = nullptr;
    const char *suffix = nullptr;
    if (!data_home(&base, &suffix)) {
        return fail_with(message_out,
                         "Application state requires an absolute OS user directory or "
                         "ZARNO_APP_DATA_HOME.");
    }
    // The two ones are the slash and the terminating NUL. For "/home/u", "/.local/share" and
    // "demo" that is 7 + 13 + 1 + 4 + 1 = 26 bytes.
    const size_t needed = std::strlen(base) + std::strlen(suffix) + 1 + std::strlen(id) + 1;
    if (needed > kMaxPathBytes - 1) {
        return fail_with(message_out, "Application-state path exceeds the supported length.");
    }
    char *path = static_cast<char *>(std::malloc(needed));
    if (path == nullptr) {
        return fail_with(message_out, "Cannot allocate private file path.");
    }
    std::strcpy(path, base);
    std::strcat(path, suffix);
    std::strcat(path, "/");
    std::strcat(path, id);
    const int fd = ov_private_directory_open(path, true);
    if (fd < 0) {
        std::free(path);
        return fail_with(message_out,
                         "Cannot create private application state; check ownership, permissions "
                         "and symlink-free directories.");
    }
    // The descriptor served to create and check the directory. Later reads and writes walk the
    // path again and repeat the checks.
    close(fd);
    return path;
}

// On success the text is NUL-terminated and goes back through ov_private_file_text_free with the
// same length. On any failure the outputs stay null and 0, so both pointers must be valid.
ov_private_file_status ov_private_file_read(const char *path, uint64_t limit, char **text_out,
                                            uint64_t *length_out) {
    *text_out = nullptr;
    *length_out = 0;
    char directory_path[kMaxPathBytes];
    const char *name = nullptr;
    if (limit < 1 || limit > OV_PRIVATE_FILE_MAX_BYTES ||
        !ov_private_path_split(path, directory_path, sizeof(directory_path), &name)) {
        return OV_PRIVATE_FILE_INVALID;
    }
    descriptor directory;
    directory.fd = ov_private_directory_open(directory_path, false);
    if (directory.fd < 0) {
        // A missing directory means the file is missing too, which a caller can treat as a first
        // run; other errors are reported separately.
        return errno == ENOENT ? OV_PRIVATE_FILE_ABSENT : OV_PRIVATE_FILE_UNSAFE_DIRECTORY;
    }
    descriptor file;
    // O_NONBLOCK keeps the open from hanging on a FIFO under this name; the file-type check that
    // follows then rejects it.
    file.fd = openat(directory.fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file.fd < 0) {
        return errno == ENOENT ? OV_PRIVATE_FILE_ABSENT : OV_PRIVATE_FILE_UNSAFE_FILE;
    }
    struct stat status;
    // The checks use the open descriptor, so they hold for the very file that is read even if the
    // name is replaced meanwhile. The size test saves a useless read; growth after it is caught by
    // the length test below.
    if (fstat(file.fd, &status) != 0 || !private_regular(status) || (status.st_mode & 077) != 0 ||
        static_cast<uint64_t>(status.st_size) > limit) {
        return OV_PRIVATE_FILE_NOT_PRIVATE;
    }
    char *buffer = static_cast<char *>(std::malloc(static_cast<size_t>(limit) + 1));
    if (buffer == nullptr) {
        return OV_PRIVATE_FILE_NO_MEMORY;
    }
    uint64_t length = 0;
    const bool read_ok = read_bounded(file.fd, buffer, limit, &length);
    const bool closed = file.release();
    // An embedded NUL would make the text look shorter to code that treats it as a C string, so it
    // is refused along with invalid UTF-8.
    if (!read_ok || !closed || length > limit || std::memchr(buffer, '\0', length) != nullptr ||
        !ov_utf8_valid(buffer, static_cast<size_t>(length))) {
        // A read that failed part way may have left more than `length` bytes behind.
        explicit_bzero(buffer, static_cast<size_t>(limit) + 1);
        std::free(buffer);
        return OV_PRIVATE_FILE_BAD_CONTENT;
    }
    // There is room for this even at length == limit, because the buffer has limit + 1 bytes.
    buffer[length] = '\0';
    *text_out = buffer;
    *length_out = length;
    return OV_PRIVATE_FILE_OK;
}

void ov_private_file_text_free(char *text, uint64_t length) {
    if (text == nullptr) {
        return;
    }
    // The length must be the one the reader returned; the extra byte is the terminator.
    // explicit_bzero is used because a plain memset just before free may be optimised away.
    explicit_bzero(text, static_cast<size_t>(length) + 1);
    std::free(text);
}

// The directory must already exist. The contents are not checked here, so text meant for
// ov_private_file_read has to be NUL-free UTF-8 within that reader's limit.
ov_private_file_status ov_private_file_write(const char *path, const char *bytes, uint64_t length) {
    char directory_path[kMaxPathBytes];
    const char *name = nullptr;
    if (!ov_private_path_split(path, directory_path, sizeof(directory_path), &name)) {
        return OV_PRIVATE_FILE_INVALID;
    }
    descriptor directory;
    directory.fd = ov_private_directory_open(directory_path, false);
    if (directory.fd < 0) {
        return OV_PRIVATE_FILE_UNSAFE_DIRECTORY;
    }
    struct stat status;
    // A missing target is fine and becomes a new file. An existing one must be a regular file of
    // this user with one name; a symbolic link is seen as a link and refused. Its mode does not
    // matter, as the replacement is created with 0600.
    if (fstatat(directory.fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!private_regular(status)) {
            return OV_PRIVATE_FILE_NOT_PRIVATE;
        }
    } else if (errno != ENOENT) {
        return OV_PRIVATE_FILE_NOT_PRIVATE;
    }
    unsigned char random[16];
    if (!zarno_macos_secure_random(random, sizeof(random))) {
        explicit_bzero(random, sizeof(random));
        return OV_PRIVATE_FILE_NO_ENTROPY;
    }
    // The prefix has 13 characters and its sizeof counts the NUL, so 14 + 2 * 16 = 46 bytes hold
    // the prefix, 32 hex digits and the terminator exactly.
    char temporary[sizeof(".zarno-write-") + 2 * sizeof(random)];
    int used = std::snprintf(temporary, sizeof(temporary), ".zarno-write-");
    for (unsigned char byte : random) {
        used += std::snprintf(temporary + used, sizeof(temporary) - static_cast<size_t>(used),
                              "%02x", byte);
    }
    explicit_bzero(random, sizeof(random));
    // The temporary name is relative to the same directory descriptor as the target, so the rename
    // stays within one directory.
    if (!replace_atomically(directory.fd, temporary, name, bytes, length)) {
        return OV_PRIVATE_FILE_WRITE_FAILED;
    }
    return OV_PRIVATE_FILE_OK;
}
