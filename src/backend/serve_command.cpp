// The `serve` command: reads the options, finds server.conf, runs a backend host in the
// foreground until SIGINT or SIGTERM (or until the host stops by itself), and prints a summary.
//
// The ready file holds one line, "<scheme>://<address>:<port>\n" (the address in brackets when
// it contains ':'), naming the port actually bound. It is written to an exclusive temporary
// beside it and renamed over the path, so a reader never sees half a line and a link planted at
// the path is replaced, not followed.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backend/backend.h"
#include "backend/backend_services.h"
#include "runtime/platform/platform.h"
#include "runtime/platform/socket.h"

namespace {

// Turns the words of the command into one host run and an exit status. zarno_backend_cli_main
// checks the options and resolves the configuration path, then run_service creates, starts, polls,
// stops and destroys the host in that order. The signal handler shares only this flag with the
// polling loop, which looks at it between polls; its type allows it to be written from a handler.
volatile sig_atomic_t backend_stop_requested = 0;

const char kUsage[] =
    "Usage:\n"
    "  zarnovm serve <application.zbc|application.zapp> [options]\n"
    "\n"
    "Options:\n"
    "  --config <server.conf>  Backend configuration file\n"
    "  --ready-file <path>     Write the bound URL after startup\n"
    "  --help                  Show this help\n"
    "\n"
    "The server uses a bounded request queue and one persistent ZarnoVM\n"
    "session per configured worker. Press Ctrl+C for graceful shutdown.\n";

// Only sets the flag, because stopping a host takes locks and memory, which a signal handler must
// not touch. The real stop happens in run_service.
void backend_signal_handler(int) {
    backend_stop_requested = 1;
}

bool is_help(const char *word) {
    return std::strcmp(word, "--help") == 0 || std::strcmp(word, "-h") == 0;
}

// The configuration path: absolute as given; else beside the application when such a file
// exists there; else as given (relative to the working directory). Null when memory runs out.
char *resolve_config(const char *application, const char *config) {
    // A leading backslash counts as absolute too.
    if (config[0] == '/' || config[0] == '\\')
        return strdup(config);
    const char *path = application[0] != '\0' ? application : ".";
    const char *slash = std::strrchr(path, '/');
    const char *backslash = std::strrchr(path, '\\');
    // The last separator ends the directory: "/srv/app/main.zbc" gives "/srv/app", "/main.zbc"
    // gives "/" and "main.zbc" gives ".".
    const char *cut = slash > backslash ? slash : backslash;
    char *directory = nullptr;
    if (cut == nullptr)
        directory = strdup(".");
    else if (cut == path)
        directory = strdup("/");
    else
        directory = strndup(path, (size_t)(cut - path));
    char *joined = directory != nullptr ? ov_platform_path_join(directory, config) : nullptr;
    std::free(directory);
    if (joined != nullptr && ov_platform_file_exists(joined))
        return joined;
    std::free(joined);
    // Whether this path exists is not checked here; a missing file shows up when the host is
    // created.
    return strdup(config);
}

// write may take only part of the bytes, so the loop advances by what was written and repeats
// after an interrupting signal. A result of 0 counts as failure, or the loop might never end.
bool write_all(int fd, const char *bytes, size_t length) {
    while (length > 0) {
        ssize_t wrote = write(fd, bytes, length);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        bytes += wrote;
        length -= (size_t)wrote;
    }
    return true;
}

bool write_ready_file(const char *path, const zarno_backend_host *host) {
    const char *address = zarno_backend_host_bind_address(host);
    // A wildcard address is for binding, not for connecting, so the reader of the file is given
    // the loopback address instead.
    if (address[0] == '\0' || std::strcmp(address, "0.0.0.0") == 0 ||
        std::strcmp(address, "::") == 0)
        address = "127.0.0.1";
    const char *scheme = zarno_backend_host_uses_tls(host) ? "https" : "http";
    unsigned port = zarno_backend_host_port(host);
    char *line = nullptr;
    int length = std::strchr(address, ':') != nullptr
                     ? asprintf(&line, "%s://[%s]:%u\n", scheme, address, port)
                     : asprintf(&line, "%s://%s:%u\n", scheme, address, port);
    if (length <= 0)
        return false;
    unsigned char random[8];
    char *temporary = nullptr;
    bool ok = ov_socket_random_bytes(random, sizeof random) &&
              asprintf(&temporary, "%s.%02x%02x%02x%02x%02x%02x%02x%02x.tmp", path, random[0],
                       random[1], random[2], random[3], random[4], random[5], random[6],
                       random[7]) > 0;
    int fd = ok ? open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)
                : -1;
    ok = fd >= 0 && write_all(fd, line, (size_t)length);
    // close can report a write error that came late, so its result decides too whether the file
    // may be published.
    if (fd >= 0 && close(fd) != 0)
        ok = false;
    // The temporary's name is the target path plus a suffix, so both lie in one directory and the
    // rename replaces the target in a single step.
    if (ok && rename(temporary, path) != 0)
        ok = false;
    // Removes the temporary only if this call created it; when open failed because the name was
    // taken, that file belongs to someone else.
    if (!ok && fd >= 0)
        (void)unlink(temporary);
    std::free(temporary);
    std::free(line);
    return ok;
}

void install_handlers() {
    // Cleared before the handlers are installed, so a signal that arrives right after is not lost.
    backend_stop_requested = 0;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = backend_signal_handler;
    sigemptyset(&action.sa_mask);
    // Without SA_RESTART a blocking system call can return early with EINTR, as write_all expects.
    // The handlers stay installed, so a second Ctrl+C during the shutdown only sets the flag
    // again.
    action.sa_flags = 0;
    (void)sigaction(SIGINT, &action, nullptr);
    (void)sigaction(SIGTERM, &action, nullptr);
}

// Returns 0 after an orderly stop and 1 for a failure while creating, starting, polling or
// stopping, or when the ready file cannot be written. Each exit after creation destroys the host,
// also when its start failed.
int run_service(const char *application, const char *config_path, const char *ready_file) {
    zarno_backend_error error;
    zarno_backend_error_init(&error);
    zarno_backend_host *host = zarno_backend_host_create(application, config_path, stderr, &error);
    if (host == nullptr) {
        zarno_backend_error_print(&error, stderr);
        zarno_backend_error_free(&error);
        return 1;
    }
    if (zarno_backend_host_start(host, &error) != 0) {
        zarno_backend_error_print(&error, stderr);
        zarno_backend_error_free(&error);
        zarno_backend_host_destroy(host);
        return 1;
    }
    // Handlers come before the ready file: whoever waits for the file may signal at once.
    install_handlers();
    bool has_ready = ready_file != nullptr && ready_file[0] != '\0';
    if (has_ready && !write_ready_file(ready_file, host)) {
        std::fprintf(stderr, "zarnovm serve: cannot write ready file '%s'\n", ready_file);
        (void)zarno_backend_host_stop(host, nullptr);
        zarno_backend_host_destroy(host);
        zarno_backend_error_free(&error);
        return 1;
    }
    int status = 0;
    while (backend_stop_requested == 0 && zarno_backend_host_is_running(host)) {
        uint32_t polled = zarno_backend_host_poll(host, 200, &error);
        if (polled == 0)
            continue;
        // A poll result of 0 means carry on. ZARNO_BACKEND_STOPPED ends the loop with status 0,
        // and any other code is printed and makes the status 1.
        if (polled != ZARNO_BACKEND_STOPPED) {
            zarno_backend_error_print(&error, stderr);
            status = 1;
        }
        break;
    }
    zarno_backend_error stop_error;
    zarno_backend_error_init(&stop_error);
    // Called even when the host stopped by itself. It has its own error record, so a failure from
    // polling and one from stopping are reported separately.
    if (zarno_backend_host_stop(host, &stop_error) != 0) {
        zarno_backend_error_print(&stop_error, stderr);
        status = 1;
    }
    // Removed whether or not the stop succeeded, so that the file does not go on naming a server
    // that has ended.
    if (has_ready)
        (void)ov_platform_remove_file(ready_file);
    zarno_backend_stats stats;
    std::memset(&stats, 0, sizeof stats);
    stats.size = sizeof stats;
    // The counters are read after the stop, so they include requests finished during it, and
    // before the host is destroyed.
    if (zarno_backend_host_get_stats(host, &stats))
        std::fprintf(stderr,
                     "Zarno backend summary: accepted=%llu completed=%llu rejected=%llu "
                     "client_errors=%llu server_errors=%llu\n",
                     (unsigned long long)stats.accepted, (unsigned long long)stats.completed,
                     (unsigned long long)stats.rejected, (unsigned long long)stats.client_errors,
                     (unsigned long long)stats.server_errors);
    zarno_backend_error_free(&error);
    zarno_backend_error_free(&stop_error);
    zarno_backend_host_destroy(host);
    return status;
}

}  // namespace

int32_t zarno_backend_cli_main(int32_t count, const char *const *words) {
    if (count <= 1 || words == nullptr) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (count == 2 && is_help(words[1])) {
        std::fputs(kUsage, stdout != nullptr ? stdout : stderr);
        return 0;
    }
    const char *application = words[1];
    const char *config = "server.conf";
    const char *ready_file = nullptr;
    for (int32_t i = 2; i < count; ++i) {
        const char *word = words[i];
        // As the last word, "--config" has no value and falls through to the unknown option branch
        // with status 2. If an option is repeated, the last one wins.
        if (std::strcmp(word, "--config") == 0 && i + 1 < count) {
            config = words[++i];
        } else if (std::strncmp(word, "--config=", 9) == 0) {
            config = word + 9;
        } else if (std::strcmp(word, "--ready-file") == 0 && i + 1 < count) {
            ready_file = words[++i];
        } else if (std::strncmp(word, "--ready-file=", 13) == 0) {
            // An empty value here means no ready file, since run_service ignores an empty path.
            ready_file = word + 13;
        } else if (is_help(word)) {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            std::fprintf(stderr, "zarnovm serve: unknown option '%s'\n", word);
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    // Reached by "--config=" or an empty word after "--config"; unlike the usage errors above it
    // returns 1.
    if (config[0] == '\0') {
        std::fputs("zarnovm serve: --config requires a nonempty path\n", stderr);
        return 1;
    }
    char *resolved = resolve_config(application, config);
    if (resolved == nullptr) {
        std::fputs("zarnovm serve: out of memory resolving server configuration\n", stderr);
        return 1;
    }
    int status = run_service(application, resolved, ready_file);
    std::free(resolved);
    return status;
}
