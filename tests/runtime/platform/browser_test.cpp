// Default-browser launch through the opener seam: URL rules, failure messages
// and what the started child inherits. No real browser is ever started.
#include "runtime/platform/socket.h"
#include "runtime/support/fake_opener.h"
#include "runtime/support/scratch_dir.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <string>

#include <gtest/gtest.h>

namespace {

const char *const refused_message =
    "browser URL must be an HTTP or HTTPS URL without control characters";

TEST(BrowserLaunch, UrlRules) {
    fake_opener opener;
    opener.fail_with(EIO);  // accepted URLs reach the opener and fail there
    struct {
        const char *url;
        bool reaches_opener;
    } cases[] = {
        {"http://127.0.0.1:8080/app?token=abc", true},
        {"https://example.test/", true},
        {"https://\xc3\xa9t\xc3\xa9.test/\xff", true},  // bytes above 127 are allowed
        {"http://", true},
        {"HTTP://example.test/", false},
        {"Https://example.test/", false},
        {"ftp://example.test/", false},
        {"file:///etc/passwd", false},
        {"example.test", false},
        {"", false},
        {nullptr, false},
        {"http://a\tb", false},
        {"http://a\nb", false},
        {"http://a\x7f", false},
        {"http://a\x1f", false},
        {" http://a", false},
        {"-http://a", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url != nullptr ? c.url : "NULL");
        size_t before = opener.calls().size();
        char message[128] = "";
        EXPECT_FALSE(ov_socket_open_default_browser(c.url, message, sizeof message));
        EXPECT_EQ(opener.calls().size(), before + (c.reaches_opener ? 1 : 0));
        if (c.reaches_opener) {
            EXPECT_EQ(opener.calls().back().path, "/usr/bin/xdg-open");
            EXPECT_EQ(opener.calls().back().url, c.url);
        } else {
            EXPECT_STREQ(message, refused_message);
        }
    }
}

TEST(BrowserLaunch, SpawnFailureMessage) {
    fake_opener opener;
    opener.fail_with(ENOENT);
    char message[160];
    EXPECT_FALSE(ov_socket_open_default_browser("http://localhost/", message, sizeof message));
    EXPECT_STREQ(message,
                 "cannot launch the default browser using /usr/bin/xdg-open: No such file or "
                 "directory");
    char tiny[8];
    EXPECT_FALSE(ov_socket_open_default_browser("ftp://x", tiny, sizeof tiny));
    EXPECT_STREQ(tiny, "browser");
    EXPECT_FALSE(ov_socket_open_default_browser("ftp://x", nullptr, 0));
}

// The child gets /dev/null as input, an empty signal mask even when the
// launching thread blocks signals, and none of the parent's other descriptors.
TEST(BrowserLaunch, ChildInheritsNothingButTheBasics) {
    scratch_dir dir;
    std::string report = dir.at("report");
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);  // not close-on-exec: would leak by default
    const int watched = 77;
    ASSERT_EQ(dup2(pipe_ends[0], watched), watched);

    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &previous), 0);

    fake_opener opener;
    opener.probe(report, watched);
    char message[128] = "";
    bool started = ov_socket_open_default_browser("http://127.0.0.1/", message, sizeof message);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    close(watched);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    ASSERT_TRUE(started) << message;

    EXPECT_EQ(wait_for_report(report), "/dev/null\nwatched=closed\nSigBlk:\t0000000000000000\n");
}

}  // namespace
