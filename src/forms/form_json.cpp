// Strict JSON (RFC 8259) with positions, read under the form limits. Every node is counted
// against the value budget before it is allocated, so neither memory nor the explicit container
// stack can grow beyond what the limits allow, whatever the input.
#include "forms/form_json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "forms/form_text.h"

namespace {

// A container still open, with the key index of an object: duplicate keys are found in constant
// time per member, since an object may hold hundreds of thousands of keys within the budget.
struct json_frame {
    // Borrowed from the tree: pop frees the slots but leaves the container alone.
    ovf_json_value *container;
    uint64_t *slots;  // member index + 1; 0 is empty
    // Zero until the first key arrives, then a power of two from 16 up, which key_slot needs in
    // order to wrap with a mask.
    uint64_t slot_capacity;
};

// State of one parse, shared by the helpers below. position, line and column move together in
// advance, values counts the nodes allocated against budget, and the innermost open container is
// stack[depth - 1].
struct json_reader {
    const char *origin;
    const uint8_t *data;
    uint64_t length;
    uint64_t position;
    uint32_t line;
    uint32_t column;
    uint64_t values;
    uint64_t budget;
    const OVFormLimits *limits;
    ov_form_error *error;
    json_frame *stack;
    uint64_t depth;  // open containers
    uint64_t stack_capacity;
    // The loop in ovf_json_parse stops on this flag, not on return values. A helper that gives up
    // must therefore go through fail, or the loop would run the same step again.
    bool failed;
};

// Reports the reader's current position, so whether a caller steps over a bad byte first decides
// where the error points. The text is passed as an argument rather than as the format, so a
// percent sign in a quoted key is printed as it stands.
void fail(json_reader *reader, uint32_t status, const char *code, const char *text) {
    reader->failed = true;
    ov_form_set_error(reader->error, status, code, reader->position, reader->line, reader->column,
                      "%s: %s", reader->origin, text);
}

void syntax(json_reader *reader, const char *text) {
    fail(reader, OV_FORM_JSON_ERROR, "OVF7003", text);
}

void out_of_memory(json_reader *reader, const char *text) {
    fail(reader, OV_FORM_IO_ERROR, "OVF7002", text);
}

bool at_end(const json_reader *reader) {
    return reader->position >= reader->length;
}

// Makes no bounds check, so the caller must already know that the reader is not at the end.
uint8_t peek(const json_reader *reader) {
    return reader->data[reader->position];
}

// The single place where position moves, which keeps line and column in step with it. A CR LF pair
// counts as one line break, since the CR just takes a column and the LF starts the new line. It
// reads the current byte, so it must not be called at the end.
void advance(json_reader *reader) {
    if (reader->data[reader->position] == '\n') {
        ++reader->line;
        reader->column = 1;
    } else {
        ++reader->column;
    }
    ++reader->position;
}

void skip_space(json_reader *reader) {
    while (!at_end(reader)) {
        const uint8_t byte = peek(reader);
        if (byte != ' ' && byte != '\t' && byte != '\n' && byte != '\r') {
            return;
        }
        advance(reader);
    }
}

// Doubles a table of `size`-byte entries from 8; false when the size would overflow.
bool grow_table(void **table, uint64_t *capacity, uint64_t size, bool *overflow) {
    *overflow = false;
    // Capacities run 8, 16, 32 and so on. A doubling that wraps is caught by the first test, and
    // the division test keeps the multiplication in the third from wrapping. On either failure the
    // old table and capacity are unchanged and still belong to the owner.
    const uint64_t next = *capacity == 0 ? 8 : *capacity * 2;
    if (next < *capacity || next > UINT64_MAX / size || next * size > SIZE_MAX) {
        *overflow = true;
        return false;
    }
    void *grown = realloc(*table, static_cast<size_t>(next * size));
    if (grown == nullptr) {
        return false;
    }
    *table = grown;
    *capacity = next;
    return true;
}

// Also fits a container that has no items or members yet, which attach relies on when it cannot
// place a new node.
void free_scalar(ovf_json_value *value) {
    free(value->string_value);
    free(value);
}

bool is_container(const ovf_json_value *value) {
    return value->kind == OVF_JSON_ARRAY || value->kind == OVF_JSON_OBJECT;
}

// Xors in a byte, then multiplies, letting the unsigned product wrap. Different keys may share a
// hash, so key_slot still compares the bytes with same_key.
uint64_t key_hash(const char *key, uint64_t length) {
    uint64_t hash = 1469598103934665603ull;
    for (uint64_t i = 0; i < length; ++i) {
        hash = (hash ^ static_cast<uint8_t>(key[i])) * 1099511628211ull;
    }
    return hash;
}

// The lengths are compared first, so memcmp cannot run past the shorter key. A NUL decoded from an
// escape is compared like other bytes.
bool same_key(const ovf_json_member *member, const char *key, uint64_t length) {
    return member->key_length == length && memcmp(member->key, key, length) == 0;
}

// Finds `key` in the frame's index, or the empty slot where it belongs.
uint64_t *key_slot(const json_frame *frame, const char *key, uint64_t length) {
    // The mask replaces a modulo: with 16 slots it is 15, so the probe after slot 15 returns to
    // slot 0. The loop ends because reserve_key_slot leaves empty slots, and it must have run
    // before the first lookup, while the capacity is still 0.
    const uint64_t mask = frame->slot_capacity - 1;
    uint64_t at = key_hash(key, length) & mask;
    for (;;) {
        uint64_t *slot = &frame->slots[at];
        // Slots hold member numbers rather than pointers, so the index stays valid when the
        // members array is reallocated.
        if (*slot == 0 || same_key(&frame->container->members[*slot - 1], key, length)) {
            return slot;
        }
        at = (at + 1) & mask;
    }
}

// Keeps the index at most half full.
bool reserve_key_slot(json_frame *frame) {
    const uint64_t count = frame->container->member_count;
    // The extra one is the key about to be added. With 16 slots the eighth member still fits (8 *
    // 2 = 16), while the ninth needs 18 and moves the index to 32 slots.
    if (frame->slot_capacity != 0 && (count + 1) * 2 <= frame->slot_capacity) {
        return true;
    }
    const uint64_t capacity = frame->slot_capacity == 0 ? 16 : frame->slot_capacity * 2;
    if (capacity > SIZE_MAX / sizeof(uint64_t)) {
        return false;
    }
    uint64_t *slots = static_cast<uint64_t *>(calloc(capacity, sizeof(uint64_t)));
    if (slots == nullptr) {
        return false;
    }
    // The old slots can go before the new ones are filled, because the entries are rebuilt from
    // the members array. A slot pointer taken before this call is no longer valid after it.
    free(frame->slots);
    frame->slots = slots;
    frame->slot_capacity = capacity;
    for (uint64_t i = 0; i < count; ++i) {
        const ovf_json_member *member = &frame->container->members[i];
        *key_slot(frame, member->key, member->key_length) = i + 1;
    }
    return true;
}

// Decodes a string at the opening quote into a new heap text.
bool append_byte(json_reader *reader, char **buffer, uint64_t *length, uint64_t *capacity,
                 uint8_t byte) {
    if (*length >= reader->limits->max_string_bytes) {
        fail(reader, OV_FORM_LIMIT_EXCEEDED, "OVF7010",
             "JSON string exceeds configured size limit");
        return false;
    }
    // Keeps one byte spare for the terminator. At length 31 of 32 the buffer grows to 64 before
    // the byte is stored, so read_string can write the NUL without another check.
    if (*length + 1 >= *capacity) {
        const uint64_t next = *capacity * 2;
        char *grown = static_cast<char *>(realloc(*buffer, static_cast<size_t>(next)));
        if (grown == nullptr) {
            out_of_memory(reader, "out of memory while parsing JSON string");
            return false;
        }
        *buffer = grown;
        *capacity = next;
    }
    (*buffer)[(*length)++] = static_cast<char>(byte);
    return true;
}

// Returns -1 for a byte that is not a hex digit, which callers must test before converting the
// result to unsigned.
int hex_value(uint8_t byte) {
    if (byte >= '0' && byte <= '9') {
        return byte - '0';
    }
    if (byte >= 'a' && byte <= 'f') {
        return byte - 'a' + 10;
    }
    if (byte >= 'A' && byte <= 'F') {
        return byte - 'A' + 10;
    }
    return -1;
}

// The four hex digits after "\u"; false with the error recorded.
bool read_hex4(json_reader *reader, uint32_t *out) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        if (at_end(reader)) {
            syntax(reader, "invalid Unicode escape in JSON string");
            return false;
        }
        // The byte is consumed before it is judged, so the error points just past the bad digit.
        const int digit = hex_value(peek(reader));
        advance(reader);
        if (digit < 0) {
            syntax(reader, "invalid Unicode escape in JSON string");
            return false;
        }
        value = value * 16 + static_cast<uint32_t>(digit);
    }
    *out = value;
    return true;
}

bool read_code_point(json_reader *reader, uint32_t *out) {
    uint32_t unit = 0;
    if (!read_hex4(reader, &unit)) {
        return false;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
        syntax(reader, "unexpected low surrogate in JSON string");
        return false;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        // Six bytes is the length of a whole second escape, and the test also makes position + 1
        // readable. The subtraction cannot wrap because position does not pass length.
        if (reader->length - reader->position < 6 || peek(reader) != '\\' ||
            reader->data[reader->position + 1] != 'u') {
            syntax(reader, "high surrogate is not followed by a low surrogate");
            return false;
        }
        advance(reader);
        advance(reader);
        uint32_t low = 0;
        if (!read_hex4(reader, &low)) {
            return false;
        }
        if (low < 0xDC00 || low > 0xDFFF) {
            syntax(reader, "invalid low surrogate in JSON string");
            return false;
        }
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    *out = unit;
    return true;
}

// Encodes the point as one to four UTF-8 bytes: U+00E9 becomes C3 A9, U+20AC becomes E2 82 AC and
// U+1F600 becomes F0 9F 98 80. Bytes go through append_byte one at a time, so the size limit and
// the growth rule apply here too.
bool append_code_point(json_reader *reader, char **buffer, uint64_t *length, uint64_t *capacity,
                       uint32_t point) {
    uint8_t bytes[4];
    int count = 0;
    if (point < 0x80) {
        bytes[count++] = static_cast<uint8_t>(point);
    } else if (point < 0x800) {
        bytes[count++] = static_cast<uint8_t>(0xC0 | (point >> 6));
        bytes[count++] = static_cast<uint8_t>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        bytes[count++] = static_cast<uint8_t>(0xE0 | (point >> 12));
        bytes[count++] = static_cast<uint8_t>(0x80 | ((point >> 6) & 0x3F));
        bytes[count++] = static_cast<uint8_t>(0x80 | (point & 0x3F));
    } else {
        bytes[count++] = static_cast<uint8_t>(0xF0 | (point >> 18));
        bytes[count++] = static_cast<uint8_t>(0x80 | ((point >> 12) & 0x3F));
        bytes[count++] = static_cast<uint8_t>(0x80 | ((point >> 6) & 0x3F));
        bytes[count++] = static_cast<uint8_t>(0x80 | (point & 0x3F));
    }
    for (int i = 0; i < count; ++i) {
        if (!append_byte(reader, buffer, length, capacity, bytes[i])) {
            return false;
        }
    }
    return true;
}

// On success the caller owns the buffer and the reader stands just past the closing quote. On
// failure the buffer has been freed, the error recorded and *out_length left alone. Bytes from
// 0x80 up are copied unchanged, which is sound because ovf_json_parse validates the whole input as
// UTF-8 first.
char *read_string(json_reader *reader, uint64_t *out_length) {
    uint64_t capacity = 32;
    uint64_t length = 0;
    char *buffer = static_cast<char *>(malloc(capacity));
    if (buffer == nullptr) {
        out_of_memory(reader, "out of memory while parsing JSON string");
        return nullptr;
    }
    advance(reader);  // the opening quote
    for (;;) {
        if (at_end(reader)) {
            syntax(reader, "unterminated JSON string");
            break;
        }
        const uint8_t byte = peek(reader);
        advance(reader);
        if (byte == '"') {
            buffer[length] = '\0';
            *out_length = length;
            return buffer;
        }
        if (byte < 0x20) {
            syntax(reader, "unescaped control byte in JSON string");
            break;
        }
        if (byte != '\\') {
            if (!append_byte(reader, &buffer, &length, &capacity, byte)) {
                break;
            }
            continue;
        }
        if (at_end(reader)) {
            syntax(reader, "truncated JSON escape sequence");
            break;
        }
        const uint8_t escape = peek(reader);
        advance(reader);
        uint8_t decoded = 0;
        switch (escape) {
            case '"':
                decoded = '"';
                break;
            case '\\':
                decoded = '\\';
                break;
            case '/':
                decoded = '/';
                break;
            case 'b':
                decoded = '\b';
                break;
            case 'f':
                decoded = '\f';
                break;
            case 'n':
                decoded = '\n';
                break;
            case 'r':
                decoded = '\r';
                break;
            case 't':
                decoded = '\t';
                break;
            case 'u': {
                uint32_t point = 0;
                if (!read_code_point(reader, &point) ||
                    !append_code_point(reader, &buffer, &length, &capacity, point)) {
                    free(buffer);
                    return nullptr;
                }
                // The code point is already appended, so this skips the append after the switch,
                // which serves the single-byte escapes.
                continue;
            }
            default:
                syntax(reader, "unknown JSON escape sequence");
                free(buffer);
                return nullptr;
        }
        if (!append_byte(reader, &buffer, &length, &capacity, decoded)) {
            break;
        }
    }
    free(buffer);
    return nullptr;
}

// number -> '-'? int frac? exp?; the value takes the position after its last byte.
bool read_number(json_reader *reader, ovf_json_value *value) {
    // Scans the grammar first and converts afterwards, so forms that from_chars would accept but
    // JSON forbids, such as 01, are refused on the way.
    const uint64_t start = reader->position;
    bool integral = true;
    if (peek(reader) == '-') {
        advance(reader);
        if (at_end(reader)) {
            syntax(reader, "truncated JSON number");
            return false;
        }
        if (peek(reader) < '0' || peek(reader) > '9') {
            syntax(reader, "invalid JSON number");
            return false;
        }
    }
    // A digit is certain here, either from begin_value or from the check after the minus sign. A
    // lone zero may be followed by a fraction or an exponent, so 0.5 passes and 01 does not.
    if (peek(reader) == '0') {
        advance(reader);
        if (!at_end(reader) && peek(reader) >= '0' && peek(reader) <= '9') {
            syntax(reader, "leading zero in JSON number");
            return false;
        }
    } else {
        while (!at_end(reader) && peek(reader) >= '0' && peek(reader) <= '9') {
            advance(reader);
        }
    }
    if (!at_end(reader) && peek(reader) == '.') {
        integral = false;
        advance(reader);
        if (at_end(reader) || peek(reader) < '0' || peek(reader) > '9') {
            syntax(reader, "missing fractional digits in JSON number");
            return false;
        }
        while (!at_end(reader) && peek(reader) >= '0' && peek(reader) <= '9') {
            advance(reader);
        }
    }
    if (!at_end(reader) && (peek(reader) == 'e' || peek(reader) == 'E')) {
        integral = false;
        advance(reader);
        if (!at_end(reader) && (peek(reader) == '+' || peek(reader) == '-')) {
            advance(reader);
        }
        if (at_end(reader) || peek(reader) < '0' || peek(reader) > '9') {
            syntax(reader, "missing exponent digits in JSON number");
            return false;
        }
        while (!at_end(reader) && peek(reader) >= '0' && peek(reader) <= '9') {
            advance(reader);
        }
    }
    // from_chars is locale-independent and needs no NUL-terminated copy of the text.
    const char *first = reinterpret_cast<const char *>(reader->data + start);
    const char *last = reinterpret_cast<const char *>(reader->data + reader->position);
    // A whole number that fits int64_t stays exact, and a larger one falls through to double. So
    // 9223372036854775807 is an integer and 9223372036854775808 a number. 1.0 and 1e2 are numbers
    // too, because the notation decides and not the value.
    if (integral) {
        int64_t integer = 0;
        const auto parsed = std::from_chars(first, last, integer);
        if (parsed.ec == std::errc() && parsed.ptr == last) {
            value->kind = OVF_JSON_INTEGER;
            value->integer_value = integer;
            return true;
        }
    }
    double number = 0;
    const auto parsed = std::from_chars(first, last, number);
    // A magnitude too large for a double, such as 1e400, is an error rather than infinity.
    if (parsed.ec != std::errc() || parsed.ptr != last || !std::isfinite(number)) {
        syntax(reader, "JSON number is outside the supported range");
        return false;
    }
    value->kind = OVF_JSON_NUMBER;
    value->number_value = number;
    return true;
}

// Consumes nothing unless the whole word matches, which lets begin_value try the words in turn.
// What follows the word is not looked at: in "nullx" the word matches, and after_value then
// refuses the x.
bool match_word(json_reader *reader, const char *word) {
    const uint64_t size = strlen(word);
    if (reader->length - reader->position < size ||
        memcmp(reader->data + reader->position, word, size) != 0) {
        return false;
    }
    for (uint64_t i = 0; i < size; ++i) {
        advance(reader);
    }
    return true;
}

// Places a new value into the open container on top of the stack (the object's last member
// already waits for it), so that a failure anywhere frees the whole tree from the root.
bool attach(json_reader *reader, ovf_json_value **root, ovf_json_value *value) {
    // This happens once per parse, since after_value accepts nothing but white space once the
    // depth is back to 0.
    if (reader->depth == 0) {
        *root = value;
        return true;
    }
    ovf_json_value *parent = reader->stack[reader->depth - 1].container;
    if (parent->kind == OVF_JSON_OBJECT) {
        // read_key has already appended this member with a NULL value, so there is no table to
        // grow and nothing that can fail.
        parent->members[parent->member_count - 1].value = value;
        return true;
    }
    if (parent->item_count == parent->item_capacity) {
        bool overflow = false;
        void *table = parent->items;
        if (!grow_table(&table, &parent->item_capacity, sizeof(ovf_json_value *), &overflow)) {
            // The value has no owner yet, so it must be freed here. Once attach has succeeded, the
            // tree frees it.
            free_scalar(value);
            if (overflow) {
                fail(reader, OV_FORM_LIMIT_EXCEEDED, "OVF7010", "JSON array size overflow");
            } else {
                out_of_memory(reader, "out of memory while parsing JSON array");
            }
            return false;
        }
        parent->items = static_cast<ovf_json_value **>(table);
    }
    parent->items[parent->item_count++] = value;
    return true;
}

// Growing may move the stack, so a json_frame pointer must not be kept across this call. On
// failure the container is left alone, because it is already attached to the tree.
bool push(json_reader *reader, ovf_json_value *container) {
    if (reader->depth == reader->stack_capacity) {
        bool overflow = false;
        void *table = reader->stack;
        if (!grow_table(&table, &reader->stack_capacity, sizeof(json_frame), &overflow)) {
            out_of_memory(reader, "out of memory while parsing JSON");
            return false;
        }
        reader->stack = static_cast<json_frame *>(table);
    }
    reader->stack[reader->depth++] = json_frame{container, nullptr, 0};
    return true;
}

void pop(json_reader *reader) {
    free(reader->stack[reader->depth - 1].slots);
    --reader->depth;
}

// Starts the value at the reader's position: a scalar is complete when this returns, a
// container is open on the stack. NULL with the error recorded.
ovf_json_value *begin_value(json_reader *reader, ovf_json_value **root) {
    skip_space(reader);
    // A scalar takes up a level as well: with max_depth 1, both 1 and [] parse, but [1] does not.
    // depth is 64 bits wide, so adding one cannot wrap even at the largest max_depth.
    if (reader->depth + 1 > reader->limits->max_depth) {
        fail(reader, OV_FORM_LIMIT_EXCEEDED, "OVF7010",
             "JSON nesting exceeds configured depth limit");
        return nullptr;
    }
    const uint8_t byte = at_end(reader) ? 0 : peek(reader);
    const bool starts = !at_end(reader) &&
                        (byte == '"' || byte == '[' || byte == '{' || byte == '-' ||
                         (byte >= '0' && byte <= '9') || byte == 't' || byte == 'f' || byte == 'n');
    // This is also what refuses a trailing comma in an array: after "[1," the closing bracket
    // cannot start a value.
    if (!starts) {
        syntax(reader, "expected a JSON value");
        return nullptr;
    }
    if (reader->values >= reader->budget) {
        fail(reader, OV_FORM_LIMIT_EXCEEDED, "OVF7010", "JSON node limit exceeded");
        return nullptr;
    }
    // The zeroed memory matters: attach and ovf_json_free depend on NULL tables and zero counts,
    // and the "false" branch below leaves boolean_value as it is.
    auto *value = static_cast<ovf_json_value *>(calloc(1, sizeof(ovf_json_value)));
    if (value == nullptr) {
        out_of_memory(reader, "out of memory while parsing JSON");
        return nullptr;
    }
    ++reader->values;
    value->line = reader->line;
    value->column = reader->column;
    value->offset = reader->position;
    bool ok = true;
    if (byte == '"') {
        value->kind = OVF_JSON_STRING;
        value->string_value = read_string(reader, &value->string_length);
        ok = value->string_value != nullptr;
    } else if (byte == '[' || byte == '{') {
        value->kind = byte == '[' ? OVF_JSON_ARRAY : OVF_JSON_OBJECT;
        advance(reader);
    } else if (byte == '-' || (byte >= '0' && byte <= '9')) {
        ok = read_number(reader, value);
    } else if (match_word(reader, "true")) {
        value->kind = OVF_JSON_BOOLEAN;
        value->boolean_value = true;
    } else if (match_word(reader, "false")) {
        value->kind = OVF_JSON_BOOLEAN;
    } else if (match_word(reader, "null")) {
        value->kind = OVF_JSON_NULL;
    } else {
        syntax(reader, "expected a JSON value");
        ok = false;
    }
    // Numbers and literals are placed just after their last byte, where they are judged.
    if (ok && !is_container(value) && value->kind != OVF_JSON_STRING) {
        value->line = reader->line;
        value->column = reader->column;
        value->offset = reader->position;
    }
    if (!ok) {
        free_scalar(value);
        return nullptr;
    }
    // Attach must come before push, because attach takes the top of the stack as the parent. In
    // the other order a container would be placed inside itself.
    if (!attach(reader, root, value)) {
        return nullptr;
    }
    if (is_container(value) && !push(reader, value)) {
        return nullptr;
    }
    return value;
}

// member -> string ws ':' ; the value follows.
bool read_key(json_reader *reader) {
    // Stays valid for the whole function, since nothing called here pushes onto the stack.
    json_frame *frame = &reader->stack[reader->depth - 1];
    ovf_json_value *object = frame->container;
    if (at_end(reader) || peek(reader) != '"') {
        if (!at_end(reader)) {
            // Steps over the unexpected byte so that the error points just past it. At the end of
            // the input there is no byte to step over.
            advance(reader);
        }
        syntax(reader, "expected quoted property name in JSON object");
        return false;
    }
    // The position is taken before read_string moves the reader, and value stays NULL until attach
    // fills it.
    ovf_json_member member{};
    member.line = reader->line;
    member.column = reader->column;
    member.offset = reader->position;
    member.key = read_string(reader, &member.key_length);
    if (member.key == nullptr) {
        return false;
    }
    // Must run before key_slot, since it creates the index for the first key and may replace it
    // for later ones. Until the member is stored, the key belongs to this function, so the error
    // paths free it.
    if (!reserve_key_slot(frame)) {
        free(member.key);
        out_of_memory(reader, "out of memory while parsing JSON object");
        return false;
    }
    uint64_t *slot = key_slot(frame, member.key, member.key_length);
    if (*slot != 0) {
        char text[256];
        // A long key is cut to fit the buffer. The message must be built before the key is freed.
        snprintf(text, sizeof text, "duplicate JSON object key '%s'", member.key);
        free(member.key);
        syntax(reader, text);
        return false;
    }
    if (object->member_count == object->member_capacity) {
        bool overflow = false;
        void *table = object->members;
        if (!grow_table(&table, &object->member_capacity, sizeof(ovf_json_member), &overflow)) {
            free(member.key);
            if (overflow) {
                fail(reader, OV_FORM_LIMIT_EXCEEDED, "OVF7010", "JSON object size overflow");
            } else {
                out_of_memory(reader, "out of memory while parsing JSON object");
            }
            return false;
        }
        object->members = static_cast<ovf_json_member *>(table);
    }
    // The key now belongs to the tree, so the failures below leave it alone. The count has already
    // been raised, so the number stored in the slot is the member's index plus one.
    object->members[object->member_count++] = member;
    *slot = object->member_count;
    skip_space(reader);
    if (at_end(reader) || peek(reader) != ':') {
        if (!at_end(reader)) {
            advance(reader);
        }
        syntax(reader, "expected ':' after JSON object key");
        return false;
    }
    advance(reader);
    return true;
}

// Where the parse goes after a value or separator.
enum class json_next { value, key, after_value, done };

// Handles the one place where a closing bracket may come without a value before it. An empty
// container is popped at once and then counts as a complete value of its parent.
json_next begin_container_contents(json_reader *reader, const ovf_json_value *container) {
    skip_space(reader);
    const uint8_t close = container->kind == OVF_JSON_ARRAY ? ']' : '}';
    if (!at_end(reader) && peek(reader) == close) {
        advance(reader);
        pop(reader);
        return json_next::after_value;
    }
    return container->kind == OVF_JSON_ARRAY ? json_next::value : json_next::key;
}

// After a complete value: a separator, a closing bracket, or the end of the document.
bool after_value(json_reader *reader, json_next *next) {
    skip_space(reader);
    // With no container open, the root is complete and nothing but white space may remain.
    if (reader->depth == 0) {
        if (!at_end(reader)) {
            syntax(reader, "trailing data after JSON document");
            return false;
        }
        *next = json_next::done;
        return true;
    }
    const ovf_json_value *container = reader->stack[reader->depth - 1].container;
    const bool array = container->kind == OVF_JSON_ARRAY;
    const uint8_t byte = at_end(reader) ? 0 : peek(reader);
    // The byte is consumed before it is judged, so a wrong separator is reported just past itself.
    // At the end of the input byte stays 0, which matches no separator and leads to the syntax
    // error.
    if (!at_end(reader)) {
        advance(reader);
    }
    if (byte == ',') {
        // read_key expects to start right at the quote, whereas begin_value skips white space
        // itself.
        if (!array) {
            skip_space(reader);
        }
        *next = array ? json_next::value : json_next::key;
        return true;
    }
    if (byte == (array ? ']' : '}')) {
        // Closing a container completes a value of the next one out, so the state stays
        // after_value. A run such as "]]}" closes one level per turn of the main loop.
        pop(reader);
        *next = json_next::after_value;
        return true;
    }
    syntax(reader,
           array ? "expected ',' or ']' in JSON array" : "expected ',' or '}' in JSON object");
    return false;
}

}  // namespace

// Runs a small state machine in place of recursion. begin_value builds a node and attaches it,
// begin_container_contents or after_value picks the next state, and read_key prepares the member
// that the next value fills. For {"a":[1]} the states are value, key, value, value, after_value
// three times, then done.
ovf_json_value *ovf_json_parse(const char *origin, const uint8_t *data, uint64_t length,
                               const OVFormLimits *limits, ov_form_error *error) {
    const char *name = origin != nullptr && origin[0] != '\0' ? origin : "<memory>";
    if (data == nullptr || limits == nullptr) {
        ov_form_set_error(error, OV_FORM_INVALID_ARGUMENT, "OVF7001", 0, 0, 0,
                          "invalid JSON parser argument");
        return nullptr;
    }
    uint64_t bad = 0;
    // The whole input is checked before parsing starts. The error carries the offset that the
    // validator gives, with line and column fixed at 1.
    if (!ov_form_utf8_validate(data, length, &bad)) {
        ov_form_set_error(error, OV_FORM_INVALID_UTF8, "OVF7003", bad, 1, 1,
                          "%s: invalid UTF-8 input", name);
        return nullptr;
    }
    json_reader reader{};
    reader.origin = name;
    reader.data = data;
    reader.length = length;
    reader.line = 1;
    reader.column = 1;
    // The formula and the cap meet exactly: 15609 * 64 + 1024 = 1000000. A limit of 10000 controls
    // gives 641024 nodes. The cast widens before the multiplication.
    reader.budget = limits->max_controls > 15609
                        ? 1000000
                        : static_cast<uint64_t>(limits->max_controls) * 64 + 1024;
    reader.limits = limits;
    reader.error = error;

    ovf_json_value *root = nullptr;
    json_next next = json_next::value;
    while (next != json_next::done && !reader.failed) {
        switch (next) {
            case json_next::value: {
                ovf_json_value *value = begin_value(&reader, &root);
                // next is left unchanged, and the loop ends because begin_value has set failed.
                if (value == nullptr) {
                    break;
                }
                next = is_container(value) ? begin_container_contents(&reader, value)
                                           : json_next::after_value;
                break;
            }
            case json_next::key:
                if (read_key(&reader)) {
                    next = json_next::value;
                }
                break;
            // The result can be ignored, since a failure also sets reader.failed and ends the
            // loop.
            case json_next::after_value:
                (void)after_value(&reader, &next);
                break;
            case json_next::done:
                break;
        }
    }
    // Frames remain here after a failure, and popping them frees their key indexes. The containers
    // themselves are reached through root.
    while (reader.depth > 0) {
        pop(&reader);
    }
    free(reader.stack);
    if (reader.failed) {
        // root is still NULL if the failure came before the first value was attached, which
        // ovf_json_free accepts.
        ovf_json_free(root);
        return nullptr;
    }
    return root;
}

// Meant for a root or a detached value: freeing a child in place would leave its parent with a
// dangling pointer.
void ovf_json_free(ovf_json_value *value) {
    if (value == nullptr) {
        return;
    }
    if (!is_container(value)) {
        free_scalar(value);
        return;
    }
    // Containers wait on a list threaded through their own nodes: freeing needs no memory and
    // no native recursion however deep the tree is.
    value->free_link = nullptr;
    ovf_json_value *pending = value;
    while (pending != nullptr) {
        ovf_json_value *container = pending;
        // The container leaves the list before its children are added in front of it. Its link has
        // to be read now, since the node is freed at the end of this turn.
        pending = container->free_link;
        const uint64_t count =
            container->kind == OVF_JSON_ARRAY ? container->item_count : container->member_count;
        for (uint64_t i = 0; i < count; ++i) {
            ovf_json_value *child;
            if (container->kind == OVF_JSON_ARRAY) {
                child = container->items[i];
            } else {
                child = container->members[i].value;
                free(container->members[i].key);
            }
            // After a failed parse, the last member of an object may still be waiting for its
            // value.
            if (child == nullptr) {
                continue;
            }
            if (is_container(child)) {
                // The link is written here before it is read, so its earlier content does not
                // matter.
                child->free_link = pending;
                pending = child;
            } else {
                free_scalar(child);
            }
        }
        // One of the two tables is NULL, depending on the kind, and free accepts that.
        free(container->items);
        free(container->members);
        free(container);
    }
}

// Scans in document order, because the key index exists only while the object is being parsed. The
// cost grows with the number of members, which matters for repeated lookups in a wide object.
const ovf_json_member *ovf_json_object_member(const ovf_json_value *value, const char *key) {
    if (value == nullptr || key == nullptr || value->kind != OVF_JSON_OBJECT) {
        return nullptr;
    }
    const uint64_t length = strlen(key);
    for (uint64_t i = 0; i < value->member_count; ++i) {
        if (same_key(&value->members[i], key, length)) {
            return &value->members[i];
        }
    }
    return nullptr;
}

// NULL means that there is no such member. A member written as null gives a node of kind
// OVF_JSON_NULL instead, so callers can tell the two apart.
const ovf_json_value *ovf_json_object_get(const ovf_json_value *value, const char *key) {
    const ovf_json_member *member = ovf_json_object_member(value, key);
    return member != nullptr ? member->value : nullptr;
}
