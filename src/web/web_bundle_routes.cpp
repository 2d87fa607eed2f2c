// The runner's side of the web host: the images of Image controls and the bundle's files under
// "resources/web/" as assets, and each page message handed either to the web form runtime of
// the form it names or, in a bundle without forms, to the raw bridge routine as one STRING
// whose result's text is the reply. A routine that raises answers an error object, a message
// the runner cannot route a form.error; either way the channel stays open.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "host/bundle.h"
#include "runtime/json.h"
#include "runtime/platform/platform.h"
#include "runtime/platform/text_copy.h"
#include "runtime/runtime.h"
#include "runtime/value.h"
#include "vm/vm.h"
#include "vm/vm_session.h"
#include "web/web_bundle.h"

namespace {

constexpr char kWebFolder[] = "resources/web/";
constexpr size_t kWebFolderLength = sizeof kWebFolder - 1;

// `head`, then "code":CODE,"message":MESSAGE} with both texts JSON-quoted (system heap), or
// NULL; *length (when given) receives its length.
char *error_object(const char *head, const char *code, const char *message, uint64_t *length) {
    char *quoted_code = ov_web_internal_json_string(code, std::strlen(code));
    char *quoted_message = ov_web_internal_json_string(message, std::strlen(message));
    char *out = nullptr;
    if (quoted_code != nullptr && quoted_message != nullptr) {
        const size_t size =
            std::strlen(head) + std::strlen(quoted_code) + std::strlen(quoted_message) + 24;
        out = static_cast<char *>(std::malloc(size));
        if (out != nullptr) {
            const int written = std::snprintf(out, size, "%s\"code\":%s,\"message\":%s}", head,
                                              quoted_code, quoted_message);
            if (length != nullptr)
                *length = static_cast<uint64_t>(written);
        }
    }
    std::free(quoted_code);
    std::free(quoted_message);
    return out;
}

// The session's context, entered, or NULL with the error recorded (status 9).
ov_execution_context *enter_session(web_bundle_state *state, ov_web_error *error) {
    ov_execution_context *context = ov_vm_session_context(state->session);
    ov_status entered = ov_execution_context_enter(context);
    if (entered == OV_STATUS_OK)
        return context;
    ov_web_internal_error_set(error, OV_WEB_BRIDGE_ERROR, "OVW8009",
                              "cannot enter Zarno web session context: %s",
                              ov_runtime_status_name(entered));
    return nullptr;
}

uint32_t raw_bridge(web_bundle_state *state, const char *message, uint64_t length, char **reply,
                    uint64_t *reply_length, ov_web_error *error) {
    ov_execution_context *context = enter_session(state, error);
    if (context == nullptr)
        return OV_WEB_BRIDGE_ERROR;
    ov_value argument = ov_value_string_n(message, length);
    (void)ov_execution_context_leave(context);
    if (argument.kind != OV_VALUE_STRING) {
        ov_value_release(&argument);
        ov_web_internal_error_set(error, OV_WEB_INTERNAL_ERROR, "OVW8013",
                                  "cannot create Zarno web message value");
        return OV_WEB_INTERNAL_ERROR;
    }
    ov_vm_session_error session_error;
    ov_vm_session_error_init(&session_error);
    ov_vm_execution_result result =
        ov_vm_callback_invoke(state->bridge, &argument, 1, &session_error);
    ov_value_release(&argument);
    char *text = nullptr;
    if (result.ok) {
        char *formed = ov_value_to_string(&result.value);
        text = formed != nullptr ? ov_try_strdup(formed, "") : nullptr;
        ov_value_string_free(formed);
        if (text == nullptr) {
            ov_web_internal_error_set(error, OV_WEB_INTERNAL_ERROR, "OVW8013",
                                      "cannot convert Zarno bridge result to text");
        }
    } else {
        const char *code = session_error.code[0] != '\0' ? session_error.code : "OVW8009";
        char *formed = nullptr;
        const char *said = session_error.message;
        if (said == nullptr || said[0] == '\0') {
            formed = ov_value_to_string(&result.value);
            said = formed != nullptr && formed[0] != '\0' ? formed : "Zarno web bridge runtime error";
        }
        text = web_bundle_error_response(code, said);
        ov_value_string_free(formed);
        if (text == nullptr) {
            ov_web_internal_error_set(error, OV_WEB_INTERNAL_ERROR, "OVW8013",
                                      "cannot encode Zarno bridge error");
        }
    }
    ov_vm_execution_result_free(&result);
    ov_vm_session_error_free(&session_error);
    if (text == nullptr)
        return OV_WEB_INTERNAL_ERROR;
    *reply = text;
    *reply_length = std::strlen(text);
    return OV_WEB_OK;
}

uint32_t routing_error(uint64_t sequence, char **reply, uint64_t *reply_length,
                       ov_web_error *error) {
    *reply = web_bundle_form_error_response(sequence, "OVW8206",
                                            "malformed web form routing message", reply_length);
    if (*reply != nullptr)
        return OV_WEB_OK;
    ov_web_internal_error_set(error, OV_WEB_INTERNAL_ERROR, "OVW8013",
                              "cannot encode web form routing error");
    return OV_WEB_INTERNAL_ERROR;
}

// What the runner reads of a page message to route it: the type, the sequence and the form.
struct route {
    bool valid = false;
    uint64_t sequence = 0;
    bool initializes = false;  // form.initialize or form.snapshot
    web_bundle_form *form = nullptr;
    char unknown[256] = "";  // the form name no entry matched, cut to fit
};

// Picks the form of a decoded message.
void read_route(const web_bundle_state *state, const ov_value *decoded, route *out) {
    if (decoded->kind != OV_VALUE_MAP)
        return;
    const ov_value *type = ov_map_item_text(decoded, "type");
    const ov_value *sequence = ov_map_item_text(decoded, "sequence");
    const ov_value *form = ov_map_item_text(decoded, "form");
    out->valid = type != nullptr && type->kind == OV_VALUE_STRING &&
                 (sequence == nullptr ||
                  (sequence->kind == OV_VALUE_INTEGER && sequence->as.integer >= 0));
    if (!out->valid)
        return;
    if (sequence != nullptr)
        out->sequence = static_cast<uint64_t>(sequence->as.integer);
    // A type holding a NUL matches neither name: the comparison sees the whole text.
    const char *type_text = ov_value_string_data(type);
    out->initializes = std::strlen(type_text) == ov_value_string_length(type) &&
                       (ov_ascii_iequal(type_text, "form.initialize") ||
                        ov_ascii_iequal(type_text, "form.snapshot"));
    out->form = state->main_form;
    if (form != nullptr && form->kind == OV_VALUE_STRING && ov_value_string_length(form) != 0) {
        const char *name = ov_value_string_data(form);
        out->form = std::strlen(name) == ov_value_string_length(form)
                        ? web_bundle_find_form(state, name)
                        : nullptr;
        if (out->form == nullptr)
            std::snprintf(out->unknown, sizeof out->unknown,
                          "form '%s' is not part of this application", name);
    }
}

// The routed message: the runtime of its form handles the MAP decoded here, and its reply
// carries the actions its slots queued.
uint32_t routed_message(web_bundle_state *state, const route &picked, const ov_value *decoded,
                        char **reply, uint64_t *reply_length, ov_web_error *error) {
    if (!picked.valid)
        return routing_error(0, reply, reply_length, error);
    if (picked.form == nullptr) {
        *reply = web_bundle_form_error_response(picked.sequence, "OVW8211", picked.unknown,
                                                reply_length);
        if (*reply != nullptr)
            return OV_WEB_OK;
        ov_web_internal_error_set(error, OV_WEB_INTERNAL_ERROR, "OVW8013",
                                  "cannot encode unknown-form response");
        return OV_WEB_INTERNAL_ERROR;
    }
    uint32_t status = OV_WEB_OK;
    ov_web_form_runtime_info info{};
    info.size = sizeof info;
    // A closed form shown again starts from a fresh runtime, as a window opened anew would.
    if (picked.initializes && ov_web_form_runtime_get_info(picked.form->runtime, &info) &&
        info.closed) {
        status = web_bundle_create_form_runtime(state, picked.form, error);
        if (status != OV_WEB_OK && (error == nullptr || error->status == OV_WEB_OK))
            status = OV_WEB_BRIDGE_ERROR;
    }
    if (status == OV_WEB_OK) {
        const ov_web_form_reply_members actions{web_bundle_response_add_actions, state};
        status = ov_web_form_runtime_handle_value(picked.form->runtime, decoded, &actions, reply,
                                                  reply_length, error);
    }
    web_bundle_clear_actions(state);
    return status;
}

// A message of a bundle with forms, decoded once, inside the session's context (the decoded
// MAP belongs to its runtime). The context is left while the form handles the message, as its
// slots run on their own entries.
uint32_t form_message(web_bundle_state *state, const char *message, uint64_t length, char **reply,
                      uint64_t *reply_length, ov_web_error *error) {
    ov_execution_context *context = enter_session(state, error);
    if (context == nullptr)
        return OV_WEB_BRIDGE_ERROR;
    ov_value decoded = ov_value_null();
    route picked;
    // A NUL inside the bytes would end the text early and let a prefix pass for the message.
    if (std::memchr(message, '\0', length) == nullptr &&
        ov_json_decode_value(message, &decoded, nullptr))
        read_route(state, &decoded, &picked);
    (void)ov_execution_context_leave(context);
    const uint32_t status = routed_message(state, picked, &decoded, reply, reply_length, error);
    if (ov_execution_context_enter(context) == OV_STATUS_OK) {
        ov_value_release(&decoded);
        (void)ov_execution_context_leave(context);
    }
    return status;
}

}  // namespace

bool zarno_web_bundle_index_assets(web_bundle_state *state) {
    const uint64_t count = ov_bundle_entry_count(state->bundle);
    try {
        for (uint64_t i = 0; i < count; ++i) {
            ov_bundle_entry_info info{};
            if (!ov_bundle_entry_at(state->bundle, i, &info) || info.kind != OV_BUNDLE_ENTRY_RESOURCE)
                continue;
            if (std::strncmp(info.path, kWebFolder, kWebFolderLength) != 0)
                continue;
            // The first entry of a path wins, as a walk of the entries would find it.
            state->assets.emplace(std::string_view(info.path + kWebFolderLength), i);
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

bool web_bundle_asset_provider(void *user_data, const char *path, ov_web_asset *asset) {
    auto *state = static_cast<web_bundle_state *>(user_data);
    if (state == nullptr || path == nullptr)
        return false;
    for (uint64_t i = 0; i < state->form_count; ++i) {
        if (ov_web_form_runtime_resolve_asset(state->forms[i].runtime, path, asset))
            return true;
    }
    auto found = state->assets.find(std::string_view(path));
    if (found == state->assets.end())
        return false;
    uint64_t size = 0;
    const uint8_t *data = ov_bundle_entry_data(state->bundle, found->second, &size);
    if (data == nullptr && size != 0)
        return false;
    asset->data = data;
    asset->length = size;
    asset->content_type = nullptr;
    asset->cacheable = 0;
    return true;
}

uint32_t web_bundle_message_handler(void *user_data, const char *message, uint64_t length,
                                    char **reply, uint64_t *reply_length, ov_web_error *error) {
    auto *state = static_cast<web_bundle_state *>(user_data);
    if (reply != nullptr)
        *reply = nullptr;
    if (reply_length != nullptr)
        *reply_length = 0;
    if (state == nullptr || state->session == nullptr || reply == nullptr ||
        reply_length == nullptr || message == nullptr ||
        (state->bridge == nullptr && state->form_count == 0)) {
        ov_web_internal_error_set(error, OV_WEB_INVALID_ARGUMENT, "OVW8001",
                                  "invalid Zarno web bridge invocation");
        return OV_WEB_INVALID_ARGUMENT;
    }
    // With forms every message is theirs, even when the bundle names a bridge routine too.
    if (state->form_count != 0)
        return form_message(state, message, length, reply, reply_length, error);
    return raw_bridge(state, message, length, reply, reply_length, error);
}

char *web_bundle_error_response(const char *code, const char *message) {
    return error_object("{\"type\":\"error\",", code, message, nullptr);
}

char *web_bundle_form_error_response(uint64_t sequence, const char *code, const char *message,
                                     uint64_t *reply_length) {
    char head[64];
    std::snprintf(head, sizeof head, "{\"type\":\"form.error\",\"sequence\":%" PRIu64 ",",
                  sequence);
    return error_object(head, code, message, reply_length);
}
