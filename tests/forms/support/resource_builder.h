// A test-side writer of compiled form resources: records are written field by field from a
// plain description, and the CRC-32 and identity are sealed afterwards, so that a case can
// break exactly one rule and still pass every check the reader makes before it.
#ifndef ZARNO_TESTS_FORMS_SUPPORT_RESOURCE_BUILDER_H
#define ZARNO_TESTS_FORMS_SUPPORT_RESOURCE_BUILDER_H

#include <stdint.h>

#include <string>
#include <vector>

#include "forms/form_resource.h"
#include "forms/gui_schema.h"

namespace form_test {

struct property_spec {
    std::string name;
    uint32_t type = OV_FORM_PROPERTY_STRING;
    std::string text;
    int64_t integer = 0;
    double number = 0.0;
    uint32_t boolean = 0;  // written as given, so 2 can be written too
    uint32_t line = 1;
    uint32_t column = 1;
};

property_spec text_property(const std::string &name, const std::string &value);
property_spec integer_property(const std::string &name, int64_t value);
property_spec number_property(const std::string &name, double value);
property_spec boolean_property(const std::string &name, bool value);

struct event_spec {
    std::string name;
    uint32_t event_type = 0;
    std::string module;
    std::string slot;
    uint32_t optional = 0;
    uint32_t bound = 1;
    uint32_t routine_kind = 2;
    uint32_t parameter_count = 3;
    uint32_t line = 1;
    uint32_t column = 1;
};

// A bound event named by its schema name (its type looked up), a PROCEDURE of three parameters.
event_spec bound_event(const std::string &name, const std::string &module, const std::string &slot);
// An optional event the binder could not resolve.
event_spec unbound_event(const std::string &name, const std::string &module,
                         const std::string &slot);

struct control_spec {
    uint32_t index = 0;
    uint32_t parent = 0xFFFFFFFFu;
    uint32_t type = OV_GUI_CONTROL_WINDOW;
    uint32_t child_count = 0;
    uint32_t line = 1;
    uint32_t column = 1;
    std::string id;
    std::vector<property_spec> properties;  // written in this order
    std::vector<event_spec> events;
};

struct form_spec {
    std::string name = "MainForm";
    std::string slots_module = "app.slots";
    uint16_t format_major = 1;
    uint16_t format_minor = 7;
    uint16_t gui_abi_major = 1;
    uint16_t gui_abi_minor = 10;
    std::vector<control_spec> controls;

    // A form whose root is a Window with this id.
    explicit form_spec(const std::string &root_id = "mainWindow");
    // Appends a control under `parent`, counting it there; returns its index.
    uint32_t add(uint32_t parent, uint32_t type, const std::string &id);
    control_spec &operator[](uint32_t index) { return controls[index]; }
};

// Where each field of the payload lies (offsets from the payload's start), for cases that cut
// the image inside a field.
struct field_span {
    uint64_t start;
    uint64_t length;
};

// The sealed image; `fields` (when given) receives the span of every field in payload order.
std::vector<uint8_t> build_image(const form_spec &form, std::vector<field_span> *fields = nullptr);

// Recomputes the size fields, the CRC-32 and the identity after the bytes were changed.
void seal(std::vector<uint8_t> &image);
// Recomputes the identity alone (CRC and sizes as they stand).
void seal_identity(std::vector<uint8_t> &image);

void put_u16(std::vector<uint8_t> &image, uint64_t at, uint16_t value);
void put_u32(std::vector<uint8_t> &image, uint64_t at, uint32_t value);
void put_u64(std::vector<uint8_t> &image, uint64_t at, uint64_t value);

// An ov_form_error that frees itself.
struct form_error {
    ov_form_error record;
    form_error() { ov_form_error_init(&record); }
    ~form_error() { ov_form_error_free(&record); }
    form_error(const form_error &) = delete;
    form_error &operator=(const form_error &) = delete;
    ov_form_error *get() { return &record; }
    std::string message() const { return record.message != nullptr ? record.message : ""; }
    std::string code() const { return record.code; }
};

// A resource handle that closes itself.
struct resource_ptr {
    ov_form_resource *resource = nullptr;
    explicit resource_ptr(ov_form_resource *r = nullptr) : resource(r) {}
    ~resource_ptr() { ov_form_resource_close(resource); }
    resource_ptr(const resource_ptr &) = delete;
    resource_ptr &operator=(const resource_ptr &) = delete;
    ov_form_resource *get() const { return resource; }
};

// Opens the bytes from memory under `limits` (NULL: defaults).
ov_form_resource *open_image(const std::vector<uint8_t> &image, ov_form_error *error,
                             const OVFormLimits *limits = nullptr);

}  // namespace form_test

#endif  // ZARNO_TESTS_FORMS_SUPPORT_RESOURCE_BUILDER_H
