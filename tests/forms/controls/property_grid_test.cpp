// PropertyGrid members and methods: the shapes "Properties" may take (flat object, categories
// object, categories array, text that is not JSON), the normal form written back, name lookup
// ignoring case, refusals and the limits.
#include <gtest/gtest.h>

#include <string>

#include "forms/controls/control_cases.h"
#include "runtime/support/entered_runtime.h"

namespace {

// Drives the PropertyGrid entry points from a table: a row pairs a "Properties" text with one
// call, the answer expected and, where given, the text left behind. The run helper builds a new
// control for a row, hands it to the shared run_case_on and releases it, so no row sees the
// changes of another. The rows hold borrowed pointers, so strings built at run time must outlive
// the loop over them. Two further tests cover what such rows cannot show: a state held as an ARRAY
// with a second holder, and texts generated at and just past the limits.
struct grid_case {
    const char *label;
    const char *properties;  // the text of "Properties"
    const char *name;
    const char *arguments;  // nullptr reads the member
    const char *expected;
    const char *after = nullptr;  // "Properties" afterwards
    // Compared only when expected is an error code; in a row that expects a value or kNotMine it
    // would be ignored.
    const char *message = nullptr;
};

// Puts the text in as the bytes of a STRING value instead of splicing it into the control's JSON,
// so it needs no escaping and may be empty or broken, like "{oops". SelectedProperty is there so
// that the "other members" row asks for a member the MAP really has. The caller releases the
// control.
ov_value grid_with_text(const std::string &properties) {
    ov_value control = zt::decode(R"({"Type":"PropertyGrid","SelectedProperty":"width"})");
    EXPECT_TRUE(ov_map_set_text(&control, "Properties",
                                ov_value_string_n(properties.data(), properties.size())));
    return control;
}

void run(const grid_case &c) {
    ov_value control = grid_with_text(c.properties);
    // The control slot is nullptr because run_case_on works on the control passed beside it.
    // "Properties" is named only when the row has an after text: with a member named, run_case_on
    // compares it with after, which must then not be null.
    zt::run_case_on(control, {c.label, nullptr, c.name, c.arguments, c.expected,
                              c.after != nullptr ? "Properties" : nullptr, c.after, c.message});
    ov_value_release(&control);
}

// The spaces after the colons and the comma matter: the normal form has none, so a text still
// equal to kFlat after a call was not written back.
constexpr const char *kFlat = R"({"width": 3, "visible": true})";
// The whole record that SetValue of 5 makes out of the bare member "width": the caption falls back
// to the name and the type follows the value, so 5 gives integer, true gives logical and 1.5 gives
// number. Texts are compared, so the order of the keys counts too.
constexpr const char *kWidth =
    R"({"name":"width","caption":"width","type":"integer","value":5,"readOnly":false,)"
    R"("description":"","options":[]})";
constexpr const char *kVisible =
    R"({"name":"visible","caption":"visible","type":"logical","value":true,"readOnly":false,)"
    R"("description":"","options":[]})";

class PropertyGrid : public EnteredRuntime {};

TEST_F(PropertyGrid, MembersAndMethods) {
    // Both members of the flat object land in one expanded category called General. SetValue
    // changes width alone, yet visible is written out in full as well.
    const std::string flat_after =
        std::string(R"([{"category":"General","expanded":true,"properties":[)") + kWidth + "," +
        kVisible + "]}]";
    // Width is 3 here and not 5, because the removal starts from kFlat again and not from the
    // result of the SetValue row.
    const std::string removed_after =
        std::string(R"([{"category":"General","expanded":true,"properties":[)") +
        R"({"name":"width","caption":"width","type":"integer","value":3,"readOnly":false,)"
        R"("description":"","options":[]}]}])";
    // "general" matches the General category that the flat object turns into, so h is appended
    // there and no second category appears. The empty caption becomes "h", the empty type is taken
    // from 1.5 as number, and the last argument sets readOnly.
    const std::string joined_after =
        std::string(R"([{"category":"General","expanded":true,"properties":[)") +
        R"({"name":"width","caption":"width","type":"integer","value":3,"readOnly":false,)"
        R"("description":"","options":[]},)" +
        kVisible +
        R"(,{"name":"h","caption":"h","type":"number","value":1.5,"readOnly":true,)"
        R"("description":"","options":[]}]}])";
    // A count of 1 would also fit a flat object with a single member called Categories; the
    // GetValue row that finds "W" inside the category tells the two readings apart.
    const char *kCategories =
        R"({"Categories":[{"name":"Size","properties":[{"name":"w","value":1}]}]})";
    const char *kSpelled = R"([{"category":"A","Properties":[{"name":"x","value":1}]}])";
    // Refusals quote the method as the caller spelled it, hence addProperty() in one message, and
    // positions in messages count from 1: the second property of the first category is "property 2
    // in category 1". Clear accepts "{oops" but still checks its arguments, so Clear with [1]
    // fails and leaves kFlat alone.
    const grid_case cases[] = {
        {"a flat object is one category", kFlat, "propertycount", nullptr, "2"},
        {"SetValue writes the normal form", kFlat, "SetValue", R"(["width", 5])", "true",
         flat_after.c_str()},
        {"GetValue ignores case", kFlat, "GetValue", R"(["WIDTH"])", "3"},
        {"GetValue of a missing name", kFlat, "GetValue", R"(["height"])", "null", kFlat},
        {"SetValue of a missing name", kFlat, "SetValue", R"(["height", 1])", "false", kFlat},
        {"RemoveProperty of a missing name", kFlat, "RemoveProperty", R"(["height"])", "false",
         kFlat},
        {"RemoveProperty", kFlat, "RemoveProperty", R"(["Visible"])", "true",
         removed_after.c_str()},
        {"categories spelled with a capital", kCategories, "PropertyCount", nullptr, "1"},
        {"value found in a category", kCategories, "GetValue", R"(["W"])", "1"},
        {"a differently spelled properties member gets the exact one beside it", kSpelled,
         "SetValue", R"(["x", 2])", "true",
         R"([{"category":"A","Properties":[{"name":"x","value":2}],"properties":[{"name":"x","value":2}]}])"},
        {"AddProperty of a name in another case", kFlat, "AddProperty",
         R"(["General", "Width", "W", 1])", "false", kFlat},
        {"AddProperty finds General in any case", "[]", "AddProperty",
         R"(["general", "h", "Height", 10])", "true",
         R"([{"category":"general","expanded":true,"properties":[{"name":"h","caption":"Height","type":"integer","value":10,"readOnly":false,"description":"","options":[]}]}])"},
        {"AddProperty joins an existing category", kFlat, "AddProperty",
         R"(["general", "h", "", 1.5, "", true])", "true", joined_after.c_str()},
        {"an empty category name is General", "[]", "AddProperty", R"(["", "h", "", "x", "color"])",
         "true",
         R"([{"category":"General","expanded":true,"properties":[{"name":"h","caption":"h","type":"color","value":"x","readOnly":false,"description":"","options":[]}]}])"},
        {"AddProperty of a bad readOnly", kFlat, "addProperty", R"(["G", "h", "", 1, "", 1])",
         "ZFC5301", kFlat, "addProperty() received an invalid argument type"},
        {"AddProperty of an empty name", kFlat, "AddProperty", R"(["G", "", "", 1])", "ZFC5301",
         kFlat, "AddProperty() name must not be empty"},
        {"SetValue argument count", kFlat, "SetValue", R"(["width"])", "ZFC5301", nullptr,
         "SetValue() expects name AS STRING, value"},
        {"text that is not JSON", "{oops", "PropertyCount", nullptr, "ZFC5301"},
        {"Clear does not read the state", "{oops", "Clear", "[]", "true", "[]"},
        {"Clear arguments", kFlat, "Clear", "[1]", "ZFC5301", kFlat},
        {"neither ARRAY nor OBJECT", "3", "GetValue", R"(["x"])", "ZFC5301", nullptr,
         "PropertyGrid Properties must contain a JSON ARRAY or OBJECT"},
        {"a category without properties", R"([{"category":"A"}])", "PropertyCount", nullptr,
         "ZFC5301", nullptr, "PropertyGrid category 1 is invalid"},
        {"a property without a name", R"([{"properties":[{"name":"a"},{"value":1}]}])",
         "PropertyCount", nullptr, "ZFC5301", nullptr,
         "PropertyGrid property 2 in category 1 is invalid"},
        {"an empty text is an empty grid", "", "PropertyCount", nullptr, "0"},
        {"other members are the MAP's", kFlat, "SelectedProperty", nullptr, zt::kNotMine},
        {"other methods are the MAP's", kFlat, "Expand", "[]", zt::kNotMine},
    };
    for (const grid_case &c : cases) {
        run(c);
    }
}

// A state held as an ARRAY value is that very value: a change shows in every holder of it.
TEST_F(PropertyGrid, ArrayStateChangesInPlace) {
    ov_value state = zt::decode(R"([{"category":"A","properties":[{"name":"x","value":1}]}])");
    ov_value control = zt::decode(R"({"Type":"PropertyGrid"})");
    // The map gets its own handle through ov_value_copy while state keeps the first one; both lead
    // to the same array.
    ASSERT_TRUE(ov_map_set_text(&control, "Properties", ov_value_copy(state)));
    zt::run_case_on(control, {"set", nullptr, "SetValue", R"(["x", 2])", "true", "Properties",
                              R"([{"category":"A","properties":[{"name":"x","value":2}]}])"});
    // Read through the outer handle and not through the control: had SetValue stored a new array
    // in the map, this would still show 1.
    EXPECT_EQ(zt::encode(state), R"([{"category":"A","properties":[{"name":"x","value":2}]}])");
    ov_value_release(&state);
    ov_value_release(&control);
}

TEST_F(PropertyGrid, Limits) {
    std::string full = "{";
    // Builds p0 to p9999, with a comma before each member but the first. The closing brace is left
    // off so that the longer text can be made from the same start.
    for (int i = 0; i < 10000; ++i) {
        full += (i == 0 ? "\"p" : ",\"p") + std::to_string(i) + "\":" + std::to_string(i);
    }
    const std::string over = full + ",\"one_more\":1}";
    full += "}";
    std::string categories = "[";
    // The <= is intended: it gives 10001 categories. They are all empty, so the property limit
    // cannot be what refuses them.
    for (int i = 0; i <= 10000; ++i) {
        categories += i == 0 ? R"({"properties":[]})" : R"(,{"properties":[]})";
    }
    categories += "]";
    // "reached" is the answer to adding to a full grid, "exceeded" the answer to a state that is
    // already too large. GetValue of p1 is refused although p1 stands near the front, so the limit
    // covers the whole state and not just the part up to the match.
    const grid_case cases[] = {
        {"the limit is readable", full.c_str(), "PropertyCount", nullptr, "10000"},
        {"no property past it", full.c_str(), "AddProperty", R"(["G", "q", "", 1])", "ZFC5302",
         nullptr, "PropertyGrid property limit reached"},
        {"one property too many", over.c_str(), "GetValue", R"(["p1"])", "ZFC5302", nullptr,
         "PropertyGrid property limit exceeded"},
        {"one category too many", categories.c_str(), "PropertyCount", nullptr, "ZFC5302", nullptr,
         "PropertyGrid category limit exceeded"},
    };
    for (const grid_case &c : cases) {
        run(c);
    }
}

}  // namespace
