// Texts that grow in place, for the dispatch loop: the pieces a concatenation appends without
// ever making them a value. The rest of the in-place growth (which text may grow, the append
// itself) is declared with the value operations in runtime/value.h.
#pragma once

#include <cstdint>

#include "runtime/value.h"

// Appends `length` bytes to a text ov_value_string_is_held_by accepts, in place, where they are
// the bytes of a STRING the program made only to append it and drop it (a constant text, STR of
// an INTEGER), which is then never made: the counters move as ov_value_string_append would move
// them, and as that piece's own tracking and death would (an object id, an allocation toward
// the collector's pace, the peak while it lived). False, nothing done, where such a piece could
// not pass unseen (the text is not of the current runtime, that runtime traces its nodes, or it
// needs a new block of object ids) or the text cannot grow (ov_value_string_append): the piece
// is then made and added the general way. `bytes` must not lie inside the text.
[[nodiscard]] bool ov_value_string_append_unseen(ov_value *text, const char *bytes,
                                                 uint64_t length);
