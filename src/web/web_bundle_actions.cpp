// SHOWFORM, HIDEFORM and CLOSEFORM on the web: a slot routine's call reaches the handler below
// through the session's execution context, waits in the run state's queue, and leaves with the
// reply to the message during which the slot ran, as its "actions" member:
//
//   {"op":"showForm"|"hideForm"|"closeForm","form":NAME}                 a window form
//   {"op":...,"form":NAME,"formKind":KIND,"hostControl":HOST}            a subform form
//   {"op":"showSubform"|"hideSubform"|"disposeSubform","control":ID}     a SubForm control
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/platform/platform.h"
#include "runtime/platform/text_copy.h"
#include "runtime/text_append.h"
#include "web/web_bundle.h"

namespace {

// Does nothing without a buffer, and snprintf cuts a long text to fit the capacity. The format may
// hold one %s at most; for a fixed text the extra argument is simply ignored.
void say(char *message, size_t capacity, const char *format, const char *target = "") {
    if (message != nullptr && capacity > 0)
        std::snprintf(message, capacity, format, target);
}

const char *form_op(uint32_t kind) {
    switch (kind) {
        case OV_HOST_ACTION_SHOW_FORM: return "showForm";
        case OV_HOST_ACTION_HIDE_FORM: return "hideForm";
        case OV_HOST_ACTION_CLOSE_FORM: return "closeForm";
        default: return "unknown";
    }
}

// Closing a SubForm control is the default case here, so every kind other than show and hide
// becomes "disposeSubform".
const char *subform_op(uint32_t kind) {
    switch (kind) {
        case OV_HOST_ACTION_SHOW_FORM: return "showSubform";
        case OV_HOST_ACTION_HIDE_FORM: return "hideSubform";
        default: return "disposeSubform";
    }
}

// The quoted text is a heap copy owned by this function. Since free accepts a null pointer, one
// exit serves both success and failure.
bool append_quoted(ov_text_buffer *buffer, const char *text) {
    char *quoted = ov_web_internal_json_string(text, std::strlen(text));
    bool appended = quoted != nullptr && ov_text_buffer_try_append(buffer, quoted);
    std::free(quoted);
    return appended;
}

// The key brings its own punctuation and is appended as it stands; only the text is quoted. The
// key ,"form": with the text Main gives ,"form":"Main". After a false the key may already be in
// the buffer.
bool append_member(ov_text_buffer *buffer, const char *key, const char *text) {
    return ov_text_buffer_try_append(buffer, key) && append_quoted(buffer, text);
}

bool append_action(ov_text_buffer *buffer, const web_bundle_state *state,
                   const web_bundle_action &action) {
    if (action.targets_subform)
        return append_member(buffer, "{\"op\":", subform_op(action.kind)) &&
               append_member(buffer, ",\"control\":", action.target) &&
               ov_text_buffer_try_append(buffer, "}");
    if (!append_member(buffer, "{\"op\":", form_op(action.kind)) ||
        !append_member(buffer, ",\"form\":", action.target))
        return false;
    // Kind and host are not queued with the action but looked up when the reply is written. A form
    // that is not a subform gets neither member.
    const web_bundle_form *form = web_bundle_find_form(state, action.target);
    if (form != nullptr && ov_ascii_iequal(form->form_kind, "subform") &&
        (!append_member(buffer, ",\"formKind\":", form->form_kind) ||
         !append_member(buffer, ",\"hostControl\":", form->host_control)))
        return false;
    return ov_text_buffer_try_append(buffer, "}");
}

}  // namespace

// Resolves the target as a form first and as a SubForm control of the main form second, so a form
// hides a control of the same name. Only a resolved target is queued, and a refusal leaves the
// queue as it was.
ov_status web_bundle_host_action(ov_execution_context *, ov_host_action_kind kind,
                                 const char *target, void *user_data, char *message,
                                 size_t capacity) {
    auto *state = static_cast<web_bundle_state *>(user_data);
    if (target == nullptr || target[0] == '\0' || state == nullptr) {
        say(message, capacity, "form or subform target is empty");
        return OV_STATUS_NOT_FOUND;
    }
    const web_bundle_form *form = web_bundle_find_form(state, target);
    const char *spelling = target;
    uint8_t targets_subform = 0;
    if (form != nullptr) {
        // With the table's spelling, calls that differ only in letter case put the same name into
        // the reply.
        spelling = form->name;
    } else {
        ov_gui_control_type type{};
        // The order matters: the runtime must exist before it is searched, and "type" means
        // something only once the control was found.
        if (state->main_form == nullptr || state->main_form->runtime == nullptr ||
            !ov_web_form_runtime_find_control(state->main_form->runtime, target, &type) ||
            type != OV_GUI_CONTROL_SUBFORM) {
            say(message, capacity, "form or subform '%s' is not part of this application", target);
            return OV_STATUS_NOT_FOUND;
        }
        targets_subform = 1;
    }
    // The limit comes first: a slot that has filled the queue learns so even when it repeats an
    // action that is already there.
    if (state->action_count >= WEB_BUNDLE_MAX_ACTIONS) {
        say(message, capacity, "too many form actions in one slot invocation");
        return OV_STATUS_BUSY;
    }
    // The whole queue is searched, not just its last entry: show A, hide A, show A leaves two
    // actions, show then hide. A repeat still reports success.
    for (uint32_t i = 0; i < state->action_count; ++i) {
        const web_bundle_action &queued = state->actions[i];
        if (queued.kind == kind && queued.targets_subform == targets_subform &&
            ov_ascii_iequal(queued.target, spelling))
            return OV_STATUS_OK;
    }
    // The queue outlives this call while "target" belongs to the caller, so it keeps a heap copy,
    // which web_bundle_clear_actions frees.
    char *copy = ov_try_strdup(spelling, "");
    if (copy == nullptr)
        return OV_STATUS_OUT_OF_MEMORY;
    // The limit check above keeps the index within the array, and the count grows only once the
    // copy exists.
    state->actions[state->action_count++] = {kind, copy, targets_subform};
    return OV_STATUS_OK;
}

// Leaves the queue as it is; emptying it is up to web_bundle_clear_actions. A false can leave part
// of the member in the reply, which is then not valid JSON.
bool web_bundle_response_add_actions(void *user_data, ov_text_buffer *reply) {
    const auto *state = static_cast<const web_bundle_state *>(user_data);
    if (state->action_count == 0)
        return true;
    bool built = ov_text_buffer_try_append(reply, ",\"actions\":[");
    for (uint32_t i = 0; built && i < state->action_count; ++i) {
        // The comma goes before every action but the first, and the first failed append ends the
        // loop.
        built = (i == 0 || ov_text_buffer_try_append(reply, ",")) &&
                append_action(reply, state, state->actions[i]);
    }
    return built && ov_text_buffer_try_append(reply, "]");
}

// Resets each used slot along with the count, so no freed pointer stays behind and a second call
// does nothing.
void web_bundle_clear_actions(web_bundle_state *state) {
    for (uint32_t i = 0; i < state->action_count; ++i) {
        std::free(state->actions[i].target);
        state->actions[i] = web_bundle_action{};
    }
    state->action_count = 0;
}
