// Runs a check in a forked child that an alarm ends after a deadline. It is for calls whose fault
// is to block or to spin for ever (a FIFO without a writer, /dev/zero read as text): the fault
// then fails the one test with "<timed out>" instead of hanging the whole run.
//
// The child inherits the calling thread's runtime and context, so the check may call modules as
// the test would. It leaves with _exit, so nothing of the parent (files, leak checks, gtest's
// report) is touched twice. Fork only while no other thread of the test runs (start servers
// inside the check): a lock another thread holds at the fork, the allocator's among them, stays
// held in the child for good.
#pragma once

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

// The text the check returned, "<timed out>" when the deadline passed, or "<signal N>" /
// "<exit N>" when the child ended otherwise.
template <typename Check>
std::string run_in_child(unsigned seconds, Check check) {
    int channel[2];
    if (pipe(channel) != 0) {
        return "<no pipe>";
    }
    const pid_t child = fork();
    if (child < 0) {
        close(channel[0]);
        close(channel[1]);
        return "<no fork>";
    }
    if (child == 0) {
        close(channel[0]);
        alarm(seconds);
        const std::string answer = check();
        size_t sent = 0;
        while (sent < answer.size()) {
            const ssize_t n = write(channel[1], answer.data() + sent, answer.size() - sent);
            if (n <= 0) {
                _exit(3);
            }
            sent += static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(channel[1]);
    std::string answer;
    char buffer[512];
    ssize_t n;
    while ((n = read(channel[0], buffer, sizeof buffer)) != 0) {
        if (n > 0) {
            answer.append(buffer, static_cast<size_t>(n));
        } else if (errno != EINTR) {
            break;
        }
    }
    close(channel[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        return WTERMSIG(status) == SIGALRM ? "<timed out>"
                                           : "<signal " + std::to_string(WTERMSIG(status)) + ">";
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "<exit " + std::to_string(WEXITSTATUS(status)) + ">";
    }
    return answer;
}
