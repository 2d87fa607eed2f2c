// APPLOCK: one running instance per application id and user.
//
// The lock is an exclusive flock on ".zarno-app.lock" in the application's private data
// directory, held by an open descriptor until the process ends; it is never released
// explicitly, so a second APPLOCK in the same process finds its record and answers true without
// touching the file. Records carry the holder's process id: a child made by fork inherits the
// list (and the descriptor, which would let flock succeed again on the shared open file), so it
// must not take the parent's records as its own. It opens the file anew instead, and its flock
// on the new descriptor then conflicts with the parent's.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "modules/first_run/first_run.h"
#include "modules/first_run/first_run_internal.h"
#include "runtime/platform/private_file.h"

namespace {

struct lock_record {
    char *directory;
    int fd;
    pid_t holder;
    lock_record *next;
};

std::mutex g_lock_mutex;
lock_record *g_locks = nullptr;  // under g_lock_mutex; kept until the process ends

bool held_here(const char *directory) {
    const pid_t self = getpid();
    for (const lock_record *record = g_locks; record != nullptr; record = record->next) {
        if (record->holder == self && std::strcmp(record->directory, directory) == 0) {
            return true;
        }
    }
    return false;
}

// The lock file's descriptor, or -1 with the pair filled.
int open_lock_file(const char *directory_path, zarno_builtin_error *error) {
    const int directory = ov_private_directory_open(directory_path, false);
    if (directory < 0) {
        zarno_first_run::fail(error, "ZFR1004",
                              "Cannot open private application-state directory for locking.");
        return -1;
    }
    const int fd =
        openat(directory, ".zarno-app.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    close(directory);
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_uid != geteuid() || status.st_nlink != 1 || (status.st_mode & 077) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        zarno_first_run::fail(error, "ZFR1005", "Cannot open a private regular process-lock file.");
        return -1;
    }
    return fd;
}

}  // namespace

namespace zarno_first_run {

bool app_lock(const char *id, ov_value *out, zarno_builtin_error *error) {
    char *directory = ov_private_app_data_dir(id, nullptr);
    if (directory == nullptr) {
        return fail(error, "ZFR1004",
                    "Cannot open private application-state directory for locking.");
    }
    std::lock_guard<std::mutex> guard(g_lock_mutex);
    if (held_here(directory)) {
        std::free(directory);
        *out = ov_value_logical(1);
        return true;
    }
    const int fd = open_lock_file(directory, error);
    if (fd < 0) {
        std::free(directory);
        return false;
    }
    int result;
    do {
        result = flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        const bool busy = errno == EWOULDBLOCK;
        close(fd);
        std::free(directory);
        if (!busy) {
            return fail(error, "ZFR1005", "Cannot acquire the application process lock.");
        }
        *out = ov_value_logical(0);
        return true;
    }
    lock_record *record = static_cast<lock_record *>(std::malloc(sizeof(lock_record)));
    if (record == nullptr) {
        // Closing the descriptor gives the lock up again: a lock without its record could not
        // be found by a later call, which would then answer false to its own process.
        close(fd);
        std::free(directory);
        return fail(error, "ZFR1900", "Cannot allocate application process lock.");
    }
    *record = {directory, fd, getpid(), g_locks};
    g_locks = record;
    *out = ov_value_logical(1);
    return true;
}

}  // namespace zarno_first_run
