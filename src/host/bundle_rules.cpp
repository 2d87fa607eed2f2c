// The text rules of bundle metadata, shared by the reader and the builder so
// that a bundle the builder writes is always one the reader accepts, and the
// GUI descriptor rule.
#include <string.h>

#include "host/archive.h"
#include "host/bundle_internal.h"
#include "runtime/platform/platform.h"

namespace {

// The match is exact, including case: "linux" is found, "Linux" is not.
bool one_of(const char *text, const char *const *words, size_t count) {
    if (text == nullptr)
        return false;
    for (size_t i = 0; i < count; ++i) {
        if (strcmp(text, words[i]) == 0)
            return true;
    }
    return false;
}

// Takes the length from the array's type, so a word added to a list below needs no count changed
// elsewhere. The inner call has three arguments and thus reaches the function above, not this
// template again.
template <size_t N>
bool one_of(const char *text, const char *const (&words)[N]) {
    return one_of(text, words, N);
}

constexpr const char *kTargetSystems[] = {"linux", "macos", "windows", "portable"};
constexpr const char *kTargetArchitectures[] = {"x86_64", "arm64", "any"};
constexpr const char *kGuiBackends[] = {"auto", "headless", "x11", "cocoa"};
// The empty kind is not listed; ov_bundle_valid_kind accepts it separately.
constexpr const char *kKinds[] = {"console", "gui", "web-gui"};

constexpr char kDescriptorHeader[] = "ORVEL-GUI-APPLICATION 1.0\n";
// sizeof also counts the terminating NUL, which is not part of the descriptor. The line feed does
// belong to the header, so nothing else may follow the version on that line.
constexpr size_t kDescriptorHeaderSize = sizeof kDescriptorHeader - 1;  // 26

}  // namespace

bool ov_bundle_parse_strict_u64(const char *text, uint64_t *out) {
    if (text == nullptr || text[0] == '\0')
        return false;
    uint64_t value = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        // The conversion keeps bytes above 127 from becoming negative where char is signed.
        unsigned char c = (unsigned char)*p;
        if (!ov_ascii_is_digit(c))
            return false;
        uint64_t digit = c - '0';
        // Tests before multiplying, so value never wraps. With value at 1844674407370955161, a
        // digit 5 passes and gives exactly UINT64_MAX, while a digit 6 lowers the limit to
        // 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    // Written only on success; a caller that wants just the check may pass null.
    if (out != nullptr)
        *out = value;
    return true;
}

// On failure *out keeps its old value. Unlike the number parser, this one needs a non-null out.
bool ov_bundle_parse_flag(const char *text, uint8_t *out) {
    if (text == nullptr)
        return false;
    if (strcmp(text, "true") == 0) {
        *out = 1;
        return true;
    }
    if (strcmp(text, "false") == 0) {
        *out = 0;
        return true;
    }
    return false;
}

bool ov_bundle_valid_web_path(const char *text) {
    size_t prefix = sizeof OV_BUNDLE_WEB_PREFIX - 1;
    // The order matters: once the 14 prefix bytes match, the text is known to reach index 14, so
    // reading that byte stays within the string.
    return text != nullptr && strncmp(text, OV_BUNDLE_WEB_PREFIX, prefix) == 0 &&
           text[prefix] != '\0' && ov_archive_valid_relative_path(text);
}

bool ov_bundle_valid_target_os(const char *text) {
    return one_of(text, kTargetSystems);
}

bool ov_bundle_valid_target_arch(const char *text) {
    return one_of(text, kTargetArchitectures);
}

bool ov_bundle_valid_gui_backend(const char *text) {
    return one_of(text, kGuiBackends);
}

bool ov_bundle_valid_kind(const char *text) {
    return text == nullptr || text[0] == '\0' || one_of(text, kKinds);
}

// Lines are split at line feeds only: a carriage return stays part of the
// value, so a descriptor written with CRLF endings does not match.
bool ov_bundle_gui_descriptor_matches(const uint8_t *text, uint64_t size,
                                      const bundle_gui_descriptor_expectation *expected) {
    // The size test comes before memcmp, which reads the full header length.
    if (text == nullptr || expected == nullptr || size < kDescriptorHeaderSize ||
        memchr(text, '\0', size) != nullptr ||
        memcmp(text, kDescriptorHeader, kDescriptorHeaderSize) != 0)
        return false;
    // keys and values are matched by index, so a key added to one needs its value at the same
    // position in the other.
    const char *keys[] = {"application", "version",           "main-form",   "slots-module",
                          "backend",     "headless-fallback", "trace-events"};
    const char *values[] = {expected->application,  expected->version, expected->main_form,
                            expected->slots_module, expected->backend, expected->headless_fallback,
                            expected->trace_events};
    constexpr size_t kKeys = sizeof keys / sizeof keys[0];
    unsigned seen[kKeys] = {};
    bool equal[kKeys] = {};
    const char *p = (const char *)text + kDescriptorHeaderSize;
    const char *end = (const char *)text + size;
    while (p < end) {
        const char *line_end = (const char *)memchr(p, '\n', (size_t)(end - p));
        if (line_end == nullptr)
            line_end = end;
        const char *equals = (const char *)memchr(p, '=', (size_t)(line_end - p));
        // The first '=' ends the key, so a value may itself contain '='. In "backend=" nothing
        // follows the sign; the line is skipped and does not count as seen.
        if (equals != nullptr && equals + 1 < line_end) {
            size_t key_length = (size_t)(equals - p);
            size_t value_length = (size_t)(line_end - equals - 1);
            for (size_t k = 0; k < kKeys; ++k) {
                if (strlen(keys[k]) != key_length || memcmp(p, keys[k], key_length) != 0)
                    continue;
                // Counted even if the value is wrong, so a repeated key ends with 2 and fails
                // below, even when both lines agree.
                ++seen[k];
                // An expected value that is null or empty can never match, because only lines with
                // at least one value byte get here.
                const char *want = values[k] != nullptr ? values[k] : "";
                equal[k] =
                    strlen(want) == value_length && memcmp(want, equals + 1, value_length) == 0;
            }
        }
        p = line_end + 1;
    }
    for (size_t k = 0; k < kKeys; ++k) {
        // Zero means the key was missing, and more than one that it was repeated.
        if (seen[k] != 1 || !equal[k])
            return false;
    }
    return true;
}
