// Form descriptions are written by hand or by tools and arrive from anywhere. Every input is read
// under the default limits and under tight ones; a refusal must say why, and an accepted tree must
// keep the reader's promises: positions inside the input, NUL-terminated strings of their stated
// length, unique keys, and no value deeper than the limit.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <utility>
#include <vector>

#include "forms/form_json.h"

namespace {

void check_tree(const ovf_json_value *root, uint64_t size, uint32_t max_depth) {
    std::vector<std::pair<const ovf_json_value *, uint32_t>> pending{{root, 1}};
    while (!pending.empty()) {
        const auto [value, level] = pending.back();
        pending.pop_back();
        if (value == nullptr || level > max_depth || value->offset > size || value->line == 0 ||
            value->column == 0) {
            __builtin_trap();
        }
        if (value->kind == OVF_JSON_STRING && value->string_value[value->string_length] != '\0') {
            __builtin_trap();
        }
        for (uint64_t i = 0; i < value->item_count; ++i) {
            pending.emplace_back(value->items[i], level + 1);
        }
        for (uint64_t i = 0; i < value->member_count; ++i) {
            const ovf_json_member *member = &value->members[i];
            for (uint64_t k = 0; k < i; ++k) {
                if (value->members[k].key_length == member->key_length &&
                    memcmp(value->members[k].key, member->key, member->key_length) == 0) {
                    __builtin_trap();
                }
            }
            if (strlen(member->key) == member->key_length &&
                ovf_json_object_member(value, member->key) != member) {
                __builtin_trap();
            }
            pending.emplace_back(member->value, level + 1);
        }
    }
}

void exercise(const uint8_t *data, size_t size, const OVFormLimits *limits) {
    ov_form_error error;
    ov_form_error_init(&error);
    ovf_json_value *root = ovf_json_parse("fuzz", data, size, limits, &error);
    if (root == nullptr) {
        if (error.status == 0) {
            __builtin_trap();
        }
    } else {
        if (error.status != 0) {
            __builtin_trap();
        }
        check_tree(root, size, limits->max_depth);
        ovf_json_free(root);
    }
    ov_form_error_free(&error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    OVFormLimits limits;
    ov_form_limits_init(&limits);
    exercise(data, size, &limits);
    limits.max_depth = 4;
    limits.max_string_bytes = 8;
    limits.max_controls = 1;
    exercise(data, size, &limits);
    return 0;
}
