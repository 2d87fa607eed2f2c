// Reading an opened bundle. Every accessor tolerates a null bundle and gives
// "" for a value that is absent, so callers never test for null texts.
#include <string.h>

#include "host/bundle.h"
#include "host/bundle_internal.h"
#include "runtime/platform/platform.h"

namespace {

// Answers questions about an opened bundle from three sources: metadata texts that meta looks up
// by key on each call, flags and a capability mask already stored as fields of the bundle, and the
// archive's own ids, flags and entry table. The GUI tests build on the application kind, and the
// platform test builds on the portability test. Nothing here changes the bundle, and returned
// texts point into it or at string literals, so callers must not free them. An absent key and a
// key with an empty value look the same to callers.
const char *meta(const ov_bundle *bundle, const char *key) {
    if (bundle == nullptr)
        return "";
    const char *value = ov_archive_metadata_get(bundle->archive, key);
    return value != nullptr ? value : "";
}

bool starts_with(const char *text, const char *prefix) {
    // strncmp stops at the end of a shorter text, so "nat" against "native/" is a plain mismatch
    // and nothing past its NUL is read.
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

}  // namespace

const char *ov_bundle_origin(const ov_bundle *bundle) {
    // The archive pointer itself is not tested, here or below: an open bundle must have one.
    return bundle != nullptr && bundle->archive->origin != nullptr ? bundle->archive->origin : "";
}

const char *ov_bundle_application_name(const ov_bundle *bundle) {
    return meta(bundle, "application.name");
}

const char *ov_bundle_application_version(const ov_bundle *bundle) {
    return meta(bundle, "application.version");
}

const char *ov_bundle_entry_module(const ov_bundle *bundle) {
    return meta(bundle, "application.entry-module");
}

const char *ov_bundle_entry_routine(const ov_bundle *bundle) {
    return meta(bundle, "application.entry");
}

const char *ov_bundle_target_operating_system(const ov_bundle *bundle) {
    return meta(bundle, "target.os");
}

const char *ov_bundle_target_architecture(const ov_bundle *bundle) {
    return meta(bundle, "target.arch");
}

const char *ov_bundle_application_kind(const ov_bundle *bundle) {
    // Needed although meta accepts null: its "" would otherwise turn into "console" below, and a
    // null bundle would pass for a console application.
    if (bundle == nullptr)
        return "";
    const char *kind = meta(bundle, "application.kind");
    return kind[0] != '\0' ? kind : "console";
}

bool ov_bundle_is_gui_application(const ov_bundle *bundle) {
    // The whole text must match, so "web-gui" is not a GUI application here, and the "" of a null
    // bundle matches neither kind.
    return strcmp(ov_bundle_application_kind(bundle), "gui") == 0;
}

bool ov_bundle_is_web_gui_application(const ov_bundle *bundle) {
    return strcmp(ov_bundle_application_kind(bundle), "web-gui") == 0;
}

const char *ov_bundle_gui_main_form(const ov_bundle *bundle) {
    return meta(bundle, "gui.main-form");
}

const char *ov_bundle_gui_main_resource(const ov_bundle *bundle) {
    return meta(bundle, "gui.main-resource");
}

const char *ov_bundle_gui_descriptor_resource(const ov_bundle *bundle) {
    return meta(bundle, "gui.descriptor-resource");
}

const char *ov_bundle_gui_backend(const ov_bundle *bundle) {
    return meta(bundle, "gui.backend");
}

bool ov_bundle_gui_allow_headless_fallback(const ov_bundle *bundle) {
    // Reads the field filled when the bundle was opened; the metadata text is not parsed again.
    return bundle != nullptr && bundle->gui_headless_fallback != 0;
}

bool ov_bundle_gui_trace_events(const ov_bundle *bundle) {
    return bundle != nullptr && bundle->gui_trace_events != 0;
}

const char *ov_bundle_web_entry_resource(const ov_bundle *bundle) {
    return meta(bundle, "web.entry-resource");
}

const char *ov_bundle_web_runtime_resource(const ov_bundle *bundle) {
    return meta(bundle, "web.runtime-resource");
}

const char *ov_bundle_web_style_resource(const ov_bundle *bundle) {
    return meta(bundle, "web.style-resource");
}

const char *ov_bundle_web_bridge_module(const ov_bundle *bundle) {
    return meta(bundle, "web.bridge-module");
}

const char *ov_bundle_web_bridge_routine(const ov_bundle *bundle) {
    return meta(bundle, "web.bridge-routine");
}

const char *ov_bundle_web_bridge_version(const ov_bundle *bundle) {
    return meta(bundle, "web.bridge-version");
}

const char *ov_bundle_web_launch_mode(const ov_bundle *bundle) {
    return meta(bundle, "web.launch-mode");
}

const char *ov_bundle_web_main_form(const ov_bundle *bundle) {
    return meta(bundle, "web.main-form");
}

const char *ov_bundle_web_main_resource(const ov_bundle *bundle) {
    return meta(bundle, "web.main-resource");
}

const char *ov_bundle_web_slots_module(const ov_bundle *bundle) {
    return meta(bundle, "web.slots-module");
}

const char *ov_bundle_web_form_bridge_version(const ov_bundle *bundle) {
    return meta(bundle, "web.form-bridge-version");
}

bool ov_bundle_web_open_browser(const ov_bundle *bundle) {
    return bundle != nullptr && bundle->web_open_browser != 0;
}

bool ov_bundle_web_exit_on_disconnect(const ov_bundle *bundle) {
    return bundle != nullptr && bundle->web_exit_on_disconnect != 0;
}

bool ov_bundle_web_has_form_runtime(const ov_bundle *bundle) {
    // Indexing without a null test is allowed because meta gives "" at worst, never null.
    return ov_bundle_web_main_form(bundle)[0] != '\0';
}

uint64_t ov_bundle_required_capabilities(const ov_bundle *bundle) {
    return bundle != nullptr ? bundle->required_capabilities : 0;
}

const uint8_t *ov_bundle_id(const ov_bundle *bundle) {
    // Null for a null bundle, unlike the text accessors. The id is raw bytes without a terminator;
    // use the hex form for printing.
    return bundle != nullptr ? bundle->archive->archive_id : nullptr;
}

const uint8_t *ov_bundle_signing_id(const ov_bundle *bundle) {
    return bundle != nullptr ? bundle->archive->signing_id : nullptr;
}

void ov_bundle_id_hex(const ov_bundle *bundle, char out[65]) {
    ov_archive_id_hex(bundle != nullptr ? bundle->archive : nullptr, out);
}

void ov_bundle_signing_id_hex(const ov_bundle *bundle, char out[65]) {
    ov_archive_signing_id_hex(bundle != nullptr ? bundle->archive : nullptr, out);
}

bool ov_bundle_is_signed(const ov_bundle *bundle) {
    // Tells only that the archive is flagged as signed, not that the signature was examined; that
    // is the work of ov_bundle_verify.
    return bundle != nullptr && (bundle->archive->flags & OV_ARCHIVE_FLAG_SIGNED) != 0;
}

const char *ov_bundle_signature_algorithm(const ov_bundle *bundle) {
    // The signed test comes first because it also rejects a null bundle, which keeps the archive
    // reads after it valid.
    return ov_bundle_is_signed(bundle) && bundle->archive->signature_algorithm != nullptr
               ? bundle->archive->signature_algorithm
               : "";
}

const char *ov_bundle_signer_name(const ov_bundle *bundle) {
    return ov_bundle_is_signed(bundle) && bundle->archive->signer != nullptr
               ? bundle->archive->signer
               : "";
}

bool ov_bundle_is_portable(const ov_bundle *bundle) {
    // Null needs its own test, since its kind "" is not "gui" and the loop below would dereference
    // it. A web-gui bundle passes here and is judged by its entries alone.
    if (bundle == nullptr || ov_bundle_is_gui_application(bundle))
        return false;
    for (uint64_t i = 0; i < bundle->archive->entry_count; ++i) {
        // The slash is part of the prefix: "native/linux-x86_64/a.so" makes the bundle unportable,
        // "natives.txt" does not. A bundle without entries counts as portable.
        if (starts_with(bundle->archive->entries[i].path, "native/"))
            return false;
    }
    return true;
}

bool ov_bundle_can_run_on_current_platform(const ov_bundle *bundle) {
    if (bundle == nullptr)
        return false;
    // Asked before the target is read, so a console bundle marked "macos" and "arm64" but without
    // native entries still runs on a Linux x86_64 host.
    if (ov_bundle_is_portable(bundle))
        return true;
    const char *os = ov_bundle_target_operating_system(bundle);
    const char *arch = ov_bundle_target_architecture(bundle);
    // Both halves must hold: "portable" with "arm64" is refused on an x86_64 host, while "linux"
    // with "any" is accepted on every Linux host.
    return (strcmp(os, "portable") == 0 || strcmp(os, ov_platform_os_id()) == 0) &&
           (strcmp(arch, "any") == 0 || strcmp(arch, ov_platform_arch_name()) == 0);
}

uint64_t ov_bundle_entry_count(const ov_bundle *bundle) {
    return bundle != nullptr ? bundle->archive->entry_count : 0;
}

bool ov_bundle_entry_at(const ov_bundle *bundle, uint64_t index, ov_bundle_entry_info *info) {
    if (info == nullptr)
        return false;
    // Cleared before the index is checked, so a failed call leaves zeros instead of the entry
    // described by an earlier call.
    memset(info, 0, sizeof *info);
    // Valid indexes run from 0 to the count less one; with 3 entries, index 3 is already refused.
    if (bundle == nullptr || index >= bundle->archive->entry_count)
        return false;
    const ov_archive_entry *entry = &bundle->archive->entries[index];
    // The path is shared with the archive, so the description must not be used after the bundle is
    // closed.
    info->path = entry->path;
    info->kind = entry->kind;
    info->attributes = entry->attributes;
    info->size = entry->size;
    info->sha256 = entry->sha256;
    return true;
}

const uint8_t *ov_bundle_entry_data(const ov_bundle *bundle, uint64_t index, uint64_t *size_out) {
    // Set first so that the size is 0 on the failing path too.
    if (size_out != nullptr)
        *size_out = 0;
    if (bundle == nullptr || index >= bundle->archive->entry_count)
        return nullptr;
    const ov_archive_entry *entry = &bundle->archive->entries[index];
    if (size_out != nullptr)
        *size_out = entry->size;
    return entry->data;
}

bool ov_bundle_extract_entry(const ov_bundle *bundle, uint64_t index, const char *destination,
                             ov_bundle_error *error) {
    // Checked here because the address of the entry is formed below. A null or empty destination
    // is left to ov_archive_extract_entry, which refuses it.
    if (bundle == nullptr || index >= bundle->archive->entry_count) {
        ov_bundle_fail(error, OV_BUNDLE_INVALID_ARGUMENT, 0, "valid bundle entry is required");
        return false;
    }
    // The archive layer reports in its own record type, so a local one collects the failure and is
    // translated for the caller.
    ov_archive_error archive_error;
    ov_archive_error_init(&archive_error);
    bool written = ov_archive_extract_entry(bundle->archive, &bundle->archive->entries[index],
                                            destination, &archive_error);
    if (!written)
        ov_bundle_error_from_archive(error, &archive_error);
    // Freed on success and failure alike, and only after the translation has read it.
    ov_archive_error_free(&archive_error);
    return written;
}

bool ov_bundle_find_entry(const ov_bundle *bundle, const char *path, uint64_t *index_out) {
    // On any failure *index_out keeps its old value, so callers must test the result before using
    // it.
    if (bundle == nullptr || path == nullptr || index_out == nullptr)
        return false;
    // The lookup must return a pointer into the entries array, because the index is the distance
    // from its start: a hit at entries + 3 gives 3.
    const ov_archive_entry *entry = ov_archive_find_entry(bundle->archive, path);
    if (entry == nullptr)
        return false;
    *index_out = static_cast<uint64_t>(entry - bundle->archive->entries);
    return true;
}

bool bundle_has_database_components(const ov_bundle *bundle) {
    // Tests presence only; the content of the entry is not looked at, so an empty file counts as
    // well.
    return bundle != nullptr &&
           ov_archive_find_entry(bundle->archive, OV_BUNDLE_DATABASE_COMPONENTS_PATH) != nullptr;
}
