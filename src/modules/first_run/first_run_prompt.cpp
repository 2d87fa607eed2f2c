// PROMPT: one line typed on the controlling terminal, optionally without echo (passwords).
//
// Only an interactive terminal in the foreground is accepted: piped input could not be told
// from a script answering for the user, and a background process would stop on SIGTTIN. The
// terminal's settings and the signal actions that the prompt changes are always restored before
// it returns, also when it is interrupted: a signal only sets a flag, and the read loop polls in
// slices of 100 ms so that it notices the flag soon after. Prompts are serialised in the process.
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "modules/first_run/first_run_internal.h"
#include "runtime/platform/platform.h"

namespace {

constexpr int kPollSliceMs = 100;
constexpr uint64_t kMaxPromptBytes = 16384;
constexpr uint64_t kDefaultMaxBytes = 1024;

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU};
constexpr size_t kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);

std::mutex g_prompt_mutex;
volatile sig_atomic_t g_interrupted = 0;

void fr_prompt_interrupted(int signal_number) {
    g_interrupted = signal_number;
}

struct prompt_options {
    bool secret = false;
    const char *default_bytes = "";
    uint64_t default_length = 0;
    uint64_t max_bytes = kDefaultMaxBytes;
};

bool read_options(const ov_value *map, prompt_options *options) {
    if (map == nullptr) {
        return true;
    }
    if (!zarno_first_run::option_keys(map, 3)) {
        return false;
    }
    const uint64_t count = ov_map_count(map);
    for (uint64_t i = 0; i < count; ++i) {
        const ov_map_entry *entry = ov_map_entry_item(map, i);
        const char *key = ov_value_string_data(&entry->key);
        const ov_value &value = entry->value;
        if (ov_ascii_iequal(key, "Secret") && value.kind == OV_VALUE_LOGICAL) {
            options->secret = (value.as.logical & 0xffu) != 0;
        } else if (ov_ascii_iequal(key, "Default") &&
                   zarno_first_run::is_bounded_text(&value, 0, kMaxPromptBytes)) {
            options->default_bytes =
                zarno_first_run::string_bytes(&value, &options->default_length);
        } else if (ov_ascii_iequal(key, "MaxBytes") && value.kind == OV_VALUE_INTEGER &&
                   value.as.integer >= 1 &&
                   static_cast<uint64_t>(value.as.integer) <= kMaxPromptBytes) {
            options->max_bytes = static_cast<uint64_t>(value.as.integer);
        } else {
            return false;
        }
    }
    return true;
}

// Applies terminal settings to standard input, dropping pending input. SIGTTOU is blocked
// meanwhile: a process that changes its terminal's settings from outside the foreground would
// otherwise be stopped. errno is the apply step's.
bool fr_terminal_set(const termios &settings) {
    sigset_t block;
    sigset_t previous;
    sigemptyset(&block);
    sigaddset(&block, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    int result;
    do {
        result = tcsetattr(STDIN_FILENO, TCSAFLUSH, &settings);
    } while (result != 0 && errno == EINTR);
    const int saved = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = saved;
    return result == 0;
}

struct signal_guard {
    struct sigaction saved[kSignalCount];
    size_t installed = 0;

    bool install() {
        g_interrupted = 0;
        struct sigaction action = {};
        action.sa_handler = fr_prompt_interrupted;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        for (; installed < kSignalCount; ++installed) {
            if (sigaction(kSignals[installed], &action, &saved[installed]) != 0) {
                restore();
                return false;
            }
        }
        return true;
    }

    void restore() {
        while (installed > 0) {
            --installed;
            sigaction(kSignals[installed], &saved[installed], nullptr);
        }
        g_interrupted = 0;
    }
};

enum class line_end { complete, cancelled, failed };

// Reads one line into buffer[max_bytes]; bytes past the limit are dropped and reported through
// *over_limit, but the line is still read to its end so that they do not reach the next reader.
line_end read_line(char *buffer, uint64_t max_bytes, uint64_t *length, bool *over_limit) {
    for (;;) {
        if (g_interrupted != 0) {
            return line_end::cancelled;
        }
        pollfd input = {STDIN_FILENO, POLLIN, 0};
        const int ready = poll(&input, 1, kPollSliceMs);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return line_end::failed;
        }
        if (ready == 0) {
            continue;
        }
        char byte;
        const ssize_t got = read(STDIN_FILENO, &byte, 1);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return line_end::failed;
        }
        if (got == 0) {
            return line_end::failed;
        }
        if (byte == '\n') {
            return line_end::complete;
        }
        if (byte == '\0' || byte == '\r') {
            continue;
        }
        if (*length < max_bytes) {
            buffer[(*length)++] = byte;
        } else {
            *over_limit = true;
        }
    }
}

bool write_label(const char *label, uint64_t length) {
    return std::fwrite(label, 1, static_cast<size_t>(length), stdout) == length &&
           std::fflush(stdout) == 0;
}

}  // namespace

namespace zarno_first_run {

bool prompt(const char *label, uint64_t label_length, const ov_value *options_map, ov_value *out,
            zarno_builtin_error *error) {
    prompt_options options;
    if (!read_options(options_map, &options)) {
        return fail(error, "ZFR1003",
                    "PROMPT options contain an unknown, duplicate or incorrectly typed key.");
    }
    if (options.default_length > options.max_bytes ||
        !utf8_text(options.default_bytes, options.default_length)) {
        return fail(error, "ZFR1003",
                    "PROMPT default exceeds MaxBytes or is not valid UTF-8 text.");
    }
    std::lock_guard<std::mutex> guard(g_prompt_mutex);
    if (!isatty(STDIN_FILENO)) {
        return fail(error, "ZFR1010",
                    "First-run setup requires an interactive terminal; piped or redirected input "
                    "is refused.");
    }
    const pid_t foreground = tcgetpgrp(STDIN_FILENO);
    if (foreground != -1 && foreground != getpgrp()) {
        return fail(error, "ZFR1010",
                    "First-run setup requires a foreground interactive terminal.");
    }
    termios saved_settings;
    if (tcgetattr(STDIN_FILENO, &saved_settings) != 0) {
        return fail(error, "ZFR1011", "Cannot inspect terminal settings safely.");
    }
    termios working = saved_settings;
    if (options.secret) {
        working.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    }
    signal_guard signals;
    if (!signals.install()) {
        return fail(error, "ZFR1011", "Cannot configure or restore terminal settings safely.");
    }
    const bool applied = fr_terminal_set(working);
    bool output_error = false;
    bool over_limit = false;
    line_end end = line_end::failed;
    uint64_t length = 0;
    char *buffer = nullptr;
    if (applied) {
        buffer = static_cast<char *>(std::calloc(static_cast<size_t>(options.max_bytes) + 1, 1));
        if (buffer != nullptr) {
            output_error = !write_label(label, label_length);
            if (!output_error) {
                end = read_line(buffer, options.max_bytes, &length, &over_limit);
            }
        }
    }
    const bool restored = fr_terminal_set(saved_settings);
    if (options.secret && applied && !output_error) {
        // The user's Enter was not echoed: end the line for them.
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    const bool interrupted = g_interrupted != 0;
    signals.restore();
    const bool accepted = applied && restored && !interrupted && end == line_end::complete &&
                          !over_limit && !output_error && utf8_text(buffer, length);
    if (accepted) {
        *out = length > 0 ? ov_value_string_n(buffer, length)
                          : ov_value_string_n(options.default_bytes, options.default_length);
    }
    if (buffer != nullptr) {
        OPENSSL_cleanse(buffer, static_cast<size_t>(options.max_bytes) + 1);
        std::free(buffer);
    }
    if (accepted) {
        return true;
    }
    if (!applied || !restored) {
        return fail(error, "ZFR1011", "Cannot configure or restore terminal settings safely.");
    }
    return fail(error, "ZFR1012",
                "Prompt was cancelled, reached EOF, or exceeded its input limit; no value was "
                "accepted.");
}

}  // namespace zarno_first_run
