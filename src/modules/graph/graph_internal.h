// Private to the graph module's files: the state behind a GRAPH value and the helpers its files
// share.
//
// Invariants of the state, kept by every method that succeeds:
// - labels, series and candles are ARRAYs of the value's runtime; after each data change each
//   of them, and the "values" ARRAY of every series MAP, holds at most max_points elements
//   (the last ones);
// - type is one of the canonical type names (static texts);
// - revision is never 0.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "modules/graph/graph.h"
#include "runtime/value.h"

inline constexpr uint32_t ZG_MAX_POINTS_LIMIT = 100000;
inline constexpr double ZG_LINE_WIDTH_LIMIT = 20.0;

struct zarno_graph_state {
    char *id;
    const char *type;  // canonical, static
    char *title;
    char *x_axis_title;
    char *y_axis_title;
    char *palette;  // as given
    char *empty_text;
    uint8_t show_legend;
    uint8_t show_grid;
    uint8_t animation;
    uint8_t smooth;
    uint8_t stacked;
    double line_width;
    uint32_t max_points;
    uint64_t revision;
    ov_value labels;   // ARRAY of STRING
    ov_value series;   // ARRAY of {"name", "values", "color"} MAPs
    ov_value candles;  // ARRAY of [label, open, high, low, close]
};

// The state of a GRAPH value this thread may touch now; NULL for anything else.
zarno_graph_state *zg_state_of(const ov_value *value);

// The one way the module fills an error record; a NULL code stores "ZGR5000".
void zg_error_set(zarno_graph_error *error, uint32_t status, const char *code, const char *format,
                  ...) __attribute__((format(printf, 4, 5)));

bool zg_valid_type(const char *type);
const char *zg_canonical_type(const char *type);
bool zg_valid_palette(const char *palette);

// The revision as scripts and the browser see it: INTEGER up to the largest signed value,
// NUMBER above.
ov_value zg_revision_value(uint64_t revision);
void zg_bump_revision(zarno_graph_state *state);
// A new options MAP; the NULL value when it cannot be built.
ov_value zg_options_snapshot(const zarno_graph_state *state);

// Drops the first elements of an ARRAY until at most `limit` remain, in one move.
[[nodiscard]] bool zg_trim_array_front(ov_value *array, uint64_t limit);
// Trims the labels and the values of every series to the maximum points.
[[nodiscard]] bool zg_trim_series_values(zarno_graph_state *state);
