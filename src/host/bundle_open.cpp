// Opening a bundle: the archive is read and checked by the archive layer,
// then the metadata are checked against each other and against the entries,
// in one fixed order so that the first failing rule is always the one
// reported. Every bytecode module is loaded once to prove that the module
// set, the entry module, the count and the capability mask agree with the
// metadata; the modules are not kept (running loads them again).
#include <stdlib.h>
#include <string.h>

#include "forms/form_resource.h"
#include "host/bundle.h"
#include "host/bundle_internal.h"
#include "runtime/platform/platform.h"
#include "runtime/semver.h"
#include "vm/bytecode.h"

namespace {

// One text stands for every rule in common_metadata_valid, so the report does not say which key
// failed. The GUI and web messages below do the same for the long conditions of their checks.
constexpr char kMetadataMessage[] = "application bundle metadata is incomplete or inconsistent";
constexpr char kGuiMetadataMessage[] = "GUI application metadata is incomplete or inconsistent";
constexpr char kWebMetadataMessage[] = "web-gui application metadata is incomplete or inconsistent";
constexpr char kModuleSetMessage[] =
    "bundle module set, entry module, count, or capabilities do not match metadata";

// A metadata value, "" when absent: absent and empty keys follow one rule.
const char *meta(const ov_archive *archive, const char *key) {
    // The result is never null, which is what lets is(), empty() and the rule functions take it
    // without a test of their own. A required key that is absent then fails simply because "" is
    // not an accepted value.
    const char *value = ov_archive_metadata_get(archive, key);
    return value != nullptr ? value : "";
}

bool is(const char *a, const char *b) {
    return strcmp(a, b) == 0;
}

// Reads the first byte unconditionally, so a null pointer must not reach it; values from meta()
// meet that.
bool empty(const char *text) {
    return text[0] == '\0';
}

// A resource entry (kind 2) at exactly `path`, or null.
const ov_archive_entry *resource_entry(const ov_archive *archive, const char *path) {
    // An entry of another kind at this path gives null just like an absent one. If
    // gui.main-resource names a module entry, for instance, the caller reports the resource as
    // missing.
    const ov_archive_entry *entry = ov_archive_find_entry(archive, path);
    return entry != nullptr && entry->kind == OV_BUNDLE_ENTRY_RESOURCE ? entry : nullptr;
}

// The keys every bundle has, whatever its kind; checked first, so that a bundle of an unknown
// kind or for another target fails on its metadata before any entry is read.
bool common_metadata_valid(const ov_archive *archive, uint64_t *mask) {
    // The terms are joined by && and the number is parsed last, so *mask is written only when
    // every other key has passed. An absent application.kind passes, because ov_bundle_valid_kind
    // accepts "", and the bundle is then handled like a console one. An absent target.os or
    // target.arch fails, since "" is in neither word list.
    const char *version = meta(archive, "archive.version");
    return is(meta(archive, "archive.kind"), "application") &&
           (is(version, "1.0") || is(version, "1.1") || is(version, "1.2") || is(version, "1.3")) &&
           !empty(meta(archive, "application.name")) &&
           ov_semver_is_valid(meta(archive, "application.version")) &&
           !empty(meta(archive, "application.entry-module")) &&
           !empty(meta(archive, "application.entry")) &&
           ov_bundle_valid_kind(meta(archive, "application.kind")) &&
           ov_bundle_valid_target_os(meta(archive, "target.os")) &&
           ov_bundle_valid_target_arch(meta(archive, "target.arch")) &&
           ov_bundle_parse_strict_u64(meta(archive, "required.capabilities"), mask);
}

// Opens and verifies a compiled form resource entry; the caller closes it.
// On failure the form layer's message (or `fallback`) and offset are given.
ov_form_resource *open_form(const ov_archive_entry *entry, ov_form_error *form_error) {
    ov_form_resource *form =
        ov_form_resource_open_memory(entry->path, entry->data, entry->size, nullptr, form_error);
    // Opening and verifying are separate steps that share one error record. A form that opens but
    // fails verification is closed here, so a non-null result is always a verified form and null
    // leaves the caller nothing to release.
    if (form != nullptr && !ov_form_resource_verify(form, form_error)) {
        ov_form_resource_close(form);
        return nullptr;
    }
    return form;
}

void form_failure(ov_bundle_error *error, const char *format, const char *resource,
                  const ov_form_error *form_error, const char *fallback) {
    // The fallback serves the case where the form opened and verified without an error but does
    // not fit the metadata; the form layer then has no message to give. The message is borrowed
    // from form_error, so callers must report before they free that record. The format must take
    // two strings, the resource first and the message second.
    const char *message = form_error->message != nullptr && form_error->message[0] != '\0'
                              ? form_error->message
                              : fallback;
    ov_bundle_fail(error, OV_BUNDLE_CORRUPT, form_error->offset, format, resource, message);
}

const char *text_or_empty(const char *text) {
    return text != nullptr ? text : "";
}

// A native GUI bundle: its metadata, the main form and descriptor resources they name, a form
// that is the one named with a slots module, a descriptor that repeats the metadata, and the
// GUI capability.
bool check_gui(const ov_archive *archive, uint64_t mask, ov_bundle *bundle,
               ov_bundle_error *error) {
    const char *version = meta(archive, "archive.version");
    const char *main_form = meta(archive, "gui.main-form");
    const char *main_resource = meta(archive, "gui.main-resource");
    const char *descriptor_resource = meta(archive, "gui.descriptor-resource");
    const char *backend = meta(archive, "gui.backend");
    const char *fallback = meta(archive, "gui.headless-fallback");
    const char *trace = meta(archive, "gui.trace-events");
    // Versions 1.0 and 1.3 pass the common check but are refused here. The two flag parsers also
    // store their results in *bundle as they succeed, so a failure can leave one flag set; the
    // caller drops the whole record in that case.
    if (!(is(version, "1.1") || is(version, "1.2")) || empty(main_form) ||
        !ov_archive_valid_relative_path(main_resource) ||
        !ov_archive_valid_relative_path(descriptor_resource) ||
        !ov_bundle_valid_gui_backend(backend) ||
        !ov_bundle_parse_flag(fallback, &bundle->gui_headless_fallback) ||
        !ov_bundle_parse_flag(trace, &bundle->gui_trace_events)) {
        ov_bundle_fail(error, OV_BUNDLE_CORRUPT, 0, kGuiMetadataMessage);
        return false;
    }
    // Both paths are looked up only after the metadata condition above has found them to be valid
    // relative paths. The descriptor has to be a resource entry as well, although only the form
    // goes through the form layer.
    const ov_archive_entry *form_entry = resource_entry(archive, main_resource);
    const ov_archive_entry *descriptor = resource_entry(archive, descriptor_resource);
    if (form_entry == nullptr || descriptor == nullptr) {
        ov_bundle_fail(error, OV_BUNDLE_CORRUPT, 0,
                       "GUI application resources referenced by metadata are missing");
        return false;
    }
    ov_form_error form_error;
    ov_form_error_init(&form_error);
    ov_form_resource *form = open_form(form_entry, &form_error);
    // The null test must come first, because the terms after it read the form. Names are compared
    // without regard to ASCII case, so a form named "MainForm" satisfies a metadata value of
    // "mainform". The slots module only has to be present: its name comes from the form, not from
    // a metadata key.
    if (form == nullptr || !ov_ascii_iequal(ov_form_resource_name(form), main_form) ||
        text_or_empty(ov_form_resource_slots_module(form))[0] == '\0') {
        form_failure(error, "invalid GUI main form resource '%s': %s", main_resource, &form_error,
                     "form identity or slots module does not match bundle metadata");
        ov_form_resource_close(form);
        ov_form_error_free(&form_error);
        return false;
    }
    ov_form_error_free(&form_error);
    // The descriptor is compared byte for byte, so main_form is passed in the metadata's spelling,
    // not the form's, and the two flags are passed as their original text instead of the parsed 0
    // or 1. The slots module pointer comes from the form, which therefore stays open until the
    // comparison is done.
    bundle_gui_descriptor_expectation expected = {
        meta(archive, "application.name"),
        meta(archive, "application.version"),
        main_form,
        ov_form_resource_slots_module(form),
        backend,
        fallback,
        trace,
    };
    bool matches = ov_bundle_gui_descriptor_matches(descriptor->data, descriptor->size, &expected);
    ov_form_resource_close(form);
    if (!matches) {
        ov_bundle_fail(error, OV_BUNDLE_CORRUPT, 0,
                       "GUI application descriptor does not match bundle metadata");
        return false;
    }
    // check_modules adds this same bit to the modules' mask for GUI kinds, so a mask without it
    // would fail there too. Testing it here gives a message that names the cause.
    if ((mask & OV_BUNDLE_GUI_CAPABILITY) == 0) {
        ov_bundle_fail(error, OV_BUNDLE_CORRUPT, 0,
                       "GUI application bundle does not declare the GUI capability");
        return false;
    }
    return true;
}

// A browser-rendered GUI bundle: its metadata, the web resources they name, the main form when
// the bundle carries the form runtime, and the GUI capability.
bool check_web_gui(const ov_archive *archive, uint64_t mask, ov_bundle *bundle,
                   ov_bundle_error *error) {
    const char *version = meta(archive, "archive.version");
    const char *entry_resource = meta(archive, "web.entry-resource");
    const char *runtime_resource = meta(archive, "web.runtime-resource");
    const char *style_resource = meta(archive, "web.style-resource");
    const char *main_form = meta(archive, "web.main-form");
    const char *main_resource = meta(archive, "web.main-resource");
    const char *slots_module = meta(archive, "web.slots-module");
    const char *form_bridge = meta(archive, "web.form-bridge-version");
    // A single non-empty key of the four is enough to demand the complete set below. A version 1.2
    // bundle that sets only web.main-form is therefore refused, not opened with the key ignored.
    bool form_runtime =
        !empty(main_form) || !empty(main_resource) || !empty(slots_module) || !empty(form_bridge);
    // The style sheet is optional, but a path that is given must follow the same rule as the
    // others. Comparing the two empty() results means that bridge module and bridge routine are
    // either both named or both left out. As in check_gui, the flags are stored while the
    // condition is being evaluated.
    bool valid =
        (is(version, "1.2") || is(version, "1.3")) && ov_bundle_valid_web_path(entry_resource) &&
        ov_bundle_valid_web_path(runtime_resource) &&
        (empty(style_resource) || ov_bundle_valid_web_path(style_resource)) &&
        is(meta(archive, "web.bridge-version"), "1.0") &&
        is(meta(archive, "web.launch-mode"), "browser") &&
        empty(meta(archive, "web.bridge-module")) == empty(meta(archive, "web.bridge-routine")) &&
        ov_bundle_parse_flag(meta(archive, "web.open-browser"), &bundle->web_open_browser) &&
        ov_bundle_parse_flag(meta(archive, "web.exit-on-disconnect"),
                             &bundle->web_exit_on_disconnect);
    // With the form runtime, version 1.2 is no longer enough, and the main resource must lie under
    // the web prefix like the other web resources.
    if (valid && form_runtime) {
        valid = is(version, "1.3") && !empty(main_form) && !empty(slots_module) &&
                ov_bundle_valid_web_path(main_resource) && is(form_bridge, "1.0");
    }
    if (!valid) {
        ov_bundle_fail(error, OV_BUNDLE_CORRUPT, 0, kWebMetadataMessage);
        return false;
    }
    // The style resource is looked up only when it is named; without that test, the empty path
    // would be searched for and reported as missing.
    if (resource_entry(archive, entry_resource) == nullptr ||
        resource_entry(archive, runtime_resource) == nullptr ||
        (!empty(style_resource) && resource_entry(archive, style_resource) == nullptr)) {
        ov_bundle_fail(error, OV_BUNDLE_CORRUPT, 0,
                       "web-gui resources referenced by metadata are missing");
        return false;
    }
    if (form_runtime) {
        const ov_archive_entry *form_entry = resource_entry(archive, main_resource);
        ov_form_error form_error;
        ov_form_error_init(&form_error);
        // When the entry is missing, open_form is not called and form_error stays as initialized.
        // The report below then shows "<missing>" in place of the path. Unlike check_gui, the
        // slots module is compared with a metadata key here.
        ov_form_resource *form =
            form_entry != nullptr ? open_form(form_entry, &form_error) : nullptr;
        bool matches = form != nullptr && ov_ascii_iequal(ov_form_resource_name(form), main_form) &&
                       ov_ascii_iequal(ov_form_resource_slots_module(form), slots_module);
        if (!matches) {
            form_failure(error, "invalid web main form resource '%s': %s",
                         form_entry != nullptr ? main_resource : "<missing>", &form_error,
                         "form identity or slots module does not match web metadata");
        }
        // The cleanup is common to both outcomes, which is why matches is tested twice: the report
        // must come before form_error is freed, the return after it.
        ov_form_resource_close(form);
        ov_form_error_free(&form_error);
        if (!matches)
            return false;
    }
    if ((mask & OV_BUNDLE_GUI_CAPABILITY) == 0) {
        ov_bundle_fail(error, OV_BUNDLE_CORRUPT, 0,
                       "web-gui bundle does not declare the GUI capability");
        return false;
    }
    return true;
}

// Every module entry loads; names are unique; the entry module is
// among them; count and capability mask agree with the metadata. Each module
// is freed at once; only copies of the names are kept.
bool check_modules(const ov_archive *archive, uint64_t mask, bool gui_kind,
                   ov_bundle_error *error) {
    const char *entry_module = meta(archive, "application.entry-module");
    ov_bytecode_load_options options;
    ov_bytecode_load_options_init(&options);
    // Each entry adds at most one name, so count cannot pass entry_count. The extra slot keeps the
    // request above zero elements when the archive has no entries.
    char **names = (char **)ov_xcalloc(archive->entry_count + 1, sizeof(char *));
    uint64_t count = 0;
    uint64_t running_mask = 0;
    bool entry_found = false;
    bool ok = true;
    for (uint64_t i = 0; ok && i < archive->entry_count; ++i) {
        const ov_archive_entry *entry = &archive->entries[i];
        // Entries of other kinds are passed over and do not count towards module.count.
        if (entry->kind != OV_BUNDLE_ENTRY_MODULE)
            continue;
        ov_bytecode_error bytecode_error;
        ov_bytecode_error_init(&bytecode_error);
        // The entry's digest was checked against its bytes when the archive opened.
        ov_bytecode_module *module = ov_bytecode_load_memory_identified(
            entry->data, entry->size, entry->sha256, archive->origin, &options, &bytecode_error);
        if (module == nullptr) {
            // The message is formatted while bytecode_error still holds it. There is no module to
            // free on this path, so the loop can be left at once; the names gathered so far are
            // released after it.
            ov_bundle_fail(
                error, OV_BUNDLE_INVALID_MODULE, bytecode_error.offset,
                "invalid bundle module '%s': %s", entry->path,
                bytecode_error.message != nullptr ? bytecode_error.message : "bytecode error");
            ov_bytecode_error_free(&bytecode_error);
            ok = false;
            break;
        }
        ov_bytecode_error_free(&bytecode_error);
        const char *name = ov_bytecode_module_name(module);
        // Compares with every name kept so far, ignoring ASCII case, so "Main" and "main" are
        // duplicates. The break leaves only this inner loop: the module is still freed below, and
        // the outer loop then ends because ok is false.
        for (uint64_t k = 0; k < count; ++k) {
            if (ov_ascii_iequal(names[k], name)) {
                ov_bundle_fail(error, OV_BUNDLE_INVALID_MODULE, 0,
                               "module '%s' appears more than once in the application bundle",
                               name);
                ok = false;
                break;
            }
        }
        if (ok) {
            // The name has to be copied before the module is freed at the end of this pass,
            // because later passes compare against it.
            names[count++] = ov_xstrdup(name);
            // The masks are combined by OR: modules that need 1 and 4 give 5, and two modules that
            // both need 4 still give 4.
            running_mask |= ov_bytecode_module_required_capabilities(module);
            entry_found = entry_found || ov_ascii_iequal(name, entry_module);
        }
        ov_bytecode_module_free(module);
    }
    // Runs on success and on failure alike; count tells how many slots hold a copy.
    for (uint64_t k = 0; k < count; ++k)
        free(names[k]);
    free(names);
    if (!ok)
        return false;
    // The GUI need follows from the bundle's kind, so it is added even if no module asks for it.
    // It has to be added before the comparison with the declared mask.
    if (gui_kind)
        running_mask |= OV_BUNDLE_GUI_CAPABILITY;
    uint64_t declared_count = 0;
    // The masks must be equal, so a bundle that declares more than its modules need is refused as
    // well as one that declares less. For a console bundle whose modules give 5,
    // required.capabilities must parse to 5; 7 fails. A bundle without modules fails on count
    // alone. The declared count is compared only after it has been parsed, and "02" is accepted
    // for two modules.
    if (count == 0 || !entry_found ||
        !ov_bundle_parse_strict_u64(meta(archive, "module.count"), &declared_count) ||
        declared_count != count || running_mask != mask) {
        ov_bundle_fail(error, OV_BUNDLE_INVALID_MODULE, 0, kModuleSetMessage);
        return false;
    }
    return true;
}

// Takes over `archive` on every path: it ends in the bundle or is freed.
ov_bundle *bundle_from_archive(ov_archive *archive, ov_bundle_error *error) {
    // The checks write their flags into this local record, so a failure has only the archive to
    // free. Flags that belong to another kind of bundle stay 0.
    ov_bundle probe = {};
    uint64_t mask = 0;
    if (!common_metadata_valid(archive, &mask)) {
        ov_bundle_fail(error, OV_BUNDLE_CORRUPT, 0, kMetadataMessage);
        ov_archive_free(archive);
        return nullptr;
    }
    const char *kind = meta(archive, "application.kind");
    bool gui = is(kind, "gui");
    bool web_gui = is(kind, "web-gui");
    // At most one of the two GUI checks applies, and a console bundle skips both. Modules come
    // last, so none is loaded for a bundle whose metadata or resources already failed. Each check
    // sets the error itself, and nothing is added here.
    if ((gui && !check_gui(archive, mask, &probe, error)) ||
        (web_gui && !check_web_gui(archive, mask, &probe, error)) ||
        !check_modules(archive, mask, gui || web_gui, error)) {
        ov_archive_free(archive);
        return nullptr;
    }
    // Allocated only when no check is left to fail. The copy of probe must come before the two
    // assignments after it, since it would otherwise overwrite the archive and the mask with
    // zeros.
    ov_bundle *bundle = (ov_bundle *)ov_xcalloc(1, sizeof(ov_bundle));
    *bundle = probe;
    bundle->archive = archive;
    bundle->required_capabilities = mask;
    return bundle;
}

}  // namespace

// Judges by the name alone and opens nothing; a true result does not mean that ov_bundle_open will
// succeed.
bool ov_bundle_path_is_bundle(const char *path) {
    if (path == nullptr)
        return false;
    const size_t length = strlen(path);
    // Keeps the pointer below from moving before the start of the text. For "demo.zapp" the length
    // is 9 and the comparison starts at index 4; for ".zapp" alone it starts at 0 and matches.
    // Case is ignored, so "DEMO.ZAPP" matches too.
    if (length <= 4)
        return false;
    const char *end = path + length - 5;
    return ov_ascii_iequal(end, ".zapp") || ov_ascii_iequal(end, ".oapp");
}

ov_bundle *ov_bundle_open(const char *path, ov_bundle_error *error) {
    ov_archive_error archive_error;
    ov_archive_error_init(&archive_error);
    ov_archive *archive = ov_archive_open_file(path, OV_ARCHIVE_KIND_APPLICATION, &archive_error);
    if (archive == nullptr) {
        // The message is taken from archive_error, so the translation has to happen before that
        // record is freed.
        ov_bundle_error_from_archive(error, &archive_error);
        ov_archive_error_free(&archive_error);
        return nullptr;
    }
    ov_archive_error_free(&archive_error);
    // Ownership of the archive passes on here, and it must not be freed in this function
    // afterwards, even when null comes back.
    return bundle_from_archive(archive, error);
}

ov_bundle *ov_bundle_open_memory(const void *image, uint64_t size, const char *origin,
                                 ov_bundle_error *error) {
    // The origin is a label for the image, not a path to open; a null or empty one is replaced
    // before the archive layer gets it.
    if (origin == nullptr || origin[0] == '\0')
        origin = "<memory-application>";
    ov_archive_error archive_error;
    ov_archive_error_init(&archive_error);
    ov_archive *archive =
        ov_archive_open_memory(image, size, origin, OV_ARCHIVE_KIND_APPLICATION, &archive_error);
    if (archive == nullptr) {
        ov_bundle_error_from_archive(error, &archive_error);
        ov_archive_error_free(&archive_error);
        return nullptr;
    }
    ov_archive_error_free(&archive_error);
    return bundle_from_archive(archive, error);
}

void ov_bundle_close(ov_bundle *bundle) {
    if (bundle == nullptr)
        return;
    // The archive goes first because its only pointer is in the bundle. Entry paths and digests
    // lent out from it end here.
    ov_archive_free(bundle->archive);
    free(bundle);
}
