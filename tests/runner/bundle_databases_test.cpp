// A bundle's declared databases as zarnovm publishes them: the configuration beside the
// bundle, through --db-env and through ZARNO_DB_ENV, and the refusals of a missing
// configuration and of incomplete or mismatched components.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "database/support/ostradb_peer.h"
#include "database/tooling/config_writer.h"
#include "host/bundle.h"
#include "host/support/bundle_fixtures.h"
#include "vm/support/script_run.h"

namespace {

// Each test gets its own folder with a compiled app.zbc, packs it with the components under test
// and runs the built zarnovm on the result. What is checked is the process's exit status and its
// merged output.
class BundleDatabases : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/zarno-dbbundle-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        // Each run adds a row of 40 and prints the sum plus 2, so the output counts the runs that
        // reached the same database: 42, then 82, then 122. IF NOT EXISTS lets later runs pass
        // over the table they find.
        write("app.zarno",
              "MODULE App\n"
              "PUBLIC Store\n"
              "FUNCTION Main()\n"
              "  Store.Execute('CREATE TABLE IF NOT EXISTS t (x)')\n"
              "  Store.Execute('INSERT INTO t VALUES (?)', [40])\n"
              "  ? Store.Provider, Store.Id, Store.QueryValue('SELECT SUM(x) + 2 FROM t')\n"
              "  RETURN 0\n"
              "ENDFUNC\n");
        // Starts at a value that cannot pass for success should the command never set it.
        int status = -1;
        const std::string output = zt::run_command("'" + std::string(ZARNO_BUILD_DIR) +
                                                       "/zarnoc' -o '" + at("app.zbc") + "' '" +
                                                       at("app.zarno") + "' 2>&1",
                                                   &status);
        ASSERT_EQ(status, 0) << output;
    }

    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::string at(const std::string &name) const { return folder_ + "/" + name; }

    // Makes the parent folders first, so nested names work, and replaces existing content. The
    // stream is a temporary, closed at the end of the statement, so the text is on disk before a
    // command reads it.
    void write(const std::string &name, const std::string &text) const {
        std::filesystem::create_directories(std::filesystem::path(at(name)).parent_path());
        std::ofstream(at(name)) << text;
    }

    // A bundle of app.zbc carrying `components` as its components.conf.
    void bundle(const std::string &name, const std::string &components) const {
        // Overwritten by each call, so it has to be packed at once; bundles made earlier in the
        // test keep their own copy.
        write("components.conf", components);
        bundle_test::bundle_options options("app", "1.0.0", "App");
        options.module(at("app.zbc")).resource(at("components.conf"), "database/components.conf");
        bundle_test::create_bundle(options, at(name));
    }

    std::string run(const std::string &bundle, const std::string &arguments, int *status,
                    const std::string &environment = "") const {
        // Starting in / keeps the working directory from standing in for the bundle's folder. Both
        // variables are removed first and the caller's assignments come after, so a setting
        // inherited from the developer's shell cannot change a result.
        return zt::run_command("cd / && env -u ZARNO_DB_ENV -u ORVEL_DB_ENV " + environment +
                                   " '" + std::string(ZARNO_BUILD_DIR) + "/zarnovm' " + arguments +
                                   " '" + at(bundle) + "' 2>&1",
                               status);
    }

    std::string folder_;
};

// Spelled in lower case where the configuration below has Store, SQLite and App: the two must
// still match, and the program prints the id as Store and the provider as sqlite.
const char kComponents[] = "# declared by the tooling\n[database:store]\nprovider = sqlite\n"
                           "module = app\n";
const char kConfiguration[] = "[database:Store]\nprovider = SQLite\nmodule = App\n"
                              "file = ${APP_DIR}/data/store.db\n";

// The steps depend on their order: refusals come before any configuration exists, and the
// successful runs share one store.db whose sum grows.
TEST_F(BundleDatabases, PublishedFromEachConfigurationPlace) {
    bundle("app.zapp", kComponents);
    int status = -1;
    EXPECT_NE(run("app.zapp", "", &status).find("ZDB4002"), std::string::npos);
    EXPECT_EQ(status, 1);
    bundle("empty.zapp", "# nothing declared, yet a configuration is required\n");
    EXPECT_NE(run("empty.zapp", "", &status).find("ZDB4002"), std::string::npos);
    EXPECT_EQ(status, 1);

    write("db_env.conf", kConfiguration);
    std::string output = run("app.zapp", "", &status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "sqlite Store 42\n");
    // Nothing in the test creates the data folder, so the run itself has to make it, with
    // ${APP_DIR} standing for the bundle's folder.
    EXPECT_TRUE(std::filesystem::exists(at("data/store.db")));

    // Elsewhere, named by --db-env or by the variable; an empty variable falls through.
    std::filesystem::rename(at("db_env.conf"), at("elsewhere.conf"));
    // The store is the one the first run filled: 40 + 40 + 2 = 82.
    output = run("app.zapp", "--db-env '" + at("elsewhere.conf") + "'", &status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "sqlite Store 82\n");
    output = run("app.zapp", "", &status, "ZARNO_DB_ENV='" + at("elsewhere.conf") + "'");
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "sqlite Store 122\n");
    // With the configuration moved away, an empty ZARNO_DB_ENV leads back to the place beside the
    // bundle, where nothing is found. ORVEL_DB_ENV names a valid file and the run is still
    // refused, so that variable is not consulted.
    output = run("app.zapp", "", &status,
                 "ZARNO_DB_ENV= ORVEL_DB_ENV='" + at("elsewhere.conf") + "'");
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("ZDB4002"), std::string::npos) << output;
}

// The bundle declares only provider and module; host, port, database and login come from
// db_env.conf. The port is known only once the peer exists, so the peer is made first, and its
// current database shows that the configured name reached it.
TEST_F(BundleDatabases, ServerDatabasesComeFromTheConfiguration) {
    ostradb_peer peer("app", "pw");
    bundle("app.zapp", "[database:store]\nprovider = ostradb\nmodule = app\n");
    write("db_env.conf", "[database:Store]\nprovider = OstraDB\nmodule = App\nhost = 127.0.0.1\n"
                         "port = " + std::to_string(peer.port()) +
                         "\ndatabase = shop\nusername = app\npassword = pw\n");
    int status = -1;
    const std::string output = run("app.zapp", "", &status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "ostradb Store 42\n");
    EXPECT_EQ(peer.current_database(), "shop");
}

// The configuration stays valid throughout, so each refusal is due to the components alone and
// carries ZDB4003, not the ZDB4002 of a missing configuration.
TEST_F(BundleDatabases, ComponentsMustBeCompleteAndMatch) {
    write("db_env.conf", kConfiguration);
    struct row {
        const char *name;
        std::string components;
        const char *code;
    };
    const row rows[] = {
        {"no module line", "[database:store]\nprovider = sqlite\n", "ZDB4003"},
        {"another module", "[database:store]\nprovider = sqlite\nmodule = Other\n", "ZDB4003"},
        {"pgsql matches no loaded section", "[database:store]\nprovider = pgsql\nmodule = app\n",
         "ZDB4003"},
        {"no such section", "[database:cache]\nprovider = sqlite\nmodule = app\n", "ZDB4003"},
    };
    for (const row &r : rows) {
        bundle("app.zapp", r.components);
        int status = -1;
        const std::string output = run("app.zapp", "", &status);
        EXPECT_EQ(status, 1) << r.name;
        EXPECT_NE(output.find(r.code), std::string::npos) << r.name << ": " << output;
    }
}

}  // namespace

// One component goes through both writers and the files they produce are used as they are, so the
// two must agree with each other and with what zarnovm reads.
TEST_F(BundleDatabases, FilesWrittenByTheToolingPublishTheDatabase) {
    zarno_database_component store{};
    // The casts only satisfy the struct's char pointers. The strings are literals, so this
    // component must not be handed to code that changes or frees them.
    store.id = const_cast<char *>("Store");
    store.provider = const_cast<char *>("sqlite");
    store.module = const_cast<char *>("App");
    store.file = const_cast<char *>("${APP_DIR}/data/written.db");
    store.open_mode = const_cast<char *>("readwrite-create");
    store.auto_open = 1;
    store.create_parent_directory = 1;
    store.busy_timeout_ms = 5000;
    store.journal_mode = const_cast<char *>("WAL");
    store.foreign_keys = 1;
    store.synchronous = const_cast<char *>("NORMAL");
    char *error = nullptr;
    // Written to a folder of its own, because bundle() writes a components.conf directly in the
    // test folder.
    ASSERT_TRUE(zarno_database_write_components(at("written/components.conf").c_str(), &store, 1,
                                                &error))
        << error;
    ASSERT_TRUE(
        zarno_database_write_environment(at("db_env.conf").c_str(), &store, 1, false, &error))
        << error;
    std::ifstream in(at("written/components.conf"));
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string components((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
    bundle("app.zapp", components);
    int status = -1;
    const std::string output = run("app.zapp", "", &status);
    EXPECT_EQ(status, 0) << output;
    // A fresh database file, so a single row: 40 + 2 = 42.
    EXPECT_EQ(output, "sqlite Store 42\n");
    EXPECT_TRUE(std::filesystem::exists(at("data/written.db")));
}
