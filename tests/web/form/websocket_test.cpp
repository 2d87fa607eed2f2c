// WebSocketClient controls: the client value built from the control's properties, and the
// automatic connection to a node ws server before the form is shown.
#include <gtest/gtest.h>

#include <string>

#include "network/support/ws_client_support.h"
#include "network/support/ws_peers.h"
#include "network/websocket/websocket.h"
#include "vm/vm_session.h"
#include "web/support/web_form_fixture.h"

namespace {

using web_test::value_text;
using web_test::web_form_fixture;
using web_test::web_form_options;

const char kSlots[] = "MODULE app.slots\n";

std::string form_with_client(const std::string &properties) {
    return "{'formatVersion': 1, 'name': 'MainForm', 'slotsModule': 'app.slots', "
           "'id': 'mainWindow', 'type': 'Window', 'children': [{'id': 'feed', "
           "'type': 'WebSocketClient', 'properties': {" +
           properties + "}}]}";
}

// A member of the form's client variable as text.
std::string client_member(const web_form_fixture &f, const char *name) {
    std::string text = "<none>";
    f.entered([&] {
        ov_value client = ov_value_null();
        if (ov_vm_session_get_public(f.session(), "app.slots", "feed", &client, nullptr) ==
                OV_VM_SESSION_OK &&
            zarno_websocket_value_is(&client)) {
            ov_value member = ov_value_null();
            if (zarno_websocket_get_member(&client, name, &member, nullptr)) {
                text = value_text(&member);
            }
            ov_value_release(&member);
        }
        ov_value_release(&client);
    });
    return text;
}

TEST(WebFormWebSocket, SettingsBecomeTheClientSpecification) {
    const struct {
        const char *properties;
        const char *refusal;  // prefix of the creation error, NULL when the form is made
    } cases[] = {
        // Out-of-range numbers fall back to the defaults instead of reaching the client.
        {"'url': '', 'connectTimeout': 0, 'pingInterval': -5, 'maxReconnectAttempts': -1", nullptr},
        {"'url': '', 'connectTimeout': -5, 'reconnectDelay': 0", nullptr},
        {"'url': '', 'autoConnect': false", nullptr},
        {"'url': '', 'queueLimit': 200000",
         "cannot initialize WebSocket variable app.slots::feed: "},
        {"'url': '', 'maxMessageBytes': 268435457",
         "cannot initialize WebSocket variable app.slots::feed: "},
        {"'url': 'http://127.0.0.1/'", "cannot initialize WebSocket variable app.slots::feed: "},
        // Creation never connects; the form does, and a failed connection refuses the form.
        {"'url': '', 'autoConnect': true",
         "cannot auto-connect WebSocket variable app.slots::feed: "},
    };
    for (const auto &c : cases) {
        web_form_fixture f(form_with_client(c.properties), kSlots,
                           web_form_options{.create = false});
        const bool created = f.create() != nullptr;
        if (c.refusal == nullptr) {
            EXPECT_TRUE(created) << c.properties << ": " << f.error_message();
            EXPECT_EQ(client_member(f, "State"), "closed") << c.properties;
            EXPECT_EQ(client_member(f, "Id"), "feed");
            continue;
        }
        EXPECT_FALSE(created) << c.properties;
        EXPECT_EQ(f.error().status, OV_WEB_BRIDGE_ERROR);
        EXPECT_STREQ(f.error().code, "OVW8209");
        EXPECT_EQ(f.error_message().rfind(c.refusal, 0), 0u) << f.error_message();
        EXPECT_GT(f.error_message().size(), std::string(c.refusal).size());
    }
}

TEST(WebFormWebSocket, AutoConnectOpensTheClientBeforeTheFormIsShown) {
    if (!zt::node_ws_available()) {
        GTEST_SKIP() << "node and the ws package are not installed";
    }
    zt::ws_node_peer peer;
    ASSERT_TRUE(peer.ready());
    web_form_fixture f(form_with_client("'url': '" + peer.url("/") +
                                        "', 'subprotocols': 'notes.v1', 'autoConnect': true, "
                                        "'connectTimeout': 5000"),
                       kSlots);
    ASSERT_NE(f.runtime(), nullptr);
    EXPECT_EQ(client_member(f, "IsConnected"), ".T.");
    EXPECT_EQ(client_member(f, "Protocol"), "notes.v1");
    EXPECT_EQ(client_member(f, "Url"), peer.url("/"));

    // A form made again over the same session keeps the connected client.
    ASSERT_NE(f.create(), nullptr);
    EXPECT_EQ(client_member(f, "IsConnected"), ".T.");
}

}  // namespace
