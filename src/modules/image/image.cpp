// IMAGE values: the error record, creation with its static picture, members, methods, the
// snapshot the browser draws from and the asset lookup of the web host.
#include "modules/image/image.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "modules/image/image_internal.h"
#include "vm/module_text.h"
#include "runtime/native_resource.h"
#include "runtime/platform/platform.h"
#include "runtime/platform/text_copy.h"

namespace {

// Wraps a heap-allocated zarno_image_state in a native resource and answers members, methods,
// snapshots and asset lookups from that state. Calls that receive a value reach the state through
// state_of, which gives null for a value of another type. SetImage, a local static source and the
// Clear that brings it back hand the file work to zi_set_image, which replaces the picture and
// advances the revision. Apart from the asset lookup, a failing call reports through zi_error_set
// into the caller's record; zarno_image_create initialises that record itself, the other calls
// need it initialised beforehand.
constexpr const char *kTypeName = "ZARNO.IMAGE";

// Indexed by zarno_image_status, so the order must follow the enum: status 5 gives
// "LIMIT_EXCEEDED".
constexpr const char *kStatusNames[] = {"OK",           "INVALID_ARGUMENT", "TYPE_ERROR",
                                        "IO_ERROR",     "FORMAT_ERROR",     "LIMIT_EXCEEDED",
                                        "NOT_FOUND",    "OUT_OF_MEMORY",    "RUNTIME_ERROR"};

// "fit" is absent because normalized_scale_mode falls back to it for whatever is not listed here.
constexpr const char *kScaleModes[] = {"none", "fill", "stretch", "center"};

// The payload is an untyped pointer, so the cast is valid only after the type name has matched.
// Callers read null as "not an IMAGE value".
zarno_image_state *state_of(const ov_value *value) {
    const char *type = ov_native_resource_type_name(value);
    if (type == nullptr || std::strcmp(type, kTypeName) != 0) {
        return nullptr;
    }
    return static_cast<zarno_image_state *>(ov_native_resource_payload(value));
}

// Also accepts a half-built state: zarno_image_create allocates with calloc, so texts not yet
// copied are null and free ignores them.
void free_state(zarno_image_state *state) {
    if (state == nullptr) {
        return;
    }
    std::free(state->form_id);
    std::free(state->control_id);
    std::free(state->static_source);
    std::free(state->alternate_text);
    std::free(state->loaded_path);
    std::free(state->asset_name);
    std::free(state->bytes);
    std::free(state);
}

// Runs as the resource's finalizer; the payload owns its texts and picture bytes, so they all go
// with it.
void zi_finalizer(void *payload, void *) {
    free_state(static_cast<zarno_image_state *>(payload));
}

// Returns one of the static lower-case spellings, never the caller's pointer: "STRETCH" gives
// "stretch", while null or an unknown word gives "fit". Later strcmp calls rely on that spelling,
// and the longest one fits the 12-byte fields of the state.
const char *normalized_scale_mode(const char *given) {
    for (const char *mode : kScaleModes) {
        if (given != nullptr && ov_ascii_iequal(given, mode)) {
            return mode;
        }
    }
    return "fit";
}

// Needed after a static load because zi_set_image reduces the scale mode to "fit" or "stretch". A
// control created with "center" would otherwise show "fit" once its static picture was loaded.
void restore_initial_display(zarno_image_state *state) {
    state->keep_aspect_ratio = state->initial_keep_aspect_ratio;
    std::memcpy(state->scale_mode, state->initial_scale_mode, sizeof(state->scale_mode));
}

// Used at creation and again by Clear, so the file is read from disk each time. If the load fails,
// the display settings are not touched either.
bool load_static_source(zarno_image_state *state, zarno_image_error *error) {
    if (!zi_set_image(state, state->static_source, std::strlen(state->static_source),
                      state->initial_keep_aspect_ratio != 0, error)) {
        return false;
    }
    restore_initial_display(state);
    return true;
}

// A loaded picture is addressed by its asset name, which the web host can resolve. Without one the
// static source text is passed on as given, for example a URL that was not loaded here.
const char *current_source(const zarno_image_state *state) {
    return state->loaded ? state->asset_name : state->static_source;
}

// Builds into a local map and stores it in `out` only when complete, so a failure never exposes a
// partial snapshot.
bool build_snapshot(const zarno_image_state *state, ov_value *out, zarno_image_error *error) {
    ov_value map = ov_value_map();
    // The chain stops at the first failure, and the values after it are then never created.
    // zi_map_set takes over each value's reference even when it fails, so releasing the map is all
    // the cleanup needed.
    const bool built =
        zi_map_set(&map, "source", ov_value_string(current_source(state))) &&
        zi_map_set(&map, "scaleMode", ov_value_string(state->scale_mode)) &&
        zi_map_set(&map, "alternateText", ov_value_string(state->alternate_text)) &&
        zi_map_set(&map, "loaded", ov_value_logical(state->loaded)) &&
        zi_map_set(&map, "keepAspectRatio", ov_value_logical(state->keep_aspect_ratio)) &&
        zi_map_set(&map, "revision", ov_value_integer(static_cast<int64_t>(state->revision))) &&
        zi_map_set(&map, "size", ov_value_integer(static_cast<int64_t>(state->byte_count)));
    if (!built) {
        ov_value_release(&map);
        zi_error_set(error, ZARNO_IMAGE_OUT_OF_MEMORY, ENOMEM, "ZIM6107",
                     "cannot create IMAGE snapshot");
        return false;
    }
    *out = map;
    return true;
}

// The count is tested before either argument is read. Both kinds must match exactly; a number is
// not accepted in place of the LOGICAL.
bool set_image(zarno_image_state *state, const ov_value *arguments, uint64_t count,
               ov_value *out, zarno_image_error *error) {
    if (count != 2 || arguments[0].kind != OV_VALUE_STRING ||
        arguments[1].kind != OV_VALUE_LOGICAL) {
        zi_error_set(error, ZARNO_IMAGE_TYPE_ERROR, EINVAL, "ZIM6102",
                     "IMAGE.SetImage(path, keepAspectRatio) expects STRING and LOGICAL");
        return false;
    }
    const char *path = ov_value_string_data(&arguments[0]);
    const uint64_t length = ov_value_string_length(&arguments[0]);
    // File functions stop at a NUL while the extension check goes by length. For "a", NUL, ".png"
    // the extension would be accepted but the file opened would be "a".
    if (path == nullptr || std::memchr(path, '\0', static_cast<size_t>(length)) != nullptr) {
        zi_error_set(error, ZARNO_IMAGE_INVALID_ARGUMENT, EINVAL, "ZIM6100",
                     "IMAGE.SetImage path contains an embedded NUL byte");
        return false;
    }
    // Only the low byte of the logical decides, so bits above it do not count as true.
    if (!zi_set_image(state, path, length, (arguments[1].as.logical & 0xFFu) != 0, error)) {
        return false;
    }
    *out = ov_value_logical(1);
    return true;
}

// Success leaves `out` at the null value that zarno_image_invoke stored there. A control whose
// static picture was loaded at creation returns to that picture instead of becoming empty, and if
// the reload fails the current picture stays.
bool clear(zarno_image_state *state, uint64_t count, zarno_image_error *error) {
    if (count != 0) {
        zi_error_set(error, ZARNO_IMAGE_INVALID_ARGUMENT, EINVAL, "ZIM6100",
                     "IMAGE.Clear() expects no arguments");
        return false;
    }
    if (state->static_source_loaded) {
        return load_static_source(state, error);
    }
    // From here the bytes and both names go together with `loaded`, keeping the rule that they are
    // held exactly when it is set. Any asset lent from these bytes ends here.
    std::free(state->bytes);
    std::free(state->loaded_path);
    std::free(state->asset_name);
    state->bytes = nullptr;
    state->loaded_path = nullptr;
    state->asset_name = nullptr;
    state->byte_count = 0;
    state->loaded = 0;
    state->mime_type[0] = '\0';
    state->extension[0] = '\0';
    // Clearing counts as a change, so the number advances although no picture is left: a picture
    // at revision 3 is cleared to 4 and the next load becomes 5. At the maximum it wraps to 1,
    // since 0 means that nothing has happened yet.
    state->revision = state->revision == UINT64_MAX ? 1 : state->revision + 1;
    return true;
}

}  // namespace

uint32_t zarno_image_abi_version(void) {
    return ZARNO_IMAGE_ABI_VERSION;
}

// Only an exact match is compatible: 0x00010001 is refused just as 0x00020000 is.
bool zarno_image_abi_is_compatible(uint32_t abi) {
    return abi == ZARNO_IMAGE_ABI_VERSION;
}

// Overwrites the record without freeing an old message, so it suits fresh memory; a record that
// holds a message goes through zarno_image_error_free first.
zarno_image_error *zarno_image_error_init(zarno_image_error *error) {
    if (error != nullptr) {
        std::memset(error, 0, sizeof(*error));
        error->size = sizeof(*error);
    }
    return error;
}

// The cleared size makes zi_error_set ignore the record until it is initialised again.
void zarno_image_error_free(zarno_image_error *error) {
    if (error != nullptr) {
        std::free(error->message);
        std::memset(error, 0, sizeof(*error));
    }
}

// The bound comes from the table itself: 8 gives "RUNTIME_ERROR", 9 gives "UNKNOWN".
const char *zarno_image_status_name(uint32_t status) {
    return status < sizeof(kStatusNames) / sizeof(kStatusNames[0]) ? kStatusNames[status]
                                                                   : "UNKNOWN";
}

// The texts are literals and must not be freed. The empty form and control ids stay null, so
// zarno_image_create refuses the spec until the caller sets both.
zarno_image_spec *zarno_image_spec_init(zarno_image_spec *spec) {
    if (spec == nullptr) {
        return nullptr;
    }
    std::memset(spec, 0, sizeof(*spec));
    spec->size = sizeof(*spec);
    spec->static_source = "";
    spec->scale_mode = "fit";
    spec->alternate_text = "";
    return spec;
}

// The size check keeps it from freeing a garbage pointer in a record that was cleared or is too
// small. An earlier message is freed first, so one record can be filled repeatedly.
void zi_error_set(zarno_image_error *error, uint32_t status, int32_t system_error,
                  const char *code, const char *format, ...) {
    if (error == nullptr || error->size < sizeof(zarno_image_error)) {
        return;
    }
    std::free(error->message);
    error->message = nullptr;
    error->status = status;
    error->system_error = system_error;
    std::snprintf(error->code, sizeof(error->code), "%s", code != nullptr ? code : "ZIM6100");
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        error->message = zarno_module_text::vformat(format, args);
        va_end(args);
    }
    // Covers a null format as well as text that could not be built. The message may still be null
    // if this small copy fails too, so readers must allow for that.
    if (error->message == nullptr) {
        error->message = ov_try_strdup("image failure");
    }
}

bool zi_map_set(ov_value *map, const char *key, ov_value value) {
    return ov_map_set_text(map, key, value);
}

bool zarno_image_value_is(const ov_value *value) {
    return state_of(value) != nullptr;
}

ov_value zarno_image_create(ov_execution_context *context, const zarno_image_spec *spec,
                            zarno_image_error *error) {
    if (error != nullptr) {
        // Only a record with the exact size is taken to own its message. Otherwise the pointer may
        // be uninitialised memory and is overwritten without being freed.
        if (error->size == sizeof(zarno_image_error)) {
            std::free(error->message);
        }
        zarno_image_error_init(error);
    }
    // The size is tested before the fields are read, because a smaller spec may not have them all.
    // Both ids must be non-empty as they become parts of the asset name.
    if (context == nullptr || spec == nullptr || spec->size < sizeof(zarno_image_spec) ||
        spec->form_id == nullptr || spec->form_id[0] == '\0' || spec->control_id == nullptr ||
        spec->control_id[0] == '\0') {
        zi_error_set(error, ZARNO_IMAGE_INVALID_ARGUMENT, EINVAL, "ZIM6100",
                     "valid Image form and control identities are required");
        return ov_value_null();
    }
    auto *state = static_cast<zarno_image_state *>(std::calloc(1, sizeof(zarno_image_state)));
    if (state != nullptr) {
        state->form_id = ov_try_strdup(spec->form_id, "");
        state->control_id = ov_try_strdup(spec->control_id, "");
        state->static_source = ov_try_strdup(spec->static_source, "");
        state->alternate_text = ov_try_strdup(spec->alternate_text, "");
    }
    // One test covers the allocation and all four copies; free_state copes with whichever of them
    // are missing.
    if (state == nullptr || state->form_id == nullptr || state->control_id == nullptr ||
        state->static_source == nullptr || state->alternate_text == nullptr) {
        free_state(state);
        zi_error_set(error, ZARNO_IMAGE_OUT_OF_MEMORY, ENOMEM, "ZIM6107",
                     "cannot allocate IMAGE runtime value");
        return ov_value_null();
    }
    const char *mode = normalized_scale_mode(spec->scale_mode);
    std::snprintf(state->scale_mode, sizeof(state->scale_mode), "%s", mode);
    std::memcpy(state->initial_scale_mode, state->scale_mode, sizeof(state->scale_mode));
    // Only "stretch" distorts the picture, so every other mode starts with the ratio kept.
    state->keep_aspect_ratio = std::strcmp(mode, "stretch") != 0 ? 1 : 0;
    state->initial_keep_aspect_ratio = state->keep_aspect_ratio;
    // A source that is not an existing local picture is kept as text and creation goes on. One
    // that is must load, or no value is created. A loaded static picture makes revision 1.
    if (zi_static_source_is_local_file(state->static_source)) {
        if (!load_static_source(state, error)) {
            free_state(state);
            return ov_value_null();
        }
        // Set only after a successful load; it tells Clear that there is a static picture to go
        // back to.
        state->static_source_loaded = 1;
    }

    ov_native_resource_info info{};
    info.size = sizeof(info);
    info.type_name = kTypeName;
    info.payload = state;
    info.finalizer = zi_finalizer;
    info.affinity = OV_NATIVE_AFFINITY_OWNER_THREAD;
    ov_status status = OV_STATUS_OK;
    ov_value value = ov_native_resource_create(context, &info, &status);
    // No resource took the payload over, so the state is still owned here and must be freed.
    if (value.kind != OV_VALUE_NATIVE_RESOURCE) {
        zi_finalizer(state, nullptr);
        zi_error_set(error, ZARNO_IMAGE_RUNTIME_ERROR, 0, "ZIM6106",
                     "cannot create IMAGE runtime value: %s", ov_runtime_status_name(status));
        return ov_value_null();
    }
    return value;
}

// `out` is set to null before anything can fail, so the caller may release it whatever the result.
bool zarno_image_snapshot(const ov_value *image, ov_value *out, zarno_image_error *error) {
    if (out != nullptr) {
        *out = ov_value_null();
    }
    const zarno_image_state *state = state_of(image);
    if (out == nullptr || state == nullptr) {
        zi_error_set(error, ZARNO_IMAGE_INVALID_ARGUMENT, EINVAL, "ZIM6100",
                     "IMAGE value is required");
        return false;
    }
    return build_snapshot(state, out, error);
}

// Names match without regard to ASCII case. "Source" is what the browser asks for, whereas "Path"
// is the file path given to the last load.
bool zarno_image_get_member(const ov_value *image, const char *name, ov_value *out,
                            zarno_image_error *error) {
    if (out != nullptr) {
        *out = ov_value_null();
    }
    const zarno_image_state *state = state_of(image);
    if (state == nullptr || name == nullptr || out == nullptr) {
        zi_error_set(error, ZARNO_IMAGE_INVALID_ARGUMENT, EINVAL, "ZIM6100",
                     "valid IMAGE member access is required");
        return false;
    }
    if (ov_ascii_iequal(name, "Loaded")) {
        *out = ov_value_logical(state->loaded);
    } else if (ov_ascii_iequal(name, "KeepAspectRatio")) {
        *out = ov_value_logical(state->keep_aspect_ratio);
    } else if (ov_ascii_iequal(name, "ScaleMode")) {
        *out = ov_value_string(state->scale_mode);
    } else if (ov_ascii_iequal(name, "Source")) {
        *out = ov_value_string(current_source(state));
    } else if (ov_ascii_iequal(name, "Path")) {
        *out = ov_value_string(state->loaded_path);
    } else if (ov_ascii_iequal(name, "MimeType")) {
        *out = ov_value_string(state->mime_type);
    } else if (ov_ascii_iequal(name, "Revision")) {
        *out = ov_value_integer(static_cast<int64_t>(state->revision));
    } else if (ov_ascii_iequal(name, "Size")) {
        *out = ov_value_integer(static_cast<int64_t>(state->byte_count));
    } else {
        zi_error_set(error, ZARNO_IMAGE_NOT_FOUND, ENOENT, "ZIM6106",
                     "IMAGE has no property '%s'", name);
        return false;
    }
    return true;
}

// A null argument array is accepted only with a count of 0. SetImage answers TRUE, Clear leaves
// null and Snapshot stores a map.
bool zarno_image_invoke(ov_execution_context *, const ov_value *image, const char *name,
                        const ov_value *arguments, uint64_t count, ov_value *out,
                        zarno_image_error *error) {
    if (out != nullptr) {
        *out = ov_value_null();
    }
    zarno_image_state *state = state_of(image);
    if (state == nullptr || name == nullptr || out == nullptr ||
        (arguments == nullptr && count != 0)) {
        zi_error_set(error, ZARNO_IMAGE_INVALID_ARGUMENT, EINVAL, "ZIM6100",
                     "invalid IMAGE method invocation");
        return false;
    }
    if (ov_ascii_iequal(name, "SetImage")) {
        return set_image(state, arguments, count, out, error);
    }
    if (ov_ascii_iequal(name, "Clear")) {
        return clear(state, count, error);
    }
    if (ov_ascii_iequal(name, "Snapshot")) {
        if (count != 0) {
            zi_error_set(error, ZARNO_IMAGE_INVALID_ARGUMENT, EINVAL, "ZIM6100",
                         "IMAGE.Snapshot() expects no arguments");
            return false;
        }
        return build_snapshot(state, out, error);
    }
    zi_error_set(error, ZARNO_IMAGE_NOT_FOUND, ENOENT, "ZIM6106", "IMAGE has no method '%s'",
                 name);
    return false;
}

// The name must match byte for byte, revision included: once revision 3 is loaded, the name ending
// in "/2.png" finds nothing. The answer points into the state, so it must be used before the next
// SetImage or Clear frees the bytes.
bool zarno_image_asset_for_path(const ov_value *image, const char *path,
                                zarno_image_asset *asset) {
    if (asset == nullptr) {
        return false;
    }
    std::memset(asset, 0, sizeof(*asset));
    const zarno_image_state *state = state_of(image);
    if (state == nullptr || path == nullptr || !state->loaded || state->asset_name == nullptr ||
        state->byte_count == 0 || std::strcmp(state->asset_name, path) != 0) {
        return false;
    }
    asset->bytes = state->bytes;
    asset->size = state->byte_count;
    asset->mime_type = state->mime_type;
    return true;
}
