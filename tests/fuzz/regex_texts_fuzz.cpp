// The texts a script hands the regular-expression module besides the pattern: a flag text and a
// REGEXREPLACE template. The input is the flag text, a NUL, the pattern, a NUL, the template, a
// NUL and the subject. The flag text alone is read first: it is accepted exactly when every byte
// is a separator or one of u a i m s x U n and not both "a" and "u", a refusal names the first
// byte that is neither, and the canonical text of an accepted one reads back to itself. Then
// REGEXREPLACE runs with the four texts, and with the template "$0", which must give the subject
// back; every failure is a recorded one with a code of the module's family.
//
// A replacement never hands out a byte nobody wrote: its result is valid UTF-8; without a
// backslash in the template (escapes and case forcing make new characters) every byte of it
// comes from the subject, the template or the pattern (whose mark names $*MARK inserts); and
// where PCRE2 itself, run on the same texts into buffers filled with two different bytes,
// reports output it did not write, the module refuses the template, while elsewhere a result
// is exactly what PCRE2 wrote.
//
// PCRE2 runs here in its interpreter: the module runs most patterns as JIT code, in windows of
// start positions and with counted re-runs, so both the replacement and REGEXFINDALL (whose
// matches are compared with the interpreter's walk) hold all of that to the interpreter's
// answers. A call may take a tenth of a second here, so that hostile patterns do not slow the
// search down; a call that runs out of time is not compared.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include "fuzz_context.h"
#include "modules/regex/regex.h"
#include "modules/regex/regex_budget.h"
#include "runtime/utf8.h"
#include "runtime/value.h"

namespace {

constexpr const char kLetters[] = "uaimsxUn";
constexpr const char kSeparators[] = "\t\n\r ,;|";

void flag_text(const std::string &flags) {
    uint32_t options = 0;
    char canonical[16];
    uint64_t bad = 0;
    const bool ok = zarno_regex_parse_flags(flags.data(), flags.size(), &options, canonical, &bad);
    size_t first_bad = std::string::npos;
    for (size_t i = 0; i < flags.size() && first_bad == std::string::npos; ++i)
        if (flags[i] == '\0' || (strchr(kLetters, flags[i]) == nullptr && strchr(kSeparators, flags[i]) == nullptr))
            first_bad = i;
    const bool both = flags.find('a') != std::string::npos && flags.find('u') != std::string::npos;
    if (ok != (first_bad == std::string::npos && !both)) abort();
    if (!ok) {
        if (bad != (first_bad == std::string::npos ? flags.size() : first_bad)) abort();
        return;
    }
    uint32_t again_options = 0;
    char again[16];
    if (strlen(canonical) > 7 || (canonical[0] != 'u' && canonical[0] != 'a') ||
        !zarno_regex_parse_flags(canonical, strlen(canonical), &again_options, again, &bad) ||
        again_options != options || strcmp(again, canonical) != 0)
        abort();
}

bool replace(const std::string &pattern, const std::string &subject, const std::string &with,
             const std::string &flags, std::string *result) {
    ov_value arguments[4] = {ov_value_string_n(pattern.data(), pattern.size()),
                             ov_value_string_n(subject.data(), subject.size()),
                             ov_value_string_n(with.data(), with.size()),
                             ov_value_string_n(flags.data(), flags.size())};
    ov_value out = ov_value_null();
    zarno_regex_error error;
    zarno_regex_error_init(&error);
    const bool ok =
        zarno_regex_builtin_invoke(fuzz_entered_context(), "REGEXREPLACE", arguments, 4, &out, &error);
    if (ok) {
        if (out.kind != OV_VALUE_STRING || error.status != ZARNO_REGEX_OK) abort();
        result->assign(ov_value_string_data(&out), ov_value_string_length(&out));
    } else if (out.kind != OV_VALUE_NULL || error.status == ZARNO_REGEX_OK || error.message == nullptr ||
               strncmp(error.code, "ZRG", 3) != 0 || strlen(error.code) != 7) {
        abort();
    }
    zarno_regex_error_free(&error);
    ov_value_release(&out);
    for (ov_value &argument : arguments) ov_value_release(&argument);
    return ok;
}

constexpr uint32_t kSubstituteOptions = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_EXTENDED |
                                        PCRE2_SUBSTITUTE_UNSET_EMPTY |
                                        PCRE2_SUBSTITUTE_UNKNOWN_UNSET |
                                        PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;

// PCRE2's own substitution into a buffer first filled with `fill`: false when it fails.
bool substitute(pcre2_code *code, const std::string &subject, const std::string &with,
                unsigned char fill, std::string *out) {
    std::vector<unsigned char> buffer(subject.size() + with.size() + 64, fill);
    PCRE2_SIZE length = buffer.size();
    int rc = pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                              kSubstituteOptions, nullptr, nullptr,
                              reinterpret_cast<PCRE2_SPTR>(with.data()), with.size(), buffer.data(),
                              &length);
    if (rc == PCRE2_ERROR_NOMEMORY && length <= (size_t{1} << 24)) {
        buffer.assign(length, fill);
        rc = pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                              kSubstituteOptions, nullptr, nullptr,
                              reinterpret_cast<PCRE2_SPTR>(with.data()), with.size(), buffer.data(),
                              &length);
    }
    if (rc < 0 || length > buffer.size()) return false;
    out->assign(reinterpret_cast<const char *>(buffer.data()), length);
    return true;
}

// What PCRE2 writes for the texts: 1 with the output in `out`, 0 when it fails, -1 when its
// output holds bytes it never wrote (it differs with the buffer's first contents).
int pcre2_writes(const std::string &pattern, const std::string &flags, const std::string &subject,
                 const std::string &with, std::string *out) {
    uint32_t options = 0;
    char canonical[16];
    uint64_t bad = 0;
    if (!zarno_regex_parse_flags(flags.data(), flags.size(), &options, canonical, &bad)) return 0;
    int code_error = 0;
    PCRE2_SIZE at = 0;
    pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     options, &code_error, &at, nullptr);
    if (code == nullptr) return 0;
    std::string zeros, ones;
    int verdict = 0;
    if (substitute(code, subject, with, 0x00, &zeros) && substitute(code, subject, with, 0xFF, &ones))
        verdict = zeros == ones ? 1 : -1;
    pcre2_code_free(code);
    *out = zeros;
    return verdict;
}

// REGEXFINDALL's matches: 1 with them in `found`, 0 when the call failed.
int find_all(const std::string &pattern, const std::string &subject, const std::string &flags,
             std::vector<std::string> *found) {
    ov_value arguments[3] = {ov_value_string_n(pattern.data(), pattern.size()),
                             ov_value_string_n(subject.data(), subject.size()),
                             ov_value_string_n(flags.data(), flags.size())};
    ov_value out = ov_value_null();
    zarno_regex_error error;
    zarno_regex_error_init(&error);
    const bool ok = zarno_regex_builtin_invoke(fuzz_entered_context(), "REGEXFINDALL", arguments, 3,
                                               &out, &error);
    if (ok) {
        if (out.kind != OV_VALUE_ARRAY) abort();
        for (uint64_t i = 0; i < ov_array_count(&out); ++i) {
            const ov_value *item = ov_array_at(&out, i);
            found->emplace_back(ov_value_string_data(item), ov_value_string_length(item));
        }
    }
    zarno_regex_error_free(&error);
    ov_value_release(&out);
    for (ov_value &argument : arguments) ov_value_release(&argument);
    return ok ? 1 : 0;
}

// The interpreter's walk over the subject as REGEXFINDALL's loop takes it: false when a match
// call fails (a limit, a text that is not UTF-8).
bool interpreted_all(const std::string &pattern, const std::string &flags,
                     const std::string &subject, std::vector<std::string> *found) {
    uint32_t options = 0;
    char canonical[16];
    uint64_t bad = 0;
    if (!zarno_regex_parse_flags(flags.data(), flags.size(), &options, canonical, &bad)) return false;
    int code_error = 0;
    PCRE2_SIZE at = 0;
    pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     options, &code_error, &at, nullptr);
    if (code == nullptr) return false;
    pcre2_match_data *data = pcre2_match_data_create_from_pattern(code, nullptr);
    uint64_t offset = 0;
    uint32_t retry = 0;
    bool ok = true;
    for (;;) {
        const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                                   subject.size(), offset, retry | PCRE2_NO_JIT, data, nullptr);
        if (rc == PCRE2_ERROR_NOMATCH && retry != 0 && offset < subject.size()) {
            ++offset;
            while (offset < subject.size() && (subject[offset] & 0xC0) == 0x80) ++offset;
            retry = 0;
            continue;
        }
        if (rc < 0) {
            ok = rc == PCRE2_ERROR_NOMATCH;
            break;
        }
        const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(data);
        if (ov[1] < ov[0]) {
            ok = false;
            break;
        }
        found->push_back(subject.substr(ov[0], ov[1] - ov[0]));
        if (ov[1] > ov[0]) {
            offset = ov[1];
            retry = 0;
        } else if (ov[1] < subject.size()) {
            offset = ov[1];
            retry = PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED;
        } else {
            break;
        }
    }
    pcre2_match_data_free(data);
    pcre2_code_free(code);
    return ok;
}

bool written_by(const std::string &result, const std::string &subject, const std::string &with,
                const std::string &pattern) {
    bool present[256] = {};
    for (const std::string *source : {&subject, &with, &pattern})
        for (unsigned char c : *source) present[c] = true;
    for (unsigned char c : result)
        if (!present[c]) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool lowered = (zarno_regex_time_limit_set(100 * 1000 * 1000), true);
    (void)lowered;
    if (size > 4096) return 0;
    const std::string input(reinterpret_cast<const char *>(data), size);
    std::string parts[4];
    size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        const size_t nul = input.find('\0', at);
        if (nul == std::string::npos) {
            parts[i] = input.substr(at);
            at = input.size();
            break;
        }
        parts[i] = input.substr(at, nul - at);
        at = nul + 1;
    }
    parts[3] = input.substr(at);
    const std::string &flags = parts[0], &pattern = parts[1], &with = parts[2], &subject = parts[3];
    flag_text(flags);
    // Long runs of a catastrophic pattern belong to the regex module's own budget, not here.
    if (pattern.size() > 256 || subject.size() > 1024) return 0;
    std::string replaced;
    const bool ok = replace(pattern, subject, with, flags, &replaced);
    if (ok && !ov_utf8_valid(replaced.data(), replaced.size())) abort();
    if (ok && with.find('\\') == std::string::npos && !written_by(replaced, subject, with, pattern))
        abort();
    std::string direct;
    const int verdict = pcre2_writes(pattern, flags, subject, with, &direct);
    // PCRE2's global substitution carries case forcing (\U, \L, \u, \l) and quoting (\Q) left
    // open in one replacement into the next ("$1\U" over "aa" gives "aA"); the module expands
    // every match alike, so with those in the template only the checks above apply.
    bool carried = false;
    for (const char *open : {"\\U", "\\L", "\\u", "\\l", "\\Q"})
        carried = carried || with.find(open) != std::string::npos;
    if (ok && (verdict < 0 || (verdict > 0 && !carried && replaced != direct))) abort();
    std::string same;
    if (replace(pattern, subject, "$0", flags, &same) && same != subject) abort();
    std::vector<std::string> found, expected;
    if (find_all(pattern, subject, flags, &found) && interpreted_all(pattern, flags, subject, &expected) &&
        found != expected)
        abort();
    return 0;
}
