// The run state of one web-gui bundle and the callbacks through which the web host reaches it.
// The runner (web_bundle_run.cpp) builds the state; the routing (web_bundle_routes.cpp) serves
// the bundle's assets and passes the page's messages to the bridge routine.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "web/web_host.h"

struct ov_bundle;
struct ov_vm_session;
struct ov_vm_callback;

struct web_bundle_state {
    ov_bundle *bundle = nullptr;         // borrowed
    ov_vm_session *session = nullptr;    // owned by the run
    ov_vm_callback *bridge = nullptr;    // the raw bridge routine, or none
    // Entries under "resources/web/", keyed by the rest of their path (borrowed from the
    // bundle), so that a request finds its asset without walking the entry list.
    std::unordered_map<std::string_view, uint64_t> assets;
    // Compiled forms: the web form runtime fills these; a bundle without it has none, and the
    // message handler then serves the raw bridge.
    uint64_t form_count = 0;
};

// Indexes the bundle's resources under "resources/web/". False when memory runs out.
bool zarno_web_bundle_index_assets(web_bundle_state *state);

bool web_bundle_asset_provider(void *state, const char *path, ov_web_asset *asset);
uint32_t web_bundle_message_handler(void *state, const char *message, uint64_t length,
                                    char **reply, uint64_t *reply_length, ov_web_error *error);
// {"type":"error","code":CODE,"message":MESSAGE} with both texts JSON-quoted, or NULL.
char *web_bundle_error_response(const char *code, const char *message);
