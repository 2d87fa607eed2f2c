// Starting the desktop's URL opener (see opener.h for what the child inherits).
#include "runtime/platform/opener.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>

// POSIX leaves this declaration to the program; it is passed on so that the child gets the host's
// environment.
extern char **environ;

namespace {

std::atomic<ov_opener_spawn_function> spawn_override{nullptr};

// Owns the heap copy of the child's id it is given.
void *reaper_main(void *argument) {
    auto *child = static_cast<pid_t *>(argument);
    // A signal may interrupt the wait; giving up then would leave the child a zombie.
    while (waitpid(*child, nullptr, 0) < 0 && errno == EINTR) {
    }
    delete child;
    return nullptr;
}

// Collects the child without making the caller wait for it. The thread is detached, as nobody
// joins it. The heap copy of the id belongs to the thread once pthread_create succeeds, and until
// then to this function, which deletes it on failure.
void reap_in_background(pid_t child) {
    auto *record = new (std::nothrow) pid_t(child);
    pthread_t thread;
    pthread_attr_t attributes;
    bool started = false;
    if (record != nullptr && pthread_attr_init(&attributes) == 0) {
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        started = pthread_create(&thread, &attributes, reaper_main, record) == 0;
        pthread_attr_destroy(&attributes);
    }
    if (!started) {
        delete record;
        // Without a reaper, collect the child now if it is already done; a
        // later exit leaves a zombie until the host ends, which is harmless.
        (void)waitpid(child, nullptr, WNOHANG);
    }
}

}  // namespace

bool ov_opener_url_acceptable(const char *url) {
    if (url == nullptr ||
        (std::strncmp(url, "http://", 7) != 0 && std::strncmp(url, "https://", 8) != 0)) {
        return false;
    }
    // Read as unsigned, so that UTF-8 bytes pass: 0xC3 is 195 here, but would be negative, and so
    // below 32, as a signed char.
    for (const auto *byte = reinterpret_cast<const unsigned char *>(url); *byte != '\0'; ++byte) {
        if (*byte < 32 || *byte == 127) {
            return false;
        }
    }
    return true;
}

// Returns 0 or an error number, and writes *stage only on failure. Success means that the child
// was started, not that a page opened: its exit status is discarded. Each exit path destroys what
// was initialized before it.
int ov_opener_start(const char *url, ov_opener_stage *stage) {
    posix_spawn_file_actions_t actions;
    int error = posix_spawn_file_actions_init(&actions);
    if (error != 0) {
        *stage = OV_OPENER_STAGE_FILE_ACTIONS;
        return error;
    }
    // The child performs these actions in the order added: standard input, output and error go to
    // /dev/null, then everything from descriptor 3 up is closed, so it keeps none of the host's
    // files or sockets.
    error = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (error == 0) {
        error = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (error == 0) {
        error = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    if (error == 0) {
        error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    }
    if (error != 0) {
        posix_spawn_file_actions_destroy(&actions);
        *stage = OV_OPENER_STAGE_REDIRECT;
        return error;
    }

    posix_spawnattr_t attributes;
    error = posix_spawnattr_init(&attributes);
    if (error == 0) {
        sigset_t empty;
        sigemptyset(&empty);
        // A child otherwise inherits the calling thread's blocked signals. The empty mask takes
        // effect only with POSIX_SPAWN_SETSIGMASK set below.
        error = posix_spawnattr_setsigmask(&attributes, &empty);
        if (error == 0) {
            error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
        }
        if (error != 0) {
            posix_spawnattr_destroy(&attributes);
        }
    }
    if (error != 0) {
        posix_spawn_file_actions_destroy(&actions);
        *stage = OV_OPENER_STAGE_ATTRIBUTES;
        return error;
    }

    // posix_spawn takes non-const vectors for historical reasons; it does not
    // write to them.
    char *argv[] = {const_cast<char *>(ov_opener_path), const_cast<char *>(url), nullptr};
    // Loaded once, so that the test and the call use the same pointer even if it is replaced
    // meanwhile.
    ov_opener_spawn_function spawn = spawn_override.load();
    pid_t child = 0;
    error = spawn != nullptr
                ? spawn(&child, ov_opener_path, &actions, &attributes, argv, environ)
                : posix_spawn(&child, ov_opener_path, &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        *stage = OV_OPENER_STAGE_SPAWN;
        return error;
    }
    reap_in_background(child);
    return 0;
}

// Applies to later starts; a null pointer brings posix_spawn back.
void ov_opener_set_spawn_for_testing(ov_opener_spawn_function spawn) {
    spawn_override.store(spawn);
}
