// Form descriptions are written by hand or by tools and arrive from anywhere. Every input is
// loaded under the default limits and under tight ones; a refusal must say why. A form the
// loader accepts is bound against a fixed slots module, then every event is marked bound as a
// successful binding would leave it, and the form is built into a resource image: the image must
// open under the default limits (the only ones bundles, the web host and the dispatcher use)
// and decode to the same model, since the compiler must never write what the host refuses.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "../forms/support/form_compare.h"
#include "forms/form_load.h"
#include "forms/form_resource.h"
#include "forms/form_resource_format.h"
#include "forms/form_resource_write.h"
#include "forms/form_slots.h"

namespace {

const char kSlots[] = R"(MODULE app.slots
EXPORT PROCEDURE OnOk
EXPORT FUNCTION OnLoaded
PROCEDURE OnOk(sender, event, form)
ENDPROC
FUNCTION OnLoaded(sender, event, form)
  RETURN 0
ENDFUNC
FUNCTION Hidden(sender, event, form)
  RETURN 0
ENDFUNC
)";

struct error_record {
    ov_form_error record;
    error_record() { ov_form_error_init(&record); }
    ~error_record() { ov_form_error_free(&record); }
};

// The table's own promises: the root is a Window, every parent precedes its children and holds
// as many as name it, and ids are identifiers.
void check_model(const ov_form *form) {
    if (form->control_count == 0 || form->controls[0].parent != -1 ||
        form->controls[0].type != OV_GUI_CONTROL_WINDOW) {
        __builtin_trap();
    }
    uint64_t *children = static_cast<uint64_t *>(calloc(form->control_count, sizeof(uint64_t)));
    for (uint64_t i = 1; i < form->control_count; ++i) {
        const int32_t parent = form->controls[i].parent;
        if (parent < 0 || static_cast<uint64_t>(parent) >= i || form->controls[i].index != i) {
            __builtin_trap();
        }
        ++children[parent];
    }
    for (uint64_t i = 0; i < form->control_count; ++i) {
        if (children[i] != form->controls[i].child_count) {
            __builtin_trap();
        }
    }
    free(children);
}

void round_trip(ov_form *form) {
    {
        error_record error;
        const bool bound =
            ov_form_bind_slots_memory(form, "fuzz.zarno", kSlots, sizeof kSlots - 1, &error.record);
        if (bound != (error.record.status == 0) || bound != ov_form_slots_are_bound(form)) {
            __builtin_trap();
        }
    }
    for (uint64_t i = 0; i < form->control_count; ++i) {
        for (uint64_t k = 0; k < form->controls[i].event_count; ++k) {
            ov_form_event &event = form->controls[i].events[k];
            event.bound = true;
            event.routine_kind = 1 + k % 2;
            event.parameter_count = 3;
        }
    }
    form->slots_bound = true;
    error_record error;
    uint8_t *image = nullptr;
    uint64_t size = 0;
    if (!zarno_forms_build_image(form, &image, &size, &error.record)) {
        if (error.record.status != OV_FORM_LIMIT_EXCEEDED) {
            __builtin_trap();
        }
        return;
    }
    ov_form_resource *resource =
        ov_form_resource_open_memory("fuzz.zres", image, size, nullptr, &error.record);
    free(image);
    if (resource == nullptr) {
        // A description within the limits may still encode to an image beyond them (every
        // event repeats its module); nothing else may be refused.
        if (error.record.status != OV_FORM_LIMIT_EXCEEDED) {
            __builtin_trap();
        }
        return;
    }
    if (!form_test::form_difference(form, resource->form, true).empty()) {
        __builtin_trap();
    }
    ov_form_resource_close(resource);
}

void exercise(const uint8_t *data, size_t size, const OVFormLimits *limits, bool write) {
    error_record error;
    ov_form *form = ov_form_load_memory("fuzz.zform", data, size, limits, &error.record);
    if (form == nullptr) {
        if (error.record.status == 0) {
            __builtin_trap();  // a refusal always says why
        }
        return;
    }
    if (error.record.status != 0) {
        __builtin_trap();
    }
    check_model(form);
    if (write) {
        round_trip(form);
    }
    ov_form_free(form);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    exercise(data, size, nullptr, true);
    OVFormLimits limits;
    ov_form_limits_init(&limits);
    limits.max_depth = 6;
    limits.max_controls = 3;
    limits.max_string_bytes = 8;
    limits.max_properties = 2;
    limits.max_events = 1;
    exercise(data, size, &limits, false);
    return 0;
}
