// Shares of ARRAYs and MAPs read in place (see container_share.h).
#include "runtime/container_share.h"

#include <cstdlib>

#include "runtime/platform/platform.h"
#include "runtime/runtime_internal.h"

namespace {

// Lets a reader use an array or map in place, putting off the copying of its elements until the
// container is detached. ov_share_begin takes a reference and links a share into the runtime's
// list; ov_share_detach gives each in-place share of a node its own copy; ov_share_end unlinks the
// share and gives back what it holds. A null copy pointer means the share still reads the node
// itself, and OV_NODE_SHARED marks a node with such shares.
uint64_t count_of(const ov_value_node *node) {
    return node->header.kind == OV_VALUE_ARRAY
               ? reinterpret_cast<const ov_array_node *>(node)->count
               : reinterpret_cast<const ov_map_node *>(node)->count;
}

// The first `count` elements or entries of `node`, each with a reference of its own.
void *copy_of(const ov_value_node *node, uint64_t count) {
    if (node->header.kind == OV_VALUE_ARRAY) {
        const ov_value *items = reinterpret_cast<const ov_array_node *>(node)->items;
        auto *copy = static_cast<ov_value *>(ov_xcalloc(count, sizeof(ov_value)));
        for (uint64_t i = 0; i < count; ++i) {
            copy[i] = ov_value_copy(items[i]);
        }
        return copy;
    }
    const ov_map_entry *entries = reinterpret_cast<const ov_map_node *>(node)->entries;
    auto *copy = static_cast<ov_map_entry *>(ov_xcalloc(count, sizeof(ov_map_entry)));
    for (uint64_t i = 0; i < count; ++i) {
        copy[i].key = ov_value_copy(entries[i].key);
        copy[i].value = ov_value_copy(entries[i].value);
    }
    return copy;
}

// Reads the kind from the node, so it must run while the share still holds its reference.
void release_copy(const ov_share *share) {
    if (share->node->header.kind == OV_VALUE_ARRAY) {
        auto *copy = static_cast<ov_value *>(share->copy);
        for (uint64_t i = 0; i < share->count; ++i) {
            ov_value_release(&copy[i]);
        }
    } else {
        auto *copy = static_cast<ov_map_entry *>(share->copy);
        for (uint64_t i = 0; i < share->count; ++i) {
            ov_value_release(&copy[i].key);
            ov_value_release(&copy[i].value);
        }
    }
    std::free(share->copy);
}

}  // namespace

ov_share *ov_share_begin(const ov_value *container) {
    auto *node = reinterpret_cast<ov_value_node *>(container->as.node);
    ov_runtime *runtime = node->header.runtime;
    auto *share = static_cast<ov_share *>(ov_xmalloc(sizeof(ov_share)));
    node->header.reference_count++;  // ov_value_copy of a node that is not collecting
    share->node = node;
    share->copy = nullptr;
    // Fixed here for the life of the share: detaching copies this many elements and release_copy
    // releases the same number.
    share->count = count_of(node);
    share->previous = nullptr;
    share->next = runtime->shares;
    if (share->next != nullptr) {
        share->next->previous = share;
    }
    runtime->shares = share;
    node->header.flags |= OV_NODE_SHARED;
    return share;
}

void ov_share_end(ov_share *share) {
    if (share == nullptr) {
        return;
    }
    ov_value_node *node = share->node;
    ov_runtime *runtime = node->header.runtime;
    if (share->previous != nullptr) {
        share->previous->next = share->next;
    } else {
        runtime->shares = share->next;
    }
    if (share->next != nullptr) {
        share->next->previous = share->previous;
    }
    // A share with its own copy leaves the flag alone, since a later share may have set it again.
    if (share->copy != nullptr) {
        release_copy(share);
    } else {
        // The flag stays while another share still reads this container in place.
        bool still_read = false;
        // The ending share is already unlinked, so the scan can't find it. With two in-place
        // shares on one node, ending the first keeps the flag and ending the second clears it.
        for (const ov_share *other = runtime->shares; other != nullptr; other = other->next) {
            if (other->node == node && other->copy == nullptr) {
                still_read = true;
                break;
            }
        }
        if (!still_read) {
            node->header.flags &= ~OV_NODE_SHARED;
        }
    }
    std::free(share);
    // Gives back the reference from ov_share_begin, last because the steps above still use the
    // node.
    ov_value container{};
    container.kind = static_cast<ov_value_kind>(node->header.kind);
    container.as.node = &node->header;
    ov_value_release(&container);
}

// Must run while the node still holds the elements its shares counted, because copy_of reads them
// from there.
void ov_share_detach(ov_value_node *node) {
    node->header.flags &= ~OV_NODE_SHARED;
    ov_runtime *runtime = node->header.runtime;
    for (ov_share *share = runtime->shares; share != nullptr; share = share->next) {
        // Shares that already have a copy are skipped, as a second one would overwrite and leak
        // the first.
        if (share->node == node && share->copy == nullptr) {
            share->copy = copy_of(node, share->count);
        }
    }
}
