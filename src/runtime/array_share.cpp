// Shares of ARRAYs read in place (see array_share.h).
#include "runtime/array_share.h"

#include <cstdlib>

#include "runtime/platform/platform.h"
#include "runtime/runtime_internal.h"

ov_array_share *ov_array_share_begin(const ov_value *array) {
    auto *node = reinterpret_cast<ov_array_node *>(array->as.node);
    ov_runtime *runtime = node->base.header.runtime;
    auto *share = static_cast<ov_array_share *>(ov_xmalloc(sizeof(ov_array_share)));
    // The share's own reference keeps the node and its items alive until ov_array_share_end, even
    // when the caller's value is released meanwhile.
    node->base.header.reference_count++;  // ov_value_copy of a node that is not collecting
    share->array = node;
    share->copy = nullptr;
    share->count = node->count;
    share->previous = nullptr;
    share->next = runtime->array_shares;
    if (share->next != nullptr) {
        share->next->previous = share;
    }
    runtime->array_shares = share;
    node->base.header.flags |= OV_NODE_SHARED;
    return share;
}

void ov_array_share_end(ov_array_share *share) {
    if (share == nullptr) {
        return;
    }
    ov_array_node *node = share->array;
    ov_runtime *runtime = node->base.header.runtime;
    // Unlinking comes first, so the scan below meets only other shares.
    if (share->previous != nullptr) {
        share->previous->next = share->next;
    } else {
        runtime->array_shares = share->next;
    }
    if (share->next != nullptr) {
        share->next->previous = share->previous;
    }
    // A share with a copy leaves the flag alone: the detach cleared it, and if it is set again, it
    // belongs to a share begun later.
    if (share->copy != nullptr) {
        for (uint64_t i = 0; i < share->count; ++i) {
            ov_value_release(&share->copy[i]);
        }
        std::free(share->copy);
    } else {
        // The flag stays while another share still reads this array in place.
        bool still_read = false;
        for (const ov_array_share *other = runtime->array_shares; other != nullptr;
             other = other->next) {
            if (other->array == node && other->copy == nullptr) {
                still_read = true;
                break;
            }
        }
        if (!still_read) {
            node->base.header.flags &= ~OV_NODE_SHARED;
        }
    }
    std::free(share);
    // This release comes last because it may destroy the node, whose flags and runtime are used
    // above.
    ov_value array{};
    array.kind = OV_VALUE_ARRAY;
    array.as.node = &node->base.header;
    ov_value_release(&array);
}

void ov_array_share_detach(ov_array_node *node) {
    node->base.header.flags &= ~OV_NODE_SHARED;
    ov_runtime *runtime = node->base.header.runtime;
    for (ov_array_share *share = runtime->array_shares; share != nullptr; share = share->next) {
        // A share that already has a copy keeps it. If A begins at 3 items, an append gives A its
        // 3; if B then begins at 4, the next change copies 4 for B alone.
        if (share->array != node || share->copy != nullptr) {
            continue;
        }
        auto *copy = static_cast<ov_value *>(ov_xcalloc(share->count, sizeof(ov_value)));
        for (uint64_t i = 0; i < share->count; ++i) {
            // Each copied element is counted separately, so it outlives the array's release of the
            // original; ov_array_share_end drops it.
            copy[i] = ov_value_copy(node->items[i]);
        }
        share->copy = copy;
    }
}
