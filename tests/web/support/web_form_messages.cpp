/*
 * Sends messages straight to the runtime's handler and turns the outcome into strings that tests
 * can compare. send_form_message() builds on send_form_bytes(), and reply_member() then picks one
 * member out of the text it returned.
 */
#include "web/support/web_form_messages.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "forms/support/form_source.h"
#include "runtime/json.h"

namespace web_test {

form_reply send_form_bytes(const web_form_fixture &f, const std::string &bytes) {
    form_reply result;
    char *text = nullptr;
    uint64_t length = 0;
    ov_web_error error;
    ov_web_error_init(&error);
    result.status = ov_web_form_runtime_handle_message(f.runtime(), bytes.data(), bytes.size(),
                                                       &text, &length, &error);
    // The presence of a reply, not the status, decides which text the test sees. Both the reply
    // and the error record are released afterwards.
    if (text != nullptr) {
        result.text.assign(text, length);
    } else {
        result.text = std::string("<no reply> ") + error.code + " " +
                      (error.message != nullptr ? error.message : "");
    }
    ov_web_form_response_free(text);
    ov_web_error_free(&error);
    return result;
}

std::string send_form_message(const web_form_fixture &f, const std::string &message) {
    const form_reply result = send_form_bytes(f, form_test::json_text(message));
    EXPECT_EQ(result.status, 0u) << result.text;
    return result.text;
}

std::string reply_member(const web_form_fixture &f, const std::string &reply, const char *key) {
    std::string text = "<not JSON>";
    f.entered([&] {
        ov_value decoded = ov_value_null();
        if (!ov_json_decode_value(reply.c_str(), &decoded, nullptr)) {
            return;
        }
        // The member found is lent by the decoded map, so it is encoded before that map is
        // released. If encoding fails, the text stays "<not JSON>".
        const ov_value *found = ov_map_get_text(&decoded, key);
        char *encoded = nullptr;
        if (found == nullptr) {
            text = "<absent>";
        } else if (ov_json_encode_value(found, &encoded, nullptr)) {
            text = encoded;
        }
        free(encoded);
        ov_value_release(&decoded);
    });
    return text;
}

}  // namespace web_test
