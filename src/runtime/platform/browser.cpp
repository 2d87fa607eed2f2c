// Default-browser launch for the web GUI host.
#include "runtime/platform/opener.h"
#include "runtime/platform/socket.h"

#include <cstdio>
#include <cstring>

namespace {

// Formats into the caller's buffer, cut to `size` and NUL-terminated by snprintf; a null or empty
// buffer drops the text, and only the false return then tells of the failure. `second` is passed
// even to a format with a single %s, since printf-style functions ignore surplus arguments.
void put_message(char *message, size_t size, const char *format, const char *first,
                 const char *second = nullptr) {
    if (message != nullptr && size > 0) {
        std::snprintf(message, size, format, first, second);
    }
}

}  // namespace

bool ov_socket_open_default_browser(const char *url, char *message, size_t size) {
    if (message != nullptr && size > 0) {
        message[0] = '\0';
    }
    if (!ov_opener_url_acceptable(url)) {
        put_message(message, size, "%s",
                    "browser URL must be an HTTP or HTTPS URL without control characters");
        return false;
    }
    ov_opener_stage stage = OV_OPENER_STAGE_SPAWN;
    int error = ov_opener_start(url, &stage);
    if (error == 0) {
        return true;
    }
    // The error comes back as a return value, so it is turned into text from `error` and not from
    // errno.
    const char *text = std::strerror(error);
    switch (stage) {
        case OV_OPENER_STAGE_FILE_ACTIONS:
            put_message(message, size, "cannot initialize browser launcher: %s", text);
            break;
        case OV_OPENER_STAGE_REDIRECT:
            put_message(message, size, "cannot configure browser launcher: %s", text);
            break;
        case OV_OPENER_STAGE_ATTRIBUTES:
            put_message(message, size, "cannot initialize browser launch attributes: %s", text);
            break;
        case OV_OPENER_STAGE_SPAWN:
            // Only this stage names the program: the others fail before it is started.
            put_message(message, size, "cannot launch the default browser using %s: %s",
                        ov_opener_path, text);
            break;
    }
    return false;
}
