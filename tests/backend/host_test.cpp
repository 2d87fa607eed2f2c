// The host driven in-process by its owner thread: creation failures, a second start, a stop
// that is repeated, and a stop without a grace period closing what is still queued while the
// running request finishes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "backend/backend.h"
#include "backend/support/serve_fixture.h"
#include "host/support/process_run.h"
#include "modules/registry.h"

namespace {

// Ties a backend error record to a scope: the record is initialised before a call can fill it and
// freed on every way out of a test, including an early return from an ASSERT. message() turns a
// null message into an empty string, so it can be streamed or compared even when the call
// succeeded.
struct error_record {
    zarno_backend_error record;
    error_record() { zarno_backend_error_init(&record); }
    ~error_record() { zarno_backend_error_free(&record); }
    std::string message() const { return record.message != nullptr ? record.message : ""; }
};

TEST(BackendHost, CreationFailures) {
    host_test::scratch_dir dir;
    backend_test::write_file(dir.at("server.conf"), "[server]\n");
    struct row {
        std::string application;
        std::string config;
        uint32_t status;
        std::string code;
        std::string message;
    };
    // The first and last rows each leave one argument empty while the other names an existing
    // file, so the empty one alone explains status 1. The two middle rows name absent files that
    // differ in extension, and the message shows which kind of application was expected.
    const row rows[] = {
        {"", dir.at("server.conf"), 1, "ZBE1500",
         "application path and server configuration are required"},
        {dir.at("missing.zbc"), dir.at("server.conf"), 5, "ZBE1504",
         "cannot load bytecode module '" + dir.at("missing.zbc") + "': "},
        {dir.at("missing.zapp"), dir.at("server.conf"), 5, "ZBE1504",
         "cannot open application bundle '" + dir.at("missing.zapp") + "': "},
        {dir.at("server.conf"), "", 1, "ZBE1500",
         "application path and server configuration are required"},
    };
    for (const row &r : rows) {
        // A new record for each row keeps one row's code or message from satisfying the next.
        error_record error;
        zarno_backend_host *host = zarno_backend_host_create(r.application.c_str(),
                                                             r.config.c_str(), nullptr,
                                                             &error.record);
        EXPECT_EQ(host, nullptr);
        EXPECT_EQ(error.record.status, r.status) << r.application;
        EXPECT_STREQ(error.record.code, r.code.c_str());
        // Only the beginning is compared, because the load failures go on with a cause after the
        // colon. A message shorter than the expected prefix still fails.
        EXPECT_EQ(error.message().substr(0, r.message.size()), r.message);
    }
}

class HostRun : public ::testing::Test {
protected:
    void SetUp() override {
        zarno_registry_install();
        log_ = fopen(dir_.at("log.txt").c_str(), "w");
        ASSERT_NE(log_, nullptr);
    }
    // The host was given log_ when it was created, so it is destroyed before the stream is closed.
    void TearDown() override {
        zarno_backend_host_destroy(host_);
        fclose(log_);
    }

    void create(const std::string &config) {
        backend_test::write_file(dir_.at("server.conf"), config);
        error_record error;
        host_ = zarno_backend_host_create(backend_test::app_module().c_str(),
                                          dir_.at("server.conf").c_str(), log_, &error.record);
        ASSERT_NE(host_, nullptr) << error.message();
    }

    zarno_backend_stats stats() {
        zarno_backend_stats result = {};
        // The caller states the size of its record before the call; a record whose size is too
        // small is refused instead of filled.
        result.size = sizeof result;
        EXPECT_TRUE(zarno_backend_host_get_stats(host_, &result));
        return result;
    }

    host_test::scratch_dir dir_;
    FILE *log_ = nullptr;
    zarno_backend_host *host_ = nullptr;
};

TEST_F(HostRun, StartTwiceIsBusyAndStopTwiceIsNothing) {
    create("[server]\nport = 0\nworkers = 1\n");
    error_record error;
    ASSERT_EQ(zarno_backend_host_start(host_, &error.record), 0u) << error.message();
    EXPECT_TRUE(zarno_backend_host_is_running(host_));
    // The configuration asks for port 0, which leaves the choice to the system, so the host has to
    // report the port it really got.
    EXPECT_GT(zarno_backend_host_port(host_), 0);
    EXPECT_STREQ(zarno_backend_host_bind_address(host_), "127.0.0.1");
    EXPECT_FALSE(zarno_backend_host_uses_tls(host_));
    // The refused second start must leave the first run intact: the stop below still succeeds and
    // ends it.
    EXPECT_EQ(zarno_backend_host_start(host_, &error.record), 9u);
    EXPECT_STREQ(error.record.code, "ZBE1506");
    EXPECT_EQ(error.message(), "backend host is already started");
    EXPECT_EQ(zarno_backend_host_stop(host_, &error.record), 0u);
    EXPECT_FALSE(zarno_backend_host_is_running(host_));
    // Stopping a stopped host is a success, while polling it afterwards is an error with status 1.
    EXPECT_EQ(zarno_backend_host_stop(host_, &error.record), 0u);
    EXPECT_EQ(zarno_backend_host_poll(host_, 10, &error.record), 1u);
    EXPECT_EQ(error.message(), "started backend host is required");
}

// With one worker and three slow requests, one runs and two wait. The queue has room for four, so
// nothing is turned away before the stop, and the two rejections counted at the end come from the
// stop alone.
TEST_F(HostRun, StopWithoutGraceClosesWhatIsQueued) {
    create("[server]\nport = 0\nworkers = 1\nqueue_capacity = 4\ngraceful_shutdown_ms = 0\n"
           "[route slow]\nmethod = GET\npath = /slow\nhandler = Slow\n");
    error_record error;
    ASSERT_EQ(zarno_backend_host_start(host_, &error.record), 0u) << error.message();
    const std::string request = "GET /slow?ms=400 HTTP/1.0\r\n\r\n";
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) {
        int fd = backend_test::connect_to(zarno_backend_host_port(host_));
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, request.data(), request.size(), 0), (ssize_t)request.size());
        // Connection order is kept, since the expected statuses below depend on the first client
        // being the one served.
        clients.push_back(fd);
    }
    // One pass accepts every pending connection; the worker takes the first.
    while (stats().accepted < 3)
        ASSERT_EQ(zarno_backend_host_poll(host_, 50, &error.record), 0u) << error.message();
    // No poll is needed here: the worker takes its request from the queue by itself, so the owner
    // thread only waits for the counter to move.
    while (stats().in_flight == 0)
        usleep(1000);
    // Three accepted minus one in flight leaves two. This check and the stop must both come while
    // the first request is still running.
    EXPECT_EQ(stats().queue_depth, 2u);
    EXPECT_EQ(zarno_backend_host_stop(host_, &error.record), 0u);
    std::vector<int> statuses;
    for (int fd : clients) {
        // A connection closed without a reply parses as status 0, which is how the two queued
        // clients show up.
        statuses.push_back(backend_test::parse_reply(backend_test::read_until_close(fd, 5000)).status);
        close(fd);
    }
    EXPECT_EQ(statuses, (std::vector<int>{200, 0, 0}));
    // The counters outlive the stop, and they add up: 3 queued = 1 completed + 2 rejected.
    zarno_backend_stats after = stats();
    EXPECT_EQ(after.completed, 1u);
    EXPECT_EQ(after.rejected, 2u);
    EXPECT_EQ(after.queued, 3u);
    EXPECT_EQ(after.running, 0);
}

}  // namespace
