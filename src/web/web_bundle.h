// The run state of one web-gui bundle and the callbacks through which the web host reaches it.
// The runner (web_bundle_run.cpp) builds the state; the forms table (web_bundle_forms.cpp) gives
// each compiled form its web form runtime; the routing (web_bundle_routes.cpp) serves the
// bundle's assets and passes the page's messages to a form or to the raw bridge routine; the
// action queue (web_bundle_actions.cpp) carries SHOWFORM, HIDEFORM and CLOSEFORM to the page.
//
// Everything here runs on the thread that called ov_web_bundle_run, which owns the machine.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "runner/application.h"
#include "runtime/runtime.h"
#include "vm/linker.h"
#include "vm/vm.h"
#include "vm/vm_session.h"
#include "web/form/web_form_runtime.h"
#include "web/web_host.h"

struct ov_bundle;
struct ov_form_resource;

// One compiled form of the bundle; every member is owned by the table.
struct web_bundle_form {
    char *name;           // the resource's form name
    char *resource_path;  // the bundle entry path of the resource
    char *form_kind;      // "window" or "subform" (the root's "formKind", "window" when empty)
    char *host_control;   // the root's "hostControl", "" when it has none
    ov_form_resource *resource;
    ov_web_form_runtime *runtime;
};

// A SHOWFORM, HIDEFORM or CLOSEFORM call waiting for the reply of the message it ran in.
struct web_bundle_action {
    uint32_t kind;            // ov_host_action_kind
    char *target;             // the table's spelling of a form name, or the control id as given
    uint8_t targets_subform;  // 1: a SubForm control of the main form
};

// One slot call may queue at most this many actions: the queue lives in the run state and a
// slot that loops over SHOWFORM must fail instead of growing the reply without bound.
inline constexpr uint32_t WEB_BUNDLE_MAX_ACTIONS = 32;

struct web_bundle_state {
    ov_bundle *bundle = nullptr;         // borrowed
    ov_vm_session *session = nullptr;    // owned by the run
    ov_vm_callback *bridge = nullptr;    // the raw bridge routine, or none
    // Entries under "resources/web/", keyed by the rest of their path (borrowed from the
    // bundle), so that a request finds its asset without walking the entry list.
    std::unordered_map<std::string_view, uint64_t> assets;
    ov_web_form_config form_config{};
    // The forms table: empty for a bundle without the form runtime, whose messages then go to
    // the raw bridge.
    web_bundle_form *forms = nullptr;
    uint64_t form_count = 0;
    web_bundle_form *main_form = nullptr;  // an entry of `forms`
    web_bundle_action actions[WEB_BUNDLE_MAX_ACTIONS] = {};
    uint32_t action_count = 0;
};

// Everything one run owns; zarno_web_bundle_teardown releases it in reverse order.
struct web_bundle_run {
    web_bundle_state state;
    ov_application application{};  // its session is state.session
    ov_vm_session_error session_error{};
    bool handler_installed = false;
    ov_web_host *host = nullptr;
};

// ---- web_bundle_run.cpp
// Links the bundle's modules, opens the session, publishes the databases, loads the forms with
// the host-action handler, runs the entry routine and resolves the bridge: a run up to the
// host. `vm_config` NULL means its defaults; `config` is the settled web configuration; the
// bundle's web assets are indexed at the end. *started is false when the entry routine
// ended the run with its exit code (then in *exit_status). The caller tears down in any case.
[[nodiscard]] uint32_t zarno_web_bundle_prepare(web_bundle_run *run, ov_bundle *bundle,
                                                const ov_vm_config *vm_config,
                                                const ov_web_config *config,
                                                uint32_t *exit_status, bool *started,
                                                ov_web_error *error);
// Releases what the run holds; returns `status`, or 13 when the session or the machine could
// not be destroyed after a run that had gone through.
uint32_t zarno_web_bundle_teardown(web_bundle_run *run, uint32_t status, ov_web_error *error);

// ---- web_bundle_forms.cpp
// The index of the first resource entry whose path equals `path` and whose data is present or
// empty; false when there is none.
bool web_bundle_find_entry(const ov_bundle *bundle, const char *path, uint64_t *index);
// The first entry of the forms table whose name is `name`, ASCII letters in either case, or NULL.
web_bundle_form *web_bundle_find_form(const web_bundle_state *state, const char *name);
// Builds the forms table of the bundle's compiled forms and checks the main form and the
// subform hosts. A failure frees the table.
[[nodiscard]] uint32_t web_bundle_load_forms(web_bundle_state *state, ov_web_error *error);
// Opens the entry's resource (unless it already has one) and gives it a new runtime, replacing
// and destroying the one it had.
[[nodiscard]] uint32_t web_bundle_create_form_runtime(web_bundle_state *state,
                                                      web_bundle_form *entry, ov_web_error *error);
// Frees the queued actions, then every entry's runtime, resource and texts, then the table.
void web_bundle_free_forms(web_bundle_state *state);

// ---- web_bundle_actions.cpp
// The session's host-action handler: queues a form or SubForm action, or refuses it.
ov_status web_bundle_host_action(ov_execution_context *context, ov_host_action_kind kind,
                                 const char *target, void *state, char *message,
                                 size_t capacity);
// Writes the queued actions as the member ,"actions":[...] of a reply the form runtime is
// building (nothing when none is queued): the `append` of the runtime's reply members, with
// the run state as user data. False when memory runs out.
bool web_bundle_response_add_actions(void *state, ov_text_buffer *reply);
void web_bundle_clear_actions(web_bundle_state *state);

// ---- web_bundle_routes.cpp
// Indexes the bundle's resources under "resources/web/". False when memory runs out.
bool zarno_web_bundle_index_assets(web_bundle_state *state);

bool web_bundle_asset_provider(void *state, const char *path, ov_web_asset *asset);
uint32_t web_bundle_message_handler(void *state, const char *message, uint64_t length,
                                    char **reply, uint64_t *reply_length, ov_web_error *error);
// {"type":"error","code":CODE,"message":MESSAGE} with both texts JSON-quoted, or NULL.
char *web_bundle_error_response(const char *code, const char *message);
// {"type":"form.error","sequence":N,"code":CODE,"message":MESSAGE}, or NULL.
char *web_bundle_form_error_response(uint64_t sequence, const char *code, const char *message,
                                     uint64_t *reply_length);
