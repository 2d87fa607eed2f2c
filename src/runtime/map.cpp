// MAP values: an insertion-ordered association of keys to values, keys compared by
// ov_value_equal.
//
// Observable behaviour is that of a linear scan in insertion order: an overwrite keeps the
// entry's position, a removal keeps the order of the rest, and a lookup answers the first
// equal key. Past a small size the map keeps a hash index (map_index.cpp) so that large maps
// stay cheap; the index is invisible here except through ov_map_find_position.
//
// Setters take over key and value and release both on every failure; a refused reallocation,
// of the entries or of the index, leaves the map as it was. Each operation that may change a map's entries, their count or
// their order, and each accessor that lends a pointer that may be written through, lets the
// map's shares copy the entries first (runtime/container_share.h).
#include <cstring>

#include "runtime/container_share.h"
#include "runtime/runtime_internal.h"
#include "runtime/value.h"

namespace {

ov_map_node *map_of(const ov_value *map) {
    if (map == nullptr || map->kind != OV_VALUE_MAP || map->as.node == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<ov_map_node *>(map->as.node);
}

bool refuse(ov_value *key, ov_value *value) {
    ov_value_release(key);
    ov_value_release(value);
    return false;
}

// Room for one more entry. The first eight entries are a node's worth of memory (most maps are
// records of a few fields), so they come from where the nodes do (runtime_internal.h); growth
// doubles from there through the runtime's reallocation, which moves them out of the slot.
bool reserve_entry(ov_runtime *runtime, ov_map_node *node) {
    if (node->count < node->capacity) {
        return true;
    }
    constexpr uint64_t kFirstEntries = 8;
    if (node->capacity == 0 && node->entries == nullptr) {
        void *first = ov_runtime_allocate_node(runtime, kFirstEntries * sizeof(ov_map_entry));
        if (first == nullptr) {
            return false;
        }
        node->entries = static_cast<ov_map_entry *>(first);
        node->capacity = kFirstEntries;
        return true;
    }
    void *entries = node->entries;
    if (!ov_runtime_grow_table(runtime, &entries, &node->capacity, node->count,
                               sizeof(ov_map_entry))) {
        return false;
    }
    node->entries = static_cast<ov_map_entry *>(entries);
    return true;
}

}  // namespace

bool ov_map_set(ov_value *map, ov_value key, ov_value value) {
    ov_map_node *node = map_of(map);
    if (node == nullptr) {
        return refuse(&key, &value);
    }
    ov_runtime *runtime = node->base.header.runtime;
    if (ov_runtime_value_is_foreign(runtime, key) || ov_runtime_value_is_foreign(runtime, value)) {
        return refuse(&key, &value);
    }
    ov_map_probe probe;
    const uint64_t position = ov_map_find_for_set(node, &key, &probe);
    if (position != UINT64_MAX) {
        ov_map_before_change(node);
        ov_value old = node->entries[position].value;
        node->entries[position].value = value;
        ov_value_release(&key);
        ov_value_release(&old);
        return true;
    }
    if (!reserve_entry(runtime, node)) {
        return refuse(&key, &value);
    }
    ov_map_before_change(node);
    node->entries[node->count].key = key;
    node->entries[node->count].value = value;
    node->count++;
    return ov_map_index_note_append(node, &probe);
}

bool ov_map_put(ov_value *map, const ov_value *key, ov_value value) {
    ov_map_node *node = map_of(map);
    if (node == nullptr || key == nullptr) {
        ov_value_release(&value);
        return false;
    }
    ov_runtime *runtime = node->base.header.runtime;
    if (ov_runtime_value_is_foreign(runtime, *key) || ov_runtime_value_is_foreign(runtime, value)) {
        ov_value_release(&value);
        return false;
    }
    ov_map_probe probe;
    const uint64_t position = ov_map_find_for_set(node, key, &probe);
    if (position != UINT64_MAX) {
        ov_map_before_change(node);
        ov_value old = node->entries[position].value;
        node->entries[position].value = value;
        ov_value_release(&old);
        return true;
    }
    if (!reserve_entry(runtime, node)) {
        ov_value_release(&value);
        return false;
    }
    ov_map_before_change(node);
    node->entries[node->count].key = ov_value_copy(*key);
    node->entries[node->count].value = value;
    node->count++;
    return ov_map_index_note_append(node, &probe);
}

const ov_value *ov_map_item(const ov_value *map, const ov_value *key) {
    const ov_map_node *node = map_of(map);
    if (node == nullptr || key == nullptr) {
        return nullptr;
    }
    const uint64_t position = ov_map_find_position(node, key, 0);
    return position != UINT64_MAX ? &node->entries[position].value : nullptr;
}

ov_value *ov_map_get(const ov_value *map, const ov_value *key) {
    const ov_value *found = ov_map_item(map, key);
    if (found == nullptr) {
        return nullptr;
    }
    // The pointer lent may be written through.
    ov_map_before_change(map_of(map));
    return const_cast<ov_value *>(found);
}

bool ov_map_set_text(ov_value *map, const char *key, ov_value value) {
    if (map_of(map) == nullptr) {
        ov_value_release(&value);
        return false;
    }
    return ov_map_set(map, ov_value_string(key), value);
}

const ov_value *ov_map_item_text(const ov_value *map, const char *key) {
    const ov_map_node *node = map_of(map);
    if (node == nullptr) {
        return nullptr;
    }
    // A key on the stack that lends the caller's bytes: the lookup only reads it.
    ov_string_node text{};
    text.base.header.kind = OV_VALUE_STRING;
    text.base.header.node_type = OV_NODE_TYPE_VALUE;
    text.data = const_cast<char *>(key != nullptr ? key : "");
    text.length = std::strlen(text.data);
    ov_value probe{};
    probe.kind = OV_VALUE_STRING;
    probe.as.node = &text.base.header;
    const uint64_t position = ov_map_find_position(node, &probe, 0);
    return position != UINT64_MAX ? &node->entries[position].value : nullptr;
}

ov_value *ov_map_get_text(const ov_value *map, const char *key) {
    const ov_value *found = ov_map_item_text(map, key);
    if (found == nullptr) {
        return nullptr;
    }
    ov_map_before_change(map_of(map));
    return const_cast<ov_value *>(found);
}

bool ov_map_has(const ov_value *map, const ov_value *key) {
    return ov_map_item(map, key) != nullptr;
}

bool ov_map_remove(ov_value *map, const ov_value *key, ov_value *out) {
    if (out != nullptr) {
        *out = ov_value_null();
    }
    ov_map_node *node = map_of(map);
    if (node == nullptr || key == nullptr) {
        return false;
    }
    const uint64_t position = ov_map_find_position(node, key, 0);
    if (position == UINT64_MAX) {
        return false;
    }
    ov_map_before_change(node);
    // The index finds the slot by the stored key, so it is told before the entries move.
    ov_map_index_note_remove(node, position);
    ov_map_entry taken = node->entries[position];
    std::memmove(&node->entries[position], &node->entries[position + 1],
                 static_cast<size_t>(node->count - position - 1) * sizeof(ov_map_entry));
    node->count--;
    ov_value_release(&taken.key);
    if (out != nullptr) {
        *out = taken.value;
    } else {
        ov_value_release(&taken.value);
    }
    return true;
}

uint64_t ov_map_count(const ov_value *map) {
    const ov_map_node *node = map_of(map);
    return node != nullptr ? node->count : 0;
}

ov_map_entry *ov_map_entry_at(const ov_value *map, uint64_t index) {
    ov_map_node *node = map_of(map);
    if (node == nullptr || index >= node->count) {
        return nullptr;
    }
    // The pointer lent may be written through.
    ov_map_before_change(node);
    return &node->entries[index];
}

const ov_map_entry *ov_map_entry_item(const ov_value *map, uint64_t index) {
    const ov_map_node *node = map_of(map);
    return node != nullptr && index < node->count ? &node->entries[index] : nullptr;
}
