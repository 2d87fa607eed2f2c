// The web host's life: configuration and creation checks, the launch token, start and restart,
// the browser opened once, the run loop's stop rules (signals, idle time-out, the reconnect
// grace) and the shared texts (error records, JSON quoting).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "runtime/support/capture_stream.h"
#include "runtime/support/fake_opener.h"
#include "runtime/support/scratch_dir.h"
#include "web/support/web_client.h"
#include "web/web_host_internal.h"

namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using web_test::echo_handler;
using web_test::host_driver;
using web_test::raw_client;

// An asset provider that has nothing: it returns false and leaves the output record alone. The
// host refuses a null provider, so tests that never fetch a page still have to pass one.
bool no_assets(void *, const char *, ov_web_asset *) {
    return false;
}

// Owns one error record for the length of a test. Init runs before the record is handed out, and
// the destructor frees it on each way out, including the early return of a failed ASSERT. Use it
// in place: a copy would hand the same message to two frees.
struct web_error {
    ov_web_error record;
    web_error() { ov_web_error_init(&record); }
    ~web_error() { ov_web_error_free(&record); }
    // The message pointer may be null when nothing was reported, and building a std::string from
    // null is undefined. The empty string lets a test compare with "" directly.
    std::string message() const { return record.message != nullptr ? record.message : ""; }
};

// A created (not started) host that destroys itself.
struct host_ptr {
    // May be null: the creation tests wrap the result of a refused creation too, and the
    // destructor then calls ov_web_host_destroy with null.
    ov_web_host *host;
    explicit host_ptr(ov_web_host *h) : host(h) {}
    ~host_ptr() { ov_web_host_destroy(host); }
};

// A log stream whose text can be read back.
struct log_file {
    FILE *file = std::tmpfile();
    ~log_file() { std::fclose(file); }
    // Reads back what was written through this same stream. The flush pushes out buffered text and
    // the rewind starts from the first byte. Reading on to end of file matters too: C allows a
    // write right after a read on one stream only once the read has met the end.
    std::string text() const {
        std::fflush(file);
        std::string out;
        std::rewind(file);
        char buffer[1024];
        size_t n;
        // A short count is still data; the loop ends on a count of 0.
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
            out.append(buffer, n);
        return out;
    }
};

// Uses the steady clock, so a change of the system time can't bend a measurement. The cast drops
// fractions: 299.9 ms counts as 299, so a check for at least 300 passes only when the full time
// has gone by.
int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 since)
        .count();
}

TEST(WebHost, ConfigurationDefaults) {
    ov_web_config config;
    // Fills the record with a non-zero pattern first, so a field that init forgets shows up as
    // garbage. On zeroed memory the checks for port, trace and the null token override would pass
    // by luck.
    std::memset(&config, 0x5a, sizeof config);
    ASSERT_EQ(ov_web_config_init(&config), &config);
    EXPECT_EQ(config.size, sizeof config);
    EXPECT_EQ(config.abi_version, 0x10000u);
    EXPECT_STREQ(config.bind_address, "127.0.0.1");
    EXPECT_EQ(config.port, 0);
    EXPECT_EQ(config.open_browser, 1);
    EXPECT_EQ(config.print_url, 1);
    EXPECT_EQ(config.exit_on_disconnect, 1);
    EXPECT_EQ(config.trace, 0);
    EXPECT_EQ(config.idle_timeout_ms, 0u);
    EXPECT_EQ(config.poll_interval_ms, 50u);
    EXPECT_EQ(config.max_request_bytes, 65536u);
    EXPECT_EQ(config.max_message_bytes, 1048576u);
    EXPECT_EQ(config.token_override, nullptr);
    EXPECT_EQ(config.log, stderr);
    EXPECT_EQ(ov_web_config_init(nullptr), nullptr);
    EXPECT_TRUE(ov_web_abi_is_compatible(ov_web_abi_version()));
    // One above the version that init writes, and already refused.
    EXPECT_FALSE(ov_web_abi_is_compatible(0x10001));
}

TEST(WebHost, CreationChecksInOrder) {
    const std::string upper(64, 'A');
    // Each row makes one change to a good configuration and names the status and text expected for
    // it. The limit rows sit just outside round values: 1023 is 1024 - 1, 16777217 is 16 MiB + 1
    // and 67108865 is 64 MiB + 1. Zero for both limits is accepted.
    struct row {
        const char *name;
        void (*change)(ov_web_config *);
        uint32_t status;  // 0: created
        const char *message;
    } rows[] = {
        {"small record", [](ov_web_config *c) { c->size -= 1; }, 2, "incompatible web configuration"},
        {"other ABI", [](ov_web_config *c) { c->abi_version = 0x20000; }, 2,
         "incompatible web configuration"},
        {"any address", [](ov_web_config *c) { c->bind_address = "0.0.0.0"; }, 5,
         "web host may bind only to loopback address 127.0.0.1"},
        {"LOCALHOST", [](ov_web_config *c) { c->bind_address = "LOCALHOST"; }, 5,
         "web host may bind only to loopback address 127.0.0.1"},
        {"localhost", [](ov_web_config *c) { c->bind_address = "localhost"; }, 0, ""},
        {"request 1023", [](ov_web_config *c) { c->max_request_bytes = 1023; }, 1,
         "web request or message limits are outside supported bounds"},
        {"request 16777217", [](ov_web_config *c) { c->max_request_bytes = 16777217; }, 1,
         "web request or message limits are outside supported bounds"},
        {"message 67108865", [](ov_web_config *c) { c->max_message_bytes = 67108865; }, 1,
         "web request or message limits are outside supported bounds"},
        {"zero limits", [](ov_web_config *c) { c->max_request_bytes = c->max_message_bytes = 0; }, 0,
         ""},
        {"63 digits", [](ov_web_config *c) { c->token_override = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde"; },
         1, "token override must contain exactly 64 hexadecimal characters"},
        {"a g", [](ov_web_config *c) { c->token_override = "g123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"; },
         1, "token override must contain exactly 64 hexadecimal characters"},
    };
    for (const row &r : rows) {
        // A fresh configuration for each row, so that one row's change can't spill into the next.
        ov_web_config config = web_test::quiet_config();
        r.change(&config);
        web_error error;
        host_ptr host(ov_web_host_create(&config, "App", "index.html", no_assets, nullptr, nullptr,
                                         &error.record));
        // A created host must also leave the error record untouched: status 0 and no message.
        EXPECT_EQ(host.host != nullptr, r.status == 0) << r.name;
        EXPECT_EQ(error.record.status, r.status) << r.name;
        EXPECT_EQ(error.message(), r.message) << r.name;
        if (r.status != 0) {
            // The code is the fixed text with the status put after it, so 5 gives OVW8005. This
            // spelling holds for one-digit statuses, which is what the rows have.
            EXPECT_EQ(std::string(error.record.code), "OVW800" + std::to_string(r.status)) << r.name;
        }
    }
    web_error error;
    // With a null configuration and an empty name the complaint is about the name, so the missing
    // configuration is not what stops the creation.
    EXPECT_EQ(ov_web_host_create(nullptr, "", "index.html", no_assets, nullptr, nullptr,
                                 &error.record),
              nullptr);
    EXPECT_EQ(error.message(), "application name, entry asset and asset provider are required");
    // A missing provider is refused as well, here with no error record to report it in.
    EXPECT_EQ(ov_web_host_create(nullptr, "App", "index.html", nullptr, nullptr, nullptr, nullptr),
              nullptr);
}

TEST(WebHost, TokenOverrideIsUsedAsGivenAndBindsLoopback) {
    ov_web_config config = web_test::quiet_config();
    // Exactly 64 digits in mixed case: the host must keep the letters as they came and not fold
    // them to lower case.
    const std::string token = "0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef";
    config.token_override = token.c_str();
    config.bind_address = "localhost";
    web_error error;
    host_ptr host(ov_web_host_create(&config, "App", "index.html", no_assets, nullptr, nullptr,
                                     &error.record));
    ASSERT_NE(host.host, nullptr);
    EXPECT_EQ(ov_web_host_token(host.host), token);
    // The URL contains the port, so it stays empty until start has bound one.
    EXPECT_STREQ(ov_web_host_url(host.host), "");
    ASSERT_EQ(ov_web_host_start(host.host, &error.record), OV_WEB_OK);
    const std::string url = ov_web_host_url(host.host);
    // Although the configuration says localhost, the URL names the numeric address.
    EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(ov_web_host_port(host.host)) + "/" +
                       token + "/");
    EXPECT_NE(ov_web_host_port(host.host), 0);
    // Null hosts answer the empty values.
    EXPECT_STREQ(ov_web_host_token(nullptr), "");
    EXPECT_EQ(ov_web_host_port(nullptr), 0);
    EXPECT_EQ(ov_web_host_client_count(nullptr), 0u);
    EXPECT_FALSE(ov_web_host_is_running(nullptr));
}

TEST(WebHost, GeneratedTokensAreLowercaseHexAndDiffer) {
    ov_web_config config = web_test::quiet_config();
    // Both hosts come from one configuration and live at the same time, so a token derived from
    // the configuration alone would show up as equal.
    host_ptr a(ov_web_host_create(&config, "App", "i", no_assets, nullptr, nullptr, nullptr));
    host_ptr b(ov_web_host_create(&config, "App", "i", no_assets, nullptr, nullptr, nullptr));
    ASSERT_NE(a.host, nullptr);
    ASSERT_NE(b.host, nullptr);
    // MatchesRegex has to match the whole string, so a longer token or an upper-case digit fails.
    EXPECT_THAT(ov_web_host_token(a.host), MatchesRegex("[0-9a-f]{64}"));
    EXPECT_STRNE(ov_web_host_token(a.host), ov_web_host_token(b.host));
}

TEST(WebHost, RestartKeepsTokenAndOpensTheBrowserOnce) {
    fake_opener opener;
    opener.fail_with(0);
    ov_web_config config = web_test::quiet_config();
    config.open_browser = 1;
    web_error error;
    host_ptr host(ov_web_host_create(&config, "App", "index.html", no_assets, nullptr, nullptr,
                                     &error.record));
    ASSERT_NE(host.host, nullptr);
    // Copied into a string, so the later comparison doesn't read the host's own buffer on both
    // sides.
    const std::string token = ov_web_host_token(host.host);
    opener.fail_with(ENOENT);
    // When the browser can't be launched, the start as a whole fails and the host is stopped
    // again. That is why the same host may be started once more below.
    ASSERT_EQ(ov_web_host_start(host.host, &error.record), OV_WEB_BROWSER_ERROR);
    EXPECT_THAT(error.message(), HasSubstr("cannot launch default browser: "));
    EXPECT_FALSE(ov_web_host_is_running(host.host));
    // The probe renames its report into place: never point it at a path it must not replace.
    scratch_dir reports;
    opener.probe(reports.at("opener-report"), -1);
    ASSERT_EQ(ov_web_host_start(host.host, &error.record), OV_WEB_OK);
    // A second start while the host runs is refused, and the host can still be stopped and
    // restarted afterwards.
    EXPECT_EQ(ov_web_host_start(host.host, &error.record), OV_WEB_INVALID_ARGUMENT);
    EXPECT_EQ(error.message(), "a stopped web host is required");
    ov_web_host_stop(host.host);
    EXPECT_FALSE(ov_web_host_is_running(host.host));
    // This restart succeeds without another launch, because the browser has already been opened
    // for this host.
    ASSERT_EQ(ov_web_host_start(host.host, &error.record), OV_WEB_OK);
    EXPECT_EQ(ov_web_host_token(host.host), token);
    // Must be an ASSERT, since the next line reads element 1.
    ASSERT_EQ(opener.calls().size(), 2u);  // the refused one, then one real opening
    EXPECT_THAT(opener.calls()[1].url, HasSubstr("/" + token + "/"));
    // Asking for the browser explicitly reports success too, yet the number of calls stays at two.
    EXPECT_EQ(ov_web_host_open_browser(host.host, &error.record), OV_WEB_OK);
    EXPECT_EQ(opener.calls().size(), 2u);
}

TEST(WebHost, PrintsUrlAndTracesWithoutTheToken) {
    // Declared before the host so that it is destroyed after it: the host keeps this stream and
    // must not outlive it.
    log_file log;
    ov_web_config config = web_test::quiet_config();
    config.print_url = 1;
    config.trace = 1;
    config.log = log.file;
    host_ptr host(ov_web_host_create(&config, "App", "index.html", no_assets, nullptr, nullptr,
                                     nullptr));
    ASSERT_NE(host.host, nullptr);
    // The full URL goes to standard output and the trace to the log stream. Capturing the one and
    // reading the other keeps them apart, so the token can be demanded in the first and forbidden
    // in the second.
    testing::internal::CaptureStdout();
    ASSERT_EQ(ov_web_host_start(host.host, nullptr), OV_WEB_OK);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, std::string("Zarno web application: ") + ov_web_host_url(host.host) + "\n");
    const std::string trace = log.text();
    EXPECT_THAT(trace, HasSubstr("web host started: http://127.0.0.1:" +
                                 std::to_string(ov_web_host_port(host.host)) + "/<token>/\n"));
    EXPECT_THAT(trace, ::testing::Not(HasSubstr(ov_web_host_token(host.host))));
}

TEST(WebHost, SignalStopsTheRunAndRestoresTheHandler) {
    for (int signal_number : {SIGINT, SIGTERM}) {
        struct sigaction mine {};
        // Ignoring the signal gives the run a known earlier handler to put back. It also keeps a
        // signal that arrives outside the run from ending the test process.
        mine.sa_handler = SIG_IGN;
        struct sigaction saved {};
        sigaction(signal_number, &mine, &saved);
        ov_web_config config = web_test::quiet_config();
        host_ptr host(ov_web_host_create(&config, "App", "index.html", no_assets, nullptr, nullptr,
                                         nullptr));
        ASSERT_NE(host.host, nullptr);
        std::thread sender([signal_number] {
            // Gives the run time to install its own handler. A signal sent before that would be
            // ignored and the run would have nothing to stop it.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            kill(getpid(), signal_number);
        });
        web_error error;
        EXPECT_EQ(ov_web_host_run(host.host, &error.record), OV_WEB_OK);
        // Joined before the thread object goes out of scope; destroying a joinable std::thread
        // ends the process.
        sender.join();
        EXPECT_FALSE(ov_web_host_is_running(host.host));
        struct sigaction now {};
        // A null new action just reads the present one, which must be the SIG_IGN set above.
        sigaction(signal_number, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_IGN);
        // Puts back what the test process had, before the next signal's turn.
        sigaction(signal_number, &saved, nullptr);
    }
}

TEST(WebHost, IdleTimeoutStopsTheHost) {
    ov_web_config config = web_test::quiet_config();
    config.idle_timeout_ms = 300;
    host_ptr host(ov_web_host_create(&config, "App", "index.html", no_assets, nullptr, nullptr,
                                     nullptr));
    ASSERT_NE(host.host, nullptr);
    // Taken before the run, so the start-up time counts as well and the lower bound can't fail by
    // a hair. There is no upper bound, which would fail on a busy machine.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ov_web_host_run(host.host, nullptr), OV_WEB_OK);
    EXPECT_GE(elapsed_ms(start), 300);
    // The time-out left the host stopped, and polling a stopped host is an invalid argument.
    EXPECT_EQ(ov_web_host_poll(host.host, 0, nullptr), OV_WEB_INVALID_ARGUMENT);
}

// A channel that greets, optionally sends one message, and closes.
void visit(const web_test::test_host &host, bool send_message) {
    raw_client client(host.port());
    ASSERT_TRUE(client.upgrade(host.token(), host.port()));
    uint8_t opcode = 0;
    std::string payload;
    ASSERT_TRUE(client.read_frame(&opcode, &payload));
    if (send_message) {
        ASSERT_TRUE(client.send_frame(1, "hello"));
        // Waiting for the echo proves that the host has handled the message before the page
        // leaves.
        ASSERT_TRUE(client.read_frame(&opcode, &payload));
    }
}

TEST(WebHost, ReconnectGracePeriod) {
    {  // a page that leaves after a message ends the host about two seconds later
        web_test::test_host host(nullptr, echo_handler);
        ASSERT_NE(host.host, nullptr);
        // Declared after the host, so it is destroyed first and no longer drives a host that is
        // going away.
        host_driver driver(host.host);
        visit(host, true);
        auto left = std::chrono::steady_clock::now();
        EXPECT_TRUE(driver.wait_stopped(6000));
        // Slightly less than two seconds, since the clock starts a moment after the channel has
        // closed.
        EXPECT_GE(elapsed_ms(left), 1900);
    }
    {  // coming back within the grace keeps it
        web_test::test_host host(nullptr, echo_handler);
        ASSERT_NE(host.host, nullptr);
        host_driver driver(host.host);
        visit(host, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        raw_client back(host.port());
        ASSERT_TRUE(back.upgrade(host.token(), host.port()));
        // With the 800 ms before it, this check comes about 2.8 s after the page left, beyond the
        // two-second grace. A host that still runs has therefore dropped the stop.
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));
        EXPECT_TRUE(ov_web_host_is_running(host.host));
    }
    {  // a page that never said anything starts no grace
        web_test::test_host host(nullptr, echo_handler);
        ASSERT_NE(host.host, nullptr);
        host_driver driver(host.host);
        visit(host, false);
        // Longer than the grace, so a wait that ends without a stop shows that none was running.
        EXPECT_FALSE(driver.wait_stopped(2500));
    }
}

TEST(WebHostTexts, ErrorRecords) {
    ov_web_error error;
    ov_web_error_init(&error);
    // Sets nothing but the status. The print then has to fill in for the missing code, with
    // OVW8000, and for the missing message, with a text for the status.
    error.status = OV_WEB_SOCKET_ERROR;
    EXPECT_EQ(capture_stream([&](FILE *out) { ov_web_error_print(&error, out); }),
              "web: error OVW8000: socket error\n");
    ov_web_internal_error_set(&error, 9, "OVW8009-and-more-than-fifteen", "a %s", "b");
    // The code is cut to its first 15 characters, while the message has no such fixed size: the
    // 2001 characters below come back whole.
    EXPECT_STREQ(error.code, "OVW8009-and-mor");
    EXPECT_STREQ(error.message, "a b");
    const std::string long_text(2000, 'x');
    // Sets the record a second time: the new message replaces the old one, and a null code empties
    // the code instead of keeping the earlier one.
    ov_web_internal_error_set(&error, 13, nullptr, "%s!", long_text.c_str());
    EXPECT_EQ(std::string(error.message), long_text + "!");
    EXPECT_STREQ(error.code, "");
    ov_web_error_free(&error);
    EXPECT_STREQ(ov_web_status_name(12), "stopped");
    EXPECT_STREQ(ov_web_status_name(14), "unknown web status");
}

TEST(WebHostTexts, JsonQuoting) {
    // Three input bytes become eleven characters: two quotes, the letter, two for the tab's short
    // escape and six for the control byte that has none.
    char *quoted = ov_web_internal_json_string("a\t\x01", 3);
    ASSERT_NE(quoted, nullptr);
    EXPECT_STREQ(quoted, "\"a\\t\\u0001\"");
    EXPECT_EQ(std::strlen(quoted), 11u);
    // The text is allocated for the caller, who releases it with free.
    free(quoted);
    // Quote, backslash and the control characters get short escapes. The bytes from 0x7f up pass
    // through unchanged, even 0xff, which is not valid UTF-8.
    quoted = ov_web_internal_json_string("\"\\\b\f\n\r\x7f\xc3\xa9\xff", 10);
    EXPECT_STREQ(quoted, "\"\\\"\\\\\\b\\f\\n\\r\x7f\xc3\xa9\xff\"");
    free(quoted);
    quoted = ov_web_internal_json_string(nullptr, 0);
    EXPECT_STREQ(quoted, "\"\"");
    free(quoted);
    // Null counts as empty text only with length 0; with any bytes claimed, it is refused.
    EXPECT_EQ(ov_web_internal_json_string(nullptr, 1), nullptr);
    // The length must be refused before the text is read, as there is just one real byte. One byte
    // can grow to six, so the size needed for this length would not even fit in 64 bits.
    EXPECT_EQ(ov_web_internal_json_string("x", UINT64_MAX / 2), nullptr);
}

}  // namespace
