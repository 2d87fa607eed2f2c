// Concatenation results and texts that grow in place.
//
// A text built by concatenation gets a little room at the end of its data (at most an eighth,
// see ov_text_room), and so does a short STRING made from bytes, where the system allocator's
// chunk holds the room anyway; OV_NODE_TEXT_ROOM says so. The room is not stored: it follows from
// the length, because the rounding is a step function that every length within one step maps
// to the same size. A later append to a text nobody else can see (ov_value_string_is_held_by)
// then writes into the room, or moves the data to a larger rounded size: a loop that appends
// pieces to a text it alone holds copies each byte a bounded number of times instead of once
// per append. A text that had to move is one that grows, so its room is then rounded coarsely
// (OV_NODE_TEXT_WIDE, two significant bits): each move gives it a third to a half more, and a
// text built of 4N pieces moves a few times more than one of N, not four times as often.
#include "runtime/text_growth.h"

#include <climits>
#include <cstring>

#include "runtime/platform/platform.h"
#include "runtime/runtime_internal.h"
#include "runtime/tracking_inline.h"
#include "runtime/value.h"

namespace {

// From this size on a text's room is its exact size: the rounding would come near the limits.
constexpr uint64_t kRoomLimit = uint64_t{1} << 60;

// `bytes` rounded up to `kBits` significant bits (the room's steps).
template <int kBits>
inline uint64_t rounded_room(uint64_t bytes) {
    if (bytes <= OV_TEXT_CHUNK_ROOM_LIMIT) {
        // Rounding to a few significant bits would move a small text every other byte or so,
        // each time within the chunk it already has.
        return ov_text_chunk_room(bytes);
    }
    if (bytes >= kRoomLimit) {
        return bytes;
    }
    const int shift = 63 - __builtin_clzll(bytes) - (kBits - 1);
    const uint64_t unit = uint64_t{1} << shift;
    return (bytes + unit - 1) & ~(unit - 1);
}

inline uint64_t room_of(uint64_t bytes) {
    return rounded_room<4>(bytes);
}

inline uint64_t wide_room_of(uint64_t bytes) {
    return rounded_room<2>(bytes);
}

// The room flags a text keeps as it grows.
constexpr uint16_t kRoomFlags = OV_NODE_TEXT_ROOM | OV_NODE_TEXT_WIDE;

// The data size the node's text holds: its room, or exactly the length and terminator. The
// wide flag is looked at only past the chunk sizes, where it makes a difference: most appends
// are to short texts.
inline uint64_t text_capacity(const ov_string_node *node) {
    const uint16_t flags = node->base.header.flags;
    const uint64_t bytes = node->length + 1;
    if ((flags & OV_NODE_TEXT_ROOM) == 0 || bytes <= OV_TEXT_CHUNK_ROOM_LIMIT) {
        return (flags & OV_NODE_TEXT_ROOM) == 0 ? bytes : ov_text_chunk_room(bytes);
    }
    return (flags & OV_NODE_TEXT_WIDE) != 0 ? wide_room_of(bytes) : room_of(bytes);
}

// Tracked bytes now plus `bytes` more, as a peak.
inline void count_peak(ov_runtime *runtime, uint64_t bytes) {
    const uint64_t both = runtime->tracked_bytes + bytes;
    if (both > runtime->peak_tracked_bytes) {
        runtime->peak_tracked_bytes = both;
    }
}

// ov_runtime_renew_node for a grown text, the common case inline: the node only gets a new id
// (a text is on no list), and the counters move as a new node's tracking
// after this one's death would move them (live counts and tracked bytes come back to where they
// were). A new block of ids and traced runtimes take the general way.
void renew_text(ov_string_node *node) {
    ov_heap_node *header = &node->base.header;
    ov_runtime *runtime = header->runtime;
    if (!ov_runtime_ids_at_hand(runtime, 1) ||
        (header->flags & (OV_NODE_BUFFERED | OV_NODE_LEAF)) != OV_NODE_LEAF) [[unlikely]] {
        ov_runtime_renew_node(header);
        return;
    }
    count_peak(runtime, header->node_bytes);
    header->object_id = runtime->next_object_id++;  // an allocation too
    header->flags = OV_NODE_LEAF | OV_NODE_NO_EDGES;
    header->collector_count = 0;
}

// make_room's move of the data to the wide room of `total` (a third more at least). Data
// inside the node's allocation moves out to memory of its own (it cannot be resized in place),
// within the memory room as a resize would be.
[[gnu::noinline]] bool move_to_room(ov_string_node *node, uint64_t total) {
    ov_runtime *runtime = node->base.header.runtime;
    const uint64_t room = wide_room_of(total + 1);
    void *grown = nullptr;
    if (ov_text_data_inside(node)) {
        if (room <= SIZE_MAX && ov_memory_fits(room)) {
            grown = ov_runtime_allocate_node(runtime, static_cast<size_t>(room));
        }
        if (grown != nullptr) {
            std::memcpy(grown, node->data, static_cast<size_t>(node->length + 1));
        }
    } else {
        grown = ov_runtime_resize(runtime, node->data, text_capacity(node), room);
    }
    if (grown == nullptr) {
        return false;
    }
    node->data = static_cast<char *>(grown);
    // Only now is there room: an empty append to a text made without room must leave it
    // without, or the next append would write past its exact size.
    node->base.header.flags |= kRoomFlags;
    return true;
}

// Room in the node's data for `length` more bytes, moving the data where it has none. False,
// the text unchanged, when the total is not representable or does not fit in the memory room,
// or the allocator refuses.
inline bool make_room(ov_string_node *node, uint64_t length) {
    const uint64_t total = node->length + length;
    if (total < node->length || total >= SIZE_MAX) {
        return false;
    }
    return total + 1 <= text_capacity(node) || move_to_room(node, total);
}

// The append itself, after make_room.
inline void append_in_room(ov_string_node *node, const char *bytes, uint64_t length) {
    const uint64_t total = node->length + length;
    if (length != 0) {
        std::memcpy(node->data + node->length, bytes, static_cast<size_t>(length));
    }
    node->length = total;
    node->data[total] = '\0';
    node->hash = 0;  // other bytes, another key
    // Renewal resets the flags as for a new node; the room stays, or every later append would
    // move the data again.
    const uint16_t room = node->base.header.flags & kRoomFlags;
    renew_text(node);
    node->base.header.flags |= room;
}

}  // namespace

uint64_t ov_text_room(uint64_t bytes) {
    return room_of(bytes);
}

uint64_t ov_text_wide_room(uint64_t bytes) {
    return wide_room_of(bytes);
}

bool ov_value_string_concat(const char *a, uint64_t la, const char *b, uint64_t lb, ov_value *out) {
    *out = ov_value_null();
    if (a == nullptr) {
        la = 0;
    }
    if (b == nullptr) {
        lb = 0;
    }
    const uint64_t length = la + lb;
    if (length < la || length >= SIZE_MAX) {
        return false;
    }
    const uint64_t room = room_of(length + 1);
    if (!ov_memory_fits(room)) {
        return false;
    }
    ov_runtime *runtime = ov_runtime_resolve(nullptr);
    auto *node = reinterpret_cast<ov_string_node *>(
        ov_runtime_try_new_value_node(runtime, sizeof(ov_string_node), OV_VALUE_STRING));
    if (node == nullptr) {
        return false;
    }
    ov_value result;
    result.kind = OV_VALUE_STRING;
    result.as.node = &node->base.header;
    node->data = ov_text_allocate_bytes(runtime, room);
    if (node->data == nullptr) {
        ov_value_release(&result);
        return false;
    }
    node->base.header.flags |= OV_NODE_TEXT_ROOM;
    if (la != 0) {
        std::memcpy(node->data, a, static_cast<size_t>(la));
    }
    if (lb != 0) {
        std::memcpy(node->data + la, b, static_cast<size_t>(lb));
    }
    node->data[length] = '\0';
    node->length = length;
    *out = result;
    return true;
}

bool ov_value_string_is_held_by(const ov_value *text, uint64_t holders) {
    if (text == nullptr || text->kind != OV_VALUE_STRING || text->as.node == nullptr) {
        return false;
    }
    const auto *node = reinterpret_cast<const ov_string_node *>(text->as.node);
    return node->base.header.reference_count == holders &&
           (node->base.header.flags & (OV_NODE_WEAK | OV_NODE_COLLECTING | OV_NODE_UNTRACKED)) == 0 &&
           node->base.header.runtime != nullptr;
}

bool ov_value_string_append(ov_value *text, const char *bytes, uint64_t length) {
    auto *node = reinterpret_cast<ov_string_node *>(text->as.node);
    if (!make_room(node, length)) {
        return false;
    }
    append_in_room(node, bytes, length);
    return true;
}

void ov_value_string_cut_back(ov_value *text, uint64_t length) {
    auto *node = reinterpret_cast<ov_string_node *>(text->as.node);
    if (node == nullptr || length >= node->length) {
        return;
    }
    // Rooms grow with the length, so the room of the shorter text is never more than the data
    // holds.
    node->length = length;
    node->data[length] = '\0';
    node->hash = 0;
}

bool ov_value_string_append_unseen(ov_value *text, const char *bytes, uint64_t length) {
    auto *node = reinterpret_cast<ov_string_node *>(text->as.node);
    ov_runtime *runtime = node->base.header.runtime;
    if (!ov_runtime_ids_at_hand(runtime, 1) || ov_runtime_resolve(nullptr) != runtime ||
        !make_room(node, length)) {
        return false;
    }
    // The piece is tracked (an id, its bytes, an allocation), is alive while the text grows
    // (whose renewal then counts it toward the peak), and dies.
    constexpr uint64_t kPieceBytes = sizeof(ov_string_node);
    runtime->next_object_id++;  // an allocation too
    count_peak(runtime, kPieceBytes);
    runtime->tracked_bytes += kPieceBytes;
    append_in_room(node, bytes, length);
    runtime->tracked_bytes -= kPieceBytes;
    return true;
}
