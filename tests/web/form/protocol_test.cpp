// The page's messages on a real session: every refusal answered by form.error with its code,
// message and sequence; initialisation, events, closing and the patch limit; hostile messages
// of a mebibyte answered like any other.
#include <gtest/gtest.h>

#include <string>

#include "forms/support/form_source.h"
#include "runtime/json.h"
#include "runtime/text_append.h"
#include "web/form/web_form_internal.h"
#include "web/support/web_form_fixture.h"
#include "web/support/web_form_messages.h"

namespace {

using web_test::web_form_fixture;
using web_test::web_form_options;

// Single quotes stand for JSON's double quotes. The doubled backslash in 'a\\nb' leaves the JSON
// escape \n in the text, so fruit gets two lines, a and b. The order of the children counts: the
// window is index 0 and go is index 1 in the initialisation reply. The strings in db and pg are
// there to be searched for in replies, and idle has no slot bound to its click.
const char kForm[] =
    "{'formatVersion': 1, 'name': 'MainForm', 'slotsModule': 'app.slots', 'id': 'mainWindow',"
    " 'type': 'Window',"
    " 'events': {'loaded': 'OnLoaded', 'closing': 'OnClosing', 'closed': 'OnClosed'},"
    " 'children': ["
    "  {'id': 'go', 'type': 'Button', 'events': {'clicked': 'OnClick'}},"
    "  {'id': 'boom', 'type': 'Button', 'events': {'clicked': 'OnFail'}},"
    "  {'id': 'idle', 'type': 'Button'},"
    "  {'id': 'quit', 'type': 'Button', 'events': {'clicked': 'OnQuit'}},"
    "  {'id': 'nameBox', 'type': 'TextBox', 'properties': {'text': 'hi'}},"
    "  {'id': 'fruit', 'type': 'ListBox', 'properties': {'items': 'a\\nb'}},"
    "  {'id': 'volume', 'type': 'Slider',"
    "   'properties': {'minimum': 0, 'maximum': 100, 'stepSize': 5, 'value': 10}},"
    "  {'id': 'when', 'type': 'DatePicker', 'properties': {'value': '2024-05-01'}},"
    "  {'id': 'db', 'type': 'SQLite', 'properties': {'databaseFile': '/srv/secret.sqlite3'}},"
    "  {'id': 'pg', 'type': 'PostgreSQL', 'properties': {'password': 'hunter2'}},"
    "  {'id': 'out', 'type': 'Label', 'properties': {'text': ''}},"
    "  {'id': 'grid', 'type': 'TableView', 'properties': {'columns': 'a\\nb'}},"
    "  {'id': 'off', 'type': 'Button', 'properties': {'enabled': false, 'visible': false},"
    "   'events': {'clicked': 'OnClick'}}"
    " ]}";

// OnLoaded must run before a closing slot does, because OnClosing and OnClosed append to closeLog,
// which OnLoaded sets to ''. OnFail fails by dividing by zero. OnClosing sets CloseRequested even
// when it has just cancelled, so the tests can show that a request made while closing neither
// closes the form nor starts another round.
const char kSlots[] = R"(MODULE app.slots
EXPORT PROCEDURE OnLoaded
EXPORT PROCEDURE OnClick
EXPORT PROCEDURE OnFail
EXPORT PROCEDURE OnQuit
EXPORT PROCEDURE OnClosing
EXPORT PROCEDURE OnClosed

PUBLIC loads AS INTEGER
PUBLIC closeLog AS STRING
PUBLIC keepOpen AS LOGICAL

PROCEDURE OnLoaded(sender, event, form)
  IF loads == NIL
    loads = 0
  ENDIF
  loads = loads + 1
  closeLog = ''
  keepOpen = .F.
ENDPROC

PROCEDURE OnClick(sender, event, form)
  form['out']['Text'] = 'key ' + event['Key']
  form['FocusedControl'] = 'nameBox'
ENDPROC

PROCEDURE OnFail(sender, event, form)
  LOCAL zero
  LOCAL x
  zero = 0
  x = 1 / zero
ENDPROC

PROCEDURE OnQuit(sender, event, form)
  form['CloseRequested'] = .T.
ENDPROC

PROCEDURE OnClosing(sender, event, form)
  closeLog = closeLog + 'closing;'
  IF keepOpen
    event['Cancel'] = .T.
  ENDIF
  form['CloseRequested'] = .T.
ENDPROC

PROCEDURE OnClosed(sender, event, form)
  closeLog = closeLog + 'closed;'
ENDPROC
)";

using reply = web_test::form_reply;

// Takes the message as exact bytes, including any NUL, and keeps the call's status next to the
// reply text.
reply send_bytes(web_form_fixture &f, const std::string &bytes) {
    return web_test::send_form_bytes(f, bytes);
}

// Takes the single-quoted notation used in these tests, so a message written with real double
// quotes goes through send_bytes instead.
std::string send(web_form_fixture &f, const std::string &message) {
    return web_test::send_form_message(f, message);
}

// The result is the member's JSON text, so strings keep their quotes ("\"form.patch\"") and a
// number reads as 4. A member that is not in the reply reads as <absent>.
std::string member(const web_form_fixture &f, const std::string &reply_text, const char *key) {
    return web_test::reply_member(f, reply_text, key);
}

// Joins four members into one line so that a single comparison covers them all. A reply that is no
// error can be matched too: a patch without a sequence reads "form.patch" 0 <absent> <absent>.
std::string error_of(const web_form_fixture &f, const std::string &reply_text) {
    return member(f, reply_text, "type") + " " + member(f, reply_text, "sequence") + " " +
           member(f, reply_text, "code") + " " + member(f, reply_text, "message");
}

// compare() cuts the range to the text's length, so a text shorter than the prefix compares
// unequal and nothing is read past its end.
bool starts_with(const std::string &text, const std::string &prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// All the rows go to one session, so each refusal must also leave the form fit to answer the next
// message.
TEST(WebFormProtocol, RefusalsAnswerFormErrorWithCodeMessageAndSequence) {
    web_form_fixture f(kForm, kSlots);
    // The assertion ends the test here, since the calls below need a runtime.
    ASSERT_NE(f.runtime(), nullptr);
    struct row {
        const char *message;
        const char *expected;  // type, sequence, code and the message's start
    };
    // An expected text without its closing quote stops in mid-message, where the rest varies. The
    // sequence is echoed whenever it can be read, even if the type is missing or no string (5 and
    // 6). Broken JSON, an array, -1 and 1.5 all give 0. Names count at full length: 'Main' is not
    // 'MainForm', and 'go' followed by a NUL is not 'go'.
    const row rows[] = {
        {"{'type': 'form.event', 'sequence': 3", R"("form.error" 0 "OVW8206" "JSON error at byte)"},
        {"[1, 2]", R"("form.error" 0 "OVW8206" "web form message must be a JSON object with type")"},
        {"{'type': 'form.event', 'sequence': -1}",
         R"("form.error" 0 "OVW8206" "web form message must be a JSON object with type")"},
        {"{'type': 'form.event', 'sequence': 1.5}",
         R"("form.error" 0 "OVW8206" "web form message must be a JSON object with type")"},
        {"{'sequence': 5}",
         R"("form.error" 5 "OVW8206" "web form message must be a JSON object with type")"},
        {"{'type': 7, 'sequence': 6}",
         R"("form.error" 6 "OVW8206" "web form message must be a JSON object with type")"},
        {"{'type': 'form.variables', 'sequence': 8, 'form': 'MainForm',"
         " 'variables': {'volume': 12}}",
         R"("form.error" 8 "OVW8206" "invalid Slider input: use an integer)"},
        {"{'type': 'form.event', 'sequence': 9, 'form': 'MainForm', 'control': 'when',"
         " 'event': 'dateChanged', 'variables': {'when': '2024-02-30'}}",
         R"("form.error" 9 "OVW8206" "invalid DatePicker input: use an allowed)"},
        {"{'type': 'form.variables', 'sequence': 10, 'form': 'Other'}",
         R"("form.error" 10 "OVW8206" "widget-variable update names an invalid form")"},
        {"{'type': 'form.variables', 'sequence': 11, 'form': 'MainForm\\u0000x'}",
         R"("form.error" 11 "OVW8206" "widget-variable update names an invalid form")"},
        {"{'type': 'form.variables', 'sequence': 12, 'form': 'MainForm', 'variables': [1]}",
         R"("form.error" 12 "OVW8206" "form variables must be a JSON object")"},
        {"{'type': 'form.variables', 'sequence': 13, 'form': 'MainForm',"
         " 'variables': {'nameBox': 5}}",
         R"("form.error" 13 "OVW8206" "automatic widget variable 'nameBox' has the wrong value type")"},
        {"{'type': 'form.event', 'sequence': 14, 'form': 'MainForm', 'event': 'clicked'}",
         R"("form.error" 14 "OVW8206" "form event has an invalid form, control or event")"},
        {"{'type': 'form.event', 'sequence': 15, 'form': 'Main', 'control': 'go',"
         " 'event': 'clicked'}",
         R"("form.error" 15 "OVW8206" "form event has an invalid form, control or event")"},
        {"{'type': 'form.event', 'sequence': 16, 'form': 'MainForm', 'control': 'nope',"
         " 'event': 'clicked'}",
         R"("form.error" 16 "OVW8206" "form event names an unknown control")"},
        {"{'type': 'form.event', 'sequence': 17, 'form': 'MainForm', 'control': 'go\\u0000',"
         " 'event': 'clicked'}",
         R"("form.error" 17 "OVW8206" "form event names an unknown control")"},
        {"{'type': 'form.event', 'sequence': 18, 'form': 'MainForm', 'control': 'go',"
         " 'event': 'clicked', 'variables': 'x'}",
         R"("form.error" 18 "OVW8206" "form variables must be a JSON object")"},
        {"{'type': 'form.event', 'sequence': 19, 'form': 'MainForm', 'control': 'go',"
         " 'event': 'clicked', 'state': 1}",
         R"("form.error" 19 "OVW8206" "form event state must be a JSON object")"},
        {"{'type': 'form.event', 'sequence': 20, 'form': 'MainForm', 'control': 'nameBox',"
         " 'event': 'textChanged', 'state': {'text': 5}}",
         R"("form.error" 20 "OVW8206" "browser state property 'nameBox.text' has the wrong type")"},
        {"{'type': 'form.event', 'sequence': 21, 'form': 'MainForm', 'control': 'go',"
         " 'event': 'Clicked'}",
         R"("form.error" 21 "OVW8206" "control 'go' does not support event 'Clicked'")"},
        {"{'type': 'form.event', 'sequence': 22, 'form': 'MainForm', 'control': 'go',"
         " 'event': 'valueChanged'}",
         R"("form.error" 22 "OVW8206" "control 'go' does not support event 'valueChanged'")"},
        {"{'type': 'form.event', 'sequence': 23, 'form': 'MainForm', 'control': 'go',"
         " 'event': 'clicked\\u0000x'}",
         R"("form.error" 23 "OVW8206" "control 'go' does not support event 'clicked'")"},
        {"{'type': 'form.event', 'sequence': 24, 'form': 'MainForm', 'control': 'boom',"
         " 'event': 'clicked'}",
         R"("form.error" 24 "OVW8209" "slot dispatch for boom.clicked failed: )"},
        {"{'type': 'form.close', 'sequence': 25, 'variables': 3}",
         R"("form.error" 25 "OVW8206" "form variables must be a JSON object")"},
        {"{'type': 'FORM.EVENT', 'sequence': 26}",
         R"("form.error" 26 "OVW8206" "unsupported web form protocol message")"},
        {"{'type': 'form.initialize\\u0000', 'sequence': 27}",
         R"("form.error" 27 "OVW8206" "unsupported web form protocol message")"},
    };
    // The order of the rows matters near the end: form.close with bad variables is refused before
    // anything closes, so the two rows after it are still told that their type is unsupported, not
    // that the form is closed.
    for (const row &r : rows) {
        const std::string answer = send(f, r.message);
        EXPECT_TRUE(starts_with(error_of(f, answer), r.expected))
            << r.message << "\n  answered " << answer;
    }
    // A NUL byte in the message is no end of it: the bytes after it would go unread.
    const reply cut = send_bytes(f, std::string("{\"type\":\"form.initialize\"}\0x", 28));
    // A refused message is still a successful call, hence status 0 with the error in the reply.
    // The 28 bytes are 26 of JSON, the NUL and the x; those 26 alone would be a valid
    // initialisation.
    EXPECT_EQ(cut.status, 0u);
    EXPECT_EQ(error_of(f, cut.text),
              R"("form.error" 0 "OVW8206" "web form message must be a JSON object with type")");
    // The caller states the size of its structure before asking; the braces zero everything else.
    ov_web_form_runtime_info info{};
    info.size = sizeof info;
    ASSERT_TRUE(ov_web_form_runtime_get_info(f.runtime(), &info));
    // Refused messages count as handled: 26 rows and the message with the NUL make 27.
    EXPECT_EQ(info.messages_handled, std::size(rows) + 1);
    EXPECT_EQ(info.closed, 0);
}

// A decoded MAP handed on gets the reply the text would get, with the caller's members written
// before its closing brace; members that run out of memory are left out, not the reply.
TEST(WebFormProtocol, DecodedMessagesAnswerAsTextDoesWithTheCallersMembers) {
    // Two forms receive the same messages in step. One shared form would not do, because handling
    // a message changes it: a second identical click, for instance, has no patches left to report.
    web_form_fixture by_text(kForm, kSlots);
    web_form_fixture by_value(kForm, kSlots);
    ASSERT_NE(by_text.runtime(), nullptr);
    ASSERT_NE(by_value.runtime(), nullptr);
    // Shared with the callback through user_data, so it has to outlive every call that passes
    // members.
    struct members_state {
        bool fail = false;
    } state;
    // The lambda captures nothing, which lets it convert to a plain function pointer; its state
    // arrives through user_data instead.
    const ov_web_form_reply_members members{
        [](void *user_data, ov_text_buffer *reply) {
            const bool fail = static_cast<members_state *>(user_data)->fail;
            // When told to fail, it does so after the first append, so half a member is already in
            // the buffer. The reply must come out without that fragment.
            return ov_text_buffer_try_append(reply, ",\"actions\":[") && !fail &&
                   ov_text_buffer_try_append(reply, "]");
        },
        &state};
    // The first pass ends with form.close, so the second compares the replies of two closed forms.
    // They still have to agree, because both went through the same history.
    for (const bool fail : {false, true}) {
        state.fail = fail;
        for (const char *message :
             {"{'type': 'form.initialize', 'sequence': 1}",
              "{'type': 'form.event', 'sequence': 2, 'form': 'MainForm', 'control': 'go',"
              " 'event': 'clicked', 'payload': {'key': 'k'}}",
              "{'type': 'form.variables', 'sequence': 3, 'form': 'MainForm',"
              " 'variables': {'nameBox': 'x'}}",
              "{'type': 'form.event', 'sequence': 4}", "{'type': 'form.other', 'sequence': 5}",
              "{'type': 'form.close', 'sequence': 6}"}) {
            const std::string expected = send(by_text, message);
            const std::string text = form_test::json_text(message);
            // Decoded and released inside the context, handled outside it, as the runner does.
            ov_value decoded = ov_value_null();
            by_value.entered([&] {
                EXPECT_TRUE(ov_json_decode_value(text.c_str(), &decoded, nullptr));
            });
            // The reply belongs to the caller once the call returns. It is copied by its length
            // first and then freed with the matching function.
            char *reply = nullptr;
            uint64_t length = 0;
            ov_web_error error;
            ov_web_error_init(&error);
            // The decoded value stays the test's own: the call borrows it through a pointer and it
            // is released further down.
            EXPECT_EQ(ov_web_form_runtime_handle_value(by_value.runtime(), &decoded, &members,
                                                       &reply, &length, &error),
                      0u);
            const std::string answer(reply != nullptr ? reply : "", length);
            ov_web_form_response_free(reply);
            ov_web_error_free(&error);
            by_value.entered([&] { ov_value_release(&decoded); });
            // The comparison below cuts off the last character, and size() - 1 would wrap round on
            // an empty text.
            ASSERT_FALSE(expected.empty());
            // With members, the closing brace is taken off the text reply and put back after them,
            // so {...} becomes {...,"actions":[]}. With the failing callback the two replies must
            // be identical.
            EXPECT_EQ(answer, fail ? expected
                                   : expected.substr(0, expected.size() - 1) + ",\"actions\":[]}")
                << message;
        }
    }
}

TEST(WebFormProtocol, SlotFailureIsReportedOnTheLog) {
    FILE *log = tmpfile();
    ASSERT_NE(log, nullptr);
    ov_web_form_config config;
    // The defaults go in first, so that only the log differs from an ordinary configuration.
    ov_web_form_config_init(&config);
    config.log = log;
    web_form_options options;
    options.config = &config;
    // config and options are declared before the fixture and so outlive it, as it is given
    // pointers to them.
    web_form_fixture f(kForm, kSlots, options);
    ASSERT_NE(f.runtime(), nullptr);
    const std::string answer =
        send(f, "{'type': 'form.event', 'form': 'MainForm', 'control': 'BOOM', 'event': 'clicked'}");
    // The message says BOOM while the form declares boom. The control is found all the same, and
    // the log line below uses the declared spelling.
    EXPECT_EQ(member(f, answer, "code"), "\"OVW8209\"");
    // The stream was last written to, and C requires a repositioning before it may be read; this
    // also goes back to the first line.
    rewind(log);
    char line[512] = {};
    ASSERT_NE(fgets(line, sizeof line, log), nullptr);
    EXPECT_TRUE(starts_with(line, "zarnovm: form slot error boom.clicked: ")) << line;
    fclose(log);
}

TEST(WebFormProtocol, InitializeTwiceRunsLoadedOnceAndKeepsSecretsOut) {
    web_form_fixture f(kForm, kSlots);
    ASSERT_NE(f.runtime(), nullptr);
    // Both requests carry sequence 7, so that the two replies can be compared as whole texts
    // below.
    const std::string first = send(f, "{'type': 'form.initialize', 'sequence': 7}");
    const std::string second = send(f, "{'type': 'form.snapshot', 'sequence': 7}");
    for (const std::string &answer : {first, second}) {
        EXPECT_EQ(member(f, answer, "type"), "\"form.init\"");
        EXPECT_EQ(member(f, answer, "bridge"), "\"1.0\"");
        EXPECT_EQ(member(f, answer, "sequence"), "7");
    }
    // The slot counts its own runs, so 1 shows that the second request did not run it again.
    EXPECT_EQ(f.public_text("loads"), "1");
    EXPECT_EQ(first, second);

    // A clean text list travels as one string; nothing of the database controls travels.
    EXPECT_NE(first.find(R"("items":"a\nb")"), std::string::npos) << first;
    // These search the whole reply, so the values may not turn up under any other member either.
    EXPECT_EQ(first.find("secret.sqlite3"), std::string::npos);
    EXPECT_EQ(first.find("hunter2"), std::string::npos);
    // The control itself is still listed, with its properties left empty.
    EXPECT_NE(first.find(R"("id":"db","controlType":"SQLite","properties":{})"),
              std::string::npos);
    EXPECT_NE(first.find(R"("id":"mainWindow","controlType":"Window","properties":{)"),
              std::string::npos);
    // Controls are numbered in document order and name their parent by that number; the window has
    // none, hence null.
    EXPECT_NE(first.find(R"({"index":0,"parentIndex":null,"id":"mainWindow")"),
              std::string::npos);
    EXPECT_NE(first.find(R"({"index":1,"parentIndex":0,"id":"go")"), std::string::npos);
    EXPECT_NE(first.find(R"({"name":"closing","optional":false,"resolved":true,)"
                         R"("cancellable":true,"debounceMs":0,"latestOnly":false})"),
              std::string::npos);
    // Only the input controls have a variable: the buttons, the label and the database controls
    // are missing here. fruit starts as an empty list although it has two items.
    EXPECT_EQ(member(f, first, "variables"),
              R"({"nameBox":"hi","fruit":[],"volume":10,"when":"2024-05-01","grid":[]})");

    ov_web_form_runtime_info info{};
    info.size = sizeof info;
    ASSERT_TRUE(ov_web_form_runtime_get_info(f.runtime(), &info));
    EXPECT_EQ(info.initialized, 1);
}

TEST(WebFormProtocol, EventsReportBindingInvocationAndPatches) {
    web_form_fixture f(kForm, kSlots);
    ASSERT_NE(f.runtime(), nullptr);
    // Events are accepted before any initialisation; the form's name in another case is its own.
    const std::string clicked =
        send(f, "{'type': 'form.event', 'sequence': 4, 'form': 'mainform', 'control': 'GO',"
                " 'event': 'clicked', 'payload': {'key': 'k', 'x': 12.5}}");
    EXPECT_EQ(member(f, clicked, "type"), "\"form.patch\"");
    EXPECT_EQ(member(f, clicked, "sequence"), "4");
    EXPECT_EQ(member(f, clicked, "bindingFound"), "true");
    EXPECT_EQ(member(f, clicked, "invoked"), "true");
    EXPECT_EQ(member(f, clicked, "cancelled"), "false");
    EXPECT_EQ(member(f, clicked, "closed"), "false");
    // The form's own patches come before those of its controls, although the slot sets the label
    // first and the focus second. The payload's 'key' reaches the slot as event['Key'], which
    // makes 'key k'.
    EXPECT_EQ(member(f, clicked, "patches"),
              R"([{"op":"setForm","property":"focusedControl","value":"nameBox"},)"
              R"({"op":"set","control":"out","property":"text","value":"key k"}])");

    // The same changes again produce nothing new.
    const std::string again =
        send(f, "{'type': 'form.event', 'form': 'MainForm', 'control': 'go', 'event': 'clicked',"
                " 'payload': {'key': 'k'}}");
    // A message without a sequence is answered with 0.
    EXPECT_EQ(member(f, again, "sequence"), "0");
    EXPECT_EQ(member(f, again, "patches"), "[]");

    // Disabled and hidden controls still reach their slots: the page decides what it sends.
    const std::string hidden = send(
        f, "{'type': 'form.event', 'form': 'MainForm', 'control': 'off', 'event': 'clicked'}");
    EXPECT_EQ(member(f, hidden, "invoked"), "true");

    const std::string unbound = send(
        f, "{'type': 'form.event', 'form': 'MainForm', 'control': 'idle', 'event': 'clicked'}");
    // A button supports clicked, so having no slot for it is an ordinary answer with no patches,
    // unlike an event the control does not support, which is refused.
    EXPECT_EQ(member(f, unbound, "bindingFound"), "false");
    EXPECT_EQ(member(f, unbound, "invoked"), "false");
    EXPECT_EQ(member(f, unbound, "patches"), "[]");

    // The page's focus report becomes the form's; a name holding a NUL is no name.
    send(f, "{'type': 'form.event', 'form': 'MainForm', 'control': 'idle', 'event': 'clicked',"
            " 'focusedControl': 'fruit'}");
    EXPECT_STREQ(f.runtime()->focused_control, "fruit");
    send(f, "{'type': 'form.event', 'form': 'MainForm', 'control': 'idle', 'event': 'clicked',"
            " 'focusedControl': 'go\\u0000x'}");
    // The part before the NUL, 'go', names a real control, so a reading that stopped there would
    // have moved the focus.
    EXPECT_STREQ(f.runtime()->focused_control, "fruit");

    const std::string variables =
        send(f, "{'type': 'form.variables', 'sequence': 9, 'form': 'MainForm',"
                " 'variables': {'nameBox': 'typed', 'volume': 15, 'unknown': 1}}");
    // 'unknown' matches no control and is passed over without refusing the rest. No slot runs for
    // this message, and the values come back under variables instead of as patches.
    EXPECT_EQ(member(f, variables, "type"), "\"form.patch\"");
    EXPECT_EQ(member(f, variables, "bindingFound"), "false");
    EXPECT_EQ(member(f, variables, "patches"), "[]");
    EXPECT_EQ(member(f, variables, "variables"),
              R"({"nameBox":"typed","fruit":[],"volume":15,"when":"2024-05-01","grid":[]})");
    EXPECT_EQ(f.public_text("nameBox"), "typed");
}

TEST(WebFormProtocol, CloseRunsClosingAndClosedOrIsCancelled) {
    web_form_fixture f(kForm, kSlots);
    ASSERT_NE(f.runtime(), nullptr);
    // Initialising first matters: OnLoaded resets keepOpen and closeLog, so running it later would
    // undo the value set next.
    send(f, "{'type': 'form.initialize'}");
    // The session is touched only inside its context. A failed ASSERT in here leaves just the
    // lambda, and the test goes on after it.
    f.entered([&] {
        const ov_value yes = ov_value_logical(1);
        ASSERT_EQ(ov_vm_session_set_public(f.session(), "app.slots", "keepOpen", &yes, nullptr),
                  OV_VM_SESSION_OK);
    });
    const std::string kept = send(f, "{'type': 'form.close', 'sequence': 2}");
    EXPECT_EQ(member(f, kept, "bindingFound"), "true");
    EXPECT_EQ(member(f, kept, "invoked"), "true");
    EXPECT_EQ(member(f, kept, "cancelled"), "true");
    EXPECT_EQ(member(f, kept, "closed"), "false");
    EXPECT_EQ(member(f, kept, "patches"), "[]");
    // A single 'closing;' shows that the slot's own CloseRequested did not start a second round,
    // and that OnClosed did not run.
    EXPECT_EQ(f.public_text("closeLog"), "closing;");
    // The form stays usable.
    const std::string usable = send(
        f, "{'type': 'form.event', 'form': 'MainForm', 'control': 'go', 'event': 'clicked'}");
    EXPECT_EQ(member(f, usable, "type"), "\"form.patch\"");

    f.entered([&] {
        const ov_value no = ov_value_logical(0);
        ASSERT_EQ(ov_vm_session_set_public(f.session(), "app.slots", "keepOpen", &no, nullptr),
                  OV_VM_SESSION_OK);
    });
    // A slot's close request closes the form in the same reply; the request the closing slot
    // repeats starts no second close.
    const std::string quit = send(
        f, "{'type': 'form.event', 'form': 'MainForm', 'control': 'quit', 'event': 'clicked'}");
    EXPECT_EQ(member(f, quit, "closed"), "true");
    EXPECT_EQ(member(f, quit, "cancelled"), "false");
    EXPECT_EQ(member(f, quit, "patches"),
              R"([{"op":"setForm","property":"closed","value":true},)"
              R"({"op":"setForm","property":"visible","value":false}])");
    // The first 'closing;' is left from the cancelled close; the quit click adds
    // 'closing;closed;'.
    EXPECT_EQ(f.public_text("closeLog"), "closing;closing;closed;");

    // The second message also names a wrong form, yet both get the same answer, so the closed
    // state is checked before the form's name.
    const std::string refused[] = {
        send(f, "{'type': 'form.event', 'sequence': 3, 'form': 'MainForm', 'control': 'go',"
                " 'event': 'clicked'}"),
        send(f, "{'type': 'form.variables', 'sequence': 3, 'form': 'Nope'}"),
    };
    for (const std::string &answer : refused) {
        EXPECT_EQ(error_of(f, answer), R"("form.error" 3 "OVW8206" "form is already closed")");
    }
    // Closing a closed form is no error: it reports closed again, without patches and without
    // running the slots, so the log stays as it was.
    const std::string closed_again = send(f, "{'type': 'form.close'}");
    EXPECT_EQ(member(f, closed_again, "closed"), "true");
    EXPECT_EQ(member(f, closed_again, "patches"), "[]");
    EXPECT_EQ(f.public_text("closeLog"), "closing;closing;closed;");
}

TEST(WebFormProtocol, PatchLimitBoundsTheReply) {
    ov_web_form_config config;
    ov_web_form_config_init(&config);
    // One patch is allowed, the fewest that still lets a reply of two go over.
    config.patch_limit = 1;
    web_form_options options;
    options.config = &config;
    web_form_fixture f(kForm, kSlots, options);
    ASSERT_NE(f.runtime(), nullptr);
    send(f, "{'type': 'form.initialize'}");
    // The click changes the focus and a Label: two patches.
    const std::string clicked = send(
        f, "{'type': 'form.event', 'sequence': 2, 'form': 'MainForm', 'control': 'go',"
           " 'event': 'clicked'}");
    // The error replaces the whole reply; the patch that would have fitted is not sent alone.
    EXPECT_EQ(error_of(f, clicked),
              R"("form.error" 2 "OVW8207" "web form patch limit exceeded")");
    // A close makes two patches as well, closed and visible, and so meets the same limit.
    const std::string close = send(f, "{'type': 'form.close', 'sequence': 3}");
    EXPECT_EQ(error_of(f, close), R"("form.error" 3 "OVW8207" "web form patch limit exceeded")");
}

// A mebibyte of each shape the decoder and the appliers walk: each is answered, and its cost
// stays a bounded multiple of its size (the check build would time out otherwise).
TEST(WebFormProtocol, HostileMessagesOfAMebibyteAreAnswered) {
    web_form_fixture f(kForm, kSlots);
    ASSERT_NE(f.runtime(), nullptr);
    constexpr size_t kMebibyte = 1u << 20;
    // Written with real double quotes because send_bytes gets it unchanged. The object is left
    // open, so each shape has to add its own closing brace.
    const std::string head = "{\"type\":\"form.event\",\"form\":\"MainForm\",";

    std::string lines = head + "\"control\":\"fruit\",\"event\":\"selectionChanged\","
                               "\"state\":{\"items\":\"";
    // Each round adds three bytes, an x and the two characters of the escape, which gives about
    // 349 000 lines once decoded.
    while (lines.size() < kMebibyte) {
        lines += "x\\n";
    }
    lines += "\"}}";

    std::string cells = "{\"type\":\"form.variables\",\"form\":\"MainForm\",\"variables\":"
                        "{\"grid\":[[";
    // An empty cell with its comma takes three bytes, so the single row holds about 349 000 cells.
    // The last one is added after the loop without a comma, to keep the JSON valid.
    while (cells.size() < kMebibyte) {
        cells += "\"\",";
    }
    cells += "\"\"]]}}";

    std::string deep = head + "\"control\":\"go\",\"event\":\"clicked\",\"payload\":";
    // Half the size goes to opening brackets and half to closing ones: 524 288 levels in balanced
    // JSON, so only the depth can be the reason for refusing it.
    const size_t depth = kMebibyte / 2;
    deep += std::string(depth, '[') + std::string(depth, ']') + "}";

    std::string members = head + "\"control\":\"nameBox\",\"event\":\"textChanged\","
                                 "\"variables\":{";
    // The number makes every name different, so none of these members repeats another. No control
    // has such a name.
    for (size_t i = 0; members.size() < kMebibyte; ++i) {
        members += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    }
    // The one real variable comes last, behind all the unknown ones, and also ends the list
    // without a trailing comma.
    members += "\"nameBox\":\"last\"}}";

    // The messages are held by pointer, which avoids copying a mebibyte for each case. None of
    // them carries a sequence, hence the 0 in each answer.
    const struct {
        const char *shape;
        const std::string *message;
        const char *answer;
    } cases[] = {
        {"many lines", &lines, R"("form.error" 0 "OVW8206" "browser state property 'fruit.items')"},
        {"a million-cell row", &cells, R"("form.patch" 0 <absent> <absent>)"},
        {"deep nesting", &deep, R"("form.error" 0 "OVW8206" "JSON error at byte)"},
        {"many members", &members, R"("form.patch" 0 <absent> <absent>)"},
    };
    // One form takes all four in turn, so each must leave it able to answer the next.
    for (const auto &c : cases) {
        const reply answer = send_bytes(f, *c.message);
        EXPECT_EQ(answer.status, 0u) << c.shape;
        EXPECT_TRUE(starts_with(error_of(f, answer.text), c.answer))
            << c.shape << ": " << error_of(f, answer.text);
    }
}

}  // namespace
