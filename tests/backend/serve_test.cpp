// The `serve` command: usage and options, where server.conf is looked for, the ready file's
// line for each kind of address, exit statuses, the summary, and a bundle whose autostart file
// turns it into a service after its entry routine.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/support/serve_fixture.h"
#include "host/bundle.h"
#include "host/support/bundle_fixtures.h"
#include "host/support/process_run.h"
#include "runtime/support/pipe_feed.h"

namespace {

std::string usage() {
    return backend_test::read_file(backend_test::data_path("usage.txt"));
}

TEST(Serve, UsageHelpAndBadOptions) {
    const std::string app = backend_test::app_module();
    struct row {
        std::vector<std::string> words;
        int status;
        std::string out;
        std::string err;
    };
    const row rows[] = {
        {{"serve"}, 2, "", usage()},
        {{"serve", "--help"}, 0, usage(), ""},
        {{"serve", "-h"}, 0, usage(), ""},
        {{"serve", app, "--help"}, 0, usage(), ""},
        {{"serve", app, "--config"}, 2, "", "zarnovm serve: unknown option '--config'\n" + usage()},
        {{"serve", app, "--ready-file"}, 2, "",
         "zarnovm serve: unknown option '--ready-file'\n" + usage()},
        {{"serve", app, "--port", "80"}, 2, "", "zarnovm serve: unknown option '--port'\n" + usage()},
        {{"serve", app, "--config="}, 1, "", "zarnovm serve: --config requires a nonempty path\n"},
        {{"serve", app, "--config=/nonexistent/server.conf"}, 1, "",
         "zarno backend: cannot open backend configuration '/nonexistent/server.conf': No such "
         "file or directory [ZBE1501] (native 2)\n"},
    };
    for (const row &r : rows) {
        host_test::process_output output =
            host_test::run_process(host_test::zarnovm_path(), r.words);
        EXPECT_EQ(output.status, r.status) << r.words.back();
        EXPECT_EQ(output.out, r.out) << r.words.back();
        EXPECT_EQ(output.err, r.err) << r.words.back();
    }
}

TEST(Serve, ConfigurationBesideTheApplicationComesFirst) {
    host_test::scratch_dir dir;
    ASSERT_TRUE(std::filesystem::create_directories(dir.at("app")));
    ASSERT_TRUE(std::filesystem::create_directories(dir.at("cwd")));
    std::filesystem::copy_file(backend_test::app_module(), dir.at("app/app.zbc"));
    // Each file is refused with a message naming its own line, which tells which one was read.
    backend_test::write_file(dir.at("app/server.conf"), "[server]\nbeside = 1\n");
    backend_test::write_file(dir.at("cwd/server.conf"), "[server]\n\ncwd = 1\n");
    const std::string zarnovm = host_test::zarnovm_path();
    int status = 0;
    std::string output = backend_test::run_shell(
        "cd '" + dir.at("cwd") + "' && '" + zarnovm + "' serve ../app/app.zbc", &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(output, "zarno backend: line 2: unknown [server] setting 'beside' [ZBE1503]\n");
    std::filesystem::remove(dir.at("app/server.conf"));
    output = backend_test::run_shell(
        "cd '" + dir.at("cwd") + "' && '" + zarnovm + "' serve ../app/app.zbc", &status);
    EXPECT_EQ(output, "zarno backend: line 3: unknown [server] setting 'cwd' [ZBE1503]\n");
    // An absolute path is read as given, without looking beside the application.
    backend_test::write_file(dir.at("app/server.conf"), "[server]\nbeside = 1\n");
    output = backend_test::run_shell("cd / && '" + zarnovm + "' serve '" + dir.at("app/app.zbc") +
                                         "' --config='" + dir.at("cwd/server.conf") + "'",
                                     &status);
    EXPECT_EQ(output, "zarno backend: line 3: unknown [server] setting 'cwd' [ZBE1503]\n");
}

// server.conf is read from what a shell hands over as well as from a file: a pipe on standard
// input (`... | zarnovm serve app --config /dev/stdin`) and a process substitution (`--config
// <(envsubst < server.conf)`: /dev/fd/N of an inherited pipe). What cannot be read ends the
// command with its error: a FIFO without a writer once the wait for its bytes (lowered here) is
// over, /dev/zero at the length of its first line, a directory at once, and a stream that never
// ends at the bound of what a configuration may hold.
TEST(Serve, ConfigurationIsTakenFromWhatAShellHandsOver) {
    host_test::scratch_dir dir;
    const std::string config = "; written by a deployment script\n[server]\nport = 0\nworkers = 1\n";
    for (const bool on_stdin : {true, false}) {
        pipe_feed feed(config);
        ASSERT_TRUE(feed.ok());
        backend_test::serve_process server(dir.path());
        if (on_stdin)
            server.set_stdin(feed.fd());
        ASSERT_TRUE(server.start(backend_test::app_module(), on_stdin ? "/dev/stdin" : feed.path()))
            << server.log();
        EXPECT_EQ(backend_test::curl(server.url() + "/__zarno/health").status, 200);
        EXPECT_EQ(server.stop(SIGTERM), 0);
    }
    ASSERT_EQ(mkfifo(dir.at("fifo").c_str(), 0600), 0);
    ASSERT_TRUE(std::filesystem::create_directories(dir.at("conf.d")));
    pipe_feed endless("# " + std::string(4000, 'x') + "\n", true);
    const std::pair<std::string, std::string> rows[] = {
        {dir.at("fifo"), "cannot read backend configuration '" + dir.at("fifo") +
                             "': no bytes arrived within 200 ms [ZBE1501] (native 110)"},
        {"/dev/zero", "line 1 exceeds the 8191-byte configuration limit [ZBE1503]"},
        {dir.at("conf.d"), "cannot open backend configuration '" + dir.at("conf.d") +
                               "': Is a directory [ZBE1501] (native 21)"},
        {endless.path(), "backend configuration '" + endless.path() +
                             "' exceeds the 67108864-byte limit [ZBE1503]"},
    };
    for (const auto &[path, message] : rows) {
        int status = 0;
        const std::string output = backend_test::run_shell(
            "ZARNO_CONFIG_WAIT_MS=200 timeout 60 '" + host_test::zarnovm_path() + "' serve '" +
                backend_test::app_module() + "' --config='" + path + "'",
            &status);
        EXPECT_EQ(status, 1) << path;
        EXPECT_EQ(output, "zarno backend: " + message + "\n") << path;
    }
}

TEST(Serve, ReadyFileNamesTheBoundAddress) {
    const std::pair<const char *, const char *> rows[] = {
        {"127.0.0.1", "http://127.0.0.1:"},
        {"::", "http://127.0.0.1:"},
        {"::1", "http://[::1]:"},
    };
    for (const auto &[listen, prefix] : rows) {
        host_test::scratch_dir dir;
        backend_test::write_file(dir.at("server.conf"),
                                 std::string("[server]\nport = 0\nworkers = 1\nlisten = ") + listen +
                                     "\n");
        backend_test::serve_process server(dir.path());
        ASSERT_TRUE(server.start(backend_test::app_module(), dir.at("server.conf")))
            << server.log();
        EXPECT_EQ(server.url().substr(0, strlen(prefix)), prefix);
        EXPECT_GT(server.port(), 0);
        EXPECT_EQ(backend_test::curl(server.url() + "/__zarno/health", "-g").status, 200);
        EXPECT_EQ(server.stop(SIGTERM), 0);
        EXPECT_FALSE(std::filesystem::exists(server.ready_path()));
        EXPECT_NE(server.log().find("Zarno backend stopped\nZarno backend summary: accepted=1 "
                                    "completed=1 rejected=0 client_errors=0 server_errors=0\n"),
                  std::string::npos)
            << server.log();
    }
}

TEST(Serve, ReadyFileReplacesALinkAndAFailedOneLeavesNothing) {
    host_test::scratch_dir dir;
    backend_test::write_file(dir.at("server.conf"), "[server]\nport = 0\nworkers = 1\n");
    backend_test::write_file(dir.at("target"), "untouched");
    backend_test::serve_process server(dir.path());
    ASSERT_EQ(symlink(dir.at("target").c_str(), server.ready_path().c_str()), 0);
    ASSERT_TRUE(server.start(backend_test::app_module(), dir.at("server.conf"))) << server.log();
    struct stat info;
    ASSERT_EQ(lstat(server.ready_path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(backend_test::read_file(dir.at("target")), "untouched");
    EXPECT_EQ(server.stop(SIGINT), 0);

    host_test::process_output output = host_test::run_process(
        host_test::zarnovm_path(), {"serve", backend_test::app_module(), "--config",
                                    dir.at("server.conf"), "--ready-file", dir.at("no/such/ready")});
    EXPECT_EQ(output.status, 1);
    EXPECT_NE(output.err.find("zarnovm serve: cannot write ready file '" + dir.at("no/such/ready") +
                              "'\n"),
              std::string::npos)
        << output.err;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST(Serve, AnAutostartBundleBecomesAService) {
    host_test::scratch_dir dir;
    const int port = backend_test::free_port();
    // The private data directory is the service's state: only its owner may enter it.
    ASSERT_TRUE(std::filesystem::create_directories(dir.at("data/Svc")));
    ASSERT_EQ(chmod(dir.at("data").c_str(), 0700), 0);
    ASSERT_EQ(chmod(dir.at("data/Svc").c_str(), 0700), 0);
    backend_test::write_file(dir.at("data/Svc/server.conf"),
                             "[server]\nworkers = 1\nport = " + std::to_string(port) +
                                 "\n[route hello]\nmethod = GET\npath = /hello\nhandler = Hello\n");
    backend_test::write_file(dir.at("autostart.conf"),
                             "[service]\nstate_id = Svc\nconfig_file = server.conf\n");
    bundle_test::bundle_options options("svc", "1.0.0", "app");
    options.module(backend_test::app_module()).resource(dir.at("autostart.conf"), "service/autostart.conf");
    bundle_test::create_bundle(options, dir.at("svc.zapp"));

    backend_test::serve_process service(dir.path());
    ASSERT_TRUE(service.launch({dir.at("svc.zapp")}, {"ZARNO_APP_DATA_HOME=" + dir.at("data")}));
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(backend_test::wait_for_http(url + "/hello", 30)) << service.log();
    EXPECT_EQ(backend_test::curl(url + "/hello").body, "{\"hello\":\"world\"}");
    EXPECT_EQ(service.stop(SIGTERM), 0) << service.log();
    EXPECT_NE(service.log().find("Zarno backend summary: "), std::string::npos);
}

TEST(Serve, ABundleNamedInCapitalsIsServedAsABundle) {
    host_test::scratch_dir dir;
    bundle_test::bundle_options options("svc", "1.0.0", "app");
    options.module(backend_test::app_module());
    bundle_test::create_bundle(options, dir.at("SVC.ZAPP"));
    backend_test::write_file(dir.at("server.conf"), "[server]\nport = 0\nworkers = 1\n");
    backend_test::serve_process server(dir.path());
    ASSERT_TRUE(server.start(dir.at("SVC.ZAPP"), dir.at("server.conf"))) << server.log();
    EXPECT_EQ(backend_test::curl(server.url() + "/__zarno/health").status, 200);
    EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
}

// With every descriptor taken by idle clients, accepting pauses and the service goes on: the
// health route answers again once they leave.
TEST(Serve, RunningOutOfDescriptorsPausesAcceptingInsteadOfStopping) {
    host_test::scratch_dir dir;
    backend_test::write_file(dir.at("server.conf"),
                             "[server]\nport = 0\nworkers = 1\nqueue_capacity = 64\n"
                             "read_timeout_ms = 60000\n");
    backend_test::serve_process server(dir.path());
    ASSERT_TRUE(server.start(backend_test::app_module(), dir.at("server.conf"))) << server.log();
    ASSERT_TRUE(server.limit_descriptors(6));
    std::vector<int> idle;
    for (int i = 0; i < 16; ++i) {
        const int fd = backend_test::connect_to(server.port());
        if (fd >= 0)
            idle.push_back(fd);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server.log().find("paused accepting") == std::string::npos && server.alive() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Some passes later the service still runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(server.alive()) << server.log();
    for (int fd : idle)
        close(fd);
    EXPECT_EQ(backend_test::curl(server.url() + "/__zarno/health").status, 200) << server.log();
    EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
    // One line when a shortage begins and one when it ends, however many accepts it refused.
    const std::string log = server.log();
    EXPECT_NE(log.find("Zarno backend paused accepting: Too many open files\n"), std::string::npos)
        << log;
    std::istringstream lines(log);
    std::string line;
    bool paused = false;
    int shortages = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("Zarno backend paused accepting: ", 0) == 0) {
            EXPECT_FALSE(paused) << log;
            paused = true;
            ++shortages;
        } else if (line.rfind("Zarno backend resumed accepting after ", 0) == 0) {
            EXPECT_TRUE(paused) << log;
            paused = false;
        }
    }
    // A shortage may still be open when the service stops: while the health request's
    // connection holds the last descriptor, the next accept already fails for want of one
    // (the kernel takes the descriptor before it looks for a connection), and nothing
    // connects afterwards to end it.
    EXPECT_GE(shortages, 1);
    EXPECT_EQ(log.find("accept failed"), std::string::npos) << log;
}

}  // namespace

namespace {

// A JSON body within max_body_bytes that decodes to more than the process has room for (under a
// lowered address-space limit, 6 MB of `{}` would take some 250 MB) does not decode: it is
// answered 400 invalid_json, as an invalid body is, the log says it was too large, and the
// service goes on: the next request is answered.
TEST(Serve, AJsonBodyThatDoesNotFitIsAnsweredAsInvalidJsonAndTheServiceGoesOn) {
    host_test::scratch_dir dir;
    backend_test::write_file(dir.at("server.conf"),
                             "[server]\nport = 0\nworkers = 1\nmax_request_bytes = 16777216\n"
                             "max_body_bytes = 16000000\ntrace = true\n"
                             "[route hello]\nmethod = POST\npath = /hello\nhandler = Hello\n");
    std::string body = "[";
    for (int i = 0; i < 2000000; ++i)
        body += i == 0 ? "{}" : ",{}";
    body += "]";
    backend_test::write_file(dir.at("big.json"), body);
    backend_test::serve_process server(dir.path());
    // A growing block is charged what it adds, as the kernel counts it; the sanitizer's realloc
    // takes a whole new block, which the limit may refuse past the charge: the service reports
    // that like any refusal, so the sanitizer is to hand it back.
    const char *found = std::getenv("ASAN_OPTIONS");
    const bool had = found != nullptr;
    const std::string inherited = had ? found : "";
    ASSERT_EQ(setenv("ASAN_OPTIONS", (inherited + ":allocator_may_return_null=1").c_str(), 1), 0);
    const bool started = server.start(backend_test::app_module(), dir.at("server.conf"));
    if (had)
        setenv("ASAN_OPTIONS", inherited.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
    ASSERT_TRUE(started) << server.log();
    const std::string json = "-H 'Content-Type: application/json' --data-binary ";
    // The worker's first request maps what every runtime maps once; the limit comes after it.
    EXPECT_EQ(backend_test::curl(server.url() + "/hello", json + "'{\"a\":1}'").status, 200);
    ASSERT_TRUE(server.limit_address_space(uint64_t{96} << 20));
    const backend_test::http_reply refused =
        backend_test::curl(server.url() + "/hello", json + "@" + dir.at("big.json"));
    EXPECT_EQ(refused.status, 400) << server.log();
    EXPECT_NE(refused.body.find("\"invalid_json\""), std::string::npos) << refused.body;
    EXPECT_NE(server.log().find("invalid JSON: JSON error at byte "), std::string::npos)
        << server.log();
    EXPECT_NE(server.log().find("the decoded value is too large"), std::string::npos)
        << server.log();
    const backend_test::http_reply answered =
        backend_test::curl(server.url() + "/hello", json + "'[{},{}]'");
    EXPECT_EQ(answered.status, 200) << server.log();
    EXPECT_EQ(answered.body, "{\"hello\":\"world\"}");
    EXPECT_EQ(backend_test::curl(server.url() + "/__zarno/health").status, 200);
    EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
}

TEST(Serve, TheServiceExampleAnswersAsDocumented) {
    host_test::scratch_dir dir;
    std::string config = backend_test::read_file(std::string(ZARNO_TEST_DATA) +
                                                 "/../../examples/service/server.conf");
    const size_t port = config.find("port = 8080");
    ASSERT_NE(port, std::string::npos);
    config.replace(port, 11, "port = 0");
    backend_test::write_file(dir.at("server.conf"), config);
    backend_test::serve_process server(dir.path());
    ASSERT_TRUE(server.start(backend_test::build_path("examples/service.zbc"), dir.at("server.conf")))
        << server.log();
    EXPECT_EQ(backend_test::curl(server.url() + "/greet/Ada").body,
              "{\"greeting\":\"Hello, Ada!\"}");
    EXPECT_EQ(backend_test::curl(server.url() + "/add",
                                 "-H 'Content-Type: application/json' -d '{\"a\":1,\"b\":2}'")
                  .body,
              "{\"sum\":3}");
    EXPECT_EQ(server.stop(SIGINT), 0);
}

}  // namespace
