// GRAPH values from the host's side: creation and its refusals, the snapshot the browser draws
// from, the revision's wrap, trimming of large data, and a script changing a published graph
// through the interpreter (tests/data/modules/graph/graph.zarno).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "modules/graph/graph.h"
#include "modules/graph/graph_internal.h"
#include "modules/support/script_session.h"
#include "runtime/native_resource.h"
#include "runtime/support/entered_runtime.h"
#include "vm/support/script_run.h"

namespace {

// Binary mode keeps the script's bytes and line ends as they are stored. A file that cannot be
// opened gives an empty string, not an error.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The text from ov_value_to_string belongs to the caller, so it is copied first and then given
// back through ov_value_string_free. The value itself is only read.
std::string text_of(const ov_value &value) {
    char *text = ov_value_to_string(&value);
    std::string result = text;
    ov_value_string_free(text);
    return result;
}

// The helpers turn the C interface's values and error records into strings, so one comparison
// covers both a result and a refusal. error_ belongs to create(); call() and member() use records
// of their own, so reading a member never disturbs the creation error a test is about to check.
class GraphTest : public EnteredRuntime {
protected:
    // A graph made from the default creation settings as `edit` changes them; NULL value on
    // refusal.
    template <typename Edit>
    ov_value create(Edit edit) {
        zarno_graph_spec spec;
        zarno_graph_spec_init(&spec);
        spec.id = "sales";
        // Runs after the id is set, so that an edit can replace it or take it away, as the "empty
        // id" and "no id" cases do.
        edit(spec);
        // A test may create many graphs, so whatever the last refusal left in the record is freed
        // before the next creation writes to it.
        zarno_graph_error_free(&error_);
        return zarno_graph_create(context_, &spec, &error_);
    }
    ov_value create() {
        return create([](zarno_graph_spec &) {});
    }

    // Calls a method and hands back its result's text, or "CODE: message" on failure.
    std::string call(ov_value &graph, const char *name, std::initializer_list<ov_value> args) {
        // The elements of an initializer_list are const. The vector gives the call one contiguous
        // array and the release loop below values it may change.
        std::vector<ov_value> arguments(args);
        ov_value out;
        zarno_graph_error error;
        zarno_graph_error_init(&error);
        const bool ok = zarno_graph_invoke(context_, &graph, name, arguments.data(),
                                           arguments.size(), &out, &error);
        // The text is built before anything is released, because the code and message are read
        // from the record freed below.
        std::string result = ok ? text_of(out) : std::string(error.code) + ": " + error.message;
        // Released on failure too, which relies on a failed call still leaving a releasable value
        // in out.
        ov_value_release(&out);
        // The helper takes over its arguments: callers pass values made for the call and must not
        // use or release them afterwards.
        for (ov_value &argument : arguments) {
            ov_value_release(&argument);
        }
        zarno_graph_error_free(&error);
        return result;
    }

    std::string member(ov_value &graph, const char *name) {
        ov_value out;
        zarno_graph_error error;
        zarno_graph_error_init(&error);
        const bool ok = zarno_graph_get_member(&graph, name, &out, &error);
        std::string result = ok ? text_of(out) : std::string(error.code) + ": " + error.message;
        // The suffix makes the value's kind part of the comparison, since a NUMBER's text can look
        // just like an INTEGER's.
        if (ok && out.kind == OV_VALUE_NUMBER) {
            result += " (NUMBER)";
        }
        ov_value_release(&out);
        zarno_graph_error_free(&error);
        return result;
    }

    void TearDown() override {
        // The last creation's error is freed before the base class takes down its own part.
        zarno_graph_error_free(&error_);
        EnteredRuntime::TearDown();
    }

    // Zeroed, because create() and TearDown() free it even when no creation has written to it yet.
    zarno_graph_error error_{};
};

TEST_F(GraphTest, CreationAcceptsTheSpellingsAndRangesAndRefusesTheRest) {
    // The edits are lambdas without captures, so they convert to plain function pointers and the
    // table needs no std::function.
    struct spec_case {
        const char *what;
        void (*edit)(zarno_graph_spec &);
        const char *type;  // the Type read back; NULL when refused
    };
    // The limits are tested from both sides: width 20 passes while 0 and 20.5 fail, and 100,000
    // points pass while 0 and 100,001 fail. Cases that leave the type alone read back "line", the
    // default.
    const spec_case cases[] = {
        {"CandleStick is a candle graph", [](zarno_graph_spec &s) { s.type = "CandleStick"; },
         "candle"},
        {"BAR", [](zarno_graph_spec &s) { s.type = "BAR"; }, "bar"},
        {"pie", [](zarno_graph_spec &s) { s.type = "pie"; }, "pie"},
        {"area is no type", [](zarno_graph_spec &s) { s.type = "area"; }, nullptr},
        {"null type", [](zarno_graph_spec &s) { s.type = nullptr; }, nullptr},
        {"Monochrome palette", [](zarno_graph_spec &s) { s.palette = "Monochrome"; }, "line"},
        {"empty palette", [](zarno_graph_spec &s) { s.palette = ""; }, nullptr},
        {"dark palette", [](zarno_graph_spec &s) { s.palette = "dark"; }, nullptr},
        {"width 20", [](zarno_graph_spec &s) { s.line_width = 20; }, "line"},
        {"width 0", [](zarno_graph_spec &s) { s.line_width = 0; }, nullptr},
        {"width 20.5", [](zarno_graph_spec &s) { s.line_width = 20.5; }, nullptr},
        {"width NaN", [](zarno_graph_spec &s) { s.line_width = std::nan(""); }, nullptr},
        {"100,000 points", [](zarno_graph_spec &s) { s.max_points = 100000; }, "line"},
        {"0 points", [](zarno_graph_spec &s) { s.max_points = 0; }, nullptr},
        {"100,001 points", [](zarno_graph_spec &s) { s.max_points = 100001; }, nullptr},
        {"short size field", [](zarno_graph_spec &s) { s.size = sizeof(s) - 1; }, nullptr},
        {"empty id", [](zarno_graph_spec &s) { s.id = ""; }, nullptr},
        {"no id", [](zarno_graph_spec &s) { s.id = nullptr; }, nullptr},
    };
    for (const spec_case &c : cases) {
        ov_value graph = create(c.edit);
        // Every refusal gives the same code, message and status, so only the case's text tells
        // which setting was at fault.
        if (c.type == nullptr) {
            EXPECT_EQ(graph.kind, OV_VALUE_NULL) << c.what;
            EXPECT_STREQ(error_.code, "ZGR5001") << c.what;
            EXPECT_STREQ(error_.message, "valid graph specification is required") << c.what;
            EXPECT_EQ(error_.status, ZARNO_GRAPH_INVALID_ARGUMENT) << c.what;
        } else {
            // An assertion, because the member read below means nothing on a value that is no
            // graph.
            ASSERT_TRUE(zarno_graph_value_is(&graph)) << c.what << ": " << error_.message;
            // "type" here and "Type" or "Palette" elsewhere reach their members, so member names
            // are matched without regard to case.
            EXPECT_EQ(member(graph, "type"), c.type) << c.what;
        }
        ov_value_release(&graph);
    }
    // The palette is kept as it was written.
    ov_value graph = create([](zarno_graph_spec &s) { s.palette = "Monochrome"; });
    EXPECT_EQ(member(graph, "Palette"), "Monochrome");
    ov_value_release(&graph);
    // A missing context and specification are answered with a NULL value as well.
    EXPECT_EQ(zarno_graph_create(nullptr, nullptr, &error_).kind, OV_VALUE_NULL);
}

TEST_F(GraphTest, DefaultSnapshotHoldsItsKeysInOrder) {
    ov_value graph = create();
    ov_value snapshot;
    ASSERT_TRUE(zarno_graph_snapshot(&graph, &snapshot, &error_));
    // Comparing the whole text fixes the order of the keys as well as their values, so adding,
    // moving or renaming a key fails here. A new graph starts at revision 1.
    EXPECT_EQ(text_of(snapshot),
              "{\"kind\": \"graph\", \"id\": \"sales\", \"type\": \"line\", \"title\": \"\", "
              "\"labels\": [], \"series\": [], \"candles\": [], \"options\": {\"showLegend\": "
              ".T., \"showGrid\": .T., \"animation\": .T., \"smooth\": .F., \"stacked\": .F., "
              "\"lineWidth\": 2, \"maxPoints\": 1000, \"xAxisTitle\": \"\", \"yAxisTitle\": "
              "\"\", \"palette\": \"theme\", \"emptyText\": \"No data\"}, \"revision\": 1}");
    // The drawing settings are nested under "options" and must not appear at the top level.
    EXPECT_EQ(ov_map_get_text(&snapshot, "lineWidth"), nullptr);
    // The text shows a bare 2, so the kind has to be checked apart from it.
    EXPECT_EQ(ov_map_get_text(ov_map_get_text(&snapshot, "options"), "lineWidth")->kind,
              OV_VALUE_NUMBER);
    ov_value_release(&snapshot);

    // The text "graph" equals the snapshot's own kind entry, but a STRING is still no GRAPH value.
    ov_value text = ov_value_string("graph");
    EXPECT_FALSE(zarno_graph_value_is(&text));
    EXPECT_FALSE(zarno_graph_snapshot(&text, &snapshot, &error_));
    EXPECT_STREQ(error_.message, "GRAPH value is required");
    // A failed snapshot writes a NULL value over the old contents, so nothing from the released
    // snapshot is left to read.
    EXPECT_EQ(snapshot.kind, OV_VALUE_NULL);
    EXPECT_EQ(member(text, "Type"), "ZGR5001: GRAPH and member name are required");
    ov_value_release(&text);
    EXPECT_STREQ(zarno_graph_status_name(5), "out_of_memory");
    // A number without a name gives "unknown", not a null pointer.
    EXPECT_STREQ(zarno_graph_status_name(7), "unknown");
    ov_value_release(&graph);
}

// The revision is unsigned: above the largest signed value it reaches scripts as a NUMBER, and
// after the largest unsigned value it starts again at 1, never 0.
TEST_F(GraphTest, RevisionBecomesANumberAboveSignedRangeAndWrapsToOne) {
    ov_value graph = create();
    // The test sets the counter inside the graph's own state, as no test could call Refresh 2^63
    // times. The pointer is borrowed and is good only while the graph is held.
    auto *state = static_cast<zarno_graph_state *>(ov_native_resource_payload(&graph));
    state->revision = static_cast<uint64_t>(INT64_MAX);
    EXPECT_EQ(member(graph, "Revision"), "9223372036854775807");
    EXPECT_EQ(call(graph, "Refresh", {}), "NULL");
    // INT64_MAX plus one is 9223372036854775808, which no signed 64-bit integer holds, so the
    // value changes kind and its text is rounded to 15 digits.
    EXPECT_EQ(member(graph, "Revision"), "9.22337203685478e+18 (NUMBER)");
    // One more than 18446744073709551615 is 0 in unsigned arithmetic, so the 1 expected below
    // shows that zero is skipped.
    state->revision = UINT64_MAX;
    EXPECT_EQ(call(graph, "refresh", {}), "NULL");
    EXPECT_EQ(member(graph, "Revision"), "1");
    EXPECT_EQ(call(graph, "Refresh", {ov_value_integer(1)}),
              "ZGR5001: GRAPH method 'Refresh' received the wrong number of arguments");
    // A call refused for its argument count is no change and leaves the revision alone.
    EXPECT_EQ(member(graph, "Revision"), "1");
    ov_value_release(&graph);
}

// One removal of the surplus, not one per element: a million labels at maxPoints 1000 keep the
// last thousand.
TEST_F(GraphTest, SetLabelsOfAMillionKeepsTheLastMaxPoints) {
    ov_value graph = create();
    ov_value labels = ov_value_array();
    for (int64_t i = 0; i < 1000000; ++i) {
        ASSERT_TRUE(ov_array_append(&labels, ov_value_integer(i)));
    }
    // call() releases the array, so the test does not release labels itself.
    EXPECT_EQ(call(graph, "SetLabels", {labels}), "NULL");
    ov_value kept;
    // Read directly, not through member(), because the count and single elements are checked.
    ASSERT_TRUE(zarno_graph_get_member(&graph, "Labels", &kept, &error_));
    ASSERT_EQ(ov_array_count(&kept), 1000u);
    // Labels are stored as text, so the integers come back as strings. With 1000000 - 1000 =
    // 999000 removed from the front, index 0 holds "999000" and index 999 holds "999999".
    EXPECT_STREQ(ov_value_string_data(ov_array_at(&kept, 0)), "999000");
    EXPECT_STREQ(ov_value_string_data(ov_array_at(&kept, 999)), "999999");
    ov_value_release(&kept);
    ov_value_release(&graph);
}

TEST_F(GraphTest, RefusedDataLeaveTheGraphAsItWas) {
    ov_value graph = create();
    // The items go into the array and are not released here, so only the outermost array is left
    // to release, which call() does. EXPECT is used because gtest's ASSERT cannot stand in a
    // function that returns a value.
    auto array = [](std::initializer_list<ov_value> items) {
        ov_value a = ov_value_array();
        for (ov_value item : items) {
            EXPECT_TRUE(ov_array_append(&a, item));
        }
        return a;
    };
    // Scalars of different kinds become text: 1 gives "1", a true LOGICAL gives ".T." and NULL
    // gives an empty label.
    EXPECT_EQ(call(graph, "SetLabels",
                   {array({ov_value_integer(1), ov_value_logical(1), ov_value_null()})}),
              "NULL");
    EXPECT_EQ(member(graph, "Labels"), "[\"1\", \".T.\", \"\"]");
    // The first label is good and the second is not. Positions in the message count from 1, and
    // the check at the end shows that "a" was not stored on the way to the error.
    EXPECT_EQ(call(graph, "SetLabels", {array({ov_value_string("a"), ov_value_array()})}),
              "ZGR5002: graph label 2 is not a scalar value");
    // The short form [name, values] is read back as a map, with an empty color filled in.
    EXPECT_EQ(call(graph, "SetSeries",
                   {array({array({ov_value_string("S"), array({ov_value_integer(1)})})})}),
              "NULL");
    EXPECT_EQ(member(graph, "Series"), "[{\"name\": \"S\", \"values\": [1], \"color\": \"\"}]");
    // Only the capital in "Name" is wrong: keys of a series map are matched exactly, unlike method
    // and member names.
    ov_value wrong_key = ov_value_map();
    EXPECT_TRUE(ov_map_set_text(&wrong_key, "Name", ov_value_string("S")));
    EXPECT_TRUE(ov_map_set_text(&wrong_key, "values", ov_value_array()));
    EXPECT_EQ(call(graph, "SetSeries", {array({wrong_key})}),
              "ZGR5002: each graph series must be {name, values[, color]} or "
              "[name, values[, color]]");
    EXPECT_EQ(call(graph, "AddSeries", {ov_value_string("T"), array({ov_value_string("x")})}),
              "ZGR5002: graph value 1 must be numeric or NULL");
    EXPECT_EQ(call(graph, "AddSeries", {ov_value_string("T")}),
              "ZGR5002: GRAPH method 'AddSeries' received incompatible arguments");
    // A lone array is the candle form of SetData, and this graph is a line graph. With no
    // arguments, below, the message lists the labels and values form instead.
    EXPECT_EQ(call(graph, "SetData", {ov_value_array()}),
              "ZGR5001: SetData(data) is available for candle graphs; line, bar, and pie graphs "
              "require labels and values");
    EXPECT_EQ(call(graph, "SetData", {}),
              "ZGR5002: SetData() expects labels AS ARRAY, values AS ARRAY [, seriesName AS "
              "STRING [, color AS STRING]]");
    EXPECT_EQ(call(graph, "SetCandles", {array({array({ov_value_string("t")})})}),
              "ZGR5002: each candle must provide label, open, high, low, and close");
    EXPECT_EQ(call(graph, "Explode", {}), "ZGR5004: GRAPH has no method 'Explode'");
    // Only the two successful calls moved the revision.
    EXPECT_EQ(member(graph, "Revision"), "3");
    EXPECT_EQ(member(graph, "Labels"), "[\"1\", \".T.\", \"\"]");
    ov_value_release(&graph);
}

// A published graph changed by a script through the interpreter: results, the ERRORs that TRY
// and CATCH see, and what a refused call leaves.
TEST(GraphScript, PublishedGraphFollowsTheScript) {
    const std::string path = std::string(ZARNO_TEST_DATA) + "/modules/graph/graph.zarno";
    const std::string source = read_file(path);
    zt::script_session session(source, "charts");
    ASSERT_TRUE(session.ok());
    // The graphs are created and published between enter() and leave(); Main is called only after
    // leaving.
    session.enter();
    zarno_graph_spec spec;
    zarno_graph_spec_init(&spec);
    spec.id = "sales";
    zarno_graph_error error;
    zarno_graph_error_init(&error);
    ov_value g = zarno_graph_create(session.context(), &spec, &error);
    // The same specification serves again with only the id and the point limit changed, so the two
    // graphs differ in nothing else.
    spec.id = "small";
    spec.max_points = 3;
    ov_value small = zarno_graph_create(session.context(), &spec, &error);
    ASSERT_TRUE(zarno_graph_value_is(&g) && zarno_graph_value_is(&small));
    EXPECT_TRUE(session.publish("g", g));
    EXPECT_TRUE(session.publish("small", small));
    // The test gives up its own references before Main runs, so the script depends on what
    // publish() keeps.
    ov_value_release(&g);
    ov_value_release(&small);
    zarno_graph_error_free(&error);
    session.leave();

    const zt::session_call run = session.call("Main");
    // The script's error and its output so far are printed on failure, since the comparison alone
    // would not show where it stopped.
    EXPECT_TRUE(run.ok) << run.error_code << ": " << run.error_message << "\n" << run.output;
    EXPECT_EQ(run.output, zt::expected_output_of(path));
}

}  // namespace
