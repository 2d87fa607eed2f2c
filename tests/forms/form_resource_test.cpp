// The compiled form resource reader: a sound image opens, verifies and answers through every
// accessor; each refusal is met with its status, code, offset and message, built so that the
// image passes every check before the one it breaks.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "forms/form_resource.h"
#include "forms/support/resource_builder.h"
#include "runtime/sha256.h"

namespace {

using form_test::boolean_property;
using form_test::bound_event;
using form_test::build_image;
using form_test::form_error;
using form_test::form_spec;
using form_test::integer_property;
using form_test::number_property;
using form_test::resource_ptr;
using form_test::seal;
using form_test::text_property;
using form_test::unbound_event;

using image = std::vector<uint8_t>;

// A Window with four typed properties and a bound event, holding a Button with a bound and an
// unbound optional event.
form_spec base_form() {
    form_spec f;
    f[0].properties = {boolean_property("resizable", true), text_property("title", "Demo"),
                       number_property("viewportWidth", 80.5), integer_property("width", 640)};
    f[0].events = {bound_event("loaded", "app.slots", "OnLoaded")};
    const uint32_t ok = f.add(0, OV_GUI_CONTROL_BUTTON, "okButton");
    f[ok].properties = {text_property("text", "OK")};
    f[ok].events = {bound_event("clicked", "app.slots", "OnOk"),
                    unbound_event("keyDown", "app.slots", "OnKey")};
    return f;
}

// The payload offset of the length field of the first string holding exactly `text`.
uint64_t string_at(const image &bytes, const std::string &text) {
    for (uint64_t at = 96; at + 4 + text.size() <= bytes.size(); ++at) {
        const uint32_t length = bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) |
                                (static_cast<uint32_t>(bytes[at + 3]) << 24);
        if (length == text.size() && memcmp(bytes.data() + at + 4, text.data(), text.size()) == 0) {
            return at - 96;
        }
    }
    ADD_FAILURE() << "no string " << text;
    return 0;
}

TEST(FormResource, SoundImageOpensVerifiesAndAnswers) {
    const image bytes = build_image(base_form());
    form_error error;
    resource_ptr resource(form_test::open_image(bytes, error.get()));
    ASSERT_NE(resource.get(), nullptr) << error.message();
    EXPECT_EQ(error.record.status, 0u);
    EXPECT_STREQ(ov_form_resource_origin(resource.get()), "test.zres");
    EXPECT_STREQ(ov_form_resource_name(resource.get()), "MainForm");
    EXPECT_STREQ(ov_form_resource_slots_module(resource.get()), "app.slots");
    EXPECT_EQ(ov_form_resource_control_count(resource.get()), 2u);

    ov_form_control_info control;
    ASSERT_TRUE(ov_form_resource_control_at(resource.get(), 1, &control));
    EXPECT_EQ(control.index, 1u);
    EXPECT_EQ(control.parent, 0);
    EXPECT_STREQ(control.id, "okButton");
    EXPECT_STREQ(control.type_name, "Button");
    EXPECT_EQ(control.event_count, 2u);
    ASSERT_TRUE(ov_form_resource_control_at(resource.get(), 0, &control));
    EXPECT_EQ(control.parent, -1);
    EXPECT_EQ(control.child_count, 1u);
    EXPECT_EQ(control.property_count, 4u);
    EXPECT_FALSE(ov_form_resource_control_at(resource.get(), 2, &control));

    ov_form_property_info property;
    ASSERT_TRUE(ov_form_resource_property_at(resource.get(), 0, 0, &property));
    EXPECT_STREQ(property.name, "resizable");
    EXPECT_TRUE(property.boolean_value);
    ASSERT_TRUE(ov_form_resource_property_at(resource.get(), 0, 2, &property));
    EXPECT_EQ(property.number_value, 80.5);
    ASSERT_TRUE(ov_form_resource_property_at(resource.get(), 0, 3, &property));
    EXPECT_EQ(property.integer_value, 640);
    EXPECT_FALSE(ov_form_resource_property_at(resource.get(), 0, 4, &property));

    ov_form_event_info event;
    ASSERT_TRUE(ov_form_resource_event_at(resource.get(), 1, 1, &event));
    EXPECT_STREQ(event.name, "keyDown");
    EXPECT_TRUE(event.optional);
    EXPECT_FALSE(event.bound);
    ASSERT_TRUE(ov_form_resource_event_at(resource.get(), 1, 0, &event));
    EXPECT_STREQ(event.slot, "OnOk");
    EXPECT_EQ(event.routine_kind, 2u);
    EXPECT_EQ(event.parameter_count, 3u);

    form_error verify;
    EXPECT_TRUE(ov_form_resource_verify(resource.get(), verify.get()));
    EXPECT_EQ(verify.record.status, 0u);
    EXPECT_EQ(verify.record.message, nullptr);

    char hex[65];
    ov_form_resource_id_hex(resource.get(), hex);
    ASSERT_EQ(strlen(hex), 64u);
    EXPECT_EQ(strspn(hex, "0123456789abcdef"), 64u);
    EXPECT_EQ(memcmp(ov_form_resource_id(resource.get()), bytes.data() + 64, 32), 0);
    ov_form_resource_id_hex(nullptr, hex);
    EXPECT_STREQ(hex, "");
    ov_form_resource_id_hex(resource.get(), nullptr);

    EXPECT_EQ(ov_form_resource_name(nullptr), nullptr);
    EXPECT_EQ(ov_form_resource_control_count(nullptr), 0u);
    EXPECT_EQ(ov_form_resource_id(nullptr), nullptr);
    form_error invalid;
    EXPECT_FALSE(ov_form_resource_verify(nullptr, invalid.get()));
    EXPECT_EQ(invalid.message(), "invalid form resource object");
    EXPECT_EQ(invalid.code(), "OVF7001");
    EXPECT_EQ(ov_form_crc32(reinterpret_cast<const uint8_t *>("123456789"), 9), 0xCBF43926u);
    EXPECT_EQ(ov_form_crc32(nullptr, 0), 0u);
}

TEST(FormResource, OpensFromFilesAndReusedRecordsReportAfresh) {
    const std::string path = std::string(ZARNO_BUILD_DIR) + "/form_resource_test.zres";
    const image bytes = build_image(base_form());
    FILE *file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);

    form_error error;
    ov_form_set_error(error.get(), 5, "OVF7004", 0, 0, 0, "stale");
    resource_ptr resource(ov_form_resource_open(path.c_str(), nullptr, error.get()));
    ASSERT_NE(resource.get(), nullptr);
    EXPECT_EQ(error.record.status, 0u);
    EXPECT_STREQ(ov_form_resource_origin(resource.get()), path.c_str());

    OVFormLimits small;
    ov_form_limits_init(&small);
    small.max_input_bytes = bytes.size() - 1;
    EXPECT_EQ(ov_form_resource_open(path.c_str(), &small, error.get()), nullptr);
    EXPECT_EQ(error.message(), "file '" + path + "' exceeds configured size limit");
    remove(path.c_str());

    // A handle opened under larger limits fails verification under the defaults.
    form_spec wide = base_form();
    wide[0].properties[1].text = std::string(1024 * 1024 + 1, 't');
    const image big = build_image(wide);
    OVFormLimits roomy;
    ov_form_limits_init(&roomy);
    roomy.max_string_bytes = 2 * 1024 * 1024;
    resource_ptr opened(form_test::open_image(big, error.get(), &roomy));
    ASSERT_NE(opened.get(), nullptr) << error.message();
    EXPECT_FALSE(ov_form_resource_verify(opened.get(), error.get()));
    EXPECT_EQ(error.message(), "form resource string exceeds configured limit");
}

struct refusal {
    const char *name;
    std::function<image()> make;
    uint32_t status;
    const char *code;
    std::function<uint64_t(const image &)> offset;
    std::string message;
    std::function<void(OVFormLimits *)> limits;
};

// The image of the base form changed by `change` and then sealed again.
image changed(const std::function<void(form_spec &)> &change) {
    form_spec f = base_form();
    change(f);
    return build_image(f);
}

image patched(const std::function<void(image &)> &patch, bool reseal) {
    image bytes = build_image(base_form());
    patch(bytes);
    if (reseal) {
        seal(bytes);
    }
    return bytes;
}

std::function<uint64_t(const image &)> at(uint64_t offset) {
    return [offset](const image &) { return offset; };
}

std::function<uint64_t(const image &)> at_string(const std::string &text, int64_t delta = 0) {
    return [text, delta](const image &bytes) { return string_at(bytes, text) + delta; };
}

constexpr uint32_t kCorrupt = OV_FORM_RESOURCE_CORRUPT;

const refusal kRefusals[] = {
    // The header, in the order the reader checks it.
    {"95 bytes, before the limits", [] { return image(95, 0); }, 17, "OVF7201", at(0),
     "form resource is smaller than its fixed header", [](OVFormLimits *l) { l->struct_size = 0; }},
    {"limits record too small", [] { return build_image(base_form()); }, 1, "OVF7001", at(0),
     "OVFormLimits.struct_size is too small", [](OVFormLimits *l) { l->struct_size = 4; }},
    {"above the input limit", [] { return build_image(base_form()); }, 11, "OVF7210", at(0),
     "form resource exceeds configured input limit",
     [](OVFormLimits *l) { l->max_input_bytes = 100; }},
    {"magic", [] { return patched([](image &b) { b[6] = 'X'; }, true); }, 17, "OVF7201", at(0),
     "wrong form resource magic", nullptr},
    {"format minor 8", [] { return changed([](form_spec &f) { f.format_minor = 8; }); }, 18,
     "OVF7204", at(8), "unsupported .zres format 1.8 or GUI ABI 1.10", nullptr},
    {"format major 2", [] { return changed([](form_spec &f) { f.format_major = 2; }); }, 18,
     "OVF7204", at(8), "unsupported .zres format 2.7 or GUI ABI 1.10", nullptr},
    {"GUI ABI major 0", [] { return changed([](form_spec &f) { f.gui_abi_major = 0; }); }, 18,
     "OVF7204", at(8), "unsupported .zres format 1.7 or GUI ABI 0.10", nullptr},
    {"GUI ABI minor 11", [] { return changed([](form_spec &f) { f.gui_abi_minor = 11; }); }, 18,
     "OVF7204", at(8), "unsupported .zres format 1.7 or GUI ABI 1.11", nullptr},
    {"byte-order mark", [] { return patched([](image &b) { b[16] = 1; }, false); }, kCorrupt,
     "OVF7205", at(16), "inconsistent form resource header", nullptr},
    {"constant at 20", [] { return patched([](image &b) { b[20] = 2; }, false); }, kCorrupt,
     "OVF7205", at(16), "inconsistent form resource header", nullptr},
    {"header size", [] { return patched([](image &b) { b[24] = 95; }, false); }, kCorrupt,
     "OVF7205", at(16), "inconsistent form resource header", nullptr},
    {"constant at 28", [] { return patched([](image &b) { b[28] = 0; }, false); }, kCorrupt,
     "OVF7205", at(16), "inconsistent form resource header", nullptr},
    {"image size",
     [] { return patched([](image &b) { form_test::put_u64(b, 32, b.size() + 1); }, false); },
     kCorrupt, "OVF7205", at(16), "inconsistent form resource header", nullptr},
    {"payload offset", [] { return patched([](image &b) { b[40] = 0; }, false); }, kCorrupt,
     "OVF7205", at(16), "inconsistent form resource header", nullptr},
    {"payload size wrapping below zero",
     [] { return patched([](image &b) { form_test::put_u64(b, 48, UINT64_MAX - 95); }, false); },
     kCorrupt, "OVF7205", at(16), "inconsistent form resource header", nullptr},
    {"payload CRC-32", [] { return patched([](image &b) { b.back() ^= 1; }, false); }, 20,
     "OVF7202", at(56), "form resource payload CRC-32 mismatch", nullptr},
    {"identity", [] { return patched([](image &b) { b[80] ^= 1; }, false); }, 21, "OVF7203", at(64),
     "form resource SHA-256 identity mismatch", nullptr},
    {"control count in the header differs",
     [] {
         return patched(
             [](image &b) {
                 form_test::put_u32(b, 60, 3);
                 form_test::seal_identity(b);
             },
             false);
     },
     kCorrupt, "OVF7205", at_string("app.slots", 4 + 9), "invalid form metadata or control count",
     nullptr},

    // Metadata and counts.
    {"form name not an identifier", [] { return changed([](form_spec &f) { f.name = "9Main"; }); },
     kCorrupt, "OVF7205", at(0), "invalid form metadata or control count", nullptr},
    {"slots module not qualified",
     [] { return changed([](form_spec &f) { f.slots_module = "app..slots"; }); }, kCorrupt,
     "OVF7205", at_string("app..slots"), "invalid form metadata or control count", nullptr},
    {"more controls than allowed", [] { return build_image(base_form()); }, kCorrupt, "OVF7205",
     at_string("app.slots", 4 + 9), "invalid form metadata or control count",
     [](OVFormLimits *l) { l->max_controls = 1; }},
    {"string length near 2^32",
     [] { return patched([](image &b) { form_test::put_u32(b, 96, 0xFFFFFFFFu); }, true); }, 11,
     "OVF7210", at(4), "form resource string exceeds configured limit", nullptr},
    {"string length near 2^32 under a 4 GiB limit",
     [] { return patched([](image &b) { form_test::put_u32(b, 96, 0xFFFFFFFFu); }, true); },
     kCorrupt, "OVF7205", at(4), "truncated form resource payload",
     [](OVFormLimits *l) { l->max_string_bytes = UINT32_MAX; }},
    {"invalid UTF-8 in an id", [] { return changed([](form_spec &f) { f[1].id = "ok\xFFx"; }); },
     kCorrupt, "OVF7205", at_string("ok\xFFx", 4 + 2), "invalid UTF-8 string in form resource",
     nullptr},
    {"property count above the limit", [] { return build_image(base_form()); }, 11, "OVF7210",
     at_string("mainWindow", 4 + 10), "property count exceeds configured limit",
     [](OVFormLimits *l) { l->max_properties = 3; }},
    {"event count above the limit", [] { return build_image(base_form()); }, 11, "OVF7210",
     at_string("OK", 4 + 2), "event count exceeds configured limit",
     [](OVFormLimits *l) { l->max_events = 1; }},

    // Control records.
    {"index out of place", [] { return changed([](form_spec &f) { f[1].index = 2; }); }, kCorrupt,
     "OVF7205", at_string("okButton", -24), "invalid control record at index 1", nullptr},
    {"parent not before the record", [] { return changed([](form_spec &f) { f[1].parent = 1; }); },
     kCorrupt, "OVF7205", at_string("okButton", -24), "invalid control record at index 1", nullptr},
    {"root with a parent", [] { return changed([](form_spec &f) { f[0].parent = 0; }); }, kCorrupt,
     "OVF7205", at_string("mainWindow", -24), "invalid control record at index 0", nullptr},
    {"root not a Window",
     [] { return changed([](form_spec &f) { f[0].type = OV_GUI_CONTROL_MODAL_DIALOG; }); },
     kCorrupt, "OVF7205", at_string("mainWindow", -24), "invalid control record at index 0",
     nullptr},
    {"type 31", [] { return changed([](form_spec &f) { f[1].type = 31; }); }, kCorrupt, "OVF7205",
     at_string("okButton", -24), "invalid control record at index 1", nullptr},
    {"type 41", [] { return changed([](form_spec &f) { f[1].type = 41; }); }, kCorrupt, "OVF7205",
     at_string("okButton", -24), "invalid control record at index 1", nullptr},
    {"child the parent may not hold",
     [] {
         form_spec f;
         const uint32_t panel = f.add(0, OV_GUI_CONTROL_PANEL, "panel");
         f.add(panel, OV_GUI_CONTROL_MENU, "menu");
         return build_image(f);
     },
     kCorrupt, "OVF7205", at_string("menu", -24), "invalid control record at index 2", nullptr},
    {"id not an identifier", [] { return changed([](form_spec &f) { f[1].id = "ok-button"; }); },
     kCorrupt, "OVF7205", at_string("ok-button"), "invalid control record at index 1", nullptr},
    {"id differing only in case",
     [] { return changed([](form_spec &f) { f[1].id = "MAINWINDOW"; }); }, kCorrupt, "OVF7205",
     at_string("MAINWINDOW"), "invalid control record at index 1", nullptr},
    {"child count too high", [] { return changed([](form_spec &f) { f[0].child_count = 2; }); },
     kCorrupt, "OVF7205", at(0), "control 'mainWindow' child count is inconsistent", nullptr},
    {"child count too low", [] { return changed([](form_spec &f) { f[0].child_count = 0; }); },
     kCorrupt, "OVF7205", at(0), "control 'mainWindow' child count is inconsistent", nullptr},
    {"trailing data", [] { return patched([](image &b) { b.push_back(0); }, true); }, kCorrupt,
     "OVF7205", [](const image &b) { return b.size() - 97; },
     "trailing data after form resource payload", nullptr},

    // Properties.
    {"properties in reverse order",
     [] {
         return changed([](form_spec &f) { std::swap(f[0].properties[0], f[0].properties[1]); });
     },
     kCorrupt, "OVF7205", at_string("resizable"),
     "invalid or unsorted property 'resizable' for control 'mainWindow'", nullptr},
    {"the same property twice",
     [] { return changed([](form_spec &f) { f[1].properties.push_back(f[1].properties[0]); }); },
     kCorrupt, "OVF7205", [](const image &b) { return string_at(b, "OK") + 6; },
     "invalid or unsorted property 'text' for control 'okButton'", nullptr},
    {"property the type lacks",
     [] { return changed([](form_spec &f) { f[1].properties[0].name = "Text"; }); }, kCorrupt,
     "OVF7205", at_string("Text"), "invalid or unsorted property 'Text' for control 'okButton'",
     nullptr},
    {"property of another type",
     [] {
         return changed([](form_spec &f) { f[0].properties[3] = text_property("width", "640"); });
     },
     kCorrupt, "OVF7205", at_string("width"),
     "invalid or unsorted property 'width' for control 'mainWindow'", nullptr},
    {"non-finite number",
     [] { return changed([](form_spec &f) { f[0].properties[2].number = INFINITY; }); }, kCorrupt,
     "OVF7205", at_string("viewportWidth", 4 + 13 + 12),
     "non-finite numeric property in form resource", nullptr},
    {"NaN", [] { return changed([](form_spec &f) { f[0].properties[2].number = NAN; }); }, kCorrupt,
     "OVF7205", at_string("viewportWidth", 4 + 13 + 12),
     "non-finite numeric property in form resource", nullptr},
    {"boolean 2", [] { return changed([](form_spec &f) { f[0].properties[0].boolean = 2; }); },
     kCorrupt, "OVF7205", at_string("resizable", 4 + 9 + 12), "invalid boolean property encoding",
     nullptr},
    {"DatePicker date",
     [] {
         return changed([](form_spec &f) {
             const uint32_t date = f.add(0, OV_GUI_CONTROL_DATE_PICKER, "due");
             f[date].properties = {text_property("value", "2024-02-30")};
         });
     },
     kCorrupt, "OVF7205", at_string("2024-02-30"), "invalid DatePicker resource field", nullptr},

    // Events.
    {"events in reverse order",
     [] { return changed([](form_spec &f) { std::swap(f[1].events[0], f[1].events[1]); }); },
     kCorrupt, "OVF7205", at_string("clicked"),
     "invalid or unsorted event binding 'clicked' for control 'okButton'", nullptr},
    {"unknown event",
     [] {
         return changed([](form_spec &f) {
             f[1].events[0].name = "click";
             f[1].events[0].event_type = 0;
         });
     },
     kCorrupt, "OVF7205", at_string("click"),
     "invalid or unsorted event binding 'click' for control 'okButton'", nullptr},
    {"name of another event type",
     [] { return changed([](form_spec &f) { f[1].events[0].event_type = 5; }); }, kCorrupt,
     "OVF7205", at_string("clicked"),
     "invalid or unsorted event binding 'clicked' for control 'okButton'", nullptr},
    {"event the type lacks",
     [] {
         return changed([](form_spec &f) {
             f[1].events.insert(f[1].events.begin(), bound_event("checkedChanged", "a", "B"));
         });
     },
     kCorrupt, "OVF7205", at_string("checkedChanged"),
     "invalid or unsorted event binding 'checkedChanged' for control 'okButton'", nullptr},
    {"unbound event not optional",
     [] { return changed([](form_spec &f) { f[1].events[1].optional = 0; }); }, kCorrupt, "OVF7205",
     at_string("keyDown"), "invalid or unsorted event binding 'keyDown' for control 'okButton'",
     nullptr},
    {"bound event with two parameters",
     [] { return changed([](form_spec &f) { f[1].events[0].parameter_count = 2; }); }, kCorrupt,
     "OVF7205", at_string("clicked"),
     "invalid or unsorted event binding 'clicked' for control 'okButton'", nullptr},
    {"bound event of no routine kind",
     [] { return changed([](form_spec &f) { f[1].events[0].routine_kind = 0; }); }, kCorrupt,
     "OVF7205", at_string("clicked"),
     "invalid or unsorted event binding 'clicked' for control 'okButton'", nullptr},
    {"routine kind 3",
     [] { return changed([](form_spec &f) { f[1].events[0].routine_kind = 3; }); }, kCorrupt,
     "OVF7205", at_string("clicked"),
     "invalid or unsorted event binding 'clicked' for control 'okButton'", nullptr},
    {"optional flag 2", [] { return changed([](form_spec &f) { f[1].events[0].optional = 2; }); },
     kCorrupt, "OVF7205", at_string("clicked"),
     "invalid or unsorted event binding 'clicked' for control 'okButton'", nullptr},
    {"module not qualified",
     [] { return changed([](form_spec &f) { f[1].events[0].module = ""; }); }, kCorrupt, "OVF7205",
     at_string("clicked"), "invalid or unsorted event binding 'clicked' for control 'okButton'",
     nullptr},
    {"slot not an identifier",
     [] { return changed([](form_spec &f) { f[1].events[0].slot = "On.Ok"; }); }, kCorrupt,
     "OVF7205", at_string("clicked"),
     "invalid or unsorted event binding 'clicked' for control 'okButton'", nullptr},

    // Controls checked against the GUI ABI of the header.
    {"DatePicker under GUI ABI 1.7",
     [] {
         return changed([](form_spec &f) {
             f.gui_abi_minor = 7;
             f.add(0, OV_GUI_CONTROL_DATE_PICKER, "due");
         });
     },
     kCorrupt, "OVF7205", at(14), "DatePicker requires GUI ABI 1.8 and valid ISO date/range fields",
     nullptr},
    {"DatePicker range upside down",
     [] {
         return changed([](form_spec &f) {
             const uint32_t date = f.add(0, OV_GUI_CONTROL_DATE_PICKER, "due");
             f[date].properties = {text_property("maxDate", "2024-01-01"),
                                   text_property("minDate", "2024-02-01")};
         });
     },
     kCorrupt, "OVF7205", at(14), "DatePicker requires GUI ABI 1.8 and valid ISO date/range fields",
     nullptr},
    {"Slider under GUI ABI 1.9",
     [] {
         return changed([](form_spec &f) {
             f.gui_abi_minor = 9;
             f.add(0, OV_GUI_CONTROL_SLIDER, "volume");
         });
     },
     kCorrupt, "OVF7205", at(14),
     "Slider requires GUI ABI 1.10 and valid integer range/step/value fields", nullptr},
    {"Slider value off its steps",
     [] {
         return changed([](form_spec &f) {
             const uint32_t slider = f.add(0, OV_GUI_CONTROL_SLIDER, "volume");
             f[slider].properties = {integer_property("maximum", 10),
                                     integer_property("stepSize", 3),
                                     integer_property("value", 10)};
         });
     },
     kCorrupt, "OVF7205", at(14),
     "Slider requires GUI ABI 1.10 and valid integer range/step/value fields", nullptr},
    {"Slider at the 64-bit extremes",
     [] {
         return changed([](form_spec &f) {
             const uint32_t slider = f.add(0, OV_GUI_CONTROL_SLIDER, "volume");
             f[slider].properties = {integer_property("maximum", INT64_MAX),
                                     integer_property("minimum", INT64_MIN),
                                     integer_property("stepSize", 0)};
         });
     },
     kCorrupt, "OVF7205", at(14),
     "Slider requires GUI ABI 1.10 and valid integer range/step/value fields", nullptr},
};

TEST(FormResource, RefusalsCarryStatusCodeOffsetAndMessage) {
    for (const refusal &r : kRefusals) {
        SCOPED_TRACE(r.name);
        const image bytes = r.make();
        OVFormLimits limits;
        ov_form_limits_init(&limits);
        if (r.limits) {
            r.limits(&limits);
        }
        form_error error;
        ov_form_set_error(error.get(), 9, "OVF7008", 0, 0, 0, "left over from an earlier call");
        EXPECT_EQ(ov_form_resource_open_memory("t.zres", bytes.data(), bytes.size(),
                                               r.limits ? &limits : nullptr, error.get()),
                  nullptr);
        EXPECT_EQ(error.record.status, r.status);
        EXPECT_EQ(error.code(), r.code);
        EXPECT_EQ(error.record.offset, r.offset(bytes));
        EXPECT_EQ(error.message(), r.message);
        EXPECT_EQ(error.record.line, 0u);
    }
}

TEST(FormResource, NewerControlsOpenUnderTheirGuiAbi) {
    form_spec f = base_form();
    f.gui_abi_minor = 8;
    const uint32_t date = f.add(0, OV_GUI_CONTROL_DATE_PICKER, "due");
    f[date].properties = {text_property("maxDate", "2024-12-31"),
                          text_property("minDate", "2024-01-01"),
                          text_property("value", "2024-02-29")};
    form_error error;
    resource_ptr with_date(form_test::open_image(build_image(f), error.get()));
    EXPECT_NE(with_date.get(), nullptr) << error.message();

    f.gui_abi_minor = 10;
    const uint32_t slider = f.add(0, OV_GUI_CONTROL_SLIDER, "volume");
    f[slider].properties = {
        integer_property("maximum", INT32_MAX), integer_property("minimum", INT32_MIN),
        text_property("orientation", "vertical"), integer_property("stepSize", INT32_MAX),
        integer_property("value", INT32_MAX - 1)};
    resource_ptr with_slider(form_test::open_image(build_image(f), error.get()));
    EXPECT_NE(with_slider.get(), nullptr) << error.message();
}

// Cutting the payload anywhere is refused as truncated at the start of the field that the cut
// falls in (the bytes of a string count from after its length).
TEST(FormResource, TruncationAtEveryPayloadPosition) {
    std::vector<form_test::field_span> fields;
    const image whole = build_image(base_form(), &fields);
    const uint64_t payload = whole.size() - 96;
    size_t field = 0;
    for (uint64_t cut = 0; cut < payload; ++cut) {
        while (fields[field].start + fields[field].length <= cut) {
            ++field;
        }
        image bytes(whole.begin(), whole.begin() + 96 + cut);
        seal(bytes);
        form_error error;
        EXPECT_EQ(form_test::open_image(bytes, error.get()), nullptr);
        EXPECT_EQ(error.record.status, kCorrupt) << cut;
        EXPECT_EQ(error.message(), "truncated form resource payload") << cut;
        EXPECT_EQ(error.record.offset, fields[field].start) << cut;
    }
}

TEST(FormResource, LargeFormOpensAndCaseDuplicatesAreFoundAmongMany) {
    form_spec f;
    for (int i = 0; i < 10000 - 1; ++i) {
        f.add(0, OV_GUI_CONTROL_LABEL, "label" + std::to_string(i));
    }
    form_error error;
    resource_ptr resource(form_test::open_image(build_image(f), error.get()));
    ASSERT_NE(resource.get(), nullptr) << error.message();
    EXPECT_EQ(ov_form_resource_control_count(resource.get()), 10000u);

    f[9999].id = "LABEL17";
    const image duplicate = build_image(f);
    EXPECT_EQ(form_test::open_image(duplicate, error.get()), nullptr);
    EXPECT_EQ(error.message(), "invalid control record at index 9999");
}

}  // namespace
