/*
 * Serialises a form_spec into the little-endian bytes of a compiled form resource. A
 * payload_writer collects the records in one growing buffer and notes each field's span when
 * asked. build_image then puts a 96-byte head in front, fills its slots and calls seal last,
 * because the sizes, the CRC-32 and the SHA-256 identity depend on the finished bytes. The
 * description is not checked here: a wrong child count or an unknown type is written as given.
 * Bytes patched later with the put functions leave the sealed values stale until a seal function
 * runs again.
 */
#include "forms/support/resource_builder.h"

#include <string.h>

#include <algorithm>

#include "forms/form.h"
#include "runtime/crc32.h"
#include "runtime/sha256.h"

namespace form_test {

namespace {

class payload_writer {
public:
    explicit payload_writer(std::vector<field_span> *fields) : fields_(fields) {}

    void u32(uint32_t value) {
        note(4);
        for (int i = 0; i < 4; ++i) {
            // Shifting fixes the order at low byte first on any host: 0x0102 goes out as 02 01 00
            // 00.
            bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
        }
    }

    void u64(uint64_t value) {
        note(8);
        for (int i = 0; i < 8; ++i) {
            bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
        }
    }

    void text(const std::string &value) {
        u32(static_cast<uint32_t>(value.size()));
        note(value.size());
        bytes.insert(bytes.end(), value.begin(), value.end());
    }

    std::vector<uint8_t> bytes;

private:
    // Must run before the bytes are appended, since bytes.size() is taken as the field's start. A
    // two-letter text at offset 0 gives the spans {0, 4} for its length and {4, 2} for its
    // letters; an empty text gives the length span alone.
    void note(uint64_t length) {
        if (fields_ != nullptr && length != 0) {
            fields_->push_back({bytes.size(), length});
        }
    }

    // Not owned; null turns the recording of spans off.
    std::vector<field_span> *fields_;
};

void write_property(payload_writer &out, const property_spec &p) {
    out.text(p.name);
    out.u32(p.type);
    out.u32(p.line);
    out.u32(p.column);
    switch (p.type) {
        case OV_FORM_PROPERTY_STRING:
            out.text(p.text);
            break;
        case OV_FORM_PROPERTY_INTEGER:
            out.u64(static_cast<uint64_t>(p.integer));
            break;
        case OV_FORM_PROPERTY_NUMBER: {
            uint64_t bits = 0;
            // Copies the bit pattern instead of converting the value, so negative zero and NaN
            // reach the image unchanged.
            memcpy(&bits, &p.number, sizeof bits);
            out.u64(bits);
            break;
        }
        // Types not listed above also take this 4-byte form, so a record with an unknown type
        // still carries a value.
        default:
            out.u32(p.boolean);
            break;
    }
}

void write_event(payload_writer &out, const event_spec &e) {
    out.text(e.name);
    out.u32(e.event_type);
    out.text(e.module);
    out.text(e.slot);
    out.u32(e.optional);
    out.u32(e.bound);
    out.u32(e.routine_kind);
    out.u32(e.parameter_count);
    out.u32(e.line);
    out.u32(e.column);
}

}  // namespace

property_spec text_property(const std::string &name, const std::string &value) {
    property_spec p;
    p.name = name;
    p.type = OV_FORM_PROPERTY_STRING;
    p.text = value;
    return p;
}

property_spec integer_property(const std::string &name, int64_t value) {
    property_spec p;
    p.name = name;
    p.type = OV_FORM_PROPERTY_INTEGER;
    p.integer = value;
    return p;
}

property_spec number_property(const std::string &name, double value) {
    property_spec p;
    p.name = name;
    p.type = OV_FORM_PROPERTY_NUMBER;
    p.number = value;
    return p;
}

property_spec boolean_property(const std::string &name, bool value) {
    property_spec p;
    p.name = name;
    p.type = OV_FORM_PROPERTY_BOOLEAN;
    p.boolean = value ? 1 : 0;
    return p;
}

event_spec bound_event(const std::string &name, const std::string &module,
                       const std::string &slot) {
    event_spec e;
    e.name = name;
    e.event_type = ov_form_event_type_from_name(name.c_str());
    e.module = module;
    e.slot = slot;
    return e;
}

event_spec unbound_event(const std::string &name, const std::string &module,
                         const std::string &slot) {
    // Starts from the bound event to keep the type lookup, then clears the routine fields, whose
    // defaults of 2 and 3 describe a resolved slot.
    event_spec e = bound_event(name, module, slot);
    e.optional = 1;
    e.bound = 0;
    e.routine_kind = 0;
    e.parameter_count = 0;
    return e;
}

form_spec::form_spec(const std::string &root_id) {
    control_spec root;
    root.id = root_id;
    // The defaults supply index 0 and parent 0xFFFFFFFF, so the first control added afterwards
    // gets index 1.
    controls.push_back(root);
}

uint32_t form_spec::add(uint32_t parent, uint32_t type, const std::string &id) {
    control_spec control;
    control.index = static_cast<uint32_t>(controls.size());
    control.parent = parent;
    control.type = type;
    control.id = id;
    // The parent must already be in the list. Two calls with parent 0 on a new form return 1 and 2
    // and leave the root's child_count at 2.
    ++controls[parent].child_count;
    controls.push_back(control);
    return control.index;
}

// Overwrites bytes in place and never grows the image, so the whole value must fit inside it.
void put_u16(std::vector<uint8_t> &image, uint64_t at, uint16_t value) {
    image[at] = static_cast<uint8_t>(value);
    image[at + 1] = static_cast<uint8_t>(value >> 8);
}

void put_u32(std::vector<uint8_t> &image, uint64_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        image[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

void put_u64(std::vector<uint8_t> &image, uint64_t at, uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        image[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

void seal_identity(std::vector<uint8_t> &image) {
    // The digest is taken with its own 32 bytes zeroed, so it does not depend on the previous
    // identity and sealing twice gives the same bytes.
    memset(image.data() + 64, 0, 32);
    uint8_t digest[32];
    ov_sha256(image.data(), image.size(), digest);
    memcpy(image.data() + 64, digest, 32);
}

void seal(std::vector<uint8_t> &image) {
    // The image must hold at least the 96-byte head, as the subtraction is unsigned. For 100
    // bytes, offset 32 gets 100, offset 48 gets 4, and the CRC covers the last 4 bytes.
    const uint64_t payload = image.size() - 96;
    put_u64(image, 32, image.size());
    put_u64(image, 48, payload);
    put_u32(image, 56, ov_crc32(image.data() + 96, payload));
    // Comes last because the digest also covers the sizes and the CRC just written.
    seal_identity(image);
}

std::vector<uint8_t> build_image(const form_spec &form, std::vector<field_span> *fields) {
    payload_writer out(fields);
    out.text(form.name);
    out.text(form.slots_module);
    out.u32(static_cast<uint32_t>(form.controls.size()));
    for (const control_spec &c : form.controls) {
        out.u32(c.index);
        out.u32(c.parent);
        out.u32(c.type);
        out.u32(c.child_count);
        out.u32(c.line);
        out.u32(c.column);
        out.text(c.id);
        out.u32(static_cast<uint32_t>(c.properties.size()));
        for (const property_spec &p : c.properties) {
            write_property(out, p);
        }
        out.u32(static_cast<uint32_t>(c.events.size()));
        for (const event_spec &e : c.events) {
            write_event(out, e);
        }
    }
    // The head, then the records: one vector of the final size (a vector grown by insert after
    // its 96 bytes draws a false -Warray-bounds from g++ 12).
    std::vector<uint8_t> image(96 + out.bytes.size(), 0);
    std::copy(out.bytes.begin(), out.bytes.end(), image.begin() + 96);
    // The seven letters and the literal's terminating zero make up the 8 bytes.
    memcpy(image.data(), "ORVELFR", 8);
    put_u16(image, 8, form.format_major);
    put_u16(image, 10, form.format_minor);
    put_u16(image, 12, form.gui_abi_major);
    put_u16(image, 14, form.gui_abi_minor);
    put_u32(image, 16, 0x01020304u);
    put_u32(image, 20, 1);
    put_u32(image, 24, 96);
    put_u32(image, 28, 1);
    put_u64(image, 40, 96);
    put_u32(image, 60, static_cast<uint32_t>(form.controls.size()));
    seal(image);
    return image;
}

ov_form_resource *open_image(const std::vector<uint8_t> &image, ov_form_error *error,
                             const OVFormLimits *limits) {
    return ov_form_resource_open_memory("test.zres", image.data(), image.size(), limits, error);
}

}  // namespace form_test
