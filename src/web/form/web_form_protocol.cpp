// The page's messages and the runtime's replies.
//
// Page to runtime, one JSON object per message ("type" decides; "sequence" is echoed):
//   form.initialize, form.snapshot   -> form.init   (the whole form and the variables)
//   form.variables                   -> form.patch  (no patches)
//   form.event                       -> form.patch  (the slot's patches)
//   form.close                       -> form.patch  (the close's patches)
// Anything refused is answered by form.error {"type","sequence","code","message"}; only a
// failure that leaves no reply to send (no memory, no execution context, a failed "loaded"
// slot) returns a status, and the host then closes the channel.
//
// Reply members, in order:
//   form.init:  type, bridge "1.0", sequence, form {name, slotsModule, visible, closed,
//               rootIndex 0, controls [{index, parentIndex, id, controlType, properties,
//               events [{name, optional, resolved, cancellable, debounceMs, latestOnly}]}]},
//               variables
//   form.patch: type, bridge "1.0", sequence, bindingFound, invoked, cancelled, closed,
//               patches [...], variables
//
// Names from the page are compared over their whole length: a JSON string may carry a NUL
// (\u0000), and a name cut at it must not reach a control, form or event it does not spell.
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "runtime/json.h"
#include "runtime/platform/platform.h"
#include "runtime/platform/text_copy.h"
#include "runtime/text_append.h"
#include "web/form/web_form_internal.h"

namespace {

constexpr uint64_t kFirstCapacity = 256;
// Compared with an event's event_type in append_events. A match gives the event 120 ms and
// latestOnly even when the schema lookup fails or does not flag it as debounced.
constexpr uint32_t kTextChangedEvent = 6;
constexpr uint32_t kTextChangedDebounceMs = 120;
constexpr uint32_t kDebouncedEventMs = 40;

// Protocol failures that become form.error replies: recorded code and message, else these.
struct step_failure {
    // A null code means nothing has been refused so far. A branch of answer that refuses a message
    // must set it, because form.error is built only when it is non-null.
    const char *code;
    const char *message;
};

bool append_text(ov_text_buffer *buffer, const char *text) {
    return wf_buffer_append(buffer, text, strlen(text));
}

// Writes its own leading comma, so it cannot supply the first member of an object: "closed" with
// false gives ,"closed":false. The member name is not escaped and must be a plain literal.
bool append_bool(ov_text_buffer *buffer, const char *member, bool flag) {
    return wf_buffer_append_format(buffer, ",\"%s\":%s", member, flag ? "true" : "false");
}

// A STRING of the message whose bytes hold no NUL, else NULL.
const char *whole_text(const ov_value *value) {
    if (value == nullptr || value->kind != OV_VALUE_STRING) {
        return nullptr;
    }
    const char *text = ov_value_string_data(value);
    // strlen stops at the first NUL while the stored length counts past it. A STRING of the four
    // bytes a, b, NUL, c gives 2 against 4 and yields NULL.
    return strlen(text) == ov_value_string_length(value) ? text : nullptr;
}

bool names_form(const ov_web_form_runtime *runtime, const ov_value *form) {
    // A missing form, one that is not a STRING and one carrying a NUL all become NULL here, so
    // they name no form and the comparison never sees a null pointer.
    const char *text = whole_text(form);
    return text != nullptr && ov_ascii_iequal(text, runtime->form_name);
}

// Tells whether the lines can be joined with line feeds and split again without loss. The caller
// must already know that the value is an ARRAY; an empty one passes and is sent as an empty
// string.
bool is_clean_text_list(const ov_value *value) {
    const uint64_t count = ov_array_count(value);
    for (uint64_t i = 0; i < count; ++i) {
        const ov_value *item = ov_array_at(value, i);
        if (item->kind != OV_VALUE_STRING) {
            return false;
        }
        const uint64_t length = ov_value_string_length(item);
        const char *text = ov_value_string_data(item);
        // An empty line or one with a break inside would make the joined text ambiguous. A list of
        // one empty line would look like an empty list, and the single line "a\nb" would look like
        // the two lines "a" and "b".
        if (length == 0 || memchr(text, '\n', length) != nullptr ||
            memchr(text, '\r', length) != nullptr) {
            return false;
        }
    }
    return true;
}

// An Image control's drawing properties come from its variable's snapshot when it has them.
const ov_value *image_override(const ov_web_form_control *control,
                              const ov_web_form_property *property, const ov_value *variables) {
    // NULL means that the caller sends the property's own value. Only source, scaleMode and
    // alternateText of a control with an image variable get past this test.
    if (control->variable_kind != OV_FORM_VARIABLE_IMAGE ||
        (strcmp(property->name, "source") != 0 && strcmp(property->name, "scaleMode") != 0 &&
         strcmp(property->name, "alternateText") != 0)) {
        return nullptr;
    }
    const ov_value *snapshot = ov_map_item_text(variables, control->id);
    const ov_value *member =
        snapshot != nullptr ? ov_map_item_text(snapshot, property->name) : nullptr;
    // A snapshot member the property would not accept is ignored rather than sent. The result is
    // not a new reference: it points into `variables`, which must stay alive until the control has
    // been written.
    return member != nullptr && wf_property_accepts(property, member) ? member : nullptr;
}

bool append_properties(ov_text_buffer *buffer, const ov_web_form_control *control,
                       const ov_value *variables) {
    if (!append_text(buffer, ",\"properties\":{")) {
        return false;
    }
    // For a control that holds secrets only the contents are skipped. The page still receives an
    // empty properties object, so the shape of a control is the same for all types.
    if (!wf_holds_secrets(control->type)) {
        for (uint64_t i = 0; i < control->property_count; ++i) {
            const ov_web_form_property *property = &control->properties[i];
            const ov_value *value = image_override(control, property, variables);
            if (value == nullptr) {
                value = &property->value;
            }
            if ((i != 0 && !append_text(buffer, ",")) ||
                !wf_buffer_append_json_string(buffer, property->name, strlen(property->name)) ||
                !append_text(buffer, ":") ||
                !wf_append_browser_value_json(buffer, value, property->is_text_list != 0)) {
                return false;
            }
        }
    }
    return append_text(buffer, "}");
}

bool append_events(ov_text_buffer *buffer, const ov_web_form_control *control) {
    if (!append_text(buffer, ",\"events\":[")) {
        return false;
    }
    for (uint64_t i = 0; i < control->event_count; ++i) {
        const ov_web_form_event *event = &control->events[i];
        ov_gui_event_info info{};
        info.struct_size = sizeof info;
        const bool known = ov_gui_schema_event_by_name(control->type, event->name, &info);
        // The flags count only when the schema knows the event for this control type. An unknown
        // name is still listed, but as not cancellable.
        const bool debounced = known && (info.flags & OV_GUI_EVENT_DEBOUNCED) != 0;
        const bool text_changed = event->event_type == kTextChangedEvent;
        // Three outcomes: a text change gets 120, another event flagged as debounced gets 40, and
        // the rest get 0. latestOnly below is true in exactly the first two cases, so a delay and
        // latestOnly go together.
        const uint32_t debounce_ms =
            text_changed ? kTextChangedDebounceMs : (debounced ? kDebouncedEventMs : 0);
        if ((i != 0 && !append_text(buffer, ",")) || !append_text(buffer, "{\"name\":") ||
            !wf_buffer_append_json_string(buffer, event->name, strlen(event->name)) ||
            !append_bool(buffer, "optional", event->optional != 0) ||
            !append_bool(buffer, "resolved", event->bound != 0) ||
            !append_bool(buffer, "cancellable",
                         known && (info.flags & OV_GUI_EVENT_CANCELLABLE) != 0) ||
            !wf_buffer_append_format(buffer, ",\"debounceMs\":%u", debounce_ms) ||
            !append_bool(buffer, "latestOnly", text_changed || debounced) ||
            !append_text(buffer, "}")) {
            return false;
        }
    }
    return append_text(buffer, "]");
}

// Writes one entry of the controls array. On false the buffer may hold half an entry; nothing is
// cut back here, because wf_build_initial_response then discards the whole buffer.
bool append_control(ov_text_buffer *buffer, const ov_web_form_control *control, bool first,
                    const ov_value *variables) {
    if ((!first && !append_text(buffer, ",")) ||
        !wf_buffer_append_format(buffer, "{\"index\":%u", control->index)) {
        return false;
    }
    // The root's parent is -1, which the page reads as null. A control whose parent is 3 gets
    // "parentIndex":3, matching the "index" of that parent's own entry.
    const bool parent_ok = control->parent < 0
                               ? append_text(buffer, ",\"parentIndex\":null")
                               : wf_buffer_append_format(buffer, ",\"parentIndex\":%d",
                                                         static_cast<int>(control->parent));
    return parent_ok && append_text(buffer, ",\"id\":") &&
           wf_buffer_append_json_string(buffer, control->id, strlen(control->id)) &&
           append_text(buffer, ",\"controlType\":") &&
           wf_buffer_append_json_string(buffer, control->type_name, strlen(control->type_name)) &&
           append_properties(buffer, control, variables) && append_events(buffer, control) &&
           append_text(buffer, "}");
}

// The reply's last members, the caller's (the runner's "actions"), then its closing brace.
// Members the caller could not write for want of memory are dropped: the reply goes without
// them rather than not at all.
bool close_reply(ov_text_buffer *buffer, const ov_web_form_reply_members *members) {
    if (members != nullptr && members->append != nullptr) {
        // The end of the finished members. The callback must write its own leading comma, since
        // none is added here. If it fails, the length goes back to this mark and the terminating
        // NUL is restored there, so half a member cannot spoil the JSON.
        const uint64_t mark = buffer->length;
        if (!members->append(members->user_data, buffer) && buffer->data != nullptr) {
            buffer->length = mark;
            buffer->data[mark] = '\0';
        }
    }
    return append_text(buffer, "}");
}

// Hands the buffer's memory to the caller, who must free it, so the buffer itself must not be
// freed afterwards. The length does not count the terminating NUL.
char *finish(ov_text_buffer *buffer, uint64_t *reply_length) {
    if (reply_length != nullptr) {
        *reply_length = buffer->length;
    }
    return buffer->data;
}

}  // namespace

// append_properties relies on this list alone. A new control type whose properties hold connection
// settings must be added here, or form.init would send them to the page.
bool wf_holds_secrets(uint32_t type) {
    return type == OV_GUI_CONTROL_SQLITE || type == OV_GUI_CONTROL_OSTRADB ||
           type == OV_GUI_CONTROL_POSTGRESQL || type == OV_GUI_CONTROL_WEBSOCKET_CLIENT;
}

bool wf_buffer_append(ov_text_buffer *buffer, const char *bytes, uint64_t length) {
    return ov_text_buffer_try_reserve(buffer, length, kFirstCapacity) &&
           ov_text_buffer_try_append_n(buffer, bytes, length);
}

bool wf_buffer_append_format(ov_text_buffer *buffer, const char *format, ...) {
    // Only numbers, literals and names go through here: a short line is enough.
    char line[256];
    va_list arguments;
    va_start(arguments, format);
    const int length = vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    // vsnprintf returns the length the whole text needs, not what it wrote. At 256 or more the
    // line was cut, and it is refused because cut JSON would be worse than none; 255 characters is
    // the longest that passes.
    if (length < 0 || static_cast<size_t>(length) >= sizeof line) {
        return false;
    }
    return wf_buffer_append(buffer, line, static_cast<uint64_t>(length));
}

// Adds the text escaped and with its surrounding quotes. The quoted copy belongs to this function,
// and since free accepts NULL the one exit also serves a failed allocation.
bool wf_buffer_append_json_string(ov_text_buffer *buffer, const char *text, uint64_t length) {
    char *quoted = ov_web_internal_json_string(text, length);
    const bool ok = quoted != nullptr && append_text(buffer, quoted);
    free(quoted);
    return ok;
}

bool wf_value_append_json(ov_text_buffer *buffer, const ov_value *value) {
    char *text = nullptr;
    // A failed encoding adds nothing to the buffer, because the append runs only after the encoder
    // has succeeded.
    const bool ok = ov_json_encode_value(value, &text, nullptr) && append_text(buffer, text);
    free(text);
    return ok;
}

bool wf_append_browser_value_json(ov_text_buffer *buffer, const ov_value *value,
                                  bool is_text_list) {
    // The page therefore gets one of two shapes for a text list: the lines "a" and "b" arrive as
    // the string "a\nb", while a list with an empty line arrives as a JSON array with its lines
    // kept apart.
    if (!is_text_list || value == nullptr || value->kind != OV_VALUE_ARRAY ||
        !is_clean_text_list(value)) {
        return wf_value_append_json(buffer, value);
    }
    // The lines are joined straight into the quoted text: no joined copy is built first.
    const uint64_t count = ov_array_count(value);
    // The string is built from several appends, each of which can fail after earlier ones
    // succeeded. The mark lets the function keep the promise that a failure leaves the buffer as
    // it was.
    const uint64_t mark = buffer->length;
    bool ok = append_text(buffer, "\"");
    for (uint64_t i = 0; ok && i < count; ++i) {
        const ov_value *item = ov_array_at(value, i);
        char *quoted =
            ov_web_internal_json_string(ov_value_string_data(item), ov_value_string_length(item));
        // The separator is the two characters backslash and n, the JSON escape, because a raw line
        // feed is not allowed inside a JSON string. Each quoted line loses its own quotes: for "a"
        // the quoted text is 3 bytes long, and the 1 byte after the first quote is copied.
        ok = quoted != nullptr && (i == 0 || append_text(buffer, "\\n")) &&
             wf_buffer_append(buffer, quoted + 1, strlen(quoted) - 2);
        free(quoted);
    }
    ok = ok && append_text(buffer, "\"");
    // The data pointer can still be null when the very first append to an empty buffer failed;
    // there is then nothing to cut back.
    if (!ok && buffer->data != nullptr) {
        buffer->length = mark;
        buffer->data[mark] = '\0';
    }
    return ok;
}

// Needs neither the runtime nor its variables, so it can answer a message that was refused before
// anything was read from it. A null code or message is written as an empty string, and NULL is
// returned when the reply cannot be built.
char *wf_error_response(const char *code, const char *message, uint64_t sequence,
                        const ov_web_form_reply_members *members, uint64_t *reply_length) {
    ov_text_buffer buffer{};
    const char *safe_code = code != nullptr ? code : "";
    const char *safe_message = message != nullptr ? message : "";
    if (!wf_buffer_append_format(&buffer, "{\"type\":\"form.error\",\"sequence\":%llu",
                                 static_cast<unsigned long long>(sequence)) ||
        !append_text(&buffer, ",\"code\":") ||
        !wf_buffer_append_json_string(&buffer, safe_code, strlen(safe_code)) ||
        !append_text(&buffer, ",\"message\":") ||
        !wf_buffer_append_json_string(&buffer, safe_message, strlen(safe_message)) ||
        !close_reply(&buffer, members)) {
        ov_text_buffer_free(&buffer);
        return nullptr;
    }
    return finish(&buffer, reply_length);
}

char *wf_build_initial_response(ov_web_form_runtime *runtime, uint64_t sequence,
                                const ov_web_form_reply_members *members, uint64_t *reply_length,
                                ov_web_error *error) {
    ov_value variables = ov_value_null();
    // The variables are collected once, before any control is written. The image properties and
    // the "variables" member thus come from the same snapshot and cannot disagree within one
    // reply. When this step fails, it has been given `error` to record the reason.
    if (!wf_collect_variable_map(runtime, &variables, error)) {
        return nullptr;
    }
    ov_text_buffer buffer{};
    bool ok = wf_buffer_append_format(&buffer,
                                      "{\"type\":\"form.init\",\"bridge\":\"1.0\",\"sequence\":%llu",
                                      static_cast<unsigned long long>(sequence)) &&
              append_text(&buffer, ",\"form\":{\"name\":") &&
              wf_buffer_append_json_string(&buffer, runtime->form_name,
                                           strlen(runtime->form_name)) &&
              append_text(&buffer, ",\"slotsModule\":") &&
              wf_buffer_append_json_string(&buffer, runtime->slots_module,
                                           strlen(runtime->slots_module)) &&
              append_bool(&buffer, "visible", runtime->visible != 0) &&
              append_bool(&buffer, "closed", runtime->closed != 0) &&
              append_text(&buffer, ",\"rootIndex\":0,\"controls\":[");
    for (uint64_t i = 0; ok && i < runtime->control_count; ++i) {
        ok = append_control(&buffer, &runtime->controls[i], i == 0, &variables);
    }
    // The first text closes the controls array and then the form object, so "variables" becomes a
    // member of the reply itself and not of the form.
    ok = ok && append_text(&buffer, "]},\"variables\":") &&
         wf_value_append_json(&buffer, &variables) && close_reply(&buffer, members);
    // Released only now, because the image properties above were read through pointers into this
    // map. Success and failure both pass here.
    ov_value_release(&variables);
    if (!ok) {
        ov_text_buffer_free(&buffer);
        ov_web_internal_error_set(error, OV_WEB_INTERNAL_ERROR, "OVW8213",
                                  "cannot encode web form initialization");
        return nullptr;
    }
    return finish(&buffer, reply_length);
}

char *wf_build_patch_response(ov_web_form_runtime *runtime, uint64_t sequence,
                              const ov_text_buffer *patches, bool cancelled, bool closed,
                              bool invoked, bool binding_found,
                              const ov_web_form_reply_members *members, uint64_t *reply_length,
                              ov_web_error *error) {
    ov_value variables = ov_value_null();
    // Collected when the reply is built, which is after the slot has run, so the page receives the
    // values the slot left behind and not those it sent.
    if (!wf_collect_variable_map(runtime, &variables, error)) {
        return nullptr;
    }
    ov_text_buffer buffer{};
    // The patches are already JSON text with their own commas and are pasted between the brackets
    // unescaped. A null `patches` gives an empty array. The text is copied, so the caller still
    // owns and frees its patch buffer.
    const bool ok =
        wf_buffer_append_format(&buffer,
                                "{\"type\":\"form.patch\",\"bridge\":\"1.0\",\"sequence\":%llu",
                                static_cast<unsigned long long>(sequence)) &&
        append_bool(&buffer, "bindingFound", binding_found) &&
        append_bool(&buffer, "invoked", invoked) && append_bool(&buffer, "cancelled", cancelled) &&
        append_bool(&buffer, "closed", closed) && append_text(&buffer, ",\"patches\":[") &&
        (patches == nullptr || wf_buffer_append(&buffer, patches->data, patches->length)) &&
        append_text(&buffer, "],\"variables\":") && wf_value_append_json(&buffer, &variables) &&
        close_reply(&buffer, members);
    ov_value_release(&variables);
    if (!ok) {
        ov_text_buffer_free(&buffer);
        ov_web_internal_error_set(error, OV_WEB_INTERNAL_ERROR, "OVW8213",
                                  "cannot encode web form patch response");
        return nullptr;
    }
    return finish(&buffer, reply_length);
}

namespace {

// One message, decoded (`decoded` NULL when it could not be: `decode_error` then says why, when
// the decoder said), inside the entered context. 0 with the reply in *reply, else the status of
// the step that left no reply to send.
uint32_t answer(ov_web_form_runtime *runtime, const ov_value *decoded, const char *decode_error,
                const ov_web_form_reply_members *members, char **reply, uint64_t *reply_length,
                ov_web_error *error) {
    // Everything here ends in a reply unless the reply itself cannot be built.
    ov_web_error step;
    // Two error records are in use. What is written to `step` is sent to the page as form.error,
    // while `error` goes to the host with a nonzero status. The record passed to a call therefore
    // decides who hears of its failure: the "loaded" slot gets `error`, a form.event slot gets
    // `step`.
    ov_web_error_init(&step);
    step_failure failure{nullptr, nullptr};
    uint64_t sequence = 0;
    char *text = nullptr;
    uint64_t text_length = 0;
    uint32_t status = OV_WEB_OK;

    const bool parsed = decoded != nullptr;
    const ov_value *sequence_value = parsed ? ov_map_item_text(decoded, "sequence") : nullptr;
    const ov_value *type = parsed ? ov_map_item_text(decoded, "type") : nullptr;
    // A missing sequence is allowed and is answered as 0. One that is negative or not an INTEGER
    // makes the message invalid, and since it is not copied below, a message with sequence -5 gets
    // a form.error with sequence 0.
    const bool sequence_ok = sequence_value == nullptr ||
                             (sequence_value->kind == OV_VALUE_INTEGER &&
                              sequence_value->as.integer >= 0);
    if (parsed && decoded->kind == OV_VALUE_MAP && sequence_ok && sequence_value != nullptr) {
        sequence = static_cast<uint64_t>(sequence_value->as.integer);
    }
    const char *type_name = whole_text(type);
    const uint64_t type_length = type != nullptr ? ov_value_string_length(type) : 0;
    // Message types must match exactly, including case. A type that carries a NUL has a null
    // type_name, matches nothing and ends in the unsupported-message branch.
    auto type_is = [&](const char *name) {
        return type_name != nullptr && strlen(name) == type_length && strcmp(type_name, name) == 0;
    };
    const bool is_variables = type_is("form.variables");
    const bool is_event = type_is("form.event");
    const bool is_close = type_is("form.close");

    if (!parsed || decoded->kind != OV_VALUE_MAP || !sequence_ok || type == nullptr ||
        type->kind != OV_VALUE_STRING) {
        // This test comes first because the later branches look members up in `decoded` and rely
        // on it being a MAP. The decoder's own reason is preferred; there is none when the bytes
        // were never given to it or when the value is not an object.
        failure = {"OVW8206", decode_error != nullptr
                                  ? decode_error
                                  : "web form message must be a JSON object with type"};
    } else if ((is_variables || is_event || is_close) &&
               !wf_slider_input_preflight(runtime, decoded, &step)) {
        // The Slider and DatePicker checks stand ahead of the branches that apply anything, so a
        // message refused by them has not had its variables or control state applied.
        failure = {"OVW8206", "invalid Slider input"};
    } else if ((is_variables || is_event) && !wf_date_input_preflight(runtime, decoded, &step)) {
        failure = {"OVW8206", "invalid DatePicker input"};
    } else if (type_is("form.initialize") || type_is("form.snapshot")) {
        if (runtime->loaded_dispatched == 0) {
            // Set before the slot runs, so this function dispatches "loaded" at most once. If the
            // slot fails, the host gets the status, and a later form.initialize goes straight to
            // building form.init.
            runtime->loaded_dispatched = 1;
            // The patches of "loaded" are collected only to be freed: form.init, which follows,
            // describes the whole form.
            ov_text_buffer dropped{};
            uint64_t dropped_count = 0;
            bool cancelled = false;
            status = wf_dispatch(runtime, &runtime->controls[0], "loaded", nullptr, &dropped,
                                 &dropped_count, &cancelled, nullptr, nullptr, true, error);
            ov_text_buffer_free(&dropped);
        }
        if (status == OV_WEB_OK) {
            runtime->initialized = 1;
            text = wf_build_initial_response(runtime, sequence, members, &text_length, error);
            if (text == nullptr) {
                // A missing reply must never be reported as success. The recorded status is used
                // when there is one; a null `error` or one still at OK becomes an internal error.
                status = error != nullptr && error->status != OV_WEB_OK ? error->status
                                                                         : OV_WEB_INTERNAL_ERROR;
            }
        }
    } else if (is_variables) {
        const ov_value *form = ov_map_item_text(decoded, "form");
        // Tested before anything is applied, so a late update cannot change a closed form.
        // form.initialize and form.snapshot make no such test and report the state in "closed".
        if (runtime->closed != 0) {
            failure = {"OVW8206", "form is already closed"};
        } else if (!names_form(runtime, form)) {
            failure = {"OVW8206", "widget-variable update names an invalid form"};
        } else if (!wf_apply_variable_map(runtime, ov_map_item_text(decoded, "variables"),
                                          &step)) {
            failure = {"OVW8206", "invalid automatic widget-variable update"};
        } else {
            // No event ran, so there are no patches, and cancelled, invoked and bindingFound are
            // all false. The reply still carries the variables as they stand after the update.
            text = wf_build_patch_response(runtime, sequence, nullptr, false,
                                           runtime->closed != 0, false, false, members,
                                           &text_length, error);
        }
    } else if (is_event) {
        const ov_value *form = ov_map_item_text(decoded, "form");
        const ov_value *control_id = ov_map_item_text(decoded, "control");
        const ov_value *event_name = ov_map_item_text(decoded, "event");
        // Assigned inside the third condition below. The branches after that one run only with a
        // control that was found.
        ov_web_form_control *control = nullptr;
        if (runtime->closed != 0) {
            failure = {"OVW8206", "form is already closed"};
        } else if (control_id == nullptr || control_id->kind != OV_VALUE_STRING ||
                   event_name == nullptr || event_name->kind != OV_VALUE_STRING ||
                   form == nullptr || form->kind != OV_VALUE_STRING ||
                   !names_form(runtime, form)) {
            failure = {"OVW8206", "form event has an invalid form, control or event"};
        } else if ((control = wf_find_control(runtime, ov_value_string_data(control_id),
                                              ov_value_string_length(control_id))) == nullptr) {
            failure = {"OVW8206", "form event names an unknown control"};
        } else if (!wf_apply_variable_map(runtime, ov_map_item_text(decoded, "variables"),
                                          &step)) {
            failure = {"OVW8206", "invalid widget variables"};
        } else if (!wf_apply_browser_state(control, ov_map_item_text(decoded, "state"), &step)) {
            // The state is applied after the variables, so where both carry a value for this
            // control, the state is the later one. Both are in place before the slot is
            // dispatched.
            failure = {"OVW8206", "invalid control state"};
        } else {
            // For these two types the value just taken from the page is also written to the
            // control's automatic variable, so that the slot reads the new value there.
            if (control->type == OV_GUI_CONTROL_DATE_PICKER ||
                control->type == OV_GUI_CONTROL_SLIDER) {
                const ov_value *value = ov_map_item_text(&control->state, "Value");
                const uint32_t set =
                    value != nullptr ? wf_public_set(runtime, control, value, error) : 0;
                // NOT_FOUND is accepted, so a control without such a variable still gets its
                // event. Any other failure goes to the host as a bridge error, and the slot is not
                // run.
                if (set != OV_VM_SESSION_OK && set != OV_VM_SESSION_NOT_FOUND) {
                    status = OV_WEB_BRIDGE_ERROR;
                }
            }
            const char *focus = whole_text(ov_map_item_text(decoded, "focusedControl"));
            // A message without focusedControl, or with one that is not a STRING or carries a NUL,
            // leaves the recorded focus unchanged and is not refused for it.
            if (status == OV_WEB_OK && focus != nullptr) {
                // The copy is made first, and the old string is freed only after the form MAP has
                // been updated too. When either step fails, the new copy is freed and
                // focused_control keeps its old, still valid string.
                char *focus_copy = ov_try_strdup(focus, "");
                if (focus_copy == nullptr ||
                    !wf_map_set_string(&runtime->form_state, "FocusedControl", focus)) {
                    free(focus_copy);
                    ov_web_internal_error_set(error, OV_WEB_INTERNAL_ERROR, "OVW8213",
                                              "cannot allocate web form message");
                    status = OV_WEB_INTERNAL_ERROR;
                } else {
                    free(runtime->focused_control);
                    runtime->focused_control = focus_copy;
                }
            }
            if (status == OV_WEB_OK) {
                ov_text_buffer patches{};
                uint64_t patch_count = 0;
                bool cancelled = false;
                bool binding_found = false;
                bool invoked = false;
                const char *name = whole_text(event_name);
                if (name == nullptr) {
                    // Cut at its NUL the name could spell an event the control has.
                    ov_web_internal_error_set(&step, OV_WEB_PROTOCOL_ERROR, "OVW8206",
                                              "control '%s' does not support event '%s'",
                                              control->id, ov_value_string_data(event_name));
                    failure = {"OVW8209", "slot dispatch failed"};
                } else if (wf_dispatch(runtime, control, name,
                                       ov_map_item_text(decoded, "payload"), &patches,
                                       &patch_count, &cancelled, &binding_found, &invoked, true,
                                       &step) != OV_WEB_OK) {
                    failure = {"OVW8209", "slot dispatch failed"};
                } else {
                    // `closed` is read after the dispatch, because the slot is allowed to close
                    // the form. The page then learns of it in the same reply as the patches.
                    text = wf_build_patch_response(runtime, sequence, &patches, cancelled,
                                                   runtime->closed != 0, invoked, binding_found,
                                                   members, &text_length, error);
                }
                // Freed on success and on refusal alike; a failed slot may have left patches
                // behind that are not sent.
                ov_text_buffer_free(&patches);
            }
        }
    } else if (is_close) {
        ov_text_buffer patches{};
        uint64_t patch_count = 0;
        bool cancelled = false;
        // The page's last variable values go in before the close, so whatever runs while closing
        // sees them. If they are refused, the form is not closed.
        if (!wf_apply_variable_map(runtime, ov_map_item_text(decoded, "variables"), &step)) {
            failure = {"OVW8206", "invalid widget variables while closing form"};
        } else if (!wf_close_form(runtime, &patches, &patch_count, &cancelled, &step)) {
            failure = {"OVW8209", "form close failed"};
        } else {
            // A close is always reported as bound and invoked. Whether it took effect is told by
            // `cancelled` and by `closed`, which is read after wf_close_form.
            text = wf_build_patch_response(runtime, sequence, &patches, cancelled,
                                           runtime->closed != 0, true, true, members,
                                           &text_length, error);
        }
        ov_text_buffer_free(&patches);
    } else {
        failure = {"OVW8206", "unsupported web form protocol message"};
    }

    if (failure.code != nullptr) {
        // What the failing step recorded wins over the branch's general text. For an event name
        // with a NUL, `step` holds OVW8206 and the unsupported-event message, so the page gets
        // those and not OVW8209 "slot dispatch failed". With no message recorded, the branch's own
        // pair is sent.
        const bool recorded = step.message != nullptr && step.message[0] != '\0';
        text = wf_error_response(recorded && step.code[0] != '\0' ? step.code : failure.code,
                                 recorded ? step.message : failure.message, sequence, members,
                                 &text_length);
        if (text == nullptr) {
            ov_web_internal_error_set(error, OV_WEB_INTERNAL_ERROR, "OVW8213",
                                      "cannot allocate web form reply");
            status = OV_WEB_INTERNAL_ERROR;
        }
    } else if (text == nullptr && status == OV_WEB_OK) {
        // Reached when a patch reply could not be built although nothing was refused. As with
        // form.init, the status must be nonzero, or the host would take a null reply for a
        // success.
        status = error != nullptr && error->status != OV_WEB_OK ? error->status
                                                                : OV_WEB_INTERNAL_ERROR;
    }
    // Freed only now, because the error reply above was built from its code and message.
    ov_web_error_free(&step);
    // The reply slots are written only on success. On any other status they keep the NULL and 0
    // that `begin` put there, and the caller has nothing to free.
    if (status != OV_WEB_OK) {
        free(text);
        return status;
    }
    *reply = text;
    *reply_length = text_length;
    return OV_WEB_OK;
}

// Clears the reply slots and counts the message; false (status 1) when a slot is missing.
bool begin(ov_web_form_runtime *runtime, bool message_given, char **reply,
           uint64_t *reply_length, ov_web_error *error) {
    // Clearing comes before the argument check, so a refused call also leaves NULL and 0 in
    // whichever slots it was given.
    if (reply != nullptr) {
        *reply = nullptr;
    }
    if (reply_length != nullptr) {
        *reply_length = 0;
    }
    if (runtime == nullptr || !message_given || reply == nullptr || reply_length == nullptr) {
        ov_web_internal_error_set(error, OV_WEB_INVALID_ARGUMENT, "OVW8201",
                                  "invalid web form message invocation");
        return false;
    }
    // Counted before the message is decoded or its type is known, so messages answered by
    // form.error are included.
    ++runtime->messages_handled;
    return true;
}

}  // namespace

uint32_t ov_web_form_runtime_handle_message(ov_web_form_runtime *runtime, const char *message,
                                            uint64_t length, char **reply,
                                            uint64_t *reply_length, ov_web_error *error) {
    // A null message is accepted only with length 0. It is then treated as an empty text and goes
    // through the same decoding as any other.
    if (!begin(runtime, message != nullptr || length == 0, reply, reply_length, error)) {
        return OV_WEB_INVALID_ARGUMENT;
    }
    // From here on every return must be preceded by wf_leave; the failed allocation below does so
    // as well.
    if (!wf_enter(runtime->session, error)) {
        return OV_WEB_BRIDGE_ERROR;
    }
    // One extra byte is needed for the terminating NUL. With a length of UINT64_MAX the sum would
    // wrap to 0 and the copy would overrun the block, so that length is treated as a failed
    // allocation.
    char *copy = length < UINT64_MAX ? static_cast<char *>(malloc(length + 1)) : nullptr;
    if (copy == nullptr) {
        ov_web_internal_error_set(error, OV_WEB_INTERNAL_ERROR, "OVW8213",
                                  "cannot allocate web form message");
        wf_leave(runtime->session);
        return OV_WEB_INTERNAL_ERROR;
    }
    // With length 0 the message may be null, and memcpy must not be given a null pointer even for
    // no bytes.
    if (length != 0) {
        memcpy(copy, message, length);
    }
    copy[length] = '\0';
    ov_value decoded = ov_value_null();
    char *decode_error = nullptr;
    // A NUL inside the bytes would end the text early and let a prefix pass for the message.
    const bool whole = memchr(copy, '\0', length) == nullptr;
    // Bytes with a NUL inside skip the decoder. `answer` then gets neither a value nor a reason
    // and replies with its general text about a JSON object with type.
    const bool parsed = whole && ov_json_decode_value(copy, &decoded, &decode_error);
    free(copy);
    const uint32_t status = answer(runtime, parsed ? &decoded : nullptr, decode_error, nullptr,
                                   reply, reply_length, error);
    // `answer` may use this text as the message of its form.error, so it is freed after the reply
    // is built. The decoded value is released while the context is still entered.
    free(decode_error);
    ov_value_release(&decoded);
    wf_leave(runtime->session);
    return status;
}

// Takes a message that is already decoded and does not release it. Only this entry passes
// `members` on, so extra reply members are not available to callers that hand in bytes.
uint32_t ov_web_form_runtime_handle_value(ov_web_form_runtime *runtime, const ov_value *message,
                                          const ov_web_form_reply_members *members, char **reply,
                                          uint64_t *reply_length, ov_web_error *error) {
    if (!begin(runtime, message != nullptr, reply, reply_length, error)) {
        return OV_WEB_INVALID_ARGUMENT;
    }
    if (!wf_enter(runtime->session, error)) {
        return OV_WEB_BRIDGE_ERROR;
    }
    const uint32_t status = answer(runtime, message, nullptr, members, reply, reply_length, error);
    wf_leave(runtime->session);
    return status;
}
