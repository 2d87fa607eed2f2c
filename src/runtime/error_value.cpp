// ERROR values: construction, call-stack frames and the printed form.
//
// Printed form:
//   <diagnostic line of the error, with a source excerpt when the source text is given>
//   Call stack:
//     at <routine> (<source>:<line>:<column>)     one line per frame, innermost first
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/diag.h"
#include "runtime/runtime_internal.h"
#include "runtime/value.h"

ov_value ov_value_error(const char *code, const ov_source_location *location, const char *message) {
    ov_runtime *runtime = ov_runtime_resolve(nullptr);
    ov_value_node *made = ov_runtime_new_value_node(runtime, sizeof(ov_error_node), OV_VALUE_ERROR);
    ov_value result;
    result.kind = OV_VALUE_ERROR;
    result.as.node = made != nullptr ? &made->header : nullptr;
    if (made == nullptr) {
        return result;  // refused and noted (runtime/value.cpp)
    }
    auto *node = reinterpret_cast<ov_error_node *>(made);

    if (code == nullptr || code[0] == '\0') {
        code = "OVR3000";
    }
    const size_t code_length = strnlen(code, OV_ERROR_CODE_MAX);
    std::memcpy(node->code, code, code_length);
    node->code[code_length] = '\0';

    const char *text = message != nullptr ? message : "runtime error";
    node->message = ov_runtime_strdup(runtime, text);
    if (location != nullptr) {
        node->location = *location;
    }
    const char *source =
        node->location.source_name != nullptr ? node->location.source_name : "<source>";
    node->location.source_name = ov_runtime_strdup(runtime, source);
    if (node->message == nullptr || node->location.source_name == nullptr) [[unlikely]] {
        // An error is most often made where memory ran out: it keeps its code and says that
        // its message was lost rather than end the process.
        ov_runtime_note_memory_refused();
        static const char kLost[] = "runtime error (its message did not fit in the memory left)";
        if (node->message == nullptr) {
            node->message = ov_runtime_strdup(runtime, kLost);
        }
        if (node->location.source_name == nullptr) {
            node->location.source_name = ov_runtime_strdup(runtime, "<source>");
        }
        if (node->message == nullptr || node->location.source_name == nullptr) {
            ov_value_release(&result);
            result.kind = OV_VALUE_ERROR;
            result.as.node = nullptr;
        }
    }
    return result;
}

void ov_runtime_error_add_frame(ov_error_node *error, const char *routine,
                                const ov_source_location *location) {
    if (error == nullptr) {
        return;
    }
    ov_runtime *runtime = error->base.header.runtime;
    if (error->frame_count >= SIZE_MAX / sizeof(ov_error_frame) - 1) {
        return;
    }
    ov_source_location copied{};
    if (location != nullptr) {
        copied = *location;
    }
    char *routine_copy = ov_runtime_strdup(runtime, routine != nullptr ? routine : "<routine>");
    char *source_copy =
        ov_runtime_strdup(runtime, copied.source_name != nullptr ? copied.source_name : "<source>");
    // The array grows by exactly one entry per frame: stacks are short and this keeps the
    // node's memory equal to what it holds.
    void *grown = routine_copy != nullptr && source_copy != nullptr
                      ? ov_runtime_reallocate(
                            runtime, error->frames,
                            static_cast<size_t>(error->frame_count + 1) * sizeof(ov_error_frame))
                      : nullptr;
    if (grown == nullptr) {
        ov_runtime_free(runtime, routine_copy);
        ov_runtime_free(runtime, source_copy);
        return;
    }
    error->frames = static_cast<ov_error_frame *>(grown);
    ov_error_frame *frame = &error->frames[error->frame_count++];
    frame->routine = routine_copy;
    frame->location = copied;
    frame->location.source_name = source_copy;
}

void ov_runtime_error_print(const ov_error_node *error, const char *source, FILE *stream) {
    if (error == nullptr || stream == nullptr) {
        return;
    }
    ov_diag list;
    ov_diag_init(&list);
    ov_diag_add_text(&list, OV_DIAG_ERROR, error->code, &error->location, 1, error->message);
    if (source != nullptr) {
        ov_diag_print_source(&list, source, stream);
    } else {
        ov_diag_print(&list, stream);
    }
    ov_diag_free(&list);
    if (error->frame_count == 0) {
        return;
    }
    std::fputs("Call stack:\n", stream);
    for (uint64_t i = 0; i < error->frame_count; ++i) {
        const ov_error_frame &frame = error->frames[i];
        std::fprintf(
            stream, "  at %s (%s:%d:%d)\n", frame.routine != nullptr ? frame.routine : "<routine>",
            frame.location.source_name != nullptr ? frame.location.source_name : "<source>",
            frame.location.line, frame.location.column);
    }
}
