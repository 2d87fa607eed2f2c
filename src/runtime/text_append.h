// Appending to an ov_text_buffer without ending the process when memory runs out.
//
// The buffer's own appends (runtime/value.h) end the process on exhausted memory, which suits
// the value printer. Components that must report it instead (the form compiler, the database
// layer) append through these: a failed append returns false and leaves the buffer exactly as
// it was, so the caller can record its own error and free what it built.
#pragma once

#include <cstdint>

#include "runtime/value.h"

// Makes room for `extra` more bytes and the terminator: the capacity doubles, from
// `first_capacity` for a buffer that has none. False on exhausted memory, a capacity that does
// not fit in the memory room (ov_memory_fits) or a size that would overflow, with the buffer
// unchanged.
[[nodiscard]] bool ov_text_buffer_try_reserve(ov_text_buffer *buffer, uint64_t extra,
                                              uint64_t first_capacity);
// Appends exactly `length` bytes and keeps the terminator (length may be 0; NULL bytes with a
// non-zero length fail), reserving as above from a first capacity of 512 bytes. False on
// exhausted memory or a size that would overflow.
[[nodiscard]] bool ov_text_buffer_try_append_n(ov_text_buffer *buffer, const char *bytes,
                                               uint64_t length);
// A NUL-terminated text; NULL appends nothing and succeeds.
[[nodiscard]] bool ov_text_buffer_try_append(ov_text_buffer *buffer, const char *text);
