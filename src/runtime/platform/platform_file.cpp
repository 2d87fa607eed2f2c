// File and directory queries, permission bits, path joining and the path of the
// running executable.
#include "runtime/platform/platform.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const mode_t permission_bits = S_IRWXU | S_IRWXG | S_IRWXO;

bool stat_regular(const char *path, struct stat *info) {
    return path != nullptr && stat(path, info) == 0 && S_ISREG(info->st_mode);
}

// mkdir that counts "already a directory" as done. An existing entry of any
// other kind is ENOTDIR: the caller asked for a directory at that path and will
// not get one.
bool make_directory(const char *path) {
    if (mkdir(path, 0775) == 0) {
        return true;
    }
    if (errno != EEXIST) {
        return false;
    }
    if (ov_platform_directory_exists(path)) {
        return true;
    }
    errno = ENOTDIR;
    return false;
}

}  // namespace

FILE *ov_platform_fopen(const char *path, const char *mode) {
    if (path == nullptr || mode == nullptr) {
        return nullptr;
    }
    return std::fopen(path, mode);
}

bool ov_platform_file_exists(const char *path) {
    struct stat info {};
    return stat_regular(path, &info);
}

bool ov_platform_directory_exists(const char *path) {
    struct stat info {};
    return path != nullptr && stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

bool ov_platform_file_size(const char *path, uint64_t *size_out) {
    if (size_out != nullptr) {
        *size_out = 0;
    }
    struct stat info {};
    if (size_out == nullptr || !stat_regular(path, &info) || info.st_size < 0) {
        return false;
    }
    *size_out = static_cast<uint64_t>(info.st_size);
    return true;
}

bool ov_platform_remove_file(const char *path) {
    return path != nullptr && std::remove(path) == 0;
}

bool ov_platform_create_directories(const char *path) {
    if (path == nullptr || path[0] == '\0') {
        errno = EINVAL;
        return false;
    }
    if (ov_platform_directory_exists(path)) {
        return true;
    }
    std::string copy(path);
    while (copy.size() > 1 && copy.back() == '/') {
        copy.pop_back();
    }
    // Each prefix ending before a slash is a parent; the first character is
    // skipped so that an absolute path does not try to create "".
    for (size_t i = 1; i < copy.size(); ++i) {
        if (copy[i] != '/' || copy[i - 1] == '/') {
            continue;
        }
        copy[i] = '\0';
        bool made = make_directory(copy.c_str());
        copy[i] = '/';
        if (!made) {
            return false;
        }
    }
    return make_directory(copy.c_str());
}

bool ov_platform_executable_path(char *buffer, size_t size) {
    if (buffer == nullptr || size < 2) {
        return false;
    }
    buffer[0] = '\0';
    // realpath resolves the /proc link to the file the kernel started. When that
    // fails (the file was replaced or removed since), the link's own text is
    // the best answer there is.
    std::string path;
    if (char *resolved = realpath("/proc/self/exe", nullptr); resolved != nullptr) {
        path = resolved;
        std::free(resolved);
    } else {
        char link[PATH_MAX];
        ssize_t length = readlink("/proc/self/exe", link, sizeof link);
        if (length <= 0 || static_cast<size_t>(length) >= sizeof link) {
            return false;
        }
        path.assign(link, static_cast<size_t>(length));
    }
    if (path.size() >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return true;
}

bool ov_platform_copy_file_mode(const char *source, const char *target) {
    struct stat info {};
    if (target == nullptr || !stat_regular(source, &info)) {
        return false;
    }
    return chmod(target, info.st_mode & permission_bits) == 0;
}

bool ov_platform_make_executable(const char *path) {
    struct stat info {};
    if (!stat_regular(path, &info)) {
        return false;
    }
    mode_t mode = info.st_mode & permission_bits;
    if (mode & S_IRUSR) {
        mode |= S_IXUSR;
    }
    if (mode & S_IRGRP) {
        mode |= S_IXGRP;
    }
    if (mode & S_IROTH) {
        mode |= S_IXOTH;
    }
    return chmod(path, mode) == 0;
}

char *ov_platform_path_join(const char *left, const char *right) {
    if (left == nullptr) {
        left = "";
    }
    if (right == nullptr) {
        right = "";
    }
    size_t left_length = std::strlen(left);
    size_t right_length = std::strlen(right);
    const char *separator = "";
    if (left_length > 0 && right_length > 0) {
        bool left_slash = left[left_length - 1] == '/';
        bool right_slash = right[0] == '/';
        if (!left_slash && !right_slash) {
            separator = "/";
        } else if (left_slash && right_slash) {
            ++right;
            --right_length;
        }
    }
    size_t separator_length = std::strlen(separator);
    auto *joined =
        static_cast<char *>(std::malloc(left_length + separator_length + right_length + 1));
    if (joined == nullptr) {
        return nullptr;
    }
    std::memcpy(joined, left, left_length);
    std::memcpy(joined + left_length, separator, separator_length);
    std::memcpy(joined + left_length + separator_length, right, right_length);
    joined[left_length + separator_length + right_length] = '\0';
    return joined;
}

bool ov_file_set_mode(const char *path, uint32_t mode) {
    return path != nullptr && chmod(path, static_cast<mode_t>(mode & 07777u)) == 0;
}

bool ov_file_set_private_mode(const char *path) {
    return ov_file_set_mode(path, 0600);
}

int ov_file_process_id(void) {
    return static_cast<int>(getpid());
}
