// An ARRAY read as it was at one moment without copying it: FOR EACH loops over the array
// itself and pays for a copy only when something changes the array while the loop runs.
//
// A share holds one reference to the array and flags the node shared. Every operation that
// may change an array's elements or count (the setters of runtime/array.cpp, and ov_array_at,
// whose lent pointer may be written through) first gives each share of that array a private
// copy of the elements as they were (copy-on-write), then clears the flag. Until then the
// array's own items are exactly what the share started with, so the reader reads them in place.
//
// Invariant: a node flagged OV_NODE_SHARED has at least one share without a copy, and every
// such share's array is unchanged since the share began. Shares live on their runtime's list and
// are used under that runtime's rule (one thread at a time is active in it).
#pragma once

#include <cstdint>

#include "runtime/value.h"

struct ov_array_share {
    ov_array_node *array;  // one reference held
    ov_value *copy;        // the elements as they were, once the array changed; else NULL
    uint64_t count;        // elements when the share began
    ov_array_share *previous;
    ov_array_share *next;
};

// A share of the ARRAY `array` (not empty). Ends the process when memory runs out, as the
// copy it replaces did.
ov_array_share *ov_array_share_begin(const ov_value *array);

// Ends a share: its copy (if any) released and freed, the array's reference dropped. NULL is
// ignored.
void ov_array_share_end(ov_array_share *share);

// The elements as they were when the share began, `share->count` of them, lent.
inline const ov_value *ov_array_share_items(const ov_array_share *share) {
    return share->copy != nullptr ? share->copy : share->array->items;
}

// Gives every share of `node` that still reads it in place its own copy; the array is about to
// change. Called through ov_array_before_change.
void ov_array_share_detach(ov_array_node *node);

inline void ov_array_before_change(ov_array_node *node) {
    if ((node->base.header.flags & OV_NODE_SHARED) != 0) [[unlikely]] {
        ov_array_share_detach(node);
    }
}
