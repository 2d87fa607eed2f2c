// What reaches the first-run module from outside: the application's command-line arguments
// (the store behind APPARGUMENTS) and a line typed at PROMPT. The first byte chooses.
//
// Even: the rest, split at NUL bytes, is the argument list. The store takes it exactly when it
// keeps to the limits (128 arguments, 4096 bytes each, 65536 together), and APPARGUMENTS then
// answers it; a refused list leaves the previous answer.
//
// Odd: PROMPT on a pseudo-terminal that this process holds as its standard input and output.
// Byte 1 holds the options (bit 0 Secret, bit 1 its value, bit 2 MaxBytes, bit 3 Default, bit 4
// the terminal's own line editing and signal characters left on), bytes 2 and 3 MaxBytes; then
// the default text up to the first NUL, then what is typed once the label shows, followed by a
// line end. With the editing characters off (NUL bytes are then not typed, since the terminal
// reads them as the disabled characters), the answer is known in advance: the typed line
// without CR bytes, the default when it is empty; refused when it is longer than MaxBytes
// or not UTF-8. Either way an answer is UTF-8 text within MaxBytes, and the prompt returns.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_context.h"
#include "modules/first_run/first_run.h"
#include "runtime/runtime.h"
#include "runtime/utf8.h"
#include "runtime/value.h"

namespace {

constexpr const char kLabel[] = "fuzz-label> ";

std::vector<std::string> app_arguments() {
    ov_value out = ov_value_null();
    zarno_builtin_error error{};
    if (!zarno_first_run_builtin_invoke(fuzz_entered_context(), "APPARGUMENTS", nullptr, 0, &out, &error)) {
        abort();
    }
    std::vector<std::string> texts;
    for (uint64_t i = 0; i < ov_array_count(&out); ++i) {
        const ov_value *item = ov_array_at(&out, i);
        texts.emplace_back(ov_value_string_data(item), ov_value_string_length(item));
    }
    ov_value_release(&out);
    return texts;
}

void arguments(const std::string &bytes) {
    std::vector<std::string> list;
    size_t start = 0;
    while (start <= bytes.size() && list.size() <= 200) {
        size_t nul = bytes.find('\0', start);
        if (nul == std::string::npos) nul = bytes.size();
        list.push_back(bytes.substr(start, nul - start));
        start = nul + 1;
    }
    std::vector<const char *> pointers;
    size_t total = 0;
    bool fits = list.size() <= 128;
    for (const std::string &text : list) {
        pointers.push_back(text.c_str());
        total += text.size();
        fits = fits && text.size() <= 4096;
    }
    fits = fits && total <= 65536;
    const std::vector<std::string> before = app_arguments();
    const bool stored = zarno_first_run_set_arguments(static_cast<uint32_t>(pointers.size()), pointers.data());
    if (stored != fits || app_arguments() != (stored ? list : before)) {
        abort();
    }
}

// Waits for the label on the terminal, then types `typed` and a line end, and keeps reading
// what the terminal shows (the echo) so that it never fills, until told to stop. With the
// terminal's editing characters on, a typed ^V takes the line end literally: every 100 ms
// without an answer another line end follows, as a user would press Enter again.
void type_after_label(int master, const std::string &typed, const std::atomic<bool> *done) {
    std::string seen;
    size_t sent = 0;
    bool labelled = false;
    int waited = 0;
    while (!done->load()) {
        if (sent == typed.size() && ++waited % 20 == 0 && write(master, "\n", 1) < 0) {
            // a full terminal takes the next one
        }
        pollfd p = {master, static_cast<short>(POLLIN | (labelled && sent < typed.size() ? POLLOUT : 0)), 0};
        if (poll(&p, 1, 5) <= 0) continue;
        if (p.revents & POLLIN) {
            char buffer[512];
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n > 0 && !labelled) {
                seen.append(buffer, static_cast<size_t>(n));
                labelled = seen.find(kLabel) != std::string::npos;
            }
        }
        if (labelled && sent < typed.size() && (p.revents & POLLOUT)) {
            const ssize_t n = write(master, typed.data() + sent, typed.size() - sent);
            if (n > 0) sent += static_cast<size_t>(n);
        }
    }
}

void prompt(const uint8_t *data, size_t size) {
    if (size < 4) return;
    const uint8_t flags = data[1];
    const uint64_t max_field = static_cast<uint64_t>(data[2]) | static_cast<uint64_t>(data[3]) << 8;
    const std::string rest(reinterpret_cast<const char *>(data + 4), size - 4);
    const size_t split = rest.find('\0');
    const std::string default_text = split == std::string::npos ? std::string() : rest.substr(0, split);
    std::string typed = split == std::string::npos ? rest : rest.substr(split + 1);
    if (typed.size() > 4000) return;  // a terminal's line holds 4095 bytes
    const bool plain = (flags & 16) == 0;
    if (plain) {
        // With the editing characters off they all read as NUL, which the terminal would then
        // take for one of them.
        std::string kept;
        for (char c : typed)
            if (c != '\0') kept.push_back(c);
        typed = kept;
    }
    typed.push_back('\n');

    ov_value options = ov_value_map();
    if ((flags & 1) && !ov_map_set_text(&options, "Secret", ov_value_logical((flags >> 1) & 1))) abort();
    if ((flags & 4) && !ov_map_set_text(&options, "MaxBytes", ov_value_integer(static_cast<int64_t>(max_field))))
        abort();
    if ((flags & 8) && !ov_map_set_text(&options, "Default", ov_value_string_n(default_text.data(), default_text.size())))
        abort();

    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) abort();
    termios settings;
    if (tcgetattr(slave, &settings) != 0) abort();
    settings.c_iflag &= ~static_cast<tcflag_t>(IXON);  // a typed ^S would stop the label for good
    if (plain) {
        settings.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | ISTRIP);
        settings.c_lflag &= ~static_cast<tcflag_t>(ISIG | IEXTEN);
        for (int c : {VEOF, VEOL, VEOL2, VERASE, VWERASE, VKILL, VREPRINT, VLNEXT}) settings.c_cc[c] = _POSIX_VDISABLE;
    }
    if (tcsetattr(slave, TCSANOW, &settings) != 0) abort();
    fcntl(master, F_SETFL, O_NONBLOCK);
    fflush(stdout);
    const int saved_in = dup(STDIN_FILENO);
    const int saved_out = dup(STDOUT_FILENO);
    dup2(slave, STDIN_FILENO);
    dup2(slave, STDOUT_FILENO);

    std::atomic<bool> done{false};
    std::thread typist(type_after_label, master, typed, &done);
    ov_value label = ov_value_string(kLabel);
    ov_value arguments[2] = {label, options};
    ov_value answer = ov_value_null();
    zarno_builtin_error error{};
    const bool ok =
        zarno_first_run_builtin_invoke(fuzz_entered_context(), "PROMPT", arguments, (flags & 13) ? 2 : 1, &answer, &error);
    fflush(stdout);
    done.store(true);
    typist.join();
    dup2(saved_in, STDIN_FILENO);
    dup2(saved_out, STDOUT_FILENO);
    close(saved_in);
    close(saved_out);
    close(slave);
    close(master);

    const bool options_valid = (!(flags & 4) || (max_field >= 1 && max_field <= 16384));
    const uint64_t max_bytes = (flags & 4) ? max_field : 1024;
    if (ok) {
        const uint64_t length = ov_value_string_length(&answer);
        if (answer.kind != OV_VALUE_STRING || length > max_bytes ||
            !ov_utf8_valid(ov_value_string_data(&answer), length) ||
            memchr(ov_value_string_data(&answer), 0, length) != nullptr) {
            abort();
        }
    } else if (answer.kind != OV_VALUE_NULL || error.code == nullptr || error.message == nullptr) {
        abort();
    }
    if (ok && !options_valid) abort();
    if (plain && options_valid) {
        std::string line;
        for (char c : typed.substr(0, typed.find('\n')))
            if (c != '\0' && c != '\r') line.push_back(c);
        const bool default_fits = !(flags & 8) || (default_text.size() <= max_bytes &&
                                                   ov_utf8_valid(default_text.data(), default_text.size()) &&
                                                   default_text.find('\0') == std::string::npos);
        const bool line_ok = line.size() <= max_bytes && ov_utf8_valid(line.data(), line.size());
        const std::string expected = line.empty() && (flags & 8) ? default_text : line;
        if (ok != (default_fits && line_ok)) abort();
        if (ok && (ov_value_string_length(&answer) != expected.size() ||
                   memcmp(ov_value_string_data(&answer), expected.data(), expected.size()) != 0))
            abort();
    }
    ov_value_release(&answer);
    ov_value_release(&label);
    ov_value_release(&options);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 1 << 17) return 0;
    if (data[0] % 2 == 0) {
        arguments(std::string(reinterpret_cast<const char *>(data + 1), size - 1));
    } else {
        prompt(data, size);
    }
    return 0;
}
