// Workers and the background service: initialisation failures with their messages, handler
// names and parameter counts, start-up and shutdown handlers, PRINT in the log, the databases
// of a bundle published in every worker, ticks, and a failing tick ending `serve` with 1.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "backend/support/serve_fixture.h"
#include "host/bundle.h"
#include "host/support/bundle_fixtures.h"
#include "host/support/process_run.h"

namespace {

// A minimal valid route, added to configurations whose point lies in the [server] section. It must
// follow that section, because it opens one of its own.
const char kHello[] = "[route hello]\nmethod = GET\npath = /hello\nhandler = Hello\n";

// `serve` with a configuration that must fail to start: its standard error.
std::string failed_start(const std::string &server_section, const std::string &routes = kHello) {
    host_test::scratch_dir dir;
    // `server_section` continues the [server] section, so each of its lines needs its own newline
    // or the routes would run into the last setting.
    backend_test::write_file(dir.at("server.conf"),
                             "[server]\nport = 0\n" + server_section + routes);
    // Port 0 lets several runs work side by side without competing for a fixed port.
    host_test::process_output output = host_test::run_process(
        host_test::zarnovm_path(),
        {"serve", backend_test::app_module(), "--config", dir.at("server.conf")});
    EXPECT_EQ(output.status, 1) << output.err;
    // A start that fails stops what it started, which the log reports first.
    const std::string stopped = "Zarno backend stopped\n";
    EXPECT_EQ(output.err.substr(0, stopped.size()), stopped);
    // substr throws when its start lies past the end. The min turns an error text shorter than the
    // 22 characters of `stopped` into "", so the expectations report the failure instead of an
    // exception.
    return output.err.substr(std::min(stopped.size(), output.err.size()));
}

// Each case breaks one setting and compares the whole message, so the worker count, the singular
// or plural wording and the error code are all fixed by these texts.
TEST(BackendWorkers, InitialisationFailuresNameTheFirstWorker) {
    EXPECT_EQ(failed_start("workers = 1\nstartup_handler = StartFail\n"),
              "zarno backend: 1 backend worker failed to initialize: startup_handler failed: "
              "OVR3005: division by zero [ZBE1508]\n");
    // Four workers run the same failing handler, and the message counts them all while giving a
    // reason once. The expected text is exactly 70 characters long, hence the cut. The handler is
    // named with its module here and without it above; both forms are found.
    std::string four = failed_start("workers = 4\nstartup_handler = app::StartFail\n");
    EXPECT_EQ(four.substr(0, 70),
              "zarno backend: 4 backend workers failed to initialize: startup_handler")
        << four;
    // A route handler is expected to take one parameter unless the route says otherwise.
    EXPECT_EQ(failed_start("workers = 1\n",
                           "[route two]\nmethod = GET\npath = /two\nhandler = TwoArgs\n"),
              "zarno backend: 1 backend worker failed to initialize: app::TwoArgs must accept 1 "
              "parameter; it accepts 2 [ZBE1508]\n");
    // `parameters = 0` changes the expected count, so the same Hello that serves the ordinary
    // route is refused here.
    EXPECT_EQ(failed_start("workers = 1\n",
                           "[route none]\nmethod = GET\npath = /none\nparameters = 0\n"
                           "handler = Hello\n"),
              "zarno backend: 1 backend worker failed to initialize: app::Hello must accept 0 "
              "parameters; it accepts 1 [ZBE1508]\n");
    // A name with nothing after the "::", and below one with nothing before it, is refused as
    // malformed rather than reported as not found.
    EXPECT_EQ(failed_start("workers = 1\nstartup_handler = app::\n"),
              "zarno backend: 1 backend worker failed to initialize: invalid startup_handler "
              "callable name [ZBE1508]\n");
    EXPECT_EQ(failed_start("workers = 1\nshutdown_handler = ::Stop\n"),
              "zarno backend: 1 backend worker failed to initialize: invalid shutdown_handler "
              "callable name [ZBE1508]\n");
    // The same StartNull is accepted in HandlersPrintIntoTheLog, where startup_requires_zero is
    // not set.
    EXPECT_EQ(failed_start("workers = 1\nstartup_handler = StartNull\nstartup_requires_zero = 1\n"),
              "zarno backend: 1 backend worker failed to initialize: startup_handler must return "
              "INTEGER 0 before the service can start [ZBE1508]\n");
    // A bare name is looked up in the application's module, so the message says app::Nowhere. The
    // reason after it is left open, and only the beginning is compared.
    std::string missing = failed_start("workers = 1\nstartup_handler = Nowhere\n");
    EXPECT_EQ(missing.find("zarno backend: 1 backend worker failed to initialize: app::Nowhere: "),
              0u)
        << missing;
    // The tick handler belongs to the background service, so the failure carries the service's
    // code ZBE1513 and no worker count.
    EXPECT_EQ(failed_start("workers = 1\nservice_tick_handler = Nowhere\n"),
              "zarno backend: background service failed to initialize; check handler names and "
              "service configuration [ZBE1513]\n");
}

TEST(BackendWorkers, HandlersPrintIntoTheLog) {
    host_test::scratch_dir dir;
    backend_test::write_file(dir.at("server.conf"),
                             std::string("[server]\nport = 0\nworkers = 2\nstartup_handler = Start\n"
                                         "shutdown_handler = Stop\n") +
                                 kHello);
    backend_test::serve_process server(dir.path());
    ASSERT_TRUE(server.start(backend_test::app_module(), dir.at("server.conf"))) << server.log();
    // 0 shows that the server handled SIGTERM and left by itself; a child ended by the signal
    // would give 128 + 15 = 143.
    EXPECT_EQ(server.stop(SIGTERM), 0);
    const std::string log = server.log();
    // Both start-up lines must stand before the listening line: no connection is announced until
    // each worker's handler has finished.
    EXPECT_NE(log.find("worker started\nworker started\nZarno backend listening on http://"
                       "127.0.0.1:"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("worker stopped\nworker stopped\nZarno backend stopped\n"),
              std::string::npos)
        << log;
    // Handler output belongs to standard error, so standard output must stay empty.
    EXPECT_EQ(server.out(), "");

    // Without startup_requires_zero any value of the start-up handler will do; a failing
    // worker shutdown handler is logged and does not fail the stop.
    backend_test::write_file(dir.at("server.conf"),
                             std::string("[server]\nport = 0\nworkers = 1\nstartup_handler = "
                                         "StartNull\nshutdown_handler = StopFail\n") +
                                 kHello);
    // The second start reuses the object and directory, which is allowed because stop() has reaped
    // the first child. Its log begins empty again, so the search below cannot match the first run.
    ASSERT_TRUE(server.start(backend_test::app_module(), dir.at("server.conf"))) << server.log();
    EXPECT_EQ(server.stop(SIGTERM), 0);
    EXPECT_NE(server.log().find("backend worker 1 shutdown handler failed: OVR3005: division by "
                                "zero\n"),
              std::string::npos)
        << server.log();
}

TEST(BackendService, TicksUntilStopped) {
    host_test::scratch_dir dir;
    // Start and Stop are given to the service here and to no worker, so the "worker started" and
    // "worker stopped" lines checked below come from the service.
    backend_test::write_file(dir.at("server.conf"),
                             std::string("[server]\nport = 0\nworkers = 1\n"
                                         "service_tick_handler = Tick\nservice_tick_ms = 1000\n"
                                         "service_startup_handler = Start\n"
                                         "service_shutdown_handler = Stop\n") +
                                 kHello);
    backend_test::serve_process server(dir.path());
    ASSERT_TRUE(server.start(backend_test::app_module(), dir.at("server.conf"))) << server.log();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Rereads the log until the second tick shows up. The 30 s are a ceiling for a slow machine,
    // and the ASSERT after the loop tells a timeout from success.
    while (server.log().find("tick 2\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(server.log().find("tick 2\n"), std::string::npos) << server.log();
    // The worker and the service run on threads of their own: their lines may interleave.
    EXPECT_NE(server.log().find("worker started\n"), std::string::npos) << server.log();
    // A missing "tick 1" would give npos, the largest position, so this checks its presence as
    // well as the order.
    EXPECT_LT(server.log().find("tick 1\n"), server.log().find("tick 2\n"));
    // The stop ends the pause between two ticks instead of waiting it out: the 1000 ms pause
    // would otherwise let a third tick through before the service leaves.
    EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
    EXPECT_NE(server.log().find("worker stopped\nZarno backend stopped"), std::string::npos)
        << server.log();
}

TEST(BackendService, AFailingTickEndsServeWithOne) {
    host_test::scratch_dir dir;
    backend_test::write_file(dir.at("server.conf"),
                             std::string("[server]\nport = 0\nworkers = 1\n"
                                         "service_tick_handler = TickOnce\n"
                                         "service_tick_ms = 10\n") +
                                 kHello);
    backend_test::serve_process server(dir.path());
    // Launched without waiting for the ready file: the first tick fails 10 ms after start, so
    // the service may write and remove that file between two looks at it.
    ASSERT_TRUE(server.launch({"serve", backend_test::app_module(), "--config",
                               dir.at("server.conf"), "--ready-file", server.ready_path()}))
        << server.log();
    // 1 is the server's own exit status, while -1 would mean that it was still running after 30 s.
    EXPECT_EQ(server.wait_exit(30), 1) << server.log();
    // Three separate messages are expected: the tick that failed, the host being stopped because
    // of it, and the service's unsuccessful end, which accounts for the status 1.
    EXPECT_NE(server.log().find("background service tick failed [ZBE1513]\n"), std::string::npos);
    EXPECT_NE(server.log().find("zarno backend: background service failed; stopping the host "
                                "[ZBE1513]\n"),
              std::string::npos)
        << server.log();
    EXPECT_NE(server.log().find("zarno backend: background service lifecycle did not complete "
                                "successfully [ZBE1513]\n"),
              std::string::npos)
        << server.log();
    // The server must take its ready file away even on a failed run, or a later start in the same
    // directory would read a stale address.
    EXPECT_FALSE(std::filesystem::exists(server.ready_path()));
}

// Builds a bundle whose module declares a database, and a configuration with two workers that
// serves it. The settings of the database itself are left to each test, since their absence is one
// of the cases.
class BundleDatabases : public ::testing::Test {
protected:
    void SetUp() override {
        backend_test::write_file(dir_.at("components.conf"),
                                 "[database:store]\nprovider = sqlite\nmodule = app\n");
        bundle_test::bundle_options options("db", "1.0.0", "app");
        options.module(backend_test::app_module())
            .resource(dir_.at("components.conf"), "database/components.conf");
        bundle_test::create_bundle(options, dir_.at("db.zapp"));
        backend_test::write_file(dir_.at("server.conf"),
                                 "[server]\nport = 0\nworkers = 2\n[route stored]\nmethod = GET\n"
                                 "path = /stored\nhandler = Stored\n");
    }

    host_test::scratch_dir dir_;
};

TEST_F(BundleDatabases, EveryWorkerHasTheBundlesDatabase) {
    // The names differ in letter case from those in components.conf ("Store" and "store", "SQLite"
    // and "sqlite") and must still match. The file lies beside the bundle and is found without an
    // option on the command line.
    backend_test::write_file(dir_.at("db_env.conf"),
                             "[database:Store]\nprovider = SQLite\nmodule = app\n"
                             "file = ${APP_DIR}/store.db\n");
    backend_test::serve_process server(dir_.path());
    ASSERT_TRUE(server.start(dir_.at("db.zapp"), dir_.at("server.conf"))) << server.log();
    std::vector<std::thread> clients;
    // Sized before the threads start and not resized after, so each client writes its own element
    // without a lock.
    std::vector<std::string> bodies(6);
    for (size_t i = 0; i < bodies.size(); ++i)
        clients.emplace_back([&, i] { bodies[i] = backend_test::curl(server.url() + "/stored").body; });
    for (std::thread &client : clients)
        client.join();
    // The order in which the six requests are counted is open, so only the text before the number
    // is compared.
    for (const std::string &body : bodies)
        EXPECT_EQ(body.find("{\"id\":\"Store\",\"hits\":"), 0u) << body << server.log();
    // The seventh request must see 7: the six before it were counted once each in one database,
    // whichever worker served them.
    EXPECT_EQ(backend_test::curl(server.url() + "/stored").body, "{\"id\":\"Store\",\"hits\":7}");
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST_F(BundleDatabases, AMissingConfigurationStopsTheStart) {
    // No db_env.conf is written here, so both workers fail. The start ends by itself, so a plain
    // run that waits for the exit is enough.
    host_test::process_output output = host_test::run_process(
        host_test::zarnovm_path(),
        {"serve", dir_.at("db.zapp"), "--config", dir_.at("server.conf")});
    EXPECT_EQ(output.status, 1);
    EXPECT_NE(output.err.find("zarno backend: 2 backend workers failed to initialize: cannot "
                              "initialize worker databases [ZDB4002]: "),
              std::string::npos)
        << output.err;
}

}  // namespace
