/*
 * Starts the client in one of two ways, chosen by comparing the installed path with OwnApp. A
 * different path makes this process replace itself with the launcher found there; the same path
 * spawns the VM on the client bundle and waits for its exit status.
 */
#include "client.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "own.h"
#include "platform.h"
#include "state_files.h"

extern char **environ;

namespace quorvelan {

namespace {

constexpr const char *kNotStarted = "The installed application could not be started.";
constexpr const char *kVmFailed = "The official Zarno VM stopped with an error. Existing application data was retained.";

}  // namespace

int StartClient(const std::string &installed, int running_lock, Failure &failure) {
    if (installed != OwnApp) {
        // A successful execv does not return, so the lock has to be released before it.
        Unlock(running_lock);
        std::string launcher = installed + "/Contents/MacOS/Quorvelan";
        char *const argv[] = {const_cast<char *>(launcher.c_str()), nullptr};
        execv(launcher.c_str(), argv);
        Fail(kNotStarted, failure);
        return 1;
    }
    std::string certificates = CertificateFile();
    // A value already in the environment wins, and an unreadable certificate file leaves the
    // variable unset.
    if (!std::getenv("SSL_CERT_FILE") && access(certificates.c_str(), R_OK) == 0)
        setenv("SSL_CERT_FILE", certificates.c_str(), 0);
    std::string vm = installed + "/Contents/Resources/MacVM/zarnovm";
    std::string bundle = installed + "/Contents/Resources/QuorvelanClient.zapp";
    char *const argv[] = {const_cast<char *>(vm.c_str()), const_cast<char *>(bundle.c_str()), nullptr};
    pid_t child;
    int error = posix_spawn(&child, vm.c_str(), nullptr, nullptr, argv, environ);
    if (error != 0) {
        Unlock(running_lock);
        Fail(std::string("The official Zarno VM could not be started: ") + std::strerror(error) + ".", failure);
        return 1;
    }
    int status = 0;
    pid_t waited;
    // A signal can interrupt waitpid; without the retry the lock would be released while the VM
    // still runs.
    do {
        waited = waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    Unlock(running_lock);
    // A child killed by a signal fails WIFEXITED and is reported like a non-zero exit status.
    if (waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
    Fail(kVmFailed, failure);
    return 1;
}

}  // namespace quorvelan
