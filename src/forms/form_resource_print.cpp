// The summary and the disassembly of an opened form resource, for people reading a build.
//
// Strings are printed as the resource holds them, without escaping: the reader already refused
// anything that is not strict UTF-8 without NUL, so the text is the form author's own.
#include <cinttypes>
#include <cstdlib>

#include "forms/form_resource_format.h"
#include "forms/form_resource_write.h"

namespace {

constexpr char kInvalid[] = "<invalid Zarno form resource>\n";

// The form to print and the stream (standard output for NULL), or NULL after printing the line
// of an invalid handle.
const ov_form *printable(const ov_form_resource *resource, FILE **stream) {
    if (*stream == nullptr) {
        *stream = stdout;
    }
    if (resource == nullptr || resource->form == nullptr) {
        std::fputs(kInvalid, *stream);
        return nullptr;
    }
    return resource->form;
}

void indent(FILE *stream, uint32_t depth) {
    for (uint32_t i = 0; i < depth; ++i) {
        std::fputs("  ", stream);
    }
}

void print_property(FILE *stream, const ov_form_property &property) {
    std::fprintf(stream, "property %s = ", property.name);
    switch (property.type) {
        case OV_FORM_PROPERTY_STRING:
            std::fprintf(stream, "\"%s\"",
                         property.string_value != nullptr ? property.string_value : "");
            break;
        case OV_FORM_PROPERTY_INTEGER:
            std::fprintf(stream, "%lld", static_cast<long long>(property.integer_value));
            break;
        case OV_FORM_PROPERTY_NUMBER:
            std::fprintf(stream, "%.17g", property.number_value);
            break;
        case OV_FORM_PROPERTY_BOOLEAN:
            std::fputs(property.boolean_value ? "true" : "false", stream);
            break;
        default:
            std::fputs("<invalid>", stream);
            break;
    }
    std::fputc('\n', stream);
}

const char *binding_kind(const ov_form_event &event) {
    if (!event.bound) {
        return "unresolved";
    }
    return event.routine_kind == 2 ? "procedure" : "function";
}

}  // namespace

void ov_form_resource_info(const ov_form_resource *resource, FILE *stream) {
    const ov_form *form = printable(resource, &stream);
    if (form == nullptr) {
        return;
    }
    size_t properties = 0;
    size_t events = 0;
    size_t unresolved = 0;
    for (uint64_t i = 0; i < form->control_count; ++i) {
        const ov_form_control &control = form->controls[i];
        properties += static_cast<size_t>(control.property_count);
        events += static_cast<size_t>(control.event_count);
        for (uint64_t k = 0; k < control.event_count; ++k) {
            unresolved += control.events[k].optional && !control.events[k].bound ? 1 : 0;
        }
    }
    char id[OV_SHA256_HEX_SIZE];
    ov_form_resource_id_hex(resource, id);
    std::fprintf(stream,
                 "Zarno form resource %s\n  origin: %s\n  slots module: %s\n  format: %u.%u\n"
                 "  required GUI ABI: %u.%u\n  controls: %zu\n  properties: %zu\n"
                 "  events: %zu\n  unresolved optional events: %zu\n  bytes: %zu\n  id: %s\n",
                 form->name, resource->origin, form->slots_module, resource->format_major,
                 resource->format_minor, resource->gui_abi_major, resource->gui_abi_minor,
                 static_cast<size_t>(form->control_count), properties, events, unresolved,
                 static_cast<size_t>(resource->size), id);
}

void ov_form_resource_disassemble(const ov_form_resource *resource, FILE *stream) {
    const ov_form *form = printable(resource, &stream);
    if (form == nullptr) {
        return;
    }
    char id[OV_SHA256_HEX_SIZE];
    ov_form_resource_id_hex(resource, id);
    std::fprintf(stream, ".form %s\n.slots %s\n.format %u.%u\n.gui-abi %u.%u\n.id %s\n\n",
                 form->name, form->slots_module, resource->format_major, resource->format_minor,
                 resource->gui_abi_major, resource->gui_abi_minor, id);
    // Every parent precedes its children, so each control's depth is its parent's plus one,
    // found in one pass without walking up the tree.
    auto *depths = static_cast<uint32_t *>(
        std::calloc(form->control_count != 0 ? form->control_count : 1, sizeof(uint32_t)));
    for (uint64_t i = 0; i < form->control_count; ++i) {
        const ov_form_control &control = form->controls[i];
        uint32_t depth = 0;
        if (control.parent >= 0 && depths != nullptr) {
            depth = depths[control.parent] + 1;
        } else if (control.parent >= 0) {
            // Without room for the table the depth is counted up the parent links.
            for (int32_t p = control.parent; p >= 0; p = form->controls[p].parent) {
                ++depth;
            }
        }
        if (depths != nullptr) {
            depths[i] = depth;
        }
        indent(stream, depth);
        std::fprintf(stream, "control #%u %s %s parent=", control.index,
                     ov_form_control_type_name(control.type), control.id);
        if (control.parent < 0) {
            std::fputs("none", stream);
        } else {
            std::fprintf(stream, "%u", static_cast<uint32_t>(control.parent));
        }
        std::fprintf(stream, " children=%u\n", control.child_count);
        for (uint64_t k = 0; k < control.property_count; ++k) {
            indent(stream, depth + 1);
            print_property(stream, control.properties[k]);
        }
        for (uint64_t k = 0; k < control.event_count; ++k) {
            const ov_form_event &event = control.events[k];
            indent(stream, depth + 1);
            std::fprintf(stream, "event %s -> %s::%s%s [%s]\n", event.name, event.module,
                         event.slot, event.optional ? " optional" : "", binding_kind(event));
        }
    }
    std::free(depths);
}
