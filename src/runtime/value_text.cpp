// The text form of values and the growable text buffer it is built in.
//
// Forms: NULL "NULL"; LOGICAL ".T."/".F."; INTEGER "%lld"; NUMBER "%.15g" with "NaN",
// "Infinity", "-Infinity" and negative zero as "0"; DECIMAL its plain digits; texts bare at the
// top and quoted inside containers (STRING only: DATE and DATETIME stay bare); "[a, b]";
// "{k: v}"; "<codeblock>"; "<Class object>"; "<native-resource:type[:closed]>"; "CODE: message";
// "<depth-limit>" deeper than 64 levels; "<invalid-value>" for an unknown kind.
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/decimal.h"
#include "runtime/platform/platform.h"
#include "runtime/runtime_internal.h"
#include "runtime/text_append.h"
#include "runtime/value.h"

namespace {

constexpr uint32_t kMaxDepth = 64;

// The text form is written through this: a buffer that cannot grow (the memory room refused,
// or the allocator) marks the writing failed, every later append is dropped and the walk stops
// at the next element, so a value whose text would not fit costs the writing of what fits and
// no more. Shared structure makes that matter: `a = [a, a]` built 40 times prints as 2^40
// elements.
struct text_out {
    ov_text_buffer *buffer;
    bool failed = false;

    void put(const char *bytes, uint64_t length) {
        if (failed || !ov_text_buffer_try_reserve(buffer, length, 64)) {
            failed = true;
            return;
        }
        if (length != 0) {
            std::memcpy(buffer->data + buffer->length, bytes, static_cast<size_t>(length));
        }
        buffer->length += length;
        buffer->data[buffer->length] = '\0';
    }
    void put(const char *text) { put(text, std::strlen(text)); }
    void put(char c) { put(&c, 1); }
};

void append_number(text_out &out, double number) {
    if (std::isnan(number)) {
        out.put("NaN");
        return;
    }
    if (std::isinf(number)) {
        out.put(number < 0 ? "-Infinity" : "Infinity");
        return;
    }
    if (number == 0) {
        number = 0;  // -0 prints as 0
    }
    char text[64];
    const int length = std::snprintf(text, sizeof(text), "%.15g", number);
    out.put(text, length > 0 ? static_cast<uint64_t>(length) : 0);
}

void append_quoted(text_out &out, const char *bytes, uint64_t length) {
    out.put('"');
    uint64_t run_start = 0;
    for (uint64_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        const char *escape = nullptr;
        char unicode[7];
        switch (byte) {
            case '\t':
                escape = "\\t";
                break;
            case '\n':
                escape = "\\n";
                break;
            case '\r':
                escape = "\\r";
                break;
            case '"':
                escape = "\\\"";
                break;
            case '\\':
                escape = "\\\\";
                break;
            default:
                if (byte < 0x20) {
                    std::snprintf(unicode, sizeof(unicode), "\\u%04x", byte);
                    escape = unicode;
                }
                break;
        }
        if (escape != nullptr) {
            out.put(bytes + run_start, i - run_start);
            out.put(escape);
            run_start = i + 1;
        }
    }
    out.put(bytes + run_start, length - run_start);
    out.put('"');
}

void append_text_value(text_out &out, const ov_value *value, uint32_t depth);

// Inside containers a STRING is written quoted; everything else by the plain form.
void append_element(text_out &out, const ov_value *value, uint32_t depth) {
    if (value->kind == OV_VALUE_STRING) {
        append_quoted(out,
                      ov_value_string_data(value) != nullptr ? ov_value_string_data(value) : "",
                      ov_value_string_length(value));
        return;
    }
    append_text_value(out, value, depth);
}

void append_text_value(text_out &out, const ov_value *value, uint32_t depth) {
    if (value == nullptr) {
        out.put("NULL");
        return;
    }
    if (depth > kMaxDepth) {
        out.put("<depth-limit>");
        return;
    }
    char scratch[32];
    switch (value->kind) {
        case OV_VALUE_NULL:
            out.put("NULL");
            return;
        case OV_VALUE_LOGICAL:
            out.put((value->as.logical & 0xFF) != 0 ? ".T." : ".F.");
            return;
        case OV_VALUE_INTEGER: {
            // to_chars prints what "%" PRId64 does, without the printf machinery.
            const char *end =
                std::to_chars(scratch, scratch + sizeof(scratch), value->as.integer).ptr;
            out.put(scratch, static_cast<uint64_t>(end - scratch));
            return;
        }
        case OV_VALUE_NUMBER:
            append_number(out, value->as.number);
            return;
        case OV_VALUE_DECIMAL: {
            if (value->as.node == nullptr) {
                return;
            }
            char *text = ov_decimal_to_string(value);
            if (text != nullptr) {
                out.put(text);
                std::free(text);
            }
            return;
        }
        case OV_VALUE_STRING:
        case OV_VALUE_DATE:
        case OV_VALUE_DATETIME: {
            const char *data = ov_value_string_data(value);
            out.put(data != nullptr ? data : "",
                    data != nullptr ? ov_value_string_length(value) : 0);
            return;
        }
        case OV_VALUE_ARRAY: {
            out.put('[');
            for (uint64_t i = 0; i < ov_array_count(value) && !out.failed; ++i) {
                if (i > 0) {
                    out.put(", ", 2);
                }
                append_element(out, ov_array_at(value, i), depth + 1);
            }
            out.put(']');
            return;
        }
        case OV_VALUE_MAP: {
            out.put('{');
            for (uint64_t i = 0; i < ov_map_count(value) && !out.failed; ++i) {
                const ov_map_entry *entry = ov_map_entry_item(value, i);
                if (i > 0) {
                    out.put(", ", 2);
                }
                append_element(out, &entry->key, depth + 1);
                out.put(": ", 2);
                append_element(out, &entry->value, depth + 1);
            }
            out.put('}');
            return;
        }
        case OV_VALUE_CODEBLOCK:
            out.put("<codeblock>");
            return;
        case OV_VALUE_OBJECT: {
            const ov_object_node *object = ov_value_as_object(value);
            out.put('<');
            out.put(object != nullptr ? ov_object_node_class_name(object) : "Object");
            out.put(" object>");
            return;
        }
        case OV_VALUE_NATIVE_RESOURCE: {
            const ov_native_resource_node *resource = ov_value_as_native_resource(value);
            out.put("<native-resource:");
            out.put(resource != nullptr && resource->type_name != nullptr ? resource->type_name
                                                                          : "unknown");
            if (resource != nullptr && resource->closed) {
                out.put(":closed");
            }
            out.put('>');
            return;
        }
        case OV_VALUE_ERROR: {
            const ov_error_node *error = ov_value_as_error(value);
            if (error != nullptr) {
                out.put(error->code);
                out.put(": ", 2);
                out.put(error->message != nullptr ? error->message : "");
            } else {
                out.put(": ", 2);
            }
            return;
        }
        default:
            out.put("<invalid-value>");
            return;
    }
}

// The printer's public appends cannot report exhausted memory, so a buffer that cannot grow
// ends the process there.
void ensure_room(ov_text_buffer *buffer, uint64_t extra) {
    if (!ov_text_buffer_try_reserve(buffer, extra, 64)) {
        ov_runtime_fatal("text buffer cannot grow");
    }
}

}  // namespace

char *text_buffer_append_n(ov_text_buffer *buffer, const char *bytes, uint64_t length) {
    if (bytes == nullptr && length != 0) {
        ov_runtime_fatal("null text passed to text buffer");
    }
    ensure_room(buffer, length);
    if (length != 0) {
        std::memcpy(buffer->data + buffer->length, bytes, static_cast<size_t>(length));
    }
    buffer->length += length;
    buffer->data[buffer->length] = '\0';
    return buffer->data;
}

char *ov_text_buffer_append(ov_text_buffer *buffer, const char *text) {
    return text_buffer_append_n(buffer, text, text != nullptr ? std::strlen(text) : 0);
}

char *ov_text_buffer_append_char(ov_text_buffer *buffer, char c) {
    return text_buffer_append_n(buffer, &c, 1);
}

char *append_quoted_string(ov_text_buffer *buffer, const char *bytes, uint64_t length) {
    if (bytes == nullptr && length != 0) {
        ov_runtime_fatal("null text passed to text buffer");
    }
    text_out out{buffer};
    append_quoted(out, bytes, length);
    if (out.failed) {
        ov_runtime_fatal("text buffer cannot grow");
    }
    return buffer->data;
}

void ov_text_buffer_free(ov_text_buffer *buffer) {
    if (buffer == nullptr) {
        return;
    }
    std::free(buffer->data);
    buffer->data = nullptr;
    buffer->length = 0;
    buffer->capacity = 0;
}

bool ov_value_try_append_text(ov_text_buffer *buffer, const ov_value *value) {
    text_out out{buffer};
    append_text_value(out, value, 0);
    return !out.failed;
}

void ov_value_append_text(ov_text_buffer *buffer, const ov_value *value) {
    if (!ov_value_try_append_text(buffer, value)) {
        ov_runtime_fatal("text buffer cannot grow");
    }
}

char *ov_value_to_string(const ov_value *value) {
    ov_text_buffer buffer{};
    ov_value_append_text(&buffer, value);
    if (buffer.data == nullptr) {
        return ov_xstrdup("");
    }
    return buffer.data;
}

void ov_value_string_free(char *text) {
    std::free(text);
}
