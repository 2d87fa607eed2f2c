// The service autostart file, "resources/service/autostart.conf": a console
// bundle that carries it starts the backend service in the same process once
// its entry routine returned 0.
//
//   # comment            ; comment            (blank lines are skipped too)
//   [service]            the one section, before every key, at most once
//   state_id = Alpha     required once: the application whose private data
//                        directory holds the service state
//   config_file = x.conf required once: the backend configuration's file name
//                        inside that directory
//
// 1 to 4096 bytes, no NUL; lines split at line feeds; white space trimmed from
// both ends of every line, key and value; keys case-sensitive; anything else
// (another key, a key line without "=", a line before "[service]") makes the
// file invalid. Both names are service-safe, so neither can climb out of the
// data directory: no "/" and no leading ".", and state_id holds no "..".
#include <stdlib.h>
#include <string.h>

#include "cli/service_autostart.h"

#include "backend/backend_services.h"
#include "host/bundle.h"
#include "runtime/platform/platform.h"
#include "runtime/platform/private_file.h"

namespace {

struct text_span {
    const char *begin;
    const char *end;
};

text_span trim(const char *begin, const char *end) {
    while (begin < end && ov_ascii_is_space((unsigned char)*begin))
        ++begin;
    while (end > begin && ov_ascii_is_space((unsigned char)end[-1]))
        --end;
    return {begin, end};
}

bool span_is(text_span span, const char *word) {
    size_t length = strlen(word);
    return (size_t)(span.end - span.begin) == length && memcmp(span.begin, word, length) == 0;
}

// Copies a service-safe value into `out` (129 bytes); false when it is not one.
bool take_name(text_span value, char *out) {
    size_t length = (size_t)(value.end - value.begin);
    if (length == 0 || length > OV_SERVICE_SAFE_NAME_MAX)
        return false;
    memcpy(out, value.begin, length);
    out[length] = '\0';
    return service_safe_name(out);
}

}  // namespace

bool service_safe_name(const char *text) {
    if (text == nullptr)
        return false;
    size_t length = strlen(text);
    if (length == 0 || length > OV_SERVICE_SAFE_NAME_MAX)
        return false;
    unsigned char first = (unsigned char)text[0];
    if (!ov_ascii_is_alnum(first) && first != '_')
        return false;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = (unsigned char)text[i];
        if (!ov_ascii_is_alnum(c) && c != '-' && c != '.' && c != '_')
            return false;
    }
    return true;
}

bool zarnovm_service_autostart_parse(const uint8_t *bytes, uint64_t size,
                                     service_autostart_config *out) {
    if (bytes == nullptr || out == nullptr || size == 0 || size > OV_SERVICE_AUTOSTART_MAX_BYTES ||
        memchr(bytes, '\0', (size_t)size) != nullptr)
        return false;
    memset(out, 0, sizeof *out);
    bool in_section = false;
    bool have_state = false;
    bool have_config = false;
    const char *p = (const char *)bytes;
    const char *end = p + size;
    while (p < end) {
        const char *line_end = (const char *)memchr(p, '\n', (size_t)(end - p));
        if (line_end == nullptr)
            line_end = end;
        text_span line = trim(p, line_end);
        p = line_end + 1;
        if (line.begin == line.end || *line.begin == '#' || *line.begin == ';')
            continue;
        if (span_is(line, "[service]")) {
            if (in_section)
                return false;
            in_section = true;
            continue;
        }
        const char *equals = (const char *)memchr(line.begin, '=', (size_t)(line.end - line.begin));
        if (!in_section || equals == nullptr)
            return false;
        text_span key = trim(line.begin, equals);
        text_span value = trim(equals + 1, line.end);
        if (span_is(key, "state_id")) {
            if (have_state || !take_name(value, out->state_id) ||
                !ov_ascii_is_alpha((unsigned char)out->state_id[0]) ||
                strstr(out->state_id, "..") != nullptr)
                return false;
            have_state = true;
        } else if (span_is(key, "config_file")) {
            if (have_config || !take_name(value, out->config_file))
                return false;
            have_config = true;
        } else {
            return false;
        }
    }
    return have_state && have_config;
}

int service_autostart_run(const ov_bundle *bundle, const char *state_id, const char *config_file) {
    char *reason = nullptr;
    char *directory = ov_private_app_data_dir(state_id, &reason);
    // The data-directory layer's own wording names paths of this user; the
    // service start reports one fixed line instead.
    free(reason);
    char *config_path =
        directory != nullptr ? ov_platform_path_join(directory, config_file) : nullptr;
    free(directory);
    if (config_path == nullptr) {
        fputs(
            "zarnovm: cannot open the private service state directory; check application data "
            "directory permissions\n",
            stderr);
        return 1;
    }
    const char *words[] = {"serve", ov_bundle_origin(bundle), "--config", config_path};
    int status = zarno_backend_cli_main(4, words);
    free(config_path);
    return status;
}
