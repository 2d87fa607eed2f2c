// The web bundle runner with forms: loading the forms table and its refusals, routing page
// messages to the form they name, the actions that slot routines queue with SHOWFORM, HIDEFORM
// and CLOSEFORM, a closed form made anew, and the images of Image controls as assets. Most
// cases drive the runner's message handler on a prepared run of the routing bundle
// (tests/data/web/forms/routing); the runner test plays the page over the real host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "forms/form_resource_write.h"
#include "host/bundle.h"
#include "host/support/bundle_fixtures.h"
#include "host/support/process_run.h"
#include "modules/registry.h"
#include "web/support/web_client.h"
#include "web/web_bundle.h"

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using bundle_test::bundle_error;
using bundle_test::bundle_options;
using bundle_test::bundle_ptr;
using host_test::scratch_dir;

// The tests count on three forms in this bundle: RoutingMain, which is the main form, DetailsForm,
// a subform, and SecondForm.
const std::string kRoutingBundle = std::string(ZARNO_BUILD_DIR) + "/tests/web/forms_routing.zapp";
// Serves the image test twice: its path is the payload sent with the loadPicture click, and its
// bytes are what the asset must hold.
const std::string kPicture = std::string(ZARNO_TEST_DATA) + "/web/forms/routing/pixel.png";

// Binary mode keeps the bytes as they are, for comparison with an asset. A file that cannot be
// opened reads as "".
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// A bundle run prepared up to the host, whose callbacks the test calls itself.
class prepared_run {
public:
    // A bundle that does not open leaves status_ at OV_WEB_INTERNAL_ERROR, so a test that asserts
    // status 0 stops before it uses state(). The error record is initialised ahead of that early
    // return because the destructor frees it in either case.
    explicit prepared_run(const std::string &path) {
        zarno_registry_install();
        ov_web_error_init(&error_);
        bundle_error open_error;
        bundle_.bundle = ov_bundle_open(path.c_str(), &open_error);
        EXPECT_NE(bundle_.get(), nullptr) << open_error.message();
        if (bundle_.get() == nullptr)
            return;
        ov_web_config config = web_test::quiet_config();
        uint32_t exit_status = 0;
        bool started = false;
        // The status is kept and not asserted, since some tests expect a refusal and then look at
        // status(), message() and the state.
        status_ = zarno_web_bundle_prepare(&run_, bundle_.get(), nullptr, &config, &exit_status,
                                           &started, &error_);
    }
    // Teardown also runs after a refused prepare and must itself report 0. The error left by
    // prepare is freed first because teardown is given the same record, and message() then shows
    // what teardown had to say if the check fails.
    ~prepared_run() {
        ov_web_error_free(&error_);
        EXPECT_EQ(zarno_web_bundle_teardown(&run_, OV_WEB_OK, &error_), 0u) << message();
        ov_web_error_free(&error_);
    }
    prepared_run(const prepared_run &) = delete;
    prepared_run &operator=(const prepared_run &) = delete;

    uint32_t status() const { return status_; }
    std::string message() const { return error_.message != nullptr ? error_.message : ""; }
    web_bundle_state *state() { return &run_.state; }

    // The handler's reply to one message ("" when it answered none).
    std::string send(const std::string &message, uint32_t *status = nullptr) {
        char *reply = nullptr;
        uint64_t length = 0;
        ov_web_error error;
        ov_web_error_init(&error);
        uint32_t answered = web_bundle_message_handler(&run_.state, message.c_str(),
                                                       message.size(), &reply, &length, &error);
        if (status != nullptr)
            *status = answered;
        // Status and reply must agree: there is a reply exactly when the status is OV_WEB_OK. A
        // form.error answer therefore still comes with OV_WEB_OK, as it is reply text like any
        // other.
        EXPECT_EQ(answered == OV_WEB_OK, reply != nullptr) << message;
        // Copied by its length before the buffer, which belongs to the caller, is released with
        // free().
        std::string text = reply != nullptr ? std::string(reply, length) : "";
        std::free(reply);
        ov_web_error_free(&error);
        return text;
    }

    // A click on a control of a form, with an optional payload text.
    std::string click(const std::string &form, const std::string &control,
                      const std::string &text = "") {
        // The arguments are pasted into the JSON without escaping, so a quote or a backslash in
        // them would break the message. The sequence is the same for each click.
        return send(R"({"type":"form.event","sequence":5,"form":")" + form +
                    R"(","control":")" + control + R"(","event":"clicked","payload":{"text":")" +
                    text + R"("}})");
    }

private:
    // Declared before run_, so it is destroyed after the run that was prepared from it.
    bundle_ptr bundle_;
    web_bundle_run run_;
    ov_web_error error_;
    uint32_t status_ = OV_WEB_INTERNAL_ERROR;
};

// The "actions" array a reply ends with, "" when it has none.
std::string actions_of(const std::string &reply) {
    // The search text is 12 characters long and ends with the opening bracket, so the array starts
    // at at + 11. The length leaves out the reply's closing brace. In {"type":"x","actions":[1]}
    // the match is at 11 and the size is 26, so 26 - 11 - 12 = 3 characters are taken from 22:
    // [1].
    size_t at = reply.find(",\"actions\":[");
    return at == std::string::npos ? "" : reply.substr(at + 11, reply.size() - at - 12);
}

TEST(WebBundleForms, MessagesGoToTheFormTheyName) {
    prepared_run run(kRoutingBundle);
    ASSERT_EQ(run.status(), 0u) << run.message();
    ASSERT_EQ(run.state()->form_count, 3u);
    // The action the entry routine queued travels with the first form reply, and only with it.
    const std::string first = run.send(R"({"type":"form.initialize","sequence":1})");
    EXPECT_THAT(first, StartsWith(R"({"type":"form.init",)"));
    EXPECT_THAT(first, HasSubstr(R"("name":"RoutingMain")"));
    EXPECT_EQ(actions_of(first), R"([{"op":"showForm","form":"DetailsForm","formKind":"subform",)"
                                 R"("hostControl":"detailsHost"}])");
    EXPECT_EQ(actions_of(run.send(R"({"type":"form.initialize","sequence":1})")), "");

    // A form name is matched without regard to case, and a "form" that is a number, empty or null
    // falls back to the main form. An empty expected name marks the row whose form refuses the
    // message.
    struct row {
        const char *message;
        const char *form;
    } rows[] = {
        {R"({"type":"form.initialize","sequence":2,"form":"secondFORM"})", "SecondForm"},
        {R"({"type":"FORM.SNAPSHOT","sequence":2,"form":"detailsform"})", ""},
        {R"({"type":"form.initialize","sequence":2,"form":42})", "RoutingMain"},
        {R"({"type":"form.initialize","sequence":2,"form":""})", "RoutingMain"},
        {R"({"type":"form.initialize","sequence":2,"form":null})", "RoutingMain"},
    };
    for (const row &r : rows) {
        const std::string reply = run.send(r.message);
        if (r.form[0] == '\0') {
            // Routed to the details form, which refuses a type it does not know.
            EXPECT_THAT(reply, HasSubstr("unsupported web form protocol message")) << r.message;
        } else {
            EXPECT_THAT(reply, HasSubstr(std::string(R"("form":{"name":")") + r.form + "\""))
                << r.message;
        }
    }
}

TEST(WebBundleForms, UnroutableMessagesGetTheRunnersOwnErrors) {
    prepared_run run(kRoutingBundle);
    ASSERT_EQ(run.status(), 0u) << run.message();
    // The sequence is 0 here even where the message gave a readable one: {"sequence":4} fails for
    // want of a type, and its 4 is not echoed.
    const std::string malformed =
        R"({"type":"form.error","sequence":0,"code":"OVW8206","message":"malformed web form routing message"})";
    // The entries fail in different ways: no text, text that is not JSON, JSON that is no object,
    // a type that is missing or a number, and a sequence that is negative, a string or a fraction.
    // Leaving the sequence out is no such failure, as the form.initialize messages further down
    // show.
    for (const char *message :
         {"", "not json", "[1]", R"({"sequence":4})", R"({"type":7,"sequence":4})",
          R"({"type":"form.event","sequence":-1})", R"({"type":"form.event","sequence":"4"})",
          R"({"type":"form.event","sequence":4.5})"}) {
        EXPECT_EQ(run.send(message), malformed) << message;
    }
    // These messages can be parsed, so the reply repeats their sequence, 9 in the first row. The
    // second row gives none and gets 0.
    struct row {
        std::string message;
        std::string reply;
    } rows[] = {
        {R"({"type":"form.event","sequence":9,"form":"Nowhere"})",
         R"({"type":"form.error","sequence":9,"code":"OVW8211","message":"form 'Nowhere' is not part of this application"})"},
        // A name holding a NUL matches nothing, though its start names a form.
        {R"({"type":"form.initialize","form":"SecondForm\u0000x"})",
         R"({"type":"form.error","sequence":0,"code":"OVW8211","message":"form 'SecondForm' is not part of this application"})"},
    };
    for (const row &r : rows)
        EXPECT_EQ(run.send(r.message), r.reply);
    // The message is formed in 256 bytes: a long name is cut, not carried whole.
    const std::string reply =
        run.send(R"({"type":"form.event","form":")" + std::string(1000, 'n') + "\"}");
    // The opening "form '" takes 6 bytes and the final NUL 1, which leaves 256 - 6 - 1 = 249 of
    // the 1000 letters. The closing quote of the name and the rest of the sentence are cut off,
    // yet the reply's JSON is still closed properly.
    EXPECT_THAT(reply, HasSubstr("\"message\":\"form '" + std::string(249, 'n') + "\"}"));
    // The runner's own errors neither carry nor drop the queued action.
    EXPECT_THAT(actions_of(run.send(R"({"type":"form.initialize"})")), HasSubstr("DetailsForm"));
}

TEST(WebBundleForms, SlotActionsTravelWithTheReplyOfTheirMessage) {
    prepared_run run(kRoutingBundle);
    ASSERT_EQ(run.status(), 0u) << run.message();
    // Takes away the action that the entry routine queued, which would otherwise turn up in the
    // first row's reply.
    run.send(R"({"type":"form.initialize"})");
    struct row {
        const char *control;
        const char *reply_type;
        std::string actions;
    } rows[] = {
        // Two calls for one form in other cases queue one action, spelled as the table does.
        {"showSecond", "form.patch", R"([{"op":"showForm","form":"SecondForm"}])"},
        {"showDetails", "form.patch",
         R"([{"op":"showSubform","control":"DETAILSPANE"},)"
         R"({"op":"showForm","form":"DetailsForm","formKind":"subform","hostControl":"detailsHost"}])"},
        {"hideDetails", "form.patch",
         R"([{"op":"hideSubform","control":"detailsPane"},{"op":"disposeSubform","control":"detailsPane"},)"
         R"({"op":"hideForm","form":"RoutingMain"}])"},
        {"closeSecond", "form.patch", R"([{"op":"closeForm","form":"SecondForm"}])"},
        // A control that is no SubForm fails the slot; what it queued before still goes out.
        {"showControl", "form.error", R"([{"op":"showForm","form":"SecondForm"}])"},
        {"setValues", "form.patch", ""},
        {"fail", "form.error", ""},
    };
    for (const row &r : rows) {
        const std::string reply = run.click("RoutingMain", r.control);
        EXPECT_THAT(reply, StartsWith(std::string("{\"type\":\"") + r.reply_type + "\""))
            << r.control << ": " << reply;
        // The whole array is compared, so order and repeats count: hideDetails must give
        // hideSubform, disposeSubform and hideForm in that order. An empty string means that the
        // reply has no "actions" member at all.
        EXPECT_EQ(actions_of(reply), r.actions) << r.control;
        // The queue must be empty after a failed slot too, since an action left behind would go
        // out with the next click's reply.
        EXPECT_EQ(run.state()->action_count, 0u);
        // This slot's reply must show both a new variable value and a changed property of a
        // control, though it queues no action.
        if (std::strcmp(r.control, "setValues") == 0) {
            EXPECT_THAT(reply, HasSubstr(R"("nameInput":"from the slot")"));
            EXPECT_THAT(reply, HasSubstr(R"("control":"status","property":"text","value":"values set")"));
        }
    }
    // Clicked once more because the loop looks only at the type and the actions of this reply, not
    // at its error text.
    EXPECT_THAT(run.click("RoutingMain", "showControl"),
                HasSubstr("form or subform 'nameInput' is not part of this application"));
}

TEST(WebBundleForms, TheActionQueueDropsRepeatsAndHoldsThirtyTwo) {
    // A table of eleven window forms gives 33 distinct actions over the three kinds.
    std::vector<std::string> names;
    for (int i = 0; i < 11; ++i)
        names.push_back("Form" + std::to_string(i));
    std::vector<web_bundle_form> forms(names.size());
    char window[] = "window";
    char none[] = "";
    // The table borrows the buffers of the strings, so data() is taken only once names is
    // complete: a vector that still grows could move its strings. For the same reason names must
    // outlive the state.
    for (size_t i = 0; i < names.size(); ++i)
        forms[i] = {names[i].data(), none, window, none, nullptr, nullptr};
    // A state made by hand, with no bundle and no teardown behind it, so the test empties the
    // queue itself.
    web_bundle_state state;
    state.forms = forms.data();
    state.form_count = forms.size();
    char message[256];
    // The buffer is emptied before each call, so a text found in it comes from that call and not
    // from an earlier one.
    auto act = [&](uint32_t kind, const char *target) {
        message[0] = '\0';
        return web_bundle_host_action(nullptr, static_cast<ov_host_action_kind>(kind), target,
                                      &state, message, sizeof message);
    };
    EXPECT_EQ(act(1, ""), OV_STATUS_NOT_FOUND);
    EXPECT_STREQ(message, "form or subform target is empty");
    EXPECT_EQ(act(1, "Elsewhere"), OV_STATUS_NOT_FOUND);
    EXPECT_STREQ(message, "form or subform 'Elsewhere' is not part of this application");
    EXPECT_EQ(act(1, "FORM0"), OV_STATUS_OK);
    EXPECT_EQ(act(1, "form0"), OV_STATUS_OK);
    // FORM0 and form0 are one target once case is ignored, so the second call succeeds without
    // adding an entry.
    EXPECT_EQ(state.action_count, 1u);
    EXPECT_STREQ(state.actions[0].target, "Form0");
    // Form0 of kind 1 is queued already, so the first round ends at 11 actions and the second at
    // 22. The third adds Form0 to Form9 and reaches 32, after which the check on action_count
    // skips Form10, the one distinct action left over.
    for (uint32_t kind = 1; kind <= 3; ++kind) {
        for (const std::string &name : names) {
            if (state.action_count < WEB_BUNDLE_MAX_ACTIONS) {
                EXPECT_EQ(act(kind, name.c_str()), OV_STATUS_OK);
            }
        }
    }
    ASSERT_EQ(state.action_count, 32u);
    EXPECT_EQ(act(3, "Form10"), OV_STATUS_BUSY);
    EXPECT_STREQ(message, "too many form actions in one slot invocation");
    EXPECT_EQ(act(1, "Form0"), OV_STATUS_BUSY);  // even a repeat, once the queue is full

    // The queue becomes the reply's "actions" member, written before the reply is closed.
    ov_text_buffer reply{};
    ASSERT_TRUE(web_bundle_response_add_actions(&state, &reply));
    // The fragment starts with a comma, so the reply must already hold a member in front of it.
    // actions_of() searches for this same form.
    const std::string out(reply.data, reply.length);
    EXPECT_THAT(out, StartsWith(R"(,"actions":[{"op":"showForm","form":"Form0"},)"));
    EXPECT_EQ(out.back(), ']');
    ov_text_buffer_free(&reply);
    web_bundle_clear_actions(&state);
    EXPECT_EQ(state.action_count, 0u);
    // An empty queue is a success that writes nothing, so a reply without actions lacks the member
    // and does not carry an empty array.
    ov_text_buffer nothing{};
    EXPECT_TRUE(web_bundle_response_add_actions(&state, &nothing));
    EXPECT_EQ(nothing.length, 0u);
}

TEST(WebBundleForms, AClosedFormIsMadeAnewWhenShownAgain) {
    prepared_run run(kRoutingBundle);
    ASSERT_EQ(run.status(), 0u) << run.message();
    // Points into the runner's own table, so second->runtime shows whichever runtime the form has
    // at that moment.
    web_bundle_form *second = nullptr;
    for (uint64_t i = 0; i < run.state()->form_count; ++i) {
        if (std::strcmp(run.state()->forms[i].name, "SecondForm") == 0)
            second = &run.state()->forms[i];
    }
    ASSERT_NE(second, nullptr);
    run.send(R"({"type":"form.initialize","form":"SecondForm"})");
    EXPECT_THAT(run.click("SecondForm", "closeMe"), HasSubstr(R"("closed":true)"));
    // A closed form stays in the table, and a click on it is still routed there and answered with
    // an error. Only the messages that ask for the whole form make it anew.
    EXPECT_THAT(run.click("SecondForm", "closeMe"), HasSubstr("form is already closed"));
    // Kept for the comparison after the next message and not read through.
    const ov_web_form_runtime *closed = second->runtime;
    const std::string init = run.send(R"({"type":"Form.Snapshot","form":"SecondForm"})");
    // A type in another case makes the runner renew the form; the runtime answers it as it will.
    EXPECT_NE(second->runtime, closed);
    // The form is open again by now, so this message reaches the runtime that the previous one
    // made and causes no further renewal. The count of 2 below depends on that.
    const std::string again = run.send(R"({"type":"form.initialize","form":"SecondForm"})");
    EXPECT_THAT(again, HasSubstr(R"("closed":false)"));
    ov_web_form_runtime_info info{};
    info.size = sizeof info;
    ASSERT_TRUE(ov_web_form_runtime_get_info(second->runtime, &info));
    EXPECT_EQ(info.closed, 0u);
    // The two are Form.Snapshot and the second form.initialize. The first form.initialize and both
    // closeMe clicks went to the earlier runtime, whose count is not carried over.
    EXPECT_EQ(info.messages_handled, 2u);
    EXPECT_THAT(run.click("SecondForm", "closeMe"), HasSubstr(R"("closed":true)"));
    (void)init;
}

TEST(WebBundleForms, ImagesOfImageControlsAreAssets) {
    prepared_run run(kRoutingBundle);
    ASSERT_EQ(run.status(), 0u) << run.message();
    // The picture's path travels as the click's payload text, and the reply names the image by an
    // asset path.
    const std::string reply = run.click("RoutingMain", "loadPicture", kPicture);
    const size_t at = reply.find("\"source\":\"__zarno/image/");
    ASSERT_NE(at, std::string::npos) << reply;
    // The match begins at the quote before source, and "source":" is 10 characters long, so the
    // path starts at at + 10 and runs up to the next quote. The __zarno/image/ part stays in it,
    // as the provider expects the full path.
    const std::string path = reply.substr(at + 10, reply.find('"', at + 10) - at - 10);
    const std::string picture = read_file(kPicture);
    ov_web_asset asset{};
    ASSERT_TRUE(web_bundle_asset_provider(run.state(), path.c_str(), &asset));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(asset.data), asset.length), picture);
    EXPECT_STREQ(asset.content_type, "image/png");
    EXPECT_EQ(asset.cacheable, 0u);
    // Another name under the image folder is no asset; the page's own files still are.
    asset = {};
    // The right folder and the name of a real form are not enough: the image itself must exist.
    EXPECT_FALSE(web_bundle_asset_provider(run.state(), "__zarno/image/RoutingMain/logo/99.png",
                                           &asset));
    asset = {};
    ASSERT_TRUE(web_bundle_asset_provider(run.state(), "index.html", &asset));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(asset.data), asset.length),
              read_file(std::string(ZARNO_TEST_DATA) + "/web/forms/routing/index.html"));
    // Unlike the picture, which is served as image/png, this file comes from the provider with no
    // content type set.
    EXPECT_EQ(asset.content_type, nullptr);
}

TEST(WebBundleForms, NoSecretReachesThePage) {
    prepared_run run(kRoutingBundle);
    ASSERT_EQ(run.status(), 0u) << run.message();
    const std::string init = run.send(R"({"type":"form.initialize"})");
    // Checked first to show that the orders entry does reach the page, so the search for the
    // secret is made in a reply that has this content.
    EXPECT_THAT(init, HasSubstr(R"("id":"orders")"));
    EXPECT_THAT(init, Not(HasSubstr("routing-secret-value")));
    // The same rule is checked on the patch that answers a click, since it carries form values to
    // the page as well.
    EXPECT_THAT(run.click("RoutingMain", "setValues"), Not(HasSubstr("routing-secret-value")));
}

// The notes example as the page drives it: a note added with its category, priority, date and
// check lands in the list, the status line and the chart, and the text box is emptied.
TEST(WebBundleForms, TheNotesExampleAddsANote) {
    prepared_run run(std::string(ZARNO_BUILD_DIR) + "/examples/web_notes.zapp");
    ASSERT_EQ(run.status(), 0u) << run.message();
    const std::string init = run.send(R"({"type":"form.initialize","sequence":1})");
    EXPECT_THAT(init, HasSubstr(R"("controlType":"Graph")"));
    // No variables come with this click, so there is no note text and the slot asks for one.
    EXPECT_THAT(run.send(R"({"type":"form.event","sequence":2,"form":"NotesForm","control":"addButton","event":"clicked"})"),
                HasSubstr(R"("value":"Type a note first")"));
    // The values of the page's controls travel in the same message as the click, so the slot can
    // read them while it handles the event.
    const std::string added = run.send(
        R"({"type":"form.event","sequence":3,"form":"NotesForm","control":"addButton","event":"clicked",)"
        R"("variables":{"noteInput":" buy milk ","categoryCombo":"home","importantBox":true,)"
        R"("priority":4,"dueDate":"2025-03-01"}})");
    // Traced from the message: " buy milk " loses its outer spaces, importantBox puts "! " in
    // front, and the category home, the priority 4 and the due date follow in brackets.
    EXPECT_THAT(added, HasSubstr(R"("control":"notesList","property":"items",)"
                                 R"x("value":"! buy milk (home, priority 4, due 2025-03-01)")x"));
    // The count is 1 after two clicks, because the click without a text added nothing.
    EXPECT_THAT(added, HasSubstr(R"("value":"1 notes")"));
    EXPECT_THAT(added, HasSubstr(R"("noteInput":"")"));
    EXPECT_THAT(added, HasSubstr(R"("labels":["work","home","ideas"])"));
}

// A bundle of compiled forms at chosen paths, built in the test so that each can break one
// rule of the forms table. The first form is the main form "Main".
struct form_file {
    std::string bundle_path;  // under "resources/"
    std::string description;  // JSON; "" writes bytes that are no form resource
};

// `bridge` names a routine of the slots module as the raw bridge ("" for none).
std::string make_form_bundle(const scratch_dir &dir, const std::vector<form_file> &forms,
                             const std::string &bridge = "") {
    // Main takes no argument and Echo takes one, so the bridge test has a routine to be refused
    // and one to be accepted. The module name must stay the same as the slotsModule that form()
    // writes.
    const std::string source =
        "MODULE lf.slots\nEXPORT FUNCTION Echo\nEXPORT FUNCTION Main\n"
        "FUNCTION Main()\n  RETURN 0\nENDFUNC\nFUNCTION Echo(m)\n  RETURN m\nENDFUNC\n";
    const std::string slots = dir.at("slots.zarno");
    // The temporary stream closes at the end of this statement, so the source is complete on disk
    // before ov_form_compile_files() reads it.
    std::ofstream(slots) << source;
    bundle_test::compile_module(dir.at("slots.zbc"), source);
    bundle_options options("Forms", "1.0.0", "lf.slots");
    options.module(dir.at("slots.zbc"));
    bundle_test::write_bytes(dir.at("index.html"), {'<', 'p', '>'});
    options.resource(dir.at("index.html"), "web/index.html");
    options.options.application_kind = "web-gui";
    options.options.target_os = "portable";
    options.options.target_arch = "any";
    options.options.web_entry_resource = "resources/web/index.html";
    options.options.web_runtime_resource = "resources/web/index.html";
    options.options.web_main_form = "Main";
    // Names the first file wherever it lies, so forms must not be empty, and a test can place the
    // main form outside web/forms/ on purpose.
    options.options.web_main_resource = options.keep("resources/" + forms[0].bundle_path);
    options.options.web_slots_module = "lf.slots";
    options.options.web_form_bridge_version = "1.0";
    if (!bridge.empty()) {
        options.options.web_bridge_module = "lf.slots";
        options.options.web_bridge_routine = options.keep(bridge);
    }
    for (size_t i = 0; i < forms.size(); ++i) {
        const std::string form = dir.at("form" + std::to_string(i) + ".zform");
        const std::string resource = dir.at("form" + std::to_string(i) + ".zres");
        if (forms[i].description.empty()) {
            bundle_test::write_bytes(resource, {'n', 'o', 'p', 'e'});
        } else {
            std::ofstream(form) << forms[i].description;
            ov_form_error error;
            ov_form_error_init(&error);
            // A form that does not compile is reported here, but the loop goes on, so failures
            // that follow may only be a consequence of this one.
            EXPECT_TRUE(ov_form_compile_files(form.c_str(), slots.c_str(), resource.c_str(),
                                              nullptr, &error))
                << (error.message != nullptr ? error.message : "");
            ov_form_error_free(&error);
        }
        options.resource(resource, forms[i].bundle_path);
    }
    // The bundle lies inside dir, so dir must live as long as the path is used. A second call with
    // the same dir writes to the same file names.
    bundle_test::create_bundle(options, dir.at("forms.zapp"));
    return dir.at("forms.zapp");
}

// Both optional arguments are raw JSON pasted between the braces of properties and the brackets of
// children. They are given without those and need commas between their own entries.
std::string form(const std::string &name, const std::string &root_properties = "",
                 const std::string &children = "") {
    return R"({"formatVersion":1,"name":")" + name +
           R"(","slotsModule":"lf.slots","id":"root","type":"Window","properties":{)" +
           root_properties + R"(},"children":[)" + children + "]}";
}

TEST(WebBundleForms, TheFormsTableRefusesBrokenBundles) {
    // Only paneHost has the type that a subform needs. The label note lets a row name a control
    // that exists but does not qualify, next to one that names no control at all.
    const std::string host = R"({"id":"paneHost","type":"SubFormHost"},{"id":"note","type":"Label"})";
    const std::string main = form("Main", "", host);
    // Names are compared without regard to case: PANEHOST finds paneHost, and OTHER repeats Other.
    // A main form at web/main.zres counts as absent although the bundle names it as its main
    // resource, because only files under web/forms/ enter the table.
    struct row {
        std::vector<form_file> forms;
        std::string message;
    } rows[] = {
        {{{"web/forms/main.zres", main}, {"web/forms/pane.zres",
          form("Pane", R"("formKind":"subform","hostControl":"PANEHOST")")}},
         ""},
        {{{"web/forms/main.zres", main}, {"web/forms/a.zres", form("Other")},
          {"web/forms/b.zres", form("OTHER")}},
         "duplicate web form name 'OTHER'"},
        {{{"web/main.zres", main}, {"web/forms/other.zres", form("Other")}},
         "web main form 'Main' is not present in the bundle"},
        {{{"web/main.zres", main}}, "web form application contains no compiled forms"},
        {{{"web/forms/main.zres", form("Main", R"("formKind":"subform","hostControl":"x")")}},
         "web main form 'Main' cannot be an embedded subform"},
        {{{"web/forms/main.zres", main}, {"web/forms/pane.zres",
          form("Pane", R"("formKind":"subform","hostControl":"note")")}},
         "subform 'Pane' requires SubFormHost control 'note' in main form 'Main'"},
        {{{"web/forms/main.zres", main}, {"web/forms/pane.zres",
          form("Pane", R"("formKind":"subform","hostControl":"elsewhere")")}},
         "subform 'Pane' requires SubFormHost control 'elsewhere' in main form 'Main'"},
        {{{"web/forms/main.zres", main}, {"web/forms/bad.zres", ""}},
         "cannot open web form 'resources/web/forms/bad.zres': "},
        // Only ".zres" and ".ores" files directly named under the folder are forms.
        {{{"web/forms/main.zres", main}, {"web/forms/.zres", ""}, {"web/forms/x.zresx", ""},
          {"web/forms/old.ores", form("Old")}},
         ""},
    };
    for (const row &r : rows) {
        // Declared before the run, so each row's bundle file outlives the run that was opened from
        // it.
        scratch_dir dir;
        const std::string path = make_form_bundle(dir, r.forms);
        prepared_run run(path);
        if (r.message.empty()) {
            EXPECT_EQ(run.status(), 0u) << run.message();
            // The one row with four files expects 2 forms: main.zres and old.ores count, while
            // .zres has nothing before its ending and x.zresx has a different one.
            EXPECT_EQ(run.state()->form_count, r.forms.size() == 4 ? 2u : r.forms.size());
        } else {
            EXPECT_EQ(run.status(), 11u) << r.message;
            // Only the start is compared, because the message about bad.zres continues after the
            // colon with the reason.
            EXPECT_THAT(run.message(), StartsWith(r.message));
            // A refusal must leave no half-filled table behind, even in the rows where the main
            // form itself is in order.
            EXPECT_EQ(run.state()->forms, nullptr);
        }
    }
}

TEST(WebBundleForms, WithFormsTheBridgeIsCheckedButHearsNothing) {
    scratch_dir dir;
    const std::vector<form_file> forms = {{"web/forms/main.zres", form("Main")}};
    {
        // The inner block tears this run down before the second bundle is written to the same path
        // in dir.
        prepared_run run(make_form_bundle(dir, forms, "Main"));
        // Main takes no argument, so it is refused as a bridge although this bundle has a form to
        // receive the messages.
        EXPECT_EQ(run.status(), 9u);
        EXPECT_EQ(run.message(), "web bridge routine must accept exactly one STRING argument");
    }
    prepared_run run(make_form_bundle(dir, forms, "Echo"));
    ASSERT_EQ(run.status(), 0u) << run.message();
    // As a bridge, Echo would give back hello unchanged. The routing error shows that the text
    // went to the form router and not to the routine.
    EXPECT_THAT(run.send("hello"), HasSubstr("malformed web form routing message"));
    EXPECT_THAT(run.send(R"({"type":"form.initialize"})"), StartsWith(R"({"type":"form.init",)"));
}

}  // namespace
