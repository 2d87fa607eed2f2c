// Credentials and cookies of a request: the BasicAuth and BearerToken options become an
// Authorization field, the Cookie option a Cookie field, and the cookie policy decides whether
// a script's cookies are sent at all.
//
// Credentials are secrets: every temporary that holds a user name, a password, a token or an
// encoded field is wiped before it is freed, on every path. They are refused on plain http
// unless the script asks for it with AllowInsecureAuth, because anything on the path could
// read them there.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

#include "network/url/url_internal.h"
#include "network/url/url_request_internal.h"
#include "runtime/platform/platform.h"

namespace {

// Together below this, "user:password" stays within 49128 bytes and its Base64 form within
// 65504 characters, the same bound as a token, so that either fits the header limit.
constexpr uint64_t kMaxBasicCredentials = 49128;
// Tested against the token alone. The seven bytes of "Bearer " come on top, so the longest field
// value that bearer_field builds is 65511 bytes.
constexpr uint64_t kMaxBearerToken = 65504;
// Applies to the Cookie option and to a Cookie field given in Headers alike; a text of exactly
// this length still passes.
constexpr uint64_t kMaxCookie = 65536;

// Walks the text by its stored length, so a NUL inside it counts as a control byte instead of
// ending the scan. Stricter than zur_string_line_safe, which lets a tab through. Bytes from 0x80
// up pass, so names in UTF-8 are accepted.
bool has_control_byte(const ov_value *text, bool colon_too) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(ov_value_string_data(text));
    const uint64_t length = ov_value_string_length(text);
    for (uint64_t i = 0; i < length; ++i) {
        if (bytes[i] < 0x20 || bytes[i] == 0x7F || (colon_too && bytes[i] == ':')) {
            return true;
        }
    }
    return false;
}

// RFC 6750 b64token: 1*( ALPHA / DIGIT / "-" / "." / "_" / "~" / "+" / "/" ) *"="
bool is_b64token_byte(unsigned char c) {
    return ov_ascii_is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' ||
           c == '/';
}

// Scans in two steps, first the token bytes and then the padding, and accepts only when both
// together reach the end. "ab==" stops at 2, then at 4, and passes; "a=b" stops at 2 of 3 and
// fails.
bool is_b64token(const char *token, size_t length) {
    size_t i = 0;
    while (i < length && is_b64token_byte(static_cast<unsigned char>(token[i]))) {
        ++i;
    }
    // A token of nothing but "=" ends here, and so does an empty one.
    if (i == 0) {
        return false;
    }
    while (i < length && token[i] == '=') {
        ++i;
    }
    return i == length;
}

// Printable ASCII without the five bytes that would end or blur a cookie value: space (0x20),
// double quote (0x22), comma (0x2C), semicolon (0x3B) and backslash (0x5C). Control bytes and
// bytes from 0x80 up fail as well.
bool is_cookie_octet(unsigned char c) {
    return c == 0x21 || (c >= 0x23 && c <= 0x2B) || (c >= 0x2D && c <= 0x3A) ||
           (c >= 0x3C && c <= 0x5B) || (c >= 0x5D && c <= 0x7E);
}

// The cookie-string of RFC 6265 section 4.2.1, with any spaces and tabs (also none) after
// each ";" and nothing after the last pair.
bool cookie_valid(const char *text, size_t length) {
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    size_t i = 0;
    // Each round reads one name=value pair and the separator after it. For "a=1; b=2" the first
    // round ends with i at 5, on the "b", and the second returns true at the end of the text.
    for (;;) {
        const size_t name_start = i;
        while (i < length && zur_is_token_byte(s[i])) {
            ++i;
        }
        // This also refuses a text that ends in ";": the next round starts at the end, so its name
        // is empty. An empty text fails the same way, which is why apply_cookies does not send one
        // here.
        if (i == name_start || i == length || s[i] != '=') {
            return false;
        }
        ++i;
        // The bound comes first because "a=" ends right after the equals sign. Such an empty value
        // is valid and is accepted below.
        const bool quoted = i < length && s[i] == '"';
        if (quoted) {
            ++i;
        }
        while (i < length && is_cookie_octet(s[i])) {
            ++i;
        }
        if (quoted) {
            // A double quote is no cookie octet, so the loop above stops on the closing one. A
            // value that opens a quote and never closes it fails here.
            if (i == length || s[i] != '"') {
                return false;
            }
            ++i;
        }
        if (i == length) {
            return true;
        }
        // No space may stand before the separator: "a=1 ;b=2" stops at the space and is refused.
        if (s[i] != ';') {
            return false;
        }
        ++i;
        while (i < length && (s[i] == ' ' || s[i] == '\t')) {
            ++i;
        }
    }
}

// "Basic " and the Base64 form of "user:password"; NULL when memory fails.
char *basic_field(const ov_value *user, const ov_value *password) {
    const size_t user_length = ov_value_string_length(user);
    const size_t password_length = ov_value_string_length(password);
    // The caller has already bounded the two lengths, so this is at most 49128: the sums cannot
    // overflow and the cast to int for EVP_EncodeBlock loses nothing.
    const size_t plain_length = user_length + 1 + password_length;
    auto *plain = static_cast<char *>(std::malloc(plain_length));
    // Base64 writes four characters for every three bytes begun: "a:b" has 3 bytes and needs 4,
    // "a:bc" has 4 bytes and needs 8.
    const size_t encoded_length = 4 * ((plain_length + 2) / 3);
    auto *field = static_cast<char *>(std::malloc(6 + encoded_length + 1));
    // Either allocation may have failed; free ignores the NULL one. Nothing secret has been copied
    // yet, so there is nothing to wipe.
    if (plain == nullptr || field == nullptr) {
        std::free(plain);
        std::free(field);
        return nullptr;
    }
    std::memcpy(plain, ov_value_string_data(user), user_length);
    plain[user_length] = ':';
    std::memcpy(plain + user_length + 1, ov_value_string_data(password), password_length);
    std::memcpy(field, "Basic ", 6);
    // EVP_EncodeBlock writes a NUL after the last character. That is the extra byte in the
    // allocation, and it is what ends the field text.
    EVP_EncodeBlock(reinterpret_cast<unsigned char *>(field + 6),
                    reinterpret_cast<const unsigned char *>(plain), static_cast<int>(plain_length));
    // OPENSSL_cleanse is used because a plain memset just before free may be optimised away.
    OPENSSL_cleanse(plain, plain_length);
    std::free(plain);
    return field;
}

// Builds the field value on the heap, or returns NULL without memory. It holds the token, so the
// caller has to release it with zur_free_secret.
char *bearer_field(const char *token, size_t length) {
    auto *field = static_cast<char *>(std::malloc(7 + length + 1));
    if (field != nullptr) {
        std::memcpy(field, "Bearer ", 7);
        std::memcpy(field + 7, token, length);
        field[7 + length] = '\0';
    }
    return field;
}

// Finds the one source of cookies, checks its text, then applies the policy. The check comes
// before the policy, so a malformed cookie fails the request even when CookiePolicy is 'omit' and
// nothing would be sent.
bool apply_cookies(const zur_options *options, zarno_url_prepared_request *request,
                   zarno_url_error *error) {
    const ov_value *option = options->values[ZUR_OPTION_COOKIE];
    const uint64_t field = zur_prepared_header_index(request, "Cookie");
    const bool has_field = field < request->header_count;
    // Presence decides, not content: an empty Cookie option beside a Cookie field is still a
    // conflict.
    if (option != nullptr && has_field) {
        return zur_fail_option(error, "Cookie and Headers['Cookie'] cannot both be specified");
    }
    const char *text = nullptr;
    size_t length = 0;
    if (option != nullptr) {
        text = ov_value_string_data(option);
        length = ov_value_string_length(option);
    } else if (has_field) {
        text = request->headers[field].value;
        length = std::strlen(text);
    }
    if (length != 0 && (length > kMaxCookie || !cookie_valid(text, length))) {
        return zur_fail_option(
            error, "Cookie must contain valid name=value pairs separated by semicolons");
    }
    if (request->cookie_policy_omit) {
        uint64_t i = 0;
        while (i < request->header_count) {
            if (ov_ascii_iequal(request->headers[i].name, "Cookie") ||
                ov_ascii_iequal(request->headers[i].name, "Cookie2")) {
                // The index stays where it is after a removal, so that the field now standing at i
                // is tested too.
                zur_request_remove_header(request, i);
            } else {
                ++i;
            }
        }
        return true;
    }
    // A cookie given through Headers is already among the request's fields; only a non-empty
    // option still has to be added.
    if (option == nullptr || length == 0) {
        return true;
    }
    return zur_request_add_header(request, "Cookie", text, error);
}

}  // namespace

// Runs while the options are validated and establishes what zur_apply_authentication relies on:
// exactly one Username and one Password, both of them STRING values. Either may be empty.
bool zur_validate_basic_auth(const ov_value *value, zarno_url_error *error) {
    if (value->kind != OV_VALUE_MAP) {
        return zur_fail(error, ZARNO_URL_TYPE_ERROR, "ZUR1001",
                        "URL option 'BasicAuth' must be a MAP");
    }
    const uint64_t count = ov_map_count(value);
    for (uint64_t i = 0; i < count; ++i) {
        const ov_map_entry *entry = ov_map_entry_item(value, i);
        const char *key = zur_key_text(&entry->key);
        if (key == nullptr ||
            (!ov_ascii_iequal(key, "Username") && !ov_ascii_iequal(key, "Password"))) {
            return zur_fail_option(error,
                                   "BasicAuth supports only Username and Password STRING values");
        }
        if (!zur_string_line_safe(&entry->value)) {
            return zur_fail_option(
                error, "BasicAuth Username and Password must be single-line STRING values");
        }
    }
    // The lookup ignores case, so a MAP holding both "Username" and "username" counts two users
    // and is refused.
    size_t users = 0;
    size_t passwords = 0;
    const ov_value *user = zur_map_get_ci(value, "Username", &users);
    const ov_value *password = zur_map_get_ci(value, "Password", &passwords);
    if (users != 1 || passwords != 1) {
        return zur_fail_option(error, "BasicAuth requires exactly one Username and one Password");
    }
    // The first colon ends the user name. User "a:b" with password "c" would be read as user "a"
    // with password "b:c", so the name may hold none while the password may.
    if (has_control_byte(user, true) || has_control_byte(password, false)) {
        return zur_fail_option(error, "BasicAuth forbids control characters and ':' in Username");
    }
    return true;
}

// Needs validated options and a request whose URL, AllowInsecureAuth flag and script headers are
// already in place, because it tests all of them. The conflict, format and transport checks come
// before any secret is copied into a new buffer.
bool zur_apply_authentication(const zur_options *options, zarno_url_prepared_request *request,
                              zarno_url_error *error) {
    const ov_value *basic = options->values[ZUR_OPTION_BASIC_AUTH];
    const ov_value *bearer = options->values[ZUR_OPTION_BEARER_TOKEN];
    const char *token = bearer != nullptr ? ov_value_string_data(bearer) : nullptr;
    const size_t token_length = bearer != nullptr ? ov_value_string_length(bearer) : 0;
    // An empty BearerToken counts as not given, so it does not clash with BasicAuth or with an
    // Authorization field.
    const bool has_token = token_length != 0;
    const char *mutually_exclusive =
        "BasicAuth, BearerToken, and Headers['Authorization'] are mutually exclusive";
    if (basic != nullptr && has_token) {
        return zur_fail_option(error, mutually_exclusive);
    }
    if ((basic != nullptr || has_token) &&
        zur_prepared_header_value(request, "Authorization") != nullptr) {
        return zur_fail_option(error, mutually_exclusive);
    }
    if (has_token && (token_length > kMaxBearerToken || !is_b64token(token, token_length))) {
        return zur_fail_option(
            error, "BearerToken contains invalid characters or exceeds the header limit");
    }
    if ((basic != nullptr || has_token) && !request->url.secure && !request->allow_insecure_auth) {
        return zur_fail(error, ZARNO_URL_SECURITY_ERROR, "ZUR6006",
                        "authentication helpers require HTTPS; AllowInsecureAuth is for explicit "
                        "HTTP testing only");
    }
    if (basic != nullptr || has_token) {
        char *field = nullptr;
        if (basic != nullptr) {
            // Neither lookup can return NULL here, since zur_validate_basic_auth has found both
            // keys.
            const ov_value *user = zur_map_get_ci(basic, "Username", nullptr);
            const ov_value *password = zur_map_get_ci(basic, "Password", nullptr);
            // The colon is the reason for ">=": lengths adding up to 49127 pass and make 49128
            // bytes with it, while 49128 is refused.
            if (ov_value_string_length(user) + ov_value_string_length(password) >=
                kMaxBasicCredentials) {
                return zur_fail(error, ZARNO_URL_LIMIT_EXCEEDED, "ZUR1007",
                                "BasicAuth credentials exceed the header limit");
            }
            field = basic_field(user, password);
        } else {
            field = bearer_field(token, token_length);
        }
        if (field == nullptr) {
            return zur_fail(error, ZARNO_URL_OUT_OF_MEMORY, "ZUR1900",
                            basic != nullptr ? "cannot allocate BasicAuth header"
                                             : "cannot allocate BearerToken header");
        }
        // The caller's copy is wiped and freed whatever happens to the field.
        const bool added = zur_request_add_header(request, "Authorization", field, error);
        zur_free_secret(field);
        if (!added) {
            return false;
        }
    }
    // Cookies are handled for every request that gets this far, with or without credentials.
    return apply_cookies(options, request, error);
}
