// A set of names compared ignoring ASCII case, for the duplicate checks of the form component
// (widget variables across forms).
//
// Open addressing over folded names. The slots hold an entry number + 1 (0: empty), and the
// caller's `name_of` gives the name of an entry, so the set owns no copies and a lookup costs
// one hash of the name: duplicates are found in linear time, where pairwise comparison would
// be quadratic in a form of many thousands of controls.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "runtime/platform/platform.h"

namespace zarno_forms {

class name_set {
public:
    name_set() = default;
    ~name_set() { std::free(slots_); }
    name_set(const name_set &) = delete;
    name_set &operator=(const name_set &) = delete;

    // Room for `count` entries; false when memory fails.
    [[nodiscard]] bool reserve(uint64_t count) {
        uint64_t capacity = 16;
        while (capacity < count * 2) {
            capacity *= 2;
        }
        slots_ = static_cast<uint64_t *>(std::calloc(capacity, sizeof *slots_));
        mask_ = capacity - 1;
        return slots_ != nullptr;
    }

    // Adds entry `entry` named `name`, or returns the entry already present under an equal
    // name (and adds nothing). UINT64_MAX means added. At most the reserved count may be added.
    template <typename NameOf>
    uint64_t insert(uint64_t entry, const char *name, NameOf name_of) {
        for (uint64_t slot = hash(name) & mask_;; slot = (slot + 1) & mask_) {
            if (slots_[slot] == 0) {
                slots_[slot] = entry + 1;
                return UINT64_MAX;
            }
            if (ov_ascii_iequal(name_of(slots_[slot] - 1), name)) {
                return slots_[slot] - 1;
            }
        }
    }

private:
    static uint64_t hash(const char *name) {
        uint64_t h = 1469598103934665603ull;
        for (const char *p = name; *p != '\0'; ++p) {
            h = (h ^ ov_ascii_to_lower(static_cast<unsigned char>(*p))) * 1099511628211ull;
        }
        return h;
    }

    uint64_t *slots_ = nullptr;
    uint64_t mask_ = 0;
};

}  // namespace zarno_forms
