// Whether a comma-separated header value (Connection, Upgrade, Content-Type...) names a token.
#pragma once

#include <cstddef>

// True when one element of `value` equals `token`, compared without case. Elements are split at
// commas and trimmed of spaces and tabs; with `any_space` of every ASCII space (SP, HT, LF, VT,
// FF, CR), for a reader whose values may keep those.
bool ov_net_http_list_has(const char *value, size_t length, const char *token, bool any_space);
