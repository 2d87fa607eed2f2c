// The web bundle runner in this process: settling the options from the environment, the
// entry routine's exit code, the bridge's checks, and the raw bridge answering a page's
// messages; and through zarnovm with the real xdg-open handing the URL to $BROWSER.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/bundle.h"
#include "host/support/bundle_fixtures.h"
#include "host/support/process_run.h"
#include "modules/registry.h"
#include "runtime/support/fake_opener.h"
#include "web/support/web_client.h"
#include "web/web_host.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using bundle_test::bundle_error;
using bundle_test::bundle_options;
using bundle_test::bundle_ptr;
using host_test::scratch_dir;
using web_test::raw_client;

// Passed to the host as token_override, so the page thread can build its path and upgrade without
// first learning the token from the host. The trace test also searches the log for this exact
// text.
constexpr char kToken[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Main returns 0, which lets a run go on from the entry routine to the host. Bridge has one branch
// per kind of outcome: 'fail' divides by zero to raise a run-time error, 'five' returns a number
// instead of a string, and other text comes back with "echo:" in front. Pair takes two arguments
// so that it can be named as a bridge routine and be refused.
const char kApp[] =
    "MODULE webapp VERSION '1.0.0'\n"
    "EXPORT FUNCTION Bridge\n"
    "EXPORT FUNCTION Pair\n"
    "FUNCTION Main()\n"
    "  RETURN 0\n"
    "ENDFUNC\n"
    "FUNCTION Bridge(message)\n"
    "  LOCAL zero\n"
    "  IF message == 'fail'\n"
    "    zero = 0\n"
    "    RETURN 1 / zero\n"
    "  ENDIF\n"
    "  IF message == 'five'\n"
    "    RETURN 5\n"
    "  ENDIF\n"
    "  RETURN 'echo:' + message\n"
    "ENDFUNC\n"
    "FUNCTION Pair(a, b)\n"
    "  RETURN a\n"
    "ENDFUNC\n";

// A web-gui bundle of `source` (module "webapp") with a page and the given bridge routine.
std::string make_web_app(const scratch_dir &dir, const std::string &source,
                         const std::string &bridge_routine = "Bridge") {
    // File names are fixed, so a second call with the same directory returns the same bundle path.
    // A caller that loops over sources, as RefusedRuns does, has to finish with one bundle before
    // it builds the next.
    bundle_test::compile_module(dir.at("webapp.zbc"), source);
    bundle_options options("Web App", "1.0.0", "webapp");
    options.module(dir.at("webapp.zbc"));
    bundle_test::write_bytes(dir.at("index.html"), {'<', 'p', '>'});
    bundle_test::write_bytes(dir.at("bridge.js"), {'/', '/'});
    // The page is added as "web/index.html", but the entry option below names it
    // "resources/web/index.html". The two must stay in step, and the same holds for bridge.js.
    options.resource(dir.at("index.html"), "web/index.html");
    options.resource(dir.at("bridge.js"), "web/bridge.js");
    options.options.application_kind = "web-gui";
    options.options.target_os = "portable";
    options.options.target_arch = "any";
    options.options.web_entry_resource = "resources/web/index.html";
    options.options.web_runtime_resource = "resources/web/bridge.js";
    // An empty routine name leaves both bridge fields unset, giving a bundle without a bridge. The
    // failing-entry case needs this because its module has no function besides Main.
    if (!bridge_routine.empty()) {
        options.options.web_bridge_module = "webapp";
        options.options.web_bridge_routine = options.keep(bridge_routine);
    }
    bundle_test::create_bundle(options, dir.at("app.zapp"));
    return dir.at("app.zapp");
}

// Environment variables set for one scope; the earlier values come back afterwards.
class environment {
public:
    // Both the ZARNO_ and ORVEL_ spellings are saved and cleared first, so settings inherited from
    // the developer's shell can't alter a result; passing an empty map gives a clean slate. Keys
    // in `values` should come from this list, since these are the names the destructor restores.
    explicit environment(const std::map<std::string, const char *> &values) {
        for (const char *name :
             {"ZARNO_WEB_NO_BROWSER", "ZARNO_WEB_PRINT_URL", "ZARNO_WEB_TRACE",
              "ZARNO_WEB_EXIT_ON_DISCONNECT", "ZARNO_WEB_PORT", "ZARNO_WEB_TIMEOUT_MS",
              "ORVEL_WEB_NO_BROWSER", "ORVEL_WEB_PRINT_URL", "ORVEL_WEB_TRACE",
              "ORVEL_WEB_EXIT_ON_DISCONNECT", "ORVEL_WEB_PORT", "ORVEL_WEB_TIMEOUT_MS"}) {
            const char *old = getenv(name);
            // The optional keeps "was unset" apart from "was set to an empty string", a difference
            // that matters here because the rows below give empty variables a meaning. The text is
            // copied because a later setenv or unsetenv may invalidate the pointer getenv
            // returned.
            saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
            unsetenv(name);
        }
        // Runs after the clearing loop; setting values any earlier would have them saved as the
        // old state and then removed.
        for (const auto &[name, value] : values)
            setenv(name.c_str(), value, 1);
    }
    // Variables that did not exist before are removed again instead of being left empty. Tests
    // with a page thread join it before this runs, so the environment doesn't change under a
    // running thread.
    ~environment() {
        for (const auto &[name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Holds copies of the error's code and text, because run() frees the ov_web_error before it
// returns.
struct run_result {
    uint32_t status = 0;
    uint32_t exit_status = 0;
    std::string code;
    std::string message;
};

// Opens the bundle anew for each call and runs it to its end on the calling thread. A failed open
// is reported with EXPECT, since ASSERT can't be used in a function that returns a value. The
// result then keeps its zeros, so the recorded failure, not the status, shows what happened.
run_result run(const std::string &path, ov_web_config *config) {
    bundle_error open_error;
    bundle_ptr bundle(ov_bundle_open(path.c_str(), &open_error));
    run_result out;
    EXPECT_NE(bundle.get(), nullptr) << open_error.message();
    if (bundle.get() == nullptr)
        return out;
    ov_web_error error;
    ov_web_error_init(&error);
    out.status = ov_web_bundle_run(bundle.get(), nullptr, config, &out.exit_status, &error);
    out.code = error.code;
    // A run without an error may leave the message null, and building a std::string from null is
    // undefined, so null becomes "".
    out.message = error.message != nullptr ? error.message : "";
    ov_web_error_free(&error);
    return out;
}

// With no page connecting, a host that does start gives up after 100 ms and the run ends with
// status 0. That is how the success rows finish without a client.
ov_web_config quick_config() {
    ov_web_config config = web_test::quiet_config();
    config.idle_timeout_ms = 100;
    return config;
}

// Rows show four rules. The ORVEL_ name serves as a fallback, yet the message names the ZARNO_
// one. Booleans are case-sensitive, so 'TRUE' is refused while 'off' passes. Numbers must fit:
// 65536 is one above the largest port and 4294967296 is 2^32, one above a 32-bit value. An empty
// ZARNO_ variable hides the ORVEL_ one, so its "x" is not parsed and the run succeeds.
TEST(WebBundleRun, EnvironmentSettlesTheOptions) {
    scratch_dir dir;
    const std::string app = make_web_app(dir, kApp);
    struct row {
        std::map<std::string, const char *> variables;
        uint32_t status;
        std::string message;
    } rows[] = {
        {{{"ZARNO_WEB_TRACE", "maybe"}}, 1, "ZARNO_WEB_TRACE has invalid boolean value 'maybe'"},
        {{{"ORVEL_WEB_PRINT_URL", "TRUE"}}, 1, "ZARNO_WEB_PRINT_URL has invalid boolean value 'TRUE'"},
        {{{"ZARNO_WEB_EXIT_ON_DISCONNECT", "2"}}, 1,
         "ZARNO_WEB_EXIT_ON_DISCONNECT has invalid boolean value '2'"},
        {{{"ZARNO_WEB_PORT", "65536"}}, 1, "ZARNO_WEB_PORT must be between 0 and 65535"},
        {{{"ZARNO_WEB_PORT", "12x"}}, 1, "ZARNO_WEB_PORT must be between 0 and 65535"},
        {{{"ZARNO_WEB_PORT", "-1"}}, 1, "ZARNO_WEB_PORT must be between 0 and 65535"},
        {{{"ORVEL_WEB_PORT", " "}}, 1, "ZARNO_WEB_PORT must be between 0 and 65535"},
        {{{"ZARNO_WEB_TIMEOUT_MS", "4294967296"}}, 1, "ZARNO_WEB_TIMEOUT_MS is invalid"},
        {{{"ZARNO_WEB_TIMEOUT_MS", ""}, {"ORVEL_WEB_TIMEOUT_MS", "x"}}, 0, ""},
        {{{"ZARNO_WEB_PORT", ""}, {"ORVEL_WEB_PORT", "x"}}, 0, ""},
        {{{"ZARNO_WEB_TRACE", "off"}, {"ZARNO_WEB_PORT", "0"}}, 0, ""},
    };
    for (const row &r : rows) {
        // Must outlive the run below, because the options are settled from the environment inside
        // ov_web_bundle_run. A fresh configuration per row keeps one row's settings from reaching
        // the next, as run() takes it by non-const pointer.
        environment env(r.variables);
        ov_web_config config = quick_config();
        run_result result = run(app, &config);
        EXPECT_EQ(result.status, r.status) << r.message;
        EXPECT_EQ(result.message, r.message);
        EXPECT_EQ(result.exit_status, r.status == 0 ? 0u : 1u);
    }
}

// The variable overrides the configuration in both directions: "0" and "no" open the browser
// although the configuration says not to, and "1" stops it although the configuration asks for it.
// Empty or unset leaves the decision to the configuration, which is why the two "" rows differ.
TEST(WebBundleRun, BrowserSwitchFromTheEnvironment) {
    scratch_dir dir;
    const std::string app = make_web_app(dir, kApp);
    fake_opener opener;
    opener.probe(dir.at("opener-report"), -1);
    struct row {
        const char *value;  // of ZARNO_WEB_NO_BROWSER; null: unset
        bool config_opens;
        size_t opened;
    } rows[] = {
        {"0", false, 1}, {"no", false, 1}, {"1", true, 0}, {"", false, 0}, {"", true, 1},
        {nullptr, true, 1},
    };
    // The opener's call list grows over the whole test, so each row is judged by the increase.
    // After the first two rows the count is 2; the "1" row leaves it at 2, and 2 - 2 gives the
    // expected 0.
    size_t before = 0;
    for (const row &r : rows) {
        std::map<std::string, const char *> variables;
        if (r.value != nullptr)
            variables["ZARNO_WEB_NO_BROWSER"] = r.value;
        environment env(variables);
        ov_web_config config = quick_config();
        config.open_browser = r.config_opens ? 1 : 0;
        EXPECT_EQ(run(app, &config).status, 0u);
        EXPECT_EQ(opener.calls().size() - before, r.opened) << (r.value ? r.value : "unset");
        before = opener.calls().size();
    }
}

// A non-zero result from Main is not an error: the status stays 0 and the 7 is passed on as the
// exit status.
TEST(WebBundleRun, EntryExitCodeEndsTheRunBeforeTheHost) {
    scratch_dir dir;
    const std::string app = make_web_app(dir,
                                         "MODULE webapp\nEXPORT FUNCTION Bridge\n"
                                         "FUNCTION Main()\n  RETURN 7\nENDFUNC\n"
                                         "FUNCTION Bridge(m)\n  RETURN m\nENDFUNC\n");
    environment env({});
    ov_web_config config = web_test::quiet_config();
    // Asking for the URL to be printed makes the empty output meaningful: had the run gone as far
    // as announcing the host, the captured text would hold the URL.
    config.print_url = 1;
    testing::internal::CaptureStdout();
    run_result result = run(app, &config);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(result.status, 0u);
    EXPECT_EQ(result.exit_status, 7u);
}

// In the rows the bundle opens but cannot be run: a bridge with the wrong number of arguments, a
// bridge that does not exist, and an entry routine that divides by zero. Each refusal also sets
// the exit status to 1.
TEST(WebBundleRun, RefusedRuns) {
    environment env({});
    scratch_dir dir;
    struct row {
        std::string source;
        std::string bridge;
        uint32_t status;
        std::string code;
        std::string message;
    } rows[] = {
        {kApp, "Pair", 9, "OVW8009", "web bridge routine must accept exactly one STRING argument"},
        {kApp, "Missing", 9, "OVW8009", "cannot resolve web bridge webapp::Missing: "},
        {"MODULE webapp\nFUNCTION Main()\n  LOCAL z\n  z = 0\n  RETURN 1 / z\nENDFUNC\n", "", 9,
         "OVW8009", "web application entry failed: "},
    };
    for (const row &r : rows) {
        const std::string app = make_web_app(dir, r.source, r.bridge);
        ov_web_config config = quick_config();
        run_result result = run(app, &config);
        EXPECT_EQ(result.status, r.status) << r.message;
        EXPECT_EQ(result.code, r.code);
        // Compared by prefix because two of the messages end in ": " and continue with the
        // underlying cause, whose wording is not part of this test.
        EXPECT_THAT(result.message, StartsWith(r.message));
        EXPECT_EQ(result.exit_status, 1u);
    }
    // The size field tells the runner which layout the caller was built with. One byte less than
    // expected is enough for a refusal, before the entry routine's result matters.
    ov_web_config small = quick_config();
    small.size -= 1;
    const std::string app = make_web_app(dir, kApp);
    EXPECT_EQ(run(app, &small).message, "incompatible web configuration supplied to bundle runner");
    uint32_t exit_status = 0;
    ov_web_error error;
    ov_web_error_init(&error);
    // With both the bundle and the configuration null, the complaint is about the bundle.
    // exit_status starts at 0, so the 1 checked below was written by the call.
    EXPECT_EQ(ov_web_bundle_run(nullptr, nullptr, nullptr, &exit_status, &error), 1u);
    EXPECT_STREQ(error.message, "a verified web-gui application bundle is required");
    EXPECT_EQ(exit_status, 1u);
    ov_web_error_free(&error);
}

// Binds to port 0 on loopback, for which the kernel picks an unused port, and reads the choice
// back with getsockname. The page thread needs the number before the host is running, so the host
// can't be left to choose it.
uint16_t free_port() {
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(probe, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(probe, reinterpret_cast<sockaddr *>(&address), &length);
    // Closed before returning, as the host could not bind the port while the probe still held it.
    close(probe);
    return ntohs(address.sin_port);
}

// Plays the page on the browser channel: each message is sent ("" sends nothing) and one reply
// read; then the page asks the host to shut down.
std::vector<std::string> play_page(uint16_t port, const std::vector<std::string> &messages) {
    std::vector<std::string> replies;
    // The page thread starts before the host does, so the connection has to wait until something
    // listens.
    std::unique_ptr<raw_client> client = web_test::connect_when_listening(port);
    if (client == nullptr || !client->upgrade(kToken, port))
        return replies;
    uint8_t opcode = 0;
    std::string payload;
    for (const std::string &message : messages) {
        // An empty entry reads without sending. It collects the ready message, which the host
        // sends on its own after the upgrade and which would otherwise be taken for the reply to
        // the first real message.
        if (!message.empty())
            client->send_frame(1, message);
        // A failed read adds nothing, leaving the list shorter than `messages`. Callers therefore
        // check the size before they index into it.
        if (client->read_frame(&opcode, &payload))
            replies.push_back(payload);
    }
    client->send_frame(1, "{\"type\":\"shutdown\"}");
    // Waits for the host's answer to the shutdown request before the client is destroyed; the
    // answer itself is not recorded.
    client->read_frame(&opcode, &payload);
    return replies;
}

TEST(WebBundleRun, RawBridgeAnswersThePageAndKeepsItsWordsOutOfTheTrace) {
    environment env({});
    scratch_dir dir;
    const std::string app = make_web_app(dir, kApp);
    FILE *log = std::tmpfile();
    ov_web_config config = web_test::quiet_config();
    config.port = free_port();
    config.token_override = kToken;
    config.trace = 1;
    config.log = log;
    std::vector<std::string> replies;
    std::string asset;
    // ov_web_bundle_run blocks until the host stops, so the page has to play on a second thread,
    // started first. `asset` and `replies` are written there and read here after the join, which
    // makes a lock unnecessary.
    std::thread page([&] {
        // A plain HTTP request on its own connection comes first and fetches the page under the
        // token's path; the channel then uses a second connection.
        if (std::unique_ptr<raw_client> client = web_test::connect_when_listening(config.port)) {
            client->send(web_test::get_request(std::string("/") + kToken + "/", config.port));
            asset = client->read_all();
        }
        replies = play_page(config.port, {"", "five", "secret-marker", "fail", "after"});
    });
    run_result result = run(app, &config);
    page.join();
    EXPECT_EQ(result.status, 0u) << result.message;
    EXPECT_EQ(result.exit_status, 0u);
    EXPECT_THAT(asset, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(asset, ::testing::EndsWith("\r\n\r\n<p>"));
    ASSERT_EQ(replies.size(), 5u);
    EXPECT_EQ(replies[0], "{\"type\":\"ready\",\"bridge\":\"1.0\",\"application\":\"Web App\"}");
    // The routine returned the number 5, which reaches the page as its text.
    EXPECT_EQ(replies[1], "5");
    EXPECT_EQ(replies[2], "echo:secret-marker");
    // A run-time error in the routine is answered with an error message and leaves the channel
    // open, as the echo of "after" in the next reply shows.
    EXPECT_THAT(replies[3], StartsWith("{\"type\":\"error\",\"code\":\""));
    EXPECT_THAT(replies[3], HasSubstr("\"message\":\""));
    EXPECT_EQ(replies[4], "echo:after");
    std::fflush(log);
    // The same stream was written by the host and is now read, and C requires a flush or a
    // reposition between the two.
    std::rewind(log);
    std::stringstream text;
    char buffer[1024];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, log)) > 0)
        text.write(buffer, static_cast<std::streamsize>(n));
    std::fclose(log);
    // "secret-marker" has 13 characters: the trace gives a message's length but not its text, and
    // the token is kept out as well.
    EXPECT_THAT(text.str(), HasSubstr("web message: 13 bytes\n"));
    EXPECT_THAT(text.str(), Not(HasSubstr("secret-marker")));
    EXPECT_THAT(text.str(), Not(HasSubstr(kToken)));
}

// A bundle with forms: its messages go to the form they name, and the actions that the entry
// routine and a slot queued come with the replies.
TEST(WebBundleRun, ThePageTalksToTheFormsThroughTheHost) {
    environment env({});
    zarno_registry_install();
    bundle_error open_error;
    bundle_ptr bundle(ov_bundle_open((std::string(ZARNO_BUILD_DIR) + "/tests/web/forms_routing.zapp").c_str(),
                                     &open_error));
    ASSERT_NE(bundle.get(), nullptr) << open_error.message();
    ov_web_config config = quick_config();
    config.port = free_port();
    config.token_override = kToken;
    // Replaces the 100 ms of quick_config, which could end the run in the middle of the exchange.
    // The page's shutdown message ends it normally, long before 30 seconds.
    config.idle_timeout_ms = 30000;
    std::vector<std::string> replies;
    std::thread page([&] {
        replies = play_page(
            config.port,
            {"", R"({"type":"form.initialize","sequence":1})",
             R"({"type":"form.event","sequence":2,"form":"RoutingMain","control":"showSecond","event":"clicked"})",
             R"({"type":"form.initialize","sequence":3,"form":"SecondForm"})"});
    });
    // Starts at 1 so that the 0 checked later must have been written by the run.
    uint32_t exit_status = 1;
    ov_web_error error;
    ov_web_error_init(&error);
    const uint32_t status = ov_web_bundle_run(bundle.get(), nullptr, &config, &exit_status, &error);
    page.join();
    EXPECT_EQ(status, 0u) << (error.message != nullptr ? error.message : "");
    EXPECT_EQ(exit_status, 0u);
    ov_web_error_free(&error);
    // Four entries were played and the first only reads the ready message, so the reply to
    // sequence 1 is at index 1, and so on.
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_THAT(replies[1], StartsWith(R"({"type":"form.init","bridge":"1.0","sequence":1,)"));
    EXPECT_THAT(replies[1], ::testing::EndsWith(R"("hostControl":"detailsHost"}]})"));
    EXPECT_THAT(replies[2], StartsWith(R"({"type":"form.patch","bridge":"1.0","sequence":2,)"));
    // The click on showSecond ran a slot that queued showing SecondForm; the queued action travels
    // in the reply to that same event.
    EXPECT_THAT(replies[2], ::testing::EndsWith(R"("actions":[{"op":"showForm","form":"SecondForm"}]})"));
    EXPECT_THAT(replies[3], HasSubstr(R"("form":{"name":"SecondForm")"));
}

TEST(WebBundleRun, ZarnovmOpensTheUrlThroughXdgOpenOnce) {
    scratch_dir dir;
    const std::string app = make_web_app(dir, kApp);
    const std::string record = dir.at("browser.sh");
    const std::string opened = dir.at("opened.txt");
    {
        std::ofstream script(record);
        // Appends instead of overwriting, so a second opening would add a second line and fail the
        // comparison at the end.
        script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened << "'\n";
    }
    // The script has to be executable for xdg-open to start it as the browser.
    chmod(record.c_str(), 0700);
    // No page connects, so the 1500 ms time-out ends the program. xdg-open consults the desktop
    // variables named here when it picks an opener, and the test is about its $BROWSER route.
    host_test::process_output out = host_test::run_process(
        host_test::zarnovm_path(), {app},
        {"BROWSER=" + record, "ZARNO_WEB_TIMEOUT_MS=1500", "DISPLAY", "WAYLAND_DISPLAY",
         "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION"});
    EXPECT_EQ(out.status, 0) << out.err;
    ASSERT_THAT(out.out, StartsWith("Zarno web application: http://127.0.0.1:"));
    // Cuts off the fixed label in front and the newline at the end, hence the extra - 1, leaving
    // the bare URL.
    const std::string url = out.out.substr(std::strlen("Zarno web application: "),
                                           out.out.size() - std::strlen("Zarno web application: ") - 1);
    std::string recorded;
    // The browser script is a separate process and may write after zarnovm has exited, so the file
    // is polled up to 200 times at 20 ms, about 4 seconds.
    for (int i = 0; i < 200 && recorded.empty(); ++i) {
        std::ifstream in(opened);
        std::stringstream all;
        all << in.rdbuf();
        recorded = all.str();
        if (recorded.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(recorded, url + "\n");
}

}  // namespace
