// The data rules of GRAPH values: how labels, values, series and candles given by scripts are
// checked and normalised into new ARRAYs, and how data are trimmed to the maximum points.
//
// A normaliser builds its result completely before the caller touches the graph, so that a
// refused element leaves the graph as it was.
#include "modules/graph/graph_data.h"

#include <cstring>

#include "runtime/platform/platform.h"

namespace {

// Turns loosely shaped script input into the fixed shapes a graph stores: labels as STRINGs,
// series as MAPs of name, values and color, candles as five-element ARRAYs. The normalisers for
// lists of series and candles call those for the parts, and a refusal inside passes its error
// record up unchanged. On success *out holds a new reference for the caller; on failure it is
// NULL. Because *out is cleared first, it must not be the input value itself. The finders and the
// padding and trimming functions work on data already stored or normalised.
bool is_number(const ov_value *value) {
    return value->kind == OV_VALUE_INTEGER || value->kind == OV_VALUE_NUMBER ||
           value->kind == OV_VALUE_DECIMAL;
}

bool is_point_value(const ov_value *value) {
    return value->kind == OV_VALUE_NULL || is_number(value);
}

// A series element's name, lent; NULL when the element is no MAP or its name no STRING.
const ov_value *series_name(const ov_value *series) {
    const ov_value *name = ov_map_item_text(series, "name");
    return name != nullptr && name->kind == OV_VALUE_STRING ? name : nullptr;
}

}  // namespace

// A missing or NULL label becomes the empty text, so it keeps its place in the list instead of
// being dropped.
ov_value zg_label_value(const ov_value *value) {
    if (value == nullptr || value->kind == OV_VALUE_NULL) {
        return ov_value_string("");
    }
    if (value->kind == OV_VALUE_STRING) {
        return ov_value_copy(*value);
    }
    char *text = ov_value_to_string(value);
    ov_value label = ov_value_string(text);
    ov_value_string_free(text);
    return label;
}

bool zg_normalize_labels(const ov_value *labels, ov_value *out, zarno_graph_error *error) {
    *out = ov_value_null();
    if (labels == nullptr || labels->kind != OV_VALUE_ARRAY) {
        zg_error_set(error, ZARNO_GRAPH_TYPE_ERROR, "ZGR5002", "graph labels must be an ARRAY");
        return false;
    }
    const uint64_t count = ov_array_count(labels);
    // All labels are checked before the first is converted, so a refusal has nothing to release.
    // The message counts from 1: a bad element at index 2 is reported as label 3.
    for (uint64_t i = 0; i < count; ++i) {
        if (!ov_value_kind_is_scalar(ov_array_at(labels, i)->kind)) {
            zg_error_set(error, ZARNO_GRAPH_TYPE_ERROR, "ZGR5002",
                         "graph label %llu is not a scalar value",
                         static_cast<unsigned long long>(i + 1));
            return false;
        }
    }
    ov_value result = ov_value_array();
    for (uint64_t i = 0; i < count; ++i) {
        // The label is not released after a refused append: the code counts on ov_array_append
        // taking over the value in either case, as zg_map_set does. The other appends here follow
        // the same rule.
        if (!ov_array_append(&result, zg_label_value(ov_array_at(labels, i)))) {
            ov_value_release(&result);
            zg_error_set(error, ZARNO_GRAPH_OUT_OF_MEMORY, "ZGR5005",
                         "cannot allocate graph labels");
            return false;
        }
    }
    *out = result;
    return true;
}

bool zg_normalize_values(const ov_value *values, ov_value *out, zarno_graph_error *error) {
    *out = ov_value_null();
    if (values == nullptr || values->kind != OV_VALUE_ARRAY) {
        zg_error_set(error, ZARNO_GRAPH_TYPE_ERROR, "ZGR5002",
                     "graph series values must be an ARRAY");
        return false;
    }
    const uint64_t count = ov_array_count(values);
    for (uint64_t i = 0; i < count; ++i) {
        if (!is_point_value(ov_array_at(values, i))) {
            zg_error_set(error, ZARNO_GRAPH_TYPE_ERROR, "ZGR5002",
                         "graph value %llu must be numeric or NULL",
                         static_cast<unsigned long long>(i + 1));
            return false;
        }
    }
    ov_value result = ov_value_array();
    for (uint64_t i = 0; i < count; ++i) {
        // Values keep their kind: a DECIMAL stays a DECIMAL and a NULL stays a NULL.
        if (!ov_array_append(&result, ov_value_copy(*ov_array_at(values, i)))) {
            ov_value_release(&result);
            zg_error_set(error, ZARNO_GRAPH_OUT_OF_MEMORY, "ZGR5005",
                         "cannot allocate graph values");
            return false;
        }
    }
    *out = result;
    return true;
}

// Takes over the references of all three values whatever happens, so the caller must not release
// them afterwards. The kind of the result tells success: after a failure the released map is
// returned, and the release has to leave it with a kind other than MAP.
ov_value zg_series_map(ov_value name, ov_value values, ov_value color) {
    ov_value map = ov_value_map();
    // Each setter takes over its value, also when it refuses; what it has not reached yet is
    // released here.
    if (!zg_map_set(&map, "name", name)) {
        ov_value_release(&values);
        ov_value_release(&color);
    } else if (!zg_map_set(&map, "values", values)) {
        ov_value_release(&color);
    } else if (zg_map_set(&map, "color", color)) {
        return map;
    }
    ov_value_release(&map);
    return map;
}

// Checks and builds in one pass, so each failure has to release the series collected so far. Names
// are not compared with each other: of two equal names zg_find_series returns the first.
bool zg_normalize_series(const ov_value *list, ov_value *out, zarno_graph_error *error) {
    *out = ov_value_null();
    if (list == nullptr || list->kind != OV_VALUE_ARRAY) {
        zg_error_set(error, ZARNO_GRAPH_TYPE_ERROR, "ZGR5002", "graph series must be an ARRAY");
        return false;
    }
    ov_value result = ov_value_array();
    const uint64_t count = ov_array_count(list);
    for (uint64_t i = 0; i < count; ++i) {
        const ov_value *element = ov_array_at(list, i);
        const ov_value *name = nullptr;
        const ov_value *values = nullptr;
        const ov_value *color = nullptr;
        // The three pointers are lent by the element. An absent place or key has to come back as
        // null, so ["A", [1, 2]] is a series without a color, while [] fails on its name. An
        // element of another kind leaves all three null and is refused below.
        if (element->kind == OV_VALUE_ARRAY) {
            name = ov_array_at(element, 0);
            values = ov_array_at(element, 1);
            color = ov_array_at(element, 2);
        } else if (element->kind == OV_VALUE_MAP) {
            name = ov_map_item_text(element, "name");
            values = ov_map_item_text(element, "values");
            color = ov_map_item_text(element, "color");
        }
        const bool color_ok = color == nullptr || color->kind == OV_VALUE_NULL ||
                              color->kind == OV_VALUE_STRING;
        if (name == nullptr || name->kind != OV_VALUE_STRING || values == nullptr ||
            values->kind != OV_VALUE_ARRAY || !color_ok) {
            ov_value_release(&result);
            zg_error_set(error, ZARNO_GRAPH_TYPE_ERROR, "ZGR5002",
                         "each graph series must be {name, values[, color]} or "
                         "[name, values[, color]]");
            return false;
        }
        ov_value normalized;
        if (!zg_normalize_values(values, &normalized, error)) {
            ov_value_release(&result);
            return false;
        }
        // A missing or NULL color is stored as the empty text, so the color of a normalised series
        // is always a STRING.
        ov_value color_value = color != nullptr && color->kind == OV_VALUE_STRING
                                   ? ov_value_copy(*color)
                                   : ov_value_string("");
        ov_value series = zg_series_map(ov_value_copy(*name), normalized, color_value);
        if (series.kind != OV_VALUE_MAP) {
            ov_value_release(&result);
            zg_error_set(error, ZARNO_GRAPH_OUT_OF_MEMORY, "ZGR5005",
                         "cannot allocate graph series");
            return false;
        }
        if (!ov_array_append(&result, series)) {
            ov_value_release(&result);
            zg_error_set(error, ZARNO_GRAPH_OUT_OF_MEMORY, "ZGR5005",
                         "cannot allocate graph series list");
            return false;
        }
    }
    *out = result;
    return true;
}

// A MAP and an ARRAY give the same result, [label, open, high, low, close]: {time: "Mon", open: 1,
// high: 4, low: 1, close: 3} becomes ["Mon", 1, 4, 1, 3].
bool zg_normalize_candle(const ov_value *candle, ov_value *out, zarno_graph_error *error) {
    *out = ov_value_null();
    const ov_value *parts[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    if (candle != nullptr && candle->kind == OV_VALUE_MAP) {
        parts[0] = ov_map_item_text(candle, "label");
        // The time key is read only when label is absent. A label key that is present but NULL
        // wins and gives the empty text.
        if (parts[0] == nullptr) {
            parts[0] = ov_map_item_text(candle, "time");
        }
        parts[1] = ov_map_item_text(candle, "open");
        parts[2] = ov_map_item_text(candle, "high");
        parts[3] = ov_map_item_text(candle, "low");
        parts[4] = ov_map_item_text(candle, "close");
    } else if (candle != nullptr && candle->kind == OV_VALUE_ARRAY &&
               ov_array_count(candle) >= 5) {
        for (uint64_t i = 0; i < 5; ++i) {
            parts[i] = ov_array_at(candle, i);
        }
    }
    bool ok = parts[0] != nullptr;
    // Starts at 1 because the label need not be a number. Prices may not be NULL, unlike series
    // values. When ok survives the loop, all five pointers are non-null, which the copying below
    // needs.
    for (int i = 1; i < 5 && ok; ++i) {
        ok = parts[i] != nullptr && is_number(parts[i]);
    }
    if (!ok) {
        zg_error_set(error, ZARNO_GRAPH_TYPE_ERROR, "ZGR5002",
                     "each candle must provide label, open, high, low, and close");
        return false;
    }
    ov_value result = ov_value_array();
    ok = ov_array_append(&result, zg_label_value(parts[0]));
    for (int i = 1; i < 5 && ok; ++i) {
        ok = ov_array_append(&result, ov_value_copy(*parts[i]));
    }
    if (!ok) {
        ov_value_release(&result);
        zg_error_set(error, ZARNO_GRAPH_OUT_OF_MEMORY, "ZGR5005", "cannot allocate candle data");
        return false;
    }
    *out = result;
    return true;
}

bool zg_normalize_candles(const ov_value *list, ov_value *out, zarno_graph_error *error) {
    *out = ov_value_null();
    if (list == nullptr || list->kind != OV_VALUE_ARRAY) {
        zg_error_set(error, ZARNO_GRAPH_TYPE_ERROR, "ZGR5002", "candles must be an ARRAY");
        return false;
    }
    ov_value result = ov_value_array();
    const uint64_t count = ov_array_count(list);
    for (uint64_t i = 0; i < count; ++i) {
        ov_value candle;
        if (!zg_normalize_candle(ov_array_at(list, i), &candle, error)) {
            ov_value_release(&result);
            return false;
        }
        if (!ov_array_append(&result, candle)) {
            ov_value_release(&result);
            zg_error_set(error, ZARNO_GRAPH_OUT_OF_MEMORY, "ZGR5005",
                         "cannot allocate candle list");
            return false;
        }
    }
    *out = result;
    return true;
}

// The name must be a STRING, as its text is read without a test of the kind. ASCII case is
// ignored: "sales" finds "Sales". The result is -1 when nothing matches, so test it before using
// it as an index.
int64_t zg_find_series(const zarno_graph_state *state, const ov_value *name) {
    const uint64_t count = ov_array_count(&state->series);
    const char *wanted = ov_value_string_data(name);
    const uint64_t wanted_length = ov_value_string_length(name);
    for (uint64_t i = 0; i < count; ++i) {
        const ov_value *found = series_name(ov_array_at(&state->series, i));
        if (found != nullptr &&
            ov_ascii_iequal_bytes(ov_value_string_data(found), ov_value_string_length(found),
                                  wanted, wanted_length)) {
            return static_cast<int64_t>(i);
        }
    }
    return -1;
}

// Unlike series names, labels must match byte for byte, so "jan" does not find "Jan". Of equal
// labels the first is returned.
int64_t zg_find_label(const zarno_graph_state *state, const ov_value *label) {
    const uint64_t count = ov_array_count(&state->labels);
    const char *wanted = ov_value_string_data(label);
    const uint64_t wanted_length = ov_value_string_length(label);
    for (uint64_t i = 0; i < count; ++i) {
        const ov_value *element = ov_array_at(&state->labels, i);
        // Lengths are compared first so that memcmp stays inside both texts. For two empty texts
        // it is not called, since it may not be given a null pointer even for length 0.
        if (element->kind == OV_VALUE_STRING && ov_value_string_length(element) == wanted_length &&
            (wanted_length == 0 ||
             std::memcmp(ov_value_string_data(element), wanted, wanted_length) == 0)) {
            return static_cast<int64_t>(i);
        }
    }
    return -1;
}

// Two values and a length of 5 give three added NULLs; an ARRAY that is already long enough is
// untouched. After a failure the NULLs added so far remain.
bool zg_pad_with_nulls(ov_value *values, uint64_t length) {
    while (ov_array_count(values) < length) {
        if (!ov_array_append(values, ov_value_null())) {
            return false;
        }
    }
    return true;
}

// Keeps the last elements: 1005 with a limit of 1000 loses indexes 0 to 4. The comparison comes
// first because the unsigned subtraction would wrap for a shorter ARRAY.
bool zg_trim_array_front(ov_value *array, uint64_t limit) {
    const uint64_t count = ov_array_count(array);
    return count <= limit || ov_array_remove_range(array, 0, count - limit);
}

// Cuts each ARRAY by its own length: with max_points 3, five labels lose two while a series of
// three values loses none. Candles are left alone. After a failure, what was already cut stays
// cut.
bool zg_trim_series_values(zarno_graph_state *state) {
    if (!zg_trim_array_front(&state->labels, state->max_points)) {
        return false;
    }
    const uint64_t count = ov_array_count(&state->series);
    for (uint64_t i = 0; i < count; ++i) {
        ov_value *values = ov_map_get_text(ov_array_at(&state->series, i), "values");
        if (values != nullptr && values->kind == OV_VALUE_ARRAY &&
            !zg_trim_array_front(values, state->max_points)) {
            return false;
        }
    }
    return true;
}
