// The data rules of GRAPH values (graph_data.cpp), for the module's method calls. Every
// normaliser leaves a new value with one reference in *out, or the NULL value with the error
// filled; its input is lent.
#pragma once

#include <cstdint>

#include "modules/graph/graph_internal.h"

// A label's text as a STRING: a STRING itself, "" for NULL or none, else its text form.
ov_value zg_label_value(const ov_value *value);
[[nodiscard]] bool zg_normalize_labels(const ov_value *labels, ov_value *out,
                                       zarno_graph_error *error);
[[nodiscard]] bool zg_normalize_values(const ov_value *values, ov_value *out,
                                       zarno_graph_error *error);
// {"name", "values", "color"}, taking over the three values; the NULL value when it cannot be
// built.
ov_value zg_series_map(ov_value name, ov_value values, ov_value color);
[[nodiscard]] bool zg_normalize_series(const ov_value *list, ov_value *out,
                                       zarno_graph_error *error);
[[nodiscard]] bool zg_normalize_candle(const ov_value *candle, ov_value *out,
                                       zarno_graph_error *error);
[[nodiscard]] bool zg_normalize_candles(const ov_value *list, ov_value *out,
                                        zarno_graph_error *error);

// The position of the first series MAP whose STRING name equals `name` (a STRING) ignoring
// ASCII case; -1 for none.
int64_t zg_find_series(const zarno_graph_state *state, const ov_value *name);
// The position of the first label equal to `label` (a STRING) byte for byte; -1 for none.
int64_t zg_find_label(const zarno_graph_state *state, const ov_value *label);
// Appends NULLs to an ARRAY until it holds `length` elements.
[[nodiscard]] bool zg_pad_with_nulls(ov_value *values, uint64_t length);
