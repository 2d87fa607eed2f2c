// What scripts do with a GRAPH value: its members, its methods and its options, each found in a
// table by name (ASCII case-insensitively). A method that fails changes nothing, except where a
// comment says otherwise; one that succeeds raises the revision, also when the new value
// equals the old.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "modules/graph/graph.h"
#include "modules/graph/graph_data.h"
#include "modules/graph/graph_internal.h"
#include "runtime/platform/platform.h"
#include "runtime/platform/text_copy.h"

namespace {

// ---- options ----

enum class option_kind { flag, line_width, max_points, text, palette };

// The kind decides which pointer is read: a flag row sets `flag`, a text or palette row sets
// `text`. The line width and maximum points rows leave both null, because zg_set_option() writes
// those two fields directly.
struct option_row {
    const char *name;
    option_kind kind;
    uint8_t zarno_graph_state::*flag;
    char *zarno_graph_state::*text;
};

// SetOption looks up the script's text here, and the direct setters in kMethods look up their
// fixed names, so renaming a row means changing kMethods too.
constexpr option_row kOptions[] = {
    {"showLegend", option_kind::flag, &zarno_graph_state::show_legend, nullptr},
    {"showGrid", option_kind::flag, &zarno_graph_state::show_grid, nullptr},
    {"animation", option_kind::flag, &zarno_graph_state::animation, nullptr},
    {"smooth", option_kind::flag, &zarno_graph_state::smooth, nullptr},
    {"stacked", option_kind::flag, &zarno_graph_state::stacked, nullptr},
    {"lineWidth", option_kind::line_width, nullptr, nullptr},
    {"maxPoints", option_kind::max_points, nullptr, nullptr},
    {"xAxisTitle", option_kind::text, nullptr, &zarno_graph_state::x_axis_title},
    {"yAxisTitle", option_kind::text, nullptr, &zarno_graph_state::y_axis_title},
    {"palette", option_kind::palette, nullptr, &zarno_graph_state::palette},
    {"emptyText", option_kind::text, nullptr, &zarno_graph_state::empty_text},
};

// Scans the table in order, ignoring ASCII case, so "SHOWGRID" finds "showGrid". The result points
// into the static table and needs no release; it is null when no row matches.
const option_row *find_option(const char *name) {
    for (const option_row &row : kOptions) {
        if (ov_ascii_iequal(name, row.name)) {
            return &row;
        }
    }
    return nullptr;
}

// Replaces an owned text by a copy; the old text stays when memory runs out.
bool zg_set_text(char **slot, const char *text, zarno_graph_error *error) {
    char *copy = ov_try_strdup(text, "");
    if (copy == nullptr) {
        zg_error_set(error, ZARNO_GRAPH_OUT_OF_MEMORY, "ZGR5005", "cannot retain graph text");
        return false;
    }
    // The old text is freed only once its copy exists, so `text` may even be the text the slot
    // holds now. From here the slot owns the copy.
    std::free(*slot);
    *slot = copy;
    return true;
}

// `shown` is the option's name as the message gives it.
bool zg_set_option(zarno_graph_state *state, const option_row &option, const ov_value *value,
                   const char *shown, zarno_graph_error *error) {
    // The value is judged in full by this first switch and stored by the second, so a refused
    // value has touched no field.
    bool fits = false;
    double width = 0.0;
    switch (option.kind) {
        case option_kind::flag:
            fits = value->kind == OV_VALUE_LOGICAL;
            break;
        case option_kind::line_width:
            // An INTEGER is accepted as well as a NUMBER, and both pass the same range check: 20
            // becomes 20.0 and fits, while 0 and 21 are refused.
            if (value->kind == OV_VALUE_INTEGER) {
                width = static_cast<double>(value->as.integer);
                fits = true;
            } else if (value->kind == OV_VALUE_NUMBER) {
                width = value->as.number;
                fits = true;
            }
            // NaN is refused with the rest: the snapshot must stay encodable as JSON.
            fits = fits && width > 0.0 && width <= ZG_LINE_WIDTH_LIMIT;
            break;
        case option_kind::max_points:
            // The check accepts 1 to 100000 and has to come before the cast to uint32_t below,
            // which would otherwise cut a large or negative INTEGER to some other number.
            fits = value->kind == OV_VALUE_INTEGER && value->as.integer >= 1 &&
                   value->as.integer <= ZG_MAX_POINTS_LIMIT;
            break;
        case option_kind::text:
            fits = value->kind == OV_VALUE_STRING;
            break;
        case option_kind::palette:
            fits = value->kind == OV_VALUE_STRING && zg_valid_palette(ov_value_string_data(value));
            break;
    }
    if (!fits) {
        zg_error_set(error, ZARNO_GRAPH_TYPE_ERROR, "ZGR5002",
                     "GRAPH option '%s' received an incompatible value", shown);
        return false;
    }
    switch (option.kind) {
        case option_kind::flag:
            // Only the low byte of the logical counts, and the field ends up as exactly 0 or 1; a
            // 2 is stored as 1.
            state->*option.flag = (value->as.logical & 0xFFu) != 0 ? 1 : 0;
            return true;
        case option_kind::line_width:
            state->line_width = width;
            return true;
        case option_kind::max_points:
            // The new limit stays even when trimming fails.
            state->max_points = static_cast<uint32_t>(value->as.integer);
            // Trimming reads the limit from the state, so max_points has to be set first. With
            // five labels and a new limit of 3, the first two labels go, and each series holding
            // five values loses its first two as well. Candles are trimmed apart, as
            // zg_trim_series_values() covers labels and series only.
            if (!zg_trim_series_values(state) ||
                !zg_trim_array_front(&state->candles, state->max_points)) {
                zg_error_set(error, ZARNO_GRAPH_OUT_OF_MEMORY, "ZGR5005",
                             "cannot trim GRAPH data to maxPoints");
                return false;
            }
            return true;
        case option_kind::text:
        case option_kind::palette:
            // Both kinds store a copy through the row's member pointer; the palette differs only
            // in the extra check it passed above.
            return zg_set_text(&(state->*option.text), ov_value_string_data(value), error);
    }
    return false;
}

// ---- members ----

enum class member {
    id, type, title, show_legend, show_grid, animation, smooth, stacked, x_axis_title,
    y_axis_title, palette, empty_text, line_width, max_points, labels, series, candles, options,
    revision, series_count, point_count,
};

// Two names may share one enumerator, which is how "Type" and "GraphType" read the same field.
struct member_row {
    const char *name;
    member which;
};

constexpr member_row kMembers[] = {
    {"Id", member::id},
    {"Type", member::type},
    {"GraphType", member::type},
    {"Title", member::title},
    {"ShowLegend", member::show_legend},
    {"ShowGrid", member::show_grid},
    {"Animation", member::animation},
    {"Smooth", member::smooth},
    {"Stacked", member::stacked},
    {"XAxisTitle", member::x_axis_title},
    {"YAxisTitle", member::y_axis_title},
    {"Palette", member::palette},
    {"EmptyText", member::empty_text},
    {"LineWidth", member::line_width},
    {"MaximumPoints", member::max_points},
    {"MaxPoints", member::max_points},
    {"Labels", member::labels},
    {"Series", member::series},
    {"Candles", member::candles},
    {"Options", member::options},
    {"Revision", member::revision},
    {"SeriesCount", member::series_count},
    {"PointCount", member::point_count},
};

// Gives the caller a value to own. No member has NULL as its proper value, so a NULL result means
// the value could not be made, and zarno_graph_get_member() reports it as such.
ov_value member_value(const zarno_graph_state *state, member which) {
    switch (which) {
        case member::id:
            return ov_value_string(state->id);
        case member::type:
            return ov_value_string(state->type);
        case member::title:
            return ov_value_string(state->title);
        case member::show_legend:
            return ov_value_logical(state->show_legend);
        case member::show_grid:
            return ov_value_logical(state->show_grid);
        case member::animation:
            return ov_value_logical(state->animation);
        case member::smooth:
            return ov_value_logical(state->smooth);
        case member::stacked:
            return ov_value_logical(state->stacked);
        case member::x_axis_title:
            return ov_value_string(state->x_axis_title);
        case member::y_axis_title:
            return ov_value_string(state->y_axis_title);
        case member::palette:
            return ov_value_string(state->palette);
        case member::empty_text:
            return ov_value_string(state->empty_text);
        case member::line_width:
            return ov_value_number(state->line_width);
        case member::max_points:
            return ov_value_integer(state->max_points);
        // The graph's own ARRAYs: a script that changes them changes the chart, without a new
        // revision.
        case member::labels:
            return ov_value_copy(state->labels);
        case member::series:
            return ov_value_copy(state->series);
        case member::candles:
            return ov_value_copy(state->candles);
        case member::options:
            // Built anew for each read, so changing the returned MAP does not change the graph's
            // options, unlike the ARRAYs above.
            return zg_options_snapshot(state);
        case member::revision:
            return zg_revision_value(state->revision);
        case member::series_count:
            return ov_value_integer(static_cast<int64_t>(ov_array_count(&state->series)));
        case member::point_count:
            // A candle graph counts its candles and any other type its labels. Series lengths play
            // no part: three labels with a series of two values give 3.
            return ov_value_integer(static_cast<int64_t>(ov_array_count(
                std::strcmp(state->type, "candle") == 0 ? &state->candles : &state->labels)));
    }
    return ov_value_null();
}

// ---- methods ----

enum class method {
    clear, refresh, set_type, set_title, set_labels, set_data, set_series, add_series,
    remove_series, add_point, set_pie, add_slice, set_candles, add_candle, set_option,
    direct_option, snapshot,
};

// Several names may lead to one enumerator, and the direct setters all share direct_option, told
// apart only by `option`.
struct method_row {
    const char *name;
    method which;
    const char *option;  // the option a direct setter sets
};

// Every direct_option row must name a row of kOptions exactly as a lookup can find it, since run()
// uses the result of that lookup without testing it.
constexpr method_row kMethods[] = {
    {"Clear", method::clear, nullptr},
    {"ClearData", method::clear, nullptr},
    {"Refresh", method::refresh, nullptr},
    {"SetType", method::set_type, nullptr},
    {"SetGraphType", method::set_type, nullptr},
    {"SetTitle", method::set_title, nullptr},
    {"SetLabels", method::set_labels, nullptr},
    {"SetData", method::set_data, nullptr},
    {"SupplyData", method::set_data, nullptr},
    {"SetSeries", method::set_series, nullptr},
    {"AddSeries", method::add_series, nullptr},
    {"RemoveSeries", method::remove_series, nullptr},
    {"AddPoint", method::add_point, nullptr},
    {"SetPie", method::set_pie, nullptr},
    {"AddSlice", method::add_slice, nullptr},
    {"SetCandles", method::set_candles, nullptr},
    {"AddCandle", method::add_candle, nullptr},
    {"SetOption", method::set_option, nullptr},
    {"SetLegend", method::direct_option, "showLegend"},
    {"ShowLegend", method::direct_option, "showLegend"},
    {"SetGrid", method::direct_option, "showGrid"},
    {"ShowGrid", method::direct_option, "showGrid"},
    {"SetAnimation", method::direct_option, "animation"},
    {"SetSmooth", method::direct_option, "smooth"},
    {"SetStacked", method::direct_option, "stacked"},
    {"SetLineWidth", method::direct_option, "lineWidth"},
    {"SetMaxPoints", method::direct_option, "maxPoints"},
    {"SetMaximumPoints", method::direct_option, "maxPoints"},
    {"SetXAxisTitle", method::direct_option, "xAxisTitle"},
    {"SetYAxisTitle", method::direct_option, "yAxisTitle"},
    {"SetPalette", method::direct_option, "palette"},
    {"SetEmptyText", method::direct_option, "emptyText"},
    {"Snapshot", method::snapshot, nullptr},
};

// What a method did: failed, changed the graph (a new revision), or changed nothing.
enum class outcome { failed, changed, unchanged };

// Everything one invocation needs, passed by const reference to the functions below. The pointers
// are borrowed for the length of the call; nothing here is released by the struct.
struct call {
    zarno_graph_state *state;
    const ov_value *graph;
    const char *name;  // as the script gave it
    const ov_value *arguments;
    uint64_t count;
    ov_value *out;
    zarno_graph_error *error;

    // No bounds check is made here or in is_string(), so a method has to test `count` before it
    // asks for an argument. The conditions below rely on short-circuit order for this.
    const ov_value *arg(uint64_t i) const { return &arguments[i]; }
    bool is_string(uint64_t i) const { return arguments[i].kind == OV_VALUE_STRING; }

    // The helpers that fill the error return `failed` themselves, so a method can refuse a call in
    // a single return statement.
    outcome wrong_count() const {
        zg_error_set(error, ZARNO_GRAPH_INVALID_ARGUMENT, "ZGR5001",
                     "GRAPH method '%s' received the wrong number of arguments", name);
        return outcome::failed;
    }
    outcome incompatible() const {
        zg_error_set(error, ZARNO_GRAPH_TYPE_ERROR, "ZGR5002",
                     "GRAPH method '%s' received incompatible arguments", name);
        return outcome::failed;
    }
    outcome fail(uint32_t status, const char *code, const char *message) const {
        // The message goes through "%s", so a percent sign in it is printed and not read as a
        // format.
        zg_error_set(error, status, code, "%s", message);
        return outcome::failed;
    }
};

constexpr const char *kUpdateFailed = "cannot update GRAPH data";

// Takes over `value` and drops the slot's old reference first, so `value` must hold a reference of
// its own and not merely repeat the one in the slot.
void replace(ov_value *slot, ov_value value) {
    ov_value_release(slot);
    *slot = value;
}

// A text that holds no NUL inside its length: a type name cut at a NUL is no type name.
bool whole_text(const ov_value *value) {
    const char *data = ov_value_string_data(value);
    // For "pie" followed by a NUL and an "x", strlen gives 3 but the stored length is 5, so the
    // text is refused.
    return data != nullptr && std::strlen(data) == ov_value_string_length(value);
}

// The last step of the methods that change labels or series. The new data is already in the state
// here, so when trimming fails that data stays, the method reports failure and the revision is not
// raised.
outcome trimmed(const call &c, const char *message) {
    return zg_trim_series_values(c.state) ? outcome::changed
                                          : c.fail(ZARNO_GRAPH_OUT_OF_MEMORY, "ZGR5005", message);
}

// Sets one point: the label (taken over) is found or appended, the series found or made, and
// the value put at the label's position. An appended label and the NULLs that pad the other
// series stay when the named series cannot take the value.
outcome add_point(const call &c, const ov_value *series_name, ov_value label,
                  const ov_value *value) {
    zarno_graph_state *state = c.state;
    // Checked before anything in the graph changes. The label was handed over by the caller, so
    // each way out of this function has to release it or pass it on.
    if (value->kind != OV_VALUE_NULL && value->kind != OV_VALUE_INTEGER &&
        value->kind != OV_VALUE_NUMBER && value->kind != OV_VALUE_DECIMAL) {
        ov_value_release(&label);
        return c.fail(ZARNO_GRAPH_TYPE_ERROR, "ZGR5002", "graph point value must be numeric or NULL");
    }
    // A label already present is reused, so a second point for the same series and label
    // overwrites the first value. With duplicate labels the first one is the one updated.
    int64_t position = zg_find_label(state, &label);
    if (position >= 0) {
        ov_value_release(&label);
    } else {
        // The append takes the label over; it must not be released after this line.
        if (!ov_array_append(&state->labels, label)) {
            return c.fail(ZARNO_GRAPH_OUT_OF_MEMORY, "ZGR5005", "cannot add graph point");
        }
        const uint64_t labels = ov_array_count(&state->labels);
        const uint64_t series_count = ov_array_count(&state->series);
        // Values belong to labels by position, so each series is extended to the new label count.
        // With labels A and B and values 1, 2, adding C makes the values 1, 2, NULL, also in
        // series that the point does not name.
        for (uint64_t i = 0; i < series_count; ++i) {
            ov_value *values = ov_map_get_text(ov_array_at(&state->series, i), "values");
            if (values != nullptr && values->kind == OV_VALUE_ARRAY &&
                !zg_pad_with_nulls(values, labels)) {
                return c.fail(ZARNO_GRAPH_OUT_OF_MEMORY, "ZGR5005", "cannot add graph point");
            }
        }
        // The label was just appended, so the count is at least 1 and the subtraction cannot wrap.
        position = static_cast<int64_t>(labels - 1);
    }
    const uint64_t labels = ov_array_count(&state->labels);
    int64_t index = zg_find_series(state, series_name);
    // A new series starts with one NULL per label, so with three labels a point for the third
    // gives NULL, NULL, value. Its colour is the empty text.
    if (index < 0) {
        ov_value values = ov_value_array();
        ov_value series = ov_value_null();
        if (zg_pad_with_nulls(&values, labels)) {
            // zg_series_map() takes over all three values, including `values`, which is why only
            // the other branch releases it.
            series = zg_series_map(ov_value_copy(*series_name), values, ov_value_string(""));
        } else {
            ov_value_release(&values);
        }
        // The series is still NULL when padding failed, so this one kind check covers that case
        // and a MAP that could not be built.
        if (series.kind != OV_VALUE_MAP || !ov_array_append(&state->series, series)) {
            return c.fail(ZARNO_GRAPH_OUT_OF_MEMORY, "ZGR5005", "cannot add graph series");
        }
        index = static_cast<int64_t>(ov_array_count(&state->series) - 1);
    }
    ov_value *values =
        ov_map_get_text(ov_array_at(&state->series, static_cast<uint64_t>(index)), "values");
    // Padding is repeated for the named series because it may be shorter than the labels even when
    // the label was found: AddSeries does not compare lengths. With four labels, two values and
    // position 3, the values grow to four before the element is set.
    if (values == nullptr || values->kind != OV_VALUE_ARRAY || !zg_pad_with_nulls(values, labels) ||
        !ov_array_set(values, static_cast<uint64_t>(position), ov_value_copy(*value))) {
        return c.fail(ZARNO_GRAPH_OUT_OF_MEMORY, "ZGR5005", "cannot add graph point");
    }
    // Trimming comes last because `position` counts from the untrimmed front. With a limit of 3
    // and labels A, B, C, adding D gives four labels and four values per series, the value is set
    // at 3, and then the first element of each goes, leaving B, C, D still aligned.
    return trimmed(c, "cannot add graph point");
}

// The argument count selects the form: one argument is a list of candles, two to four are labels,
// values, series name and colour. The graph's type must already suit the form; this method never
// changes it.
outcome set_data(const call &c) {
    zarno_graph_state *state = c.state;
    const bool candle = std::strcmp(state->type, "candle") == 0;
    if (c.count == 1) {
        if (!candle) {
            return c.fail(ZARNO_GRAPH_INVALID_ARGUMENT, "ZGR5001",
                          "SetData(data) is available for candle graphs; line, bar, and pie "
                          "graphs require labels and values");
        }
        ov_value candles;
        // The list is normalised and trimmed while it is still a local, so a failure up to the
        // replacements leaves the graph as it was.
        if (!zg_normalize_candles(c.arg(0), &candles, c.error)) {
            return outcome::failed;
        }
        if (!zg_trim_array_front(&candles, state->max_points)) {
            ov_value_release(&candles);
            return c.fail(ZARNO_GRAPH_OUT_OF_MEMORY, "ZGR5005", "cannot trim candle data");
        }
        // Labels and series are emptied so that the graph holds candles alone; the other form
        // empties the candles in the same way.
        replace(&state->labels, ov_value_array());
        replace(&state->series, ov_value_array());
        replace(&state->candles, candles);
        return outcome::changed;
    }
    // The count is tested first, so arguments 0 and 1 exist when their kinds are read, and
    // arguments 2 and 3 are read only when given.
    if (c.count < 2 || c.count > 4 || c.arg(0)->kind != OV_VALUE_ARRAY ||
        c.arg(1)->kind != OV_VALUE_ARRAY || (c.count >= 3 && !c.is_string(2)) ||
        (c.count == 4 && !c.is_string(3))) {
        return c.fail(ZARNO_GRAPH_TYPE_ERROR, "ZGR5002",
                      "SetData() expects labels AS ARRAY, values AS ARRAY [, seriesName AS "
                      "STRING [, color AS STRING]]");
    }
    if (candle) {
        return c.fail(ZARNO_GRAPH_INVALID_ARGUMENT, "ZGR5001",
                      "candle graphs use SetData(candles) or SetCandles(candles)");
    }
    ov_value labels;
    ov_value values;
    if (!zg_normalize_labels(c.arg(0), &labels, c.error)) {
        return outcome::failed;
    }
    if (!zg_normalize_values(c.arg(1), &values, c.error)) {
        ov_value_release(&labels);
        return outcome::failed;
    }
    // Values pair with labels by position, so three labels with two values are refused here, not
    // padded.
    if (ov_array_count(&labels) != ov_array_count(&values)) {
        ov_value_release(&labels);
        ov_value_release(&values);
        return c.fail(ZARNO_GRAPH_TYPE_ERROR, "ZGR5002",
                      "SetData() labels and values must have the same length");
    }
    // The default name for a pie is the one AddSlice looks for, so slices added later join this
    // series instead of starting a second one.
    ov_value name = c.count >= 3 ? ov_value_copy(*c.arg(2))
                                 : ov_value_string(std::strcmp(state->type, "pie") == 0
                                                       ? "Values"
                                                       : "Series 1");
    ov_value color = c.count == 4 ? ov_value_copy(*c.arg(3)) : ov_value_string("");
    ov_value series = zg_series_map(name, values, color);
    ov_value list = ov_value_array();
    // From zg_series_map() on, `values`, `name` and `color` belong to the series, so this path
    // releases only the labels and the list.
    if (series.kind != OV_VALUE_MAP || !ov_array_append(&list, series)) {
        ov_value_release(&labels);
        ov_value_release(&list);
        return c.fail(ZARNO_GRAPH_OUT_OF_MEMORY, "ZGR5005", "cannot allocate graph data");
    }
    // All three replacements happen only after each new value has been built; up to this line a
    // failure has changed nothing.
    replace(&state->labels, labels);
    replace(&state->series, list);
    replace(&state->candles, ov_value_array());
    return trimmed(c, "cannot trim graph data");
}

// Works from any current type and switches the graph to "pie". Unlike SetData it leaves the
// candles in place. The caller has already checked that there are two arguments.
outcome set_pie(const call &c) {
    ov_value labels;
    ov_value values;
    if (!zg_normalize_labels(c.arg(0), &labels, c.error)) {
        return outcome::failed;
    }
    if (!zg_normalize_values(c.arg(1), &values, c.error)) {
        ov_value_release(&labels);
        return outcome::failed;
    }
    if (ov_array_count(&labels) != ov_array_count(&values)) {
        ov_value_release(&labels);
        ov_value_release(&values);
        return c.fail(ZARNO_GRAPH_TYPE_ERROR, "ZGR5002",
                      "pie labels and values must have the same length");
    }
    ov_value series = zg_series_map(ov_value_string("Values"), values, ov_value_string(""));
    ov_value list = ov_value_array();
    if (series.kind != OV_VALUE_MAP || !ov_array_append(&list, series)) {
        ov_value_release(&labels);
        ov_value_release(&list);
        return c.fail(ZARNO_GRAPH_OUT_OF_MEMORY, "ZGR5005", "cannot update GRAPH data");
    }
    replace(&c.state->labels, labels);
    replace(&c.state->series, list);
    // The type is a pointer to static text that is never freed, so a literal may be stored. It is
    // set before trimming and therefore stays if trimming fails.
    c.state->type = "pie";
    return trimmed(c, "cannot update GRAPH data");
}

// Packs the five arguments into a [label, open, high, low, close] ARRAY so that a single candle
// passes the same normaliser as any other. The caller has checked the count.
outcome add_candle(const call &c) {
    ov_value parts = ov_value_array();
    bool built = ov_array_append(&parts, zg_label_value(c.arg(0)));
    for (uint64_t i = 1; i < 5 && built; ++i) {
        built = ov_array_append(&parts, ov_value_copy(*c.arg(i)));
    }
    ov_value candle = ov_value_null();
    if (!built) {
        ov_value_release(&parts);
        return c.fail(ZARNO_GRAPH_OUT_OF_MEMORY, "ZGR5005", kUpdateFailed);
    }
    const bool normalized = zg_normalize_candle(&parts, &candle, c.error);
    // The normaliser only borrows its input, so the parts are released whether it succeeded or
    // not.
    ov_value_release(&parts);
    if (!normalized) {
        return outcome::failed;
    }
    // A full list loses its oldest entry: with a limit of 3, a fourth candle pushes out the first.
    if (!ov_array_append(&c.state->candles, candle) ||
        !zg_trim_array_front(&c.state->candles, c.state->max_points)) {
        return c.fail(ZARNO_GRAPH_OUT_OF_MEMORY, "ZGR5005", kUpdateFailed);
    }
    // Switched only after the candle is stored, so a refused candle leaves the type alone. Labels
    // and series are kept.
    c.state->type = "candle";
    return outcome::changed;
}

// Each case checks its arguments and returns an outcome; raising the revision is left to
// zarno_graph_invoke(), so no case does it itself.
outcome run(const call &c, const method_row &row) {
    zarno_graph_state *state = c.state;
    switch (row.which) {
        case method::clear:
            if (c.count != 0) return c.wrong_count();
            // Only the data is emptied; type, title and options keep their values.
            replace(&state->labels, ov_value_array());
            replace(&state->series, ov_value_array());
            replace(&state->candles, ov_value_array());
            return outcome::changed;
        case method::refresh:
            // Touches no data, but `changed` makes the caller raise the revision, which is the
            // whole effect of the method.
            return c.count != 0 ? c.wrong_count() : outcome::changed;
        case method::set_type:
            // The kind is tested before the text is read, and the whole text before the name is
            // looked up; each test depends on the one before it.
            if (c.count != 1 || !c.is_string(0) || !whole_text(c.arg(0)) ||
                !zg_valid_type(ov_value_string_data(c.arg(0)))) {
                return c.incompatible();
            }
            // The canonical static name is stored, not the script's own text, whose lifetime the
            // graph does not control. Existing data stays as it is.
            state->type = zg_canonical_type(ov_value_string_data(c.arg(0)));
            return outcome::changed;
        case method::set_title:
            if (c.count != 1 || !c.is_string(0)) return c.incompatible();
            return zg_set_text(&state->title, ov_value_string_data(c.arg(0)), c.error)
                       ? outcome::changed
                       : outcome::failed;
        case method::set_labels: {
            if (c.count != 1) return c.wrong_count();
            ov_value labels;
            if (!zg_normalize_labels(c.arg(0), &labels, c.error)) return outcome::failed;
            // Only the labels change; the series are neither checked against the new count nor
            // padded to it.
            replace(&state->labels, labels);
            return trimmed(c, "cannot trim graph data");
        }
        case method::set_data:
            return set_data(c);
        case method::set_series: {
            if (c.count != 1) return c.wrong_count();
            ov_value series;
            if (!zg_normalize_series(c.arg(0), &series, c.error)) return outcome::failed;
            replace(&state->series, series);
            return trimmed(c, "cannot trim graph data");
        }
        case method::add_series: {
            if ((c.count != 2 && c.count != 3) || !c.is_string(0) ||
                c.arg(1)->kind != OV_VALUE_ARRAY || (c.count == 3 && !c.is_string(2))) {
                return c.incompatible();
            }
            ov_value values;
            if (!zg_normalize_values(c.arg(1), &values, c.error)) return outcome::failed;
            // The series is appended even when one of that name exists. Lookups by name stop at
            // the first match, so AddPoint and RemoveSeries then act on the earlier one.
            ov_value series =
                zg_series_map(ov_value_copy(*c.arg(0)), values,
                              c.count == 3 ? ov_value_copy(*c.arg(2)) : ov_value_string(""));
            if (series.kind != OV_VALUE_MAP || !ov_array_append(&state->series, series)) {
                return c.fail(ZARNO_GRAPH_OUT_OF_MEMORY, "ZGR5005", "cannot add graph series");
            }
            return trimmed(c, "cannot add graph series");
        }
        case method::remove_series: {
            if (c.count != 1 || !c.is_string(0)) return c.incompatible();
            const int64_t index = zg_find_series(state, c.arg(0));
            // A missing series is no error: the script gets false, the call succeeds and the
            // revision stays.
            if (index < 0) {
                *c.out = ov_value_logical(0);
                return outcome::unchanged;
            }
            if (!ov_array_remove(&state->series, static_cast<uint64_t>(index), nullptr)) {
                return c.fail(ZARNO_GRAPH_OUT_OF_MEMORY, "ZGR5005", kUpdateFailed);
            }
            *c.out = ov_value_logical(1);
            return outcome::changed;
        }
        case method::add_point:
            if (c.count != 3 || !c.is_string(0)) return c.incompatible();
            // The script's order is series, label, value. The label becomes a new STRING that
            // add_point() takes over, while the name and the value are only lent.
            return add_point(c, c.arg(0), zg_label_value(c.arg(1)), c.arg(2));
        case method::set_pie:
            return c.count != 2 ? c.wrong_count() : set_pie(c);
        case method::add_slice: {
            if (c.count != 2) return c.wrong_count();
            // The switch to "pie" stays when the point is refused.
            state->type = "pie";
            ov_value name = ov_value_string("Values");
            // On an empty graph, slice A with 5 and then B with 7 give labels A, B and values 5,
            // 7; A again with 9 changes the values to 9, 7. The name is only lent to add_point(),
            // so it is released here.
            const outcome done = add_point(c, &name, zg_label_value(c.arg(0)), c.arg(1));
            ov_value_release(&name);
            return done;
        }
        case method::set_candles: {
            if (c.count != 1) return c.wrong_count();
            ov_value candles;
            if (!zg_normalize_candles(c.arg(0), &candles, c.error)) return outcome::failed;
            if (!zg_trim_array_front(&candles, state->max_points)) {
                ov_value_release(&candles);
                return c.fail(ZARNO_GRAPH_OUT_OF_MEMORY, "ZGR5005", kUpdateFailed);
            }
            // Unlike SetData with candles, this accepts a graph of any type, switches it, and
            // leaves its labels and series in place.
            replace(&state->candles, candles);
            state->type = "candle";
            return outcome::changed;
        }
        case method::add_candle:
            return c.count != 5 ? c.wrong_count() : add_candle(c);
        case method::set_option: {
            if (c.count != 2 || !c.is_string(0)) return c.incompatible();
            const char *option_name = ov_value_string_data(c.arg(0));
            const option_row *option = find_option(option_name);
            if (option == nullptr) {
                // The message repeats the name as the script wrote it, since no row exists to
                // supply a table spelling.
                zg_error_set(c.error, ZARNO_GRAPH_NOT_FOUND, "ZGR5004",
                             "GRAPH has no option '%s'", option_name);
                return outcome::failed;
            }
            return zg_set_option(state, *option, c.arg(1), option_name, c.error)
                       ? outcome::changed
                       : outcome::failed;
        }
        case method::direct_option: {
            if (c.count != 1) return c.wrong_count();
            const option_row *option = find_option(row.option);
            // Passes the table's spelling, so an error from SetGrid names the option "showGrid"
            // and not the method.
            return zg_set_option(state, *option, c.arg(0), option->name, c.error)
                       ? outcome::changed
                       : outcome::failed;
        }
        case method::snapshot:
            if (c.count != 0) return c.wrong_count();
            // Reading the graph must not count as a change, so success is reported as `unchanged`
            // and the revision stays.
            return zarno_graph_snapshot(c.graph, c.out, c.error) ? outcome::unchanged
                                                                 : outcome::failed;
    }
    return outcome::failed;
}

}  // namespace

bool zarno_graph_get_member(const ov_value *graph, const char *name, ov_value *out,
                            zarno_graph_error *error) {
    // Cleared before any check, so a caller that gets false finds NULL in `out` and never an old
    // value.
    if (out != nullptr) {
        *out = ov_value_null();
    }
    const zarno_graph_state *state = zg_state_of(graph);
    if (state == nullptr || name == nullptr || out == nullptr) {
        zg_error_set(error, ZARNO_GRAPH_INVALID_ARGUMENT, "ZGR5001",
                     "GRAPH and member name are required");
        return false;
    }
    for (const member_row &row : kMembers) {
        if (ov_ascii_iequal(name, row.name)) {
            *out = member_value(state, row.which);
            // NULL here means that building the value failed, not that the property is empty; an
            // empty title, for one, is still a STRING.
            if (out->kind == OV_VALUE_NULL) {
                zg_error_set(error, ZARNO_GRAPH_OUT_OF_MEMORY, "ZGR5005",
                             "cannot copy GRAPH property '%s'", name);
                return false;
            }
            return true;
        }
    }
    zg_error_set(error, ZARNO_GRAPH_NOT_FOUND, "ZGR5004", "GRAPH has no property '%s'", name);
    return false;
}

bool zarno_graph_invoke(ov_execution_context *, const ov_value *graph, const char *name,
                        const ov_value *arguments, uint64_t count, ov_value *out,
                        zarno_graph_error *error) {
    // NULL is also what a script receives from a successful method that returns nothing; only
    // RemoveSeries and Snapshot write a result.
    if (out != nullptr) {
        *out = ov_value_null();
    }
    zarno_graph_state *state = zg_state_of(graph);
    // A null argument list is accepted when the count is 0.
    if (state == nullptr || out == nullptr || name == nullptr ||
        (arguments == nullptr && count != 0)) {
        zg_error_set(error, ZARNO_GRAPH_INVALID_ARGUMENT, "ZGR5001",
                     "invalid GRAPH method invocation");
        return false;
    }
    for (const method_row &row : kMethods) {
        if (ov_ascii_iequal(name, row.name)) {
            // The initialisers follow the field order of `call`, so reordering its fields means
            // changing this line too.
            const call c{state, graph, name, arguments, count, out, error};
            const outcome done = run(c, row);
            // The one place where a method's success raises the revision, once per call, however
            // many fields the method changed.
            if (done == outcome::changed) {
                zg_bump_revision(state);
            }
            return done != outcome::failed;
        }
    }
    zg_error_set(error, ZARNO_GRAPH_NOT_FOUND, "ZGR5004", "GRAPH has no method '%s'", name);
    return false;
}
