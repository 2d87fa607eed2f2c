// Checking and decoding a compiled form resource image (the format is in
// form_resource_format.h).
//
// The image is hostile until proven otherwise. Every length and count is compared with the
// bytes that remain (`length <= remaining`, never `position + length`), so no sum can wrap.
// No array is sized from a count alone: record arrays grow by doubling up to their count as
// records really arrive, and the id table is bounded by how many of the smallest control
// records the remaining bytes could hold. Duplicate ids are found through a hash of folded
// ids and child counts are checked in one pass, so opening stays linear in the image.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "forms/form_resource.h"
#include "forms/form_resource_decode.h"
#include "forms/form_resource_format.h"
#include "forms/form_rules.h"
#include "forms/form_text.h"
#include "runtime/crc32.h"
#include "runtime/platform/platform.h"
#include "runtime/sha256.h"

namespace {

// Shared by the checks that can fail in many places; failures that belong to one header rule have
// their code written where they are reported.
constexpr char kCorruptCode[] = "OVF7205";
constexpr char kLimitCode[] = "OVF7210";
constexpr char kMemoryCode[] = "OVF7002";

// The smallest encoding of a control record, which bounds how many can fit in the bytes left.
constexpr uint64_t kMinControlBytes = 6 * 4 + (4 + 1) + 4 + 4;

// Assembles the value byte by byte, so it depends neither on the host's byte order nor on
// alignment. The bytes 34 12 (hex) give 0x1234.
uint16_t le16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Each byte is widened to unsigned before the shift; otherwise a top byte of 0x80 or more would be
// shifted into the sign bit of an int.
uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The low half comes first, as the low byte does inside each half.
uint64_t le64(const uint8_t *p) {
    return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}

// Reads the payload front to back; offsets in its errors count from the payload's start.
struct payload_reader {
    // Borrowed, as are limits and error: the reader frees nothing, and all three must outlive it.
    const uint8_t *data;
    uint64_t size;
    uint64_t position;
    const OVFormLimits *limits;
    ov_form_error *error;

    // This cannot wrap, because position advances only after the bytes to be skipped were compared
    // with what remains. New read methods must keep position at or below size.
    uint64_t remaining() const { return size - position; }

    // Always returns false, so a caller can record a failure and leave in one return statement.
    // The offset is passed separately because many errors are reported at the start of a record
    // rather than at the current position. The attribute counts the hidden this argument, which
    // makes the format number 5.
    bool fail(uint32_t status, const char *code, uint64_t offset, const char *format, ...)
        __attribute__((format(printf, 5, 6))) {
        va_list arguments;
        va_start(arguments, format);
        ov_form_set_error_v(error, status, code, offset, 0, 0, format, arguments);
        va_end(arguments);
        return false;
    }

    bool truncated() {
        return fail(OV_FORM_RESOURCE_CORRUPT, kCorruptCode, position,
                    "truncated form resource payload");
    }

    // Fewer than four bytes left is a truncation, and then neither the output nor the position
    // changes.
    bool u32(uint32_t *out) {
        if (remaining() < 4) {
            return truncated();
        }
        *out = le32(data + position);
        position += 4;
        return true;
    }

    bool u64(uint64_t *out) {
        if (remaining() < 8) {
            return truncated();
        }
        *out = le64(data + position);
        position += 8;
        return true;
    }

    // A checked string as a new heap text (NUL added).
    bool string(char **out) {
        // A string is a 32-bit length followed by that many bytes with no terminator. For "abcde"
        // the length is 5, six bytes are allocated and the position moves by 4 + 5 = 9 in total.
        uint32_t length = 0;
        if (!u32(&length)) {
            return false;
        }
        // The limit is tested before the remaining bytes, so an oversized length is reported as a
        // limit error even when the image ends sooner. Both tests come before the allocation,
        // which therefore never follows an unchecked length.
        if (length > limits->max_string_bytes) {
            return fail(OV_FORM_LIMIT_EXCEEDED, kLimitCode, position,
                        "form resource string exceeds configured limit");
        }
        // Must precede the UTF-8 check, which reads all length bytes.
        if (length > remaining()) {
            return truncated();
        }
        uint64_t bad = 0;
        // The reported offset is the string's start plus the position the validator gives back, so
        // it points inside the string.
        if (!ov_form_utf8_validate(data + position, length, &bad)) {
            return fail(OV_FORM_RESOURCE_CORRUPT, kCorruptCode, position + bad,
                        "invalid UTF-8 string in form resource");
        }
        char *text = static_cast<char *>(std::malloc(static_cast<size_t>(length) + 1));
        if (text == nullptr) {
            return fail(OV_FORM_IO_ERROR, kMemoryCode, position,
                        "out of memory decoding form resource string");
        }
        std::memcpy(text, data + position, length);
        text[length] = '\0';
        // The output is set only once nothing can fail any more, so a failed read leaves the field
        // null and leaks nothing.
        position += length;
        *out = text;
        return true;
    }

    // How many records of at least `smallest` bytes could still follow.
    uint64_t fitting(uint64_t smallest) const { return remaining() / smallest; }
};

// Makes room for element `used` of an array that will hold at most `count`: the capacity
// doubles from 8, so what is allocated stays within twice what the image really holds.
template <typename T>
bool reserve_next(T **array, uint64_t *capacity, uint64_t used, uint64_t count) {
    if (used < *capacity) {
        return true;
    }
    // With a count of 20 the capacity goes 8, 16, 20; with a count of 3 the first allocation is
    // already cut to 3. Growth is asked for only while used is below count, so cutting still
    // leaves room for the next element.
    uint64_t grown = *capacity == 0 ? 8 : *capacity * 2;
    if (grown > count) {
        grown = count;
    }
    // The result goes into its own variable because a failed realloc leaves the old block alive,
    // and the form must still be able to free it. A successful one may move the array, so element
    // pointers have to be taken after this call.
    T *bigger = static_cast<T *>(std::realloc(*array, static_cast<size_t>(grown) * sizeof(T)));
    if (bigger == nullptr) {
        return false;
    }
    // Clears just the added part and keeps the records already read. The zeros matter for release:
    // a record that fails halfway then has null pointers in the fields it never reached.
    std::memset(bigger + *capacity, 0, static_cast<size_t>(grown - *capacity) * sizeof(T));
    *array = bigger;
    *capacity = grown;
    return true;
}

// Open addressing over folded ids; the table holds control index + 1, 0 for an empty slot.
struct id_set {
    uint32_t *slots = nullptr;
    uint64_t mask = 0;

    ~id_set() { std::free(slots); }

    // The capacity is a power of two of at least twice the count, so masking can replace a modulo
    // and at least half the slots stay empty. For 20 entries it goes 16, 32, 64, as 40 slots are
    // needed, and the mask is 63.
    bool reserve(uint64_t count) {
        uint64_t capacity = 16;
        while (capacity < count * 2) {
            capacity *= 2;
        }
        // The zeros from calloc are what marks the slots as empty.
        slots = static_cast<uint32_t *>(std::calloc(capacity, sizeof *slots));
        mask = capacity - 1;
        return slots != nullptr;
    }

    // False when an id equal ignoring ASCII case is already present.
    bool insert(const ov_form_control *controls, uint32_t index) {
        // The control's id must have been read already. The set stores indexes and is handed the
        // array on each call, so it stays valid when the controls array moves while growing.
        const char *id = controls[index].id;
        // The loop has no end test: it relies on an empty slot existing, so no more ids may be
        // inserted than were reserved. The mask wraps the probe, from slot 63 back to 0 in a table
        // of 64.
        for (uint64_t slot = ov_ascii_folded_hash(id, std::strlen(id)) & mask;; slot = (slot + 1) & mask) {
            if (slots[slot] == 0) {
                slots[slot] = index + 1;
                return true;
            }
            // An occupied slot alone does not mean a duplicate, since different ids can land on
            // the same slot; if the ids differ the probe moves on.
            if (ov_ascii_iequal(controls[slots[slot] - 1].id, id)) {
                return false;
            }
        }
    }
};

// Reads name, type, line, column and then a value whose encoding depends on the type. The caller
// passes the preceding property, or null for the first one, so that the order can be checked.
bool read_property(payload_reader &in, const ov_form_control &control,
                   const ov_form_property *previous, ov_form_property *property) {
    const uint64_t start = in.position;
    uint32_t type = 0;
    uint32_t schema_type = 0;
    if (!in.string(&property->name) || !in.u32(&type)) {
        return false;
    }
    // The schema must know the property for this control type and agree with the recorded type;
    // the lookup runs first because it fills schema_type. Names must rise strictly in byte order,
    // which also excludes duplicates: "text" after "width" is refused, and so is a second "text".
    if (!ov_form_property_schema(control.type, property->name, &schema_type) ||
        type != schema_type ||
        (previous != nullptr && std::strcmp(previous->name, property->name) >= 0)) {
        return in.fail(OV_FORM_RESOURCE_CORRUPT, kCorruptCode, start,
                       "invalid or unsorted property '%s' for control '%s'", property->name,
                       control.id);
    }
    property->type = type;
    if (!in.u32(&property->line) || !in.u32(&property->column)) {
        return false;
    }
    // Errors about the value are reported here, while errors about the name or type point to the
    // start of the record.
    const uint64_t value_at = in.position;
    switch (type) {
        case OV_FORM_PROPERTY_STRING:
            if (!in.string(&property->string_value)) {
                return false;
            }
            break;
        case OV_FORM_PROPERTY_INTEGER: {
            uint64_t bits = 0;
            if (!in.u64(&bits)) {
                return false;
            }
            // The eight bytes are taken as a two's complement number, so all bits set gives -1.
            property->integer_value = static_cast<int64_t>(bits);
            break;
        }
        case OV_FORM_PROPERTY_NUMBER: {
            uint64_t bits = 0;
            if (!in.u64(&bits)) {
                return false;
            }
            // Copying the bits gives the double without reading memory through the wrong type. NaN
            // and the infinities are then refused; neither can be written as a JSON number.
            std::memcpy(&property->number_value, &bits, sizeof bits);
            if (!std::isfinite(property->number_value)) {
                return in.fail(OV_FORM_RESOURCE_CORRUPT, kCorruptCode, value_at,
                               "non-finite numeric property in form resource");
            }
            break;
        }
        default: {  // BOOLEAN: the schema knows no other type
            uint32_t flag = 0;
            if (!in.u32(&flag)) {
                return false;
            }
            // Any value other than 0 or 1 is refused, so true and false have one encoding each.
            if (flag > 1) {
                return in.fail(OV_FORM_RESOURCE_CORRUPT, kCorruptCode, value_at,
                               "invalid boolean property encoding");
            }
            property->boolean_value = flag == 1;
            break;
        }
    }
    // Each date is checked on its own here, because the control's later properties have not been
    // read yet. The control as a whole is checked in abi_valid.
    if (control.type == OV_GUI_CONTROL_DATE_PICKER &&
        (std::strcmp(property->name, "value") == 0 || std::strcmp(property->name, "minDate") == 0 ||
         std::strcmp(property->name, "maxDate") == 0) &&
        !zarno_date_picker_valid(property->string_value, std::strlen(property->string_value))) {
        return in.fail(OV_FORM_RESOURCE_CORRUPT, kCorruptCode, value_at,
                       "invalid DatePicker resource field");
    }
    return true;
}

// The two flags arrive as raw integers so that a value above 1 can be refused before it is turned
// into a bool.
bool event_record_valid(const ov_form_control &control, const ov_form_event *previous,
                        const ov_form_event &event, uint32_t optional, uint32_t bound) {
    // The record stores both the event's name and its numeric type, and the two must agree. As
    // with properties, strictly rising names keep the events sorted and free of duplicates.
    if (std::strcmp(event.name, ov_form_event_type_name(event.event_type)) != 0 ||
        (previous != nullptr && std::strcmp(previous->name, event.name) >= 0) ||
        !ov_form_event_allowed(control.type, event.event_type) ||
        !ov_form_qualified_identifier_valid(event.module) ||
        !ov_form_identifier_valid(event.slot) || optional > 1 || bound > 1) {
        return false;
    }
    // A bound event must have routine kind 1 or 2 and three parameters. An unbound one passes only
    // if it is optional and both numbers are 0: optional 1, bound 0, kind 0, count 0 is accepted,
    // while the same record with optional 0 is not.
    if (bound == 1) {
        return (event.routine_kind == 1 || event.routine_kind == 2) && event.parameter_count == 3;
    }
    return optional == 1 && event.routine_kind == 0 && event.parameter_count == 0;
}

bool read_event(payload_reader &in, const ov_form_control &control, const ov_form_event *previous,
                ov_form_event *event) {
    const uint64_t start = in.position;
    uint32_t optional = 0;
    uint32_t bound = 0;
    // The order of these reads is the layout of the record, and the first failure stops the chain
    // with its error already recorded. The rules are applied after the whole record is in, as they
    // compare its fields with each other.
    if (!in.string(&event->name) || !in.u32(&event->event_type) || !in.string(&event->module) ||
        !in.string(&event->slot) || !in.u32(&optional) || !in.u32(&bound) ||
        !in.u32(&event->routine_kind) || !in.u32(&event->parameter_count) ||
        !in.u32(&event->line) || !in.u32(&event->column)) {
        return false;
    }
    if (!event_record_valid(control, previous, *event, optional, bound)) {
        return in.fail(OV_FORM_RESOURCE_CORRUPT, kCorruptCode, start,
                       "invalid or unsorted event binding '%s' for control '%s'", event->name,
                       control.id);
    }
    event->optional = optional == 1;
    event->bound = bound == 1;
    return true;
}

bool read_properties(payload_reader &in, ov_form_control *control) {
    uint32_t count = 0;
    const uint64_t at = in.position;
    if (!in.u32(&count)) {
        return false;
    }
    // The limit applies to one control, not to the form's total, and is tested before anything is
    // allocated for the count.
    if (count > in.limits->max_properties) {
        return in.fail(OV_FORM_LIMIT_EXCEEDED, kLimitCode, at,
                       "property count exceeds configured limit");
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (!reserve_next(&control->properties, &control->property_capacity, i, count)) {
            return in.fail(OV_FORM_IO_ERROR, kMemoryCode, in.position,
                           "out of memory decoding properties");
        }
        // Taken after reserve_next because that call may move the array. The preceding element can
        // then be reached as property - 1.
        ov_form_property *property = &control->properties[i];
        // Counted before it is read: if the read fails after allocating the name, ov_form_free
        // still reaches the record and frees it.
        ++control->property_count;
        if (!read_property(in, *control, i > 0 ? property - 1 : nullptr, property)) {
            return false;
        }
    }
    return true;
}

// Follows the same steps as read_properties: test the count, make room, count the record, then
// read it.
bool read_events(payload_reader &in, ov_form_control *control) {
    uint32_t count = 0;
    const uint64_t at = in.position;
    if (!in.u32(&count)) {
        return false;
    }
    if (count > in.limits->max_events) {
        return in.fail(OV_FORM_LIMIT_EXCEEDED, kLimitCode, at,
                       "event count exceeds configured limit");
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (!reserve_next(&control->events, &control->event_capacity, i, count)) {
            return in.fail(OV_FORM_IO_ERROR, kMemoryCode, in.position,
                           "out of memory decoding events");
        }
        ov_form_event *event = &control->events[i];
        // Raised before the read so that strings from a record that fails halfway are still
        // released with the form.
        ++control->event_count;
        if (!read_event(in, *control, i > 0 ? event - 1 : nullptr, event)) {
            return false;
        }
    }
    return true;
}

bool control_header_valid(const ov_form *form, uint32_t index, uint32_t recorded_index,
                          uint32_t parent, uint32_t type) {
    // Records must appear in index order. The type is range-checked here, before the parent rule
    // below uses it.
    if (recorded_index != index || type < 1 || type > 40 || type == 31) {
        return false;
    }
    // The first record is the root: it has the no-parent marker and must be a Window.
    if (index == 0) {
        return parent == OV_FORM_RESOURCE_NO_PARENT && type == OV_GUI_CONTROL_WINDOW;
    }
    // A parent must come earlier, so its record is already read and no cycle can form: control 4
    // may name 0 to 3, but not itself or 7. The comparison must stay on the left, as it keeps the
    // array access in range.
    return parent < index && ov_form_child_type_allowed(form->controls[parent].type, type);
}

// Reads one record in layout order: six fixed numbers, the id, the properties, the events. The
// caller has already made room for it.
bool read_control(payload_reader &in, ov_form *form, id_set *ids, uint32_t index) {
    // This pointer holds for the whole call, because the controls array grows only between
    // records.
    ov_form_control *control = &form->controls[index];
    const uint64_t start = in.position;
    uint32_t recorded_index = 0;
    uint32_t parent = 0;
    if (!in.u32(&recorded_index) || !in.u32(&parent) || !in.u32(&control->type) ||
        !in.u32(&control->child_count) || !in.u32(&control->line) || !in.u32(&control->column)) {
        return false;
    }
    ++form->control_count;  // from here on the record owns what it holds
    control->index = index;
    control->parent = static_cast<int32_t>(parent);
    // Checked before the id, so a record with a bad type or parent is refused before any of its
    // strings are allocated.
    if (!control_header_valid(form, index, recorded_index, parent, control->type)) {
        return in.fail(OV_FORM_RESOURCE_CORRUPT, kCorruptCode, start,
                       "invalid control record at index %u", index);
    }
    const uint64_t id_at = in.position;
    if (!in.string(&control->id)) {
        return false;
    }
    // The id enters the set only after its form is accepted. A malformed id and a duplicate give
    // the same message, with the offset at the id rather than at the start of the record.
    if (!ov_form_identifier_valid(control->id) || !ids->insert(form->controls, index)) {
        return in.fail(OV_FORM_RESOURCE_CORRUPT, kCorruptCode, id_at,
                       "invalid control record at index %u", index);
    }
    return read_properties(in, control) && read_events(in, control);
}

// Every control's child count equals the number of records naming it as parent.
bool child_counts_valid(payload_reader &in, const ov_form *form) {
    auto *counts = static_cast<uint32_t *>(std::calloc(form->control_count, sizeof(uint32_t)));
    if (counts == nullptr) {
        return in.fail(OV_FORM_IO_ERROR, kMemoryCode, 0, "out of memory decoding control table");
    }
    // Starts at 1 because the root has no parent to count for. Parent values need no range test
    // here, since each was checked to be below its own index. Parents 0, 0, 1 for controls 1 to 3
    // give the counts 2, 1, 0, 0.
    for (uint64_t i = 1; i < form->control_count; ++i) {
        ++counts[form->controls[i].parent];
    }
    bool valid = true;
    // A mismatch ends the loop through its condition instead of a return, so the counts array is
    // freed on both outcomes.
    for (uint64_t i = 0; i < form->control_count && valid; ++i) {
        if (counts[i] != form->controls[i].child_count) {
            valid = in.fail(OV_FORM_RESOURCE_CORRUPT, kCorruptCode, 0,
                            "control '%s' child count is inconsistent", form->controls[i].id);
        }
    }
    std::free(counts);
    return valid;
}

// Walks the payload in its fixed order: form name, slots module, control count, control records,
// end. What is built stays in the form even on failure, and the caller frees it.
bool read_payload(payload_reader &in, uint32_t header_count, ov_form *form) {
    const uint64_t name_at = in.position;
    if (!in.string(&form->name)) {
        return false;
    }
    if (!ov_form_identifier_valid(form->name)) {
        return in.fail(OV_FORM_RESOURCE_CORRUPT, kCorruptCode, name_at,
                       "invalid form metadata or control count");
    }
    const uint64_t module_at = in.position;
    if (!in.string(&form->slots_module)) {
        return false;
    }
    if (!ov_form_qualified_identifier_valid(form->slots_module)) {
        return in.fail(OV_FORM_RESOURCE_CORRUPT, kCorruptCode, module_at,
                       "invalid form metadata or control count");
    }
    const uint64_t count_at = in.position;
    uint32_t count = 0;
    if (!in.u32(&count)) {
        return false;
    }
    // A form needs at least its root, so 0 is refused, and the count must repeat the one in the
    // header.
    if (count == 0 || count != header_count || count > in.limits->max_controls) {
        return in.fail(OV_FORM_RESOURCE_CORRUPT, kCorruptCode, count_at,
                       "invalid form metadata or control count");
    }
    // Every control that gets as far as its id has used at least the smallest record's bytes,
    // so the id table never needs more room than the bytes left can fill.
    const uint64_t most = in.fitting(kMinControlBytes) + 1;
    id_set ids;
    // With 370 bytes left and a smallest record of 37, most is 11, so a claimed count of a million
    // still gives a table for 11 ids. The extra 1 covers a last control whose record breaks off
    // after its id.
    if (!ids.reserve(count < most ? count : most)) {
        return in.fail(OV_FORM_IO_ERROR, kMemoryCode, count_at,
                       "out of memory decoding control table");
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (!reserve_next(&form->controls, &form->control_capacity, i, count)) {
            return in.fail(OV_FORM_IO_ERROR, kMemoryCode, in.position,
                           "out of memory decoding control table");
        }
        if (!read_control(in, form, &ids, i)) {
            return false;
        }
    }
    // The records must use up the payload exactly; bytes left over are an error, not ignored.
    if (in.remaining() != 0) {
        return in.fail(OV_FORM_RESOURCE_CORRUPT, kCorruptCode, in.position,
                       "trailing data after form resource payload");
    }
    // Has to wait until all records are in, because a control's children may come anywhere after
    // it.
    return child_counts_valid(in, form);
}

// The controls that came after the GUI ABI's first version must be allowed by the image's
// minor version and hold sound values.
bool abi_valid(const ov_form *form, uint16_t abi_minor, ov_form_error *error) {
    // Runs on a complete form, so it can judge properties of one control together. Control types
    // other than these two pass without a test here.
    for (uint64_t i = 0; i < form->control_count; ++i) {
        const ov_form_control &control = form->controls[i];
        if (control.type == OV_GUI_CONTROL_DATE_PICKER) {
            // The version is tested first; the values are looked at only if the image's minor
            // version allows the control.
            if (abi_minor < OV_FORM_RESOURCE_DATE_PICKER_ABI_MINOR ||
                !zarno_forms_date_picker_valid(&control)) {
                ov_form_set_error(error, OV_FORM_RESOURCE_CORRUPT, kCorruptCode,
                                  OV_FORM_RESOURCE_AT_GUI_ABI_MINOR, 0, 0,
                                  "DatePicker requires GUI ABI 1.8 and valid ISO date/range "
                                  "fields");
                return false;
            }
        } else if (control.type == OV_GUI_CONTROL_SLIDER &&
                   (abi_minor < OV_FORM_RESOURCE_SLIDER_ABI_MINOR ||
                    !zarno_forms_slider_valid(&control))) {
            // This offset counts from the start of the image, as the other header offsets do, and
            // not from the start of the payload.
            ov_form_set_error(error, OV_FORM_RESOURCE_CORRUPT, kCorruptCode,
                              OV_FORM_RESOURCE_AT_GUI_ABI_MINOR, 0, 0,
                              "Slider requires GUI ABI 1.10 and valid integer range/step/value "
                              "fields");
            return false;
        }
    }
    return true;
}

void fail_image(ov_form_error *error, uint32_t status, const char *code, uint64_t offset,
                const char *message) {
    // The message goes through "%s", so a percent sign in it would be printed and not taken as a
    // format.
    ov_form_set_error(error, status, code, offset, 0, 0, "%s", message);
}

// The header's own rules, in the order their failures are reported.
bool header_valid(const uint8_t *image, uint64_t size, zarno_forms_header *header,
                  ov_form_error *error) {
    // Fixed offsets are read from here on without a length test, so the caller must already have
    // made sure that a full header is present.
    if (std::memcmp(image, OV_FORM_RESOURCE_MAGIC, sizeof OV_FORM_RESOURCE_MAGIC) != 0) {
        fail_image(error, OV_FORM_RESOURCE_BAD_FORMAT, "OVF7201", 0, "wrong form resource magic");
        return false;
    }
    // The versions are stored before they are judged, because the error message prints them.
    header->format_major = le16(image + OV_FORM_RESOURCE_AT_FORMAT);
    header->format_minor = le16(image + OV_FORM_RESOURCE_AT_FORMAT + 2);
    header->gui_abi_major = le16(image + OV_FORM_RESOURCE_AT_GUI_ABI);
    header->gui_abi_minor = le16(image + OV_FORM_RESOURCE_AT_GUI_ABI_MINOR);
    // Major versions must match exactly, while a lower minor version is accepted and a higher one
    // refused.
    if (header->format_major != OV_FORM_RESOURCE_FORMAT_MAJOR ||
        header->format_minor > OV_FORM_RESOURCE_FORMAT_MINOR ||
        header->gui_abi_major != OV_FORM_RESOURCE_GUI_ABI_MAJOR ||
        header->gui_abi_minor > OV_FORM_RESOURCE_GUI_ABI_MINOR) {
        ov_form_set_error(error, OV_FORM_RESOURCE_UNSUPPORTED_VERSION, "OVF7204",
                          OV_FORM_RESOURCE_AT_FORMAT, 0, 0,
                          "unsupported .zres format %u.%u or GUI ABI %u.%u", header->format_major,
                          header->format_minor, header->gui_abi_major, header->gui_abi_minor);
        return false;
    }
    // Cannot wrap, as size is at least the header size by this point.
    const uint64_t payload_size = size - OV_FORM_RESOURCE_HEADER_SIZE;
    // The sizes stored in the header must match the bytes actually given, so an image that was cut
    // short or had bytes appended fails here, before any hashing.
    if (le32(image + OV_FORM_RESOURCE_AT_BYTE_ORDER) != OV_FORM_RESOURCE_BYTE_ORDER_MARK ||
        le32(image + OV_FORM_RESOURCE_AT_CONSTANT_A) != 1 ||
        le32(image + OV_FORM_RESOURCE_AT_HEADER_SIZE) != OV_FORM_RESOURCE_HEADER_SIZE ||
        le32(image + OV_FORM_RESOURCE_AT_CONSTANT_B) != 1 ||
        le64(image + OV_FORM_RESOURCE_AT_IMAGE_SIZE) != size ||
        le64(image + OV_FORM_RESOURCE_AT_PAYLOAD_OFFSET) != OV_FORM_RESOURCE_HEADER_SIZE ||
        le64(image + OV_FORM_RESOURCE_AT_PAYLOAD_SIZE) != payload_size) {
        fail_image(error, OV_FORM_RESOURCE_CORRUPT, kCorruptCode, OV_FORM_RESOURCE_AT_BYTE_ORDER,
                   "inconsistent form resource header");
        return false;
    }
    const uint8_t *payload = image + OV_FORM_RESOURCE_HEADER_SIZE;
    // Covers the payload alone and runs before the SHA-256, so a damaged payload is reported as a
    // checksum mismatch and not as a wrong identity.
    if (ov_crc32(payload, static_cast<size_t>(payload_size)) !=
        le32(image + OV_FORM_RESOURCE_AT_CRC)) {
        fail_image(error, OV_FORM_RESOURCE_CHECKSUM_MISMATCH, "OVF7202", OV_FORM_RESOURCE_AT_CRC,
                   "form resource payload CRC-32 mismatch");
        return false;
    }
    // The identity is hashed in place, zeros standing for its own field: no copy of the image.
    static const uint8_t kZeroIdentity[OV_SHA256_DIGEST_SIZE] = {};
    // The digest cannot include itself, so zeros of the same length take its place. Whatever
    // writes an image must hash the same sequence: the header up to the identity field, the zeros,
    // the payload.
    ov_sha256_context context;
    ov_sha256_init(&context);
    ov_sha256_update(&context, image, OV_FORM_RESOURCE_AT_IDENTITY);
    ov_sha256_update(&context, kZeroIdentity, sizeof kZeroIdentity);
    ov_sha256_update(&context, payload, static_cast<size_t>(payload_size));
    ov_sha256_final(&context, header->id);
    if (std::memcmp(header->id, image + OV_FORM_RESOURCE_AT_IDENTITY, OV_SHA256_DIGEST_SIZE) != 0) {
        fail_image(error, OV_FORM_RESOURCE_ID_MISMATCH, "OVF7203", OV_FORM_RESOURCE_AT_IDENTITY,
                   "form resource SHA-256 identity mismatch");
        return false;
    }
    // Read last, so the count is handed on only from a header that passed the checks above.
    header->control_count = le32(image + OV_FORM_RESOURCE_AT_CONTROL_COUNT);
    return true;
}

}  // namespace

// Checks from the outside in: size, limits, header, then the records. On success the caller owns
// the form; on failure everything built so far is freed and the error holds the reason.
ov_form *zarno_forms_decode_image(const char *origin, const uint8_t *image, uint64_t size,
                                  const OVFormLimits *limits, zarno_forms_header *header,
                                  ov_form_error *error) {
    if (image == nullptr || size < OV_FORM_RESOURCE_HEADER_SIZE) {
        fail_image(error, OV_FORM_RESOURCE_BAD_FORMAT, "OVF7201", 0,
                   "form resource is smaller than its fixed header");
        return nullptr;
    }
    OVFormLimits effective;
    if (!ov_form_normalize_limits(limits, &effective, error)) {
        return nullptr;
    }
    // Comes before header_valid so that an image over the limit is refused without being hashed.
    if (size > effective.max_input_bytes) {
        fail_image(error, OV_FORM_LIMIT_EXCEEDED, kLimitCode, 0,
                   "form resource exceeds configured input limit");
        return nullptr;
    }
    if (!header_valid(image, size, header, error)) {
        return nullptr;
    }
    // The zeroed form has null pointers and zero counts, which lets ov_form_free release it at any
    // later stage.
    auto *form = static_cast<ov_form *>(std::calloc(1, sizeof(ov_form)));
    if (form != nullptr) {
        const char *name = origin != nullptr ? origin : "<memory>";
        const size_t length = std::strlen(name);
        form->origin = static_cast<char *>(std::malloc(length + 1));
        if (form->origin != nullptr) {
            std::memcpy(form->origin, name, length + 1);
        }
    }
    // Handles both allocation failures together, which works because ov_form_free accepts null.
    if (form == nullptr || form->origin == nullptr) {
        ov_form_free(form);
        fail_image(error, OV_FORM_IO_ERROR, kMemoryCode, 0, "out of memory decoding form resource");
        return nullptr;
    }
    payload_reader in{image + OV_FORM_RESOURCE_HEADER_SIZE, size - OV_FORM_RESOURCE_HEADER_SIZE, 0,
                      &effective, error};
    // The ABI check reads the finished controls, so it must come second; both have recorded their
    // own error when they fail.
    if (!read_payload(in, header->control_count, form) ||
        !abi_valid(form, header->gui_abi_minor, error)) {
        ov_form_free(form);
        return nullptr;
    }
    // No slot is left to resolve: each event record that was accepted is either bound or an
    // optional one marked as unbound.
    form->slots_bound = true;
    return form;
}
