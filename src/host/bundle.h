// Application bundles (.zapp, legacy .oapp): an archive of the application
// kind (host/archive.h) whose metadata describe one application. Opening a
// bundle checks the archive, the metadata against each other and against the
// entries, and loads every bytecode module once; a bundle that opens is
// consistent, and everything else reads it through the accessors below.
//
// Metadata keys (every value is text; "exact" means byte-exact):
//
//   key                          rule
//   archive.kind                 exactly "application"
//   archive.version              "1.0" to "1.3"; gui needs 1.1 or 1.2, web-gui 1.2 or 1.3,
//                                web-gui with the form runtime 1.3
//   application.name             not empty
//   application.version          strict MAJOR.MINOR.PATCH
//   application.entry-module     not empty
//   application.entry            not empty: the entry routine
//   application.kind             "console", "gui" or "web-gui"; absent or empty: console
//   target.os                    "linux", "macos", "windows" or "portable"
//   target.arch                  "x86_64", "arm64" or "any"
//   required.capabilities        strict decimal u64 (digits only, leading zeros allowed)
//   module.count                 strict decimal, the number of module entries
//   gui.main-form                gui: not empty
//   gui.main-resource            gui: resource entry holding the compiled main form
//   gui.descriptor-resource      gui: resource entry holding the GUI descriptor
//   gui.backend                  gui: "auto", "headless", "x11" or "cocoa"
//   gui.headless-fallback,
//   gui.trace-events             gui: exactly "true" or "false"
//   web.entry-resource,
//   web.runtime-resource         web-gui: "resources/web/" + at least one byte, a resource entry
//   web.style-resource           web-gui, optional: as above when not empty
//   web.bridge-module,
//   web.bridge-routine           web-gui: both empty or both set
//   web.bridge-version           web-gui: exactly "1.0"
//   web.launch-mode              web-gui: exactly "browser"
//   web.open-browser,
//   web.exit-on-disconnect       web-gui: exactly "true" or "false"
//   web.main-form, web.main-resource, web.slots-module, web.form-bridge-version
//                                web-gui form runtime: all or none; bridge version "1.0"
//
// Capability bit 6 (value 64) is the GUI capability; both GUI kinds declare it.
//
// Every text and pointer an accessor returns is borrowed from the bundle and
// valid until ov_bundle_close. A bundle is immutable once open, so several
// threads may read it at once.
#ifndef ZARNO_HOST_BUNDLE_H
#define ZARNO_HOST_BUNDLE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "host/bundle_entry.h"

struct ov_bundle;
struct ov_vm_config;

inline constexpr uint64_t OV_BUNDLE_GUI_CAPABILITY = 64;

// Statuses; the bundle's own code of each is "OVBND9000" plus the status.
enum ov_bundle_status : uint32_t {
    OV_BUNDLE_OK = 0,
    OV_BUNDLE_INVALID_ARGUMENT = 1,
    OV_BUNDLE_IO_ERROR = 2,
    OV_BUNDLE_BAD_FORMAT = 3,
    OV_BUNDLE_CORRUPT = 4,
    OV_BUNDLE_LIMIT_EXCEEDED = 5,
    OV_BUNDLE_INVALID_MODULE = 6,
    OV_BUNDLE_LINK_ERROR = 7,
    OV_BUNDLE_EXECUTION_ERROR = 8,
    OV_BUNDLE_SIGNATURE_REQUIRED = 9,
    OV_BUNDLE_INVALID_SIGNATURE = 10,
    OV_BUNDLE_CAPABILITY_DENIED = 11,
};

// Caller-owned; ov_bundle_error_init before use, ov_bundle_error_free after.
// A later error replaces an earlier one. Archive failures keep the archive's
// own code ("OVA8002" ...).
struct ov_bundle_error {
    uint32_t size;    // set by ov_bundle_error_init
    uint32_t status;  // ov_bundle_status
    uint64_t offset;  // byte offset of the fault where one applies, else 0
    char code[16];    // "OVBND9004", an archive or database code; empty when none
    char *message;    // owned
};

ov_bundle_error *ov_bundle_error_init(ov_bundle_error *error);  // null gives null
void ov_bundle_error_free(ov_bundle_error *error);              // clears the size word too
// "ok" ... "bundle capability denied"; "unknown bundle status" above 11.
const char *ov_bundle_status_name(uint32_t status);
// "bundle: error <code>[ at byte <offset>]: <message>\n" to `stream`
// (standard error when null); nothing for a null record or status 0.
void ov_bundle_error_print(const ov_bundle_error *error, FILE *stream);
// Replaces the record's content, for the layers that run a bundle and report in its terms: the
// code is cut to 15 characters, the message kept whole ("bundle error" for a null format).
// Null record ignored.
void ov_bundle_error_set(ov_bundle_error *error, uint32_t status, uint64_t offset, const char *code,
                         const char *format, ...) __attribute__((format(printf, 5, 6)));
// ov_bundle_error_set with the bundle's own code for `status` ("OVBND9000" + status).
void ov_bundle_fail(ov_bundle_error *error, uint32_t status, uint64_t offset, const char *format,
                    ...) __attribute__((format(printf, 4, 5)));

// ---- opening ----

// True when `path` names a bundle by its suffix: longer than 4 bytes and ending in ".zapp" or
// ".oapp" in any letter case. Every command that tells bundles from modules by name asks this,
// so that a name one of them runs is never refused by another. The file is not examined.
bool ov_bundle_path_is_bundle(const char *path);
// Opens and checks the bundle file at `path`. Returns a new bundle (free with
// ov_bundle_close) or null with the error filled and nothing left allocated.
[[nodiscard]] ov_bundle *ov_bundle_open(const char *path, ov_bundle_error *error);
// As ov_bundle_open over `size` bytes at `image` (copied before the call
// returns). `origin` names the bundle in messages; null or empty gives
// "<memory-application>".
[[nodiscard]] ov_bundle *ov_bundle_open_memory(const void *image, uint64_t size, const char *origin,
                                               ov_bundle_error *error);
void ov_bundle_close(ov_bundle *bundle);  // null ignored

// ---- accessors ("" / 0 / false / null for a null bundle) ----

const char *ov_bundle_origin(const ov_bundle *bundle);
const char *ov_bundle_application_name(const ov_bundle *bundle);
const char *ov_bundle_application_version(const ov_bundle *bundle);
const char *ov_bundle_entry_module(const ov_bundle *bundle);
const char *ov_bundle_entry_routine(const ov_bundle *bundle);
const char *ov_bundle_target_operating_system(const ov_bundle *bundle);
const char *ov_bundle_target_architecture(const ov_bundle *bundle);
const char *ov_bundle_application_kind(const ov_bundle *bundle);  // "console" when unset
bool ov_bundle_is_gui_application(const ov_bundle *bundle);
bool ov_bundle_is_web_gui_application(const ov_bundle *bundle);

// The gui. values ("" when absent) and the two flags parsed at open.
const char *ov_bundle_gui_main_form(const ov_bundle *bundle);
const char *ov_bundle_gui_main_resource(const ov_bundle *bundle);
const char *ov_bundle_gui_descriptor_resource(const ov_bundle *bundle);
const char *ov_bundle_gui_backend(const ov_bundle *bundle);
bool ov_bundle_gui_allow_headless_fallback(const ov_bundle *bundle);
bool ov_bundle_gui_trace_events(const ov_bundle *bundle);

// The web. values ("" when absent) and the two flags parsed at open.
const char *ov_bundle_web_entry_resource(const ov_bundle *bundle);
const char *ov_bundle_web_runtime_resource(const ov_bundle *bundle);
const char *ov_bundle_web_style_resource(const ov_bundle *bundle);
const char *ov_bundle_web_bridge_module(const ov_bundle *bundle);
const char *ov_bundle_web_bridge_routine(const ov_bundle *bundle);
const char *ov_bundle_web_bridge_version(const ov_bundle *bundle);
const char *ov_bundle_web_launch_mode(const ov_bundle *bundle);
const char *ov_bundle_web_main_form(const ov_bundle *bundle);
const char *ov_bundle_web_main_resource(const ov_bundle *bundle);
const char *ov_bundle_web_slots_module(const ov_bundle *bundle);
const char *ov_bundle_web_form_bridge_version(const ov_bundle *bundle);
bool ov_bundle_web_open_browser(const ov_bundle *bundle);
bool ov_bundle_web_exit_on_disconnect(const ov_bundle *bundle);
bool ov_bundle_web_has_form_runtime(const ov_bundle *bundle);  // web.main-form not empty

uint64_t ov_bundle_required_capabilities(const ov_bundle *bundle);
// The 32-byte archive id and signing id.
const uint8_t *ov_bundle_id(const ov_bundle *bundle);
const uint8_t *ov_bundle_signing_id(const ov_bundle *bundle);
// 64 lowercase hex digits and a NUL into out[65]; "" for a null bundle.
void ov_bundle_id_hex(const ov_bundle *bundle, char out[65]);
void ov_bundle_signing_id_hex(const ov_bundle *bundle, char out[65]);
bool ov_bundle_is_signed(const ov_bundle *bundle);
const char *ov_bundle_signature_algorithm(const ov_bundle *bundle);  // "" when unsigned
const char *ov_bundle_signer_name(const ov_bundle *bundle);          // "" when unsigned

// Not gui, and no entry path begins with "native/": runs on any host.
bool ov_bundle_is_portable(const ov_bundle *bundle);
// Portable, or target.os "portable" or this host's system id and target.arch
// "any" or this host's architecture. The capability mask plays no part.
bool ov_bundle_can_run_on_current_platform(const ov_bundle *bundle);

// Entries in archive order (byte order of their paths): an index is stable
// for the life of the bundle.
uint64_t ov_bundle_entry_count(const ov_bundle *bundle);
// Clears *info, then describes entry `index`; false without a bundle or
// description, or for an index out of range.
bool ov_bundle_entry_at(const ov_bundle *bundle, uint64_t index, ov_bundle_entry_info *info);
// The entry's bytes inside the bundle and their count in *size_out (when
// given); null and 0 for a bad index.
const uint8_t *ov_bundle_entry_data(const ov_bundle *bundle, uint64_t index, uint64_t *size_out);
// Writes the entry's bytes to `destination` atomically.
[[nodiscard]] bool ov_bundle_extract_entry(const ov_bundle *bundle, uint64_t index,
                                           const char *destination, ov_bundle_error *error);

// The index of the entry at exactly `path` in *index_out; false when the bundle has none.
bool ov_bundle_find_entry(const ov_bundle *bundle, const char *path, uint64_t *index_out);

// Entries the layers above read: the service autostart file of a console bundle and the
// database components the application declares.
inline constexpr char OV_BUNDLE_AUTOSTART_PATH[] = "resources/service/autostart.conf";
inline constexpr char OV_BUNDLE_DATABASE_COMPONENTS_PATH[] = "resources/database/components.conf";

// An entry at exactly "resources/database/components.conf" exists.
bool bundle_has_database_components(const ov_bundle *bundle);

// ---- verification ----

// Judges a signed bundle: true when the signature over `signing_id` (32
// bytes) is trusted. Everything is borrowed for the call. `message`
// (capacity 256, zeroed before the call) may receive a reason for a refusal.
typedef bool (*ov_bundle_trust_provider)(const ov_bundle *bundle, const uint8_t *signing_id,
                                         const char *algorithm, const char *signer,
                                         const uint8_t *signature, uint64_t signature_length,
                                         void *user_data, char *message, size_t message_capacity);

// What ov_bundle_verify demands of a bundle.
//
// The two signature bytes mean different things: require_signature asks only
// that a signature be PRESENT; verify_signature asks that it be EXAMINED,
// which only a trust provider can do (asking without one fails). A signed
// bundle checked with neither verify_signature nor a provider passes WITHOUT
// ITS SIGNATURE BEING EXAMINED: the container never checks signatures, so the
// default policy accepts every bundle that opened. A tool that relies on a
// signature sets a trust provider, which is asked whenever it is set.
struct ov_bundle_verify_policy {
    uint32_t size;                            // sizeof(ov_bundle_verify_policy); smaller is refused
    uint8_t require_signature;                // 1: an unsigned bundle is refused
    uint8_t verify_signature;                 // 1: a trust provider must accept the signature
    uint64_t allowed_capabilities;            // required capabilities must lie inside (default all)
    ov_bundle_trust_provider trust_provider;  // null: none
    void *trust_user_data;
};

// Defaults: nothing required or verified, every capability allowed, no provider.
ov_bundle_verify_policy *ov_bundle_verify_policy_init(ov_bundle_verify_policy *policy);
// True when `bundle` meets `policy` (null: the defaults).
[[nodiscard]] bool ov_bundle_verify(const ov_bundle *bundle, const ov_bundle_verify_policy *policy,
                                    ov_bundle_error *error);

// ---- creation ----

// A bytecode module file; `size` must cover the record.
struct ov_bundle_module_spec {
    uint32_t size;
    const char *path;
};

// A package (.zpkg): its module always, its resources and native files (for
// the bundle's target) when asked.
struct ov_bundle_package_spec {
    uint32_t size;
    const char *path;
    uint8_t include_resources;
    uint8_t include_native_files;
};

// A resource file placed at "resources/" + `bundle_path`.
struct ov_bundle_resource_spec {
    uint32_t size;
    const char *source_path;
    const char *bundle_path;  // relative path
};

// A native file placed at "native/<target os>-<target arch>/" + `bundle_path`.
struct ov_bundle_native_spec {
    uint32_t size;
    const char *source_path;
    const char *bundle_path;  // relative path
};

// Signs a bundle being built. Called once with `output` null and `capacity`
// 0 to learn the size, then once with a buffer of that size; must return the
// same size both times. `signing_id`: the 32 bytes to sign. `message`
// (capacity 256, zeroed before each call) may receive a reason for a failure.
// Returns the signature's size, 0 for failure.
typedef uint64_t (*ov_bundle_signing_provider)(const uint8_t *signing_id, const char *algorithm,
                                               const char *signer, uint8_t *output,
                                               uint64_t capacity, void *user_data, char *message,
                                               size_t message_capacity);

// Caller-owned, read during ov_bundle_create only; every text borrowed.
struct ov_bundle_create_options {
    uint32_t size;  // sizeof(ov_bundle_create_options)
    const char *application_name;
    const char *application_version;
    const char *entry_module;
    const char *entry_routine;  // "Main"
    const char *target_os;      // "macos": without native files a console bundle is
    const char *target_arch;    // "arm64"  portable, and ids must not follow the build host
    const ov_bundle_module_spec *modules;
    uint64_t module_count;
    const ov_bundle_package_spec *packages;
    uint64_t package_count;
    const ov_bundle_resource_spec *resources;
    uint64_t resource_count;
    const ov_bundle_native_spec *native_files;
    uint64_t native_file_count;
    const char *signature_algorithm;
    const char *signer_name;
    const uint8_t *signature;  // a direct signature, or
    uint64_t signature_length;
    ov_bundle_signing_provider signing_provider;  // a provider; never both
    void *signing_user_data;
    const char *application_kind;  // "console"
    const char *gui_main_form;
    const char *gui_main_resource;
    const char *gui_descriptor_resource;
    const char *gui_backend;  // "auto"
    uint8_t gui_headless_fallback;
    uint8_t gui_trace_events;
    const char *web_entry_resource;
    const char *web_runtime_resource;
    const char *web_style_resource;
    const char *web_bridge_module;
    const char *web_bridge_routine;
    const char *web_bridge_version;  // "1.0"
    const char *web_launch_mode;     // "browser"
    uint8_t web_open_browser;        // 1
    uint8_t web_exit_on_disconnect;  // 1
    const char *web_main_form;
    const char *web_main_resource;
    const char *web_slots_module;
    const char *web_form_bridge_version;
};

ov_bundle_create_options *ov_bundle_create_options_init(ov_bundle_create_options *options);

// Builds a bundle from `options` and writes it to `output_path` atomically.
// A bundle carrying "resources/service/autostart.conf" also carries the
// service guard module. Nothing is written on failure.
[[nodiscard]] bool ov_bundle_create(const ov_bundle_create_options *options,
                                    const char *output_path, ov_bundle_error *error);

// Writes a copy of the bundle at `input`, signed with the given signature, to
// `output` atomically; the archive id stays. Metadata and entries are not
// checked again.
[[nodiscard]] bool ov_bundle_attach_signature(const char *input, const char *output,
                                              const char *algorithm, const char *signer,
                                              const uint8_t *signature, uint64_t signature_length,
                                              ov_bundle_error *error);

#endif  // ZARNO_HOST_BUNDLE_H
