// The runner's side of the web host: the bundle's files under "resources/web/" as assets, and
// each page message handed to the raw bridge routine as one STRING whose result's text is the
// reply. A routine that raises answers an error object; the channel stays open.
#include <cstdlib>
#include <cstring>
#include <new>

#include "host/bundle.h"
#include "runtime/runtime.h"
#include "runtime/value.h"
#include "vm/vm.h"
#include "vm/vm_session.h"
#include "web/web_bundle.h"

namespace {

constexpr char kWebFolder[] = "resources/web/";
constexpr size_t kWebFolderLength = sizeof kWebFolder - 1;

uint32_t raw_bridge(web_bundle_state *state, const char *message, uint64_t length, char **reply,
                    uint64_t *reply_length, ov_web_error *error) {
    ov_execution_context *context = ov_vm_session_context(state->session);
    ov_status entered = ov_execution_context_enter(context);
    if (entered != OV_STATUS_OK) {
        ov_web_internal_error_set(error, OV_WEB_BRIDGE_ERROR, "OVW8009",
                                  "cannot enter Zarno web session context: %s",
                                  ov_runtime_status_name(entered));
        return OV_WEB_BRIDGE_ERROR;
    }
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
        text = formed != nullptr ? wf_strdup(formed) : nullptr;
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
    // Messages of a bundle with forms belong to the web form runtime, which this build does
    // not carry; the runner refuses such bundles before the host starts.
    if (state == nullptr || state->session == nullptr || reply == nullptr ||
        reply_length == nullptr || state->bridge == nullptr || state->form_count != 0) {
        ov_web_internal_error_set(error, OV_WEB_INVALID_ARGUMENT, "OVW8001",
                                  "invalid Zarno web bridge invocation");
        return OV_WEB_INVALID_ARGUMENT;
    }
    return raw_bridge(state, message, length, reply, reply_length, error);
}

char *web_bundle_error_response(const char *code, const char *message) {
    char *quoted_code = ov_web_internal_json_string(code, std::strlen(code));
    char *quoted_message = ov_web_internal_json_string(message, std::strlen(message));
    char *out = nullptr;
    if (quoted_code != nullptr && quoted_message != nullptr) {
        const size_t size = std::strlen(quoted_code) + std::strlen(quoted_message) + 40;
        out = static_cast<char *>(std::malloc(size));
        if (out != nullptr)
            std::snprintf(out, size, "{\"type\":\"error\",\"code\":%s,\"message\":%s}", quoted_code,
                          quoted_message);
    }
    std::free(quoted_code);
    std::free(quoted_message);
    return out;
}
