// The form model's accessors and its release.
#include <cstdlib>
#include <cstring>

#include "forms/form.h"
#include "runtime/platform/platform.h"

namespace {

// Turns an index into a control pointer and answers null for a null form or an index at or past
// control_count, so the accessors that take an index have one place for that test. With three
// controls, index 2 gives the last one and index 3 gives null.
const ov_form_control *control_of(const ov_form *form, uint64_t index) {
    return form != nullptr && index < form->control_count ? &form->controls[index] : nullptr;
}

}  // namespace

// Frees from the inside out: the strings of each property and event, then the arrays that held
// them, then the controls and the form. The decoder also calls it on a half-built form, which
// works because the walk covers counted records, unread fields are zero and free accepts null.
void ov_form_free(ov_form *form) {
    if (form == nullptr) {
        return;
    }
    for (uint64_t i = 0; i < form->control_count; ++i) {
        ov_form_control &control = form->controls[i];
        for (uint64_t k = 0; k < control.property_count; ++k) {
            std::free(control.properties[k].name);
            // For a decoded property that is not a string this pointer is still null, which free
            // ignores, so the type need not be looked at.
            std::free(control.properties[k].string_value);
        }
        for (uint64_t k = 0; k < control.event_count; ++k) {
            std::free(control.events[k].name);
            std::free(control.events[k].module);
            std::free(control.events[k].slot);
        }
        std::free(control.properties);
        std::free(control.events);
        std::free(control.id);
    }
    std::free(form->controls);
    std::free(form->origin);
    std::free(form->name);
    std::free(form->slots_module);
    std::free(form);
}

// The string belongs to the form and the pointer is valid until ov_form_free; the name and slots
// module are lent on the same terms.
const char *ov_form_origin(const ov_form *form) {
    return form != nullptr ? form->origin : nullptr;
}

const char *ov_form_name(const ov_form *form) {
    return form != nullptr ? form->name : nullptr;
}

const char *ov_form_slots_module(const ov_form *form) {
    return form != nullptr ? form->slots_module : nullptr;
}

uint64_t ov_form_control_count(const ov_form *form) {
    return form != nullptr ? form->control_count : 0;
}

bool ov_form_slots_are_bound(const ov_form *form) {
    return form != nullptr && form->slots_bound;
}

// Resets the caller's struct before filling it, so nothing from an earlier call survives. The
// strings are borrowed from the form, not copied. If either argument is null the struct is left
// untouched.
void ov_form_fill_control_info(const ov_form_control *control, ov_form_control_info *info) {
    if (control == nullptr || info == nullptr) {
        return;
    }
    *info = ov_form_control_info{};
    info->index = control->index;
    info->parent = control->parent;
    info->id = control->id;
    info->type_name = ov_form_control_type_name(control->type);
    info->type = control->type;
    info->child_count = control->child_count;
    // For a decoded form neither count can lose bits in this cast, because both were read from
    // 32-bit fields.
    info->property_count = static_cast<uint32_t>(control->property_count);
    info->event_count = static_cast<uint32_t>(control->event_count);
    info->line = control->line;
    info->column = control->column;
}

// Copies all the value fields whatever the type is, so a caller must look at type first to know
// which one carries the value; the others hold what the record was initialised with.
void ov_form_fill_property_info(const ov_form_property *property, ov_form_property_info *info) {
    if (property == nullptr || info == nullptr) {
        return;
    }
    *info = ov_form_property_info{};
    info->name = property->name;
    info->type = property->type;
    info->string_value = property->string_value;
    info->integer_value = property->integer_value;
    info->number_value = property->number_value;
    info->boolean_value = property->boolean_value;
    info->line = property->line;
    info->column = property->column;
}

// In a decoded form an event with bound false is an optional one, and its routine_kind and
// parameter_count are then 0.
void ov_form_fill_event_info(const ov_form_event *event, ov_form_event_info *info) {
    if (event == nullptr || info == nullptr) {
        return;
    }
    *info = ov_form_event_info{};
    info->name = event->name;
    info->event_type = event->event_type;
    info->module = event->module;
    info->slot = event->slot;
    info->optional = event->optional;
    info->bound = event->bound;
    info->routine_kind = event->routine_kind;
    info->parameter_count = event->parameter_count;
    info->line = event->line;
    info->column = event->column;
}

bool ov_form_control_at(const ov_form *form, uint64_t index, ov_form_control_info *info) {
    const ov_form_control *control = control_of(form, index);
    if (control == nullptr || info == nullptr) {
        return false;
    }
    ov_form_fill_control_info(control, info);
    return true;
}

// Scans in index order and stops at the first id equal ignoring ASCII case, so "okbutton" finds
// "OkButton". Each lookup may walk the whole form; info is written only on a match.
bool ov_form_find_control(const ov_form *form, const char *id, ov_form_control_info *info) {
    if (form == nullptr || id == nullptr || info == nullptr) {
        return false;
    }
    for (uint64_t i = 0; i < form->control_count; ++i) {
        if (ov_ascii_iequal(form->controls[i].id, id)) {
            ov_form_fill_control_info(&form->controls[i], info);
            return true;
        }
    }
    return false;
}

bool ov_form_property_at(const ov_form *form, uint64_t control_index, uint64_t property_index,
                         ov_form_property_info *info) {
    const ov_form_control *control = control_of(form, control_index);
    // The null test must come before the index comparison, which reads through control.
    if (control == nullptr || info == nullptr || property_index >= control->property_count) {
        return false;
    }
    ov_form_fill_property_info(&control->properties[property_index], info);
    return true;
}

bool ov_form_event_at(const ov_form *form, uint64_t control_index, uint64_t event_index,
                      ov_form_event_info *info) {
    const ov_form_control *control = control_of(form, control_index);
    if (control == nullptr || info == nullptr || event_index >= control->event_count) {
        return false;
    }
    ov_form_fill_event_info(&control->events[event_index], info);
    return true;
}
