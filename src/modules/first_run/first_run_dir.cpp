// Application ids, the private data directory and the safe directory walk.
//
// The data directory is <base>/<id>. On this host the base is ZARNO_APP_DATA_HOME when set and
// not empty, else XDG_DATA_HOME when it is an absolute path (the XDG rule: a relative value is
// ignored), else $HOME/.local/share. A relative ZARNO_APP_DATA_HOME is an error rather than a
// reason to fall back: the user named a place, and state must not silently go elsewhere.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "modules/first_run/first_run.h"
#include "modules/first_run/first_run_internal.h"
#include "runtime/platform/platform.h"

namespace {

constexpr size_t kMaxPathBytes = 4096;  // with the terminating NUL: PATH_MAX

bool valid_app_id(const char *id) {
    const size_t length = std::strlen(id);
    if (length < 1 || length > zarno_first_run::kMaxIdBytes ||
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

char *fail_with(char **message_out, const char *message) {
    if (message_out != nullptr) {
        *message_out = strdup(message);
    }
    return nullptr;
}

}  // namespace

char *zarno_first_run_app_data_dir(const char *id, char **message_out) {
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
    const int fd = zarno_first_run::open_directory(path, true);
    if (fd < 0) {
        std::free(path);
        return fail_with(message_out,
                         "Cannot create private application state; check ownership, permissions "
                         "and symlink-free directories.");
    }
    close(fd);
    return path;
}

namespace zarno_first_run {

int open_directory(const char *path, bool create) {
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
        const bool last = *cursor == '\0';
        *cursor = '\0';
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            close(fd);
            errno = EINVAL;
            return -1;
        }
        constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int next = openat(fd, name, kFlags);
        if (next < 0 && errno == ENOENT && create) {
            if (mkdirat(fd, name, 0700) == 0 || errno == EEXIST) {
                next = openat(fd, name, kFlags);
            }
        }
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
    if (status.st_uid != geteuid() || (status.st_mode & 077) != 0) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

bool split_private_path(const char *path, char *directory, size_t size, const char **name_out) {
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

}  // namespace zarno_first_run
