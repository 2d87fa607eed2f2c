// Calls of URLGET, URLPOST and URLREQUEST as the interpreter makes them, for tests that run in
// an entered runtime (EnteredRuntime): the outcome keeps the error record's status, code and
// message, or the response MAP, which it releases when it goes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "runtime/value.h"

namespace zt {

struct http_outcome {
    bool ok = false;
    uint32_t status = 0;  // the error record's status
    std::string code;
    std::string message;
    ov_value map = ov_value_null();

    http_outcome() = default;
    http_outcome(const http_outcome &) = delete;
    http_outcome &operator=(const http_outcome &) = delete;
    http_outcome(http_outcome &&other) noexcept;
    ~http_outcome() { ov_value_release(&map); }

    // Members of the response MAP ("" / -1 when absent or of another kind).
    std::string text(const char *member) const;
    int64_t integer(const char *member) const;
    bool logical(const char *member) const;
    const ov_value *member(const char *member) const;
    // A member of "Headers" ("" when absent).
    std::string header(const char *name) const;
    // "code: message" or "ok <Status>", for failure output.
    std::string describe() const;
};

ov_value text_value(const std::string &text);
// An options MAP; takes over the values.
ov_value options_map(std::vector<std::pair<std::string, ov_value>> entries);

// Calls the built-in `name` with the arguments (taken over and released).
http_outcome http_call(const char *name, std::vector<ov_value> arguments);
http_outcome url_get(const std::string &url, ov_value options = ov_value_null());

// A MAP member of the given MAP by exact key, or NULL.
const ov_value *map_member(const ov_value *map, const char *key);

}  // namespace zt
