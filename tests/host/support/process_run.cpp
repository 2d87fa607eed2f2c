/*
 * Starts a child program, collects its two output streams through pipes and reports them with its
 * exit status. run_process builds the argument and environment arrays, hands the read ends to
 * drain, and reaps the child only after both streams have ended, since a child blocked on a full
 * pipe would not exit. A pipe or start failure is recorded as a test failure and leaves the status
 * at -1. The scratch directory code is separate and ties a temporary directory to an object's
 * lifetime.
 */
#include "host/support/process_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char **environ;

namespace host_test {

namespace {

bool has_prefix(const std::string &text, const char *prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

std::string name_of(const std::string &entry) {
    // Without a '=' find gives npos and substr returns the whole text, so "A" and "A=1" both yield
    // "A".
    return entry.substr(0, entry.find('='));
}

std::vector<std::string> child_environment(const std::vector<std::string> &changes) {
    std::vector<std::string> entries;
    for (char **p = environ; *p != nullptr; ++p) {
        std::string entry = *p;
        if (!has_prefix(entry, "ZARNO_") && !has_prefix(entry, "ORVEL_")) {
            entries.push_back(entry);
        }
    }
    // The changes come after the filter, so a caller can still pass a ZARNO_ variable on purpose.
    for (const std::string &change : changes) {
        const std::string name = name_of(change);
        // Old entries of the name go first, so no name is left with two values and a later change
        // wins: {"A=1", "A"} ends with no A.
        std::erase_if(entries, [&](const std::string &entry) { return name_of(entry) == name; });
        if (change.find('=') != std::string::npos) {
            entries.push_back(change);
        }
    }
    return entries;
}

// The pointers lead into `texts`, which must outlive the result and stay unchanged meanwhile. The
// closing null is the end mark that posix_spawn needs.
std::vector<char *> pointers(std::vector<std::string> &texts) {
    std::vector<char *> result;
    for (std::string &text : texts) {
        result.push_back(text.data());
    }
    result.push_back(nullptr);
    return result;
}

// Reads both pipes until both are closed, so that neither child stream can fill and block.
void drain(int out_fd, int err_fd, process_output *output) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string *sinks[2] = {&output->out, &output->err};
    int open_count = 2;
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // poll skips negative descriptors, which is how a closed stream drops out. Events
            // other than POLLIN also lead to a read, because a hang-up can arrive as POLLHUP
            // alone.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t got = read(fds[i].fd, buffer, sizeof(buffer));
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

}  // namespace

process_output run_process(const std::string &program, const std::vector<std::string> &arguments,
                           const std::vector<std::string> &environment) {
    process_output output;
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return output;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);

    std::vector<std::string> argv_texts = {program};
    argv_texts.insert(argv_texts.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env_texts = child_environment(environment);
    std::vector<char *> argv = pointers(argv_texts);
    std::vector<char *> envp = pointers(env_texts);

    pid_t child = -1;
    // posix_spawn returns the error number instead of setting errno, so the message below uses
    // `spawned`.
    const int spawned =
        posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write ends before draining: a pipe reports its end only when no writer
    // is left, so drain would otherwise wait for ever.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (spawned != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(spawned);
        return output;
    }
    drain(out_pipe[0], err_pipe[0], &output);
    int wait_status = 0;
    while (waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
    }
    // Exit status 3 gives 3; an end by SIGKILL, number 9, gives 137.
    output.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    return output;
}

std::string zarnovm_path() {
    return std::string(ZARNO_BUILD_DIR) + "/zarnovm";
}

scratch_dir::scratch_dir() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/zarno-host.XXXXXX";
    // mkdtemp replaces the X's in place, so `pattern` then holds the real path.
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "cannot create a scratch directory";
    }
    path_ = pattern;
}

scratch_dir::~scratch_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace host_test
