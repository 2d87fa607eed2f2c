// The server side of one compiled form shown in the browser: its controls with the property
// values last agreed with the page, the MAPs that slot routines see as sender and form, the
// form's slot dispatcher and its automatic widget variables. The page talks to it in JSON text
// messages (handle_message); the runner, which decodes a message to pick the runtime it is for,
// hands the decoded MAP on (handle_value) with the members it adds to the reply.
//
// A runtime is used only on the thread that owns its session. It enters the session's
// execution context around every piece of work on values and leaves it around slot calls.
#pragma once

#include <cstdint>
#include <cstdio>

#include "forms/gui_schema.h"
#include "runtime/value.h"
#include "web/web_host.h"

struct ov_vm_session;
struct ov_form_resource;
struct ov_web_form_runtime;

inline constexpr uint32_t OV_WEB_FORM_ABI_VERSION = 0x00010002u;

// Caller-owned; ov_web_form_config_init fills the defaults.
struct ov_web_form_config {
    uint32_t size;         // the record's size; a smaller record is refused
    uint32_t abi_version;  // major 1, minor at most 2
    uint64_t patch_limit;  // most patches one reply may carry; 0 is refused
    uint8_t trace;         // 1: trace lines to `log`
    FILE *log;             // borrowed; NULL: standard error
};

// Patch limit 4096, trace off, standard error. Returns `config`; NULL stays NULL.
ov_web_form_config *ov_web_form_config_init(ov_web_form_config *config);
uint32_t ov_web_form_abi_version(void);
bool ov_web_form_abi_is_compatible(uint32_t version);

struct ov_web_form_runtime_info {
    uint32_t size;                // set by the caller; at least this record's size
    const char *form_name;        // borrowed from the runtime
    const char *slots_module;     // borrowed
    const char *root_control_id;  // borrowed; "" when there is none
    uint64_t control_count;
    uint64_t binding_count;
    uint64_t messages_handled;
    uint64_t events_dispatched;
    uint8_t initialized;
    uint8_t closed;
};

// A new runtime over the session and a verified resource, or NULL with the error filled.
// `config` NULL means the defaults. The session must outlive the runtime.
[[nodiscard]] ov_web_form_runtime *ov_web_form_runtime_create(ov_vm_session *session,
                                                              const ov_form_resource *resource,
                                                              const ov_web_form_config *config,
                                                              ov_web_error *error);
void ov_web_form_runtime_destroy(ov_web_form_runtime *runtime);  // NULL ignored
bool ov_web_form_runtime_get_info(const ov_web_form_runtime *runtime,
                                  ov_web_form_runtime_info *info);
// True and the control's type when a control id equals `id` ASCII case-insensitively.
bool ov_web_form_runtime_find_control(const ov_web_form_runtime *runtime, const char *id,
                                      ov_gui_control_type *type);
// Answers "__zarno/image/..." paths from the form's Image variables; false otherwise.
bool ov_web_form_runtime_resolve_asset(ov_web_form_runtime *runtime, const char *path,
                                       ov_web_asset *asset);
// Handles one page message (`length` bytes, not necessarily NUL-terminated). 0 with a reply
// (form.init, form.patch or form.error; system heap, freed by ov_web_form_response_free);
// any other status means no reply, the error filled, and the channel to be closed.
[[nodiscard]] uint32_t ov_web_form_runtime_handle_message(ov_web_form_runtime *runtime,
                                                          const char *message, uint64_t length,
                                                          char **reply, uint64_t *reply_length,
                                                          ov_web_error *error);
// Members a caller adds to every reply of one message (form.init, form.patch and form.error
// alike), written before the reply's closing brace: `append` adds ,"name":value pairs to the
// reply's text. When it returns false (memory ran out) what it wrote is dropped and the reply
// goes without it.
struct ov_web_form_reply_members {
    bool (*append)(void *user_data, ov_text_buffer *reply);
    void *user_data;
};
// ov_web_form_runtime_handle_message for a message the caller has decoded already: `message`
// is a value of the session's runtime, borrowed for the call (the caller releases it, inside
// the session's context). `members` may be NULL.
[[nodiscard]] uint32_t ov_web_form_runtime_handle_value(ov_web_form_runtime *runtime,
                                                        const ov_value *message,
                                                        const ov_web_form_reply_members *members,
                                                        char **reply, uint64_t *reply_length,
                                                        ov_web_error *error);
void ov_web_form_response_free(char *reply);
