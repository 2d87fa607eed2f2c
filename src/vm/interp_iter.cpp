// FOR EACH iterators and PRINT.
//
// A FOR EACH loop runs over its container as it was when the loop started: every element
// (MAP: every entry's value) and, for loops that bind a key, the one-based index of each ARRAY
// element or each MAP key. Changes made to the container inside the loop are not seen, and
// elements or entries added in the loop are not visited. The container is shared, not copied:
// it copies itself for the loop only when the loop body (or anything it calls) changes it
// (runtime/container_share.h), so summing a large array or map costs no second one.
#include "vm/interp.h"

#include "runtime/text_append.h"

void ov_iterator_clear(ov_vm_iterator *iterator) {
    ov_share_end(iterator->share);
    *iterator = ov_vm_iterator{};
}

bool iterator_initialize(ov_vm_engine_session *session, ov_vm_iterator *iterator,
                         const ov_value *value, bool pairs, const ov_source_location *location,
                         ov_value *error_out) {
    ov_iterator_clear(iterator);
    const bool is_array = value != nullptr && value->kind == OV_VALUE_ARRAY;
    const bool is_map = value != nullptr && value->kind == OV_VALUE_MAP;
    if (!is_array && !is_map) {
        *error_out = make_runtime_error(
            session, "OVR3013", location, "FOR EACH requires ARRAY or MAP, received %s",
            value != nullptr ? ov_value_kind_name(value->kind) : "no value");
        return false;
    }
    const uint64_t count = is_array ? ov_array_count(value) : ov_map_count(value);
    if (count > 0) {
        iterator->share = ov_share_begin(value);
    }
    iterator->count = count;
    iterator->position = 0;
    iterator->active = 1;
    iterator->pairs = pairs ? 1 : 0;
    return true;
}

void print_values(ov_vm_outcome *outcome, ov_vm_engine_session *session, const ov_value *values,
                  uint64_t count, const ov_source_location *location) {
    outcome->threw = 0;
    outcome->value = ov_vm_null();
    FILE *stream = session->options.output;
    // Texts are formed before the guard is taken, so the guard is held only for the writes.
    ov_text_buffer line{};
    bool formed = true;
    for (uint64_t i = 0; i < count && formed; ++i) {
        formed = (i == 0 || ov_text_buffer_try_append_n(&line, " ", 1)) &&
                 ov_value_try_append_text(&line, &values[i]);
    }
    if (!formed || !ov_text_buffer_try_append_n(&line, "\n", 1)) {
        ov_text_buffer_free(&line);
        outcome->threw = 1;
        outcome->value = make_runtime_error(session, "OVR3006", location,
                                            "the text to print does not fit in the memory left");
        return;
    }
    ov_vm_output_guard_acquire();
    bool ok = stream != nullptr && std::fwrite(line.data, 1, line.length, stream) == line.length;
    ok = ok && std::fflush(stream) == 0 && std::ferror(stream) == 0;
    ov_vm_output_guard_release();
    ov_text_buffer_free(&line);
    if (!ok) {
        outcome->threw = 1;
        outcome->value = make_runtime_error(session, "OVR3013", location, "console output failed");
    }
}
