/*
 * Writes the failure to standard error first and only then, unless quiet, tries a zenity dialog,
 * so the message is out even where no dialog can be shown. Problems with the dialog are ignored.
 */
#include "report.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace quorvelan {

namespace {

// The zenity on PATH, or "".
std::string FindZenity() {
    const char *path = std::getenv("PATH");
    if (!path) return std::string();
    std::string list = path;
    size_t start = 0;
    // For "/usr/bin:/bin" (13 characters) start goes 0, 9, 14, and 14 ends the loop after the last
    // folder.
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        std::string folder = list.substr(start, end - start);
        start = end + 1;
        // Empty and relative entries would be looked up from the current directory, so they are
        // skipped.
        if (folder.empty() || folder[0] != '/') continue;
        std::string candidate = folder + "/zenity";
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::string();
}

void ShowAlert(const std::string &message) {
    const char *display = std::getenv("DISPLAY");
    const char *wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!display || !*display) && (!wayland || !*wayland)) return;
    std::string zenity = FindZenity();
    if (zenity.empty()) return;
    std::string title = "--title=Quorvelan could not start";
    std::string text = "--text=" + message;
    // --no-markup has zenity show the message literally, even with '<' or '&' in it.
    char *const argv[] = {const_cast<char *>(zenity.c_str()), const_cast<char *>("--error"),
                          const_cast<char *>("--no-markup"), const_cast<char *>(title.c_str()),
                          const_cast<char *>(text.c_str()), const_cast<char *>("--ok-label=Close"), nullptr};
    pid_t child;
    if (posix_spawn(&child, zenity.c_str(), nullptr, nullptr, argv, environ) != 0) return;
    int status;
    // Blocks until the user closes the dialog, and waits again when a signal interrupts.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

void ReportFailure(const Failure *failure, bool quiet) {
    std::string message = failure && failure->set && !failure->message.empty() ? failure->message : kDefaultMessage;
    std::fprintf(stderr, "Quorvelan: %s\n", message.c_str());
    std::fflush(stderr);
    if (!quiet) ShowAlert(message);
}

}  // namespace quorvelan
