// Copies for the layers above the core (modules, providers, hosts) that report exhausted memory
// as a status of their own: NULL when memory runs out instead of ending the process, as the
// core's ov_xstrdup does. Blocks are freed with free().
#pragma once

#include <cstddef>

// A copy of `text`; a NULL `text` copies `if_null`, so each caller states its own rule for a
// missing text ("" for one that is always a text, NULL for one that may be absent).
[[nodiscard]] char *ov_try_strdup(const char *text, const char *if_null = nullptr);
// Copies exactly `length` bytes and appends a NUL; NULL for NULL bytes with a length, for a
// length of SIZE_MAX, and when memory runs out.
[[nodiscard]] char *ov_try_strndup(const char *bytes, size_t length);
