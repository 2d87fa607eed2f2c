// GRAPH values: the error record, creation, the revision, the snapshot the browser draws from
// and the finalizer.
#include "modules/graph/graph.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "modules/graph/graph_internal.h"
#include "vm/module_text.h"
#include "runtime/native_resource.h"
#include "runtime/platform/platform.h"
#include "runtime/platform/text_copy.h"

namespace {

// Builds a chart's state from a caller's spec, wraps it as a native resource and turns it back
// into a MAP on request. Creation checks the spec, copies its texts into a zeroed state and hands
// that state to the runtime, whose finalizer frees it. Later calls reach the state through
// zg_state_of, which compares the resource's type name with this constant. Failures go into the
// caller's error record, which must be zeroed or initialised before its first use, since its size
// field decides whether an old message is freed.
constexpr const char *kTypeName = "zarno.graph";

// One accepted type name and the name stored for it. Both point to literals, so a state can keep
// the canonical pointer without owning it.
struct type_spelling {
    const char *spelling;
    const char *canonical;
};

// Several spellings may share one canonical name: "candlestick" is accepted and stored as
// "candle".
constexpr type_spelling kTypes[] = {
    {"line", "line"}, {"bar", "bar"},       {"pie", "pie"},
    {"candle", "candle"}, {"candlestick", "candle"},
};

constexpr const char *kPalettes[] = {"theme", "classic", "cool", "warm", "market", "monochrome"};

// Indexed by zarno_graph_status, so the order must follow the enum: entry 3 is the text for
// ZARNO_GRAPH_NOT_FOUND.
constexpr const char *kStatusNames[] = {"ok",           "invalid_argument", "type_error",
                                        "not_found",    "limit_exceeded",   "out_of_memory",
                                        "runtime_error"};

// Also frees a state whose creation stopped half way: calloc left the unset texts null and the
// three values as zero bytes, which ov_value_release has to accept. The type is not freed because
// it points into kTypes.
void free_state(zarno_graph_state *state) {
    if (state == nullptr) {
        return;
    }
    std::free(state->id);
    std::free(state->title);
    std::free(state->x_axis_title);
    std::free(state->y_axis_title);
    std::free(state->palette);
    std::free(state->empty_text);
    ov_value_release(&state->labels);
    ov_value_release(&state->series);
    ov_value_release(&state->candles);
    std::free(state);
}

void zg_graph_finalizer(void *payload, void *) {
    free_state(static_cast<zarno_graph_state *>(payload));
}

// A spec larger than this struct passes; a smaller one is refused, since its last fields could not
// be read. The id has no default, so a spec straight from zarno_graph_spec_init fails until the
// caller sets one.
bool valid_spec(ov_execution_context *context, const zarno_graph_spec *spec) {
    if (context == nullptr || spec == nullptr || spec->size < sizeof(zarno_graph_spec) ||
        spec->id == nullptr || spec->id[0] == '\0' || !zg_valid_type(spec->type) ||
        !zg_valid_palette(spec->palette)) {
        return false;
    }
    // NaN passes neither comparison: it is refused here, or the snapshot could not be encoded.
    if (!(spec->line_width > 0.0 && spec->line_width <= ZG_LINE_WIDTH_LIMIT)) {
        return false;
    }
    return spec->max_points >= 1 && spec->max_points <= ZG_MAX_POINTS_LIMIT;
}

// Empties a record that may hold a message of an earlier call.
void reset_record(zarno_graph_error *error) {
    if (error == nullptr) {
        return;
    }
    // A matching size says that the message pointer can be freed. After zarno_graph_error_free the
    // size is 0, and the record is just initialised again.
    if (error->size == sizeof(zarno_graph_error)) {
        std::free(error->message);
    }
    zarno_graph_error_init(error);
}

}  // namespace

uint32_t zarno_graph_abi_version(void) {
    return ZARNO_GRAPH_ABI_VERSION;
}

// The list is explicit, so a raised ZARNO_GRAPH_ABI_VERSION is not accepted until it is added
// here.
bool zarno_graph_abi_is_compatible(uint32_t abi) {
    return abi == 0x00010000u || abi == 0x00010001u;
}

zarno_graph_error *zarno_graph_error_init(zarno_graph_error *error) {
    if (error != nullptr) {
        std::memset(error, 0, sizeof(*error));
        error->size = sizeof(*error);
    }
    return error;
}

// Zeroes the size too, which marks the record as empty: a second call frees a null pointer, and
// zg_error_set initialises the record again before writing.
void zarno_graph_error_free(zarno_graph_error *error) {
    if (error != nullptr) {
        std::free(error->message);
        std::memset(error, 0, sizeof(*error));
    }
}

const char *zarno_graph_status_name(uint32_t status) {
    return status < sizeof(kStatusNames) / sizeof(kStatusNames[0]) ? kStatusNames[status]
                                                                   : "unknown";
}

zarno_graph_spec *zarno_graph_spec_init(zarno_graph_spec *spec) {
    if (spec == nullptr) {
        return nullptr;
    }
    std::memset(spec, 0, sizeof(*spec));
    spec->size = sizeof(*spec);
    spec->type = "line";
    spec->title = "";
    spec->x_axis_title = "";
    spec->y_axis_title = "";
    spec->palette = "theme";
    spec->empty_text = "No data";
    spec->show_legend = 1;
    spec->show_grid = 1;
    spec->animation = 1;
    spec->line_width = 2.0;
    spec->max_points = 1000;
    return spec;
}

void zg_error_set(zarno_graph_error *error, uint32_t status, const char *code, const char *format,
                  ...) {
    if (error == nullptr) {
        return;
    }
    if (error->size != sizeof(zarno_graph_error)) {
        zarno_graph_error_init(error);  // a record emptied by zarno_graph_error_free
    }
    // The old message goes before the new one is formatted, so no format argument may point into
    // it.
    std::free(error->message);
    error->message = nullptr;
    error->status = status;
    std::snprintf(error->code, sizeof(error->code), "%s", code != nullptr ? code : "ZGR5000");
    if (format == nullptr) {
        error->message = ov_try_strndup("", 0);
        return;
    }
    va_list args;
    va_start(args, format);
    error->message = zarno_module_text::vformat(format, args);
    va_end(args);
}

bool zg_valid_type(const char *type) {
    if (type == nullptr) {
        return false;
    }
    for (const type_spelling &row : kTypes) {
        if (ov_ascii_iequal(type, row.spelling)) {
            return true;
        }
    }
    return false;
}

// Falls back to "line" for null or an unknown name; creation does not reach that case because
// valid_spec has already refused such a type.
const char *zg_canonical_type(const char *type) {
    if (type != nullptr) {
        for (const type_spelling &row : kTypes) {
            if (ov_ascii_iequal(type, row.spelling)) {
                return row.canonical;
            }
        }
    }
    return "line";
}

// Case is ignored here, and creation copies the palette as the caller spelled it: "WARM" passes
// and is not turned into "warm", unlike the type, which is replaced by its canonical name.
bool zg_valid_palette(const char *palette) {
    if (palette == nullptr || palette[0] == '\0') {
        return false;
    }
    for (const char *name : kPalettes) {
        if (ov_ascii_iequal(palette, name)) {
            return true;
        }
    }
    return false;
}

bool zg_map_set(ov_value *map, const char *key, ov_value value) {
    return ov_map_set_text(map, key, value);
}

// The state stays owned by the resource, so callers must not free it. Null means a value of
// another type or a payload that the runtime did not hand out.
zarno_graph_state *zg_state_of(const ov_value *value) {
    const char *type = ov_native_resource_type_name(value);
    if (type == nullptr || std::strcmp(type, kTypeName) != 0) {
        return nullptr;
    }
    return static_cast<zarno_graph_state *>(ov_native_resource_payload(value));
}

bool zarno_graph_value_is(const ov_value *value) {
    return zg_state_of(value) != nullptr;
}

ov_value zg_revision_value(uint64_t revision) {
    if (revision <= static_cast<uint64_t>(INT64_MAX)) {
        return ov_value_integer(static_cast<int64_t>(revision));
    }
    return ov_value_number(static_cast<double>(revision));
}

// Skips 0 when the counter wraps: UINT64_MAX is followed by 1, the number a new graph starts with.
void zg_bump_revision(zarno_graph_state *state) {
    state->revision = state->revision == UINT64_MAX ? 1 : state->revision + 1;
}

ov_value zarno_graph_create(ov_execution_context *context, const zarno_graph_spec *spec,
                            zarno_graph_error *error) {
    // Frees the message of an earlier failure, so a successful creation leaves an empty record.
    reset_record(error);
    if (!valid_spec(context, spec)) {
        zg_error_set(error, ZARNO_GRAPH_INVALID_ARGUMENT, "ZGR5001",
                     "valid graph specification is required");
        return ov_value_null();
    }
    auto *state = static_cast<zarno_graph_state *>(std::calloc(1, sizeof(zarno_graph_state)));
    if (state != nullptr) {
        state->id = ov_try_strdup(spec->id, "");
        state->title = ov_try_strdup(spec->title, "");
        state->x_axis_title = ov_try_strdup(spec->x_axis_title, "");
        state->y_axis_title = ov_try_strdup(spec->y_axis_title, "");
        state->palette = ov_try_strdup(spec->palette, "");
        state->empty_text = ov_try_strdup(spec->empty_text, "");
    }
    // One check covers all the copies: when one failed, free_state releases those that succeeded,
    // and it accepts the null state of a failed calloc.
    if (state == nullptr || state->id == nullptr || state->title == nullptr ||
        state->x_axis_title == nullptr || state->y_axis_title == nullptr ||
        state->palette == nullptr || state->empty_text == nullptr) {
        free_state(state);
        zg_error_set(error, ZARNO_GRAPH_OUT_OF_MEMORY, "ZGR5005",
                     "cannot allocate graph runtime value");
        return ov_value_null();
    }
    state->type = zg_canonical_type(spec->type);
    state->show_legend = spec->show_legend;
    state->show_grid = spec->show_grid;
    state->animation = spec->animation;
    state->smooth = spec->smooth;
    state->stacked = spec->stacked;
    state->line_width = spec->line_width;
    state->max_points = spec->max_points;
    state->revision = 1;
    state->labels = ov_value_array();
    state->series = ov_value_array();
    state->candles = ov_value_array();

    ov_native_resource_info info{};
    info.size = sizeof(info);
    info.type_name = kTypeName;
    info.payload = state;
    info.finalizer = zg_graph_finalizer;
    info.affinity = OV_NATIVE_AFFINITY_OWNER_THREAD;
    ov_status status = OV_STATUS_OK;
    ov_value value = ov_native_resource_create(context, &info, &status);
    if (value.kind != OV_VALUE_NATIVE_RESOURCE) {
        // Without a resource no finalizer will run, so the state is freed by hand. After a success
        // the resource owns it, and freeing it here would free it twice.
        zg_graph_finalizer(state, nullptr);
        zg_error_set(error, ZARNO_GRAPH_RUNTIME_ERROR, "ZGR5006",
                     "cannot create graph runtime value: %s", ov_runtime_status_name(status));
        return ov_value_null();
    }
    return value;
}

// Returns a MAP, or after a failure whatever ov_value_release leaves behind, which the caller
// recognises by its kind not being MAP.
ov_value zg_options_snapshot(const zarno_graph_state *state) {
    ov_value map = ov_value_map();
    // The chain stops at the first refusal, so later values are not even created, and zg_map_set
    // has taken over the refused one: releasing the map is the whole cleanup.
    const bool built =
        zg_map_set(&map, "showLegend", ov_value_logical(state->show_legend != 0)) &&
        zg_map_set(&map, "showGrid", ov_value_logical(state->show_grid != 0)) &&
        zg_map_set(&map, "animation", ov_value_logical(state->animation != 0)) &&
        zg_map_set(&map, "smooth", ov_value_logical(state->smooth != 0)) &&
        zg_map_set(&map, "stacked", ov_value_logical(state->stacked != 0)) &&
        zg_map_set(&map, "lineWidth", ov_value_number(state->line_width)) &&
        zg_map_set(&map, "maxPoints", ov_value_integer(state->max_points)) &&
        zg_map_set(&map, "xAxisTitle", ov_value_string(state->x_axis_title)) &&
        zg_map_set(&map, "yAxisTitle", ov_value_string(state->y_axis_title)) &&
        zg_map_set(&map, "palette", ov_value_string(state->palette)) &&
        zg_map_set(&map, "emptyText", ov_value_string(state->empty_text));
    if (!built) {
        ov_value_release(&map);
    }
    return map;
}

// graph and out must be different values, since *out is set to NULL before graph is read.
bool zarno_graph_snapshot(const ov_value *graph, ov_value *out, zarno_graph_error *error) {
    if (out != nullptr) {
        *out = ov_value_null();
    }
    const zarno_graph_state *state = zg_state_of(graph);
    if (out == nullptr || state == nullptr) {
        zg_error_set(error, ZARNO_GRAPH_INVALID_ARGUMENT, "ZGR5001", "GRAPH value is required");
        return false;
    }
    ov_value map = ov_value_map();
    bool built = zg_map_set(&map, "kind", ov_value_string("graph")) &&
                 zg_map_set(&map, "id", ov_value_string(state->id)) &&
                 zg_map_set(&map, "type", ov_value_string(state->type)) &&
                 zg_map_set(&map, "title", ov_value_string(state->title)) &&
                 zg_map_set(&map, "labels", ov_value_copy(state->labels)) &&
                 zg_map_set(&map, "series", ov_value_copy(state->series)) &&
                 zg_map_set(&map, "candles", ov_value_copy(state->candles));
    if (built) {
        ov_value options = zg_options_snapshot(state);
        // When the kind test fails, no options are left to release; when the set fails, zg_map_set
        // has already taken them over.
        built = options.kind == OV_VALUE_MAP && zg_map_set(&map, "options", options) &&
                zg_map_set(&map, "revision", zg_revision_value(state->revision));
    }
    if (!built) {
        ov_value_release(&map);
        zg_error_set(error, ZARNO_GRAPH_OUT_OF_MEMORY, "ZGR5005", "cannot create graph snapshot");
        return false;
    }
    *out = map;
    return true;
}
