// The options a new user tries first on the build's tools: each answers on standard output and
// exits 0, and zarnoc's own --version does not take over the bundle command's --version. And the
// files the tools read as input: regular files, or a clear error.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "docs/support/doc_reader.h"

namespace {

struct command_result {
    std::string output;  // standard output only
    int status = -1;
};

command_result run(const std::string &command) {
    command_result result;
    FILE *pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr)
        return result;
    char buffer[4096];
    size_t got = 0;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, got);
    const int raw = pclose(pipe);
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return result;
}

const std::string kBuild = ZARNO_BUILD_DIR;

TEST(ToolOptionsTest, ZarnocVersionAndHelpGoToStandardOutput) {
    command_result version = run(kBuild + "/zarnoc --version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output, "zarnoc 1.1.0 (bytecode format 1.3, VM ABI 1.12)\n");
    command_result help = run(kBuild + "/zarnoc --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.output.find("zarnoc --version"), std::string::npos) << help.output;
}

// hosts.md quotes the ABI line of `zarnovm --engine` whole; --version names no format.
TEST(ToolOptionsTest, HostsDocumentQuotesTheEngineLine) {
    command_result engine = run(kBuild + "/zarnovm --engine");
    ASSERT_EQ(engine.status, 0);
    const std::string abi_line = docs_test::lines_of(engine.output).back();
    std::string hosts;
    for (const std::string &line : docs_test::lines_of(docs_test::docs_file("hosts.md")))
        hosts += line + " ";
    EXPECT_NE(hosts.find("`" + abi_line + "`"), std::string::npos) << abi_line;
    command_result version = run(kBuild + "/zarnovm --version");
    EXPECT_EQ(version.output.find("bytecode format"), std::string::npos) << version.output;
}

TEST(ToolOptionsTest, BundleVersionStillNamesTheApplicationVersion) {
    const std::string folder = ::testing::TempDir() + "zarnoc-version-test";
    ASSERT_EQ(run("rm -rf '" + folder + "' && mkdir -p '" + folder + "'").status, 0);
    FILE *source = fopen((folder + "/app.zarno").c_str(), "w");
    ASSERT_NE(source, nullptr);
    fputs("FUNCTION Main()\n  RETURN 0\nENDFUNC\n", source);
    fclose(source);
    command_result made = run(kBuild + "/zarnoc bundle --version 2.3.4 -o '" + folder + "/app.zapp' '" +
                              folder + "/app.zarno'");
    ASSERT_EQ(made.status, 0);
    command_result info = run(kBuild + "/zarnovm info '" + folder + "/app.zapp'");
    EXPECT_EQ(info.status, 0);
    EXPECT_NE(info.output.find("2.3.4"), std::string::npos) << info.output;
    EXPECT_EQ(made.output.find("zarnoc 1.1.0"), std::string::npos) << made.output;
}

// Standard error and status of a command that may not run longer than 30 seconds (status 124
// then): a reader that blocks on a FIFO fails the case instead of hanging the run.
command_result run_bounded(const std::string &command) {
    return run("(timeout 30 " + command + " 2>&1)");
}

// Every file zarnoc reads as input is a regular file: a FIFO, a device, a directory or a
// pseudo-file whose content is not its size is refused with a message naming it. (`zarnovm
// serve` takes its configuration from pipes too: the serve tests hold its cases.)
TEST(ToolInputsTest, OnlyRegularFilesAreRead) {
    const std::string folder = ::testing::TempDir() + "zarnoc-inputs-test";
    ASSERT_EQ(run("rm -rf '" + folder + "' && mkdir -p '" + folder + "/dir.zarno'").status, 0);
    const std::string fifo = folder + "/fifo.zarno";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const char *name : {"app.zarno", "page.html", "runtime.js"}) {
        FILE *file = fopen((folder + "/" + name).c_str(), "w");
        ASSERT_NE(file, nullptr);
        fputs(std::string(name) == "app.zarno" ? "FUNCTION Main()\n  RETURN 0\nENDFUNC\n" : "x\n", file);
        fclose(file);
    }
    const std::string zarnoc = kBuild + "/zarnoc -o '" + folder + "/out.zbc' ";
    const std::string bundle = kBuild + "/zarnoc bundle -o '" + folder + "/out.zapp' ";
    const std::string web = bundle + "--kind web-gui --web-runtime '" + folder + "/runtime.js' ";
    const std::string app = " '" + folder + "/app.zarno'";
    const std::string not_regular = "': not a regular file";
    struct row {
        std::string command;
        int status;
        std::string message;  // found in the output
    };
    const row rows[] = {
        {zarnoc + "'" + fifo + "'", 2, "error: cannot open " + fifo + ": not a regular file\n"},
        {zarnoc + "/dev/zero", 2, "error: cannot open /dev/zero: not a regular file\n"},
        {zarnoc + "/dev/urandom", 2, "error: cannot open /dev/urandom: not a regular file\n"},
        {zarnoc + "'" + folder + "/dir.zarno'", 2,
         "error: cannot open " + folder + "/dir.zarno: not a regular file\n"},
        {zarnoc + "/proc/self/status", 2,
         "error: cannot read /proc/self/status: its content runs past its reported size\n"},
        {bundle + app + " '" + fifo + "'", 2, "error: cannot open " + fifo + ": not a regular file\n"},
        {web + "--web-entry '" + fifo + "'" + app, 1, "cannot open '" + fifo + not_regular},
        {web + "--web-entry '" + folder + "/page.html' --web-asset x.js=/dev/zero" + app, 1,
         "cannot open '/dev/zero" + not_regular},
        {web + "--web-entry '" + folder + "/page.html' --web-asset x.js=/proc/self/status" + app, 1,
         "cannot read '/proc/self/status': its content runs past its reported size"},
    };
    ASSERT_EQ(run(kBuild + "/zarnoc -o '" + folder + "/out.zbc'" + app).status, 0);
    for (const row &r : rows) {
        const command_result result = run_bounded(r.command);
        EXPECT_EQ(result.status, r.status) << r.command << "\n" << result.output;
        EXPECT_NE(result.output.find(r.message), std::string::npos) << r.command << "\n" << result.output;
    }
    EXPECT_NE(run("test -e '" + folder + "/out.zapp'").status, 0) << "no bundle is made";
}

TEST(ToolOptionsTest, QuorvelanPackHelpNeedsNoValue) {
    for (const char *option : {"--help", "-h"}) {
        command_result help = run(kBuild + "/quorvelan-pack " + option);
        EXPECT_EQ(help.status, 0) << option;
        EXPECT_EQ(help.output.rfind("usage: quorvelan-pack --launcher FILE", 0), 0u) << help.output;
        EXPECT_NE(help.output.find("--record DIR.app"), std::string::npos);
    }
    EXPECT_EQ(run(kBuild + "/quorvelan-pack --bogus").status, 1);
}

}  // namespace
