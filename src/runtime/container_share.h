// An ARRAY or MAP read as it was at one moment without copying it: FOR EACH loops over the
// container itself and pays for a copy only when something changes it while the loop runs.
//
// A share holds one reference to the container and flags its node shared. Every operation that
// may change an array's elements or count, or a map's entries, their count or their order (the
// setters of runtime/array.cpp and runtime/map.cpp, and the accessors that lend a pointer that
// may be written through: ov_array_at, ov_map_get, ov_map_get_text, ov_map_entry_at) first
// gives each share of that container a private copy of the elements or entries as they were
// (copy-on-write), then clears the flag. Until then the container's own storage holds exactly
// what the share started with, so the reader reads it in place. Readers that only read
// (ov_array_item, ov_map_item, ov_map_item_text, ov_map_entry_item, the map index) copy nothing.
//
// A copy holds a reference to every value (and key) it took; the container is held by the
// share, so the collector counts both as references from outside its graph and never tears a
// shared container down.
//
// Invariant: a node flagged OV_NODE_SHARED has at least one share without a copy, and every
// such share's container is unchanged since the share began. Shares live on their runtime's
// list and are used under that runtime's rule (one thread at a time is active in it).
#pragma once

#include <cstdint>

#include "runtime/value.h"

struct ov_share {
    ov_value_node *node;  // the ARRAY or MAP; one reference held
    // Once the container changed: its elements (ov_value) or entries (ov_map_entry) as they
    // were, each holding a reference; else NULL.
    void *copy;
    uint64_t count;  // elements or entries when the share began
    ov_share *previous;
    ov_share *next;
};

// A share of `container`, an ARRAY or MAP that is not empty. Ends the process when memory runs
// out, as the copy it replaces did.
ov_share *ov_share_begin(const ov_value *container);

// Ends a share: its copy (if any) released and freed, the container's reference dropped. NULL
// is ignored.
void ov_share_end(ov_share *share);

// The elements of a shared ARRAY as they were when the share began, `share->count` of them,
// lent.
inline const ov_value *ov_share_items(const ov_share *share) {
    return share->copy != nullptr ? static_cast<const ov_value *>(share->copy)
                                  : reinterpret_cast<const ov_array_node *>(share->node)->items;
}

// The entries of a shared MAP as they were when the share began, `share->count` of them, lent.
inline const ov_map_entry *ov_share_entries(const ov_share *share) {
    return share->copy != nullptr ? static_cast<const ov_map_entry *>(share->copy)
                                  : reinterpret_cast<const ov_map_node *>(share->node)->entries;
}

// What a FOR EACH loop binds at `position` (below `share->count`): the element or the entry's
// value, lent; and its key, a counted copy: the one-based position of an ARRAY element, the
// key of a MAP entry.
inline const ov_value *ov_share_value(const ov_share *share, uint64_t position) {
    return share->node->header.kind == OV_VALUE_ARRAY ? &ov_share_items(share)[position]
                                                      : &ov_share_entries(share)[position].value;
}

inline ov_value ov_share_key(const ov_share *share, uint64_t position) {
    if (share->node->header.kind == OV_VALUE_ARRAY) {
        ov_value key;
        key.kind = OV_VALUE_INTEGER;
        key.as.integer = static_cast<int64_t>(position + 1);
        return key;
    }
    return ov_value_copy(ov_share_entries(share)[position].key);
}

// Gives every share of `node` that still reads it in place its own copy; the container is about
// to change. Called through ov_array_before_change and ov_map_before_change.
void ov_share_detach(ov_value_node *node);

inline void ov_array_before_change(ov_array_node *node) {
    if ((node->base.header.flags & OV_NODE_SHARED) != 0) [[unlikely]] {
        ov_share_detach(&node->base);
    }
}

inline void ov_map_before_change(ov_map_node *node) {
    if ((node->base.header.flags & OV_NODE_SHARED) != 0) [[unlikely]] {
        ov_share_detach(&node->base);
    }
}
