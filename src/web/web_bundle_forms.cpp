// The forms table of a web-gui bundle: one entry per compiled form resource, each with its
// opened resource and its web form runtime over the run's session.
//
// Invariants once the load went through: names are unique ASCII case-insensitively; the main
// form is a window form; every subform names a SubFormHost control of the main form, and no
// other form names a host. A table that breaks one of them is never kept.
#include <cstdlib>
#include <cstring>

#include "forms/form_resource.h"
#include "host/bundle.h"
#include "runtime/platform/platform.h"
#include "runtime/platform/text_copy.h"
#include "web/web_bundle.h"

namespace {

constexpr char kFormFolder[] = "resources/web/forms/";
// sizeof counts the closing NUL, so one is taken off, which leaves 20 for this folder.
constexpr size_t kFormFolderLength = sizeof kFormFolder - 1;

bool ends_with(const char *text, size_t length, const char *suffix) {
    const size_t suffix_length = std::strlen(suffix);
    // The length test has to come first, since a text shorter than the suffix would make the
    // subtraction point before its start.
    return length >= suffix_length && std::memcmp(text + length - suffix_length, suffix,
                                                  suffix_length) == 0;
}

// "resources/web/forms/<name>.zres" (or .ores, from older bundles) with a non-empty name.
bool is_form_path(const char *path) {
    if (path == nullptr || std::strncmp(path, kFormFolder, kFormFolderLength) != 0)
        return false;
    const size_t length = std::strlen(path);
    // The 5 is the length of either suffix, so the test asks for at least one byte of name.
    // "resources/web/forms/a.zres" has 26 bytes and passes 20 + 5, while
    // "resources/web/forms/.zres" has exactly 25 and is refused. Folder and suffix are compared
    // case-sensitively.
    return length > kFormFolderLength + 5 &&
           (ends_with(path, length, ".zres") || ends_with(path, length, ".ores"));
}

// Needs form_kind to be set, so it may only be asked once open_form_resource has filled the entry.
// Case is ignored, and any other text counts as not being a subform.
bool is_subform(const web_bundle_form *entry) {
    return ov_ascii_iequal(entry->form_kind, "subform");
}

// The status the error record holds, or `fallback` when there is no record to read.
uint32_t recorded_status(const ov_web_error *error, uint32_t fallback) {
    // A failure whose record is absent or still reads OV_WEB_OK gets the fallback, so that a
    // failed step is not reported to the caller as a success.
    return error != nullptr && error->status != OV_WEB_OK ? error->status : fallback;
}

// The root control's STRING property named exactly `name`, or NULL.
const char *root_text_property(const ov_form_resource *resource, const char *name) {
    // Control 0 is taken as the root. The text returned is the resource's own and is not copied
    // here, so a caller that needs it after the resource is closed must duplicate it first.
    ov_form_control_info root{};
    if (!ov_form_resource_control_at(resource, 0, &root))
        return nullptr;
    for (uint32_t i = 0; i < root.property_count; ++i) {
        ov_form_property_info property{};
        // A property of the right name but another type is passed over and the search goes on. One
        // that is present without a value gives "", which keeps it apart from NULL for a property
        // that was not found.
        if (ov_form_resource_property_at(resource, 0, i, &property) &&
            property.type == OV_FORM_PROPERTY_STRING && property.name != nullptr &&
            std::strcmp(property.name, name) == 0)
            return property.string_value != nullptr ? property.string_value : "";
    }
    return nullptr;
}

// Also takes entries that were only partly filled, whose remaining fields are still zero from
// calloc. The runtime goes before the resource it was created over, and the reset at the end
// leaves no stale pointers behind.
void free_entry(web_bundle_form *entry) {
    ov_web_form_runtime_destroy(entry->runtime);
    ov_form_resource_close(entry->resource);
    std::free(entry->name);
    std::free(entry->resource_path);
    std::free(entry->form_kind);
    std::free(entry->host_control);
    *entry = web_bundle_form{};
}

// Opens the entry's bytes and reads its name, kind and host control into the entry.
uint32_t open_form_resource(web_bundle_state *state, web_bundle_form *entry,
                            ov_web_error *error) {
    uint64_t index = 0;
    if (!web_bundle_find_entry(state->bundle, entry->resource_path, &index)) {
        ov_web_internal_error_set(error, OV_WEB_BUNDLE_ERROR, "OVW8011",
                                  "web form resource '%s' is missing", entry->resource_path);
        return OV_WEB_BUNDLE_ERROR;
    }
    uint64_t size = 0;
    // web_bundle_find_entry passes over entries that have a size but no data, so NULL here means
    // an empty entry. The opener then gets the address of a real byte with size 0 and refuses or
    // accepts the form by its own rules.
    const uint8_t *bytes = ov_bundle_entry_data(state->bundle, index, &size);
    static const uint8_t kNothing = 0;
    ov_form_error form_error;
    ov_form_error_init(&form_error);
    ov_form_resource *resource = ov_form_resource_open_memory(
        entry->resource_path, bytes != nullptr ? bytes : &kNothing, size, nullptr, &form_error);
    if (resource == nullptr || !ov_form_resource_verify(resource, &form_error)) {
        // The message belongs to form_error, so the web error has to be written before form_error
        // is freed.
        ov_web_internal_error_set(
            error, OV_WEB_BUNDLE_ERROR, "OVW8011", "cannot open web form '%s': %s",
            entry->resource_path,
            form_error.message != nullptr && form_error.message[0] != '\0'
                ? form_error.message
                : "invalid form resource");
        ov_form_error_free(&form_error);
        ov_form_resource_close(resource);
        return OV_WEB_BUNDLE_ERROR;
    }
    ov_form_error_free(&form_error);
    // Both texts still belong to the resource and either may be NULL. They are duplicated below
    // because the entry keeps its own copies, which free_entry releases. A missing or empty
    // formKind becomes "window", and check_forms reads the first byte of host_control, so the
    // entry must hold a text even without a host.
    const char *kind = root_text_property(resource, "formKind");
    const char *host = root_text_property(resource, "hostControl");
    char *name = ov_try_strdup(ov_form_resource_name(resource), "");
    char *form_kind = ov_try_strdup(kind != nullptr && kind[0] != '\0' ? kind : "window", "");
    char *host_control = ov_try_strdup(host, "");
    // The three copies are judged together and the entry is written only when all of them exist.
    // After a failure the entry therefore still has a NULL resource, and nothing in it points to
    // what was freed here.
    if (name == nullptr || form_kind == nullptr || host_control == nullptr) {
        std::free(name);
        std::free(form_kind);
        std::free(host_control);
        ov_form_resource_close(resource);
        ov_web_internal_error_set(error, OV_WEB_INTERNAL_ERROR, "OVW8013",
                                  "cannot retain web form metadata");
        return OV_WEB_INTERNAL_ERROR;
    }
    entry->name = name;
    entry->form_kind = form_kind;
    entry->host_control = host_control;
    entry->resource = resource;
    return OV_WEB_OK;
}

// True when the main form's resource has a SubFormHost control whose id is `id`.
bool main_form_hosts(const web_bundle_form *main_form, const char *id) {
    // Reads the main form's resource and not its runtime, so the answer depends on the compiled
    // form alone. Controls that cannot be read are skipped, and ids are matched without regard to
    // ASCII case.
    const uint64_t count = ov_form_resource_control_count(main_form->resource);
    for (uint64_t i = 0; i < count; ++i) {
        ov_form_control_info control{};
        if (ov_form_resource_control_at(main_form->resource, i, &control) &&
            control.type == OV_GUI_CONTROL_SUBFORM_HOST && ov_ascii_iequal(control.id, id))
            return true;
    }
    return false;
}

// Runs after fill_forms, because it needs every name, kind and host. The main form is settled
// first, since each subform is then checked against its controls. The pointer kept in
// state->main_form points into the table, so the table must not be moved or reallocated
// afterwards.
uint32_t check_forms(web_bundle_state *state, ov_web_error *error) {
    const char *main_name = ov_bundle_web_main_form(state->bundle);
    state->main_form = web_bundle_find_form(state, main_name);
    if (state->main_form == nullptr) {
        ov_web_internal_error_set(error, OV_WEB_BUNDLE_ERROR, "OVW8011",
                                  "web main form '%s' is not present in the bundle", main_name);
        return OV_WEB_BUNDLE_ERROR;
    }
    if (is_subform(state->main_form)) {
        ov_web_internal_error_set(error, OV_WEB_BUNDLE_ERROR, "OVW8011",
                                  "web main form '%s' cannot be an embedded subform", main_name);
        return OV_WEB_BUNDLE_ERROR;
    }
    for (uint64_t i = 0; i < state->form_count; ++i) {
        const web_bundle_form &form = state->forms[i];
        if (is_subform(&form)) {
            // An empty host is refused before the controls are searched, so a control without an
            // id cannot be taken as its match.
            if (form.host_control[0] == '\0' || !main_form_hosts(state->main_form, form.host_control)) {
                ov_web_internal_error_set(
                    error, OV_WEB_BUNDLE_ERROR, "OVW8011",
                    "subform '%s' requires SubFormHost control '%s' in main form '%s'",
                    form.name[0] != '\0' ? form.name : "<unknown>",
                    form.host_control[0] != '\0' ? form.host_control : "<missing>",
                    state->main_form->name);
                return OV_WEB_BUNDLE_ERROR;
            }
        } else if (form.host_control[0] != '\0') {
            ov_web_internal_error_set(error, OV_WEB_BUNDLE_ERROR, "OVW8011",
                                      "web form '%s' specifies hostControl '%s' but is not a subform",
                                      form.name, form.host_control);
            return OV_WEB_BUNDLE_ERROR;
        }
    }
    return OV_WEB_OK;
}

// Relies on web_bundle_load_forms having sized the table with the same three tests as the loop
// below. If one of the two filters is changed alone, this loop can write past the end of the
// array.
uint32_t fill_forms(web_bundle_state *state, ov_web_error *error) {
    const uint64_t count = ov_bundle_entry_count(state->bundle);
    for (uint64_t i = 0; i < count; ++i) {
        ov_bundle_entry_info info{};
        if (!ov_bundle_entry_at(state->bundle, i, &info) || info.kind != OV_BUNDLE_ENTRY_RESOURCE ||
            !is_form_path(info.path))
            continue;
        // The count goes up before the entry is filled, so an entry that fails halfway is already
        // within the range that web_bundle_free_forms releases.
        web_bundle_form *entry = &state->forms[state->form_count++];
        entry->resource_path = ov_try_strdup(info.path, "");
        if (entry->resource_path == nullptr) {
            ov_web_internal_error_set(error, OV_WEB_INTERNAL_ERROR, "OVW8013",
                                      "cannot retain web form metadata");
            return OV_WEB_INTERNAL_ERROR;
        }
        uint32_t status = web_bundle_create_form_runtime(state, entry, error);
        if (status != OV_WEB_OK)
            return status;
        // Only the entries before this one are compared, which covers each pair once: the third
        // form is checked against the first and the second. Two entries with the same path also
        // end here, as both are opened through the first match and so carry the same name.
        for (web_bundle_form *earlier = state->forms; earlier != entry; ++earlier) {
            if (ov_ascii_iequal(earlier->name, entry->name)) {
                ov_web_internal_error_set(error, OV_WEB_BUNDLE_ERROR, "OVW8011",
                                          "duplicate web form name '%s'", entry->name);
                return OV_WEB_BUNDLE_ERROR;
            }
        }
    }
    return OV_WEB_OK;
}

}  // namespace

// The pointer returned lies inside the table and is good until web_bundle_free_forms runs.
web_bundle_form *web_bundle_find_form(const web_bundle_state *state, const char *name) {
    for (uint64_t i = 0; i < state->form_count; ++i) {
        if (ov_ascii_iequal(state->forms[i].name, name))
            return &state->forms[i];
    }
    return nullptr;
}

// Paths are matched exactly, case included, and the first entry whose data can be had wins. *index
// is written only when the result is true.
bool web_bundle_find_entry(const ov_bundle *bundle, const char *path, uint64_t *index) {
    const uint64_t count = ov_bundle_entry_count(bundle);
    for (uint64_t i = 0; i < count; ++i) {
        ov_bundle_entry_info info{};
        if (!ov_bundle_entry_at(bundle, i, &info) || info.kind != OV_BUNDLE_ENTRY_RESOURCE ||
            info.path == nullptr || std::strcmp(info.path, path) != 0)
            continue;
        uint64_t size = 0;
        // No data with a size above zero means the entry could not be read, so the search moves
        // on; an empty entry has size 0 and is accepted.
        if (ov_bundle_entry_data(bundle, i, &size) == nullptr && size != 0)
            continue;
        *index = i;
        return true;
    }
    return false;
}

// Serves both the first load and a closed form that is shown again. In the second case the
// resource is already open and is reused, so only the runtime is new. The session and form_config
// must be set before the first call.
uint32_t web_bundle_create_form_runtime(web_bundle_state *state, web_bundle_form *entry,
                                        ov_web_error *error) {
    if (entry->resource == nullptr) {
        uint32_t status = open_form_resource(state, entry, error);
        if (status != OV_WEB_OK)
            return status;
    }
    ov_web_form_runtime *runtime =
        ov_web_form_runtime_create(state->session, entry->resource, &state->form_config, error);
    if (runtime == nullptr)
        return recorded_status(error, OV_WEB_INTERNAL_ERROR);
    // The old runtime is destroyed only once the new one exists, so a failed creation leaves the
    // entry with the runtime it had.
    ov_web_form_runtime_destroy(entry->runtime);
    entry->runtime = runtime;
    return OV_WEB_OK;
}

uint32_t web_bundle_load_forms(web_bundle_state *state, ov_web_error *error) {
    const uint64_t count = ov_bundle_entry_count(state->bundle);
    uint64_t forms = 0;
    for (uint64_t i = 0; i < count; ++i) {
        ov_bundle_entry_info info{};
        if (ov_bundle_entry_at(state->bundle, i, &info) && info.kind == OV_BUNDLE_ENTRY_RESOURCE &&
            is_form_path(info.path))
            ++forms;
    }
    if (forms == 0) {
        ov_web_internal_error_set(error, OV_WEB_BUNDLE_ERROR, "OVW8011",
                                  "web form application contains no compiled forms");
        return OV_WEB_BUNDLE_ERROR;
    }
    // calloc matters here: cleanup may meet an entry with only its path set, and the other
    // pointers must then read as NULL.
    state->forms = static_cast<web_bundle_form *>(std::calloc(forms, sizeof(web_bundle_form)));
    if (state->forms == nullptr) {
        ov_web_internal_error_set(error, OV_WEB_INTERNAL_ERROR, "OVW8013",
                                  "cannot allocate web form table");
        return OV_WEB_INTERNAL_ERROR;
    }
    // fill_forms uses the count as the index of the next free entry, so it has to start from zero.
    state->form_count = 0;
    uint32_t status = fill_forms(state, error);
    if (status == OV_WEB_OK)
        status = check_forms(state, error);
    // A failure in either step drops the whole table, including forms that were loaded without
    // trouble.
    if (status != OV_WEB_OK)
        web_bundle_free_forms(state);
    return status;
}

// Leaves an empty table, so zarno_web_bundle_teardown can call it again after a failed load: the
// loop then has nothing to visit and free receives NULL. It must run while the session still
// exists, as the runtimes were created over it.
void web_bundle_free_forms(web_bundle_state *state) {
    web_bundle_clear_actions(state);
    for (uint64_t i = 0; i < state->form_count; ++i)
        free_entry(&state->forms[i]);
    std::free(state->forms);
    state->forms = nullptr;
    state->form_count = 0;
    state->main_form = nullptr;
}
