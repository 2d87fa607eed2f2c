// Per-user environment helpers: environment defaults, the shutdown flag, user
// folders, random bytes and the URL opener (through the fake opener).
#include "runtime/platform/system_env.h"
#include "runtime/platform/platform.h"
#include "runtime/support/fake_opener.h"
#include "runtime/support/scratch_dir.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

// Sets or clears environment variables for one test and puts them back after.
class environment_guard {
public:
    // Restores in reverse order, so a name set several times ends with its oldest saved value. If
    // SSL_CERT_FILE was unset and is then set to "" and "/mine.pem", the saved entries are "unset"
    // and ""; going backwards writes "" first and unsets it last.
    ~environment_guard() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            // An empty optional means the variable did not exist, which is different from existing
            // with an empty value. The tests depend on that difference.
            if (it->second) {
                setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                unsetenv(it->first.c_str());
            }
        }
    }
    // A null value removes the variable and "" makes it exist but empty. The old value must be
    // remembered before the change, or the destructor would restore the new one.
    void set(const char *name, const char *value) {
        remember(name);
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }

private:
    void remember(const char *name) {
        const char *value = std::getenv(name);
        // The text is copied into a string because the pointer from getenv may become invalid with
        // the next setenv or unsetenv.
        saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    // One entry for each set() call in call order, with repeated names kept. The destructor relies
    // on this order.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(SystemEnvironment, DefaultsNeverOverwrite) {
    environment_guard env;
    env.set("XDG_DATA_HOME", nullptr);
    env.set("SSL_CERT_FILE", nullptr);
    env.set("HOME", "/home/someone");
    zarno_macos_prepare_runtime_environment();
    // Linux already defaults XDG_DATA_HOME to ~/.local/share: it stays unset.
    EXPECT_EQ(std::getenv("XDG_DATA_HOME"), nullptr);
    // Whether the certificate file exists depends on the machine, so the test expects the default
    // where it does and an unset variable where it does not.
    if (ov_platform_file_exists("/etc/ssl/cert.pem")) {
        EXPECT_STREQ(std::getenv("SSL_CERT_FILE"), "/etc/ssl/cert.pem");
    } else {
        EXPECT_EQ(std::getenv("SSL_CERT_FILE"), nullptr);
    }

    // A variable that exists but is empty counts as the user's choice and must not be replaced by
    // the default.
    env.set("SSL_CERT_FILE", "");
    zarno_macos_prepare_runtime_environment();
    EXPECT_STREQ(std::getenv("SSL_CERT_FILE"), "");
    env.set("SSL_CERT_FILE", "/mine.pem");
    zarno_macos_prepare_runtime_environment();
    EXPECT_STREQ(std::getenv("SSL_CERT_FILE"), "/mine.pem");
}

TEST(SystemEnvironment, UserFolders) {
    using folder_function = bool (*)(char *, size_t);
    // An absolute XDG path wins, even when HOME is missing. An unset, empty or relative one falls
    // back to a folder below HOME, and with HOME empty or unset too the call fails. A null
    // expected path marks those failures.
    struct {
        const char *name;
        folder_function folder;
        const char *xdg_name;
        const char *xdg, *home, *expected;
    } cases[] = {
        {"data", zarno_macos_user_application_support, "XDG_DATA_HOME", nullptr, "/home/u",
         "/home/u/.local/share/Zarno"},
        {"data", zarno_macos_user_application_support, "XDG_DATA_HOME", "/data", "/home/u",
         "/data/Zarno"},
        {"data", zarno_macos_user_application_support, "XDG_DATA_HOME", "/data", nullptr,
         "/data/Zarno"},
        {"data", zarno_macos_user_application_support, "XDG_DATA_HOME", "", "/home/u",
         "/home/u/.local/share/Zarno"},
        {"data", zarno_macos_user_application_support, "XDG_DATA_HOME", "relative", "/home/u",
         "/home/u/.local/share/Zarno"},
        {"data", zarno_macos_user_application_support, "XDG_DATA_HOME", nullptr, "", nullptr},
        {"data", zarno_macos_user_application_support, "XDG_DATA_HOME", nullptr, nullptr, nullptr},
        {"config", zarno_macos_user_preferences_directory, "XDG_CONFIG_HOME", nullptr, "/home/u",
         "/home/u/.config/Zarno"},
        {"config", zarno_macos_user_preferences_directory, "XDG_CONFIG_HOME", "/cfg", "/home/u",
         "/cfg/Zarno"},
        {"config", zarno_macos_user_preferences_directory, "XDG_CONFIG_HOME", nullptr, "", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " xdg=" << (c.xdg ? c.xdg : "unset")
                                        << " home=" << (c.home ? c.home : "unset"));
        // Created inside the loop, so each row's variables are put back before the next row
        // changes them.
        environment_guard env;
        env.set(c.xdg_name, c.xdg);
        env.set("HOME", c.home);
        // The old contents show that a failure clears the buffer: it must then read as "" and not
        // as "junk".
        char buffer[256] = "junk";
        EXPECT_EQ(c.folder(buffer, sizeof buffer), c.expected != nullptr);
        EXPECT_STREQ(buffer, c.expected != nullptr ? c.expected : "");
    }
}

TEST(SystemEnvironment, UserFolderMustFitWhole) {
    environment_guard env;
    env.set("XDG_DATA_HOME", nullptr);
    env.set("HOME", "/h");
    // The path has 21 characters, so a buffer of 21 bytes is one short because of the terminator
    // and 22 is the smallest that works. A short buffer yields an empty string, not a cut path
    // that would name another folder.
    const std::string expected = "/h/.local/share/Zarno";
    char buffer[64];
    EXPECT_FALSE(zarno_macos_user_application_support(buffer, expected.size()));  // one short
    EXPECT_STREQ(buffer, "");
    EXPECT_TRUE(zarno_macos_user_application_support(buffer, expected.size() + 1));
    EXPECT_EQ(buffer, expected);
    // With a size of 0 there is no room even for a terminator, so the call can only refuse.
    EXPECT_FALSE(zarno_macos_user_application_support(buffer, 0));
    EXPECT_FALSE(zarno_macos_user_application_support(nullptr, 64));
}

TEST(SystemEnvironment, SigtermAndSigintSetTheShutdownFlag) {
    struct sigaction old_term {
    }, old_int{};
    // Both dispositions are read before the handlers are installed and restored at the end, so the
    // test program can again be stopped with these signals.
    sigaction(SIGTERM, nullptr, &old_term);
    sigaction(SIGINT, nullptr, &old_int);
    zarno_macos_install_shutdown_handlers();
    for (int signal_number : {SIGTERM, SIGINT}) {
        // Clears what the SIGTERM round or an earlier request left, so the flag seen below must
        // come from this signal.
        zarno_macos_reset_shutdown_request();
        EXPECT_FALSE(zarno_macos_shutdown_requested());
        // raise returns only after the handler has run, so the flag can be checked on the next
        // line without waiting.
        ASSERT_EQ(raise(signal_number), 0);
        EXPECT_TRUE(zarno_macos_shutdown_requested());
        EXPECT_TRUE(zarno_macos_shutdown_requested());  // reading does not clear it
        zarno_macos_reset_shutdown_request();
        EXPECT_FALSE(zarno_macos_shutdown_requested());
    }
    struct sigaction now {};
    sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_flags & SA_RESTART, 0);  // interrupted calls return EINTR
    sigaction(SIGTERM, &old_term, nullptr);
    sigaction(SIGINT, &old_int, nullptr);
}

TEST(SystemEnvironment, SecureRandomAndSocketOption) {
    EXPECT_TRUE(zarno_macos_secure_random(nullptr, 0));
    EXPECT_FALSE(zarno_macos_secure_random(nullptr, 16));
    unsigned char a[32] = {}, b[32] = {};
    ASSERT_TRUE(zarno_macos_secure_random(a, sizeof a));
    ASSERT_TRUE(zarno_macos_secure_random(b, sizeof b));
    // Two independent 32-byte draws match with a chance of 1 in 2^256, so equal blocks mean that
    // nothing random was written.
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);

    EXPECT_TRUE(zarno_macos_set_socket_no_sigpipe(0));
    EXPECT_FALSE(zarno_macos_set_socket_no_sigpipe(-1));
}

TEST(SystemEnvironment, LaunchUrlRulesAndMessages) {
    fake_opener opener;
    // The forced failure gives the launch a known result: the message must be the system text for
    // EACCES.
    opener.fail_with(EACCES);
    char message[128];
    // The last three bytes of this URL are above 0x7F and are negative where char is signed. They
    // must not be mistaken for control characters, so the URL has to reach the opener.
    EXPECT_FALSE(
        zarno_macos_launch_url("https://example.test/\xe2\x9c\x93", message, sizeof message));
    EXPECT_STREQ(message, "Permission denied");
    ASSERT_EQ(opener.calls().size(), 1u);
    EXPECT_EQ(opener.calls()[0].path, "/usr/bin/xdg-open");

    // In turn: an upper-case scheme, a tab inside the URL, an empty string and a scheme that is
    // not allowed. All four give the same message.
    for (const char *url : {"HTTPS://example.test", "http://a\tb", "", "mailto:x@y"}) {
        EXPECT_FALSE(zarno_macos_launch_url(url, message, sizeof message)) << url;
        EXPECT_STREQ(message, "URL must use http:// or https:// and contain no control characters");
    }
    // A null URL is refused even when there is no buffer for a message.
    EXPECT_FALSE(zarno_macos_launch_url(nullptr, nullptr, 0));
    EXPECT_EQ(opener.calls().size(), 1u);  // refused URLs never reach the opener
}

}  // namespace
